// Messages: sharing, cloning, body values and rebuilding from packets.
#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"

#include <gtest/gtest.h>

#include <cstring>

using Quarn::Authorization;
using Quarn::Buffer;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using PacketPointer = boost::shared_ptr<Quarn::IpcPacket>;

namespace {

MsgAddress const ALPHA7(MachineName(QStringLiteral("alpha")), 7u);
MsgAddress const BETA3(MachineName(QStringLiteral("beta")), 3u);

QByteArray bytesOf(Buffer const& buffer)
{
    return QByteArray(buffer.data(), static_cast<qsizetype>(buffer.size()));
}

// A message sent over a hub link arrives as a received copy of its packet.
PacketPointer throughPacket(Quarn::IpcPacket const& sent)
{
    Quarn::Extent const bytes = sent.buffer();
    unsigned char const* const prefix = reinterpret_cast<unsigned char const*>(bytes.data());
    unsigned int const magic = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<unsigned int>(prefix[3]) << 24);
    PacketPointer received = Quarn::IpcPacket::create(magic);
    Quarn::Extent window = received->buffer(bytes, bytes.size());
    window.put(bytes.data() + 8, bytes.size() - 8);
    received->received();
    return received;
}

} // namespace

TEST(Msg, DefaultMessageIsInvalidAndSendsNothing)
{
    Msg msg;
    EXPECT_FALSE(msg);
    EXPECT_FALSE(msg.isValid());
    EXPECT_EQ(msg.lastError(), Quarn::eMsgResultOk);
    EXPECT_TRUE(msg.name().isEmpty());
    EXPECT_TRUE(msg.getCookie().isEmpty());
    EXPECT_FALSE(msg.source());
    EXPECT_FALSE(msg.destination());
    EXPECT_FALSE(msg.send());
    EXPECT_FALSE(msg.sendOnce());

    msg.setCookie(QStringLiteral("c"));
    EXPECT_TRUE(msg.getCookie().isEmpty());
    msg.rawData(boost::shared_ptr<Buffer>(new Buffer(QByteArray("x"))));
    EXPECT_FALSE(msg.rawData());
    EXPECT_FALSE(msg.set(QStringLiteral("k"), 1u, XmlList::eSetModify));
    EXPECT_EQ(msg.get(QStringLiteral("k"), 7u), 7u);
    XmlList leaked = Msg().body();
    leaked.set(QStringLiteral("k"), 1, XmlList::eSetModify);
    EXPECT_TRUE(Msg().body().isEmpty());
    EXPECT_EQ(Msg().get(QStringLiteral("k"), 0), 0);
}

TEST(Msg, SourceRuleOfTheConstructors)
{
    Msg const toHub(MsgAddress(Quarn::eAddressHubLink, 1), QStringLiteral("HubMgrAttachRequest"), XmlList());
    EXPECT_TRUE(toHub);
    EXPECT_FALSE(toHub.source());

    Msg const explicitSource(Authorization(), BETA3, ALPHA7, QStringLiteral("N"), XmlList());
    EXPECT_EQ(explicitSource.source(), BETA3);
    EXPECT_EQ(explicitSource.destination(), ALPHA7);
    EXPECT_EQ(explicitSource.compression(), Quarn::eMsgDoNotCompress);
    EXPECT_TRUE(explicitSource.authorization().isEmpty());
    EXPECT_FALSE(explicitSource.rawData());
}

TEST(Msg, AuthorizationIsMadeForTheDestinationsMachine)
{
    Msg const msg(Authorization(QStringLiteral("secret")), ALPHA7, QStringLiteral("N"), XmlList(),
                  Quarn::eMsgCompressOnSend);
    EXPECT_EQ(msg.authorization(), QByteArray("secret-alpha"));
    EXPECT_EQ(msg.compression(), Quarn::eMsgCompressOnSend);
    EXPECT_TRUE(Msg(ALPHA7, QStringLiteral("N"), XmlList()).authorization().isEmpty());
}

