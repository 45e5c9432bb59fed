// Packets: byte layout of the three kinds, compression, decoding and the
// checks on what a peer declares.
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketblock.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/allocationprobe.h"
#include "baselibrary/tests/ipcpackettestpeer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

using Quarn::Buffer;
using Quarn::DataMsgPacket;
using Quarn::DataPacket;
using Quarn::Extent;
using Quarn::IpcPacket;
using Quarn::IpcPacketTestPeer;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgPacket;
using Quarn::XmlList;
using PacketPointer = boost::shared_ptr<IpcPacket>;

namespace {

QByteArray bytesOf(Extent const& extent)
{
    return QByteArray(extent.data(), static_cast<qsizetype>(extent.size()));
}

QByteArray le32(unsigned int value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

QByteArray be32(unsigned int value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[3 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// Magic, the length of the whole packet, then `rest`.
QByteArray frame(unsigned int magic, QByteArray const& rest)
{
    return le32(magic) + le32(static_cast<unsigned int>(rest.size()) + 8) + rest;
}

QByteArray field(char const* text)
{
    return QByteArray(text) + '\0';
}

// The packet that a receiver makes of these bytes.
PacketPointer receive(QByteArray const& bytes)
{
    Quarn::IpcPacketReceive receiver;
    receiver.useBytes();
    receiver.setMaximumSize(IpcPacket::sizeCap());
    Extent const stream(bytes);
    EXPECT_EQ(receiver.receive(stream), Quarn::eIpcResultOk);
    EXPECT_EQ(stream.available(), 0u);
    return receiver.get(0);
}

// The packet that these bytes make without a receiver, whose checks would
// refuse them: for what the packet itself does with what a peer declares.
PacketPointer assemble(QByteArray const& bytes)
{
    unsigned int magic = 0;
    for (int i = 3; i >= 0; --i)
        magic = (magic << 8) | static_cast<unsigned char>(bytes[i]);
    PacketPointer const packet = IpcPacket::create(magic);
    Extent window = packet->buffer(Extent(bytes.constData(), 8), static_cast<unsigned int>(bytes.size()));
    EXPECT_EQ(window.size(), static_cast<unsigned int>(bytes.size() - 8));
    std::memcpy(window.data(), bytes.constData() + 8, window.size());
    packet->received();
    return packet;
}

MsgAddress const ALPHA7(MachineName(QStringLiteral("alpha")), 7u);
MsgAddress const LOCAL5(Quarn::eAddressLocal, 5);
MsgAddress const HUB1(Quarn::eAddressHubLink, 1);

XmlList compressibleBody()
{
    XmlList body;
    body.set(QStringLiteral("Text"), QString(4000, QLatin1Char('a')), XmlList::eSetModify);
    body.set(QStringLiteral("Count"), 42u, XmlList::eSetModify);
    return body;
}

// zlib's own inflate of a compressed block.
QByteArray inflate(QByteArray const& block)
{
    EXPECT_GE(block.size(), 4);
    unsigned int expected = 0;
    for (int i = 0; i < 4; ++i)
        expected = (expected << 8) | static_cast<unsigned char>(block[i]);
    QByteArray out(static_cast<qsizetype>(expected), '\0');
    uLongf length = expected;
    int const result = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                    reinterpret_cast<Bytef const*>(block.constData()) + 4,
                                    static_cast<uLong>(block.size() - 4));
    EXPECT_EQ(result, Z_OK);
    EXPECT_EQ(length, expected);
    return out;
}

} // namespace

TEST(MsgPacket, HeaderIsLaidOutByteForByte)
{
    MsgPacket const packet(ALPHA7, LOCAL5, QByteArray(), QStringLiteral("Ping"), QString(), XmlList(), 0, true);
    QByteArray const expected = QByteArray("\x8D\xEC\xC4\xDE", 4) + le32(29) + field("1/7/alpha") + field("2/5") +
                                field("") + field("Ping") + field("");
    EXPECT_EQ(bytesOf(packet.buffer()), expected);
    EXPECT_EQ(packet.size(), 29u);
    EXPECT_EQ(packet.type(), IpcPacket::eIpcTypeMsg);
    EXPECT_EQ(IpcPacketTestPeer::compression(packet), Quarn::eMsgDoNotCompress);

    // The fields of a built packet are views into its own bytes.
    EXPECT_EQ(bytesOf(packet.destination().binary()), QByteArray("1/7/alpha"));
    EXPECT_EQ(packet.destination().binary().data(), packet.buffer().data() + 8);
    EXPECT_EQ(bytesOf(packet.source().binary()), QByteArray("2/5"));
    EXPECT_EQ(packet.name(), QStringLiteral("Ping"));
    EXPECT_TRUE(packet.cookie().isEmpty());
    EXPECT_TRUE(packet.authorization().isEmpty());
}

TEST(MsgPacket, AuthorizationCookieAndBodyFollowTheNames)
{
    XmlList body;
    body.set(QStringLiteral("A"), 1, XmlList::eSetModify);
    MsgPacket const packet(HUB1, LOCAL5, QByteArray("key-alpha"), QStringLiteral("Name"), QStringLiteral("c\u00e9"),
                           body, 17, false);
    QByteArray const binary = body.toBinary();
    QByteArray const expected = QByteArray("\x8D\xEC\xC4\xDE", 4) +
                                le32(static_cast<unsigned int>(13 + 3 + 3 + 9 + 4 + 3 + binary.size())) +
                                field("3/1") + field("2/5") + field("key-alpha") + field("Name") + field("c\xc3\xa9") +
                                binary;
    EXPECT_EQ(bytesOf(packet.buffer()), expected);
    EXPECT_EQ(packet.id(), 17u);
    EXPECT_EQ(packet.cookie(), QStringLiteral("c\u00e9"));

    PacketPointer const back = receive(expected);
    ASSERT_TRUE(back);
    ASSERT_TRUE(*back);
    MsgPacket& message = static_cast<MsgPacket&>(*back);
    EXPECT_EQ(message.authorization(), QByteArray("key-alpha"));
    EXPECT_EQ(IpcPacketTestPeer::xml(message).toBinary(), binary);
}

TEST(MsgPacket, CompressedBodyIsAZlibBlockAnyInflaterReads)
{
    XmlList const body = compressibleBody();
    QByteArray const plain = body.toBinary();
    MsgPacket packet(ALPHA7, LOCAL5, QByteArray(), QStringLiteral("Big"), QString(), body, 0, true);
    QByteArray const bytes = bytesOf(packet.buffer());
    EXPECT_EQ(bytes.left(4), QByteArray("\x8D\xC4\xEC\xDE", 4));
    EXPECT_EQ(IpcPacketTestPeer::compression(packet), Quarn::eMsgCompressOnSend);

    qsizetype const header = 8 + 10 + 4 + 1 + 4 + 1;
    QByteArray const block = bytes.mid(header);
    EXPECT_LT(block.size(), plain.size());
    EXPECT_EQ(block.left(4), be32(static_cast<unsigned int>(plain.size())));
    EXPECT_EQ(inflate(block), plain);

    PacketPointer const back = receive(bytes);
    EXPECT_EQ(IpcPacketTestPeer::xml(static_cast<MsgPacket&>(*back)).toBinary(), plain);
}

TEST(MsgPacket, EmptyOrIncompressibleBodiesGoAsTheyAre)
{
    MsgPacket const empty(ALPHA7, LOCAL5, QByteArray(), QStringLiteral("E"), QString(), XmlList(), 0, true);
    EXPECT_EQ(bytesOf(empty.buffer()).left(4), QByteArray("\x8D\xEC\xC4\xDE", 4));
    PacketPointer const back = receive(bytesOf(empty.buffer()));
    XmlList const list = IpcPacketTestPeer::xml(static_cast<MsgPacket&>(*back));
    EXPECT_TRUE(list.isValid());
    EXPECT_TRUE(list.isEmpty());


    // Text always shrinks a little; raw bytes that do not shrink show the rule.
    QByteArray noise(4096, '\0');
    unsigned int state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    boost::shared_ptr<Buffer> const raw(new Buffer(noise));
    DataMsgPacket const incompressible(ALPHA7, LOCAL5, QByteArray(), QStringLiteral("R"), QString(), XmlList(), raw,
                                       0, true);
    EXPECT_EQ(bytesOf(incompressible.buffer()).left(4), QByteArray("\x9E\xFD\xD5\xEF", 4));
    EXPECT_TRUE(bytesOf(incompressible.buffer()).endsWith(noise));
}

TEST(MsgPacket, MissingTerminatorsMakeThePacketInvalid)
{
    QByteArray const fields[] = {field("1/7/alpha"), field("2/5"), field(""), field("Ping"), field("c")};
    for (int cut = 0; cut < 5; ++cut) {
        QByteArray rest;
        for (int i = 0; i < cut; ++i)
            rest += fields[i];
        rest += QByteArray("unterminated");
        PacketPointer const packet = receive(frame(IpcPacket::MAGIC_MSG, rest));
        ASSERT_TRUE(packet) << cut;
        EXPECT_FALSE(*packet) << cut;
        EXPECT_EQ(packet->size(), 0u) << cut;
        Msg const msg(packet);
        EXPECT_FALSE(msg) << cut;
        EXPECT_EQ(msg.lastError(), Quarn::eMsgResultIpcError) << cut;
    }
}

TEST(MsgPacket, FieldsHoldingZeroBytesAreNotBuilt)
{
    MsgPacket const badCookie(ALPHA7, LOCAL5, QByteArray(), QStringLiteral("N"), QString(QChar(0)), XmlList(), 0,
                              false);
    EXPECT_FALSE(badCookie);
    MsgPacket const badAuthorization(ALPHA7, LOCAL5, QByteArray("a\0b", 3), QStringLiteral("N"), QString(),
                                     XmlList(), 0, false);
    EXPECT_FALSE(badAuthorization);
    Quarn::IpcPacketSend sender;
    EXPECT_FALSE(sender.set(PacketPointer(new MsgPacket(ALPHA7, LOCAL5, QByteArray(), QString(QChar(0)), QString(),
                                                        XmlList(), 0, false))));
}

TEST(MsgPacket, CompressedBodyOverTheCapIsNotInflated)
{
    QByteArray const block = be32(0x7FFFFFFF) + QByteArray(64, 'x');
    QByteArray const bytes = frame(IpcPacket::MAGIC_MSG_COMPRESSED, field("1/7/alpha") + field("2/5") + field("") +
                                                                        field("N") + field("") + block);
    // No receiver takes it; a packet holding these bytes still never inflates.
    Quarn::IpcPacketReceive receiver;
    receiver.useBytes();
    receiver.setMaximumSize(IpcPacket::sizeCap());
    EXPECT_EQ(receiver.receive(Extent(bytes)), Quarn::eIpcResultTooBig);
    PacketPointer const packet = assemble(bytes);
    ASSERT_TRUE(*packet);
    QuarnTest::AllocationProbe probe;
    XmlList const body = IpcPacketTestPeer::xml(static_cast<MsgPacket&>(*packet));
    EXPECT_TRUE(body.isEmpty());
    EXPECT_LT(probe.largestAllocation(), 1u << 20);

    // A stream that inflates to more than it declared is refused too.
    QByteArray honest;
    ASSERT_TRUE(Quarn::IpcPacketBlock::compress(Extent(QByteArray(1000, 'z')), honest));
    QByteArray lying = honest;
    lying.replace(0, 4, be32(10));
    Buffer out;
    EXPECT_FALSE(Quarn::IpcPacketBlock::uncompress(Extent(lying), IpcPacket::sizeCap(), out));
    EXPECT_TRUE(Quarn::IpcPacketBlock::uncompress(Extent(honest), IpcPacket::sizeCap(), out));
    EXPECT_EQ(bytesOf(out), QByteArray(1000, 'z'));
    EXPECT_FALSE(Quarn::IpcPacketBlock::uncompress(Extent(honest), 999, out));
    EXPECT_FALSE(Quarn::IpcPacketBlock::uncompress(Extent(honest.left(honest.size() - 3)), 2000, out));
}

TEST(DataMsgPacket, HeaderCarriesTheRawLengthAndRawDataPrecedesTheBody)
{
    boost::shared_ptr<Buffer> const raw(new Buffer(QByteArray("RAW")));
    DataMsgPacket const packet(LOCAL5, HUB1, QByteArray(), QStringLiteral("N"), QString(), XmlList(), raw, 0, false);
    QByteArray const expected = QByteArray("\x9E\xFD\xD5\xEF", 4) + le32(27) + le32(3) + field("2/5") + field("3/1") +
                                field("") + field("N") + field("") + QByteArray("RAW");
    EXPECT_EQ(bytesOf(packet.buffer()), expected);
    EXPECT_EQ(packet.type(), IpcPacket::eIpcTypeDataMsg);
}

TEST(DataMsgPacket, EmptyRawDataStillCarriesItsLength)
{
    XmlList body;
    body.set(QStringLiteral("k"), QStringLiteral("v"), XmlList::eSetModify);
    DataMsgPacket const packet(LOCAL5, HUB1, QByteArray(), QStringLiteral("N"), QString(), body,
                               boost::shared_ptr<Buffer>(), 0, false);
    QByteArray const bytes = bytesOf(packet.buffer());
    EXPECT_EQ(bytes.mid(8, 4), le32(0));
    PacketPointer const back = receive(bytes);
    DataMsgPacket& message = static_cast<DataMsgPacket&>(*back);
    EXPECT_EQ(IpcPacketTestPeer::data(message).size(), 0u);
    EXPECT_EQ(IpcPacketTestPeer::xml(message).toBinary(), body.toBinary());
}

TEST(DataMsgPacket, CompressedPayloadSplitsAtTheRawLength)
{
    XmlList const body = compressibleBody();
    QByteArray rawBytes;
    for (int i = 0; i < 3000; ++i)
        rawBytes.append(static_cast<char>('a' + i % 7));
    boost::shared_ptr<Buffer> const raw(new Buffer(rawBytes));
    DataMsgPacket const packet(ALPHA7, LOCAL5, QByteArray("k-alpha"), QStringLiteral("N"), QStringLiteral("c"), body,
                               raw, 0, true);
    QByteArray const bytes = bytesOf(packet.buffer());
    EXPECT_EQ(bytes.left(4), QByteArray("\x9E\xD5\xFD\xEF", 4));
    EXPECT_EQ(bytes.mid(8, 4), le32(3000));
    qsizetype const header = 12 + 10 + 4 + 8 + 2 + 2;
    EXPECT_EQ(inflate(bytes.mid(header)), rawBytes + body.toBinary());

    PacketPointer const back = receive(bytes);
    DataMsgPacket& message = static_cast<DataMsgPacket&>(*back);
    EXPECT_EQ(IpcPacketTestPeer::compression(message), Quarn::eMsgCompressOnSend);
    EXPECT_EQ(bytesOf(IpcPacketTestPeer::data(message)), rawBytes);
    EXPECT_EQ(IpcPacketTestPeer::xml(message).toBinary(), body.toBinary());

    Msg const msg(back);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg.compression(), Quarn::eMsgCompressOnSend);
}

TEST(DataMsgPacket, DeclaredLengthsBeyondThePayloadAreRefused)
{
    QByteArray const header = field("2/5") + field("3/1") + field("") + field("N") + field("");
    struct Case {
        char const* what;
        QByteArray bytes;
    } const cases[] = {
        {"raw length past the end", frame(IpcPacket::MAGIC_DATA_MSG, le32(10) + header + QByteArray("short"))},
        {"shorter than its fixed fields", frame(IpcPacket::MAGIC_DATA_MSG, QByteArray("ab"))},
        {"block over the cap",
         frame(IpcPacket::MAGIC_DATA_MSG_COMPRESSED, le32(0) + header + be32(0x7FFFFFFF) + QByteArray(20, 'x'))},
        {"block smaller than the raw data",
         frame(IpcPacket::MAGIC_DATA_MSG_COMPRESSED, le32(100) + header + be32(50) + QByteArray(20, 'x'))},
        {"block without its count", frame(IpcPacket::MAGIC_DATA_MSG_COMPRESSED, le32(0) + header + QByteArray("ab"))},
    };
    for (Case const& c : cases) {
        QuarnTest::AllocationProbe probe;
        PacketPointer const packet = receive(c.bytes);
        ASSERT_TRUE(packet) << c.what;
        EXPECT_FALSE(*packet) << c.what;
        EXPECT_FALSE(Msg(packet)) << c.what;
        EXPECT_LT(probe.largestAllocation(), 1u << 20) << c.what;
    }

    // A block that passes the checks but does not inflate fails the message.
    PacketPointer const corrupt =
        receive(frame(IpcPacket::MAGIC_DATA_MSG_COMPRESSED, le32(1) + header + be32(50) + QByteArray(20, 'x')));
    ASSERT_TRUE(corrupt && *corrupt);
    Msg const msg(corrupt);
    EXPECT_FALSE(msg);
    EXPECT_EQ(msg.lastError(), Quarn::eMsgResultIpcError);
}

TEST(DataPacket, SendingSideLayoutAndPreparation)
{
    DataPacket packet(LOCAL5.binary(), HUB1.binary(), QByteArray("ab"), 4, 9, 0);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet.type(), IpcPacket::eIpcTypeData);
    EXPECT_EQ(packet.channelId(), 9u);
    EXPECT_EQ(IpcPacketTestPeer::append(packet, Extent(QByteArray("wxyz!"))), 0u);
    QByteArray const header = QByteArray("\xDE\xC4\xEC\x8D", 4) + le32(31) + le32(9) + le32(0) + field("2/5") +
                              field("3/1") + field("ab");
    EXPECT_EQ(header.size(), 27);

