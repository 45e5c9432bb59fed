/*
 * Keeps numbered log records on disk until the index holds them, and writes them there singly or
 * in batches. put encodes records and sends them to the paged queue; take and takeFurther receive
 * queue items and decode them into a list held in memory. The caller passes the entries to write
 * or writeBatch, then calls release, relinquish or reject. Two counters into the held list,
 * released and handed out, decide what comes next. open must succeed before put or take can work.
 * The write functions are static and touch no queue state, so releasing after the commit is up to
 * the caller.
 */
#include "logkeeper/recordqueue.h"

#include "baselibrary/extent.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "logkeeper/logfields.h"
#include "platform/fileapi.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>

namespace {

// 4 MiB, or 4194304 bytes. takeFurther stops at the end of a page, so this also bounds how much
// can be held for one batch.
std::uint64_t const PAGE_SIZE = 4u * 1024u * 1024u;
// The writer never waits in the queue: it is told of every record.
std::uint64_t const POLL_INTERVAL = 0;

// These names are stored on disk and read back after a restart. With one renamed, records queued
// earlier would no longer decode and would end up in the rejected-records file.
QString const KEY_SEQUENCE = QStringLiteral("Sequence");
QString const KEY_LEVEL = QStringLiteral("Level");
QString const KEY_SOURCE = QStringLiteral("Source");
QString const KEY_COMMAND = QStringLiteral("Command");
// The repeated key of a group. decode tells the two stored forms apart by it, so the list of a
// single record must not carry it at its top level.
QString const KEY_RECORD = QStringLiteral("Record");
// A group's records take this many bytes of command text at most; more
// records go in further groups.
qsizetype const GROUP_TEXT = 1024 * 1024;

// One line of text: line breaks and backslashes escaped.
QString oneLine(QString const& text)
{
    QString line = text;
    // Backslashes go first: done later, this would double the ones that the line break escapes put
    // in. A backslash followed by a line feed becomes two backslashes, then a backslash and an n.
    line.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    line.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return line;
}

// A quoted text of a clause list from position at (just after its opening
// quote); at is left after the closing quote. False when it does not close.
bool quoted(QString const& clauses, qsizetype& at, QString& text)
{
    text.clear();
    while (at < clauses.size()) {
        QChar const c = clauses[at++];
        if (c == QLatin1Char('"'))
            return true;
        // A backslash makes the next character plain text, so an escaped quote does not end the
        // text: a\"b gives a"b. A backslash at the very end has nothing to escape, and the text
        // counts as unclosed.
        if (c == QLatin1Char('\\')) {
            if (at >= clauses.size())
                return false;
            text += clauses[at++];
        } else {
            text += c;
        }
    }
    return false;
}

// Rebuilds an add command from its field clauses (options, name, value), so
// that it carries no return clause; false when the text is not a list of
// field clauses.
bool fieldClauses(QString const& clauses, Quarn::LuceneComm::Command& command)
{
    QString const start = QStringLiteral(",Fd(");
    qsizetype at = 0;
    while (at < clauses.size()) {
        // mid returns a shorter text near the end of the list, so a cut-off clause fails the
        // comparison instead of being read past its end.
        if (!clauses.mid(at, start.size()).startsWith(start))
            return false;
        at += start.size();
        QString options;
        // Options run up to the first comma or quote. In ,Fd("Level","2") there are none and the
        // name follows at once; when there are some, a comma must separate them from the name.
        while (at < clauses.size() && clauses[at] != QLatin1Char('"') && clauses[at] != QLatin1Char(','))
            options += clauses[at++];
        if (!options.isEmpty()) {
            if (at >= clauses.size() || clauses[at] != QLatin1Char(','))
                return false;
            ++at;
        }
        QString name;
        QString value;
        // The order of the conditions matters: the bounds check comes first, then the opening
        // quote is consumed, so that quoted starts just after it.
        if (at >= clauses.size() || clauses[at++] != QLatin1Char('"') || !quoted(clauses, at, name))
            return false;
        // The value is optional: a clause that closes right after its name is copied with an empty
        // value.
        if (at < clauses.size() && clauses[at] == QLatin1Char(',')) {
            ++at;
            if (at >= clauses.size() || clauses[at++] != QLatin1Char('"') || !quoted(clauses, at, value))
                return false;
        }
        if (at >= clauses.size() || clauses[at++] != QLatin1Char(')'))
            return false;
        if (!command.copyField(name, value, options))
            return false;
    }
    // The rebuilt command must give back the very text it was read from. This catches whatever the
    // parser accepted but copyField writes differently, and it means the command has to be empty
    // on entry. An empty text passes here; fromList refuses it.
    return command.clauseList() == clauses;
}

// The number comes as a parameter and not from the request, since the single put is given it
// separately. Only level, source and the command's clause list are kept of the request; fromList
// restores these.
Quarn::XmlList recordList(unsigned long long sequence, Writer::Request const& request)
{
    Quarn::XmlList list;
    list.set(KEY_SEQUENCE, sequence, Quarn::XmlList::eSetCreate);
    list.set(KEY_LEVEL, request.level(), Quarn::XmlList::eSetCreate);
    list.set(KEY_SOURCE, request.source(), Quarn::XmlList::eSetCreate);
    list.set(KEY_COMMAND, request.command().clauseList(), Quarn::XmlList::eSetCreate);
    return list;
}

bool fromList(Quarn::XmlList const& list, RecordQueue::Entry& entry)
{
    QString clauses;
    unsigned int level = 0;
    QString source;
    // Starting from a fresh entry gives fieldClauses the empty command it needs. On a false return
    // the entry may be partly filled and must not be used.
    entry = RecordQueue::Entry();
    if (!list.get(entry.sequence, KEY_SEQUENCE) || !list.get(level, KEY_LEVEL) || !list.get(source, KEY_SOURCE) ||
        !list.get(clauses, KEY_COMMAND) || !fieldClauses(clauses, entry.request.command()))
        return false;
    entry.request.level(level);
    entry.request.source(source);
    entry.request.sequence(entry.sequence);
    // A decoded request came from the disk queue, so it is marked durable here; the flag itself is
    // not stored.
    entry.request.durable(true);
    // Zero is no valid record number. appendRejected is given 0 for a record whose number could
    // not be read.
    return entry.sequence != 0 && !entry.request.command().clauseList().isEmpty();
}

// The numbers from lowest to highest (count of them at most) that the
// index holds.
bool lookUp(Quarn::LuceneComm& index, Quarn::MsgCondition& condition, Quarn::LuceneComm::Command const& searchSelect,
            unsigned long long lowest, unsigned long long highest, qsizetype count, QSet<unsigned long long>& held)
{
    if (!index.indexSelect(condition, searchSelect, true) || index.lastStatus() != Quarn::LuceneComm::eStatusSuccess)
        return false;
    Quarn::LuceneComm::Command lookup(LogFields::options());
    lookup.addRange(LogFields::SEQUENCE_NUMBER, lowest, highest, QString());
    // For 2500 records the results come in pages of at most 1000, with 2500 results in all at
    // most.
    lookup.resultsPerPage(static_cast<unsigned int>(std::min<qsizetype>(count, 1000)));
    lookup.maximumResults(static_cast<unsigned int>(count));
    lookup.addReturn(LogFields::SEQUENCE_NUMBER);
    Quarn::LuceneComm::Reply found;
    bool searched = index.indexSearch(condition, lookup) && index.commandReply(condition, found) &&
                    found.status() == Quarn::LuceneComm::eStatusSuccess;
    while (searched && index.searchResultsLeft(condition, found) > 0) {
        QList<Quarn::LuceneComm::Reply> page;
        if (!index.searchResultList(condition, page, found, false)) {
            searched = false;
            break;
        }
        // An empty page ends the loop even if results still count as left; otherwise it could go
        // round without end.
        if (page.isEmpty())
            break;
        for (Quarn::LuceneComm::Reply const& result : page)
            held.insert(result.field(nullptr, LogFields::SEQUENCE_NUMBER).toULongLong());
    }
    // The search selection is closed after a failed search too, so that the caller can select for
    // writing next.
    index.indexClose(condition, true);
    return searched;
}

} // namespace

