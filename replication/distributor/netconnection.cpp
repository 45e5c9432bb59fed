/*
 * Turns one data channel into a queue of decoded entries. The collector calls service whenever
 * reads may have completed; each call takes at most one step, from setup part to header to body,
 * and posts the next read. A finished body goes through processBody, which decodes it, checks its
 * origin, queues it and wakes the controller, which then draws entries with nextLog. The
 * acknowledgements go the other way through sendAcks, which also lifts the pause that processBody
 * sets. Once meBroken is set, service does nothing more.
 */
#include "replication/distributor/netconnection.h"

#include "replication/distributor/dislogentry.h"

#include "filtertools/logrecord.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/log.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

#define CONNECTION_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// Each state names the part whose read is outstanding, so a case in service handles the part that
// has just arrived.
enum ReadStateE { eReadSetup = 1, eReadHeader = 2, eReadBody = 3 };

QString const REPLICATION = QStringLiteral("Replication");

} // namespace

// moRequest is built on moChannel and relies on that member being declared first. A constructor
// has no result to return, so a failed first read shows only in broken(), which the creator has to
// check.
NetConnection::NetConnection(Msg const& connect, MsgAddress const& controller, std::uint32_t highWatermark,
                             std::uint32_t lowWatermark, OriginCheck originCheck)
    : muiHighWatermark(highWatermark), muiLowWatermark(lowWatermark), moSenderAddress(connect.source()),
      moControllerAddress(controller),
      moChannel(boost::make_shared<Quarn::MsgCondition>(), connect.body(), Quarn::Authorization()),
      moRequest(moChannel), miReadState(eReadSetup), mulExpectedSequence(0),
      moGotLogsMsg(controller, QStringLiteral("CollectorGotLogs"), XmlList()), mbPaused(false),
      moOriginCheck(std::move(originCheck)), meBroken(eNotBroken)
{
    mszRecordText[0] = 0;
    mszRecordDetails[0] = 0;
    if (!requestSetup())
        meBroken = eBrokenChannel;
}

// Starts the next entry. The read fills a member buffer, which has to stay in place until the
// request completes; on false the caller marks the link broken.
bool NetConnection::requestSetup()
{
    miReadState = eReadSetup;
    return moRequest.request(maucSetupPart, SETUP_LENGTH);
}

// An entry takes three completed reads, and only the body step can return true. A failed read
// marks the channel broken before its buffer is looked at.
bool NetConnection::service(std::uint32_t& bytes, Quarn::DatachannelGroup& group)
{
    if (meBroken != eNotBroken || !moRequest.complete())
        return false;
    if (moRequest.result() != Quarn::Datachannel::eOk) {
        CONNECTION_TRACE(TraceAlways, << "Channel from" << moSenderAddress << "failed" << moRequest.result());
        meBroken = eBrokenChannel;
        return false;
    }
    switch (miReadState) {
    case eReadSetup:
        CONNECTION_TRACE(TraceVerbose, << "Request log header from" << moSenderAddress);
        if (!moHeader.receivePrefix(Quarn::Extent(maucSetupPart, SETUP_LENGTH))) {
            meBroken = eBrokenFraming;
            return false;
        }
        CONNECTION_TRACE(TraceVerbose, << "header size is" << moHeader.remainderLength());
        // The buffer is sized before the read is posted and left alone until it completes, since
        // resizing could move the memory being filled. A remainder length of 120 gives a 120-byte
        // read.
        mqHeaderPart.resize(static_cast<int>(moHeader.remainderLength()));
        if (!moRequest.request(mqHeaderPart.data(), static_cast<unsigned>(mqHeaderPart.size()))) {
            meBroken = eBrokenChannel;
            return false;
        }
        miReadState = eReadHeader;
        CONNECTION_TRACE(TraceVerbose, << "Add channel request for header of size" << mqHeaderPart.size());
        return false;
    case eReadHeader:
        CONNECTION_TRACE(TraceVerbose, << "Request log body from" << moSenderAddress);
        // A body is one packed record: never more than the record library
        // reads (the header has already held it to the packet cap).
        if (!moHeader.receiveRemainder(Quarn::Extent(mqHeaderPart.data(), static_cast<unsigned>(mqHeaderPart.size()))) ||
            moHeader.type() != LogHeader::eLogTypeEntry || moHeader.bodySize() == 0 ||
            moHeader.bodySize() > LOG_RECORD_BUFFER_MAX) {
            // A body of zero bytes is refused here too, so processBody has at least one byte to
            // decode.
            meBroken = eBrokenFraming;
            return false;
        }
        mqBody.resize(static_cast<int>(moHeader.bodySize()));
        if (!moRequest.request(mqBody.data(), static_cast<unsigned>(mqBody.size()))) {
            meBroken = eBrokenChannel;
            return false;
        }
        miReadState = eReadBody;
        return false;
    case eReadBody: {
        bool const first = processBody(bytes, group);
        // False from processBody can mean a refused origin, a failed decode or just an entry that
        // was not the first. Only the refusal sets meBroken; after a failed decode the whole body
        // has been read, so the stream stays in step and the next entry can follow.
        if (meBroken != eNotBroken)
            return false;
        CONNECTION_TRACE(TraceVerbose, << "Request log header size" << moSenderAddress);
        if (!requestSetup())
            meBroken = eBrokenChannel;
        return first;
    }
    default:
        return false;
    }
}

