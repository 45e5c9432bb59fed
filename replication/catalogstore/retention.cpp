#include "replication/catalogstore/retention.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mdevent.h"

#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/trace.h"

#include <QUuid>

#include <cstring>

#define RETENTION_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

// Raises the owner's processing count for the life of the object.
class Processing {
public:
    explicit Processing(Quarn::LuceneChildManager* owner) : mpoOwner(owner)
    {
        if (mpoOwner != nullptr)
            mpoOwner->processingLucene(true);
    }
    ~Processing()
    {
        if (mpoOwner != nullptr)
            mpoOwner->processingLucene(false);
    }
    Processing(Processing const&) = delete;
    Processing& operator=(Processing const&) = delete;

private:
    Quarn::LuceneChildManager* mpoOwner;
};

// The retirement times one thread worked out during one second of the
// clock (Retention::retirementFromNow): a few units and values serve every
// event of that second.
struct NowAnswersS {
    static constexpr int KEPT = 4;
    struct AnswerS {
        int unit = 0;
        int value = 0;
        unsigned result = 0;
    };
    qint64 second = -1;
    int count = 0;
    AnswerS answers[KEPT];
};

thread_local NowAnswersS gtNowAnswers;

struct UnitTextS {
    char const* text;
    int unit;
};

// In the order the texts are compared.
UnitTextS const UNIT_TEXTS[] = {
    {"versions", Retention::eVersions}, {"seconds", Retention::eSeconds}, {"minutes", Retention::eMinutes},
    {"hours", Retention::eHours},       {"days", Retention::eDays},       {"weeks", Retention::eWeeks},
    {"months", Retention::eMonths},     {"years", Retention::eYears},
};

// A value and unit text ("7 days"): the value (0 when not a number) and the
// unit text; false when there is no unit part.
bool splitValue(QString const& text, unsigned& value, QString& unit)
{
    QStringList const parts = text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        return false;
    bool ok = false;
    value = parts.at(0).toUInt(&ok);
    if (!ok)
        value = 0;
    unit = parts.at(1);
    return true;
}

bool isText(QString const& text, char const* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

Quarn::LuceneComm::Command emptyCommand(MdDb& index)
{
    return index.command();
}

} // namespace

QString RetentionRec::objectId() const
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<char const*>(aucObjId), sizeof(aucObjId)).toBase64());
}

// ---- Retention ---------------------------------------------------------------

Retention::Retention(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
                     bool isBackup)
    : mpoOwner(owner), mpoEvent(event), mpoRules(rules), mpoIndex(index), mulFamilyId(0), mbIsBackup(isBackup),
      mbHasVersionCount(false)
{
}

Retention::Retention(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
                     std::uint64_t familyId)
    : mpoOwner(owner), mpoEvent(event), mpoRules(rules), mpoIndex(index), mulFamilyId(familyId), mbIsBackup(false),
      mbHasVersionCount(false)
{
}

Retention::~Retention() = default;

bool Retention::units(int& unit, int& retentionType, QString const& text)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "Retention::units" << text);
    retentionType = eTimeBased;
    for (UnitTextS const& entry : UNIT_TEXTS) {
        if (isText(text, entry.text)) {
            unit = entry.unit;
            if (unit == eVersions)
                retentionType = eCountBased;
            return true;
        }
    }
    if (isText(text, "realtime")) {
        unit = eRealtime;
        RETENTION_TRACE(TraceAlways, << "Realtime is invalid for versioning");
        return false;
    }
    unit = eUnitInvalid;
    RETENTION_TRACE(TraceAlways, << "Unknown retention units " << text);
    return false;
}

bool Retention::timeObjective(int& code, QString const& text)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "Retention::timeObjective" << text);
    if (isText(text, "failover"))
        code = 1;
    else if (isText(text, "disk"))
        code = 2;
    else if (text.startsWith(QLatin1String("online"), Qt::CaseInsensitive))
        code = 3;
    else if (text.startsWith(QLatin1String("offline"), Qt::CaseInsensitive))
        code = 4;
    else {
        RETENTION_TRACE(TraceAlways, << "Invalid time objective " << text);
        return false;
    }
    return true;
}

