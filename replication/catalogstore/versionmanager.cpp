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

#define VM_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const LOG_SOURCE = QStringLiteral("Catalogstore");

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
    explicit Busy(Quarn::LuceneChildManager* owner) : mpoOwner(owner) { mpoOwner->processingLucene(true); }
    ~Busy() { mpoOwner->processingLucene(false); }
    Busy(Busy const&) = delete;
    Busy& operator=(Busy const&) = delete;

private:
    Quarn::LuceneChildManager* mpoOwner;
};

} // namespace

VersionManager::VersionManager(Quarn::LuceneChildManager* owner) : mpoOwner(owner), mbConnected(false)
{
    VM_TRACE(TraceDebug, << "IN/OUT:constructor");
}

VersionManager::~VersionManager()
{
    disconnect();
}

bool VersionManager::connect()
{
    VM_TRACE(TraceDebug, << "IN:connect");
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
        for (StepS const& made : steps)
            made.index->disconnect();
        mpoCondition.reset();
        logEntry(eLogLevelFailure, QString::fromLatin1(step.failure));
        return false;
    }
    mbConnected = true;
    return mbConnected;
}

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

bool VersionManager::writeObjectRecord(Quarn::LuceneComm::Command& record, VersionEvent& event,
                                       unsigned long long familyId, MdRules& rules)
{
    VM_TRACE(TraceNormal, << "IN:writeObjectRecord object id " + event.objId() + ", previous " + event.prevObjId() +
                                 ", family id"
                          << familyId);
    Quarn::LuceneComm::Command& command = moVersionDb.command();
    command.clear();
    if (!createVersionCommand(command, event, rules, familyId))
        return false;
    VM_TRACE(TraceDebug, << "+++ Start send file version" << now() << "+++");
    bool added = false;
    {
        Busy const busy(mpoOwner);
        added = moVersionDb.addCommand(command);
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

void VersionManager::uniqueId(unsigned long long& familyId, bool& found, QString& lastPath, bool& previousResync,
                              unsigned long long& previousSequence, VersionEvent& event, int attempts)
{
    found = false;
    previousResync = false;
    previousSequence = 0;
    lastPath.clear();
    familyId = event.sequence();
    if (isNewObject(event)) {
        VM_TRACE(TraceNormal, << "Creating brand new object");
        return;
    }
    for (int attempt = 1; attempt <= attempts; ++attempt) {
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
        if (attempt < attempts) {
            // A version written just before becomes searchable.
            Busy const busy(mpoOwner);
            moVersionDb.commit();
        }
    }
}

int VersionManager::checkVersionEvent(unsigned long long& familyId, VersionEvent& event, MdRules& rules, bool found,
                                      QString const& lastPath)
{
    // Only stores of Windows file systems ignore letter case in paths.
    Qt::CaseSensitivity const sensitivity =
        rules.osType(event.storeId()) == 1 ? Qt::CaseInsensitive : Qt::CaseSensitive;
    bool const samePath = found && event.fullPath().compare(lastPath, sensitivity) == 0;
    if (event.eventType() == MdEvent::eVersionWeak) {
        VM_TRACE(TraceNormal, << "Weak event path:" << event.fullPath() << "last family path" << lastPath);
        if (!samePath) {
            VM_TRACE(TraceNormal, << "Treating weak version as new");
            event.setTreatAsNew(true);
            familyId = event.sequence();
        }
    }
    VM_TRACE(TraceNormal, << "event.filepath:" << event.fullPath() << "last family path:" << lastPath
                          << "current object id:" << event.objId() << ", previous:" << event.prevObjId()
                          << "event type:" << event.eventType());
    if (event.eventType() == MdEvent::eVersionResync && found && event.isSameObject()) {
        VM_TRACE(TraceTesting, << "Discarding previously seen versionresync event:" << event.objId());
        return eDiscarded;
    }
    if (samePath && event.isSameObject() && !event.treatAsNew()) {
        VM_TRACE(TraceTesting, << "Discarding 'set attributes' version event, filename:" << event.fullPath()
                               << "object:" << event.objId());
        return eDiscarded;
    }
    return eCreated;
}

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
        VM_TRACE(TraceNormal, << "Got unique metadata id, " << "current object id " << event.objId() << ", previous "
                              << event.prevObjId() << ", family id" << familyId);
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

bool VersionManager::writeRetention(VersionEvent& event, unsigned long long familyId, MdRules& rules,
                                    bool& retireByCount)
{
    VM_TRACE(TraceNormal, << "IN:writeRetention");
    Retention retention(mpoOwner, &event, &rules, &moRetentionDb, static_cast<std::uint64_t>(familyId));
    if (!retention.writeRecords()) {
        VM_TRACE(TraceAlways, << "Failed to add retention record, object id:" << event.objId() << ", prev id: "
                              << event.prevObjId());
        return false;
    }
    retireByCount = retention.hasVersionCountRecord();
    return true;
}

bool VersionManager::retireVersions(VersionEvent& event)
{
    VM_TRACE(TraceNormal, << "VersionEvent::retireVersions");
    if (isNewObject(event)) {
        VM_TRACE(TraceNormal, << "Not looking for versions to retire for new object");
        return true;
    }
    unsigned long long familyId = 0;
    unsigned long long previousSequence = 0;
    bool found = false;
    bool previousResync = false;
    QString lastPath;
    uniqueId(familyId, found, lastPath, previousResync, previousSequence, event, 1);
    if (!found) {
        VM_TRACE(TraceAlways, << "Failed to get unique id for previous object " + event.prevObjId());
        return false;
    }
    Retirement retirement;
    if (previousResync) {
        QString const previous = event.prevObjId();
        VM_TRACE(TraceNormal, << "Retiring versionresync record, object Id " + previous);
        QByteArray const handle = event.prevHandle();
        char const* failure = nullptr;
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

bool VersionManager::commitAll()
{
    VM_TRACE(TraceNormal, << "IN:commitAll");
    bool result = true;
    if (moVersionDb.isValid()) {
        Busy const busy(mpoOwner);
        moVersionDb.commit();
        result = moVersionDb.isValid();
    }
    if (result && moRetentionDb.isValid()) {
        Busy const busy(mpoOwner);
        moRetentionDb.commit();
        result = moRetentionDb.isValid();
    }
    VM_TRACE(TraceNormal, << "OUT:commitAll ," << result);
    return result;
}
