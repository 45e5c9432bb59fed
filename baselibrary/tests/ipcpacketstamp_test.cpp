// The sender's stamp in a packet's authorization field: the bytes a stamped
// packet carries, what a receiver makes of them, and a message that is passed
// on with the stamp it came with.
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/msg.h"
#include "platform/accounts.h"

#include <gtest/gtest.h>

#include <unistd.h>

using Quarn::Buffer;
using Quarn::DataMsgPacket;
using Quarn::DataPacket;
using Quarn::Extent;
using Quarn::IpcPacket;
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

// Magic, the length of the whole packet, then `rest`.
QByteArray frame(QByteArray const& magic, QByteArray const& rest)
{
    return magic + le32(static_cast<unsigned int>(rest.size()) + 8) + rest;
}

QByteArray field(QByteArray const& text)
{
    return text + '\0';
}

// The packet that a receiver makes of these bytes, under connection id `id`.
PacketPointer receive(QByteArray const& bytes, unsigned id)
{
    Quarn::IpcPacketReceive receiver;
    receiver.useBytes();
    receiver.setMaximumSize(IpcPacket::sizeCap());
    Extent const stream(bytes);
    EXPECT_EQ(receiver.receive(stream), Quarn::eIpcResultOk);
    return receiver.get(id);
}

QByteArray const NOBODY = "S-1-22-1-65534";
QByteArray const ROOT = "S-1-22-1-0";
QByteArray const MSG_MAGIC("\x8D\xEC\xC4\xDE", 4);
QByteArray const DATA_MSG_MAGIC("\x9E\xFD\xD5\xEF", 4);
QByteArray const MARK("\xFF", 1);

} // namespace

// Each case: the bytes a sender put on the wire, the identity its hub stamps,
// and the exact bytes that leave the hub.
TEST(PacketStamp, StampedPacketsAreLaidOutByteForByte)
{
    QByteArray const raw = le32(3);
    struct Case {
        char const* what;
        QByteArray sent;
        QByteArray identity;
        QByteArray stamped;
        QByteArray authorization;
    };
    Case const cases[] = {
        {"no authorization",
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field("") + field("Ping") + field("")), NOBODY,
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field(MARK + NOBODY) + field("Ping") + field("")),
         QByteArray()},
        {"authorization kept",
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field("key-alpha") + field("Ping") + field("")),
         ROOT,
         frame(MSG_MAGIC,
               field("1/7/alpha") + field("1/9/alpha") + field("key-alpha" + MARK + ROOT) + field("Ping") + field("")),
         QByteArray("key-alpha")},
        {"forged stamp replaced",
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field(MARK + ROOT) + field("Ping") + field("c")),
         NOBODY,
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field(MARK + NOBODY) + field("Ping") + field("c")),
         QByteArray()},
        {"several marks: all after the first go",
         frame(MSG_MAGIC,
               field("1/7/alpha") + field("1/9/alpha") + field("k" + MARK + "x" + MARK + "y") + field("P") + field("")),
         ROOT,
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field("k" + MARK + ROOT) + field("P") + field("")),
         QByteArray("k")},
        {"empty identity",
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field("") + field("Ping") + field("")),
         QByteArray(),
         frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field(MARK) + field("Ping") + field("")),
         QByteArray()},
        {"message with raw data",
         frame(DATA_MSG_MAGIC,
               raw + field("1/7/alpha") + field("1/9/alpha") + field("") + field("N") + field("") + "RAW"),
         NOBODY,
         frame(DATA_MSG_MAGIC,
               raw + field("1/7/alpha") + field("1/9/alpha") + field(MARK + NOBODY) + field("N") + field("") + "RAW"),
         QByteArray()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        PacketPointer const sent = receive(c.sent, 41);
        ASSERT_TRUE(sent && *sent);
        PacketPointer const stamped = IpcPacket::withStamp(sent, c.identity);
        ASSERT_TRUE(stamped && *stamped);
        EXPECT_EQ(bytesOf(stamped->buffer()), c.stamped);
        EXPECT_EQ(stamped->size(), static_cast<unsigned>(c.stamped.size()));
        EXPECT_EQ(stamped->id(), 41u);
        EXPECT_EQ(stamped->type(), sent->type());
        EXPECT_TRUE(stamped->stamped());
        EXPECT_EQ(stamped->stamp(), c.identity);
        EXPECT_EQ(stamped->authorization(), c.authorization);
        EXPECT_EQ(bytesOf(stamped->destination().binary()), QByteArray("1/7/alpha"));
        EXPECT_EQ(bytesOf(stamped->source().binary()), QByteArray("1/9/alpha"));

        // What the receiving process makes of the bytes.
        Msg const message(receive(c.stamped, 0));
        ASSERT_TRUE(message.isValid());
        EXPECT_TRUE(message.stamped());
        EXPECT_EQ(message.senderIdentity(), QString::fromLatin1(c.identity));
        EXPECT_EQ(message.authorization(), c.authorization);
        if (stamped->type() == IpcPacket::eIpcTypeDataMsg) {
            ASSERT_TRUE(message.rawData());
            EXPECT_EQ(bytesOf(Extent(message.rawData()->data(), message.rawData()->size())), QByteArray("RAW"));
        }
        // Stamping again with the same identity changes nothing.
        EXPECT_EQ(IpcPacket::withStamp(stamped, c.identity), stamped);
    }
    // The first case spelt out: 8 + 10 + 10 + 16 + 5 + 1 bytes.
    EXPECT_EQ(cases[0].stamped, QByteArray("\x8D\xEC\xC4\xDE\x32\0\0\0"
                                           "1/7/alpha\0"
                                           "1/9/alpha\0"
                                           "\xFFS-1-22-1-65534\0"
                                           "Ping\0"
                                           "\0",
                                           50));
}