bool Retention::retirementFromNow(unsigned& result, int unit, int value)
{
    NowAnswersS& kept = gtNowAnswers;
    if (kept.second == QDateTime::currentSecsSinceEpoch()) {
        for (int i = 0; i < kept.count; ++i) {
            if (kept.answers[i].unit == unit && kept.answers[i].value == value) {
                result = kept.answers[i].result;
                return true;
            }
        }
    }
    QDateTime const now = QDateTime::currentDateTime();
    if (!retirementTime(result, unit, value, now))
        return false;
    qint64 const second = now.toSecsSinceEpoch();
    if (kept.second != second) {
        kept.second = second;
        kept.count = 0;
    }
    if (kept.count < NowAnswersS::KEPT)
        kept.answers[kept.count++] = {unit, value, result};
    return true;
}

bool Retention::retirementTime(unsigned& result, int unit, int value, QDateTime const& base)
{
    QDateTime when;
    bool timed = true;
    result = 0;
    switch (unit) {
    case eSeconds:
        when = base.addSecs(value);
        break;
    case eMinutes:
        when = base.addSecs(static_cast<qint64>(value) * 60);
        break;
    case eHours:
        when = base.addSecs(static_cast<qint64>(value) * 3600);
        break;
    case eDays:
        when = base.addDays(value);
        break;
    case eWeeks:
        when = base.addDays(static_cast<qint64>(value) * 7);
        break;
    case eMonths:
        when = base.addMonths(value);
        break;
    case eYears:
        when = base.addYears(value);
        break;
    case eVersions:
        result = static_cast<unsigned>(value);
        timed = false;
        break;
    case eUnitInvalid:
        RETENTION_TRACE(TraceAlways, << "invalid retention value");
        return false;
    case eRealtime:
        RETENTION_TRACE(TraceAlways, << "'Realtime' is not a valid option for versioning");
        return false;
    case eLatest:
        RETENTION_TRACE(TraceAlways, << "'Latest' is not a valid option for versioning");
        return false;
    default:
        return true;
    }
    if (timed) {
        qint64 const seconds = when.isValid() ? when.toSecsSinceEpoch() : qint64(RETIREMENT_LIMIT);
        // Retirement times run to the end of the unsigned field (2106), so a
        // retention that ends after 2038 is kept for all of it.
        if (seconds < 0)
            result = 0;
        else if (seconds > qint64(RETIREMENT_LIMIT))
            result = RETIREMENT_LIMIT;
        else
            result = static_cast<unsigned>(seconds);
    }
    RETENTION_TRACE(TraceDebug, << "Retirement date/time: " << result);
    return true;
}

bool Retention::retentionInfo(QString& retention, QString& recoveryTimeObjective, QString& recoveryPointObjective,
                              DisDataOpPtr const& operation)
{
    if (!operation)
        return false;
    DisDataOp::TypeE const kind = operation->type();
    RETENTION_TRACE(TraceVerbose, << "Retention information needed for operation type " << static_cast<int>(kind));
    auto const* timed = dynamic_cast<RetentionDataOp const*>(operation.get());
    if (timed == nullptr || (kind != DisDataOp::eReplicate && kind != DisDataOp::eVersion &&
                             kind != DisDataOp::eCdp && kind != DisDataOp::eBackup)) {
        RETENTION_TRACE(TraceAlways, << "No retention record required for event type " << kind);
        return false;
    }
    retention = timed->retention();
    recoveryTimeObjective = timed->recoveryTimeObjective();
    recoveryPointObjective = timed->recoveryPointObjective();
    return true;
}

