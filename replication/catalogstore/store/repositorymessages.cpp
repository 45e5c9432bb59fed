/*
 * Takes requests meant for the repository and passes them on through one Datachannel, of which
 * this class holds the sending end. Set-up takes two messages in order: handleRequestChannelReq
 * opens the sending end and replies with its details, then handleRequestChannelComplete connects
 * it with the details the repository returns. From then on handleReposMsg copies each accepted
 * request into a send buffer and flushes it. The three handlers share moChannel, so a repeated
 * set-up replaces the channel that later requests use.
 */
#include "replication/catalogstore/store/repositorymessages.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QtEndian>

#include <cstring>

#define CHANNEL_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const REQUEST_CHANNEL_REPLY = QStringLiteral("CatalogStoreRequestChannelReply");
QString const REPOS_MSG_REPLY = QStringLiteral("MdsReposMsgReply");

} // namespace

RepositoryMessages::RepositoryMessages(boost::shared_ptr<Quarn::MsgCondition> const& condition,
                                       LogFunction const& log)
    : mpoCondition(condition), moLog(log)
{
}

bool RepositoryMessages::fromThisMachine(Quarn::MsgAddress const& source)
{
    return source.type() == Quarn::eAddressAttached && source.machine() == Quarn::Context::machineName();
}

// Name and group must both match on top of the machine check. A refusal is traced here, so the
// callers simply return.
bool RepositoryMessages::fromRepository(Quarn::Msg const& msg) const
{
    Quarn::MsgAddress const& source = msg.source();
    if (fromThisMachine(source) && source.name() == REPOSITORY && source.group() == REPOSITORY)
        return true;
    CHANNEL_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << source);
    return false;
}

// The size is checked before the operation word is read, since the read takes four bytes. The word
// is little-endian whatever the host: bytes 03 00 00 00 give 3 and pass, 02 00 00 00 give 2 and
// are refused, as is a 35-byte request with any operation.
bool RepositoryMessages::isRequest(QByteArray const& data)
{
    if (data.size() < static_cast<qsizetype>(MINIMUM_REQUEST) || data.size() > static_cast<qsizetype>(BUFFER_SIZE))
        return false;
    std::uint32_t const operation = qFromLittleEndian<quint32>(data.constData());
    return operation == 1 || operation == 3 || operation == 4;
}

Quarn::MsgResult RepositoryMessages::handleRequestChannelReq(Quarn::Msg const& msg)
{
    if (!fromRepository(msg))
        return Quarn::eMsgResultHandled;
    CHANNEL_TRACE(TraceVerbose, << "Got repository message channel details from repository");
    Quarn::XmlList const details = Quarn::Datachannel::sendDetails(
        Quarn::FixedPath::catalogStoreSaves() + QLatin1Char('/') + FILE_NAME, CHANNEL_SIZE, BUFFER_SIZE);
    // The old sending end is closed before a new one is made over the same file, so a repository
    // that asks again gets a new sending end. The reply carries the very details that end was
    // built from.
    moChannel.close();
    moChannel = Quarn::Datachannel(mpoCondition, details, Quarn::Authorization());
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("Details"), details, Quarn::XmlList::eSetModify);
    if (!msg.reply(REQUEST_CHANNEL_REPLY, body)) {
        // The repository asks again.
        CHANNEL_TRACE(TraceAlways, << "Failed to send reply for repository message channel creation");
        moLog(eLogLevelFailure, QStringLiteral("Failed to send reply for repository message channel creation"));
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult RepositoryMessages::handleRequestChannelComplete(Quarn::Msg const& msg)
{
    if (!fromRepository(msg))
        return Quarn::eMsgResultHandled;
    CHANNEL_TRACE(TraceDebug, << "Got repository channel complete message");
    Quarn::XmlList details;
    details.clear();
    if (!msg.body().get(details, QStringLiteral("Details"))) {
        CHANNEL_TRACE(TraceAlways, << "Failed to get repository message channel details");
        moLog(eLogLevelFailure, QStringLiteral("Failed to get repository message channel details"));
        return Quarn::eMsgResultHandled;
    }
    // A completion that comes with no sending end in place fails the isValid test and is reported
    // like a failed connect.
    if (!moChannel.isValid() || moChannel.connect(details) != Quarn::Datachannel::eOk) {
        CHANNEL_TRACE(TraceAlways, << "Failed to connect to repository message channel");
        moLog(eLogLevelFailure, QStringLiteral("Event manager failed to connect to repository data channel"));
        return Quarn::eMsgResultHandled;
    }
    CHANNEL_TRACE(TraceTesting, << "Repository message channel connected");
    return Quarn::eMsgResultHandled;
}

// Every path runs on to the reply at the end: sent turns true only after the flush succeeds, so a
// refusal, a stopping store and a channel error each give the sender msg_success false.
Quarn::MsgResult RepositoryMessages::handleReposMsg(Quarn::Msg const& msg, bool stopping)
{
    bool sent = false;
    QByteArray data;
    if (!fromThisMachine(msg.source())) {
        CHANNEL_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
    } else if (stopping) {
        CHANNEL_TRACE(TraceVerbose, << "Stopping: repository message not sent");
    } else if (!msg.body().get(data, QStringLiteral("msg_data"))) {
        CHANNEL_TRACE(TraceAlways, << "Failed to get message data from repository message");
    } else if (!isRequest(data)) {
        CHANNEL_TRACE(TraceAlways, << "Refused repository message of" << static_cast<unsigned>(data.size())
                                   << "bytes");
        moLog(eLogLevelFailure, QStringLiteral("Refused a repository request that is not one"));
    } else if (!moChannel.isValid() || !moChannel.connected()) {
        CHANNEL_TRACE(TraceAlways, << "Failed to get data channel send buffer for repository message");
    } else {
        void* buffer = nullptr;
        unsigned size = 0;
        if (moChannel.getSendBuffer(buffer, size) != Quarn::Datachannel::eOk) {
            CHANNEL_TRACE(TraceAlways, << "Failed to get data channel send buffer for repository message");
        } else if (size < static_cast<unsigned>(data.size())) {
            CHANNEL_TRACE(TraceAlways, << "Repository message send buffer too small");
        } else {
            // isRequest has limited data to BUFFER_SIZE, so the casts lose nothing, and the size
            // test above keeps the copy inside the buffer.
            std::memcpy(buffer, data.constData(), static_cast<std::size_t>(data.size()));
            Quarn::Datachannel::Result result = moChannel.sendBuffer(static_cast<unsigned>(data.size()));
            if (result == Quarn::Datachannel::eOk)
                result = moChannel.flush();
            if (result != Quarn::Datachannel::eOk)
                CHANNEL_TRACE(TraceAlways, << "Failed to send repository message, error: " << static_cast<int>(result));
            else
                sent = true;
        }
    }
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("msg_success"), sent, Quarn::XmlList::eSetModify);
    msg.reply(REPOS_MSG_REPLY, body);
    return Quarn::eMsgResultHandled;
}
