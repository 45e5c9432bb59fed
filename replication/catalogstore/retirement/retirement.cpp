/*
 * Retires objects whose retention has run out, by time or by number of versions, and removes
 * single snapshots or whole stores on request, from both the repository and the catalogue indexes.
 * A pass searches the slow retention index, copies the hits into a paged list, and counts for each
 * record how many retention records still name its object. When that count is one, the repository
 * is asked to release the object and the object's catalogue entry goes; the retention record
 * itself goes last, so that an unfinished retirement is found again. Searches run on one set of
 * indexes and deletes on another, which is why deletes are committed between rounds. Index
 * requests run inside a Processing scope, and the loops look at the manager's stopping() between
 * steps, so a shutdown ends the work early.
 */
#include "replication/catalogstore/retirement/retirement.h"

#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"

#include <QDateTime>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstring>

// The operands bring their own leading <<. A comma outside parentheses would split them into a
// further macro argument, so a conditional or a call with commas has to stand in parentheses.
#define RETIRE_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");
// The request and its reply are matched by name as well as by cookie; sendRepositoryRequest()
// waits for exactly this reply name.
QString const REPOSITORY_REQUEST = QStringLiteral("MdsReposMsgMsg");
QString const REPOSITORY_REPLY = QStringLiteral("MdsReposMsgReply");
QString const STORE_CONTEXT = QStringLiteral("CatalogStore");
QString const NONE;
unsigned const PAGE_MEMORY = 16777216;
unsigned const LIST_PAGE = 32768;
unsigned const COUNT_PAGE = 100;
// 2^31 - 1, the largest signed 32-bit value. It closes the upper end of the range when later
// backups are looked up, so an instance above it would not be found.
unsigned const HIGHEST_INSTANCE = 2147483647u;
// The fields of a retention record that a search returns.
QStringList const RETENTION_FIELDS = {
    QStringLiteral("RecordType"),         QStringLiteral("ObjId"),         QStringLiteral("StoreId"),
    QStringLiteral("EventSeqNum"),        QStringLiteral("EventSeqNumIndex"), QStringLiteral("Retention"),
    QStringLiteral("RetentionType"),      QStringLiteral("RecoveryPointValue"), QStringLiteral("RecoveryPointUnits"),
    QStringLiteral("RecoveryTime"),       QStringLiteral("FilterType"),    QStringLiteral("StoreLocationId"),
    QStringLiteral("FamilyId"),           QStringLiteral("Instance"),      QStringLiteral("IsBackup")};

// Numbers the repository requests of the process, for their cookies.
std::atomic<unsigned long long> gRequests{0};

// Raises the worker's count of index operations in progress for one scope.
class Processing {
public:
    // The count goes up once here and down once in the destructor, on early returns and breaks
    // too, so scopes may nest and still leave the count where it was.
    explicit Processing(Quarn::LuceneChildManager& manager) : moManager(manager) { moManager.processingLucene(true); }
    ~Processing() { moManager.processingLucene(false); }
    // A copy would lower the count a second time for a single raise.
    Processing(Processing const&) = delete;
    Processing& operator=(Processing const&) = delete;

private:
    // Held by reference: the manager has to outlive the scope.
    Quarn::LuceneChildManager& moManager;
};

// One system-log entry: the text, then its values in order.
template <typename... Values>
void logEntry(LogLevelE level, QString const& text, Values const&... values)
{
    // Without a log the entry is dropped silently; retiring goes on regardless.
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    // The callers give the values in the order of the numbers in the text, a string for %1s and an
    // unsigned for %2i, and cast record fields to fit.
    Quarn::Log& entry = log->initialiseMessage(LOG_SOURCE, level, Quarn::Log::Attributes()) << text;
    (void)(entry << ... << values);
    log->sendMessage();
}

// Leaves the comparison and equality functions empty, because the timed passes only read such a
// list from front to back. A list that is to be sorted needs its own functions, as in
// retireVersions().
Quarn::PagedList newList()
{
    return Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction(), LIST_PAGE,
                            PAGE_MEMORY);
}

// Reads exactly 32 bytes, so the pointer must lead to a whole object id. An all-zero id stands for
// no repository object, and no release is sent for it.
bool isZero(unsigned char const* id)
{
    return std::all_of(id, id + 32, [](unsigned char byte) { return byte == 0; });
}

bool readField(QString& value, MdDb::Reply const& result, QString const& name)
{
    // The reply only ever clears the flag.
    bool found = true;
    // The value is overwritten even when the field is missing, so callers decide by the returned
    // flag and not by the text.
    value = result.field(&found, name);
    return found;
}

// Only an absent field gives `missing`. A field that is there but does not parse as a decimal
// unsigned number gives 0: with `missing` 1, no FilterType yields 1, but a FilterType of "abc"
// yields 0. Callers that must tell an absent field from a zero pass `present`.
unsigned fieldNumber(MdDb::Reply const& result, QString const& name, unsigned missing, bool* present = nullptr)
{
    QString text;
    bool const found = readField(text, result, name);
    if (present != nullptr)
        *present = found;
    return found ? text.toUInt() : missing;
}

// For sequence numbers and family ids, which may be larger than 4294967295; toUInt() would turn
// those into 0. An absent field also gives 0, so a caller that needs the difference passes
// `present`.
std::uint64_t fieldNumber64(MdDb::Reply const& result, QString const& name, bool* present = nullptr)
{
    QString text;
    bool const found = readField(text, result, name);
    if (present != nullptr)
        *present = found;
    return found ? text.toULongLong() : 0;
}

// Reads one record; false at the end of the list or on an error (`error`
// tells which).
bool nextRecord(Quarn::PagedList& list, RetentionRec& record, bool& error)
{
    // Cleared first, so that false with `error` still false means the plain end of the list.
    error = false;
    QByteArray bytes;
    if (!list.read(bytes)) {
        error = list.lastError() != Quarn::PagedList::eErrorEnd;
        return false;
    }
    // The size is checked before the copy, since a shorter entry would have memcpy read past its
    // end. An entry of another size counts as an error and not as the end.
    if (bytes.size() != static_cast<qsizetype>(sizeof(RetentionRec))) {
        error = true;
        return false;
    }
    // Copied and not cast in place, as the bytes of a QByteArray need not be aligned for the
    // record's 64-bit fields.
    std::memcpy(&record, bytes.constData(), sizeof(RetentionRec));
    return true;
}

// The search for the expired time-based records of one record type.
bool expiredSearch(MdDb::Command& command, unsigned recordType, unsigned now, unsigned round)
{
    // For a time-based record Retention is the retirement time in seconds since 1970, so the range
    // from 0 to `now` picks what has expired: with `now` at 1700000000, a record of 1699999000 is
    // found and one of 1700000100 is not. The chain stops at the first condition that cannot be
    // added, and the result tells the caller that the command is incomplete.
    bool const built = command.addField(QStringLiteral("RecordType"), recordType, NONE) &&
                       command.addField(QStringLiteral("RetentionType"), static_cast<unsigned>(Retention::eTimeBased),
                                        NONE) &&
                       command.addRange(QStringLiteral("Retention"), 0u, now, NONE);
    command.resultsPerPage(Retirement::PAGE_SIZE);
    // Limits the records handed out in one search, not the match count: retireExpired() compares
    // the reply's matches with the same round size to see whether more are waiting.
    command.maximumResults(round);
    command.addReturn(RETENTION_FIELDS);
    return built;
}

} // namespace