bool Retention::versionValues(RetentionRec& record, QString const& retention, QString const& recoveryTimeObjective,
                              QString const& recoveryPointObjective)
{
    // The compiler's defaults: "Latest" keeps the one latest version, and a
    // "Realtime" objective is a point objective of 0 in the realtime unit.
    unsigned value = 0;
    QString unitText;
    if (isText(retention, "latest")) {
        value = 1;
        unitText = QStringLiteral("versions");
    } else if (!splitValue(retention, value, unitText)) {
        RETENTION_TRACE(TraceAlways, << "No unit in retention " << retention);
        RETENTION_TRACE(TraceAlways, << "Versioning unit conversion failed");
        return false;
    }
    RETENTION_TRACE(TraceDebug, << "Got retention value " << value << unitText);
    unsigned pointValue = 0;
    QString pointUnitText;
    bool const realtimePoint = isText(recoveryPointObjective, "realtime");
    if (!realtimePoint && !splitValue(recoveryPointObjective, pointValue, pointUnitText)) {
        RETENTION_TRACE(TraceAlways, << "No unit in recovery point objective " << recoveryPointObjective);
        RETENTION_TRACE(TraceAlways, << "Failed to convert version recovery point obj");
        return false;
    }
    int unit = eUnitInvalid;
    int retentionType = eTimeBased;
    if (!units(unit, retentionType, unitText)) {
        RETENTION_TRACE(TraceAlways, << "Versioning unit conversion failed");
        return false;
    }
    unsigned retirement = 0;
    if (retentionType == eTimeBased &&
        !retirementFromNow(retirement, unit, static_cast<int>(qMin(value, 0x7FFFFFFFu)))) {
        RETENTION_TRACE(TraceAlways, << "Failed to calculate version retention time");
        return false;
    }
    int timeCode = 0;
    if (!timeObjective(timeCode, recoveryTimeObjective)) {
        RETENTION_TRACE(TraceAlways, << "Failed to convert version recovery time obj");
        return false;
    }
    int pointUnit = eRealtime;
    int unusedType = 0;
    if (!realtimePoint && !units(pointUnit, unusedType, pointUnitText)) {
        RETENTION_TRACE(TraceAlways, << "Failed to convert version recovery point obj");
        return false;
    }
    record.uiRetention = retentionType == eTimeBased ? retirement : value;
    record.uiRetentionType = static_cast<std::uint32_t>(retentionType);
    record.uiRecoveryPointValue = pointValue;
    record.uiRecoveryPointUnits = static_cast<std::uint32_t>(pointUnit);
    record.uiRecoveryTime = static_cast<std::uint32_t>(timeCode);
    return true;
}

bool Retention::formatRecord(RetentionRec& record, unsigned index, QString const& retention,
                             QString const& recoveryTimeObjective, QString const& recoveryPointObjective,
                             QString const& policyName)
{
    if (!versionValues(record, retention, recoveryTimeObjective, recoveryPointObjective)) {
        RETENTION_TRACE(TraceAlways, << "Failed to format retention time/count values");
        return false;
    }
    record.ulEventSeqNum = mpoEvent->sequence();
    record.uiEventSeqNumIndex = index;
    int const type = mpoEvent->eventType();
    if (type == MdEvent::eSnapshot || type == MdEvent::eSnapshotResync) {
        auto const* snapshot = dynamic_cast<SnapshotEvent const*>(mpoEvent);
        if (snapshot == nullptr) {
            RETENTION_TRACE(TraceAlways, << "Error casting snapshot event");
            return false;
        }
        record.eRecordType = MdDbFields::eSnapshotRetention;
        QByteArray const id = snapshot->objectHandle();
        std::memcpy(record.aucObjId, id.constData(), qMin<qsizetype>(id.size(), sizeof(record.aucObjId)));
        record.uiStoreId = snapshot->storeId();
        record.uiInstance = snapshot->instance();
        record.bIsBackup = mbIsBackup;
    } else if (type == MdEvent::eVersion || type == MdEvent::eVersionWeak || type == MdEvent::eVersionResync) {
        auto const* version = dynamic_cast<VersionEvent const*>(mpoEvent);
        if (version == nullptr) {
            RETENTION_TRACE(TraceAlways, << "Error casting version event");
            return false;
        }
        record.eRecordType = MdDbFields::eVersionRetention;
        QByteArray const id = version->objectHandle();
        std::memcpy(record.aucObjId, id.constData(), qMin<qsizetype>(id.size(), sizeof(record.aucObjId)));
        record.uiStoreId = version->storeId();
        record.ulFamilyId = mulFamilyId;
    }
    std::memset(record.acPolicyName, 0, sizeof(record.acPolicyName));
    QByteArray const name = policyName.toLatin1();
    std::memcpy(record.acPolicyName, name.constData(), qMin<qsizetype>(name.size(), sizeof(record.acPolicyName)));
    record.uiFilterType = mpoRules->filterType(mpoEvent->storeId());
    record.uiStoreLocationId = 0;
    return true;
}

