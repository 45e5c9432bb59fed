#include "rulesbuilder/filterrulesfile.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/uiworkfile.h"
#include "rulesbuilder/xmlrulesfile.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

constexpr unsigned OS_UNKNOWN = 0;
constexpr unsigned OS_WINDOWS = 1;
constexpr unsigned OS_MAC = 2;
constexpr unsigned OS_LINUX = 3;
constexpr unsigned WINDOWS_VISTA = 128;
constexpr unsigned WINDOWS_2008 = 240;
constexpr unsigned WINDOWS_7 = 256;

constexpr int KIND_FILE_SYSTEM = 1;
constexpr int KIND_EXCHANGE = 2;

// The suite's own folders below the macros the node resolves, kept out of
// capture on every node.
char const* const EXCLUDED_FOLDERS[][2] = {{"$[QUARNDIR]", "db|dispatcher-cache"},
                                           {"$[QUARNDIR]", "db|saves|logkeeper"},
                                           {"$[QUARNDIR]", "runtime"},
                                           {"$[QUARNFILTERLOGS]", ""},
                                           {"$[QUARNTRACE]", ""},
                                           {"$[QUARNREPOSITORY]", ""},
                                           {"$[QUARNREPOSITORYSTORES]", ""},
                                           {"$[QUARNREPOSITORYSTREAMS]", ""},
                                           {"$[QUARNREPOSITORYSTREAMDATA]", ""},
                                           {"$[QUARNCATALOGSTORE]", ""}};

} // namespace

FilterRulesFile::FilterRulesFile(Quarn::MachineName const& node, Compiler* compiler, QString const& fileName)
    : mpoCompiler(compiler), moNode(node), moStream(&mqText, QIODevice::WriteOnly), miKind(KIND_FILE_SYSTEM),
      mbOpen(false), muiOsType(OS_UNKNOWN), muiOsVersion(0), mbHeaderPending(true), mbBatch(false),
      mbForeignSource(false)
{
    muiOsType = compiler->nodeOsType(node);
    muiOsVersion = compiler->nodeOsVersion(node);
    if (fileName == BATCH_RULES)
        mbBatch = true;
    else if (fileName == EXCHANGE_RULES)
        miKind = KIND_EXCHANGE;
    else if (fileName != FILTER_RULES)
        mbForeignSource = true;

    QString const folder = compiler->nodeFolder(node);
    msPath = (folder.isEmpty() ? compiler->rulesDir() + QLatin1Char('/') + node.fullName() : folder) +
             QLatin1Char('/') + fileName;
    // A foreign node's file may take none of the names the node's own rules
    // files have.
    bool opened = !folder.isEmpty() && isPlainName(fileName) && !(mbForeignSource && isRulesFileName(fileName));
    if (opened) {
        moFile.setFileName(msPath);
        opened = moFile.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                 moFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (!opened)
            moFile.cancelWriting();
    }
    if (!opened) {
        QTRACE(eTraceApplication, TraceAlways,
               << "Failed to open filter rules file for " + node.fullName() + QLatin1Char(':') + msPath);
        compiler->error(QStringLiteral("Error 10066: Failed to open filter rules file for '") + node.nodeName() +
                        QStringLiteral("':") + msPath);
        return;
    }
    mbOpen = true;
}

FilterRulesFile::~FilterRulesFile()
{
    complete();
}

bool FilterRulesFile::addPolicy(Policy const* policy)
{
    QTRACE(eTraceApplication, TraceTesting,
           << "Filter file for" << moNode.fullName() << "to contain policy" << policy->name());
    if (!mbOpen)
        return false;
    if (mbHeaderPending) {
        moStream << "$0000000000\n";
        if (miKind == KIND_FILE_SYSTEM)
            writeRuleZero();
        mbHeaderPending = false;
    }
    return policy->writeFilterRules(moStream, static_cast<int>(muiOsType), static_cast<int>(muiOsVersion));
}

void FilterRulesFile::writeRuleZero()
{
    moStream << "#\n# Special Rule 0\n#\n[0]\n";
    if (muiOsType == OS_WINDOWS) {
        moStream << "-path=$[WINDOWSDIR]\\LastGood\\\n"
                 << "-path=$[WINDOWSDIR]\\LastGood.tmp\\\n";
        if (muiOsVersion == WINDOWS_VISTA || muiOsVersion == WINDOWS_2008 || muiOsVersion == WINDOWS_7)
            moStream << "-path=*\\$extend\\\n";
    }
    QString const separator = muiOsType == OS_WINDOWS ? QStringLiteral("\\") : QStringLiteral("/");
    for (auto const& folder : EXCLUDED_FOLDERS) {
        QString path = QString::fromLatin1(folder[0]) + separator;
        QString const below = QString::fromLatin1(folder[1]);
        if (!below.isEmpty())
            path += QString(below).replace(QLatin1Char('|'), separator) + separator;
        moStream << "-path=" << path << '\n';
    }
    moStream << "-process=resyncacceptor\n"
             << "-process=restoreacceptor\n"
             << '\n';
}

void FilterRulesFile::complete()
{
    if (!mbOpen)
        return;
    mbOpen = false;
    moStream.flush();
    qint64 const size = mqText.size();
    bool failed = false;
    QString const name = moNode.nodeName();
    if (!mbBatch && size > 0) {
        if (muiOsType == OS_UNKNOWN && !mbForeignSource) {
            mpoCompiler->error(QStringLiteral("Error 10149: Unable to generate filter rules for ") + name +
                               QStringLiteral(": node of unknown system type"));
            failed = true;
        } else if (muiOsType == OS_MAC) {
            mpoCompiler->error(QStringLiteral("Error 10148: Unable to generate filter rules for ") + name +
                               QStringLiteral(": System type not currently supported"));
            failed = true;
        } else if (muiOsType == OS_LINUX && miKind == KIND_EXCHANGE) {
            // Linux nodes capture their own file systems; Exchange they have
            // none of.
            mpoCompiler->error(QStringLiteral("Error 10177: Unable to generate filter rules for ") + name +
                               QStringLiteral(": Continuous dataflow not currently supported for this system type"));
        }
    }
    if (!failed && size > MAXIMUM_SIZE) {
        mpoCompiler->error(QStringLiteral("Error 10009: The filter rules for '") + name +
                           QStringLiteral("' exceed the maximum filter rules file size"));
        failed = true;
    }
    if (size == 0 || failed) {
        moFile.cancelWriting();
        moFile.commit();
        return;
    }
    if (moFile.write(mqText) != size || !moFile.commit()) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to write" << msPath << ":" << moFile.errorString());
        mpoCompiler->error(QStringLiteral("Error 10066: Failed to open filter rules file for '") + name +
                           QStringLiteral("':") + msPath);
    }
}