// The round size is both the limit on the results of one search and the mark against which the
// match count decides whether another round follows.
Retirement::Retirement() : muiRoundSize(DEFAULT_ROUND_SIZE) {}

QByteArray Retirement::repositoryRequest(std::uint32_t operation, unsigned char const* handle)
{
    // Four bytes of operation code and then the 32 bytes of the handle, 36 in all. The code is
    // written little-endian whatever the host's byte order: a value of 1 becomes 01 00 00 00.
    QByteArray data(36, '\0');
    qToLittleEndian<quint32>(operation, data.data());
    std::memcpy(data.data() + 4, handle, 32);
    return data;
}

// True when the text decodes from base64 to exactly 32 bytes that are not all zero. With padding,
// 32 bytes take 44 characters.
bool Retirement::isHandle(QString const& text)
{
    QByteArray const bytes = QByteArray::fromBase64(text.toLatin1());
    return bytes.size() == 32 && !isZero(reinterpret_cast<unsigned char const*>(bytes.constData()));
}

// Most fields fall back to a default when the result lacks them. Only those that tell one record
// from another of its type are required: the family id for a version, the instance and the backup
// flag for a snapshot. Without them the conversion fails, and getAllRecords() gives up the whole
// read.
bool Retirement::toRetentionRecord(RetentionRec& record, MdDb::Reply const& result)
{
    // Starts from an empty record, so nothing of an earlier use is left in the reserved bytes or
    // in fields that are not read here.
    record = RetentionRec();
    record.eRecordType = fieldNumber(result, QStringLiteral("RecordType"), 0);
    QString id;
    if (readField(id, result, QStringLiteral("ObjId"))) {
        QByteArray const bytes = QByteArray::fromBase64(id.toLatin1());
        // An id that decodes to fewer than 32 bytes leaves zeros at the end, and a longer one is
        // cut at 32, so the copy cannot run past the field.
        std::memcpy(record.aucObjId, bytes.constData(), std::min<std::size_t>(bytes.size(), sizeof(record.aucObjId)));
    }
    record.uiStoreId = fieldNumber(result, QStringLiteral("StoreId"), 0);
    record.ulEventSeqNum = fieldNumber64(result, QStringLiteral("EventSeqNum"));
    record.uiEventSeqNumIndex = fieldNumber(result, QStringLiteral("EventSeqNumIndex"), 0);
    record.uiRetention = fieldNumber(result, QStringLiteral("Retention"), 0);
    record.uiRetentionType = fieldNumber(result, QStringLiteral("RetentionType"), 0);
    record.uiRecoveryPointValue = fieldNumber(result, QStringLiteral("RecoveryPointValue"), 0);
    record.uiRecoveryPointUnits = fieldNumber(result, QStringLiteral("RecoveryPointUnits"), 0);
    record.uiRecoveryTime = fieldNumber(result, QStringLiteral("RecoveryTime"), 0);
    // The one field whose default is not 0.
    record.uiFilterType = fieldNumber(result, QStringLiteral("FilterType"), 1);
    record.uiStoreLocationId = fieldNumber(result, QStringLiteral("StoreLocationId"), 0);
    bool present = true;
    if (record.eRecordType == MdDbFields::eVersionRetention) {
        record.ulFamilyId = fieldNumber64(result, QStringLiteral("FamilyId"), &present);
        if (!present)
            return false;
    } else if (record.eRecordType == MdDbFields::eSnapshotRetention) {
        bool backup = false;
        record.uiInstance = fieldNumber(result, QStringLiteral("Instance"), 0, &present);
        // Here `backup` tells whether the field was there at all, while its value goes into the
        // record. A missing flag must not pass for "no backup", because retireSnapshotFiles()
        // would then leave the file records alone.
        record.bIsBackup = fieldNumber(result, QStringLiteral("IsBackup"), 0, &backup) != 0;
        if (!present || !backup)
            return false;
    }
    return true;
}

// Appends the results to `list` without clearing it, so a caller that uses one list for several
// rounds has to empty it in between. `matches` is the match count of the whole search and can be
// larger than the number of records read, which the search's maximum limits. `highestRetention`
// covers only the records read.
bool Retirement::getAllRecords(Quarn::LuceneChildManager& manager, Quarn::PagedList& list, unsigned& highestRetention,
                               unsigned& matches, MdDb::Command const& search, MdDb& index)
{
    RETIRE_TRACE(TraceVerbose, << "IN:" << "Retirement::getAllRecords" << search.toString());
    highestRetention = 0;
    matches = 0;
    // Held for the whole read, since fetching the pages of results is index work just as the
    // search is.
    Processing const processing(manager);
    MdDb::Reply reply;
    if (!index.searchCommand(reply, search, true)) {
        matches = reply.matches();
        // Every way out of the method after the search closes the index, so that the next search
        // starts afresh.
        index.closeIndex();
        return true;
    }
    matches = reply.matches();
    bool ok = true;
    while (ok && index.searchResultsLeft(reply) > 0) {
        QList<MdDb::Reply> results;
        if (!index.searchResultList(results, reply, true)) {
            RETIRE_TRACE(TraceAlways, << "Failed to read search results");
            ok = false;
            break;
        }
        // An empty page while results are still announced would otherwise keep the loop turning
        // for ever.
        if (results.isEmpty())
            break;
        for (MdDb::Reply const& result : results) {
            RetentionRec record;
            if (!toRetentionRecord(record, result)) {
                RETIRE_TRACE(TraceAlways, << "failed to convert retention results to record");
                ok = false;
                break;
            }
            // The raw 168 bytes go into the list, and nextRecord() accepts only entries of that
            // size.
            if (!list.write(&record, sizeof(record))) {
                RETIRE_TRACE(TraceAlways, << "Failed to write retention record to list");
                ok = false;
                break;
            }
            // For count-based records this is the number of versions to keep, which
            // retireVersions() relies on; the timed passes do not use it.
            highestRetention = std::max(highestRetention, record.uiRetention);
        }
    }
    // The loop can end without a failed read, for instance when no results are reported as left,
    // so the index is asked once more whether it is still valid before the list counts as
    // complete.
    if (ok && !index.isValid()) {
        RETIRE_TRACE(TraceAlways, << "Failed to read search results");
        ok = false;
    }
    index.closeIndex();
    return ok;
}