void Retention::createRecord(RetentionRec& record)
{
    moCommand = mpoIndex != nullptr ? mpoIndex->command() : Command();
    QString const none;
    moCommand.addField(QStringLiteral("RecordType"), static_cast<unsigned>(record.eRecordType), none);
    moCommand.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(record.ulEventSeqNum), none);
    moCommand.addField(QStringLiteral("EventSeqNumIndex"), static_cast<unsigned>(record.uiEventSeqNumIndex), none);
    QString const id = record.objectId();
    moCommand.addField(QStringLiteral("ObjId"), id, none);
    RETENTION_TRACE(TraceDebug, << "Snapshot/object retention record, id: " << id);
    moCommand.addField(QStringLiteral("StoreId"), static_cast<unsigned>(record.uiStoreId), none);
    if (record.eRecordType == MdDbFields::eVersionRetention)
        moCommand.addField(QStringLiteral("FamilyId"), static_cast<unsigned long long>(record.ulFamilyId), none);
    if (record.eRecordType == MdDbFields::eSnapshotRetention) {
        moCommand.addField(QStringLiteral("IsBackup"), record.bIsBackup, none);
        moCommand.addField(QStringLiteral("Instance"), static_cast<unsigned>(record.uiInstance), none);
    }
    moCommand.addField(QStringLiteral("Retention"), static_cast<unsigned>(record.uiRetention), none);
    moCommand.addField(QStringLiteral("RetentionType"), static_cast<unsigned>(record.uiRetentionType), none);
    moCommand.addField(QStringLiteral("RecoveryPointValue"), static_cast<unsigned>(record.uiRecoveryPointValue), none);
    moCommand.addField(QStringLiteral("RecoveryPointUnits"), static_cast<unsigned>(record.uiRecoveryPointUnits), none);
    moCommand.addField(QStringLiteral("RecoveryTime"), static_cast<unsigned>(record.uiRecoveryTime), none);
    moCommand.addField(QStringLiteral("FilterType"), static_cast<unsigned>(record.uiFilterType), none);
    moCommand.addField(QStringLiteral("StoreLocationId"), static_cast<unsigned>(record.uiStoreLocationId), none);
}

void Retention::createLockRecord(RetentionRec& record, QString const& lockCookie)
{
    createRecord(record);
    if (!lockCookie.isEmpty())
        moCommand.addField(QStringLiteral("LockCookie"), lockCookie, QString());
}

bool Retention::ruleToDataOps(DisDataOpList& out, unsigned ruleId)
{
    return mpoRules->ruleToDataOps(out, ruleId);
}

bool Retention::addCommand()
{
    if (mpoIndex == nullptr)
        return false;
    Processing const processing(mpoOwner);
    if (mptQueued == nullptr)
        return mpoIndex->addCommand(moCommand);
    std::uint64_t sequence = 0;
    if (!mpoIndex->addCommand(sequence, moCommand))
        return false;
    mptQueued->append(sequence);
    return true;
}

bool Retention::writeRecord(RetentionRec& record)
{
    createRecord(record);
    if (!addCommand()) {
        RETENTION_TRACE(TraceAlways, << "Failed to add retention record");
        return false;
    }
    RETENTION_TRACE(TraceDebug, << "@@@ Wrote retention rec, type:" << record.uiRetentionType << "retention value"
                                << record.uiRetention);
    return true;
}

bool Retention::writeLockRecord(RetentionRec& record, QString const& lockCookie)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "Retention::writeLockRecord");
    createLockRecord(record, lockCookie);
    if (!addCommand()) {
        RETENTION_TRACE(TraceAlways, << "Failed to add retention lock record");
        return false;
    }
    RETENTION_TRACE(TraceDebug, << "@@@ Wrote retention lock rec, type:" << record.uiRetentionType
                                << "retention value" << record.uiRetention);
    return true;
}

bool Retention::writeRecords()
{
    return writeEventRecords(nullptr);
}

bool Retention::writeRecords(Quarn::XmlList& details)
{
    return writeEventRecords(&details);
}

