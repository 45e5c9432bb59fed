// Packet sending and receiving: framing, limits, failures, and whole messages
// over a real loopback connection.
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/msg.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tests/allocationprobe.h"
#include "baselibrary/tests/ipcpackettestpeer.h"
#include "baselibrary/tests/loopback.h"
#include "baselibrary/trace.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using Quarn::Authorization;
using Quarn::Buffer;
using Quarn::Extent;
using Quarn::IpcPacket;
using Quarn::IpcPacketReceive;
using Quarn::IpcPacketSend;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using PacketPointer = boost::shared_ptr<IpcPacket>;
using SocketPointer = boost::shared_ptr<Quarn::TCPSocketData>;

namespace {

// Both addresses name one machine each, and many tests share them as the two ends of a message.
// They are constants of the unnamed namespace, so they are built before the tests run and no test
// can change them for another.
MsgAddress const ALPHA7(MachineName(QStringLiteral("alpha")), 7u);
MsgAddress const BETA3(MachineName(QStringLiteral("beta")), 3u);

// Writes the lowest byte first whatever the byte order of the host, because the packet prefix is
// two such numbers, the magic and the total length. For 40 the bytes are 28 00 00 00, and for
// 0x12345678 they are 78 56 34 12.
QByteArray le32(unsigned int value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// The QByteArray constructor used here copies the bytes, so the result stays usable after the
// packet whose buffer was passed has gone. ping() depends on this, since its packet is a
// temporary.
QByteArray bytesOf(Extent const& extent)
{
    return QByteArray(extent.data(), static_cast<qsizetype>(extent.size()));
}

// A message packet of exactly `length` bytes (at least 29).
QByteArray messageOfLength(unsigned int length)
{
    // The fixed fields take 18 bytes and the prefix 8, and the body fills up the difference. A
    // length of 40 therefore gets 14 bytes of 'b'. The zeros are added as single characters
    // because a C string literal would end at the first one.
    QByteArray rest = QByteArray("1/7/alpha") + '\0' + "2/5" + '\0' + '\0' + "N" + '\0' + '\0';
    rest += QByteArray(static_cast<qsizetype>(length - 8 - rest.size()), 'b');
    return le32(IpcPacket::MAGIC_MSG) + le32(length) + rest;
}

// Gives the same bytes on every call, so tests can compare a received packet with a fresh ping()
// instead of keeping the one they sent.
QByteArray ping()
{
    return bytesOf(Quarn::MsgPacket(ALPHA7, BETA3, QByteArray(), QStringLiteral("Ping"), QString(), XmlList(), 0,
                                    false)
                       .buffer());
}

// useBytes() puts the maximum size back to the default, so a test that wants another maximum has
// to set it on the returned receiver. Such a receiver takes its input from the Extent given to
// receive(), not from a socket.
IpcPacketReceive bytesReceiver()
{
    IpcPacketReceive receiver;
    receiver.useBytes();
    return receiver;
}

// The assertions leave this helper and not the calling test, which goes on after a failed wait
// with the failure recorded. The wait has a limit, so a lost byte ends in a failure and does not
// hang the test run.
void waitReadable(Quarn::TCPSocket const& socket)
{
    Quarn::TCPSocketSelect select;
    ASSERT_TRUE(select.set(socket, Quarn::TCPSocketSelect::eSelectRead));
    ASSERT_EQ(select.wait(10000), Quarn::eTCPErrorNone);
}

// Compares the messages field by field, so that a failure names the field that was lost. The
// addresses are compared twice, as objects and in binary form, which also catches a difference
// that their equality operator might overlook.
void expectSameMessage(Msg const& received, Msg const& sent)
{
    ASSERT_TRUE(received);
    EXPECT_EQ(received.lastError(), Quarn::eMsgResultOk);
    EXPECT_EQ(received.source(), sent.source());
    EXPECT_EQ(received.destination(), sent.destination());
    EXPECT_EQ(received.source().binary(), sent.source().binary());
    EXPECT_EQ(received.destination().binary(), sent.destination().binary());
    EXPECT_EQ(received.name(), sent.name());
    EXPECT_EQ(received.getCookie(), sent.getCookie());
    EXPECT_EQ(received.authorization(), sent.authorization());
    EXPECT_EQ(received.compression(), sent.compression());
    EXPECT_EQ(received.body().toBinary(), sent.body().toBinary());
    // Both messages must agree on having raw data before the contents are compared. Without this
    // assertion a received message that lost its raw data would lead to a null pointer being
    // dereferenced below.
    ASSERT_EQ(static_cast<bool>(received.rawData()), static_cast<bool>(sent.rawData()));
    if (sent.rawData()) {
        EXPECT_TRUE(*received.rawData() == *sent.rawData());
    }
}

// A compressed message with cookie, authorization and raw data.
Msg richMessage()
{
    // The body mixes a long repetitive text, a number and a nested list, so that compression has
    // something to shrink and the rebuilt body has to keep both types and nesting.
    XmlList body;
    body.set(QStringLiteral("Text"), QString(3000, QLatin1Char('t')), XmlList::eSetModify);
    body.set(QStringLiteral("Number"), 123456789ull, XmlList::eSetModify);
    XmlList inner;
    inner.set(QStringLiteral("Flag"), true, XmlList::eSetModify);
    body.set(QStringLiteral("Inner"), inner, XmlList::eSetModify);
    // A route of two machines gives the address a longer form than the single machine of ALPHA7
    // and BETA3.
    Quarn::MsgRoute route;
    route.append(MachineName(QStringLiteral("alpha")));
    route.append(MachineName(QStringLiteral("gamma")));
    Msg msg(Authorization(QStringLiteral("token")), BETA3, MsgAddress(route, 7u), QStringLiteral("StoreRequest"),
            body, Quarn::eMsgCompressOnSend);
    // The cookie holds a character outside ASCII, so a conversion that keeps only plain ASCII
    // would show up in the comparison.
    msg.setCookie(QStringLiteral("cookie-\u00e9-42"));
    QByteArray raw;
    // The pattern runs through 0 to 250 and starts again, so byte 251 is 0 once more. The data
    // thus contains zeros and values above 127, which must not be taken for terminators or changed
    // by a sign conversion.
    for (int i = 0; i < 2000; ++i)
        raw.append(static_cast<char>(i % 251));
    msg.rawData(boost::shared_ptr<Buffer>(new Buffer(raw)));
    return msg;
}

} // namespace

TEST(IpcPacketReceive, OneByteAtATimeGivesAgainUntilTheLastByte)
{
    QByteArray const bytes = ping();
    IpcPacketReceive receiver = bytesReceiver();
    // Feeding single bytes puts a break at every possible place, inside the prefix as well as
    // inside the fields. The receiver has to keep its partial state between calls and may report a
    // packet at the final byte and not before.
    for (int i = 0; i < bytes.size(); ++i) {
        Extent const one(bytes.constData() + i, 1);
        Quarn::IpcResult const result = receiver.receive(one);
        if (i + 1 < bytes.size()) {
            ASSERT_EQ(result, Quarn::eIpcResultAgain) << i;
            EXPECT_FALSE(receiver.available());
        } else {
            ASSERT_EQ(result, Quarn::eIpcResultOk);
        }
    }
    ASSERT_TRUE(receiver.available());
    // The argument of get() becomes the id of the packet. Taking the packet also empties the
    // receiver, so available() turns false and a second get() returns a null pointer.
    PacketPointer const packet = receiver.get(42);
    ASSERT_TRUE(packet && *packet);
    EXPECT_EQ(packet->id(), 42u);
    EXPECT_EQ(bytesOf(packet->buffer()), bytes);
    EXPECT_FALSE(receiver.available());
    EXPECT_FALSE(receiver.get(1));
}

TEST(IpcPacketReceive, CompletesOnePacketPerCall)
{
    QByteArray const bytes = ping() + messageOfLength(40);
    IpcPacketReceive receiver = bytesReceiver();
    // One Extent is used for all calls because it carries its own read position: receive() moves
    // it even though it is const. After the ping has been read, the 40 bytes of the second packet
    // are left.
    Extent const stream(bytes);
    ASSERT_EQ(receiver.receive(stream), Quarn::eIpcResultOk);
    EXPECT_EQ(stream.available(), 40u);
    // A finished packet that has not been taken blocks the receiver. It answers Pending and leaves
    // the input alone, so the 40 bytes are still there for the call after get().
    EXPECT_EQ(receiver.receive(stream), Quarn::eIpcResultPending);
    EXPECT_EQ(stream.available(), 40u);
    EXPECT_EQ(receiver.get(0)->size(), static_cast<unsigned int>(ping().size()));
    ASSERT_EQ(receiver.receive(stream), Quarn::eIpcResultOk);
    EXPECT_EQ(receiver.get(0)->size(), 40u);
    // With no packet waiting and no input left the answer is Again, which tells the caller to come
    // back with more bytes and is not a failure.
    EXPECT_EQ(receiver.receive(stream), Quarn::eIpcResultAgain);
}

TEST(IpcPacketReceive, AnnouncedLengthsAreChecked)
{
    // The cases sit on both sides of each limit. The prefix alone is 8 bytes, so 9 is the smallest
    // length that carries any content, and 65536 is the largest that a receiver with the default
    // maximum takes.
    struct Case {
        unsigned int length;
        Quarn::IpcResult result;
    } const cases[] = {
        {0, Quarn::eIpcResultTooSmall},
        {8, Quarn::eIpcResultTooSmall},
        {9, Quarn::eIpcResultOk},
        {65536, Quarn::eIpcResultOk},
        {65537, Quarn::eIpcResultTooBig},
        {0xFFFFFFFF, Quarn::eIpcResultTooBig},
    };
    for (Case const& c : cases) {
        QByteArray bytes = le32(IpcPacket::MAGIC_DATA) + le32(c.length);
        // Accepted lengths need their content to complete: 9 adds one byte and 65536 adds 65528.
        // Refused lengths get none, which shows that the eight bytes of the prefix are enough for
        // the verdict.
        if (c.result == Quarn::eIpcResultOk)
            bytes += QByteArray(static_cast<qsizetype>(c.length - 8), 'x');
        IpcPacketReceive receiver = bytesReceiver();
        EXPECT_EQ(receiver.receive(Extent(bytes)), c.result) << c.length;
        // A refused length ends the receiver for good. Even a correct packet is answered with
        // Closed afterwards, since the start of the next packet in the stream can no longer be
        // known.
        if (c.result != Quarn::eIpcResultOk) {
            EXPECT_FALSE(receiver.isValid()) << c.length;
            EXPECT_EQ(receiver.receive(Extent(ping())), Quarn::eIpcResultClosed) << c.length;
        }
    }
}

TEST(IpcPacketReceive, MaximumNeverPassesTheCapAndResetsWithTheSocket)
{
    IpcPacketReceive receiver = bytesReceiver();
    EXPECT_EQ(receiver.maximumSize(), IpcPacketReceive::DEFAULT_MAXIMUM_SIZE);
    // A request above the cap is lowered to the cap without an error, so callers can pass the
    // largest int to mean as much as possible. A value below the cap, such as 100000, is kept as
    // given.
    receiver.setMaximumSize(2147483647);
    EXPECT_EQ(receiver.maximumSize(), IpcPacket::sizeCap());
    EXPECT_LT(IpcPacket::sizeCap(), 2147483647u);
    receiver.setMaximumSize(100000);
    EXPECT_EQ(receiver.maximumSize(), 100000u);
    receiver.useBytes();
    EXPECT_EQ(receiver.maximumSize(), IpcPacketReceive::DEFAULT_MAXIMUM_SIZE);

    receiver.setMaximumSize(100000);
    // Setting a null socket returns false but still resets the maximum. The receiver then has no
    // source of input, and receive() without an argument reports Closed.
    EXPECT_FALSE(receiver.setSocket(SocketPointer()));
    EXPECT_EQ(receiver.maximumSize(), IpcPacketReceive::DEFAULT_MAXIMUM_SIZE);
    EXPECT_EQ(receiver.receive(), Quarn::eIpcResultClosed);
}

TEST(IpcPacketReceive, PacketOverTheCapIsRefusedWithoutAllocating)
{
    IpcPacketReceive receiver = bytesReceiver();
    receiver.setMaximumSize(2147483647);
    // The prefix announces one byte more than the cap and nothing follows it. The receiver's
    // maximum stands at the cap, so the refusal has to come from the announced length alone.
    QByteArray const prefix = le32(IpcPacket::MAGIC_DATA_MSG) + le32(IpcPacket::sizeCap() + 1);
    QuarnTest::AllocationProbe probe;
    EXPECT_EQ(receiver.receive(Extent(prefix)), Quarn::eIpcResultTooBig);
    // The bound of 1 MiB shows that the announced size was not reserved before it was checked.
    // Otherwise eight bytes from a peer could make the receiver claim more memory than the cap
    // allows.
    EXPECT_LT(probe.largestAllocation(), 1u << 20);
    EXPECT_FALSE(receiver.available());

    // A length at the cap itself is taken.
    IpcPacketReceive atCap = bytesReceiver();
    atCap.setMaximumSize(2147483647);
    QByteArray const accepted = le32(IpcPacket::MAGIC_DATA) + le32(IpcPacket::sizeCap());
    // Only the prefix is there, so the receiver asks for the rest and stays valid. Together with
    // the refusal above this fixes the limit as inclusive.
    EXPECT_EQ(atCap.receive(Extent(accepted)), Quarn::eIpcResultAgain);
    EXPECT_TRUE(atCap.isValid());
}

// A compressed block is judged by the count it declares, against the
// receiver's maximum, before anything is inflated: 60 KB of zeros that would
// become a megabyte fail a receiver that takes 64 KiB and pass one that takes
// more.
TEST(IpcPacketReceive, CompressedBlockDeclaringMoreThanTheMaximumFailsTheReceive)
{
    XmlList big;
    big.set(QStringLiteral("Zeros"), QString(512 * 1024, QLatin1Char('0')), XmlList::eSetModify);
    boost::shared_ptr<Buffer> const raw(new Buffer(QByteArray(1 << 20, '\0')));
    Msg const plain(Authorization(), ALPHA7, BETA3, QStringLiteral("Big"), big, Quarn::eMsgCompressOnSend);
    Msg withRaw = plain;
    withRaw.rawData(raw);
    // The data packet is not built from a message, so the test fills it and has it prepared for
    // sending through the test peer. Both steps must succeed before its buffer is copied into the
    // table below.
    Quarn::DataPacket data(ALPHA7.binary(), BETA3.binary(), QByteArray(), 1 << 20, 1, 0);
    ASSERT_EQ(Quarn::IpcPacketTestPeer::append(data, Extent(raw->data(), raw->size())), 0u);
    ASSERT_TRUE(Quarn::IpcPacketTestPeer::prepareSend(data, 1u << 20, true));
    struct Case {
        char const* what;
        QByteArray bytes;
    } const cases[] = {
        {"message", bytesOf(Quarn::MsgPacket(plain, 0).buffer())},
        {"message with raw data", bytesOf(Quarn::DataMsgPacket(withRaw, 0).buffer())},
        {"data", bytesOf(data.buffer())},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The packet as sent has to be smaller than the default maximum of 65536. Otherwise its
        // own length would be refused, and the TooBig below would say nothing about the declared
        // size of the compressed block.
        ASSERT_LT(c.bytes.size(), 65536);
        IpcPacketReceive small = bytesReceiver();
        QuarnTest::AllocationProbe probe;
        EXPECT_EQ(small.receive(Extent(c.bytes)), Quarn::eIpcResultTooBig);
        // The bound of 131072 bytes lies well under the megabyte that the block would inflate to,
        // so inflating first and checking afterwards would break it.
        EXPECT_LT(probe.largestAllocation(), 1u << 17);
        EXPECT_FALSE(small.isValid());
        EXPECT_FALSE(small.available());

        IpcPacketReceive large = bytesReceiver();
        // A maximum of 4194304 leaves room for the declared size. The same bytes now pass, which
        // shows that the small receiver refused them for their size and not for damage. Each
        // receive() gets a new Extent and so starts at the first byte.
        large.setMaximumSize(4u << 20);
        ASSERT_EQ(large.receive(Extent(c.bytes)), Quarn::eIpcResultOk);
        EXPECT_TRUE(large.get(0));
    }
    // An uncompressed packet of the same size class passes the small one.
    IpcPacketReceive small = bytesReceiver();
    EXPECT_EQ(small.receive(Extent(ping())), Quarn::eIpcResultOk);
}

TEST(IpcPacketReceive, BadMagicFailsTheReceiver)
{
    // The length of 20 matches the 8 bytes of prefix and 12 of content, so the magic is the one
    // thing wrong. The result is Corrupt, and as with a bad length the receiver takes nothing
    // more.
    QByteArray const bytes = le32(0x12345678) + le32(20) + QByteArray(12, 'x');
    IpcPacketReceive receiver = bytesReceiver();
    EXPECT_EQ(receiver.receive(Extent(bytes)), Quarn::eIpcResultCorrupt);
    EXPECT_FALSE(receiver.isValid());
    EXPECT_EQ(receiver.receive(Extent(ping())), Quarn::eIpcResultClosed);
}

TEST(IpcPacketReceive, CopiesKeepTheirOwnPositions)
{
    QByteArray const bytes = ping();
    IpcPacketReceive receiver = bytesReceiver();
    // Five bytes end inside the 8-byte prefix, so the copy below is made while the receiver does
    // not yet know the length of the packet.
    EXPECT_EQ(receiver.receive(Extent(bytes.constData(), 5)), Quarn::eIpcResultAgain);
    IpcPacketReceive copy = receiver;
    // The copy has taken over the five bytes and completes the packet with the rest. The original
    // must not notice: it still waits at byte five and has nothing available.
    EXPECT_EQ(copy.receive(Extent(bytes.constData() + 5, static_cast<unsigned int>(bytes.size() - 5))),
              Quarn::eIpcResultOk);
    EXPECT_EQ(bytesOf(copy.get(0)->buffer()), bytes);
    EXPECT_FALSE(receiver.available());
}

TEST(IpcPacketSend, RefusesWhatItCannotSend)
{
    // A sender without a socket is invalid and reports Closed. It also refuses a null pointer and
    // a default-constructed packet, and a refused packet must not be left behind as pending.
    IpcPacketSend idle;
    EXPECT_FALSE(idle.isValid());
    EXPECT_EQ(idle.send(), Quarn::eIpcResultClosed);
    EXPECT_FALSE(idle.set(PacketPointer()));
    EXPECT_FALSE(idle.set(PacketPointer(new Quarn::MsgPacket())));
    EXPECT_FALSE(idle.pending());

    Quarn::TCPSocketListen listener(QStringLiteral("listen"), QuarnTest::loopback(0), 4);
    QuarnTest::LoopbackPair const pair = QuarnTest::connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    IpcPacketSend sender(pair.client);
    EXPECT_TRUE(sender.isValid());
    // With a working connection but no packet set, send() answers Pending. That differs from
    // Closed, so a caller can tell an idle sender from a dead one.
    EXPECT_EQ(sender.send(), Quarn::eIpcResultPending);
}

TEST(PacketLoopback, RichMessageArrivesByteByByteAndIsRebuiltEqual)
{
    Quarn::TCPSocketListen listener(QStringLiteral("listen"), QuarnTest::loopback(0), 4);
    ASSERT_TRUE(listener);
    QuarnTest::LoopbackPair const pair = QuarnTest::connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);

