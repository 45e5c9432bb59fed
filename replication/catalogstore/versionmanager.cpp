/*
 * Records each file version event in two search indexes, one for version records and one for
 * retention records, and retires what newer versions replace. connect opens a write and a search
 * handle for both indexes; createVersion then finds the family of the event's previous object,
 * decides whether the event counts, and writes the version record followed by the retention
 * records. In queued mode the writes wait for commitAll, so the pending map stands in for versions
 * that a search cannot find yet, and every queued add is tied to its event's position in the
 * batch. commitAll uses those ties to single out events whose records were refused, which
 * takeRefusedEvents hands over. retireVersions repeats the family lookup to find which older
 * versions may go.
 */
#include "replication/catalogstore/versionmanager.h"

#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/retention.h"
#include "replication/catalogstore/retirement/retirement.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/trace.h"

#include <QTime>

#include <boost/make_shared.hpp>

#include <algorithm>

#define VM_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");

// Without a logging object in the context the entry is dropped silently, so callers need no check
// of their own.
void logEntry(LogLevelE level, QString const& text, Quarn::Log::Attributes const& attributes = {})
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(LOG_SOURCE, level, attributes) << text;
    log->sendMessage();
}

QString now()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz"));
}

// Raises the owner's count of index operations in progress for one scope.
class Busy {
public:
    // The owner is dereferenced here and again in the destructor, so it must not be null and must
    // outlive the scope. The destructor lowers the count on early returns too, and copying is
    // forbidden because a copy would lower it twice.
    explicit Busy(Quarn::LuceneChildManager* owner) : mpoOwner(owner) { mpoOwner->processingLucene(true); }
    ~Busy() { mpoOwner->processingLucene(false); }
    Busy(Busy const&) = delete;
    Busy& operator=(Busy const&) = delete;

private:
    Quarn::LuceneChildManager* mpoOwner;
};

} // namespace

// Opens nothing: the indexes stay unusable until connect succeeds.
VersionManager::VersionManager(Quarn::LuceneChildManager* owner) : mpoOwner(owner), mbConnected(false)
{
    VM_TRACE(TraceDebug, << "IN/OUT:constructor");
}

VersionManager::~VersionManager()
{
    disconnect();
}

// Opens all four index handles or none. Calling it again while connected returns true without
// reopening anything.
bool VersionManager::connect()
{
    VM_TRACE(TraceDebug, << "IN:connect");
    // Cleared ahead of the early return, so a call on a manager that is already connected also
    // forgets an earlier refusal.
    mbServerRefused = false;
    if (mbConnected)
        return true;
    mpoCondition = boost::make_shared<Quarn::ChildManager::ConditionDone>(*mpoOwner);
    struct StepS {
        MdDb* index;
        unsigned kind;
        char const* failure;
    };
    StepS const steps[] = {
        {&moVersionDb, eVersionDb, "Version manager invalid fast database"},
        {&moVersionSearchDb, eMultiVersionDb, "Version manager invalid slow database"},
        {&moRetentionDb, eFastRetentionDb, "Version manager invalid retention database"},
        {&moRetentionSearchDb, eSlowRetentionDb, "Version manager invalid retention database"},
    };
    for (StepS const& step : steps) {
        if (step.index->indexAndPort(mpoCondition, MdDbIndexConfig(), step.kind))
            continue;
        VM_TRACE(TraceAlways, << step.failure);
        // Goes through the whole table, not just the handles before the failed one. disconnect()
        // could not do this, as it returns at once while mbConnected is still false.
        for (StepS const& made : steps)
            made.index->disconnect();
        mpoCondition.reset();
        logEntry(eLogLevelFailure, QString::fromLatin1(step.failure));
        return false;
    }
    mbConnected = true;
    return mbConnected;
}

// Does nothing unless connect completed, so the destructor may call it after an explicit
// disconnect or a failed connect.
void VersionManager::disconnect()
{
    if (!mbConnected)
        return;
    moVersionDb.disconnect();
    moVersionSearchDb.disconnect();
    moRetentionDb.disconnect();
    moRetentionSearchDb.disconnect();
    mbConnected = false;
}