bool Retention::writeEventRecords(Quarn::XmlList* details)
{
    RETENTION_TRACE(TraceDebug, << "IN:writeRecords");
    if (mpoEvent == nullptr || mpoRules == nullptr)
        return false;
    auto written = [&](RetentionRec& record) {
        if (!writeRecord(record))
            return false;
        if (details != nullptr)
            details->set(QStringLiteral("retention"), moCommand.toXml(), Quarn::XmlList::eSetModify);
        return true;
    };
    int const type = mpoEvent->eventType();
    if (type == MdEvent::eSnapshot || type == MdEvent::eSnapshotResync) {
        auto const* snapshot = dynamic_cast<SnapshotEvent const*>(mpoEvent);
        if (snapshot == nullptr) {
            RETENTION_TRACE(TraceAlways, << "Failed to convert to snapshot event");
            return false;
        }
        DisDataOpPtr operation;
        int kind = 0;
        if (!mpoRules->snapshotDataOp(operation, kind, snapshot->policyId(), snapshot->opId())) {
            RETENTION_TRACE(TraceAlways, << "Failed to get snapshot data op, " << "policy id " << snapshot->policyId()
                                         << " op id " << snapshot->opId());
            return false;
        }
        QString retention;
        QString timeObjectiveText;
        QString pointObjective;
        retentionInfo(retention, timeObjectiveText, pointObjective, operation);
        QString policy;
        mpoRules->policyName(policy, snapshot->policyId());
        if (retention.isEmpty())
            return true;
        RETENTION_TRACE(TraceDebug, << "Retention - retention: " << retention << "recovery time objective: "
                                    << timeObjectiveText << ", recovery point objective" << pointObjective);
        RetentionRec record;
        if (!formatRecord(record, 1, retention, timeObjectiveText, pointObjective, policy)) {
            RETENTION_TRACE(TraceAlways, << "Failed to format retention values");
            return false;
        }
        return written(record);
    }

    RETENTION_TRACE(TraceDebug, << "Event was triggered by " << static_cast<unsigned>(mpoEvent->rules().size())
                                << "rules");
    for (std::uint32_t const rule : mpoEvent->rules()) {
        RETENTION_TRACE(TraceDebug, << "processing rule " << rule);
        QString policy;
        if (!mpoRules->policyNameForRule(policy, rule)) {
            RETENTION_TRACE(TraceAlways, << "Failed to get policy name for rule id" << rule);
            return false;
        }
        DisDataOpList operations;
        if (!ruleToDataOps(operations, rule)) {
            RETENTION_TRACE(TraceAlways, << "Failed to get data ops for rule id" << rule);
            return false;
        }
        RetentionRec best;
        for (qsizetype i = 0; i < operations.size(); ++i) {
            DisDataOpPtr const& operation = operations.at(i);
            if (!operation || operation->type() != DisDataOp::eVersion)
                continue;
            QString retention;
            QString timeObjectiveText;
            QString pointObjective;
            retentionInfo(retention, timeObjectiveText, pointObjective, operation);
            if (retention.isEmpty())
                continue;
            RETENTION_TRACE(TraceDebug, << "Retention - retention: " << retention << "recovery time objective: "
                                        << timeObjectiveText << ", recovery point objective" << pointObjective);
            RetentionRec record;
            if (!formatRecord(record, static_cast<unsigned>(i + 1), retention, timeObjectiveText, pointObjective,
                              policy)) {
                RETENTION_TRACE(TraceAlways, << "Failed to format retention values");
                return false;
            }
            if (record.uiRetentionType == eCountBased) {
                mbHasVersionCount = true;
                if (record.uiRetention > best.uiRetention)
                    best = record;
            } else if (!written(record)) {
                return false;
            }
        }
        if (best.uiRetention > 0 && !written(best))
            return false;
    }
    return true;
}

