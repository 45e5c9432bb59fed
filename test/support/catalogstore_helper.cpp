// A stand-in catalogue store for tests (see freezablestandin.h): the context
// "CatalogStore" in group "CatalogStore", which the node manager freezes and
// thaws. It takes the repository's event channel ("CatalogStoreChannelReq":
// a receiver on the sender's details, answered with "CatalogStoreChannelReply"
// and its own details; a new request replaces the receiver) and records every
// event it reads as
//   event <sequence number> <type> <bytes> It also answers a cloud log-in request ("MdsCloudAuthMsg") with
// "MdsCloudAuthReply", the "AgentlessDetails" as received and "success" true
// (false when CATALOGSTORE_HELPER_CLOUD_AUTH is 0), and records in
// "<home>/catalogstore_helper.log" the node's name and whether the request
// carried the account's password (never the password itself):
//   got MdsCloudAuthMsg <source machine> node=<name> password=<yes|no>
//
// It offers the repository the catalogue store's request channel: on
// "CatalogStoreRequestChannelReq" it makes the sending end (a file channel
// "<home>/catalogstore_helper-RepositoryMessages-<n>") and answers
// "CatalogStoreRequestChannelReply" with its "Details"; on
// "CatalogStoreRequestChannelComplete" it connects it ("request channel
// connected" in its log). A test has it send a request record with
// "MdsReposMsgMsg" {"msg_data"}: the bytes go as one buffer, answered
// "MdsReposMsgReply" {"msg_success"}.

#include "test/support/freezablestandin.h"

#include "baselibrary/authorization.h"
#include "baselibrary/datachannel.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <cstring>

