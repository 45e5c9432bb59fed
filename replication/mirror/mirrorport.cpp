#include "replication/mirror/mirrorport.h"

#include "replication/mirror/mirrortrace.h"

#include "baselibrary/loglimiter.h"

#include <QtEndian>

#include <algorithm>

namespace {

// The driver query: a record's fixed part of kind 4 with file id 0, and the
// handle slot all ones.
QByteArray instanceRequest()
{
    QByteArray request(240 + 8, '\0');
    qToLittleEndian<quint32>(4, request.data() + 8);
    qToLittleEndian<quint32>(0, request.data() + 80);
    qToLittleEndian<quint64>(~0ull, request.data() + 240);
    return request;
}

} // namespace

MirrorPort& MirrorPort::process()
{
    static MirrorPort port;
    return port;
}

void MirrorPort::setDirectory(QString const& directory)
{
    std::lock_guard<std::mutex> lock(moLock);
    msDirectory = directory;
}

std::uint32_t MirrorPort::connectLocked()
{
    QString const directory = msDirectory.isEmpty() ? filterPortDirectory() : msDirectory;
    std::uint32_t const connected = moPort.connect(directory, PORT_NAME, muiLargestMessage);
    if (connected != FILTER_S_OK)
        return connected;
    QByteArray reply;
    std::uint32_t const sent = moPort.send(instanceRequest(), &reply, REPLY_SIZE, REPLY_TIMEOUT_MS);
    if (sent != FILTER_S_OK) {
        if (sent == FILTER_E_HANDLE)
            MIRROR_TRACE(TraceAlways, << "Filter is unloaded");
        else
            MIRROR_TRACE(TraceAlways, << "Could not communicate with QFilter:" << Quarn::hex << sent);
        moPort.close();
        return sent;
    }
    std::uint32_t const status = reply.size() >= 4 ? qFromLittleEndian<quint32>(reply.constData()) : FILTER_E_FAIL;
    if (status != 0 || reply.size() != static_cast<qsizetype>(REPLY_SIZE)) {
        MIRROR_TRACE(TraceAlways, << "Command to filter failed" << Quarn::hex << status);
        moPort.close();
        return FILTER_E_FAIL;
    }
    mulInstance = qFromLittleEndian<quint64>(reply.constData() + 8);
    MIRROR_TRACE(TraceVerbose, << "Filter instance is" << Quarn::hex << mulInstance);
    mbOpened = true;
    mbLost = false;
    return FILTER_S_OK;
}

std::uint32_t MirrorPort::open(std::uint64_t& instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    std::uint32_t result = FILTER_S_OK;
    if (!moPort.isOpen())
        result = connectLocked();
    else if (!mbOpened)
        result = FILTER_E_FAIL;
    instance = mulInstance;
    return result;
}

bool MirrorPort::isUsable() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbOpened;
}

bool MirrorPort::reachable()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbOpened)
        return false;
    if (!mbLost && moPort.isOpen())
        return true;
    unsigned long long const now = Quarn::LogLimiter::monotonicMs();
    if (mulLastReconnect != 0 && now - mulLastReconnect < RECONNECT_MS)
        return false;
    mulLastReconnect = now;
    if (connectLocked() != FILTER_S_OK) {
        mbLost = true;
        return false;
    }
    MIRROR_TRACE(TraceAlways, << "The filter's mirror port can be reached again");
    return true;
}

std::uint32_t MirrorPort::exchange(QByteArray const& request, QByteArray& reply)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbOpened)
        return FILTER_E_HANDLE;
    if (mbLost || !moPort.isOpen()) {
        MIRROR_TRACE(TraceAlways, << "Connect to the filter's mirror port again");
        std::uint32_t const connected = connectLocked();
        if (connected != FILTER_S_OK) {
            mbLost = true;
            return FILTER_E_HANDLE;
        }
    }
    std::uint32_t const sent = moPort.send(request, &reply, REPLY_SIZE, REPLY_TIMEOUT_MS);
    if (sent == FILTER_E_HANDLE || sent == FILTER_E_TIMEOUT) {
        // A reply still owed would cross the next request's: start afresh.
        moPort.close();
        mbLost = true;
    }
    return sent;
}

std::uint64_t MirrorPort::instance() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mulInstance;
}

std::size_t MirrorPort::messageLimit() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return std::min(moPort.messageLimit(), muiLargestMessage);
}

void MirrorPort::setLargestMessage(std::size_t largest)
{
    std::lock_guard<std::mutex> lock(moLock);
    muiLargestMessage = largest;
}

void MirrorPort::close()
{
    std::lock_guard<std::mutex> lock(moLock);
    moPort.close();
    mbOpened = false;
    mbLost = false;
}