bool Retention::createManualRecord(Command& command, QString const& objectId, unsigned replayId, int recordType,
                                   int unit, int length)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "Retention::createManualRecord" << "object id" << objectId << "replay id"
                                << replayId << "record type" << recordType << "units" << unit << "length" << length);
    bool result = false;
    if (unit == eUnitInvalid || unit == eVersions || unit == eRealtime || unit == eLatest)
        RETENTION_TRACE(TraceAlways, << "Manual retention records are time-based only");
    if (unit >= eSeconds && unit <= eYears) {
        unsigned time = 0;
        if (!retirementFromNow(time, unit, length))
            RETENTION_TRACE(TraceAlways, << "Failed to calculate manual retention time");
        if (time != 0) {
            QString const none;
            command.clear();
            command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(recordType), none);
            command.addField(QStringLiteral("EventSeqNum"), 0ull, none);
            command.addField(QStringLiteral("EventSeqNumIndex"), 1u, none);
            command.addField(QStringLiteral("ObjId"), objectId, none);
            command.addField(QStringLiteral("StoreId"), replayId, none);
            if (recordType == MdDbFields::eVersionRetention)
                command.addField(QStringLiteral("FamilyId"), 0ull, none);
            if (recordType == MdDbFields::eSnapshotRetention) {
                command.addField(QStringLiteral("IsBackup"), false, none);
                command.addField(QStringLiteral("Instance"), 0u, none);
            }
            command.addField(QStringLiteral("Retention"), time, none);
            command.addField(QStringLiteral("RetentionType"), static_cast<unsigned>(eTimeBased), none);
            command.addField(QStringLiteral("RecoveryPointValue"), 1u, none);
            command.addField(QStringLiteral("RecoveryPointUnits"), static_cast<unsigned>(eWeeks), none);
            command.addField(QStringLiteral("RecoveryTime"), 2u, none);
            result = true;
        }
    }
    if (!result)
        RETENTION_TRACE(TraceAlways, << "Invalid retention value for manual retention record");
    RETENTION_TRACE(TraceDebug, << "OUT:" << "Retention::createManualRecord");
    return result;
}

bool Retention::writeManualRecord(Quarn::LuceneChildManager* owner, QString& lockCookie, QString const& objectId,
                                  unsigned replayId, int recordType, int unit, int length, MdDb& index)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "Retention::writeManualRecord");
    Command command = emptyCommand(index);
    if (!createManualRecord(command, objectId, replayId, recordType, unit, length)) {
        RETENTION_TRACE(TraceAlways, << "Failed to create base manual retention record");
        return false;
    }
    QString const cookie =
        lockCookie.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : lockCookie;
    command.addField(QStringLiteral("LockCookie"), cookie, QString());
    bool result = false;
    {
        Processing const processing(owner);
        result = index.addCommand(command);
    }
    if (result) {
        RETENTION_TRACE(TraceDebug, << "@@@ Wrote manual retention rec, retention value");
        lockCookie = cookie;
    } else {
        RETENTION_TRACE(TraceAlways, << "Failed to add manual retention record");
    }
    RETENTION_TRACE(TraceDebug, << "OUT:" << "Retention::writeManualRecord" << result);
    return result;
}

bool Retention::writeLockRecord(Quarn::LuceneChildManager* owner, QString& lockCookie, QString const& objectId,
                                unsigned replayId, int recordType, MdDb& index)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "Retention::writeLockRecord");
    return writeManualRecord(owner, lockCookie, objectId, replayId, recordType, eWeeks, 1, index);
}

bool Retention::deleteRecord(Quarn::LuceneChildManager* owner, RetentionRec const& record, MdDb& index)
{
    RETENTION_TRACE(TraceAlways, << "Delete retention record, id: " << static_cast<unsigned long long>(record.ulEventSeqNum)
                                 << " record type: " << record.eRecordType);
    Command command = emptyCommand(index);
    QString const none;
    command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(record.eRecordType), none);
    command.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(record.ulEventSeqNum), none);
    command.addField(QStringLiteral("EventSeqNumIndex"), static_cast<unsigned>(record.uiEventSeqNumIndex), none);
    command.addField(QStringLiteral("StoreId"), static_cast<unsigned>(record.uiStoreId), none);
    if (record.eRecordType == MdDbFields::eVersionRetention)
        command.addField(QStringLiteral("FamilyId"), static_cast<unsigned long long>(record.ulFamilyId), none);
    Processing const processing(owner);
    if (!index.deleteCommand(command)) {
        RETENTION_TRACE(TraceAlways, << "Failed to delete retention record with retention id "
                                     << static_cast<unsigned long long>(record.ulEventSeqNum) << "index"
                                     << record.uiEventSeqNumIndex << "record type " << record.eRecordType);
        return false;
    }
    index.commit();
    return true;
}