TEST(PacketStamp, CompressedBodiesAndRawDataTravelUntouched)
{
    XmlList body;
    body.set(QStringLiteral("Text"), QString(4000, QLatin1Char('a')), XmlList::eSetModify);
    boost::shared_ptr<Buffer> const raw(new Buffer(QByteArray(5000, 'r')));
    MsgAddress const to(MachineName(QStringLiteral("alpha")), 7u);
    MsgAddress const from(MachineName(QStringLiteral("alpha")), 9u);
    PacketPointer const packets[] = {
        PacketPointer(new MsgPacket(to, from, QByteArray(), QStringLiteral("Big"), QString(), body, 0, true)),
        PacketPointer(new DataMsgPacket(to, from, QByteArray(), QStringLiteral("Big"), QString(), body, raw, 0, true)),
    };
    for (PacketPointer const& built : packets) {
        QByteArray const wire = bytesOf(built->buffer());
        PacketPointer const stamped = IpcPacket::withStamp(receive(wire, 3), NOBODY);
        ASSERT_TRUE(stamped && *stamped);
        QByteArray const out = bytesOf(stamped->buffer());
        // The header grows by the mark and the identity; what follows the
        // authorization field is the sender's own bytes.
        ASSERT_EQ(out.size(), wire.size() + 1 + NOBODY.size());
        qsizetype const fieldAt = out.indexOf(MARK);
        ASSERT_GT(fieldAt, 0);
        EXPECT_EQ(out.left(4), wire.left(4));
        EXPECT_EQ(out.mid(8, fieldAt - 8), wire.mid(8, fieldAt - 8));
        EXPECT_EQ(out.mid(fieldAt + 1 + NOBODY.size()), wire.mid(fieldAt));
        Msg const message(receive(out, 0));
        ASSERT_TRUE(message.isValid());
        EXPECT_EQ(message.senderIdentity(), QString::fromLatin1(NOBODY));
        EXPECT_EQ(message.get(QStringLiteral("Text"), QString()).size(), 4000);
        if (built->type() == IpcPacket::eIpcTypeDataMsg) {
            ASSERT_TRUE(message.rawData());
            EXPECT_EQ(message.rawData()->size(), 5000u);
        }
    }
}

