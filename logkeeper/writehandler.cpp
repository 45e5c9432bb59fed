/*
 * Runs the thread that owns the Lucene connection and does the log index's writes, changes and
 * purges one after another. A notice from the keeper starts handleRequestPost, which drains the
 * Writer's queue until it is empty; records go through RecordQueue, while updates and purges use
 * the index directly. Durable records are released from the queue only after they are written, so
 * a failed write can be tried again. Along the way the handler keeps error counts for each source
 * and sends them to the contexts that registered. The connection, the open selection and the
 * reused commands are shared by these steps, so only one drain may run at a time.
 */
#include "logkeeper/writehandler.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "logkeeper/internalsender.h"
#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"
#include "logkeeper/memberhandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace {

// DoNotWaitAtStartOfDay, NotifyReady, WaitForDisconnect, WaitForEndOfDay.
unsigned int const CONTEXT_FLAGS = 39;
// connectIndex stops at whichever limit comes first, the seconds or the attempts, so a server that
// is slow to refuse cannot stretch the start to 30 long tries.
int const CONNECT_SECONDS = 60;
int const CONNECT_ATTEMPTS = 30;
// A record the server fails (but does not call malformed) this often in a
// row while the connection stays up is set aside, so it cannot block the
// queue for good.
int const FAILURES_BEFORE_REJECT = 5;
// Records written under one commit at most.
qsizetype const RECORD_BATCH = 200;

// Gathers the results of a search over all its pages. With 250 matches at 100 a page, the list
// grows to 100, 200 and then 250. A page that fails or adds nothing ends the loop, which would
// otherwise turn forever while the server still reports results left; the caller then gets what
// was read so far.
QList<Quarn::LuceneComm::Reply> allResults(Quarn::LuceneComm& index, Quarn::MsgCondition& condition,
                                           Quarn::LuceneComm::Reply const& search)
{
    QList<Quarn::LuceneComm::Reply> results;
    while (index.searchResultsLeft(condition, search) > 0) {
        qsizetype const before = results.size();
        if (!index.searchResultList(condition, results, search, false) || results.size() == before)
            break;
    }
    return results;
}

} // namespace

// Prepares the commands and selections once, so that later work only fills in what changes. Both
// selections name the same index directory: the writing one opens it with OPEN_CREATE, the
// searching one with OPEN_SEARCH. All of them take the same field options, so a field is treated
// alike when it is written, looked up and rewritten.
WriteHandler::WriteHandler(Quarn::ThreadComms const& comms, boost::shared_ptr<Writer> const& writer,
                           unsigned int port, Quarn::MsgAddress const& keeper, QString const& savesDirectory,
                           std::shared_ptr<RecordQueue> const& queue)
    : moComms(comms), mpoWriter(writer), mpoIndex(boost::make_shared<Quarn::LuceneComm>()), mbProcessing(false),
      mbSelected(false), muiPort(port), moKeeper(keeper),
      msAttachmentDirectory(savesDirectory + QStringLiteral("/blob")),
      mpoQueue(queue), moOptions(LogFields::options())
{
    QStringList const indexList{savesDirectory + QLatin1Char('/') + LogKeeperMessages::INDEX_NAME + QLatin1Char('/')};
    moWriteSelect.fieldOptions(moOptions);
    moWriteSelect.addIndexList(Quarn::LuceneComm::OPEN_CREATE, indexList);
    moSearchSelect.fieldOptions(moOptions);
    moSearchSelect.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, indexList);
    moLookup.fieldOptions(moOptions);
    moRewrite.fieldOptions(moOptions);
    moErrorSearch.fieldOptions(moOptions);
    // Level 4 is the level counted as an error; recordWritten and update test for the same number,
    // and the three must agree or the running counts drift from a fresh count.
    moErrorSearch.addField(LogFields::LEVEL, 4u, QString());
    moErrorSearch.resultsPerPage(100);
    moErrorSearch.maximumResults(100000);
    moErrorSearch.addReturn(QStringList{LogFields::SOURCE, LogFields::LEVEL, LogFields::ERROR_CLEAR});
}

WriteHandler::~WriteHandler() = default;