    Msg const sent = richMessage();
    Quarn::DataMsgPacket const packet(sent, 0);
    QByteArray const bytes = bytesOf(packet.buffer());
    ASSERT_EQ(bytes.left(4), QByteArray("\x9E\xD5\xFD\xEF", 4));

    IpcPacketReceive receiver(pair.server);
    ASSERT_TRUE(receiver.isValid());
    // An open connection with nothing to read gives Again and returns at once. The loop below
    // relies on this, as it calls receive() after each single byte.
    EXPECT_EQ(receiver.receive(), Quarn::eIpcResultAgain);
    // One byte on the wire at a time: the receiver reads each as it arrives.
    for (int i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(pair.client->send(bytes.constData() + i, 1), 1u) << i;
        // Even on loopback a sent byte may take a moment to arrive. Without the wait receive()
        // could find nothing and answer Again for the last byte, where Ok is expected.
        waitReadable(*pair.server);
        Quarn::IpcResult const result = receiver.receive();
        ASSERT_EQ(result, i + 1 < bytes.size() ? Quarn::eIpcResultAgain : Quarn::eIpcResultOk) << i;
    }
    PacketPointer const received = receiver.get(0);
    ASSERT_TRUE(received && *received);
    EXPECT_EQ(bytesOf(received->buffer()), bytes);
    // Equal packet bytes do not yet prove that they can be read back, so the message is also
    // rebuilt from the packet and compared with the one that was sent.
    expectSameMessage(Msg(received), sent);
}

