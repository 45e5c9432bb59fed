#include "rulesbuilder/policyrulesfile.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeprofile.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

using Quarn::eTraceApplication;

namespace {

QString modeText(CommsMode mode)
{
    switch (mode) {
    case eCommsJournaled:
        return QStringLiteral("journaled");
    case eCommsSync:
        return QStringLiteral("sync");
    default:
        return QStringLiteral("async");
    }
}

void addFlag(Quarn::XmlList& list, char const* name, bool value)
{
    if (value)
        list.set(QString::fromLatin1(name), true, Quarn::XmlList::eSetCreate);
}

void addString(Quarn::XmlList& list, char const* name, QString const& value)
{
    list.set(QString::fromLatin1(name), value, Quarn::XmlList::eSetCreate);
}

// The params record of an entry, or a default one when it holds another.
template <typename T>
T paramsOf(OperationEntry const& entry)
{
    T const* params = boost::any_cast<T>(&entry.moParams);
    return params != nullptr ? *params : T();
}

} // namespace

PolicyRulesFile::PolicyRulesFile(Quarn::MachineName const& node, Compiler* compiler)
    : XmlRulesFile(FILE_NAME, QStringLiteral("1.0"), node, compiler,
                   QStringLiteral("Error 10111: Failed to open policy rules file for '"))
{
    if (!fileOk())
        reportFailure();
}

PolicyRulesFile::~PolicyRulesFile()
{
    if (mtPolicies.isEmpty())
        return;
    if (!fileOk()) {
        QTRACE(eTraceApplication, TraceAlways, << "Policy rules of" << node().fullName() << "not written");
        return;
    }
    std::stable_sort(mtPolicies.begin(), mtPolicies.end(),
                     [](Policy const* one, Policy const* other) { return one->firstTag() < other->firstTag(); });
    for (qsizetype i = 1; i < mtPolicies.size(); ++i) {
        if (mtPolicies.at(i)->firstTag() == mtPolicies.at(i - 1)->firstTag())
            QTRACE(eTraceApplication, TraceTesting,
                   << "Policy" << mtPolicies.at(i - 1)->name() << "has same rule ids as" << mtPolicies.at(i)->name());
    }
    for (Policy const* policy : std::as_const(mtPolicies))
        writePolicy(*policy);
}

void PolicyRulesFile::addPolicy(Policy const* policy)
{
    if (policy != nullptr && !mtPolicies.contains(policy))
        mtPolicies.append(policy);
}

void PolicyRulesFile::writePolicy(Policy const& policy)
{
    Quarn::XmlList list;
    addString(list, "Policy", policy.name());
    addString(list, "Mode", modeText(policy.commsMode()));
    if (policy.filterType() == 0 || policy.filterType() == 1)
        addString(list, "FilterType", QStringLiteral("FileSystem"));
    else if (policy.filterType() == 2)
        addString(list, "FilterType", QStringLiteral("Exchange"));
    list.set(QStringLiteral("FirstRule"), static_cast<unsigned>(policy.firstTag()), Quarn::XmlList::eSetCreate);
    list.set(QStringLiteral("RuleCount"), static_cast<unsigned>(policy.tagCount()), Quarn::XmlList::eSetCreate);
    policy.toXmlList(list);
    QList<DataOperation*> const& operations = compiler()->operations();
    for (int s = 0; s < policy.setCount(); ++s) {
        for (int index : policy.set(s).mtOperationIndexes) {
            if (index < 0 || index >= operations.size() || operations.at(index) == nullptr)
                continue;
            DataOperation const* operation = operations.at(index);
            for (int e = 0; e < operation->operationCount(); ++e)
                addOperation(list, policy, operation->operationAt(e));
        }
    }
    writeXmlList(QStringLiteral("Policy"), list);
}