namespace {

Quarn::XmlList listOf(Quarn::XmlList const& list, QString const& name)
{
    Quarn::XmlList out;
    out.clear();
    list.get(out, name);
    return out;
}

Quarn::MsgResult cloudAuth(Quarn::Msg const& message)
{
    Quarn::XmlList const details = listOf(message.body(), QStringLiteral("AgentlessDetails"));
    Quarn::XmlList const account =
        listOf(listOf(details, QStringLiteral("Configuration")), QStringLiteral("Authorization"));
    QString node;
    details.get(node, QStringLiteral("Name"));
    QString password;
    bool const hasPassword = account.get(password, QStringLiteral("Password")) && !password.isEmpty();
    standin::record(QStringLiteral("got %1 %2 node=%3 password=%4")
                        .arg(message.name(), message.source().machine().fullName(), node,
                             hasPassword ? QStringLiteral("yes") : QStringLiteral("no")));
    Quarn::XmlList body;
    body.set(QStringLiteral("AgentlessDetails"), details, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("success"), qgetenv("CATALOGSTORE_HELPER_CLOUD_AUTH") != "0",
             Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("MdsCloudAuthReply"), body, Quarn::eMsgDoNotCompress, true);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgHandlerPointer gCloudAuth;
Quarn::MsgHandlerPointer gEventChannel;
Quarn::Datachannel gEvents;

Quarn::MsgResult eventChannel(Quarn::Msg const& message)
{
    gEvents.close();
    Quarn::XmlList const details = listOf(message.body(), QStringLiteral("Details"));
    gEvents = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    Quarn::XmlList body;
    body.clear();
    if (gEvents.isValid())
        body.set(QStringLiteral("Details"), gEvents.receiveDetails(), Quarn::XmlList::eSetModify);
    standin::record(QStringLiteral("event channel %1").arg(gEvents.isValid() ? QStringLiteral("open")
                                                                            : QStringLiteral("failed")));
    message.reply(QStringLiteral("CatalogStoreChannelReply"), body, Quarn::eMsgDoNotCompress, true);
    return Quarn::eMsgResultHandled;
}

// Reads every event waiting.
void readEvents()
{
    quint64 waiting = 0;
    while (gEvents.isValid() && gEvents.availableBufferCount(waiting) == Quarn::Datachannel::eOk && waiting != 0) {
        void const* data = nullptr;
        unsigned size = 0;
        if (gEvents.getReceiveBuffer(data, size) != Quarn::Datachannel::eOk)
            return;
        char const* bytes = static_cast<char const*>(data);
        if (size >= 16)
            standin::record(QStringLiteral("event %1 %2 %3")
                                .arg(qFromLittleEndian<quint64>(bytes + 8))
                                .arg(qFromLittleEndian<quint32>(bytes))
                                .arg(size));
        else
            standin::record(QStringLiteral("event short %1").arg(size));
        gEvents.releaseBuffer();
    }
}

Quarn::MsgHandlerPointer gRequestChannel;
Quarn::MsgHandlerPointer gRequestChannelComplete;
Quarn::MsgHandlerPointer gRequestSend;
// Kept to the end of the process: the channel is not closed after the
// context has gone.
Quarn::Datachannel* gRequests = nullptr;

Quarn::MsgResult requestChannel(Quarn::Msg const& message)
{
    // A repository that starts again gets a channel of its own.
    static int channels = 0;
    Quarn::XmlList const details = Quarn::Datachannel::sendDetails(
        Quarn::FixedPath::home() + QStringLiteral("/catalogstore_helper-RepositoryMessages-%1").arg(++channels),
        10 * 1024 * 1024, 32 * 1024);
    delete gRequests;
    gRequests = new Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    Quarn::XmlList body;
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("CatalogStoreRequestChannelReply"), body);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult requestChannelComplete(Quarn::Msg const& message)
{
    bool const connected = gRequests && *gRequests &&
                           gRequests->connect(listOf(message.body(), QStringLiteral("Details"))) ==
                               Quarn::Datachannel::eOk;
    standin::record(connected ? QStringLiteral("request channel connected")
                              : QStringLiteral("request channel failed"));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult requestSend(Quarn::Msg const& message)
{
    QByteArray bytes;
    message.body().get(bytes, QStringLiteral("msg_data"));
    bool sent = false;
    if (gRequests && *gRequests && gRequests->connected()) {
        void* buffer = nullptr;
        unsigned size = 0;
        sent = gRequests->getSendBuffer(buffer, size) == Quarn::Datachannel::eOk &&
               size >= static_cast<unsigned>(bytes.size());
        if (sent) {
            std::memcpy(buffer, bytes.constData(), static_cast<std::size_t>(bytes.size()));
            sent = gRequests->sendBuffer(static_cast<unsigned>(bytes.size())) == Quarn::Datachannel::eOk &&
                   gRequests->flush() == Quarn::Datachannel::eOk;
        }
    }
    Quarn::XmlList body;
    body.set(QStringLiteral("msg_success"), sent, Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("MdsReposMsgReply"), body);
    return Quarn::eMsgResultHandled;
}

} // namespace

int main(int argc, char** argv)
{
    return standin::run(argc, argv, QStringLiteral("CatalogStore"), QStringLiteral("Catalog Store Helper"),
                        "usage: catalogstore_helper [--help]\n"
                        "Attaches to the hub as the stand-in catalogue store \"CatalogStore\" until the hub stops.\n",
                        [] {
                            gCloudAuth.reset(new Quarn::MsgHandlerFunction(&cloudAuth));
                            Quarn::Msg::addHandler(QStringLiteral("MdsCloudAuthMsg"), gCloudAuth);
                            gEventChannel.reset(new Quarn::MsgHandlerFunction(&eventChannel));
                            Quarn::Msg::addHandler(QStringLiteral("CatalogStoreChannelReq"), gEventChannel);
                            standin::gIdle = &readEvents;
                            standin::gEnd = [] { gEvents.close(); };
                            gRequestChannel.reset(new Quarn::MsgHandlerFunction(&requestChannel));
                            Quarn::Msg::addHandler(QStringLiteral("CatalogStoreRequestChannelReq"), gRequestChannel);
                            gRequestChannelComplete.reset(new Quarn::MsgHandlerFunction(&requestChannelComplete));
                            Quarn::Msg::addHandler(QStringLiteral("CatalogStoreRequestChannelComplete"),
                                                   gRequestChannelComplete);
                            gRequestSend.reset(new Quarn::MsgHandlerFunction(&requestSend));
                            Quarn::Msg::addHandler(QStringLiteral("MdsReposMsgMsg"), gRequestSend);
                        });
}
