#include "cli/snaprules/policysnapshot.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QSet>

#include <limits>

using Quarn::eTraceApplication;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const POLICY = QStringLiteral("Policy");
QString const FIRST_RULE = QStringLiteral("FirstRule");
QString const RULE_COUNT = QStringLiteral("RuleCount");
QString const LOCAL_SNAPSHOT = QStringLiteral("LocalSnapshot");
QString const NAME = QStringLiteral("Name");
QString const OPERATION_ID = QStringLiteral("OperationId");
QString const ENTRY_INVALID = QStringLiteral("The policy rules file entry for policy is invalid");
QChar const SEPARATOR = QLatin1Char('/');

// The rules keyword set whose path attributes this tool reads.
int const KEYWORD_SET = 3;

// A mount point as the volume table writes it: no trailing separator, apart
// from the root itself.
QString tableForm(QString mountPoint)
{
    while (mountPoint.size() > 1 && mountPoint.endsWith(SEPARATOR))
        mountPoint.chop(1);
    return mountPoint;
}

} // namespace

PolicySnapshot::PolicySnapshot(unsigned ruleSet, QString const& policy, unsigned firstRule, QString const& operation,
                               unsigned operationId, Quarn::Platform::DriveType const& types)
    : FilterRules(SEPARATOR), mbValid(false), msPolicy(policy), muiFirstRule(firstRule), muiRuleCount(0),
      msOperation(operation), muiOperationId(operationId), muiRuleSet(ruleSet),
      msRulesPath(Quarn::FixedPath::rules(ruleSet) + SEPARATOR), moTypes(types)
{
    QTRACE(eTraceApplication, TraceVerbose,
           << "PolicySnapshot(" << muiRuleSet << msPolicy << muiFirstRule << msOperation << muiOperationId << ")");
    moTable.load();
    if (!moTable.isValid())
        QTRACE(eTraceApplication, TraceAlways, << "Volume table unusable:" << moTable.errorText());
    if (findPolicy() && loadFilterRules()) {
        // What an entry passed over on the way recorded is no failure.
        msError.clear();
        mbValid = true;
    }
}

bool PolicySnapshot::findPolicy()
{
    Quarn::Config rules;
    if (!rules.load(msRulesPath + QStringLiteral("policyrules.cfg"), QString())) {
        msError = QStringLiteral("Failed to open the policy rules file");
        return false;
    }
    if (rules.isEmpty()) {
        msError = QStringLiteral("The policy rules file does not exist or is empty");
        return false;
    }
    for (XmlListIterator item = rules.first(); !item.isNull(); item.next()) {
        if (item.name() != POLICY || item.type() != XmlList::eTypeList)
            continue;
        XmlList entry;
        QString name;
        if (!rules.get(entry, item) || !entry.get(name, POLICY) || name.compare(msPolicy, Qt::CaseInsensitive) != 0)
            continue;
        unsigned first = 0;
        unsigned count = 0;
        if (!entry.get(first, FIRST_RULE) || !entry.get(count, RULE_COUNT)) {
            msError = ENTRY_INVALID;
            continue;
        }
        quint64 const end = quint64(first) + count;
        if (muiFirstRule != 0 && (muiFirstRule < first || muiFirstRule >= end)) {
            msError = QStringLiteral("Policy rules file contains policy but it has different rule id(s)");
            continue;
        }
        if (findDataOp(entry)) {
            muiFirstRule = first;
            muiRuleCount = count;
            return true;
        }
    }
    if (msError.isEmpty())
        msError = QStringLiteral("The policy rules do not contain the given policy");
    return false;
}

bool PolicySnapshot::findDataOp(XmlList const& policy)
{
    for (XmlListIterator item = policy.first(); !item.isNull(); item.next()) {
        if (item.name() != LOCAL_SNAPSHOT || item.type() != XmlList::eTypeList)
            continue;
        XmlList operation;
        QString name;
        if (!policy.get(operation, item) || !operation.get(name, NAME))
            continue;
        if (!msOperation.isEmpty() && name.compare(msOperation, Qt::CaseInsensitive) != 0)
            continue;
        unsigned id = 0;
        if (!operation.get(id, OPERATION_ID)) {
            msError = ENTRY_INVALID;
            continue;
        }
        if (muiOperationId != 0 && muiOperationId != id) {
            msError = QStringLiteral("Policy rules file contains policy but it has different data op id(s)");
            continue;
        }
        muiOperationId = id;
        return true;
    }
    if (msError.isEmpty())
        msError = QStringLiteral("The policy rules do not contain the given Data Op");
    return false;
}