// Runs the version pass and then the snapshot pass. An error in the first does not keep the second
// from running, but either one makes the result false. A shutdown is not an error in itself.
bool Retirement::retireTimes(Quarn::LuceneChildManager& manager, MdDb& snapshot, MdDb& mainSnapshot, MdDb& version,
                             MdDb& fastRetention, MdDb& slowRetention)
{
    RETIRE_TRACE(TraceTesting, << "IN:retireTimes");
    RETIRE_TRACE(TraceTesting, << "committing indexes");
    // These are the three indexes that the passes delete from. Pending changes are committed first
    // so that the searches can take them into account; the slow retention index and the main
    // snapshot index are only searched here.
    for (MdDb* index : {&snapshot, &version, &fastRetention}) {
        Processing const processing(manager);
        index->commit();
    }
    // Taken once, so both passes use the same cut-off and a record that expires while they run
    // waits for the next pass. The cast holds up to 4294967295, which is also the latest
    // retirement time a record can have.
    unsigned const now = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    bool error = false;
    if (!manager.stopping() && !retireTimesVersion(manager, now, fastRetention, slowRetention, version))
        error = true;
    if (!manager.stopping() && !retireTimesSnapshot(manager, now, fastRetention, slowRetention, snapshot, mainSnapshot))
        error = true;
    if (manager.stopping())
        RETIRE_TRACE(TraceAlways, << "Shutdown received when retiring by time");
    else if (error)
        RETIRE_TRACE(TraceAlways, << "Error when retiring by time");
    return !error;
}

bool Retirement::retireTimesVersion(Quarn::LuceneChildManager& manager, unsigned now, MdDb& fastRetention,
                                    MdDb& slowRetention, MdDb& version)
{
    RETIRE_TRACE(TraceDebug, << "IN: retireTimesVersion");
    MdDb::Command search = slowRetention.command();
    expiredSearch(search, MdDbFields::eVersionRetention, now, muiRoundSize);
    // The version index fills both places, because retireTimesList() uses the last one for
    // snapshot records only.
    return retireExpired(manager, search, true, fastRetention, slowRetention, version, version);
}

bool Retirement::retireTimesSnapshot(Quarn::LuceneChildManager& manager, unsigned now, MdDb& fastRetention,
                                     MdDb& slowRetention, MdDb& snapshot, MdDb& mainSnapshot)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::retireTimesSnapshot");
    MdDb::Command search = slowRetention.command();
    // A search that lost one of its conditions would also match records that have not expired, and
    // these would then be retired. So nothing is searched when the command is incomplete.
    if (!expiredSearch(search, MdDbFields::eSnapshotRetention, now, muiRoundSize)) {
        RETIRE_TRACE(TraceAlways, << "Unable to construct command");
        return false;
    }
    // Deletes go to `snapshot`, while counting snapshots and finding neighbouring backups is done
    // in `mainSnapshot`.
    bool const result = retireExpired(manager, search, false, fastRetention, slowRetention, snapshot, mainSnapshot);
    RETIRE_TRACE(TraceDebug, << "OUT:" << "Retirement::retireTimesSnapshot" << result);
    return result;
}

// Repeats search, retire and commit until a search shows that its round covered all matches. With
// a round size of 1000 and 2500 expired records, each retired in its round, the searches match
// 2500, 1500 and 500, and the third round is the last. `versions` chooses the wording of the
// traces and how a shutdown during the read is reported; what happens to a record depends on its
// own type.
bool Retirement::retireExpired(Quarn::LuceneChildManager& manager, MdDb::Command const& search, bool versions,
                               MdDb& fastRetention, MdDb& slowRetention, MdDb& third, MdDb& fourth)
{
    Quarn::PagedList list = newList();
    while (!manager.stopping()) {
        unsigned highest = 0;
        unsigned matches = 0;
        if (!getAllRecords(manager, list, highest, matches, search, slowRetention)) {
            // For versions, a read that broke off because of a shutdown is reported as success.
            if (versions && manager.stopping())
                return true;
            RETIRE_TRACE(TraceAlways, << (versions ? "Failed to get expired version time records"
                                                   : "Failed to get expired snapshot time records"));
            return false;
        }
        if (matches == 0) {
            RETIRE_TRACE(TraceDebug, << (versions ? "No version time records to retire"
                                                  : "No snapshot time records to retire"));
            return true;
        }
        RETIRE_TRACE(TraceDebug, << "Got" << matches << "matches");
        unsigned retired = 0;
        bool const ok = retireTimesList(manager, list, fastRetention, slowRetention, third, fourth, &retired);
        {
            // Without a commit the next search could find the records just retired. It is done
            // even when the list failed, so that what was finished stays finished. The object
            // index comes before the retention index: if the work stops between the two, a
            // retention record is left that a later pass can find, and not an object entry that no
            // retention record leads to.
            Processing const processing(manager);
            third.commit();
            fastRetention.commit();
        }
        // getAllRecords() appends, so the records of this round would otherwise be gone through
        // again in the next.
        list.clear();
        if (!ok) {
            RETIRE_TRACE(TraceAlways, << (versions ? "Failed to retire version times list"
                                                   : "Failed to retire snapshot times list"));
            return false;
        }
        // `matches` was counted before this round retired anything, so a value within the round
        // size means that the round has seen all of them.
        if (matches <= muiRoundSize)
            return true;
        // A full round that retired nothing (every record retained, kept or
        // waiting for the repository) would only find the same records
        // again: the rest waits for the next pass.
        if (retired == 0) {
            RETIRE_TRACE(TraceAlways, << "Round of" << matches << "matches retired nothing, ending this pass");
            return true;
        }
    }
    return true;
}

// Goes through the list once and retires each record by its type. The first error ends the loop.
// The caller must commit the indexes afterwards, and `retired`, when given, holds the number of
// retention records really deleted.
bool Retirement::retireTimesList(Quarn::LuceneChildManager& manager, Quarn::PagedList& list, MdDb& deleteIndex,
                                 MdDb& countIndex, MdDb& third, MdDb& fourth, unsigned* retired)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::retireTimesList");
    if (retired != nullptr)
        *retired = 0;
    // The list has just been written to, so it must be set back to its front before it is read.
    if (!list.setPositionStart()) {
        RETIRE_TRACE(TraceAlways, << "Failed to rewind times list");
        return false;
    }
    bool error = false;
    while (!error && !manager.stopping()) {
        RetentionRec record;
        bool readError = false;
        if (!nextRecord(list, record, readError)) {
            if (readError) {
                RETIRE_TRACE(TraceAlways, << "Error reading retirement times records");
                error = true;
            }
            break;
        }
        // A retained object is passed over and its record stays. It does not count as retired,
        // which matters to the callers that compare the numbers.
        if (isRetained(record))
            continue;
        RETIRE_TRACE(TraceDebug, << "Record type" << record.eRecordType << "object id" << record.objectId());
        unsigned count = 0;
        // After a failure the loop condition ends the loop, either through `error` or because the
        // manager is stopping. Without a count it cannot be known whether the object is still in
        // use, so nothing is deleted.
        if (!getObjectRetentionCount(manager, count, record, countIndex)) {
            RETIRE_TRACE(TraceAlways, << "Failed to get retention record count");
            if (!manager.stopping())
                error = true;
            continue;
        }
        if (manager.stopping())
            break;
        // The record came from the list, but the index no longer finds it. Both retire methods
        // release an object only at a count of exactly 1, so at 0 no release is sent, and for a
        // version just the deletion of the retention record is tried.
        if (count == 0)
            RETIRE_TRACE(TraceAlways, << "Found orphaned retention record");
        bool deleted = false;
        if (record.eRecordType == MdDbFields::eSnapshotRetention) {
            if (!retireSnapshotRecord(manager, count, record, deleteIndex, third, fourth, &deleted)) {
                RETIRE_TRACE(TraceAlways, << "Failed to retire snapshot by time");
                if (!manager.stopping())
                    error = true;
            }
        } else if (!retireVersionRecord(manager, count, record, deleteIndex, third, &deleted)) {
            RETIRE_TRACE(TraceAlways, << "Failed to retire version by time");
            if (!manager.stopping())
                error = true;
        }
        // A retire method also returns true when it chose to keep a record, so `deleted` and not
        // the result is the sign of progress. retireExpired() uses the number to end a pass that
        // gets nowhere, and retireSnapshot() to queue its delete again.
        if (deleted && retired != nullptr)
            ++*retired;
    }
    return !error;
}

