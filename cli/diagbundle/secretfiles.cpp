#include "cli/diagbundle/secretfiles.h"

#include "baselibrary/filterconfig.h"
#include "baselibrary/fixedpath.h"

#include <QDir>
#include <QFileInfo>

namespace Quarn::Diag {

SecretFiles::SecretFiles()
{
    QString const config = FixedPath::config();
    QString const runtime = FixedPath::runtime();
    QString const home = FixedPath::home();
    for (QString const& file : {config + QStringLiteral("/suitekey"), runtime + QStringLiteral("/hubsecret"),
                                config + QStringLiteral("/notification/msmtp.cfg")})
        mtFiles.append(resolved(file));
    QStringList folders = {config + QStringLiteral("/credentials"), FixedPath::rulesBase(),
                           FixedPath::masterRulesBase(), runtime + QStringLiteral("/tmp/rules"),
                           home + QStringLiteral("/filter/rules")};
    FilterConfig const driver;
    if (driver.isValid() && !driver.rulesFile().isEmpty()) {
        QString const rules = driver.rulesFile();
        mtFiles.append(resolved(rules));
        folders.append(QFileInfo(rules).absolutePath());
    }
    for (QString const& folder : folders)
        mtFolders.append(resolved(folder));
    msTokenFolder = resolved(runtime);
}

QString SecretFiles::resolved(QString const& path)
{
    QString const clean = QDir::cleanPath(path);
    QFileInfo const info(clean);
    // The folder holding the last component is resolved; the component itself
    // is kept as written, since the dump never follows it.
    QString const parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (clean == QLatin1String("/"))
        return clean;
    if (parent.isEmpty())
        return clean;
    return (parent == QLatin1String("/") ? QString() : parent) + QLatin1Char('/') + info.fileName();
}

bool SecretFiles::isSecret(QString const& path) const
{
    QString const real = resolved(path);
    // A resolved folder may itself be reached through a link further up;
    // both forms are checked.
    QString const canonical = QFileInfo(real).canonicalFilePath();
    for (QString const& candidate : {real, canonical}) {
        if (candidate.isEmpty())
            continue;
        if (mtFiles.contains(candidate))
            return true;
        for (QString const& folder : mtFolders)
            if (candidate == folder || candidate.startsWith(folder + QLatin1Char('/')))
                return true;
        QFileInfo const info(candidate);
        if (info.absolutePath() == msTokenFolder && info.fileName().endsWith(QLatin1String(".token")))
            return true;
    }
    return false;
}

} // namespace Quarn::Diag