    EXPECT_FALSE(IpcPacketTestPeer::prepareSend(packet, 5, false));
    ASSERT_TRUE(IpcPacketTestPeer::prepareSend(packet, 4, false));
    EXPECT_EQ(bytesOf(packet.buffer()), header + QByteArray("wxyz"));
    EXPECT_EQ(packet.size(), 31u);
    // A prepared packet stays as it is.
    EXPECT_TRUE(IpcPacketTestPeer::prepareSend(packet, 2, false));
    EXPECT_EQ(packet.size(), 31u);

    packet.transmitted();
    EXPECT_FALSE(IpcPacketTestPeer::prepared(packet));
    EXPECT_TRUE(IpcPacketTestPeer::isTransmitted(packet));
    EXPECT_EQ(IpcPacketTestPeer::data(packet).size(), 4u);
    EXPECT_EQ(IpcPacketTestPeer::append(packet, Extent(QByteArray("pq"))), 2u);
    ASSERT_TRUE(IpcPacketTestPeer::prepareSend(packet, 2, false));
    QByteArray const sent = bytesOf(packet.buffer());
    EXPECT_EQ(sent.size(), 29);
    EXPECT_EQ(sent.mid(4, 4), le32(29));
    EXPECT_TRUE(sent.endsWith("pq"));
    packet.transmitted();
    EXPECT_EQ(IpcPacketTestPeer::append(packet, Extent(QByteArray("1234"))), 0u);
}

