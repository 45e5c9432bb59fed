/*
 * Wraps the polled read, send and flush calls of a datachannel so that callers get no result code
 * to check. A result other than eOk goes to failed(), which throws with the text kept for that
 * operation. The byte counters grow after a transfer has succeeded, and the take methods hand a
 * count out and zero it.
 */
#include "replication/resync/resyncchannel.h"

#include "replication/resync/fileio.h"
#include "replication/resync/resynctrace.h"

// The texts are indexed by OperationE, so their order must follow the enum: read, send, flush.
ResyncChannel::ResyncChannel(Quarn::Datachannel& channel)
    : moChannel(channel), muiBytesRead(0),
      muiBytesSent(0), mtFailureTexts{QStringLiteral("Error reading datachannel"),
                                      QStringLiteral("Failed to send data"),
                                      QStringLiteral("Failed to flush datachannel")}
{
}

ResyncChannel::~ResyncChannel() = default;

void ResyncChannel::read(void* data, unsigned length)
{
    if (length == 0)
        return;
    Quarn::Datachannel::Result const result = moChannel.receivePolled(data, length);
    if (result != Quarn::Datachannel::eOk)
        failed(eRead, result);
    // Reached after success only, as failed() throws; an override that returned would count bytes
    // that never arrived.
    muiBytesRead += length;
}

void ResyncChannel::send(void const* data, unsigned length)
{
    if (length == 0)
        return;
    Quarn::Datachannel::Result const result = moChannel.sendPolled(data, length);
    if (result != Quarn::Datachannel::eOk)
        failed(eSend, result);
    muiBytesSent += length;
}

void ResyncChannel::flush()
{
    Quarn::Datachannel::Result const result = moChannel.flushPolled();
    if (result != Quarn::Datachannel::eOk)
        failed(eFlush, result);
}

quint64 ResyncChannel::takeBytesRead()
{
    quint64 const bytes = muiBytesRead;
    muiBytesRead = 0;
    return bytes;
}

quint64 ResyncChannel::takeBytesSent()
{
    quint64 const bytes = muiBytesSent;
    muiBytesSent = 0;
    return bytes;
}

void ResyncChannel::setFailureText(OperationE operation, QString const& text)
{
    mtFailureTexts[operation] = text;
}

void ResyncChannel::failed(OperationE operation, Quarn::Datachannel::Result result)
{
    // Trace wording, also indexed by OperationE; setFailureText() changes the thrown text but not
    // this one.
    static char const* const WHAT[] = {"Failed to read data", "Failed to send data", "Failed to flush data"};
    RESYNC_TRACE(TraceAlways, << WHAT[operation] << result);
    throw ResyncAbort(mtFailureTexts[operation]);
}