void PolicyRulesFile::addOperation(Quarn::XmlList& list, Policy const& policy, OperationEntry const& entry)
{
    static char const* const NAMES[] = {nullptr, "Version", "Cdp", "Replicate", "Backup", "Block",
                                        "Index", "Track", "Shred", "ClassificationTag", "LocalSnapshot"};
    int const kind = static_cast<int>(entry.meKind);
    if (kind < eOperationVersion || kind > eOperationLocalSnapshot)
        return;
    Quarn::XmlList operation;
    operation.set(QStringLiteral("OperationId"), static_cast<unsigned>(entry.miId), Quarn::XmlList::eSetCreate);
    addString(operation, "Name", entry.msTitle);
    switch (entry.meKind) {
    case eOperationVersion:
    case eOperationCdp:
    case eOperationMirror:
        addReplicationItems(operation, paramsOf<ReplicationParamsT>(entry));
        break;
    case eOperationBackup:
    case eOperationLocalSnapshot: {
        ReplicationParamsT const params = paramsOf<ReplicationParamsT>(entry);
        if (entry.meKind == eOperationBackup && !params.mbSnapshot)
            addFlag(operation, "SnapshotBeforeBackup", true);
        if (!params.msSchedule.isEmpty()) {
            copySchedule(params.msSchedule, policy);
            addString(operation, "ScheduleFile", params.msSchedule + QStringLiteral(".sch"));
        }
        addReplicationItems(operation, params);
        break;
    }
    case eOperationBlock: {
        BlockParamsT const params = paramsOf<BlockParamsT>(entry);
        addFlag(operation, "BlockCreate", params.mbCreate);
        addFlag(operation, "BlockRead", params.mbRead);
        addFlag(operation, "BlockWrite", params.mbWrite);
        addFlag(operation, "BlockDelete", params.mbDel);
        addFlag(operation, "BlockMove", params.mbMove);
        addFlag(operation, "LogBlocked", params.mbLog);
        break;
    }
    case eOperationIndex: {
        IndexParamsT const params = paramsOf<IndexParamsT>(entry);
        addFlag(operation, "IndexFileNameAndAttribs", params.mbFileName);
        addFlag(operation, "IndexMetaData", params.mbMetaData);
        addFlag(operation, "IndexFullContents", params.mbFullContent);
        break;
    }
    case eOperationLog: {
        TrackParamsT const params = paramsOf<TrackParamsT>(entry);
        addFlag(operation, "LogCreate", params.mbCreate);
        addFlag(operation, "LogRead", params.mbRead);
        addFlag(operation, "LogWrite", params.mbWrite);
        addFlag(operation, "LogDelete", params.mbDel);
        addFlag(operation, "LogMove", params.mbMove);
        break;
    }
    case eOperationClassificationTag: {
        ClassificationParamsT const params = paramsOf<ClassificationParamsT>(entry);
        if (!params.msConfidentiality.isEmpty())
            addString(operation, "Sensitivity", params.msConfidentiality);
        if (!params.msGroup.isEmpty())
            addString(operation, "Group", params.msGroup);
        addString(operation, "CustomType", params.msCustomType);
        addString(operation, "CustomValue", params.msCustomValue);
        break;
    }
    default:
        break;
    }
    list.set(QString::fromLatin1(NAMES[kind]), operation, Quarn::XmlList::eSetCreate);
}

void PolicyRulesFile::addReplicationItems(Quarn::XmlList& list, ReplicationParamsT const& params) const
{
    if (params.msRetentionType == QStringLiteral("Latest"))
        addString(list, "Retention", QStringLiteral("Latest"));
    else if (params.msRetentionType == QStringLiteral("Version"))
        addString(list, "Retention", QString::number(params.muiRetentionCount) + QStringLiteral(" Versions"));
    else if (params.msRetentionType == QStringLiteral("Time"))
        addString(list, "Retention",
                  QString::number(params.muiRetentionCount) + QLatin1Char(' ') + params.msRetentionUnits);
    if (params.msRpoType == QStringLiteral("Realtime"))
        addString(list, "RecoveryPointObjective", QStringLiteral("Realtime"));
    else if (params.msRpoType == QStringLiteral("Version"))
        addString(list, "RecoveryPointObjective", QString::number(params.muiRpoCount) + QStringLiteral(" Versions"));
    else if (params.msRpoType == QStringLiteral("Time"))
        addString(list, "RecoveryPointObjective",
                  QString::number(params.muiRpoCount) + QLatin1Char(' ') + params.msRpoUnits);
    addString(list, "RecoveryTimeObjective", params.msRto);
}

void PolicyRulesFile::copySchedule(QString const& schedule, Policy const& policy)
{
    QString const saves = compiler()->uiSavesDir();
    QString const on = QStringLiteral("' for policy '") + policy.name() + QStringLiteral("' on '") + node().nodeName();
    QString const fileName = schedule + QStringLiteral(".sch");
    // The schedule's name comes from the saved work: it must name a regular
    // file of the saves folder itself.
    QString const source = saves + QLatin1Char('/') + fileName;
    bool const usable = isPlainName(fileName) && isFileInFolder(source, saves) &&
                        QFileInfo(source).path() == QDir(saves).absolutePath();
    if (!(usable ? copyIntoFolder(source, fileName) : false))
        error(QStringLiteral("Error 10127: Failed to copy schedule '") + schedule + on);
    Quarn::Config config;
    if (!usable || !NodeProfile::loadExisting(config, source)) {
        error(QStringLiteral("Error 10128: Failed to read schedule '") + fileName + on);
        return;
    }
    for (Quarn::XmlListIterator it = config.first(QStringLiteral("ScheduleElement")); !it.isNull();) {
        Quarn::XmlList element;
        QString calendar;
        if (it.type() == Quarn::XmlList::eTypeList && config.get(element, it) &&
            element.get(calendar, QStringLiteral("Calendar"))) {
            QString const from = saves + QLatin1Char('/') + calendar;
            bool const copied = isPlainName(calendar) && isFileInFolder(from, saves) &&
                                QFileInfo(from).path() == QDir(saves).absolutePath() &&
                                copyIntoFolder(from, calendar);
            if (!copied)
                error(QStringLiteral("Error 10129: Failed to copy calendar '") + calendar +
                      QStringLiteral("' used by schedule '") + schedule + on);
        }
        if (!it.next(QStringLiteral("ScheduleElement")))
            break;
    }
}