TEST(Msg, CopiesShareTheDataAndClonesDoNot)
{
    Msg original(Authorization(), BETA3, ALPHA7, QStringLiteral("N"), XmlList());
    Msg copy = original;
    copy.setCookie(QStringLiteral("c1"));
    EXPECT_EQ(original.getCookie(), QStringLiteral("c1"));
    ASSERT_TRUE(copy.set(QStringLiteral("k"), QStringLiteral("v"), XmlList::eSetModify));
    EXPECT_EQ(original.get(QStringLiteral("k"), "none"), QStringLiteral("v"));
    boost::shared_ptr<Buffer> const raw(new Buffer(QByteArray("raw")));
    copy.rawData(raw);
    EXPECT_EQ(original.rawData(), raw);

    Msg clone = original.clone();
    EXPECT_TRUE(clone);
    EXPECT_EQ(clone.lastError(), Quarn::eMsgResultOk);
    EXPECT_TRUE(clone.getCookie().isEmpty());
    EXPECT_EQ(clone.source(), BETA3);
    EXPECT_EQ(clone.destination(), ALPHA7);
    EXPECT_EQ(clone.name(), QStringLiteral("N"));
    ASSERT_TRUE(clone.rawData());
    EXPECT_NE(clone.rawData(), raw);
    EXPECT_EQ(bytesOf(*clone.rawData()), QByteArray("raw"));

    clone.setCookie(QStringLiteral("c2"));
    clone.set(QStringLiteral("k"), QStringLiteral("w"), XmlList::eSetModify);
    EXPECT_EQ(original.getCookie(), QStringLiteral("c1"));
    EXPECT_EQ(original.get(QStringLiteral("k"), "none"), QStringLiteral("v"));
    EXPECT_FALSE(Msg().clone());
}