RecordQueue::RecordQueue(QString const& savesDirectory)
    : msBase(savesDirectory + QStringLiteral("/queue/records")),
      msRejectedPath(savesDirectory + QStringLiteral("/RejectedRecords"))
{
}

bool RecordQueue::open()
{
    // msBase ends in the queue's base name, so only its parent directory is made here. mkpath also
    // succeeds when the directory is already there.
    if (!QDir().mkpath(QFileInfo(msBase).path())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot make the record queue's directory");
        return false;
    }
    moQueue = Quarn::PagedQueue(msBase, PAGE_SIZE, POLL_INTERVAL);
    if (!moQueue) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot open the record queue" << msBase);
        return false;
    }
    return true;
}

bool RecordQueue::put(unsigned long long sequence, Writer::Request const& request)
{
    if (!moQueue)
        return false;
    QByteArray const bytes = encode(sequence, request);
    Quarn::PagedQueue::Result const result = moQueue.send(Quarn::Extent(bytes));
    if (result != Quarn::PagedQueue::eOk) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: record not queued" << sequence << result);
        return false;
    }
    return true;
}

qsizetype RecordQueue::put(QList<Writer::RequestPointer> const& requests)
{
    if (!moQueue || requests.isEmpty())
        return 0;
    // A lone record is stored in the plain form, without a group around it; decode reads both.
    if (requests.size() == 1)
        return put(requests.first()->sequence(), *requests.first()) ? 1 : 0;
    qsizetype from = 0;
    while (from < requests.size()) {
        qsizetype to = from;
        qsizetype text = 0;
        // The first record of a group is taken whatever its size. Without that, one longer than
        // GROUP_TEXT would give an empty group and the outer loop would never advance. Texts of
        // 600000, 300000 and 200000 make two groups: 900000 is within 1048576, 1100000 is not, so
        // the third starts the next group.
        while (to < requests.size() && (to == from || text + requests[to]->command().clauseList().size() <= GROUP_TEXT))
            text += requests[to++]->command().clauseList().size();
        QByteArray const bytes = encode(requests.mid(from, to - from));
        Quarn::PagedQueue::Result const result = moQueue.send(Quarn::Extent(bytes));
        if (result != Quarn::PagedQueue::eOk) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: records not queued" << requests[from]->sequence() << to - from << result);
            // The groups before this one are already on disk, so the count covers them and none of
            // the failed group. The caller still has the records from this index on to deal with.
            return from;
        }
        from = to;
    }
    return from;
}

