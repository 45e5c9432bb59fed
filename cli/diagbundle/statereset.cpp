#include "cli/diagbundle/statereset.h"

#include "baselibrary/filterconfig.h"
#include "baselibrary/fixedpath.h"
#include "cli/common/clitool.h"
#include "cli/diagbundle/servicecontrol.h"
#include "platform/directorylisting.h"
#include "platform/fileapi.h"
#include "platform/treeremoval.h"

#include <QDir>
#include <QFileInfo>

#include <iostream>

namespace Quarn::Diag {

using Cli::printLine;

namespace {

// The path with its folders resolved; the path cleaned when it does not exist.
QString resolved(QString const& path)
{
    QString const canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

bool empty(QString const& directory)
{
    if (!StateReset::safeToEmpty(directory)) {
        printLine(std::cerr, QStringLiteral("Not clearing ") + directory + QStringLiteral(": it holds the home folder"));
        return false;
    }
    Platform::TreeRemovalS removal;
    unsigned error = 0;
    Platform::emptyDirectory(directory, removal, error);
    return true;
}

} // namespace

bool StateReset::safeToEmpty(QString const& directory)
{
    if (directory.isEmpty() || !directory.startsWith(QLatin1Char('/')))
        return false;
    QString const target = resolved(directory);
    QString const home = resolved(FixedPath::home());
    if (target == QLatin1String("/"))
        return false;
    return home != target && !home.startsWith(target + QLatin1Char('/'));
}

bool StateReset::reset()
{
    if (isHubRunning()) {
        printLine(std::cerr, "Cannot clear state while services are active");
        return false;
    }
    if (isFilterRunning()) {
        printLine(std::cerr, "Cannot clear state while filter is active");
        return false;
    }
    bool ok = empty(FixedPath::rulesBase());

    QString const runtime = FixedPath::runtime();
    QDir const folder(runtime);
    for (QString const& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.endsWith(QLatin1String("-state")) && !name.startsWith(QLatin1String("repository-")) &&
            !name.startsWith(QLatin1String("mirror-")))
            continue;
        QString const path = runtime + QLatin1Char('/') + name;
        Platform::DirectoryEntryS status;
        unsigned error = 0;
        // Files only: a link of such a name goes as a link.
        if (Platform::pathStatus(path, false, status, error) && !Platform::isDirectoryEntry(status))
            Platform::deleteFile(path, error);
    }

    FilterConfig const driver;
    if (driver.isValid() && !driver.logDirectory().isEmpty())
        ok = empty(driver.logDirectory()) && ok;
    ok = empty(FixedPath::home() + QStringLiteral("/filter/exchange")) && ok;
    ok = empty(FixedPath::db() + QStringLiteral("/dispatcher-cache")) && ok;
    ok = empty(FixedPath::trace()) && ok;
    ok = empty(runtime + QStringLiteral("/dump")) && ok;
    return ok;
}

} // namespace Quarn::Diag
