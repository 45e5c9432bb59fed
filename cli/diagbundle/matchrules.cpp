#include "cli/diagbundle/matchrules.h"

#include "baselibrary/trace.h"
#include "platform/directorylisting.h"
#include "platform/fileapi.h"
#include "platform/nofollowfile.h"
#include "platform/processapi.h"

#include <QFile>

namespace Quarn::Diag {

namespace {

// Whether name matches pattern whole: "*" any run, "?" one character.
bool wildcardMatch(QStringView pattern, QStringView name)
{
    qsizetype p = 0;
    qsizetype n = 0;
    qsizetype star = -1;
    qsizetype resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == QLatin1Char('?') || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            star = p++;
            resume = n;
        } else if (star >= 0) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

// The number of "Last" values: the text from start up to end (or to the end
// of value) as a decimal count, 0 when it is not one.
unsigned long long decimalCount(QString const& value, qsizetype start, qsizetype end)
{
    bool ok = false;
    unsigned long long const count = value.mid(start, end < 0 ? -1 : end - start).trimmed().toULongLong(&ok);
    return ok ? count : 0;
}

// Whether the entry was modified later than the other.
bool modifiedLater(Platform::DirectoryEntryS const& entry, Platform::DirectoryEntryS const& other)
{
    return other.miModified < entry.miModified ||
           (other.miModified == entry.miModified && other.muiModifiedNanoseconds < entry.muiModifiedNanoseconds);
}

} // namespace

MatchRules::MatchRules()
    : mbValid(false), meMatchAction(eCopyFile), muiTailBytes(0), meNonMatchAction(eCopyFile), muiNextEntry(0),
      miDepth(-1), meKind(eListFiles)
{
}

MatchRules::MatchRules(XmlList const& block)
    : mbValid(false), msNameMask(QStringLiteral("*")), meMatchAction(eCopyFile), muiTailBytes(0),
      meNonMatchAction(eIgnore), muiNextEntry(0), miDepth(-1), meKind(eListFiles)
{
    QString text;
    if (block.get(text, QStringLiteral("NameMask")))
        msNameMask = text;
    if (block.get(text, QStringLiteral("MatchAction"))) {
        if (text.compare(QLatin1String("Ignore"), Qt::CaseInsensitive) == 0) {
            meMatchAction = eIgnore;
            mbValid = true;
        } else if (text.compare(QLatin1String("CopyFile"), Qt::CaseInsensitive) == 0) {
            meMatchAction = eCopyFile;
            mbValid = true;
        } else if (text.compare(QLatin1String("Latest"), Qt::CaseInsensitive) == 0) {
            meMatchAction = eLatest;
            mbValid = true;
        } else if (text.startsWith(QLatin1String("Last"), Qt::CaseInsensitive)) {
            // The count starts after "Last" and one separator.
            qsizetype const start = 5;
            unsigned long long count = 0;
            unsigned long long unit = 1;
            qsizetype const megabytes = text.indexOf(QLatin1String("MB"), start);
            qsizetype const kilobytes = text.indexOf(QLatin1String("KB"), start);
            if (megabytes >= 0) {
                count = decimalCount(text, start, megabytes);
                unit = 1048576;
            } else if (kilobytes >= 0) {
                count = decimalCount(text, start, kilobytes);
                unit = 1024;
            } else {
                count = decimalCount(text, start, -1);
            }
            unsigned long long const bytes = count * unit;
            // A count that does not fit the tail's 32 bits is refused rather
            // than cut.
            if (bytes != 0 && bytes <= 0xFFFFFFFFull && count <= 0xFFFFFFFFull) {
                meMatchAction = eLast;
                muiTailBytes = std::uint32_t(bytes);
                mbValid = true;
            }
        }
    }
    if (block.get(text, QStringLiteral("NonMatchAction"))) {
        if (text.compare(QLatin1String("Ignore"), Qt::CaseInsensitive) == 0) {
            meNonMatchAction = eIgnore;
        } else {
            meNonMatchAction = eCopyFile;
            if (text.compare(QLatin1String("CopyFile"), Qt::CaseInsensitive) != 0)
                QTRACE(eTraceApplication, TraceAlways,
                       << "Unrecognised non-match action for" << (msNameMask + QStringLiteral("::") + text));
        }
    }
    int depth = 0;
    if (block.get(depth, QStringLiteral("Depth")))
        miDepth = depth;
}

bool MatchRules::matches(QString const& name) const
{
    QChar const separator = msNameMask.contains(QLatin1Char(';')) ? QLatin1Char(';') : QLatin1Char(' ');
    for (QStringView pattern : QStringView(msNameMask).split(separator, Qt::SkipEmptyParts))
        if (wildcardMatch(pattern, name))
            return true;
    return false;
}

MatchRules::MatchActionE MatchRules::actionFor(QString const& name) const
{
    return matches(name) ? meMatchAction : meNonMatchAction;
}

QStringList const& MatchRules::listDirectory(QString const& directory, ListKindE kind)
{
    mtEntries.clear();
    muiNextEntry = 0;
    moDirectory = directory;
    meKind = kind;
    // The folder itself is not followed when it is a link, nor is any entry.
    QList<Platform::DirectoryEntryS> entries;
    unsigned error = 0;
    if (!Platform::listDirectory(directory, entries, error))
        return mtEntries;
    QString newest;
    Platform::DirectoryEntryS newestEntry;
    bool haveNewest = false;
    for (Platform::DirectoryEntryS const& entry : entries) {
        // Regular files or real folders only: never a link, a FIFO, a device
        // or a socket.
        if (kind == eListFiles ? !Platform::isRegularFileEntry(entry) : !Platform::isDirectoryEntry(entry))
            continue;
        QString const name = QFile::decodeName(entry.mqName);
        if (mbValid) {
            MatchActionE const action = actionFor(name);
            if (action == eIgnore)
                continue;
            if (action == eLatest) {
                if (!haveNewest || modifiedLater(entry, newestEntry)) {
                    newest = name;
                    newestEntry = entry;
                    haveNewest = true;
                }
                continue;
            }
        }
        mtEntries.append(name);
    }
    if (haveNewest)
        mtEntries.append(newest);
    return mtEntries;
}

MatchRules::EntryKindE MatchRules::nextEntry(QString& name, int* tailFile)
{
    while (muiNextEntry < mtEntries.size()) {
        name = mtEntries[muiNextEntry++];
        MatchActionE const action = actionFor(name);
        if (action == eIgnore)
            continue;
        bool const directory = meKind == eListDirectories;
        if (action != eLast || directory || !tailFile)
            return directory ? eDirectory : eWholeFile;
        QString const path = moDirectory + QLatin1Char('/') + name;
        unsigned error = 0;
        int const file = Platform::openForReadingNoFollow(path, error);
        if (file < 0) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to open" << path);
            continue;
        }
        Platform::DirectoryEntryS status;
        if (!Platform::openFileStatus(file, status, error) || !Platform::isRegularFileEntry(status)) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to open" << path);
            Platform::closeDescriptor(file);
            continue;
        }
        if (status.muiSize < muiTailBytes) {
            Platform::closeDescriptor(file);
            return eWholeFile;
        }
        std::uint64_t position = 0;
        if (!Platform::seekFile(file, std::int64_t(status.muiSize - muiTailBytes), Platform::eFileOriginStart, position,
                                error)) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to position" << path);
            Platform::closeDescriptor(file);
            continue;
        }
        *tailFile = file;
        return eFileTail;
    }
    return eNoEntry;
}

QString MatchRules::describe() const
{
    if (!mbValid)
        return QStringLiteral("Unknown");
    switch (meMatchAction) {
    case eIgnore:
        return QStringLiteral("Ignore file");
    case eCopyFile:
        return QStringLiteral("Copy file");
    case eLatest:
        return QStringLiteral("Newest file");
    case eLast:
        return QStringLiteral("Last %1 bytes").arg(muiTailBytes);
    }
    return QStringLiteral("Unknown");
}

} // namespace Quarn::Diag