TEST(PacketLoopback, SenderAndReceiverCarrySeveralPacketsOverTheConnection)
{
    Quarn::TCPSocketListen listener(QStringLiteral("listen"), QuarnTest::loopback(0), 4);
    QuarnTest::LoopbackPair const pair = QuarnTest::connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);

    Msg plain(Authorization(), BETA3, ALPHA7, QStringLiteral("Plain"), XmlList());
    Msg const rich = richMessage();
    IpcPacketSend sender(pair.client);
    ASSERT_TRUE(sender.set(PacketPointer(new Quarn::MsgPacket(plain, 0))));
    EXPECT_TRUE(sender.pending());
    // A sender holds one packet at a time. While the first is pending a second is refused and not
    // queued, and after send() has returned Ok the next one can be set.
    EXPECT_FALSE(sender.set(PacketPointer(new Quarn::MsgPacket(plain, 0))));
    ASSERT_EQ(sender.send(), Quarn::eIpcResultOk);
    EXPECT_FALSE(sender.pending());
    ASSERT_TRUE(sender.set(PacketPointer(new Quarn::DataMsgPacket(rich, 0))));
    ASSERT_EQ(sender.send(), Quarn::eIpcResultOk);

    IpcPacketReceive receiver(pair.server);
    QList<Msg> messages;
    // Both packets may already lie in the socket, so the loop tries to receive first and waits
    // only after Again. Each finished packet is taken with get() before the next receive(), which
    // would otherwise answer Pending and fail the assertion.
    while (messages.size() < 2) {
        Quarn::IpcResult const result = receiver.receive();
        if (result == Quarn::eIpcResultAgain) {
            waitReadable(*pair.server);
            continue;
        }
        ASSERT_EQ(result, Quarn::eIpcResultOk);
        messages.append(Msg(receiver.get(0)));
    }
    expectSameMessage(messages.at(0), plain);
    expectSameMessage(messages.at(1), rich);
}