RecordQueue::TakeE RecordQueue::take(Entry& entry)
{
    return hand(entry);
}

RecordQueue::TakeE RecordQueue::takeFurther(Entry& entry)
{
    return hand(entry);
}

// Serves take and takeFurther alike: what is held decides how the queue is read, not which of the
// two was called. Decoded records not yet handed out go first, without touching the queue, which
// is also how relinquished ones come back.
RecordQueue::TakeE RecordQueue::hand(Entry& entry)
{
    if (!moQueue)
        return eFailed;
    if (miHanded < mtHeld.size()) {
        entry = mtHeld[miHanded++];
        return eTaken;
    }
    bool const holding = muiHeldRecords > 0;
    void* data = nullptr;
    unsigned size = 0;
    Quarn::PagedQueue::Result const result = holding ? moQueue.receiveFurther(data, size) : moQueue.receive(data, size);
    // While something is held, eTryAgain means the next item lies beyond the current page, and
    // release has to come first. With nothing held it is treated as a failure below.
    if (result == Quarn::PagedQueue::eEndOfData || (holding && result == Quarn::PagedQueue::eTryAgain))
        return eEmpty;
    if (result != Quarn::PagedQueue::eOk) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot read the record queue" << result);
        return eFailed;
    }
    // Counted before decoding, because the queue holds the item whether or not it can be read. The
    // next call then uses receiveFurther.
    ++muiHeldRecords;
    TakeE const decoded = decodeTaken(data, size);
    if (decoded == eTaken) {
        entry = mtHeld[miHanded++];
        return eTaken;
    }
    // An undecodable record held alone is let go at once; after others, it
    // goes with them.
    if (decoded == eUnreadable && muiHeldRecords == 1 && mtHeld.isEmpty())
        return releaseQueue() ? eUnreadable : eFailed;
    return decoded;
}