TEST(DataPacket, EmptyBuffersGoOnlyWithAControlWord)
{
    DataPacket data(LOCAL5.binary(), HUB1.binary(), QByteArray(), 16, 1, 0);
    EXPECT_FALSE(IpcPacketTestPeer::prepareSend(data, 0, false));
    DataPacket ack(LOCAL5.binary(), HUB1.binary(), QByteArray(), 0, 1, 1);
    ASSERT_TRUE(IpcPacketTestPeer::prepareSend(ack, 0, false));
    EXPECT_EQ(ack.size(), 16u + 4 + 4 + 1);

    PacketPointer const back = receive(bytesOf(ack.buffer()));
    DataPacket& received = static_cast<DataPacket&>(*back);
    EXPECT_EQ(IpcPacketTestPeer::control(received), 1u);
    EXPECT_TRUE(received.authorization().isEmpty());
    EXPECT_TRUE(IpcPacketTestPeer::prepareReceive(received));
    EXPECT_EQ(IpcPacketTestPeer::data(received).size(), 0u);
}

TEST(DataPacket, CompressedBufferRoundTrips)
{
    QByteArray const payload(5000, 'q');
    DataPacket packet(LOCAL5.binary(), HUB1.binary(), QByteArray("k-x"), 8192, 3, 0);
    IpcPacketTestPeer::append(packet, Extent(payload));
    ASSERT_TRUE(IpcPacketTestPeer::prepareSend(packet, 5000, true));
    EXPECT_TRUE(IpcPacketTestPeer::isCompressed(packet));
    EXPECT_LT(packet.size(), 1000u);
    QByteArray const bytes = bytesOf(packet.buffer());
    EXPECT_EQ(bytes.left(4), QByteArray("\xDE\xEC\xC4\x8D", 4));
    EXPECT_EQ(inflate(bytes.mid(16 + 4 + 4 + 4)), payload);

    PacketPointer const back = receive(bytes);
    DataPacket& received = static_cast<DataPacket&>(*back);
    EXPECT_EQ(received.channelId(), 3u);
    EXPECT_EQ(received.authorization(), QByteArray("k-x"));
    ASSERT_TRUE(IpcPacketTestPeer::prepareReceive(received));
    EXPECT_TRUE(IpcPacketTestPeer::prepareReceive(received));
    QByteArray taken(3000, '\0');
    Extent window(taken.data(), 3000);
    EXPECT_EQ(IpcPacketTestPeer::take(received, window), 2000u);
    EXPECT_EQ(taken, QByteArray(3000, 'q'));
}

