/*
 * Takes a path through a chain of checks and hands back the file's bytes only when each one
 * passes. The constructor resolves the folder once; read() resolves the path's parent, compares
 * the two, opens the last component without following a link and checks the opened descriptor
 * before it copies. Each way out after a successful open closes the descriptor, and a refused or
 * failed read leaves contents empty.
 */
#include "cli/systemlogview/attachmentreader.h"

#include "platform/directorylisting.h"
#include "platform/fileapi.h"
#include "platform/nofollowfile.h"
#include "platform/processapi.h"

#include <QFileInfo>

namespace {

// The resolved path, or empty when it does not exist.
QString resolved(QString const& path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

AttachmentReader::AttachmentReader(QString const& folder) : msFolder(resolved(folder))
{
}

AttachmentReader::ResultE AttachmentReader::read(QString const& path, QByteArray& contents) const
{
    contents.clear();
    if (msFolder.isEmpty() || path.isEmpty() || path.contains(QChar(0)))
        return eResultOutside;
    // The folders are resolved; the last component stays as it is, so that a
    // link there is refused by the open below and not followed.
    QFileInfo const info(path);
    QString const name = info.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return eResultOutside;
    QString const parent = resolved(info.path());
    if (parent.isEmpty())
        return eResultUnreadable;
    // The added slash keeps a neighbour out: with the folder /s/blob, /s/blobx does not start with
    // /s/blob/.
    if (parent != msFolder && !parent.startsWith(msFolder + QLatin1Char('/')))
        return eResultOutside;
    QString const file = parent + QLatin1Char('/') + name;
    unsigned error = 0;
    int const descriptor = Quarn::Platform::openForReadingNoFollow(file, error);
    if (descriptor < 0) {
        // The failed open alone does not tell a link from a missing file, so the entry itself is
        // looked at.
        Quarn::Platform::DirectoryEntryS link;
        if (Quarn::Platform::pathStatus(file, false, link, error) && Quarn::Platform::isSymbolicLinkEntry(link))
            return eResultOutside;
        return eResultUnreadable;
    }
    Quarn::Platform::DirectoryEntryS status;
    // The status comes from the descriptor, so it describes the very file that is read below.
    if (!Quarn::Platform::openFileStatus(descriptor, status, error) || !Quarn::Platform::isRegularFileEntry(status)) {
        Quarn::Platform::closeDescriptor(descriptor);
        return eResultUnreadable;
    }
    char buffer[65536];
    for (;;) {
        std::int64_t const count = Quarn::Platform::readFile(descriptor, buffer, sizeof buffer, error);
        if (count < 0) {
            Quarn::Platform::closeDescriptor(descriptor);
            // Drops the blocks appended before the failure, so no partial text gets out.
            contents.clear();
            return eResultUnreadable;
        }
        if (count == 0)
            break;
        contents.append(buffer, qsizetype(count));
    }
    Quarn::Platform::closeDescriptor(descriptor);
    return eResultRead;
}