// Tells how many retention records still hold the object of `record`, that record included, so 1
// means that it is the last.
bool Retirement::getObjectRetentionCount(Quarn::LuceneChildManager& manager, unsigned& count,
                                         RetentionRec const& record, MdDb& index)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::getObjectRetentionCount");
    count = 0;
    MdDb::Command search = index.command();
    search.addField(QStringLiteral("RecordType"), static_cast<unsigned>(record.eRecordType), NONE);
    search.addField(QStringLiteral("ObjId"), record.objectId(), NONE);
    // A version is counted for its own event, so records of the same object id under another
    // sequence number do not hold it. Snapshots are counted by object id alone.
    if (record.eRecordType == MdDbFields::eVersionRetention)
        search.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(record.ulEventSeqNum), NONE);
    // Only the match count is needed, so no results are asked for.
    search.resultsPerPage(0);
    Processing const processing(manager);
    MdDb::Reply reply;
    if (!index.searchCommand(reply, search, true)) {
        RETIRE_TRACE(TraceAlways, << "Retention record count search failed" << search.toString());
        index.closeIndex();
        return false;
    }
    count = reply.matches();
    index.closeIndex();
    return true;
}

// Releases the object if this is its last retention record, then deletes the record. False means
// that the retention record could not be deleted; a record kept on purpose gives true with
// `deleted` left false.
bool Retirement::retireVersionRecord(Quarn::LuceneChildManager& manager, unsigned count, RetentionRec const& record,
                                     MdDb& deleteIndex, MdDb& version, bool* deleted)
{
    // The pointer may be null: retireVersions() does not ask for it.
    if (deleted != nullptr)
        *deleted = false;
    if (record.eRecordType != MdDbFields::eVersionRetention)
        RETIRE_TRACE(TraceAlways, << "Assertion failed:" << "MdDbFields::eVersionRetention == ptRec->eRecordType");
    QString const id = record.objectId();
    // Take an object with two retention records. When the first expires the count is 2, and only
    // that record goes; when the second expires and the count has dropped to 1, the object is
    // released as well.
    if (!manager.stopping() && count == 1) {
        // For a zero id retireRepositoryObject() sends nothing, logs the bad handle and returns
        // false, so its result says nothing here and the records are removed all the same.
        if (isZero(record.aucObjId)) {
            // Nothing of that name is in the repository: only the records go.
            retireRepositoryObject(manager, record.aucObjId);
        } else if (retireRepositoryObject(manager, record.aucObjId)) {
            RETIRE_TRACE(TraceDebug, << "Retired repository object" << id);
        } else {
            RETIRE_TRACE(TraceAlways, << "Failed to retire repository object object id" << id << record.uiStoreId);
            logEntry(eLogLevelFailure, QStringLiteral("Failed to retire repository object object id %1sin store id %2i"),
                     id, static_cast<unsigned>(record.uiStoreId));
            // Both records stay, so that the next pass asks again.
            return true;
        }
        RETIRE_TRACE(TraceVerbose, << "Retiring version object Id " << id);
        // Comes after the release: had the entry gone first and the repository refused, the object
        // would stay there with no catalogue entry to lead to it.
        if (deleteVersionObject(manager, version, id, record.ulEventSeqNum)) {
            RETIRE_TRACE(TraceDebug, << "Deleted version record" << id);
        } else {
            RETIRE_TRACE(TraceAlways, << "Failed to delete version repository object record from db");
            logEntry(eLogLevelFailure, QStringLiteral("Failed to retire object record for object id %1s"), id);
        }
    }
    // At a shutdown the retention record stays for a later pass; `deleted` is still false, so it
    // is not counted as retired.
    if (manager.stopping())
        return true;
    RETIRE_TRACE(TraceDebug, << "Deleting version retention record, retention id "
                             << static_cast<unsigned long long>(record.ulEventSeqNum) << ", index"
                             << record.uiEventSeqNumIndex << ", object id" << id);
    if (!Retention::deleteRecord(&manager, record, deleteIndex)) {
        RETIRE_TRACE(TraceAlways, << "Failed to delete version retention, retention id "
                                  << static_cast<unsigned long long>(record.ulEventSeqNum) << " index"
                                  << record.uiEventSeqNumIndex << ", object id" << id);
        return false;
    }
    RETIRE_TRACE(TraceTesting, << "Deleted version retention record" << id);
    if (deleted != nullptr)
        *deleted = true;
    return true;
}

// Deletes the entries of an object id in the version index. A sequence of 0 leaves out that
// condition, and the entries go whatever event they belong to.
bool Retirement::deleteVersionObject(Quarn::LuceneChildManager& manager, MdDb& version, QString const& objectId,
                                     std::uint64_t sequence)
{
    RETIRE_TRACE(TraceAlways, << "Delete repository object, id: " << objectId << "sequence"
                              << static_cast<unsigned long long>(sequence));
    MdDb::Command command = version.command();
    command.addField(QStringLiteral("ObjId"), objectId, NONE);
    if (sequence != 0)
        command.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(sequence), NONE);
    bool deleted = false;
    {
        Processing const processing(manager);
        deleted = version.deleteCommand(command);
    }
    if (deleted)
        RETIRE_TRACE(TraceDebug, << "Deleted repository object id " << objectId);
    else
        RETIRE_TRACE(TraceAlways, << "Failed to delete repository object id " << objectId);
    return deleted;
}

// Takes no Processing scope of its own; the callers hold one around it.
unsigned Retirement::countStoreSnapshots(std::uint32_t storeId, MdDb& index)
{
    MdDb::Command search = index.command();
    // The nested lists build "(user snapshot or snapshot) and this store". Without the inner list,
    // both record types would be required of the same entry, and nothing could match.
    search.mustContainClauseList();
    search.shouldContainClauseList();
    search.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eUserSnapshot), NONE);
    search.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eSnapshot), NONE);
    search.endClauseList();
    search.addField(QStringLiteral("StoreId"), static_cast<unsigned>(storeId), NONE);
    search.endClauseList();
    search.resultsPerPage(0);
    MdDb::Reply reply;
    if (!index.searchCommand(reply, search, true))
        RETIRE_TRACE(TraceAlways, << "search for number of snapshots for store" << storeId << "failed");
    index.closeIndex();
    // The callers take 0 or 1 to mean that the store's last snapshot is at stake and do not delete
    // it.
    return reply.matches();
}