TEST(DataPacket, MalformedOrOversizedPacketsAreEmptied)
{
    PacketPointer const shortPacket = receive(frame(IpcPacket::MAGIC_DATA, QByteArray("abc")));
    EXPECT_FALSE(*shortPacket);
    PacketPointer const noTerminator =
        receive(frame(IpcPacket::MAGIC_DATA, le32(1) + le32(0) + field("2/5") + QByteArray("3/1")));
    EXPECT_FALSE(*noTerminator);

    PacketPointer const huge = assemble(frame(IpcPacket::MAGIC_DATA_COMPRESSED, le32(1) + le32(0) + field("2/5") +
                                                                                  field("3/1") + field("") +
                                                                                  be32(0xFFFFFFFF) + "xxxx"));
    ASSERT_TRUE(*huge);
    QuarnTest::AllocationProbe probe;
    EXPECT_FALSE(IpcPacketTestPeer::prepareReceive(static_cast<DataPacket&>(*huge)));
    EXPECT_FALSE(*huge);
    EXPECT_LT(probe.largestAllocation(), 1u << 20);

    // Packets are never built past the cap.
    DataPacket const tooLarge(LOCAL5.binary(), HUB1.binary(), QByteArray(), IpcPacket::sizeCap(), 1, 0);
    EXPECT_FALSE(tooLarge);
}