// The thread's body. The order matters: the comms connect first, the handlers are in place before
// the index is opened, and contextReady comes after the first count, so the context reports ready
// with its numbers already made.
void WriteHandler::run()
{
    bool const ran = Quarn::Context::run(
        [this] {
            if (!moComms.connect(Quarn::Log::eProxyUnchanged))
                return;
            initialize(CMStarting, eDoNotHonorHubShutdown);
            addMsgHandler(LogKeeperMessages::INTERNAL_REQUEST_POST,
                          memberHandler(this, &WriteHandler::handleRequestPost));
            addMsgHandler(LogKeeperMessages::REGISTER_ERROR_LOG_UPDATE,
                          memberHandler(this, &WriteHandler::handleRegister));
            addMsgHandler(LogKeeperMessages::UNREGISTER_ERROR_LOG_UPDATE,
                          memberHandler(this, &WriteHandler::handleUnregister));
            // Each index call and wait below dereferences mpoDone, so it has to exist before
            // connectIndex.
            mpoDone = std::make_unique<ConditionDone>(*this);
            if (!connectIndex()) {
                release();
                moComms.disconnect();
                return;
            }
            // Opening for writing comes before the first search because this selection is the one
            // that can create the index; on a first run countErrors would otherwise have nothing
            // to open.
            if (mpoIndex->indexSelect(*mpoDone, moWriteSelect, true)) {
                mpoIndex->indexOptimise(*mpoDone, true);
                mpoIndex->indexClose(*mpoDone, true);
            }
            countErrors();
            contextReady();
            // The -1 sets no time limit: the thread stays here, serving the messages registered
            // above, until mpoDone is met. Only then is the index connection given up.
            Quarn::Msg::wait(*mpoDone, -1);
            mpoIndex->disconnect(false);
            release();
            moComms.disconnect();
        },
        Quarn::Context::eContextAttached, CONTEXT_FLAGS, moComms.name());
    if (!ran)
        moComms.failed();
}

// Tries to reach the index server at start and gives false when the limits are used up or the
// context is stopping. The state is checked before each attempt, so a stop asked for during the
// pause is noticed before another connection is tried.
bool WriteHandler::connectIndex()
{
    quint64 const deadline = Quarn::Context::systemTime() + CONNECT_SECONDS * 1000u;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS && Quarn::Context::systemTime() < deadline; ++attempt) {
        if (state() == CMStopping)
            return false;
        if (mpoIndex->connect(*mpoDone, moOptions, muiPort, false))
            return true;
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "error connecting to Lucene. Retrying in 2 seconds");
        Quarn::Msg::wait(*mpoDone, RETRY_SECONDS);
    }
    return false;
}

// Drains the Writer's queue. The notice carries no work itself: one drain takes whatever is
// queued, so notices that arrive during it can be dropped.
Quarn::MsgResult WriteHandler::handleRequestPost(Quarn::Msg const& msg)
{
    if (!InternalSender::from(msg, moKeeper))
        return Quarn::eMsgResultHandled;
    // The waits on the index and in pause can let another notice in while this method is still
    // running. A nested drain would use the same selection and commands in the middle of a write,
    // so it turns back here.
    if (mbProcessing)
        return Quarn::eMsgResultHandled;
    mbProcessing = true;
    // A request taken while gathering records that is not one of them.
    Writer::RequestPointer pending;
    // A notice that comes while the selection is closed at the end finds the
    // drain still running and is dropped, so the queue is looked at again.
    while (state() != CMStopping) {
        // A request put aside by the gathering loop goes before anything newly taken, which keeps
        // the requests in the order they were queued.
        Writer::RequestPointer const request = pending ? pending : mpoWriter->takeRequest();
        pending.reset();
        if (!request) {
            if (!mbSelected)
                break;
            // The queue is empty, so the selection that single writes left open is closed. The
            // loop then goes round once more and ends only when it finds both an empty queue and a
            // closed index.
            mpoIndex->indexClose(*mpoDone, true);
            mbSelected = false;
            continue;
        }
        // Records that are not durable have no entry in the RecordQueue to take or release, so
        // they are written singly. mbSelected can stay set from one to the next, which saves
        // opening the index for each.
        if (request->kind() == Writer::Request::eKindRecord && !request->durable()) {
            writeRecord(*request);
            continue;
        }
        if (request->kind() == Writer::Request::eKindRecord) {
            // The records that came meanwhile go with it under one commit.
            QList<Writer::RequestPointer> records{request};
            while (records.size() < RECORD_BATCH) {
                Writer::RequestPointer const next = mpoWriter->takeRequest();
                if (!next)
                    break;
                // Only durable records may join the batch, since writeRecords pairs them by
                // position with entries of the RecordQueue. Anything else ends the gathering: with
                // records 1 to 3 followed by a purge, the three are written first and the purge is
                // handled on the next turn.
                if (next->kind() != Writer::Request::eKindRecord || !next->durable()) {
                    pending = next;
                    break;
                }
                records.append(next);
            }
            writeRecords(records);
            continue;
        }
        // Update and purge switch between the searching and the writing selection themselves, so a
        // selection left open by earlier records must be closed first.
        if (mbSelected) {
            mpoIndex->indexClose(*mpoDone, true);
            mbSelected = false;
        }
        if (request->message().name() == LogKeeperMessages::UPDATE)
            update(request->message());
        else if (request->message().name() == LogKeeperMessages::PURGE)
            purge(request->message());
    }
    mbProcessing = false;
    return Quarn::eMsgResultHandled;
}