TEST(PacketLoopback, ReadAheadTakesPacketsInBlocksAndReadsADrainedSocketOnlyWhenToldItIsReadable)
{
    Quarn::TCPSocketListen listener(QStringLiteral("listen"), QuarnTest::loopback(0), 4);
    QuarnTest::LoopbackPair const pair = QuarnTest::connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);

    // Two small packets and one larger than the read-ahead block, in one write.
    QByteArray const large = messageOfLength(IpcPacketReceive::READ_AHEAD_SIZE * 3 + 100);
    QByteArray const burst = ping() + ping() + large;
    ASSERT_EQ(pair.client->send(burst.constData(), static_cast<unsigned int>(burst.size())),
              static_cast<unsigned int>(burst.size()));

    IpcPacketReceive receiver(pair.server);
    // The maximum is raised so that the length of the large packet cannot be refused, whatever the
    // size of the read-ahead block.
    receiver.setMaximumSize(IpcPacket::sizeCap());
    receiver.setReadAhead(true);
    EXPECT_FALSE(receiver.inputHeld());
    waitReadable(*pair.server);
    // With read-ahead on, the caller reports that the socket is readable before it calls
    // receive(). The wait above makes that report true.
    receiver.noteReadable();
    ASSERT_EQ(receiver.receive(), Quarn::eIpcResultOk);
    EXPECT_EQ(bytesOf(receiver.get(0)->buffer()), ping());
    // The second packet came with the first read.
    EXPECT_TRUE(receiver.inputHeld());
    ASSERT_EQ(receiver.receive(), Quarn::eIpcResultOk);
    EXPECT_EQ(bytesOf(receiver.get(0)->buffer()), ping());
    Quarn::IpcResult result = Quarn::eIpcResultAgain;
    // The large packet may arrive in parts. After each Again the test waits for the socket and
    // reports it readable, since a receiver that has drained its socket does not look at it again
    // by itself.
    while ((result = receiver.receive()) == Quarn::eIpcResultAgain) {
        waitReadable(*pair.server);
        receiver.noteReadable();
    }
    ASSERT_EQ(result, Quarn::eIpcResultOk);
    EXPECT_EQ(bytesOf(receiver.get(0)->buffer()), large);
    EXPECT_EQ(receiver.receive(), Quarn::eIpcResultAgain);
    EXPECT_FALSE(receiver.inputHeld());

    // Drained: the next packet is not read until the caller says the socket
    // is readable, and then it is.
    QByteArray const next = ping();
    ASSERT_EQ(pair.client->send(next.constData(), static_cast<unsigned int>(next.size())),
              static_cast<unsigned int>(next.size()));
    waitReadable(*pair.server);
    // The bytes have arrived, as the wait before has shown, and still the answer is Again because
    // noteReadable() has not been called since the socket was drained.
    EXPECT_EQ(receiver.receive(), Quarn::eIpcResultAgain);
    receiver.noteReadable();
    ASSERT_EQ(receiver.receive(), Quarn::eIpcResultOk);
    EXPECT_EQ(bytesOf(receiver.get(0)->buffer()), next);

    // The held bytes go with a copy, and a new socket starts afresh.
    ASSERT_EQ(pair.client->send(burst.constData(), 2 * static_cast<unsigned int>(next.size())),
              2 * static_cast<unsigned int>(next.size()));
    waitReadable(*pair.server);
    receiver.noteReadable();
    ASSERT_EQ(receiver.receive(), Quarn::eIpcResultOk);
    // The first packet is taken and dropped before the copy is made. If it were still waiting,
    // receive() on the copy would answer Pending and not deliver the second packet from the held
    // bytes.
    receiver.get(0);
    IpcPacketReceive copy(receiver);
    ASSERT_TRUE(copy.inputHeld());
    ASSERT_EQ(copy.receive(), Quarn::eIpcResultOk);
    EXPECT_EQ(bytesOf(copy.get(0)->buffer()), next);
    // Setting a socket discards the held bytes even when it is the same socket. The receiver still
    // held its own second ping, because the copy had read from bytes of its own.
    receiver.setSocket(pair.server);
    EXPECT_FALSE(receiver.inputHeld());
}