TEST(IpcPacket, SizeCapStaysWithinItsRange)
{
    unsigned int const before = IpcPacket::sizeCap();
    EXPECT_EQ(before, IpcPacket::DEFAULT_SIZE_CAP);
    IpcPacket::setSizeCap(1);
    EXPECT_EQ(IpcPacket::sizeCap(), IpcPacket::MINIMUM_SIZE_CAP);
    IpcPacket::setSizeCap(0xFFFFFFFF);
    EXPECT_EQ(IpcPacket::sizeCap(), IpcPacket::MAXIMUM_SIZE_CAP);

    IpcPacket::setSizeCap(IpcPacket::MINIMUM_SIZE_CAP);
    boost::shared_ptr<Buffer> const raw(new Buffer(QByteArray(70000, 'r')));
    DataMsgPacket const over(LOCAL5, HUB1, QByteArray(), QStringLiteral("N"), QString(), XmlList(), raw, 0, false);
    EXPECT_FALSE(over);
    // Its content would inflate past the cap at the receiver.
    DataMsgPacket const squeezed(LOCAL5, HUB1, QByteArray(), QStringLiteral("N"), QString(), XmlList(), raw, 0, true);
    EXPECT_FALSE(squeezed);
    boost::shared_ptr<Buffer> const fits(new Buffer(QByteArray(60000, 'r')));
    DataMsgPacket const small(LOCAL5, HUB1, QByteArray(), QStringLiteral("N"), QString(), XmlList(), fits, 0, true);
    EXPECT_TRUE(small);
    EXPECT_LT(small.size(), 1000u);
    XmlList large;
    large.set(QStringLiteral("Text"), QString(70000, QLatin1Char('t')), XmlList::eSetModify);
    EXPECT_FALSE(MsgPacket(ALPHA7, LOCAL5, QByteArray(), QStringLiteral("N"), QString(), large, 0, true));
    IpcPacket::setSizeCap(before);
}