// Adds a context to those told of error counts. It gets the present counts at once, because later
// messages go out only for some changes and would not give it a full picture.
Quarn::MsgResult WriteHandler::handleRegister(Quarn::Msg const& msg)
{
    if (!InternalSender::from(msg, moKeeper))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const requestor(msg.getXmlList(nullptr, LogKeeperMessages::ITEM_REQUESTOR_ADDRESS));
    if (!requestor.isValid())
        return Quarn::eMsgResultHandled;
    // A context that registers again is given the counts again, but stays
    // registered once: it is not sent every change twice.
    for (auto it = mtErrorCounts.constBegin(); it != mtErrorCounts.constEnd(); ++it)
        sendCounts(it.key(), requestor);
    if (!mtRequestors.contains(requestor))
        mtRequestors.append(requestor);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult WriteHandler::handleUnregister(Quarn::Msg const& msg)
{
    if (!InternalSender::from(msg, moKeeper))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const requestor(msg.getXmlList(nullptr, LogKeeperMessages::ITEM_REQUESTOR_ADDRESS));
    // One removal is enough, since handleRegister keeps an address in the list only once; an
    // address that is not there changes nothing.
    mtRequestors.removeOne(requestor);
    return Quarn::eMsgResultHandled;
}

// Waits between two tries of a write and reconnects if the connection is gone. A failed
// reconnection still gives true: the next write then fails too and comes back here. Only a
// stopping context gives false, which tells the caller to give up trying.
bool WriteHandler::pause()
{
    Quarn::Msg::wait(*mpoDone, RETRY_SECONDS);
    if (state() == CMStopping)
        return false;
    if (!mpoIndex->validConnection())
        mpoIndex->connect(*mpoDone, moOptions, muiPort, false);
    return state() != CMStopping;
}

// Writes one record and keeps at it until it is written, refused or the context stops. A durable
// request is first taken from the RecordQueue, whose entry is what gets written; the request
// itself serves as a check on the sequence and as a fallback. On a stop the entry is neither
// released nor rejected.
void WriteHandler::writeRecord(Writer::Request const& request, bool checkFirst)
{
    RecordQueue::Entry entry;
    if (request.durable()) {
        RecordQueue::TakeE taken = mpoQueue->take(entry);
        while (taken == RecordQueue::eUnreadable)
            taken = mpoQueue->take(entry);
        if (taken != RecordQueue::eTaken) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: queued record missing, writing it from memory" << request.sequence() << taken);
            entry.sequence = request.sequence();
            entry.request = request;
            // This copy has no entry in the queue behind it. Clearing the flag keeps the release
            // and reject calls below from acting on some other record.
            entry.request.durable(false);
        } else if (entry.sequence != request.sequence()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: queued record out of step" << entry.sequence << request.sequence());
        }
    } else {
        entry.sequence = request.sequence();
        entry.request = request;
    }
    // Counts only failures that come with a reason while the connection is up. Four of these lead
    // to a pause and another try, and the fifth rejects the record; a lost connection never
    // counts, so an outage of the server does not cost a record.
    int failures = 0;
    for (;;) {
        QString reason;
        RecordQueue::WriteE const written = RecordQueue::write(*mpoIndex, *mpoDone, moWriteSelect, moSearchSelect,
                                                               entry, checkFirst, reason, mbSelected);
        if (written == RecordQueue::eWritten) {
            // The queue lets go of the entry only after the index has taken it; releasing earlier
            // would lose the record if the write then failed.
            if (entry.request.durable())
                mpoQueue->release();
            recordWritten(entry.request.level(), entry.request.source());
            return;
        }
        bool const connected = mpoIndex->validConnection();
        if (written == RecordQueue::eRejected ||
            (connected && !reason.isEmpty() && ++failures >= FAILURES_BEFORE_REJECT)) {
            if (entry.request.durable())
                mpoQueue->reject(entry, reason);
            else
                QTRACE(Quarn::eTraceApplication, TraceAlways,
                       << "failed to write message to lucene" << entry.sequence << "reason length" << reason.size());
            return;
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "failed to write message to lucene; kept and tried again" << entry.sequence);
        // The failed try may still have reached the index, for instance when only the answer was
        // lost. From now on the index is checked first, so the record does not go in twice.
        checkFirst = true;
        if (!pause())
            return;
    }
}