RecordQueue::TakeE RecordQueue::decodeTaken(void const* data, unsigned size)
{
    // QByteArray copies the bytes here, so decoding and the rejected-records entry do not depend
    // on the queue's buffer.
    QByteArray const bytes(static_cast<char const*>(data), static_cast<qsizetype>(size));
    QList<Entry> entries;
    if (decode(bytes, entries)) {
        mtHeld.append(entries);
        return eTaken;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: queued record does not decode, bytes" << size);
    // The raw bytes may not be text, so they are written as Base64, which has no line breaks or
    // backslashes for oneLine to change. If this entry cannot be written, eFailed keeps hand from
    // releasing the item.
    if (!appendRejected(0, QStringLiteral("queued record does not decode"),
                        QString::fromLatin1(bytes.toBase64())))
        return eFailed;
    return eUnreadable;
}

bool RecordQueue::release()
{
    // Releases what was handed out, not the whole held list. With a group of three, releases after
    // the first and second record only move this counter to 1 and 2; the release after the third
    // clears the list and frees the item on disk.
    miReleased = miHanded;
    // A group of which records are still to come stays on disk.
    if (miReleased < mtHeld.size())
        return true;
    mtHeld.clear();
    miReleased = 0;
    miHanded = 0;
    if (muiHeldRecords == 0)
        return true;
    return releaseQueue();
}

bool RecordQueue::releaseQueue()
{
    // Reset before the outcome is known: after a failed release the next hand also starts with
    // receive, not receiveFurther.
    muiHeldRecords = 0;
    Quarn::PagedQueue::Result const result = moQueue.release();
    if (result != Quarn::PagedQueue::eOk) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot release a queued record" << result);
        return false;
    }
    return true;
}

bool RecordQueue::relinquish()
{
    // The held records stay decoded here: they are handed out again.
    miHanded = miReleased;
    return true;
}

bool RecordQueue::reject(Entry const& entry, QString const& reason)
{
    // The record is released only once its entry is on disk, so a failed write leaves it held. As
    // release covers all records handed out, use setAside for one bad record within a batch.
    return setAside(entry, reason) && release();
}

bool RecordQueue::setAside(Entry const& entry, QString const& reason)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways,
           << "LogKeeper: record refused by the index set aside" << entry.sequence << "reason length" << reason.size());
    return appendRejected(entry.sequence, reason, entry.request.command().clauseList());
}

bool RecordQueue::appendRejected(unsigned long long sequence, QString const& reason, QString const& record)
{
    QFile file(msRejectedPath);
    bool const created = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot open the rejected-records file");
        return false;
    }
    // The mode is set only when the file is new, so permissions changed later stay as they are.
    if (created)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    // The last three texts go in through one arg call, which replaces their places in a single
    // pass. In separate calls, a %4 inside the reason would be taken for the record's place.
    QString const text = QStringLiteral("SequenceNumber: %1\nTime: %2\nReason: %3\nRecord: %4\n\n")
                             .arg(sequence)
                             .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate), oneLine(reason),
                                  oneLine(record));
    QByteArray const bytes = text.toUtf8();
    unsigned error = 0;
    // flush hands Qt's buffer to the system, and only then can the sync bring it to disk. The
    // callers let a record leave the queue on the strength of this result. The error stays 0 when
    // the write or the flush is what failed.
    bool const written = file.write(bytes) == bytes.size() && file.flush() &&
                         Quarn::Platform::syncFileData(file.handle(), error);
    if (!written)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot write the rejected-records file" << error);
    return written;
}