// Finds the backups next to `instance` in the same store. With backups 3, 5 and 8 and instance 5,
// the ascending search from 5 gives 5 and 8, so `next` is 8; the descending search from 5 down to
// 0 gives 5 and 3, so `previous` is 3. Where there is no neighbour, the value stays equal to
// `instance`, and the callers test for just that.
bool Retirement::getStoreSnapshotsAndInstance(Quarn::LuceneChildManager& manager, unsigned& previous, unsigned& next,
                                              unsigned instance, MdDb& index, RetentionRec const& record)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::getStoreSnapshotsAndInstance");
    previous = instance;
    next = instance;
    // The two backup records from `low` to `high` in the order asked;
    // false when the search fails or finds nothing.
    auto backups = [&](QList<MdDb::Reply>& results, unsigned low, unsigned high, QString const& order,
                       char const* failure) {
        MdDb::Command search = index.command();
        search.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eSnapshot), NONE);
        search.addField(QStringLiteral("StoreId"), static_cast<unsigned>(record.uiStoreId), NONE);
        // Snapshots that are not backups have no file records, so they do not count as neighbours.
        search.addField(QStringLiteral("IsBackup"), true, NONE);
        search.addRange(QStringLiteral("Instance"), low, high, NONE);
        search.addSort(QStringLiteral("Instance"), order);
        // Two results are enough: the backup itself and its nearest neighbour in the order asked.
        search.resultsPerPage(2);
        search.maximumResults(2);
        search.addReturn(QStringLiteral("Instance"));
        RETIRE_TRACE(TraceDebug, << "search for backup records for store id" << record.uiStoreId << search.toString());
        Processing const processing(manager);
        MdDb::Reply reply;
        // The range includes `instance`, so the backup itself should be found at the least; no
        // match at all is treated as a failure.
        bool const found = index.searchCommand(reply, search, true) && reply.matches() > 0;
        if (!found) {
            RETIRE_TRACE(TraceAlways, << failure << record.uiStoreId);
            index.closeIndex();
            return false;
        }
        if (!index.searchResultList(results, reply, true)) {
            RETIRE_TRACE(TraceAlways, << "Failed to get result list");
            index.closeIndex();
            return false;
        }
        index.closeIndex();
        bool present = false;
        unsigned const first = results.isEmpty() ? 0 : fieldNumber(results[0], QStringLiteral("Instance"), 0, &present);
        if (!present) {
            RETIRE_TRACE(TraceAlways, << "Failed to get backup record");
            return false;
        }
        // The second result is a neighbour only if the first is the backup itself. If that has
        // gone, the first result is already another backup and the distances would be wrong.
        if (first != instance) {
            RETIRE_TRACE(TraceAlways, << "Backup record no longer exists");
            return false;
        }
        return true;
    };
    QList<MdDb::Reply> later;
    if (!backups(later, instance, HIGHEST_INSTANCE, Quarn::LuceneComm::SORT_INT,
                 "Next backup record search failed for store:"))
        return false;
    // Only the backup itself was found, so it is the latest of its store and `next` stays equal to
    // `instance`.
    if (later.size() < 2) {
        RETIRE_TRACE(TraceDebug, << "No next backup record");
    } else {
        bool present = false;
        unsigned const value = fieldNumber(later[1], QStringLiteral("Instance"), 0, &present);
        if (!present) {
            RETIRE_TRACE(TraceAlways, << "Failed to get next backup record");
            return false;
        }
        next = value;
    }
    QList<MdDb::Reply> earlier;
    // The reversed order puts `instance` first here too, so the same check holds and the second
    // result is the nearest earlier backup.
    if (!backups(earlier, 0, instance, Quarn::LuceneComm::SORT_INT + Quarn::LuceneComm::SORT_REVERSE,
                 "previous backup record search failed for store:"))
        return false;
    if (earlier.size() >= 2) {
        bool present = false;
        unsigned const value = fieldNumber(earlier[1], QStringLiteral("Instance"), 0, &present);
        if (present)
            previous = value;
    }
    return index.isValid();
}

// Deletes the file records that only this backup needs. The neighbours are looked up in
// `searchIndex` and the deletion goes to `deleteIndex`. It is a success without a deletion when
// the snapshot is no backup or is the store's latest.
bool Retirement::retireSnapshotFiles(Quarn::LuceneChildManager& manager, MdDb& searchIndex, MdDb& deleteIndex,
                                     RetentionRec const& record)
{
    RETIRE_TRACE(TraceDebug, << "IN: retireSnapshotFiles");
    if (!record.bIsBackup) {
        RETIRE_TRACE(TraceVerbose, << "Snapshot has no file entries");
        return true;
    }
    unsigned previous = 0;
    unsigned next = 0;
    if (!getStoreSnapshotsAndInstance(manager, previous, next, record.uiInstance, searchIndex, record)) {
        RETIRE_TRACE(TraceAlways, << "Failed to get snapshot instance list for store" << record.uiStoreId);
        return false;
    }
    // With no later backup there is no upper end for the range, and the files of the latest backup
    // stay.
    if (next == record.uiInstance) {
        RETIRE_TRACE(TraceVerbose, << "Last Backup snapshot do not remove files");
        return true;
    }
    MdDb::Command command = deleteIndex.command();
    command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eFileLife), NONE);
    command.addField(QStringLiteral("StoreId"), static_cast<unsigned>(record.uiStoreId), NONE);
    // With no earlier backup nothing older needs the files, so the end alone decides: for backups
    // 5 and 8, retiring 5 deletes the records that end from 0 to 8.
    if (previous == record.uiInstance) {
        command.addRange(QStringLiteral("EndInstance"), 0u, next, NONE);
    } else {
        // With backups 3, 5 and 8, retiring 5 deletes the records that were both born and ended
        // within 4 to 8. A file born at 3 or before belongs to backup 3 as well and stays, and so
        // does one that ends after 8.
        command.addRange(QStringLiteral("BornInstance"), previous + 1, next, NONE);
        command.addRange(QStringLiteral("EndInstance"), previous + 1, next, NONE);
    }
    bool deleted = false;
    {
        Processing const processing(manager);
        deleted = deleteIndex.deleteCommand(command);
    }
    if (!deleted)
        RETIRE_TRACE(TraceAlways, << "Failed to delete snapshot file records" << command.toString());
    RETIRE_TRACE(TraceDebug, << "OUT: retireSnapshotFiles ," << deleted);
    return deleted;
}