// Writes durable records in batches, each under one commit. The entries taken from the RecordQueue
// are matched to the records by position. If 200 records come and the queue gives 120 entries,
// those are written and erased from the list, and the next turn takes the remaining 80.
void WriteHandler::writeRecords(QList<Writer::RequestPointer> records)
{
    // writeBatch is not given mbSelected and so cannot know of a selection left open by single
    // writes; it is closed here.
    if (mbSelected) {
        mpoIndex->indexClose(*mpoDone, true);
        mbSelected = false;
    }
    // New records: none can be in the index yet.
    bool checkFirst = false;
    while (!records.isEmpty() && state() != CMStopping) {
        RecordQueue::Entry first;
        RecordQueue::TakeE taken = mpoQueue->take(first);
        while (taken == RecordQueue::eUnreadable)
            taken = mpoQueue->take(first);
        if (taken != RecordQueue::eTaken) {
            // The single write says so and writes it from memory.
            writeRecord(*records.takeFirst());
            continue;
        }
        // As many as the queue holds on its page: they leave it together.
        QList<RecordQueue::Entry> entries{first};
        // The bound keeps entries from outnumbering records, which both the comparison by index
        // and the erase below depend on. An unreadable entry is passed over, and any other result
        // ends the batch with what it has.
        while (entries.size() < records.size()) {
            RecordQueue::Entry further;
            taken = mpoQueue->takeFurther(further);
            if (taken == RecordQueue::eTaken)
                entries.append(further);
            else if (taken != RecordQueue::eUnreadable)
                break;
        }
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (entries[i].sequence != records[i]->sequence())
                QTRACE(Quarn::eTraceApplication, TraceAlways,
                       << "LogKeeper: queued record out of step" << entries[i].sequence << records[i]->sequence());
        }
        QStringList reasons;
        if (RecordQueue::writeBatch(*mpoIndex, *mpoDone, moWriteSelect, moSearchSelect, entries, checkFirst,
                                    reasons)) {
            // A batch can succeed although some of its records were refused: each of those has a
            // reason at its own index. They must all be set aside before the release, because the
            // release drops the whole batch from the queue; if one cannot be, the batch counts as
            // not written.
            bool setAside = true;
            for (qsizetype i = 0; i < entries.size() && setAside; ++i) {
                if (!reasons[i].isEmpty())
                    setAside = mpoQueue->setAside(entries[i], reasons[i]);
            }
            if (setAside && mpoQueue->release()) {
                for (qsizetype i = 0; i < entries.size(); ++i) {
                    if (reasons[i].isEmpty())
                        recordWritten(entries[i].request.level(), entries[i].request.source());
                }
                records.erase(records.begin(), records.begin() + entries.size());
                continue;
            }
        }
        // Given back: the first goes on its own, with the pauses and the
        // refusals of a single write, then the batches go on.
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: a batch of records not written; one at a time" << entries.size());
        // What the failed batch sent may have been committed.
        checkFirst = true;
        mpoQueue->relinquish();
        // The entries were given back, so writeRecord takes the first of them again from the
        // queue. The pointer from takeFirst lives until the call returns, which keeps the
        // reference valid.
        writeRecord(*records.takeFirst(), true);
    }
}