// Fills the caller's command through the record object, and reports failure when the composed
// metadata is not usable. The command may be partly filled by then and should not be sent.
bool VersionManager::createVersionCommand(Quarn::LuceneComm::Command& command, VersionEvent& event, MdRules& rules,
                                          unsigned long long familyId)
{
    VersionDbRecord record(command, event, rules, familyId);
    record.compose();
    if (!record.metadataOk()) {
        VM_TRACE(TraceAlways, << "Failed to create version object db command" << event.objId() << event.prevObjId()
                              << familyId);
        return false;
    }
    return true;
}

// Store 3 and object "ab" give "3:ab". The number holds no colon, so the first one always ends the
// store part and two different pairs cannot share a key.
QString VersionManager::pendingKey(unsigned int storeId, QString const& objectId)
{
    return QString::number(storeId) + QLatin1Char(':') + objectId;
}

// Sends the version record and, only on success, copies the command into the caller's record. In
// queued mode, success means the add was queued; whether the server took it is known after
// commitAll.
bool VersionManager::writeObjectRecord(Quarn::LuceneComm::Command& record, VersionEvent& event,
                                       unsigned long long familyId, MdRules& rules)
{
    VM_TRACE(TraceVerbose, << "IN:writeObjectRecord object id " + event.objId() + ", previous " + event.prevObjId() +
                                  ", family id"
                           << familyId);
    Quarn::LuceneComm::Command& command = moVersionDb.command();
    // The command belongs to the index handle and is reused for every record, so it is emptied
    // before the next one is composed.
    command.clear();
    if (!createVersionCommand(command, event, rules, familyId))
        return false;
    VM_TRACE(TraceDebug, << "+++ Start send file version" << now() << "+++");
    bool added = false;
    {
        Busy const busy(mpoOwner);
        // When events are being written again, the record from the earlier attempt is deleted
        // first, matched by type, store, object and sequence, so that the event does not end up
        // with two. If the delete fails, nothing is added and mbServerRefused is set.
        if (mbReplacing) {
            Quarn::LuceneComm::Command written(MdDbFields().fieldOptions(eVersionDb));
            QString const none;
            written.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersion), none);
            written.addField(QStringLiteral("StoreId"), static_cast<unsigned>(event.storeId()), none);
            written.addField(QStringLiteral("ObjId"), event.objId(), none);
            written.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(event.sequence()), none);
            if (!moVersionDb.deleteCommand(written)) {
                VM_TRACE(TraceAlways, << "Failed to delete the version record written before, object id: " +
                                             event.objId());
                mbServerRefused = true;
                return false;
            }
        }
        if (!mbQueued) {
            added = moVersionDb.addCommand(command);
        } else {
            std::uint64_t sequence = 0;
            added = moVersionDb.addCommand(sequence, command);
            if (added) {
                // createVersion has just appended this event to the batch, so its position is the
                // last one: for the third event of a batch, 2.
                mtVersionAdds.insert(sequence, mtBatchEvents.size() - 1);
                // A later version of the same object overwrites the entry, so the map holds only
                // the newest one, which is what uniqueId must answer with.
                PendingS& newest = mtPending[pendingKey(event.storeId(), event.objId())];
                newest.familyId = familyId;
                newest.sequence = event.sequence();
                newest.path = event.fullPath();
                newest.resynced = event.eventType() == MdEvent::eVersionResync;
            }
        }
    }
    VM_TRACE(TraceDebug, << "+++ End send file version / start retention" << now() << "+++");
    if (!added) {
        VM_TRACE(TraceAlways,
                 << "Failed to add repository record, object id: " + event.objId() + ", prev id: " + event.prevObjId());
        return false;
    }
    record = command;
    return true;
}

