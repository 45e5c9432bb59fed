#include "rulesbuilder/policyassignments.h"

#include "baselibrary/trace.h"

#include <QFileInfo>

using Quarn::eTraceApplication;

namespace {

QString const POLICY = QStringLiteral("Policy");
QString const RESOURCE_GROUP = QStringLiteral("ResourceGroup");

bool isConsidered(QString const& type)
{
    return type == QStringLiteral("ResourceNode") || type == RESOURCE_GROUP || type == QStringLiteral("ForeignSource");
}

} // namespace

PolicyAssignments::PolicyAssignments(QString const& fileName, QStringList const* resourceFiles,
                                     QStringList const* policyFiles, Compiler* compiler)
    : UiWorkFile(fileName, compiler), mpoResourceFiles(resourceFiles), mpoPolicyFiles(policyFiles)
{
}

PolicyAssignments::~PolicyAssignments() = default;

QList<QDomElement> PolicyAssignments::consideredNodes() const
{
    QList<QDomElement> nodes;
    for (QDomElement node = firstHeadNode(); !node.isNull(); node = nextHeadNode(node)) {
        if (isConsidered(typeOf(node)))
            nodes.append(node);
    }
    return nodes;
}

void PolicyAssignments::policyFileNames(QStringList& out)
{
    if (!UiWorkFile::read())
        return;
    QTRACE(eTraceApplication, TraceTesting, << "Policy assignment file pass 1: " << path());
    for (QDomElement const& node : consideredNodes()) {
        for (QDomElement policy = node.firstChildElement(POLICY); !policy.isNull();
             policy = policy.nextSiblingElement(POLICY)) {
            QString const file = detailsAttribute(policy, QStringLiteral("filename"));
            if (!file.isEmpty() && !out.contains(file))
                out.append(file);
        }
    }
}

void PolicyAssignments::resourceFileNames(QStringList& out)
{
    if (!UiWorkFile::read())
        return;
    QTRACE(eTraceApplication, TraceTesting, << "Policy assignment file pass 1: " << path());
    QString const folder = QFileInfo(path()).absolutePath();
    for (QDomElement const& node : consideredNodes()) {
        QString const name = nameOf(node);
        if (typeOf(node) != RESOURCE_GROUP || name.isEmpty())
            continue;
        // The name becomes a file name beside this file; anything that would
        // lead elsewhere names no group.
        if (!isPlainName(name)) {
            QTRACE(eTraceApplication, TraceAlways, << "Resource group name is not a plain name, not read:" << name);
            continue;
        }
        QString const file = folder + QLatin1Char('/') + name + QStringLiteral(".res");
        if (!out.contains(file))
            out.append(file);
    }
}

int PolicyAssignments::read()
{
    if (!UiWorkFile::read())
        return 0;
    QTRACE(eTraceApplication, TraceTesting, << "Policy assignment file pass 2: " << path());
    QStringList const noFiles;
    QStringList const& resourceFiles = mpoResourceFiles != nullptr ? *mpoResourceFiles : noFiles;
    QStringList const& policyFiles = mpoPolicyFiles != nullptr ? *mpoPolicyFiles : noFiles;
    for (QDomElement const& node : consideredNodes()) {
        PolicyAssignmentEntry entry;
        entry.moName = Quarn::MachineName(nameOf(node));
        QString const name = entry.moName.fullName();
        if (typeOf(node) == RESOURCE_GROUP) {
            entry.mbIsGroup = true;
            entry.miGroupIndex = indexOfFileName(name + QStringLiteral(".res"), resourceFiles);
            if (entry.miGroupIndex >= 0) {
                QTRACE(eTraceApplication, TraceTesting, << "Add group, Name " << name << " Id " << entry.miGroupIndex);
            } else {
                QTRACE(eTraceApplication, TraceAlways,
                       << "Unknown resource group '" << name << "' found in policy assignemnt");
                error(QStringLiteral("Error 10081: Policy assignments references unknown resource group '") +
                      entry.moName.nodeName() + QLatin1Char('\''));
            }
        } else {
            QTRACE(eTraceApplication, TraceTesting, << "Add node, Name " << name);
        }
        for (QDomElement policy = node.firstChildElement(POLICY); !policy.isNull();
             policy = policy.nextSiblingElement(POLICY)) {
            QString const file = QFileInfo(detailsAttribute(policy, QStringLiteral("filename"))).fileName();
            int const index = indexOfFileName(file, policyFiles);
            if (index >= 0) {
                entry.mtPolicies.append(index);
            } else {
                QTRACE(eTraceApplication, TraceAlways,
                       << "Policy assignment file references unknown policy file " << file);
                error(QStringLiteral("Error 10082: Policy assignments references unknown policy file'") + file +
                      QLatin1Char('\''));
            }
        }
        if (entry.mtPolicies.isEmpty())
            QTRACE(eTraceApplication, TraceTesting,
                   << "Policy assignment: resource " << name << " has no policies assigned to it");
        else
            mtEntries.append(entry);
    }
    return static_cast<int>(mtEntries.size());
}

void PolicyAssignments::dump() const
{
    for (PolicyAssignmentEntry const& entry : mtEntries) {
        if (entry.mbIsGroup)
            QTRACE(eTraceApplication, TraceTesting,
                   << "Resource group " << entry.moName.fullName() << "Id" << entry.miGroupIndex);
        else
            QTRACE(eTraceApplication, TraceTesting, << "Resource node " << entry.moName.fullName());
        for (int policy : entry.mtPolicies)
            QTRACE(eTraceApplication, TraceTesting, << "    Policy " << policy);
    }
}