// Keeps the counts in step with a new record: first is the number of errors of the source, second
// the number not yet cleared. Registered contexts are told only when second leaves zero: going
// from 0 to 1 sends a message, going from 1 to 2 does not.
void WriteHandler::recordWritten(unsigned int level, QString const& source)
{
    if (source.isEmpty() || level != 4)
        return;
    Counts& counts = mtErrorCounts[source];
    ++counts.first;
    bool const first = counts.second == 0;
    ++counts.second;
    if (first)
        sendCountsToAll(source);
}

// Marks records as acknowledged and stores their clearing text. Each is looked up by its sequence
// number, copied without the two fields that change, deleted and added anew. An item without a
// usable number, or whose record is missing or already cleared, is skipped and the rest go on; a
// lost connection ends the loop.
void WriteHandler::update(Quarn::Msg const& msg)
{
    Quarn::XmlList const body = msg.body();
    for (Quarn::XmlListIterator item = body.first(); !item.isNull() && mpoIndex->validConnection(); item.next()) {
        if (item.type() != Quarn::XmlList::eTypeList)
            continue;
        Quarn::XmlList const change = item.getXmlList();
        QString sequence;
        QString clear;
        change.get(sequence, LogFields::SEQUENCE_NUMBER);
        change.get(clear, LogFields::ERROR_CLEAR);
        bool ok = false;
        unsigned long long const number = sequence.toULongLong(&ok);
        if (!ok) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to find sequence number");
            continue;
        }
        moLookup.clear();
        moLookup.addField(LogFields::SEQUENCE_NUMBER, number, QString());
        moLookup.resultsPerPage(1);
        moLookup.maximumResults(1);
        moRewrite.clear();
        // The record as it stands, to put back should the rewritten one not
        // go in after the old one was deleted.
        Quarn::LuceneComm::Command original(moOptions);
        bool found = false;
        bool cleared = false;
        unsigned int level = 0;
        QString source;
        if (mpoIndex->indexSelect(*mpoDone, moSearchSelect, true)) {
            Quarn::LuceneComm::Reply search;
            if (mpoIndex->indexSearch(*mpoDone, moLookup) && mpoIndex->commandReply(*mpoDone, search) &&
                search.status() == Quarn::LuceneComm::eStatusSuccess && search.matches() > 0) {
                QList<Quarn::LuceneComm::Reply> results;
                mpoIndex->searchResultList(*mpoDone, results, search, false);
                if (!results.isEmpty()) {
                    found = true;
                    Quarn::LuceneComm::Reply const& record = results.first();
                    for (bool more = record.firstField(); more; more = record.nextField()) {
                        if (record.clauseValueCount() < 2)
                            continue;
                        QString const name = record.clauseValue(0);
                        QString const value = record.clauseValue(1);
                        original.copyField(name, value, QString());
                        // The old clearing text is left out of the rewritten record, since a new
                        // one is added below. A value that is not empty means the record was
                        // cleared before; it is then left as it stands, so a repeated change does
                        // not lower the count twice.
                        if (name == LogFields::ERROR_CLEAR) {
                            if (!value.isEmpty())
                                cleared = true;
                            continue;
                        }
                        if (name == LogFields::ACKED)
                            continue;
                        moRewrite.copyField(name, value, QString());
                        if (name == LogFields::LEVEL)
                            level = value.toUInt();
                        else if (name == LogFields::SOURCE)
                            source = value;
                    }
                }
            }
            mpoIndex->indexClose(*mpoDone, true);
        }
        if (cleared)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Log has already been cleared");
        if (!found || cleared) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to find sequence number");
            continue;
        }
        moRewrite.addField(LogFields::ACKED, true, QString());
        moRewrite.addField(LogFields::ERROR_CLEAR, clear, QString());
        bool added = false;
        if (!mpoIndex->indexSelect(*mpoDone, moWriteSelect, true)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "error to open index for delete document");
            continue;
        }
        // The old record is deleted before the new one is added because both carry the same
        // sequence number, and the delete query would match the two of them.
        if (!mpoIndex->indexDeleteQuery(*mpoDone, moLookup, true) ||
            mpoIndex->lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "error deleting document");
        } else if (!mpoIndex->indexAdd(*mpoDone, moRewrite, true) ||
                   mpoIndex->lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "error writing document");
            // The old record goes back, so a failed change loses nothing.
            if (!mpoIndex->indexAdd(*mpoDone, original, true) ||
                mpoIndex->lastStatus() != Quarn::LuceneComm::eStatusSuccess)
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: old record not put back" << number);
        } else {
            added = true;
        }
        mpoIndex->indexClose(*mpoDone, true);
        // Asking contains first avoids making an entry for an unknown source through the
        // subscript.
        if (added && level == 4 && mtErrorCounts.contains(source)) {
            Counts& counts = mtErrorCounts[source];
            // A count already at zero is not lowered further but sent again. Otherwise a message
            // goes out only on the step to zero: from 2 to 1 is silent, from 1 to 0 is sent.
            if (counts.second == 0) {
                sendCountsToAll(source);
            } else if (--counts.second == 0) {
                sendCountsToAll(source);
            }
        }
    }
    // Goes to the keeper once for the whole message, also when items were skipped. The cookie is
    // copied from the request so that the answer can be matched to it.
    Quarn::Msg finished(moKeeper, LogKeeperMessages::INTERNAL_FINISHED_UPDATE, Quarn::XmlList(),
                        Quarn::eMsgDoNotCompress);
    finished.setCookie(msg.getCookie());
    finished.send();
}