RecordQueue::WriteE RecordQueue::write(Quarn::LuceneComm& index, Quarn::MsgCondition& condition,
                                       Quarn::LuceneComm::Command const& writeSelect,
                                       Quarn::LuceneComm::Command const& searchSelect, Entry const& entry,
                                       bool checkFirst, QString& reason, bool& selected)
{
    reason.clear();
    if (checkFirst) {
        // The lookup selects and closes on the same connection, so a write selection that was open
        // before can no longer be counted on.
        selected = false;
        Quarn::LuceneComm::Command lookup(LogFields::options());
        lookup.addField(LogFields::SEQUENCE_NUMBER, entry.sequence, QString());
        lookup.resultsPerPage(1);
        lookup.maximumResults(1);
        lookup.addReturn(LogFields::SEQUENCE_NUMBER);
        if (!index.indexSelect(condition, searchSelect, true))
            return eNotWritten;
        Quarn::LuceneComm::Reply found;
        bool const searched = index.indexSearch(condition, lookup) && index.commandReply(condition, found) &&
                              found.status() == Quarn::LuceneComm::eStatusSuccess;
        // The match count alone decides; the single result is fetched and dropped.
        if (searched && found.matches() > 0) {
            QList<Quarn::LuceneComm::Reply> results;
            index.searchResultList(condition, results, found, false);
        }
        index.indexClose(condition, true);
        if (!searched)
            return eNotWritten;
        // Counts as written, so the caller releases the record as after a normal commit.
        if (found.matches() > 0) {
            QTRACE(Quarn::eTraceApplication, TraceNormal,
                   << "LogKeeper: record already in the index" << entry.sequence);
            return eWritten;
        }
    }
    if (!selected) {
        if (!index.indexSelect(condition, writeSelect, true) ||
            index.lastStatus() != Quarn::LuceneComm::eStatusSuccess)
            return eNotWritten;
        selected = true;
    }
    Quarn::LuceneComm::Reply added;
    if (!index.indexAdd(condition, entry.request.command(), false) || !index.commandReply(condition, added)) {
        // The state of the connection is unknown after a failed exchange, so the next write has to
        // select anew.
        selected = false;
        return eNotWritten;
    }
    if (added.status() != Quarn::LuceneComm::eStatusSuccess) {
        // The server's explanation is the second value of the status clause, when there is one.
        // The fallback text keeps the reason from being missing.
        reason = added.clauseValueCount(Quarn::LuceneComm::eClauseStatus) > 1
                     ? added.clauseValue(Quarn::LuceneComm::eClauseStatus, 1)
                     : QStringLiteral("refused");
        index.indexClose(condition, true);
        selected = false;
        // Only eStatusM condemns the record itself. With another status it is to stay queued and
        // be tried again.
        return added.status() == Quarn::LuceneComm::eStatusM ? eRejected : eNotWritten;
    }
    // A selecting connection's adds are committed only when its selection
    // ends (a commit is sent on fast connections alone): the record is
    // closed in before it may leave the queue, so a server killed right
    // after cannot take it along.
    bool const committed = index.indexCommit(condition, true) &&
                           index.lastStatus() == Quarn::LuceneComm::eStatusSuccess &&
                           index.indexClose(condition, true) &&
                           index.lastStatus() == Quarn::LuceneComm::eStatusSuccess;
    selected = false;
    // eNotWritten does not prove that the index lacks the record: the commit may have gone through
    // and its answer been lost. Retry with checkFirst, or the record may be added twice.
    return committed ? eWritten : eNotWritten;
}