TEST(PacketLoopback, SenderResumesAfterAFullSocket)
{
    Quarn::TCPSocketListen listener(QStringLiteral("listen"), QuarnTest::loopback(0), 4);
    QuarnTest::LoopbackPair const pair = QuarnTest::connectPair(listener);
    ASSERT_TRUE(pair.client && pair.server);
    // Small buffers at both ends make sure that a message of 1 MiB does not fit into the
    // connection while nobody reads, so that the sender has to stop part way.
    pair.client->setSendBufferSize(65536);
    pair.server->setRecvBufferSize(65536);

    QByteArray noise(1024 * 1024, '\0');
    // The noise comes from a fixed start value, so each run sends the same bytes. The
    // multiplication wraps in 32 bits, and the top byte is used: the first state is 3429651764,
    // which gives the byte 204.
    unsigned int state = 7;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    Msg sent(Authorization(), BETA3, ALPHA7, QStringLiteral("Bulk"), XmlList());
    sent.rawData(boost::shared_ptr<Buffer>(new Buffer(noise)));

    IpcPacketSend sender(pair.client);
    ASSERT_TRUE(sender.set(PacketPointer(new Quarn::DataMsgPacket(sent, 0))));
    // Nothing has read from the other end yet, so the buffers fill up. Again means that a part was
    // sent, and the packet stays pending with its position kept.
    ASSERT_EQ(sender.send(), Quarn::eIpcResultAgain);
    EXPECT_TRUE(sender.pending());

    IpcPacketReceive receiver(pair.server);
    // The default maximum of 65536 would refuse this packet, which carries 1048576 bytes of raw
    // data and its header fields.
    receiver.setMaximumSize(2 * 1024 * 1024);
    Quarn::IpcResult received = Quarn::eIpcResultAgain;
    // Sending and receiving take turns in one thread. Each receive() makes room for the next
    // send(), which must carry on where the last one stopped, since a repeated or skipped byte
    // would spoil the comparison at the end.
    while (received != Quarn::eIpcResultOk) {
        if (sender.pending()) {
            ASSERT_NE(sender.send(), Quarn::eIpcResultClosed);
        }
        received = receiver.receive();
        ASSERT_TRUE(received == Quarn::eIpcResultAgain || received == Quarn::eIpcResultOk);
        // The test waits only when the sender has finished. While it is still pending, the
        // receiver may have read all that was sent, and a wait would then run out because this
        // same thread has to send the rest.
        if (received == Quarn::eIpcResultAgain && !sender.pending())
            waitReadable(*pair.server);
    }
    EXPECT_FALSE(sender.pending());
    expectSameMessage(Msg(receiver.get(0)), sent);
}