// Deletes the records up to a date that are not marked immutable, then their attachment files, and
// counts the errors afresh. A date that is empty or not a number ends it before anything is
// touched.
void WriteHandler::purge(Quarn::Msg const& msg)
{
    QString const before = msg.get(LogKeeperMessages::ITEM_PURGE_BEFORE_DATE, QString());
    if (before.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "given empty date. Can't purge");
        return;
    }
    bool ok = false;
    unsigned int const bound = before.toUInt(&ok);
    if (!ok) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: purge date is not a number, length"
                                                      << before.size());
        return;
    }
    // The file names are stored in the records themselves, so they have to be collected before the
    // records are deleted.
    QList<QPair<QString, QString>> attachments;
    moLookup.clear();
    if (!moLookup.addRange(LogFields::MASTER_DATE, 0u, bound, QString()) ||
        !moLookup.addField(LogFields::IMMUTABLE, false, QString()) ||
        !moLookup.addField(LogFields::ATTACHMENTS, true, QString())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unable to build purge attachments command");
        return;
    }
    moLookup.resultsPerPage(1000);
    moLookup.maximumResults(10000);
    moLookup.addReturn(QStringList{LogFields::SOURCE, LogFields::CONTEXT_FILE_LIST});
    if (!mpoIndex->indexSelect(*mpoDone, moSearchSelect, true)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "failed to select search index for attachments to purging");
    } else {
        Quarn::LuceneComm::Reply search;
        if (!mpoIndex->indexSearch(*mpoDone, moLookup) || !mpoIndex->commandReply(*mpoDone, search) ||
            search.status() != Quarn::LuceneComm::eStatusSuccess) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "failed to search index for attachments to purging");
        } else {
            for (Quarn::LuceneComm::Reply const& result : allResults(*mpoIndex, *mpoDone, search)) {
                QString const source = result.field(nullptr, LogFields::SOURCE);
                QString const files = result.field(nullptr, LogFields::CONTEXT_FILE_LIST);
                if (!source.isEmpty() && !files.isEmpty())
                    attachments.append(qMakePair(source, files));
            }
        }
        mpoIndex->indexClose(*mpoDone, true);
    }
    moLookup.clear();
    if (!moLookup.addRange(LogFields::MASTER_DATE, 0u, bound, QString()) ||
        !moLookup.addField(LogFields::IMMUTABLE, false, QString())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "failed to build command to purge logs");
    } else if (!mpoIndex->indexSelect(*mpoDone, moWriteSelect, true)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "failed to select write index for log purging");
    } else {
        Quarn::LuceneComm::Reply deleted;
        if (mpoIndex->indexDeleteQuery(*mpoDone, moLookup, false) && mpoIndex->commandReply(*mpoDone, deleted) &&
            deleted.status() == Quarn::LuceneComm::eStatusSuccess) {
            // Files go only after the index has confirmed the deletion. After a failed one the
            // records remain, and so do the files they name; no reply is sent then either.
            for (auto const& noted : attachments)
                deleteAttachments(noted.first, noted.second);
            msg.reply(LogKeeperMessages::PURGED_LOGS, Quarn::XmlList());
        } else {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "error deleting logs");
        }
        mpoIndex->indexClose(*mpoDone, true);
    }
    for (Quarn::MsgAddress const& requestor : mtRequestors)
        Quarn::Msg(requestor, LogKeeperMessages::RECOUNT_ERRORS, Quarn::XmlList(), Quarn::eMsgDoNotCompress).send();
    // countErrors adds to whatever the table holds, so without this clearing 3 errors would be
    // counted as 6. Sources whose errors were all purged get no new entry and no count message,
    // hence the separate notice to the requestors above.
    mtErrorCounts.clear();
    countErrors();
}

