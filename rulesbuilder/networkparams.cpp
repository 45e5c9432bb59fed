#include "rulesbuilder/networkparams.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/policy.h"

#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>

using Quarn::eTraceApplication;

namespace {

QString const CHECKED = QStringLiteral("Checked");
QString const VALUE = QStringLiteral("value");
QString const POLICY_BOX = QStringLiteral("PolicyCheckBox");

void warn(Compiler* compiler, QString const& text)
{
    if (compiler != nullptr)
        compiler->warning(text);
}

void fail(Compiler* compiler, QString const& text)
{
    if (compiler != nullptr)
        compiler->error(text);
}

} // namespace

bool isFileInFolder(QString const& path, QString const& folder)
{
    if (folder.isEmpty() || path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    QString const root = QDir::cleanPath(QDir(folder).absolutePath());
    QString const file = QDir::cleanPath(path);
    QString const prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!file.startsWith(prefix) || file.size() == prefix.size())
        return false;
    // Every step below the folder must be the thing itself, not a link.
    QString step = root;
    for (QString const& part : file.mid(prefix.size()).split(QLatin1Char('/'))) {
        step += QLatin1Char('/') + part;
        if (QFileInfo(step).isSymLink())
            return false;
    }
    QFileInfo const info(file);
    return info.exists() && info.isFile();
}

NetworkParams::NetworkParams(QDomElement const& node, int index, QDomElement const& uiValues, int id,
                             Quarn::MachineName const& source, Quarn::MachineName const& destination,
                             QList<Policy*>& policies, Compiler* compiler)
    : miId(id), miIndex(index), moDestination(destination), mbNetCompression(false), mbHasSchedule(false),
      mtPolicies(policies), mpoCompiler(compiler)
{
    if (node.isNull())
        return;
    QString const between = source.nodeName() + QStringLiteral(" and ") + destination.nodeName();
    mbHasSchedule = node.firstChildElement(QStringLiteral("HasSchedule")).attribute(VALUE) == QStringLiteral("True");
    QDomElement const details =
        node.firstChildElement(QStringLiteral("ScheduleFile")).firstChildElement(QStringLiteral("Details"));
    if (!details.isNull()) {
        msScheduleFile = details.attribute(QStringLiteral("filename"));
        QTRACE(eTraceApplication, TraceTesting, << "Schedule file" << msScheduleFile);
    }
    if (mbHasSchedule) {
        if (msScheduleFile.isEmpty()) {
            warn(compiler,
                 QStringLiteral("Warning 10139: Schedule file name missing for data mover between '") + between);
            mbHasSchedule = false;
        } else if (compiler == nullptr || !isFileInFolder(msScheduleFile, compiler->uiSavesDir())) {
            warn(compiler, QStringLiteral("Warning 10140: Schedule file '") + QFileInfo(msScheduleFile).fileName() +
                               QStringLiteral("' not found for data mover between '") + between);
            mbHasSchedule = false;
        }
    }
    if (uiValues.isNull()) {
        QTRACE(eTraceApplication, TraceTesting, << "Failed to get UI values for policy list");
        return;
    }
    QDomElement const route = uiValues.firstChildElement(QStringLiteral("Policiestoroute"));
    mbNetCompression = route.firstChildElement(QStringLiteral("netCompressionCheckBox")).attribute(VALUE) == CHECKED;
    QTRACE(eTraceApplication, TraceTesting, << "Net compression:" << mbNetCompression);
    readPolicies(route, source);
}

NetworkParams::NetworkParams(int id, Quarn::MachineName const& destination, NetworkParams const& other)
    : miId(id), miIndex(other.miIndex), moDestination(destination), mtForwardPolicies(other.mtForwardPolicies),
      mbNetCompression(other.mbNetCompression), mbHasSchedule(other.mbHasSchedule),
      msScheduleFile(other.msScheduleFile), mtPolicies(other.mtPolicies), mpoCompiler(other.mpoCompiler)
{
}

void NetworkParams::readPolicies(QDomElement const& route, Quarn::MachineName const& source)
{
    for (QDomElement box = route.firstChildElement(); !box.isNull(); box = box.nextSiblingElement()) {
        if (!box.tagName().startsWith(POLICY_BOX) || box.attribute(VALUE) != CHECKED)
            continue;
        QString const name = box.attribute(QStringLiteral("policyname"));
        int found = -1;
        for (qsizetype i = 0; i < mtPolicies.size(); ++i) {
            if (mtPolicies.at(i)->name() == name) {
                found = static_cast<int>(i);
                break;
            }
        }
        if (found < 0) {
            QTRACE(eTraceApplication, TraceTesting, << "Dataflow references unknown policy: " << name);
            fail(mpoCompiler, QStringLiteral("Error 10072: Unknown policy '") + name +
                                  QStringLiteral("' found in data flow mover node"));
            continue;
        }
        mtForwardPolicies.append(found);
        if (!mtPolicies.at(found)->hasLogChanged())
            fail(mpoCompiler, QStringLiteral("Error 10071: Policy '") + name +
                                  QStringLiteral("' is not a replication policy and cannot be sent from ") +
                                  source.nodeName() + QStringLiteral(" to ") + moDestination.nodeName());
        else
            QTRACE(eTraceApplication, TraceTesting, << "Added policy" << name << "to selected list");
    }
}

void NetworkParams::removeUnavailablePolicies(QList<int> const& keep, QString const& item, int source, int target)
{
    for (qsizetype i = 0; i < mtForwardPolicies.size();) {
        int const policy = mtForwardPolicies.at(i);
        if (keep.contains(policy)) {
            ++i;
            continue;
        }
        QTRACE(eTraceApplication, TraceTesting,
               << "Remove unavailable/unused policy"
               << (policy >= 0 && policy < mtPolicies.size() ? mtPolicies.at(policy)->name() : QString::number(policy))
               << "from forwarding list on" << moDestination.fullName() << "Source item" << item << source << "Target"
               << target);
        mtForwardPolicies.removeAt(i);
    }
}