// Finds the family and last state of the event's previous object. With nothing found, the event
// starts a family under its own sequence: event 50 gets family 50, but if its previous object
// belongs to family 12 it gets 12. All outputs are reset first, so callers can read them whatever
// found says.
void VersionManager::uniqueId(unsigned long long& familyId, bool& found, QString& lastPath, bool& previousResync,
                              unsigned long long& previousSequence, VersionEvent& event, int attempts)
{
    found = false;
    previousResync = false;
    previousSequence = 0;
    lastPath.clear();
    familyId = event.sequence();
    if (isNewObject(event)) {
        VM_TRACE(TraceVerbose, << "Creating brand new object");
        return;
    }
    if (mbQueued) {
        // The batch's own versions are not in the index yet; they are the
        // newest of their objects. Without one, a search of what was
        // committed is all there is to it: a commit would add nothing the
        // batch does not hold.
        auto const pending = mtPending.constFind(pendingKey(event.storeId(), event.prevObjId()));
        if (pending != mtPending.constEnd()) {
            familyId = pending->familyId;
            previousSequence = pending->sequence;
            previousResync = pending->resynced;
            lastPath = pending->path;
            found = true;
            return;
        }
        attempts = 1;
    }
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // The search fills locals, so a failed attempt cannot leave half an answer in the caller's
        // outputs.
        std::uint64_t family = 0;
        std::uint64_t sequence = 0;
        bool resynced = false;
        QString path;
        if (moVersionSearchDb.previousObjectInfo(family, resynced, sequence, path, event.storeId(),
                                                 event.prevObjId())) {
            familyId = family;
            previousSequence = sequence;
            previousResync = resynced;
            lastPath = path;
            found = true;
            return;
        }
        VM_TRACE(TraceNormal, << "Error getting/creating unique metadata id," << "attempt" << attempt << event.objId()
                              << event.prevObjId() << ", previous was resync" << resynced);
        familyId = event.sequence();
        // No commit follows the last attempt, since no search would profit from it. Two attempts
        // thus mean search, commit, search.
        if (attempt < attempts) {
            // A version written just before becomes searchable.
            Busy const busy(mpoOwner);
            moVersionDb.commit();
        }
    }
}

// Decides between eCreated and eDiscarded, and may change both the event and familyId on the way.
// It relies on found and lastPath as uniqueId left them.
int VersionManager::checkVersionEvent(unsigned long long& familyId, VersionEvent& event, MdRules& rules, bool found,
                                      QString const& lastPath)
{
    // Only stores of Windows file systems ignore letter case in paths.
    Qt::CaseSensitivity const sensitivity =
        rules.osType(event.storeId()) == 1 ? Qt::CaseInsensitive : Qt::CaseSensitive;
    bool const samePath = found && event.fullPath().compare(lastPath, sensitivity) == 0;
    if (event.eventType() == MdEvent::eVersionWeak) {
        VM_TRACE(TraceVerbose, << "Weak event path:" << event.fullPath() << "last family path" << lastPath);
        // A weak event continues the family only if the path is unchanged. For a previous path
        // /a/x and an event for /a/y, the event is marked as new and its own sequence replaces the
        // family just looked up.
        if (!samePath) {
            VM_TRACE(TraceNormal, << "Treating weak version as new");
            event.setTreatAsNew(true);
            familyId = event.sequence();
        }
    }
    VM_TRACE(TraceVerbose, << "event.filepath:" << event.fullPath() << "last family path:" << lastPath
                           << "current object id:" << event.objId() << ", previous:" << event.prevObjId()
                           << "event type:" << event.eventType());
    // A resync event is dropped only when its object is already known; the first one for an object
    // is still recorded.
    if (event.eventType() == MdEvent::eVersionResync && found && event.isSameObject()) {
        VM_TRACE(TraceTesting, << "Discarding previously seen versionresync event:" << event.objId());
        return eDiscarded;
    }
    // Same object under the same path means there is no new content to keep. If the path differs,
    // for example after a rename, the event goes on and gets a record.
    if (samePath && event.isSameObject() && !event.treatAsNew()) {
        VM_TRACE(TraceTesting, << "Discarding 'set attributes' version event, filename:" << event.fullPath()
                               << "object:" << event.objId());
        return eDiscarded;
    }
    return eCreated;
}