TEST(IpcPacket, KindsFollowTheMagic)
{
    EXPECT_EQ(IpcPacket::create(IpcPacket::MAGIC_MSG)->type(), IpcPacket::eIpcTypeMsg);
    EXPECT_EQ(IpcPacket::create(IpcPacket::MAGIC_MSG_COMPRESSED)->type(), IpcPacket::eIpcTypeMsg);
    EXPECT_EQ(IpcPacket::create(IpcPacket::MAGIC_DATA_MSG)->type(), IpcPacket::eIpcTypeDataMsg);
    EXPECT_EQ(IpcPacket::create(IpcPacket::MAGIC_DATA_MSG_COMPRESSED)->type(), IpcPacket::eIpcTypeDataMsg);
    EXPECT_EQ(IpcPacket::create(IpcPacket::MAGIC_DATA)->type(), IpcPacket::eIpcTypeData);
    EXPECT_EQ(IpcPacket::create(IpcPacket::MAGIC_DATA_COMPRESSED)->type(), IpcPacket::eIpcTypeData);
    EXPECT_FALSE(IpcPacket::create(0x12345678));
    EXPECT_FALSE(*IpcPacket::create(IpcPacket::MAGIC_MSG));
}

TEST(IpcPacket, RoutedDestinationsAdvanceInsideThePacket)
{
    Quarn::MsgRoute route;
    route.append(MachineName(QStringLiteral("alpha")));
    route.append(MachineName(QStringLiteral("beta")));
    MsgPacket packet(MsgAddress(route, 5u), LOCAL5, QByteArray(), QStringLiteral("N"), QString(), XmlList(), 0, false);
    EXPECT_EQ(packet.currentHop(), 1u);
    EXPECT_EQ(bytesOf(packet.hopMachine()), QByteArray("alpha"));
    EXPECT_EQ(bytesOf(packet.machine()), QByteArray("beta"));
    ASSERT_TRUE(packet.increaseHop());
    EXPECT_EQ(bytesOf(packet.buffer()).mid(8, 16), QByteArray("4/5/b/b/beta/alp"));
    EXPECT_EQ(bytesOf(packet.hopMachine()), QByteArray("beta"));
    EXPECT_FALSE(packet.increaseHop());
    EXPECT_TRUE(packet.decreaseHop());
}