TEST(Msg, BodyValuesByType)
{
    Msg msg(Authorization(), BETA3, ALPHA7, QStringLiteral("N"), XmlList());
    XmlList inner;
    inner.set(QStringLiteral("i"), 1, XmlList::eSetModify);
    EXPECT_TRUE(msg.set(QStringLiteral("b"), true, XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("s"), "text", XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("u"), 4000000000u, XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("i"), -5, XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("U"), 1ull << 40, XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("I"), -(1ll << 40), XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("l"), inner, XmlList::eSetModify));
    EXPECT_TRUE(msg.set(QStringLiteral("m"), MachineName(QStringLiteral("node@id")), XmlList::eSetModify));

    EXPECT_TRUE(msg.get(QStringLiteral("b"), false));
    EXPECT_EQ(msg.get(QStringLiteral("s"), QString()), QStringLiteral("text"));
    EXPECT_EQ(msg.get(QStringLiteral("m"), "x"), QStringLiteral("node@id"));
    EXPECT_EQ(msg.get(QStringLiteral("u"), 0u), 4000000000u);
    EXPECT_EQ(msg.get(QStringLiteral("i"), 0), -5);
    EXPECT_EQ(msg.get(QStringLiteral("U"), 0ull), 1ull << 40);
    EXPECT_EQ(msg.get(QStringLiteral("I"), 0ll), -(1ll << 40));
    EXPECT_EQ(msg.get(QStringLiteral("l"), XmlList()).size(), 1u);
    // A value of another type gives the default.
    EXPECT_EQ(msg.get(QStringLiteral("s"), 9u), 9u);
    EXPECT_EQ(msg.get(QStringLiteral("missing"), "dflt"), QStringLiteral("dflt"));

    bool found = true;
    EXPECT_EQ(msg.getUint32(&found, QStringLiteral("u")), 4000000000u);
    EXPECT_TRUE(found);
    EXPECT_EQ(msg.getInt64(&found, QStringLiteral("I")), -(1ll << 40));
    EXPECT_EQ(msg.getXmlList(&found, QStringLiteral("l")).size(), 1u);
    EXPECT_TRUE(found);
    EXPECT_EQ(msg.getUint32(&found, QStringLiteral("missing")), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(msg.getString(&found, QStringLiteral("s")), QStringLiteral("text"));
    EXPECT_FALSE(found);
    EXPECT_EQ(msg.getBool(nullptr, QStringLiteral("missing")), false);
    EXPECT_TRUE(msg.getXmlList(nullptr, QStringLiteral("missing")).isEmpty());
}

TEST(Msg, RebuildsFromMessagePackets)
{
    XmlList body;
    body.set(QStringLiteral("k"), QStringLiteral("v"), XmlList::eSetModify);
    Msg sent(Authorization(QStringLiteral("t")), BETA3, ALPHA7, QStringLiteral("Name"), body,
             Quarn::eMsgCompressOnSend);
    sent.setCookie(QStringLiteral("cookie"));

    Quarn::MsgPacket const packet(sent, 0);
    Msg const received(throughPacket(packet));
    ASSERT_TRUE(received);
    EXPECT_EQ(received.lastError(), Quarn::eMsgResultOk);
    EXPECT_EQ(received.source(), BETA3);
    EXPECT_EQ(received.destination(), ALPHA7);
    EXPECT_EQ(received.name(), QStringLiteral("Name"));
    EXPECT_EQ(received.getCookie(), QStringLiteral("cookie"));
    EXPECT_EQ(received.authorization(), QByteArray("t-alpha"));
    EXPECT_EQ(received.body().toBinary(), body.toBinary());
    EXPECT_FALSE(received.rawData());
}

TEST(Msg, RawDataOfAPacketIsCopied)
{
    boost::shared_ptr<Buffer> const raw(new Buffer(QByteArray("payload")));
    Msg sent(Authorization(), BETA3, ALPHA7, QStringLiteral("N"), XmlList());
    sent.rawData(raw);
    PacketPointer const packet = throughPacket(Quarn::DataMsgPacket(sent, 0));
    Msg const received(packet);
    ASSERT_TRUE(received);
    ASSERT_TRUE(received.rawData());
    EXPECT_EQ(bytesOf(*received.rawData()), QByteArray("payload"));

    Quarn::Extent const bytes = packet->buffer();
    std::memset(const_cast<char*>(bytes.data()) + bytes.size() - 7, 'x', 7);
    EXPECT_EQ(bytesOf(*received.rawData()), QByteArray("payload"));
}

TEST(Msg, PacketsThatCarryNoMessageGiveAnInvalidMessage)
{
    Msg const none{PacketPointer()};
    EXPECT_FALSE(none);
    EXPECT_EQ(none.lastError(), Quarn::eMsgResultIpcError);

    Msg const empty(PacketPointer(new Quarn::MsgPacket()));
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.lastError(), Quarn::eMsgResultIpcError);

    Quarn::DataPacket const data(ALPHA7.binary(), BETA3.binary(), QByteArray(), 0, 1, 1);
    Msg const fromData(throughPacket(data));
    EXPECT_FALSE(fromData);
    EXPECT_EQ(fromData.lastError(), Quarn::eMsgResultIpcError);
}

TEST(Msg, EndpointOperationsFailWithoutAnEndpoint)
{
    Msg const request(Authorization(), BETA3, ALPHA7, QStringLiteral("PingRequest"), XmlList());
    EXPECT_FALSE(request.send(true));
    EXPECT_FALSE(request.reply(QStringLiteral("PingReply"), XmlList()));
    Msg const received = Msg::receive(0);
    EXPECT_FALSE(received);
    EXPECT_EQ(received.lastError(), Quarn::eMsgResultIpcError);
    EXPECT_FALSE(Msg::requeue(QList<Msg>() << request));
    EXPECT_EQ(Msg::socket(), ~0u);
}

TEST(Msg, ResultsAndCompressionHaveTraceNames)
{
    EXPECT_STREQ(Quarn::msgResultText(Quarn::eMsgResultTimeout), "eMsgResultTimeout");
    EXPECT_STREQ(Quarn::msgResultText(Quarn::eMsgResultUnknown), "eMsgResultUnknown");
    EXPECT_STREQ(Quarn::msgResultText(static_cast<Quarn::MsgResult>(42)), "");
    EXPECT_STREQ(Quarn::msgCompressionText(Quarn::eMsgCompressOnSend), "eMsgCompressOnSend");
    EXPECT_STREQ(Quarn::msgCompressionText(static_cast<Quarn::MsgCompression>(9)), "");
}