// Tells whether a name has the form of an attachment: digits, perhaps an underscore and more
// digits, then one of five endings. The pattern is anchored to the whole name, so "12_3.png"
// passes while "../12.png" and "12.png.bak" do not.
bool WriteHandler::attachmentName(QString const& name)
{
    static QRegularExpression const pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(_[0-9]+)?\\.(html|txt|png|ui|att)")));
    return pattern.match(name).hasMatch();
}

void WriteHandler::deleteAttachments(QString const& source, QString const& fileList) const
{
    // Only the log keeper's own names, inside the source's own directory: the
    // list and the source come from the record, which a sender could shape.
    if (source.isEmpty() || source == QLatin1String(".") || source == QLatin1String("..") ||
        source.contains(QLatin1Char('/')) || source.contains(QChar(u'\0'))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: purge skips a source that is no directory name");
        return;
    }
    QDir const directory(msAttachmentDirectory + QLatin1Char('/') + source);
    for (QString const& part : fileList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!attachmentName(part)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: purge skips a name the log keeper does not give, length" << part.size());
            continue;
        }
        QFile::remove(directory.filePath(part));
        // A .ui file has a companion under the same number. Cutting two characters keeps the dot:
        // "15.ui" becomes "15." and then "15.att".
        if (part.endsWith(QLatin1String(".ui")))
            QFile::remove(directory.filePath(part.left(part.size() - 2) + QStringLiteral("att")));
    }
}

// Builds the counts from the index and sends them for each source in the table. An error with an
// empty clearing text counts as uncleared, so three errors of which one is cleared give 3 and 2.
// If the search fails, the table stays as it was and is still sent.
void WriteHandler::countErrors()
{
    if (!mpoIndex->indexSelect(*mpoDone, moSearchSelect, true)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error searching for error logs");
    } else {
        Quarn::LuceneComm::Reply search;
        if (mpoIndex->indexSearch(*mpoDone, moErrorSearch) && mpoIndex->commandReply(*mpoDone, search) &&
            search.status() == Quarn::LuceneComm::eStatusSuccess) {
            for (Quarn::LuceneComm::Reply const& result : allResults(*mpoIndex, *mpoDone, search)) {
                Counts& counts = mtErrorCounts[result.field(nullptr, LogFields::SOURCE)];
                ++counts.first;
                if (result.field(nullptr, LogFields::ERROR_CLEAR).isEmpty())
                    ++counts.second;
            }
        }
        mpoIndex->indexClose(*mpoDone, true);
    }
    for (auto it = mtErrorCounts.constBegin(); it != mtErrorCounts.constEnd(); ++it)
        sendCountsToAll(it.key());
}

void WriteHandler::sendCounts(QString const& source, Quarn::MsgAddress const& to) const
{
    // Looking up with value gives zero counts for a source not in the table and, unlike the
    // subscript, adds no entry.
    Counts const counts = mtErrorCounts.value(source);
    Quarn::XmlList body;
    body.set(LogKeeperMessages::ITEM_NODE_NAME, source, Quarn::XmlList::eSetCreate);
    body.set(LogKeeperMessages::ITEM_ERROR_COUNT, counts.first, Quarn::XmlList::eSetCreate);
    body.set(LogKeeperMessages::ITEM_UNCLEARED_ERROR_COUNT, counts.second, Quarn::XmlList::eSetCreate);
    Quarn::Msg(to, LogKeeperMessages::ERROR_LOG_UPDATE_REPLY, body, Quarn::eMsgDoNotCompress).send();
}

void WriteHandler::sendCountsToAll(QString const& source) const
{
    for (Quarn::MsgAddress const& requestor : mtRequestors)
        sendCounts(source, requestor);
}
