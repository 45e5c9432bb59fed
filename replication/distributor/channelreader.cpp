/*
 * Moves record bytes from one logging port into the queue shared with the collector. threadMain
 * links to the controller and opens the port, then readLoop turns notifications on and calls
 * readNextBuffer until a read fails or collectorsStopping is set, after which it turns them off
 * and closes the port. A growing reply buffer is reused for the reads, while each record is queued
 * in a FilterData of its own. sendAck goes out over the same port as a bare header and does not
 * touch that buffer.
 */
#include "replication/distributor/channelreader.h"

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/filtercommand.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <utility>

#define READER_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const READER_GOT_DATA = QStringLiteral("ReaderGotData");
QString const CATEGORY = QStringLiteral("Distributor");
// A reply that takes this much longer than the read's own wait means the
// daemon no longer answers.
constexpr long long REPLY_GRACE_MILLISECONDS = 60000;

QString hex(std::uint32_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

} // namespace

// muiBufferSize and the length of mqBuffer start equal and must change together, because
// muiBufferSize is what each read request states as the room for the reply.
ChannelReader::ChannelReader(bool async, std::shared_ptr<FilterDataQueue> queue)
    : moComms(async ? QStringLiteral("Distributor Reader Async") : QStringLiteral("Distributor Reader Sync")),
      mbAsync(async), mpoQueue(std::move(queue)), muiBufferSize(INITIAL_BUFFER_SIZE),
      mqBuffer(static_cast<qsizetype>(INITIAL_BUFFER_SIZE), '\0'), msPortDirectory(filterPortDirectory())
{
}