bool RecordQueue::writeBatch(Quarn::LuceneComm& index, Quarn::MsgCondition& condition,
                             Quarn::LuceneComm::Command const& writeSelect,
                             Quarn::LuceneComm::Command const& searchSelect, QList<Entry> const& entries,
                             bool checkFirst, QStringList& reasons)
{
    // One reason for each entry at the same index, empty until the server refuses that entry. Held
    // and added entries both keep it empty.
    reasons = QStringList();
    for (qsizetype i = 0; i < entries.size(); ++i)
        reasons.append(QString());
    if (entries.isEmpty())
        return true;
    // Entries need not be in order; the range between these two serves a single lookup for the
    // whole batch.
    unsigned long long lowest = entries.first().sequence;
    unsigned long long highest = lowest;
    for (Entry const& entry : entries) {
        lowest = std::min(lowest, entry.sequence);
        highest = std::max(highest, entry.sequence);
    }

    // The numbers of the batch that the index already holds.
    QSet<unsigned long long> held;
    if (checkFirst && !lookUp(index, condition, searchSelect, lowest, highest, entries.size(), held))
        return false;
    if (!held.isEmpty())
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogKeeper: records already in the index" << held.size());
    bool selected = false;
    // Entries 7, 8 and 9 with 8 malformed: 7 is added, the refusal of 8 closes that selection, and
    // 9 opens a second one. On a false return earlier entries may already be in the index, so the
    // batch has to be repeated with checkFirst.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (held.contains(entries[i].sequence))
            continue;
        // Selected on first need, so a batch that the index already holds in full opens no write
        // selection and has nothing to close at the end.
        if (!selected) {
            if (!index.indexSelect(condition, writeSelect, true) ||
                index.lastStatus() != Quarn::LuceneComm::eStatusSuccess)
                return false;
            selected = true;
        }
        Quarn::LuceneComm::Reply added;
        if (!index.indexAdd(condition, entries[i].request.command(), false) || !index.commandReply(condition, added))
            return false;
        if (added.status() == Quarn::LuceneComm::eStatusSuccess)
            continue;
        // Ending the selection commits what was added before: what follows
        // starts a selection of its own, as a single write would.
        index.indexClose(condition, true);
        selected = false;
        if (added.status() != Quarn::LuceneComm::eStatusM)
            return false;
        reasons[i] = added.clauseValueCount(Quarn::LuceneComm::eClauseStatus) > 1
                         ? added.clauseValue(Quarn::LuceneComm::eClauseStatus, 1)
                         : QStringLiteral("refused");
    }
    // The selection's end commits the batch.
    return !selected ||
           (index.indexClose(condition, true) && index.lastStatus() == Quarn::LuceneComm::eStatusSuccess);
}

QByteArray RecordQueue::encode(unsigned long long sequence, Writer::Request const& request)
{
    return recordList(sequence, request).toBinary();
}

QByteArray RecordQueue::encode(QList<Writer::RequestPointer> const& requests)
{
    Quarn::XmlList group;
    // Each record goes in as a further item under the same key, in the order of the requests;
    // decode walks them in that order.
    for (Writer::RequestPointer const& request : requests)
        group.set(KEY_RECORD, recordList(request->sequence(), *request), Quarn::XmlList::eSetCreate);
    return group.toBinary();
}

// Reads the single form alone. A group has no number at its top level and gives false.
bool RecordQueue::decode(QByteArray const& bytes, Entry& entry)
{
    Quarn::XmlList list;
    return list.fromBinary(bytes) && fromList(list, entry);
}

bool RecordQueue::decode(QByteArray const& bytes, QList<Entry>& entries)
{
    entries.clear();
    Quarn::XmlList list;
    if (!list.fromBinary(bytes))
        return false;
    Quarn::XmlListIterator item = list.first(KEY_RECORD);
    if (item.isNull()) {
        Entry entry;
        if (!fromList(list, entry))
            return false;
        entries.append(entry);
        return true;
    }
    // All or nothing: one bad record makes the whole group unreadable, and decodeTaken then sets
    // its bytes aside as one entry.
    for (; !item.isNull(); item.next(KEY_RECORD)) {
        Entry entry;
        if (item.type() != Quarn::XmlList::eTypeList || !fromList(item.getXmlList(), entry)) {
            entries.clear();
            return false;
        }
        entries.append(entry);
    }
    return true;
}
