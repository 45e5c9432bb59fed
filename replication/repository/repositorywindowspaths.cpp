#include "replication/repository/repositorywindowspaths.h"

#include "platform/filenames.h"

#include "replication/repository/nodeinfo.h"

#include <QByteArrayView>

#include <cstring>

namespace {

QString const DATA_SUFFIX = QStringLiteral(":$data");

std::size_t textLength(char const* text)
{
    return text == nullptr ? 0 : std::strlen(text);
}

} // namespace

SourcePaths::MatchE SourcePaths::split(QStringList& path, QString const& full, QString const& prefix,
                                       QChar separator, Qt::CaseSensitivity sensitivity)
{
    path.clear();
    if (!full.startsWith(prefix, sensitivity))
        return eOutside;
    QString rest = full.mid(prefix.size());
    // Without a folder the whole tree is taken: a path from the root (a
    // Linux source's paths) keeps its names below the root.
    if (prefix.isEmpty() && rest.startsWith(separator))
        rest.remove(0, 1);
    // The folder's own name must end where the prefix ends.
    if (!prefix.isEmpty() && !prefix.endsWith(separator)) {
        if (!rest.isEmpty() && rest.front() != separator)
            return eOutside;
        if (!rest.isEmpty())
            rest.remove(0, 1);
    }
    if (rest.isEmpty())
        return eInside;
    QStringList const names = rest.split(separator, Qt::KeepEmptyParts);
    for (QString const& name : names) {
        if (!validName(name, separator))
            return eBadName;
    }
    path = names;
    return eInside;
}

bool SourcePaths::validName(QString const& name, QChar separator)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(separator) &&
           !name.contains(QChar(0));
}

bool SourcePaths::fullPath(QString& full, LogPath const& block)
{
    std::size_t const length = textLength(block.path);
    if (block.fileNameOffset > length)
        return false;
    full = Quarn::Platform::fileNameFromBytes(QByteArrayView(block.path, static_cast<qsizetype>(block.fileNameOffset)));
    return true;
}

bool SourcePaths::typedName(QString& name, LogPath const& block)
{
    std::size_t const length = textLength(block.altPath);
    if (block.altFileNameOffset > length)
        return false;
    name = Quarn::Platform::fileNameFromBytes(
        QByteArrayView(block.altPath, static_cast<qsizetype>(block.altFileNameOffset)));
    return true;
}

bool SourcePaths::parentAndTypedName(QString& path, LogPath const& block)
{
    std::size_t const length = textLength(block.path);
    QString typed;
    if (block.parentNameOffset > length || !typedName(typed, block))
        return false;
    path = Quarn::Platform::fileNameFromBytes(QByteArrayView(block.path, static_cast<qsizetype>(block.parentNameOffset))) +
           typed;
    return true;
}

QString SourcePaths::streamName(LogPath const& block)
{
    std::size_t const length = textLength(block.altPath);
    QString stream;
    if (block.altFileNameOffset < length)
        stream = Quarn::Platform::fileNameFromBytes(QByteArrayView(
            block.altPath + block.altFileNameOffset, static_cast<qsizetype>(length - block.altFileNameOffset)));
    if (stream.endsWith(DATA_SUFFIX, Qt::CaseInsensitive))
        stream.chop(DATA_SUFFIX.size());
    if (stream.endsWith(QLatin1Char(':')))
        stream.chop(1);
    return stream.isEmpty() ? NodeInfo::DATA : stream;
}