// Returns eDiscarded with nothing written, eCreated when both the version and its retention were
// written, or eFailed. retireByCount becomes true only if the retention includes a version count.
int VersionManager::createVersion(unsigned long long& familyId, bool& retireByCount, VersionEvent& event,
                                  MdRules& rules)
{
    VM_TRACE(TraceDebug, << "+++ Start create version" << now() << "+++");
    retireByCount = false;
    bool found = false;
    bool previousResync = false;
    unsigned long long previousSequence = 0;
    QString lastPath;
    uniqueId(familyId, found, lastPath, previousResync, previousSequence, event, 2);
    int result = checkVersionEvent(familyId, event, rules, found, lastPath);
    if (result != eDiscarded) {
        VM_TRACE(TraceVerbose, << "Got unique metadata id, " << "current object id " << event.objId()
                               << ", previous " << event.prevObjId() << ", family id" << familyId);
        // Must come before both writes, because they tie their queued adds to the last position of
        // this list. Discarded events never enter it.
        if (mbQueued)
            mtBatchEvents.append(event.record());
        Quarn::LuceneComm::Command record;
        if (!writeObjectRecord(record, event, familyId, rules)) {
            VM_TRACE(TraceAlways, << "Failed to write version record");
            result = eFailed;
        } else if (!writeRetention(event, familyId, rules, retireByCount)) {
            VM_TRACE(TraceAlways, << "Failed to write retention records");
            result = eFailed;
        } else {
            result = eCreated;
        }
    }
    VM_TRACE(TraceDebug, << "+++ End create version" << now() << "+++");
    return result;
}

// Writes the event's retention records under the family chosen by createVersion. When replacing,
// the retention record of this object and sequence is deleted first, and a failed delete stops the
// write and sets mbServerRefused.
bool VersionManager::writeRetention(VersionEvent& event, unsigned long long familyId, MdRules& rules,
                                    bool& retireByCount)
{
    VM_TRACE(TraceVerbose, << "IN:writeRetention");
    if (mbReplacing && !Retention::deleteRecord(mpoOwner, event.objectHandle(), MdDbFields::eVersionRetention,
                                                event.sequence(), moRetentionDb)) {
        mbServerRefused = true;
        return false;
    }
    Retention retention(mpoOwner, &event, &rules, &moRetentionDb, static_cast<std::uint64_t>(familyId));
    QList<std::uint64_t> queued;
    if (mbQueued)
        retention.queueAdds(&queued);
    bool const written = retention.writeRecords();
    // Done before the result is looked at, so adds queued ahead of a failure can still be traced
    // to their event.
    for (std::uint64_t const sequence : queued)
        mtRetentionAdds.insert(sequence, mtBatchEvents.size() - 1);
    if (!written) {
        VM_TRACE(TraceAlways, << "Failed to add retention record, object id:" << event.objId() << ", prev id: "
                              << event.prevObjId());
        return false;
    }
    retireByCount = retention.hasVersionCountRecord();
    return true;
}

// Retires what the event makes superfluous in its family. A new object has no earlier versions, so
// it succeeds at once, while a previous object that cannot be found is a failure.
bool VersionManager::retireVersions(VersionEvent& event)
{
    VM_TRACE(TraceVerbose, << "VersionEvent::retireVersions");
    if (isNewObject(event)) {
        VM_TRACE(TraceVerbose, << "Not looking for versions to retire for new object");
        return true;
    }
    unsigned long long familyId = 0;
    unsigned long long previousSequence = 0;
    bool found = false;
    bool previousResync = false;
    QString lastPath;
    // One attempt only: a miss is not followed by a commit and a second search.
    uniqueId(familyId, found, lastPath, previousResync, previousSequence, event, 1);
    if (!found) {
        VM_TRACE(TraceAlways, << "Failed to get unique id for previous object " + event.prevObjId());
        return false;
    }
    Retirement retirement;
    if (previousResync) {
        QString const previous = event.prevObjId();
        VM_TRACE(TraceNormal, << "Retiring versionresync record, object Id " + previous);
        // Kept in a local because the call below takes a raw pointer into its bytes, which must
        // stay alive until the call returns.
        QByteArray const handle = event.prevHandle();
        char const* failure = nullptr;
        // The chain stops at the first failure: the stored object goes first, then its version
        // record, then its retention record. The index records therefore remain if the object
        // could not be retired. A failure here is only logged as a warning, and the family's
        // retirement below still runs.
        if (!retirement.retireRepositoryObject(*mpoOwner, reinterpret_cast<unsigned char const*>(handle.constData())))
            failure = "Failed to send object retirement message,";
        else if (!retirement.deleteVersionObject(*mpoOwner, moVersionDb, previous, previousSequence))
            failure = "Failed to delete repository object record from db";
        else if (!Retention::deleteRecord(mpoOwner, handle, MdDbFields::eVersionRetention, previousSequence,
                                          moRetentionDb))
            failure = "Failed to delete retention record from db";
        if (failure != nullptr) {
            VM_TRACE(TraceAlways, << failure << "object id: " + previous);
            Quarn::Log::Attributes tags;
            Quarn::Log::addTagToList(tags, QStringLiteral("ObjId"), event.objId());
            Quarn::Log::addTagToList(tags, QStringLiteral("ObjPrevId"), previous);
            logEntry(eLogLevelWarning,
                     QStringLiteral("Could not delete versionresync records in database,search results may contain "
                                    "extra entries"),
                     tags);
        }
    }
    if (!retirement.retireVersions(*mpoOwner, event.storeId(), familyId, event.sequence(), moVersionDb,
                                   moRetentionSearchDb, moRetentionDb)) {
        VM_TRACE(TraceAlways, << "Version retention retirement failed");
        return false;
    }
    return true;
}