void ChannelReader::report(QString const& text)
{
    READER_TRACE(TraceNormal, << text);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(CATEGORY, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

bool ChannelReader::openPort()
{
    std::uint32_t const result =
        moPort.connect(msPortDirectory, mbAsync ? QStringLiteral("QFilterAsyncLogging") : QStringLiteral("QFilterSyncLogging"));
    if (result != FILTER_S_OK) {
        report(QStringLiteral("Failed to open data port ") + hex(result));
        return false;
    }
    return true;
}

// Passes no reply buffer and hands the port's status back through result, so that each caller can
// put the code into its own message.
bool ChannelReader::sendHeaderOnly(std::uint32_t command, std::uint64_t sequence, std::uint32_t& result)
{
    FilterCommand request;
    request.muiSequence = sequence;
    request.muiCommand = command;
    result = moPort.send(request.request(), nullptr, 0, 0);
    return result == FILTER_S_OK;
}

bool ChannelReader::startNotifications()
{
    std::uint32_t result = 0;
    if (!sendHeaderOnly(mbAsync ? FilterCommand::eAsyncStart : FilterCommand::eSyncStart, 0, result)) {
        report(QStringLiteral("Error starting log notifications: ") + hex(result));
        return false;
    }
    return true;
}

// The port is closed even when the stop command fails, so no read or acknowledgement can follow
// without a new openPort.
bool ChannelReader::stopNotifications()
{
    std::uint32_t result = 0;
    bool const sent = sendHeaderOnly(mbAsync ? FilterCommand::eAsyncStop : FilterCommand::eSyncStop, 0, result);
    if (!sent)
        report(QStringLiteral("Error stopping log notifications: ") + hex(result));
    moPort.close();
    return sent;
}

// On an asynchronous reader this returns false before anything is sent.
bool ChannelReader::sendAck(std::uint64_t sequence)
{
    if (mbAsync)
        return false;
    std::uint32_t result = 0;
    if (!sendHeaderOnly(FilterCommand::eSyncAck, sequence, result)) {
        report(QStringLiteral("Error sending ACK #") + QString::number(sequence, 16) + QStringLiteral(": ") + hex(result));
        return false;
    }
    READER_TRACE(TraceVerbose, << "Sent Ack to filter" << QString::number(sequence, 16));
    return true;
}

// Returns true once exactly one record is queued. Timeouts and buffer growth are dealt with inside
// the loop, so a false return means that the port failed, a reply was unusable or a stop was
// requested.
bool ChannelReader::readNextBuffer()
{
    std::uint32_t const command = mbAsync ? FilterCommand::eAsyncRead : FilterCommand::eSyncRead;
    for (;;) {
        FilterCommand request;
        request.muiCommand = command;
        // The request's status field carries the wait granted to the daemon. The send itself waits
        // 1000 + 60000 = 61000 ms, so on an idle port the daemon's own timeout reply comes back
        // first and leads to a retry.
        request.muiStatus = READ_WAIT_MILLISECONDS;
        request.muiReplySize = muiBufferSize;
        std::uint32_t const result =
            moPort.send(request.request(), &mqBuffer, muiBufferSize, READ_WAIT_MILLISECONDS + REPLY_GRACE_MILLISECONDS);
        if (result != FILTER_S_OK) {
            if (result == FILTER_E_HANDLE)
                report(QStringLiteral("'qfilter' has been unloaded during sync logging!"));
            else
                report(QStringLiteral("Could not communicate with QFilter: ") + hex(result));
            return false;
        }
        char const* data = nullptr;
        std::uint32_t length = 0;
        std::uint32_t status = 0;
        switch (FilterCommand::interpretReadReply(mqBuffer.constData(), static_cast<std::size_t>(mqBuffer.size()),
                                                  command, data, length, status)) {
        case FilterCommand::eReadRetry:
            READER_TRACE(TraceVerbose, << "Filter channel timeout, retry");
            // An idle port can keep the loop here without returning to readLoop, so the stop flag
            // has to be tested on this path as well.
            if (collectorsStopping.load())
                return false;
            continue;
        case FilterCommand::eReadGrow: {
            // The reported length counts data only, so the header is added. A demand for 20000
            // bytes exceeds the initial 10240, and the next request goes out with 20000 plus
            // HEADER_SIZE.
            std::uint32_t const size = length + static_cast<std::uint32_t>(FilterCommand::HEADER_SIZE);
            // The buffer never shrinks; a demand it already meets is wrong.
            if (size <= muiBufferSize) {
                report(QStringLiteral("Failed to get next buffer ") + QString::number(status));
                return false;
            }
            report(QStringLiteral("allocate larger buffer. From %1 to %2").arg(muiBufferSize).arg(size));
            muiBufferSize = size;
            mqBuffer.resize(static_cast<qsizetype>(size));
            continue;
        }
        case FilterCommand::eReadData: {
            auto buffer = std::make_shared<FilterData>();
            buffer->muiLength = length;
            // This constructor copies the bytes, which the queue needs because the next read
            // overwrites mqBuffer.
            buffer->mqData = QByteArray(data, static_cast<qsizetype>(length));
            // Only the append that ends an empty queue notifies. Three records queued before the
            // collector takes one cause a single message, so one wake-up can stand for several
            // buffers.
            if (mpoQueue->append(buffer) == 1)
                moNotify.send();
            return true;
        }
        default:
            report(QStringLiteral("Failed to get next buffer ") + QString::number(status));
            return false;
        }
    }
}

void ChannelReader::readLoop()
{
    if (!startNotifications())
        return;
    for (;;) {
        if (!readNextBuffer()) {
            READER_TRACE(TraceNormal, << "Channel reader failed to get data");
            break;
        }
        // A busy port gives no timeout replies, so the flag is tested after each record too.
        if (collectorsStopping.load()) {
            READER_TRACE(TraceNormal, << "Channel reader in shutdown mode");
            break;
        }
    }
    stopNotifications();
}

void ChannelReader::threadMain()
{
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    // Built only after the link is made, since the message is addressed with moComms.address().
    moNotify = Quarn::Msg(moComms.address(), READER_GOT_DATA, Quarn::XmlList());
    if (openPort()) {
        report(QStringLiteral("log channel initialized ") + (mbAsync ? QStringLiteral("async") : QStringLiteral("sync")));
        readLoop();
    } else {
        report(QStringLiteral("Failed to initialize the data log channel ") +
               (mbAsync ? QStringLiteral("async") : QStringLiteral("sync")));
    }
    moComms.disconnect();
}