TEST(PacketLoopback, PeerClosingIsReportedBetweenAndInsidePackets)
{
    Quarn::TCPSocketListen listener(QStringLiteral("listen"), QuarnTest::loopback(0), 4);

    QuarnTest::LoopbackPair between = QuarnTest::connectPair(listener);
    ASSERT_TRUE(between.client && between.server);
    IpcPacketReceive first(between.server);
    // A close makes the socket readable, with the end of the stream as the thing to read. Between
    // packets this gives Closed and an invalid receiver.
    between.client->close();
    waitReadable(*between.server);
    EXPECT_EQ(first.receive(), Quarn::eIpcResultClosed);
    EXPECT_FALSE(first.isValid());

    QuarnTest::LoopbackPair inside = QuarnTest::connectPair(listener);
    ASSERT_TRUE(inside.client && inside.server);
    IpcPacketReceive second(inside.server);
    QByteArray const bytes = ping();
    // Twelve bytes are the prefix and four bytes of content, so the close below cuts the packet
    // after its length is known. The partial packet must not become available, and later calls
    // keep answering Closed.
    ASSERT_EQ(inside.client->send(bytes.constData(), 12), 12u);
    waitReadable(*inside.server);
    EXPECT_EQ(second.receive(), Quarn::eIpcResultAgain);
    inside.client->close();
    waitReadable(*inside.server);
    EXPECT_EQ(second.receive(), Quarn::eIpcResultClosed);
    EXPECT_FALSE(second.available());
    EXPECT_EQ(second.receive(), Quarn::eIpcResultClosed);

    QuarnTest::LoopbackPair sending = QuarnTest::connectPair(listener);
    ASSERT_TRUE(sending.client && sending.server);
    IpcPacketSend sender(sending.client);
    sending.server->close();
    // The result starts as Ok so that the loop is entered. A write to a connection closed by the
    // peer can still succeed, because TCP learns of the close only from the answer, so the test
    // keeps sending for up to 100 attempts.
    Quarn::IpcResult result = Quarn::eIpcResultOk;
    // The reset reaches the sender after a write or two.
    for (int attempt = 0; attempt < 100 && result != Quarn::eIpcResultClosed; ++attempt) {
        // A new packet is set only when none is pending, because set() would refuse it after a
        // send() that ended with Again.
        if (!sender.pending()) {
            Msg const msg(Authorization(), BETA3, ALPHA7, QStringLiteral("N"), XmlList());
            ASSERT_TRUE(sender.set(PacketPointer(new Quarn::MsgPacket(msg, 0))));
        }
        result = sender.send();
    }
    EXPECT_EQ(result, Quarn::eIpcResultClosed);
    EXPECT_FALSE(sender.isValid());
    EXPECT_EQ(sender.send(), Quarn::eIpcResultClosed);
}