bool Retention::deleteRecord(Quarn::LuceneChildManager* owner, QByteArray const& objectId, int recordType,
                             std::uint64_t eventSequence, MdDb& index)
{
    QString const id = QString::fromLatin1(objectId.toBase64());
    RETENTION_TRACE(TraceAlways, << "Delete retention record, id: " << id << " record type: " << recordType);
    Command command = emptyCommand(index);
    QString const none;
    command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(recordType), none);
    command.addField(QStringLiteral("ObjId"), id, none);
    if (recordType == MdDbFields::eSnapshotRetention || eventSequence != 0)
        command.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(eventSequence), none);
    Processing const processing(owner);
    if (!index.deleteCommand(command)) {
        RETENTION_TRACE(TraceAlways, << "Failed to delete retention record for object id " << id << " record type "
                                     << recordType);
        return false;
    }
    RETENTION_TRACE(TraceDebug, << "@@@ Deleted retention record for object id " << id << " record type "
                                << recordType);
    return true;
}

bool Retention::deleteLockRecord(Quarn::LuceneChildManager* owner, QString const& lockCookie,
                                 QString const& objectId, unsigned replayId, int recordType, MdDb& index)
{
    Command command = emptyCommand(index);
    QString const none;
    command.addField(QStringLiteral("RecordType"), static_cast<unsigned>(recordType), none);
    command.addField(QStringLiteral("StoreId"), replayId, none);
    command.addField(QStringLiteral("ObjId"), objectId, none);
    command.addField(QStringLiteral("LockCookie"), lockCookie, none);
    Processing const processing(owner);
    if (!index.deleteCommand(command)) {
        RETENTION_TRACE(TraceAlways, << "Failed to delete lock record" << command.toString());
        return false;
    }
    return true;
}

bool Retention::deleteStoreRecords(unsigned storeId, MdDb& index, unsigned storeLocationId)
{
    Command command = emptyCommand(index);
    QString const none;
    command.mustContainClauseList();
    command.addField(QStringLiteral("StoreId"), storeId, none);
    if (storeLocationId != 0)
        command.addField(QStringLiteral("StoreLocationId"), storeLocationId, none);
    command.endClauseList();
    if (storeLocationId == 0) {
        // Records with location 0, or none, belong to the local store; every
        // other location up to the bound is a copy elsewhere.
        command.mustNotContainClauseList();
        command.addRange(QStringLiteral("StoreLocationId"), 1u, 33554432u, none);
        command.endClauseList();
    }
    return index.deleteCommand(command);
}

// ---- RetentionCloud ----------------------------------------------------------

RetentionCloud::RetentionCloud(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
                               std::uint64_t familyId, std::uint32_t storeLocationId, QString const& cloud,
                               QString const& application)
    : Retention(owner, event, rules, index, familyId), muiStoreLocationId(storeLocationId), msCloud(cloud),
      msApplication(application)
{
}

RetentionCloud::RetentionCloud(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
                               bool isBackup, std::uint32_t storeLocationId, QString const& cloud,
                               QString const& application)
    : Retention(owner, event, rules, index, isBackup), muiStoreLocationId(storeLocationId), msCloud(cloud),
      msApplication(application)
{
}

void RetentionCloud::createRecord(RetentionRec& record)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "RetentionCloud::createRecord");
    record.uiStoreLocationId = muiStoreLocationId;
    Retention::createRecord(record);
}

bool RetentionCloud::ruleToDataOps(DisDataOpList& out, unsigned ruleId)
{
    RETENTION_TRACE(TraceDebug, << "IN:" << "RetentionCloud::ruleToDataOps");
    CloudLocation const location(msCloud, msApplication);
    bool const found = rules()->cloudRuleToDataOps(out, ruleId, event()->storeId(), location);
    if (out.isEmpty()) {
        RETENTION_TRACE(TraceAlways, << "Failed to get data op list for rule" << ruleId << "replay id"
                                     << event()->storeId() << "cloud" << location.key());
        return false;
    }
    return found;
}
