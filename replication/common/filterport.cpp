/*
 * Carries requests and replies over a message port and folds errno values and receive outcomes
 * into the FILTER_ results. connect and close change the descriptor while holding both the reply
 * and the send lock. send holds the reply lock for a whole exchange but the send lock only while
 * the request goes out. Locks are taken in the order connect, reply, send.
 */
#include "replication/common/filterport.h"

#include "baselibrary/fixedpath.h"
#include "platform/messageportapi.h"

#include <cerrno>

namespace {

std::uint32_t resultOf(unsigned error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case EBADF:
    case ENOENT:
    case ECONNREFUSED:
        return FILTER_E_HANDLE;
    case EMSGSIZE:
        return FILTER_E_TOO_LARGE;
    case ENOBUFS:
    case ENOMEM:
        return FILTER_E_NO_BUFFER;
    default:
        return FILTER_E_FAIL;
    }
}

} // namespace

QString filterPortDirectory()
{
    return Quarn::FixedPath::runtime() + QStringLiteral("/capturefilter");
}

FilterPort::~FilterPort()
{
    close();
}

std::uint32_t FilterPort::connect(QString const& directory, QString const& name, std::size_t largestMessage)
{
    std::lock_guard<std::mutex> connecting(moConnectLock);
    // The old connection goes first, so that its place at the daemon is free
    // for the new one.
    close();
    // The new connection is made before the two locks below are taken, so a slow connect does not
    // hold up senders; they get FILTER_E_HANDLE meanwhile.
    unsigned error = 0;
    int const port = Quarn::Platform::connectMessagePort(directory + QLatin1Char('/') + name, error, largestMessage);
    if (port < 0)
        return resultOf(error);
    std::scoped_lock lock(moReplyLock, moSendLock);
    Quarn::Platform::closeMessagePort(miPort.exchange(port));
    muiMessageLimit = Quarn::Platform::portMessageLimit(port);
    return FILTER_S_OK;
}

void FilterPort::close()
{
    // A send that awaits its reply holds moReplyLock, so this can block until that reply arrives
    // or times out.
    std::scoped_lock lock(moReplyLock, moSendLock);
    int const port = miPort.exchange(-1);
    muiMessageLimit = 0;
    Quarn::Platform::closeMessagePort(port);
}

std::uint32_t FilterPort::sendLocked(QByteArray const& request)
{
    std::lock_guard<std::mutex> lock(moSendLock);
    // Loaded under moSendLock, so the descriptor cannot be closed, and its number reused, in the
    // middle of the send.
    int const port = miPort.load();
    if (port < 0)
        return FILTER_E_HANDLE;
    unsigned error = 0;
    if (!Quarn::Platform::sendPortMessage(port, request.constData(), static_cast<std::size_t>(request.size()), error))
        return resultOf(error);
    return FILTER_S_OK;
}

std::uint32_t FilterPort::send(QByteArray const& request, QByteArray* reply, std::uint32_t replyCapacity,
                               long long replyTimeoutMs)
{
    if (reply == nullptr || replyCapacity == 0)
        return sendLocked(request);
    std::lock_guard<std::mutex> lock(moReplyLock);
    std::uint32_t const sent = sendLocked(request);
    if (sent != FILTER_S_OK)
        return sent;
    // The buffer only grows here; a larger one keeps its size until truncate cuts it to the length
    // received.
    if (reply->size() < static_cast<qsizetype>(replyCapacity))
        reply->resize(static_cast<qsizetype>(replyCapacity));
    std::size_t length = 0;
    bool truncated = false;
    unsigned error = 0;
    // moSendLock is free again by now; moReplyLock alone keeps connect and close from changing
    // miPort during the wait.
    switch (Quarn::Platform::receivePortMessage(miPort.load(), reply->data(), replyCapacity, replyTimeoutMs, length,
                                                truncated, error)) {
    case Quarn::Platform::ePortReceived:
        reply->truncate(static_cast<qsizetype>(length));
        return FILTER_S_OK;
    case Quarn::Platform::ePortTimedOut:
        return FILTER_E_TIMEOUT;
    case Quarn::Platform::ePortClosed:
        return FILTER_E_HANDLE;
    case Quarn::Platform::ePortFailed:
        break;
    }
    return resultOf(error);
}