TEST(PacketTrace, FailuresAreTracedWithTheirTexts)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("trace"));
    {
        // The trace lives in an inner block, so it is destroyed before its file is opened and read
        // below.
        Quarn::Trace trace;
        ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
        for (unsigned int module : {Quarn::eTraceMsg, Quarn::eTraceMsgPacket, Quarn::eTraceDataPacket})
            Quarn::Trace::setLevel(TraceDebug, module);

        EXPECT_FALSE(MsgAddress(MachineName(QStringLiteral("alpha")), 0u));
        IpcPacketReceive tooSmall = bytesReceiver();
        EXPECT_EQ(tooSmall.receive(Extent(le32(IpcPacket::MAGIC_MSG) + le32(8))), Quarn::eIpcResultTooSmall);
        IpcPacketReceive tooBig = bytesReceiver();
        EXPECT_EQ(tooBig.receive(Extent(le32(IpcPacket::MAGIC_MSG) + le32(70000))), Quarn::eIpcResultTooBig);
        IpcPacketReceive cut = bytesReceiver();
        // The announced length is 31: the prefix, four terminated fields of 10, 4, 1 and 5 bytes,
        // and 3 bytes without a terminator. The literal is split after its zeros because "\0"
        // directly followed by a digit would be read as one octal escape. The explicit 23 keeps
        // the bytes behind the first zero.
        QByteArray const noCookie = le32(IpcPacket::MAGIC_MSG) + le32(8 + 10 + 4 + 1 + 5 + 3) +
                                    QByteArray("1/7/alpha\0" "2/5\0" "\0" "Ping\0" "abc", 23);
        // The receiver checks the framing and not the fields, so it accepts this packet. The
        // missing terminator is found when the message is built from it.
        ASSERT_EQ(cut.receive(Extent(noCookie)), Quarn::eIpcResultOk);
        Msg const broken(cut.get(0));
        EXPECT_FALSE(broken);
        QByteArray routed("4/5/a/a/gamma");
        // The length of 30 is the prefix, the address of 13 characters with its zero, and 8 more
        // bytes. All fields are terminated, so the address itself is what fails: the message is
        // valid, but its destination is not.
        QByteArray const packetBytes = le32(IpcPacket::MAGIC_MSG) + le32(8 + 14 + 4 + 1 + 2 + 1) + routed + '\0' +
                                       QByteArray("2/5\0" "\0" "N\0" "\0", 8);
        IpcPacketReceive badAddress = bytesReceiver();
        ASSERT_EQ(badAddress.receive(Extent(packetBytes)), Quarn::eIpcResultOk);
        Msg const unaddressed(badAddress.get(0));
        EXPECT_TRUE(unaddressed);
        EXPECT_FALSE(unaddressed.destination());

        // The secret passes through building, packing and reading back while the modules trace at
        // debug level, so the last check of this test has lines in which the word could have
        // appeared.
        Msg const secret(Authorization(QStringLiteral("secret")), BETA3, ALPHA7, QStringLiteral("Ping"), XmlList());
        EXPECT_TRUE(Msg(PacketPointer(new Quarn::MsgPacket(secret, 0))));
    }
    QFile file(base + QStringLiteral(".tra"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString const text = QString::fromUtf8(file.readAll());
    for (char const* expected : {"Error: `*this' failed.", "Size 8 to small, min 9", "Size 70000 to big, max 65536",
                                 "Message deserialize error: failed to get message cookie", "Invalid packet",
                                 "Invalid binary address '4/5/a/a/gamma'"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
    }
    // Authorization bytes are secrets: never in a trace line.
    EXPECT_FALSE(text.contains(QStringLiteral("secret")));
}