// Retires a snapshot in a fixed order: release in the repository, file records, snapshot entry,
// retention record. With a count other than 1 just the last step is done. `deleted` is set only
// when the retention record has gone, so a true result alone does not mean that anything was
// removed.
bool Retirement::retireSnapshotRecord(Quarn::LuceneChildManager& manager, unsigned count, RetentionRec const& record,
                                      MdDb& deleteIndex, MdDb& snapshot, MdDb& mainSnapshot, bool* deleted)
{
    if (deleted != nullptr)
        *deleted = false;
    if (record.eRecordType != MdDbFields::eSnapshotRetention)
        RETIRE_TRACE(TraceAlways, << "Assertion failed:" << "MdDbFields::eSnapshotRetention == ptRec->eRecordType");
    unsigned snapshots = 0;
    {
        Processing const processing(manager);
        snapshots = countStoreSnapshots(record.uiStoreId, mainSnapshot);
    }
    // The last snapshot of a store stays together with its retention record, however long ago it
    // expired, and the next pass looks at it again. User snapshots count here as well as backups.
    if (snapshots <= 1) {
        logEntry(eLogLevelNotice, QStringLiteral("Last snapshot for store id %1i will not be deleted"),
                 static_cast<unsigned>(record.uiStoreId));
        return true;
    }
    QString const id = record.objectId();
    bool failed = false;
    if (count == 1) {
        if (!manager.stopping()) {
            // The release goes first, because after a refusal the catalogue entries are still
            // needed to try again.
            if (retireRepositoryObject(manager, record.aucObjId)) {
                logEntry(eLogLevelNotice, QStringLiteral("Retired snapshot record for store id %1i,"),
                         static_cast<unsigned>(record.uiStoreId));
            } else {
                RETIRE_TRACE(TraceAlways, << "Failed to send object retirement message");
                logEntry(eLogLevelFailure,
                         QStringLiteral("Failed to retire repository object object id %1sin store id %2i"), id,
                         static_cast<unsigned>(record.uiStoreId));
                // The snapshot's records stay for the next pass, unless no
                // repository object can have that id.
                if (!isZero(record.aucObjId))
                    return true;
            }
        }
        RETIRE_TRACE(TraceVerbose, << "Retiring snapshot object Id " << id);
        if (manager.stopping())
            return true;
        // The file records must go before the snapshot's own entry: getStoreSnapshotsAndInstance()
        // has to find that entry first in its results and fails without it.
        if (retireSnapshotFiles(manager, mainSnapshot, snapshot, record)) {
            RETIRE_TRACE(TraceAlways, << "Delete snapshot object, id: " << id);
            MdDb::Command command = snapshot.command();
            // The same nested form as in countStoreSnapshots(): either snapshot type, and in
            // addition this object id in this store.
            command.mustContainClauseList();
            command.shouldContainClauseList();
            command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eUserSnapshot), NONE);
            command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eSnapshot), NONE);
            command.endClauseList();
            command.addField(QStringLiteral("ObjId"), id, NONE);
            command.addField(QStringLiteral("StoreId"), static_cast<unsigned>(record.uiStoreId), NONE);
            command.endClauseList();
            // Lasts to the end of the block and so covers the commit as well as the delete.
            Processing const processing(manager);
            if (snapshot.deleteCommand(command)) {
                // Committed at once and not at the end of the round, so that the snapshot count
                // for the next record in the list can take this deletion into account before the
                // last-snapshot check.
                snapshot.commit();
            } else {
                RETIRE_TRACE(TraceAlways, << "Failed to delete snapshot record, id " << id);
                logEntry(eLogLevelFailure, QStringLiteral("Failed to retire snapshot record for store id %1i,snapshot id %2s"),
                         static_cast<unsigned>(record.uiStoreId), id);
            }
        } else {
            RETIRE_TRACE(TraceAlways, << "Failed to retire snapshot files");
            logEntry(eLogLevelFailure,
                     QStringLiteral("Failed to retire db snapshot records for store id %1i,snapshot id %2s"),
                     static_cast<unsigned>(record.uiStoreId), id);
            failed = true;
        }
    }
    // Reached for a count above 1 too: other records still hold the snapshot, and only this one's
    // claim to it ends.
    if (!manager.stopping()) {
        RETIRE_TRACE(TraceDebug, << "Deleting snapshot retention record, retention id "
                                 << static_cast<unsigned long long>(record.ulEventSeqNum) << record.uiEventSeqNumIndex
                                 << id);
        if (Retention::deleteRecord(&manager, record, deleteIndex)) {
            if (deleted != nullptr)
                *deleted = true;
        } else {
            RETIRE_TRACE(TraceAlways, << "Failed to delete snapshot retention, retention id "
                                      << static_cast<unsigned long long>(record.ulEventSeqNum)
                                      << record.uiEventSeqNumIndex << id);
            failed = true;
        }
    }
    return !failed;
}

// Sends one request and blocks until its reply comes or the time limit passes. True means that the
// repository answered with success; a failed send, no reply in time and a refusal all give false,
// and the callers cannot tell them apart. The callers here hold no Processing scope while they
// wait.
bool Retirement::sendRepositoryRequest(Quarn::LuceneChildManager& manager, QByteArray const& data)
{
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("msg_data"), data, Quarn::XmlList::eSetModify);
    // Registered before the request goes, so the answer cannot pass by; a
    // cookie of its own, so that a late answer to an earlier request that
    // was given up on is not taken for this one's.
    QString const cookie = QStringLiteral("retire-%1").arg(++gRequests);
    // Accepts only a reply with this name and this cookie. The counter behind the cookies is
    // atomic and raised before use, so the first is retire-1 and two threads cannot get the same
    // one.
    Quarn::ChildManager::ConditionMsgWithCookie answer(manager, REPOSITORY_REPLY, cookie);
    Quarn::Msg request(Quarn::MsgAddress(Quarn::Context::machineName(), STORE_CONTEXT, STORE_CONTEXT),
                       REPOSITORY_REQUEST, body);
    request.setCookie(cookie);
    if (!request.send(true)) {
        RETIRE_TRACE(TraceAlways, << "Failed to send object release message");
        return false;
    }
    RETIRE_TRACE(TraceDebug, << "Waiting for repository message reply");
    Quarn::Msg::wait(answer, REPLY_LIMIT_SECONDS);
    Quarn::Msg const& reply = answer.message();
    // Starts as false, so a reply that does not carry the value counts as a refusal.
    bool success = false;
    // When the wait runs out there is no valid message to read, so this test is what catches the
    // time limit.
    if (!reply.isValid() || reply.name() != REPOSITORY_REPLY) {
        RETIRE_TRACE(TraceAlways, << "No repository message reply within" << REPLY_LIMIT_SECONDS << "seconds");
        return false;
    }
    reply.body().get(success, QStringLiteral("msg_success"));
    return success;
}

// Needs a pointer to 32 bytes. True means that the repository has confirmed the release, not
// merely that the request went out.
bool Retirement::retireRepositoryObject(Quarn::LuceneChildManager& manager, unsigned char const* objectId)
{
    if (isZero(objectId)) {
        RETIRE_TRACE(TraceAlways, << "Mds trying to retire bad object handle");
        logEntry(eLogLevelFailure, QStringLiteral("Metadata Store attempting to retire bad object handle"));
        return false;
    }
    RETIRE_TRACE(TraceDebug, << "Sending repository object retire message");
    return sendRepositoryRequest(manager, repositoryRequest(eReleaseObject, objectId));
}

