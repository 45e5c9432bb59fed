/*
 * Copies the work files in three passes. The first reads each source and writes it to a QSaveFile,
 * the second commits these files, and the third removes group copies whose source is gone. The
 * group list is read once and serves both the copying and the removal.
 */
#include "ui/distributedcopies.h"

#include "baselibrary/fixedpath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <memory>
#include <vector>

namespace {

QStringList const GROUP_FILTER{QStringLiteral("*.res")};
QDir::Filters const PLAIN_FILES = QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::CaseSensitive;

// One work file's new copy, written under a temporary name until it is
// committed.
struct CopyS {
    QString msSource;
    QString msTarget;
    // Held by pointer because QSaveFile cannot be moved, while the vector moves its elements.
    // Destroying it uncommitted discards the temporary file, which is what an early return relies
    // on.
    std::unique_ptr<QSaveFile> mpoFile;
};

bool plainFile(QString const& path)
{
    QFileInfo const info(path);
    // isFile follows links, so a link to a file needs the separate isSymLink test.
    return info.exists() && info.isFile() && !info.isSymLink();
}

bool readAll(QString const& path, QByteArray& bytes)
{
    if (!plainFile(path))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    // readAll gives an empty array both for an empty file and for a failed read; only the error
    // state tells them apart.
    return file.error() == QFileDevice::NoError;
}

} // namespace

QString distributedPath(QString const& workingFolder)
{
    return workingFolder + QStringLiteral("/distributed");
}

bool saveDistributedCopies(QString const& workingFolder)
{
    QString const working = workingFolder.isEmpty() ? Quarn::FixedPath::uiSaves() : workingFolder;
    QString const distributed = distributedPath(working);
    if (!QDir().mkpath(distributed))
        return false;

    // These two must exist, or the call fails before the first commit; having no groups at all is
    // fine.
    QStringList names{QStringLiteral("dataflow.dfl"), QStringLiteral("policy-assignments.pla")};
    QStringList const groups = QDir(working).entryList(GROUP_FILTER, PLAIN_FILES, QDir::Name);
    names += groups;

    // Every new copy complete before anything is replaced.
    std::vector<CopyS> copies;
    for (QString const& name : names) {
        CopyS copy;
        copy.msSource = working + QLatin1Char('/') + name;
        copy.msTarget = distributed + QLatin1Char('/') + name;
        QByteArray bytes;
        if (!readAll(copy.msSource, bytes))
            return false;
        // A link in the distributed folder is replaced, never written through.
        if (QFileInfo(copy.msTarget).isSymLink() && !QFile::remove(copy.msTarget))
            return false;
        copy.mpoFile = std::make_unique<QSaveFile>(copy.msTarget);
        if (!copy.mpoFile->open(QIODevice::WriteOnly) || copy.mpoFile->write(bytes) != bytes.size())
            return false;
        copies.push_back(std::move(copy));
    }
    for (CopyS& copy : copies) {
        if (!copy.mpoFile->commit())
            return false;
        // Done after the commit, since only then does the target name refer to the new file.
        QFile::setPermissions(copy.msTarget, QFileInfo(copy.msSource).permissions());
    }

    // Groups the working folder no longer has.
    QDir target(distributed);
    // The filter also lists links and special files, so stale ones go too. With a.res in the
    // working folder and a.res and c.res here, c.res is removed. The two fixed files do not match
    // "*.res" and stay.
    for (QString const& name : target.entryList(GROUP_FILTER, QDir::Files | QDir::System | QDir::Hidden | QDir::CaseSensitive,
                                                         QDir::Name)) {
        if (!groups.contains(name) && !target.remove(name))
            return false;
    }
    return true;
}