bool NetConnection::processBody(std::uint32_t& bytes, Quarn::DatachannelGroup& group)
{
    unsigned const length = static_cast<unsigned>(mqBody.size());
    // Counts body bytes only, without setup and header parts, and does so before decoding, so an
    // entry that fails to decode still counts as network traffic.
    bytes += length;
    Quarn::MachineName const origin(moHeader.sourceMachine());
    CONNECTION_TRACE(TraceVerbose, << "Convert a" << length << "byte array from" << moSenderAddress << "to a binary log");
    CONNECTION_TRACE(TraceVerbose, << "Original node is" << origin.fullName());
    DisLogEntryPtr const entry = boost::make_shared<DisLogEntry>(origin);
    Quarn::Extent cursor(mqBody.data(), length);
    if (!entry->logEntry().receive(cursor, mszRecordText, mszRecordDetails)) {
        CONNECTION_TRACE(TraceAlways, << "Failed to make log from message");
        reportDecodeError();
        return false;
    }
    CONNECTION_TRACE(TraceVerbose, << "Process Log Message:" << mszRecordText);
    Quarn::MachineName const sender = moSenderAddress.machine();
    // The origin comes from the entry's header and can differ from the node at the other end of
    // the link. Checking it before the entry is queued keeps a refused entry from reaching the
    // controller.
    if (moOriginCheck && !moOriginCheck(sender, origin)) {
        CONNECTION_TRACE(TraceAlways, << "Entry from" << origin.fullName() << "may not come from" << sender.fullName());
        moRefusedOrigin = origin;
        meBroken = eBrokenOrigin;
        return false;
    }
    entry->setReceivedFrom(sender);
    // Has to be read before the add below. A nonzero total means the heartbeat is still running,
    // since it stops only when every link's total is zero; a zero total tells the collector it may
    // have to restart the timer.
    bool const nothingAwaited = moLogList.totalBytes() == 0;
    sendAcks(group);
    LogRecord const* const record = entry->logEntry().record();
    if (record != nullptr && record->packetType == ePacketLogMsg && record->item.msg.type == BINARY_LOG_TYPE_PING_TEST)
        CONNECTION_TRACE(TraceNormal, << "Got BINARY_LOG_TYPE_PING_TEST");
    // One message announces a queue that was empty: three entries arriving before the controller
    // takes any send it once. The controller therefore has to call nextLog until it returns false.
    if (moLogList.add(entry, moHeader.policyIds()))
        moGotLogsMsg.send();
    std::uint64_t const total = moLogList.totalBytes();
    // A high watermark of 0 turns pausing off. With 1000 and 400 as the marks, the link pauses
    // once 1000 bytes await acknowledgement, stays paused at 401 and resumes at 400.
    if (muiHighWatermark != 0 && total >= muiHighWatermark && !mbPaused) {
        CONNECTION_TRACE(TraceNormal, << "Connection to" << moSenderAddress << "has passed the high watermark"
                                      << muiHighWatermark << static_cast<unsigned long long>(total));
        group.remove(moRequest);
        mbPaused = true;
    }
    return nothingAwaited;
}

// Goes straight to the controller's address and leaves the link open. The resync request is sent
// even when there is no log to write to.
void NetConnection::reportDecodeError() const
{
    if (Quarn::Log* const log = Quarn::Context::logging()) {
        log->initialiseMessage(REPLICATION, eLogLevelFailure, Quarn::Log::Attributes())
            << QStringLiteral("Failed to decode replication data from the network");
        log->sendMessage();
    }
    XmlList body;
    body.set(QStringLiteral("InternalResyncNeededReason"), QStringLiteral("network log decode error"),
             XmlList::eSetModify);
    Msg(moControllerAddress, QStringLiteral("InternalResyncNeeded"), body).send();
}

bool NetConnection::sendAcks(Quarn::DatachannelGroup& group)
{
    QList<MemoryAckList::AckRecord> records;
    moLogList.prune(records);
    // Each record from prune becomes one AckLog to the link's sender. OrigSource carries the
    // entry's own source, which can be another node than that sender.
    for (MemoryAckList::AckRecord const& record : records) {
        std::uint64_t const sequence = record.mpoEntry->sequence();
        QString const source = record.mpoEntry->source().fullName();
        CONNECTION_TRACE(TraceVerbose, << "Last Log Full ack was for policy" << record.muiRule << "Source" << source
                                       << "sequence number" << Quarn::hex << sequence);
        Msg ack(moSenderAddress, QStringLiteral("AckLog"), XmlList());
        ack.set(QStringLiteral("Policy"), record.muiRule, XmlList::eSetModify);
        ack.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
        ack.set(QStringLiteral("OrigSource"), source, XmlList::eSetModify);
        ack.send();
    }
    std::uint64_t const total = moLogList.totalBytes();
    if (mbPaused && total <= muiLowWatermark) {
        CONNECTION_TRACE(TraceNormal, << "Connection to" << moSenderAddress << "has passed the low watermark"
                                      << muiLowWatermark << static_cast<unsigned long long>(total));
        group.add(moRequest);
        mbPaused = false;
    }
    // A link still paused here has a total above the low mark, hence above zero, so it reports
    // true and keeps the heartbeat coming until the pause is lifted.
    return total != 0;
}

bool NetConnection::nextLog(LogListItem& item)
{
    if (!moLogList.nextSend(item))
        return false;
    std::uint64_t const sequence = item.mpoEntry->sequence();
    // A gap is only traced; the entry is delivered all the same. The count starts at 0, so a first
    // entry numbered 5 is traced as a gap, then 6 is expected.
    if (sequence != mulExpectedSequence)
        CONNECTION_TRACE(TraceNormal, << "Discontinuity, got" << Quarn::hex << sequence << "expected" << Quarn::hex
                                      << mulExpectedSequence);
    mulExpectedSequence = sequence + 1;
    return true;
}

void NetConnection::requeueLog(LogListItem const& item)
{
    moLogList.requeueSend(item);
}