// Count-based retirement for one file family in one store: finds its version retention records,
// takes the largest Retention among them as the number to keep, and retires the oldest beyond
// that.
bool Retirement::retireVersions(Quarn::LuceneChildManager& manager, std::uint32_t storeId, std::uint64_t familyId,
                                std::uint64_t highestSequence, MdDb& version, MdDb& searchIndex, MdDb& deleteIndex)
{
    MdDb::Command search = searchIndex.command();
    search.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersionRetention), NONE);
    // Versions with a sequence number above `highestSequence` are neither counted nor retired.
    search.addRange(QStringLiteral("EventSeqNum"), 0ull, static_cast<unsigned long long>(highestSequence), NONE);
    search.addField(QStringLiteral("StoreId"), static_cast<unsigned>(storeId), NONE);
    search.addField(QStringLiteral("FamilyId"), static_cast<unsigned long long>(familyId), NONE);
    search.resultsPerPage(COUNT_PAGE);
    search.maximumResults(DEFAULT_ROUND_SIZE);
    search.addReturn(RETENTION_FIELDS);
    RETIRE_TRACE(TraceDebug, << "search for retention records " << search.toString());
    // Oldest first: by event sequence number, then by the index within the event. The loop below
    // retires from the front, so this order is what protects the newest versions.
    auto const order = [](Quarn::Extent const& first, Quarn::Extent const& second) {
        RetentionRec a;
        RetentionRec b;
        // The bytes are copied into real records for alignment, and an entry shorter than a record
        // leaves the remaining fields at their defaults.
        std::memcpy(&a, first.data(), std::min<std::size_t>(first.size(), sizeof(a)));
        std::memcpy(&b, second.data(), std::min<std::size_t>(second.size(), sizeof(b)));
        if (a.ulEventSeqNum != b.ulEventSeqNum)
            return a.ulEventSeqNum < b.ulEventSeqNum ? Quarn::PagedList::eCompareLess
                                                     : Quarn::PagedList::eCompareGreater;
        if (a.uiEventSeqNumIndex != b.uiEventSeqNumIndex)
            return a.uiEventSeqNumIndex < b.uiEventSeqNumIndex ? Quarn::PagedList::eCompareLess
                                                               : Quarn::PagedList::eCompareGreater;
        return Quarn::PagedList::eCompareEqual;
    };
    // Two entries are the same when their object ids are: the id takes the 32 bytes after the
    // 4-byte record type, hence the offset 4 and the least size 36.
    auto const same = [](Quarn::Extent const& first, Quarn::Extent const& second) {
        return first.size() >= 36 && second.size() >= 36 &&
               std::memcmp(static_cast<char const*>(first.data()) + 4, static_cast<char const*>(second.data()) + 4,
                           32) == 0;
    };
    Quarn::PagedList list(order, same, LIST_PAGE, PAGE_MEMORY);
    unsigned keep = 0;
    unsigned matches = 0;
    if (!getAllRecords(manager, list, keep, matches, search, searchIndex)) {
        RETIRE_TRACE(TraceAlways, << "Failed to get all versions in retire");
        return true;
    }
    // Also protects the unsigned subtraction below, which would wrap round to a huge number if
    // `keep` were larger.
    if (matches <= keep)
        return true;
    RETIRE_TRACE(TraceDebug, << "Have " << matches << " versions, maximum number of versions to keep is " << keep);
    if (!list.setPositionStart()) {
        RETIRE_TRACE(TraceAlways, << "Failed to rewind version list");
        return false;
    }
    if (!list.sort()) {
        RETIRE_TRACE(TraceAlways, << "Failed to sort version list by retention id");
        return false;
    }
    // Sorting does not promise a position, so the list is set back to its front again and the
    // first read gives the oldest version.
    if (!list.setPositionStart()) {
        RETIRE_TRACE(TraceAlways, << "Failed to rewind version list(2)");
        return false;
    }
    // With 7 matches and 5 to keep, 2 remain to be deleted, and these are the two oldest.
    unsigned remaining = matches - keep;
    // One version stays even when the number to keep is 0: 4 matches give 3 deletions. `matches`
    // is at least 1 here, so the value cannot fall below 0.
    if (keep == 0)
        --remaining;
    RETIRE_TRACE(TraceDebug, << "deleting " << remaining << " versions, " << "matches: " << matches
                             << ", highest retention: " << keep);
    bool result = true;
    while (remaining > 0 && result) {
        RETIRE_TRACE(TraceDebug, << "Deleting " << remaining << " versions");
        RetentionRec record;
        bool readError = false;
        // Unlike in the timed passes, the end of the list is a failure here, because `remaining`
        // says that more records should follow.
        if (!nextRecord(list, record, readError)) {
            RETIRE_TRACE(TraceAlways, << (readError ? "Error reading version records"
                                                    : "Prematurely finished reading version records"));
            return false;
        }
        RETIRE_TRACE(TraceDebug, << "Got retention record, check for object reference count");
        unsigned count = 0;
        if (!getObjectRetentionCount(manager, count, record, searchIndex)) {
            RETIRE_TRACE(TraceAlways, << "Failed to get retention record count");
            return false;
        }
        // A version kept because the repository did not release it gives true and still uses up
        // one of `remaining`; no newer version is taken in its place.
        result = retireVersionRecord(manager, count, record, deleteIndex, version);
        --remaining;
    }
    return result;
}

// Looks up the object id in the table last given to setRetainedObjects(), as the text that
// objectId() makes of it, so the table's keys must have that same form.
bool Retirement::isRetained(RetentionRec const& record) const
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::isRetained");
    QString const id = record.objectId();
    if (!mtRetained.contains(id))
        return false;
    RETIRE_TRACE(TraceDebug, << (record.eRecordType == MdDbFields::eSnapshotRetention ? "Snapshot" : "version")
                             << "object id:" << id << "is retained");
    return true;
}

void Retirement::setRetainedObjects(RetainedTable const& table)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::setRetainedObjects");
    // Replaces the whole table: an object missing from the new one is no longer retained.
    mtRetained = table;
}