bool PolicySnapshot::loadFilterRules()
{
    // A policy without rules protects nothing: say so rather than end
    // without a word.
    if (muiFirstRule == 0 || muiRuleCount == 0) {
        msError = ENTRY_INVALID;
        return false;
    }
    QSet<int> ids;
    quint64 const end = quint64(muiFirstRule) + muiRuleCount;
    for (quint64 id = muiFirstRule; id < end && id <= quint64(std::numeric_limits<int>::max()); ++id)
        ids.insert(static_cast<int>(id));
    QSet<int> const operations{eOpWrite};
    QSet<int> const actions{eActionLogNothing,       eActionLogAccess,         eActionLogChanged,
                            eActionLogChangedAndLocation, eActionLogChangedAndData, eActionLogStats};
    QTRACE(eTraceApplication, TraceDebug, << "Add rules" << muiFirstRule << "to" << quint64(end - 1));
    if (!load(ids, operations, actions, msRulesPath + QStringLiteral("filterrules.cfg"), KEYWORD_SET)) {
        msError = QStringLiteral("Failed to load filter rules");
        return false;
    }
    // The loader keeps rule 0, the exclusions of every policy, whatever is
    // asked: the policy needs one rule of its own, or it would stand for
    // every volume.
    bool own = false;
    for (int const id : rules().keys())
        own = own || (id > 0 && quint64(id) >= muiFirstRule && quint64(id) < end);
    if (!own) {
        msError = QStringLiteral("Policy contains no appropriate filter rules");
        return false;
    }
    return selectVolumes();
}

QString PolicySnapshot::volumeOf(QString const& path) const
{
    // The loader gives paths of this keyword set in lower case.
    QString found;
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : moTable.volumes()) {
        QString const mountPoint = volume.msMountPoint.toLower();
        bool const inside = mountPoint == QString(SEPARATOR)
                                ? path.startsWith(SEPARATOR)
                                : path == mountPoint || path.startsWith(mountPoint + SEPARATOR);
        if (inside && volume.msMountPoint.size() > found.size())
            found = volume.msMountPoint;
    }
    return found;
}

bool PolicySnapshot::isMountPoint(QString const& path, QString const& volume) const
{
    return tableForm(path) == volume.toLower();
}

bool PolicySnapshot::selectVolumes()
{
    QStringList excluded;
    for (auto rule = rules().cbegin(); rule != rules().cend(); ++rule) {
        for (Attribute const& attribute : rule.value().list(eAttrPath)) {
            // A path ending in the separator is kept without it: "/" is kept
            // empty.
            QString const path = attribute.moPath.msText.isEmpty() ? QString(SEPARATOR) : attribute.moPath.msText;
            QString const volume = volumeOf(path);
            if (volume.isEmpty()) {
                QTRACE(eTraceApplication, TraceVerbose, << "Rule " << rule.key() << " path on no volume " << path);
                continue;
            }
            if (attribute.mbInclude) {
                QTRACE(eTraceApplication, TraceVerbose, << "Rule " << rule.key() << " includes" << " path " << path);
                if (!mtVolumes.contains(volume))
                    mtVolumes.append(volume);
            } else if (isMountPoint(path, volume)) {
                QTRACE(eTraceApplication, TraceVerbose,
                       << "Rule " << rule.key() << " excludes" << " entire volume " << path);
                if (!excluded.contains(volume))
                    excluded.append(volume);
            }
        }
    }
    if (mtVolumes.isEmpty()) {
        for (QString const& root : fixedDrives())
            mtVolumes.append(tableForm(root));
    }
    for (QString const& volume : excluded)
        mtVolumes.removeAll(volume);
    keepFixedVolumes();
    if (mtVolumes.isEmpty()) {
        msError = QStringLiteral("Policy contains no volume(s) that can be snapshotted");
        return false;
    }
    QTRACE(eTraceApplication, TraceTesting,
           << "Volume list, size:" << static_cast<int>(mtVolumes.size())
           << "Volumes:" << mtVolumes.join(QStringLiteral(", ")));
    return true;
}

bool PolicySnapshot::snapshot()
{
    if (!mbValid) {
        QTRACE(eTraceApplication, TraceVerbose, << "PolicySnapshot  not valid");
        return false;
    }
    if (mtVolumes.isEmpty()) {
        msError = QStringLiteral("No volumes require snapshot");
        return false;
    }
    return createSnapshot();
}