TEST(PacketStamp, WhatCannotCarryAStampIsRefusedAndDataPacketsPass)
{
    MsgAddress const to(MachineName(QStringLiteral("alpha")), 7u);
    MsgAddress const from(MachineName(QStringLiteral("alpha")), 9u);
    PacketPointer const message(
        new MsgPacket(to, from, QByteArray(), QStringLiteral("P"), QString(), XmlList(), 0, false));
    struct Case {
        char const* what;
        QByteArray identity;
    };
    Case const refused[] = {
        {"zero byte", QByteArray("S-1\0-2", 6)},
        {"mark", "S-1" + MARK + "2"},
        {"too long", QByteArray(IpcPacket::STAMP_LIMIT + 1, '1')},
    };
    for (Case const& c : refused)
        EXPECT_FALSE(IpcPacket::withStamp(message, c.identity)) << c.what;
    EXPECT_TRUE(IpcPacket::withStamp(message, QByteArray(IpcPacket::STAMP_LIMIT, '1')));
    EXPECT_FALSE(IpcPacket::withStamp(PacketPointer(), NOBODY));
    EXPECT_FALSE(IpcPacket::withStamp(PacketPointer(new MsgPacket()), NOBODY));

    // A data packet carries no stamp: it passes as it is.
    PacketPointer const data(new DataPacket(to.binary(), from.binary(), QByteArray(), 16, 1, 0));
    EXPECT_EQ(IpcPacket::withStamp(data, NOBODY), data);

    // A packet whose stamped form would be over the cap is refused.
    unsigned const cap = IpcPacket::sizeCap();
    IpcPacket::setSizeCap(IpcPacket::MINIMUM_SIZE_CAP);
    boost::shared_ptr<Buffer> const full(
        new Buffer(QByteArray(static_cast<qsizetype>(IpcPacket::MINIMUM_SIZE_CAP) - 64, 'f')));
    PacketPointer const big(
        new DataMsgPacket(to, from, QByteArray(), QStringLiteral("P"), QString(), XmlList(), full, 0, false));
    ASSERT_TRUE(big && *big);
    EXPECT_FALSE(IpcPacket::withStamp(big, QByteArray(64, '1')));
    EXPECT_TRUE(IpcPacket::withStamp(big, QByteArray(8, '1')));
    IpcPacket::setSizeCap(cap);
}

TEST(PacketStamp, MessagesKeepTheirStampWhenPassedOnAndLocalOnesNameThisProcess)
{
    QByteArray const wire =
        frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field(MARK + NOBODY) + field("P") + field(""));
    Msg const received(receive(wire, 0));
    ASSERT_TRUE(received.isValid());
    EXPECT_EQ(received.stamp(), NOBODY);

    // A message passed on (as a hub thread does) goes with the same bytes,
    // and so does its clone.
    EXPECT_EQ(bytesOf(MsgPacket(received, 0).buffer()), wire);
    EXPECT_EQ(bytesOf(MsgPacket(received.clone(), 0).buffer()), wire);
    EXPECT_EQ(received.clone().senderIdentity(), QString::fromLatin1(NOBODY));

    // A packet without the mark is a message from a hub that stamps nothing:
    // it names nobody.
    Msg const unstamped(
        receive(frame(MSG_MAGIC, field("1/7/alpha") + field("1/9/alpha") + field("") + field("P") + field("")), 0));
    ASSERT_TRUE(unstamped.isValid());
    EXPECT_FALSE(unstamped.stamped());
    EXPECT_TRUE(unstamped.senderIdentity().isEmpty());

    // A message that never left this process names this process's user, and
    // its packet carries no stamp of its own making.
    Msg const local(MsgAddress(MachineName(QStringLiteral("alpha")), 7u), QStringLiteral("P"), XmlList());
    EXPECT_FALSE(local.stamped());
    EXPECT_EQ(local.senderIdentity(), QStringLiteral("S-1-22-1-%1").arg(::geteuid()));
    EXPECT_FALSE(MsgPacket(local, 0).stamped());
    EXPECT_TRUE(Msg().senderIdentity().isEmpty());
}