// Removes one snapshot on request, whether or not its time has come, for the search has no
// condition on Retention. `replayId` is matched against the record's store id. `queue` set to true
// with a true result means that the snapshot could not go yet and the caller should ask again
// later.
bool Retirement::retireSnapshot(bool& queue, Quarn::LuceneChildManager& manager, std::uint32_t replayId,
                                QString const& snapshotHandle, MdDb& fastRetention, MdDb& slowRetention,
                                MdDb& snapshot, MdDb& mainSnapshot)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::retireSnapshot" << "Replay id:" << replayId << "snapshot handle"
                             << snapshotHandle);
    queue = false;
    MdDb::Command search = slowRetention.command();
    bool const built =
        search.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eSnapshotRetention), NONE) &&
        search.addField(QStringLiteral("ObjId"), snapshotHandle, NONE) &&
        search.addField(QStringLiteral("StoreId"), static_cast<unsigned>(replayId), NONE);
    if (!built) {
        RETIRE_TRACE(TraceAlways, << "Unable to construct snapshot retirement command," << replayId << snapshotHandle);
        return false;
    }
    search.resultsPerPage(PAGE_SIZE);
    search.maximumResults(muiRoundSize);
    search.addReturn(RETENTION_FIELDS);
    bool failed = false;
    while (!failed && !queue && !manager.stopping()) {
        // A fresh list for each round, so nothing has to be cleared.
        Quarn::PagedList list = newList();
        unsigned highest = 0;
        unsigned matches = 0;
        if (!getAllRecords(manager, list, highest, matches, search, slowRetention)) {
            RETIRE_TRACE(TraceAlways, << "Failed to get expired snapshot time records");
            failed = !manager.stopping();
            break;
        }
        // With no retention record left there is nothing more to do, and this counts as success,
        // also on the first round.
        if (matches == 0) {
            RETIRE_TRACE(TraceDebug, << "No snapshot time records to retire");
            break;
        }
        RETIRE_TRACE(TraceDebug, << "Got" << matches << "retention record matches");
        if (!list.setPositionStart()) {
            RETIRE_TRACE(TraceAlways, << "Failed to rewind times list");
            failed = true;
            break;
        }
        // All matches share the object id and the store, so the first record can stand for them in
        // the checks that follow.
        RetentionRec first;
        bool readError = false;
        if (!nextRecord(list, first, readError)) {
            RETIRE_TRACE(TraceAlways, << "Error reading retirement times records" << list.lastError());
            failed = true;
            break;
        }
        unsigned snapshots = 0;
        {
            Processing const processing(manager);
            snapshots = countStoreSnapshots(first.uiStoreId, mainSnapshot);
        }
        // Checked before anything is retired: retireSnapshotRecord() would keep a last snapshot
        // too, but here the caller has to learn that the request is still open.
        if (snapshots <= 1) {
            logEntry(eLogLevelNotice, QStringLiteral("Deletion of last snapshot for store id %1i will be queued"),
                     static_cast<unsigned>(first.uiStoreId));
            queue = true;
            break;
        }
        if (first.bIsBackup) {
            unsigned previous = 0;
            unsigned next = 0;
            if (!getStoreSnapshotsAndInstance(manager, previous, next, first.uiInstance, mainSnapshot, first)) {
                RETIRE_TRACE(TraceAlways, << "Failed to get snapshot instance list for store" << first.uiStoreId);
                failed = true;
                break;
            }
            // Stricter than the timed pass, which retires the latest backup but leaves its file
            // records. On request the deletion waits until a later backup exists, so that the
            // files can go with the snapshot.
            if (next == first.uiInstance) {
                RETIRE_TRACE(TraceVerbose, << "Last Backup snapshot do not remove files");
                logEntry(eLogLevelNotice,
                         QStringLiteral("Deletion of latest snapshot for store id %1i will be queued"),
                         static_cast<unsigned>(first.uiStoreId));
                queue = true;
                break;
            }
        }
        unsigned retired = 0;
        if (!retireTimesList(manager, list, fastRetention, slowRetention, snapshot, mainSnapshot, &retired)) {
            RETIRE_TRACE(TraceAlways, << "Failed to retire snapshot times list");
            failed = true;
            break;
        }
        {
            // Needed before the next round's search, and done before the check below, so that
            // records already retired are settled even if the rest is queued.
            Processing const processing(manager);
            snapshot.commit();
            fastRetention.commit();
        }
        // A record kept (its release could not be handed on) keeps the
        // snapshot: the delete waits for the next pass.
        if (retired < std::min(matches, muiRoundSize)) {
            RETIRE_TRACE(TraceAlways, << "Snapshot" << snapshotHandle << "kept" << std::min(matches, muiRoundSize) - retired
                                      << "retention records, delete queued again");
            queue = true;
            break;
        }
        if (matches <= muiRoundSize)
            break;
    }
    return !failed;
}

// Deletes the store's records from the retention, snapshot and version indexes and only then has
// the repository delete the store. `replayId` serves as the store id in the indexes.
bool Retirement::retireStore(std::uint32_t replayId, QString const& storeHandle, Quarn::LuceneChildManager& manager,
                             MdDb& snapshot, MdDb& version, MdDb& fastRetention, std::uint32_t storeLocationId)
{
    RETIRE_TRACE(TraceDebug, << "IN:" << "Retirement::retireStore" << "replay:" << replayId << "handle:" << storeHandle);
    bool failed = false;
    // Runs once; the loop is there so that a break from any step leads to the one log entry at the
    // end.
    do {
        {
            // The inner block ends the scope before the request to the repository, so the wait for
            // its reply is not counted as index work. A break out of the block ends it as well.
            Processing const processing(manager);
            if (!Retention::deleteStoreRecords(replayId, fastRetention, storeLocationId)) {
                RETIRE_TRACE(TraceAlways, << "Failed to delete retention records," << "replay id:" << replayId);
                failed = true;
                break;
            }
            // A failure here does not stop the attempt on the version index, but the check after
            // the block then keeps the repository's store from being deleted.
            if (!Retention::deleteStoreRecords(replayId, snapshot, storeLocationId)) {
                RETIRE_TRACE(TraceAlways, << "Failed to delete snapshot records," << "replay id:" << replayId);
                failed = true;
            }
            if (!Retention::deleteStoreRecords(replayId, version, storeLocationId)) {
                RETIRE_TRACE(TraceAlways, << "Failed to delete version records," << "replay id:" << replayId);
                failed = true;
                break;
            }
        }
        if (failed)
            break;
        QByteArray const handle = QByteArray::fromBase64(storeHandle.toLatin1());
        unsigned char bytes[32] = {};
        // A handle that decodes to fewer than 32 bytes is filled up with zeros and a longer one is
        // cut, as in toRetentionRecord().
        std::memcpy(bytes, handle.constData(), std::min<std::size_t>(handle.size(), sizeof(bytes)));
        RETIRE_TRACE(TraceDebug, << "Sending repository store delete message, replay" << replayId);
        // Sent only when all three indexes gave up their records, so that the catalogue does not
        // go on listing objects of a store the repository has already deleted.
        if (!sendRepositoryRequest(manager, repositoryRequest(eDeleteStore, bytes))) {
            RETIRE_TRACE(TraceAlways, << "Failed to send store delete message, replsy" << replayId);
            failed = true;
        }
    } while (false);
    if (failed) {
        Quarn::Log* const log = Quarn::Context::logging();
        if (log != nullptr) {
            log->initialiseMessage(LOG_SOURCE, eLogLevelFailure, Quarn::Log::Attributes())
                << QStringLiteral("Metadata Store store delete failed, replay id %1i") << static_cast<unsigned>(replayId);
            log->sendMessage();
        }
    }
    return !failed;
}