// Commits both indexes and, for a queued batch, settles which events were refused. A false result
// for a batch means none of its events counts as kept.
bool VersionManager::commitAll()
{
    VM_TRACE(TraceVerbose, << "IN:commitAll");
    bool result = true;
    bool confirmed = true;
    if (mbQueued) {
        // Both servers commit at once: a batch waits for the slower of the
        // two, not for one after the other.
        Busy const busy(mpoOwner);
        bool const versionSent = moVersionDb.isValid() && moVersionDb.startCommit();
        bool const retentionSent = moRetentionDb.isValid() && moRetentionDb.startCommit();
        confirmed = versionSent && moVersionDb.finishCommit();
        // finishCommit stands before confirmed in the expression so that it is called even when
        // the version index failed; a commit that was started is always finished.
        confirmed = retentionSent && moRetentionDb.finishCommit() && confirmed;
    } else {
        if (moVersionDb.isValid()) {
            Busy const busy(mpoOwner);
            confirmed = moVersionDb.commit();
            result = moVersionDb.isValid();
        }
        if (result && moRetentionDb.isValid()) {
            Busy const busy(mpoOwner);
            confirmed = moRetentionDb.commit() && confirmed;
            result = moRetentionDb.isValid();
        }
    }
    if (mbQueued) {
        // A batch is kept only when both servers confirmed its commit and
        // carried out every write of it; its events are written again
        // otherwise. Only the events of records the servers refused as
        // malformed, which they would refuse again, are given up.
        QList<qsizetype> refused;
        // The positions collected here point into mtBatchEvents, so this has to happen before the
        // batch is cleared below.
        collectRefused(moVersionDb.takeRefused(), mtVersionAdds, refused);
        collectRefused(moRetentionDb.takeRefused(), mtRetentionAdds, refused);
        result = result && confirmed && moVersionDb.isValid() && moRetentionDb.isValid();
        // An event can be refused in both indexes, or for several retention records, and must be
        // reported once: positions 2, 0, 2 become 0, 2. Sorting comes first because unique only
        // removes neighbours.
        std::sort(refused.begin(), refused.end());
        refused.erase(std::unique(refused.begin(), refused.end()), refused.end());
        if (result)
            for (qsizetype const index : refused)
                mtRefusedEvents.append(mtBatchEvents.at(index));
        // The batch is forgotten on failure as well as on success, so whoever writes the events
        // again needs its own copy of them.
        mtPending.clear();
        mtBatchEvents.clear();
        mtVersionAdds.clear();
        mtRetentionAdds.clear();
    }
    VM_TRACE(TraceVerbose, << "OUT:commitAll ," << result);
    return result;
}

// Turns refused add sequences into batch positions. Sequences with no entry in the map are
// skipped, and the range check keeps a position that matches no batch event, such as -1, from
// reaching the lookup in commitAll.
void VersionManager::collectRefused(QList<std::uint64_t> const& sequences,
                                    QHash<std::uint64_t, qsizetype> const& adds, QList<qsizetype>& refused) const
{
    for (std::uint64_t const sequence : sequences) {
        auto const add = adds.constFind(sequence);
        if (add != adds.constEnd() && *add >= 0 && *add < mtBatchEvents.size())
            refused.append(*add);
    }
}

// Hands over the refused events and leaves the list empty, so each is reported once. Until it is
// called, refusals from successive batches add up.
QList<QByteArray> VersionManager::takeRefusedEvents()
{
    QList<QByteArray> taken;
    taken.swap(mtRefusedEvents);
    return taken;
}
