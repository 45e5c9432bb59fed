/*
 * Makes one diagnostic archive: run creates the work folder, has system data collected, packs that
 * folder and the configured files, closes the archive, splits it if asked and removes the work
 * folder. addEntries turns each configuration entry into a path, a prefix length and match rules,
 * and hands them on to addFileToZip or addDirToZip, which fill the shared moZip. Paths from the
 * configuration and from folder walks pass leftOut before they are packed. A file that cannot be
 * added is reported and the dump goes on; the result of run depends on creating, closing and
 * splitting the archive.
 */
#include "cli/diagbundle/diagdump.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "cli/common/clitool.h"
#include "platform/accounts.h"
#include "platform/directorylisting.h"
#include "platform/errortext.h"
#include "platform/fileapi.h"
#include "platform/nofollowfile.h"
#include "platform/processapi.h"
#include "platform/treeremoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <iostream>
#include <vector>

namespace Quarn::Diag {

using Cli::printLine;

namespace {

QString const CONFIG_NAME = QStringLiteral("diagbundle.cfg");
std::size_t const SPLIT_BUFFER = 32768;

QByteArray local(QString const& text)
{
    return QFile::encodeName(text);
}

// The first list of that name in list, false when there is none.
bool listOf(XmlList const& list, QString const& name, XmlList& out)
{
    XmlListIterator it = list.first(name);
    // Only the item that first gives is looked at: when it is not a list, a later item of the same
    // name is not tried.
    if (it.isNull() || it.type() != XmlList::eTypeList)
        return false;
    return list.get(out, it);
}

// Writes all of data; false on a failed write.
bool writeAll(int descriptor, char const* data, std::size_t size)
{
    while (size > 0) {
        unsigned error = 0;
        std::int64_t const written = Platform::writeFile(descriptor, data, unsigned(size), error);
        // A write may take only part of the data, so the loop goes on from where it stopped. Zero
        // bytes written counts as a failure, or the loop could spin forever.
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

} // namespace

bool removeDirectoryTree(QString const& directory)
{
    if (directory.isEmpty())
        return true;
    Platform::TreeRemovalS removal;
    unsigned error = 0;
    // Success needs both a call that worked and no entry left behind.
    return Platform::emptyDirectory(directory, removal, error) && removal.muiLeft == 0;
}

// The size is widened to 64 bits before the multiplication: 4194304 KB is 4294967296 bytes, too
// much for 32 bits. A negative number wraps to a huge one, which splitZip treats as larger than
// the archive, so nothing is split.
DiagDump::DiagDump(QString const& outputDirectory, QString const& configFile, bool mini, std::int32_t splitKilobytes)
    : msOutputDir(QDir::cleanPath(QDir(outputDirectory).absolutePath())), msConfigFile(configFile), mbMini(mini),
      moConfig(configFile, QString()), moStartTime(QDateTime::currentDateTime()),
      muiSplitBytes(std::uint64_t(std::int64_t(splitKilobytes) * 1024))
{
    // Set in the body because stamp reads moStartTime, which has to be initialised first. The
    // archive and part folder names are derived from this path.
    msWorkDir = msOutputDir + QStringLiteral("/diag_") + stamp();
}

QString DiagDump::stamp() const
{
    // Uses the stored start time and not the clock, so the names stay the same however long the
    // dump takes. MM is the month and mm the minute: 5 March 2024, 14:07 gives 202403051407.
    return moStartTime.toString(QStringLiteral("yyyyMMddHHmm"));
}

QString DiagDump::archivePath() const
{
    return msWorkDir + QStringLiteral(".zip");
}

bool DiagDump::checkConfigFile(QString const& path, QString& problem)
{
    Platform::DirectoryEntryS status;
    unsigned error = 0;
    if (!Platform::pathStatus(path, true, status, error)) {
        // A missing file is reported by the dump itself.
        if (error == Platform::errorFileNotFound())
            return true;
        problem = QStringLiteral("Config file '%1' cannot be read: %2").arg(path, Platform::errorText(error));
        return false;
    }
    if (!Platform::isRegularFileEntry(status)) {
        problem = QStringLiteral("Config file '%1' is not a regular file").arg(path);
        return false;
    }
    // Both the effective and the real user are accepted, which differ when the program runs with
    // another user's rights.
    if (status.muiOwner != 0 && status.muiOwner != Platform::effectiveUserId() &&
        status.muiOwner != Platform::realUserId()) {
        problem = QStringLiteral("Config file '%1' is owned by neither root nor you: refused").arg(path);
        return false;
    }
    // Group (020) or others (002) may write.
    if (status.muiMode & 022) {
        problem = QStringLiteral("Config file '%1' may be written by others than its owner: refused").arg(path);
        return false;
    }
    return true;
}

bool DiagDump::run()
{
    unsigned error = 0;
    // A failure returns before the clean-up at the end, so a folder this run did not make is not
    // emptied.
    if (!Platform::createDirectory(msWorkDir, 0700, error)) {
        printLine(std::cerr, QStringLiteral("Failed to create ") + msWorkDir);
        return false;
    }
    QTRACE(eTraceApplication, TraceNormal,
           << (QStringLiteral("Perform ") + (mbMini ? QStringLiteral("mini ") : QString()) +
               QStringLiteral("dump using config from ") + msConfigFile));
    QTRACE(eTraceApplication, TraceNormal, << "Writing dump to" << archivePath());
    // Only splitZip can set this to true; the failing branches below still reach the clean-up and
    // then return false.
    bool made = false;
    if (!moConfig.isValid() || moConfig.isEmpty()) {
        printLine(std::cerr, QStringLiteral("Config file '") + msConfigFile + QStringLiteral("' not found or invalid"));
    } else {
        printLine(std::cout, "Collect system data");
        // Collection comes before packing, since the work folder is packed as it stands at that
        // moment. The results of both calls are not looked at, so the dump continues whatever they
        // return.
        collectWmi();
        collectRegistry();
        int zipError = 0;
        if (!moZip.create(archivePath(), zipError)) {
            printLine(std::cerr, "Failed to create zip file");
            QTRACE(eTraceApplication, TraceAlways,
                   << "Failed to create" << archivePath() << Platform::errorText(unsigned(zipError)));
        } else {
            // The prefix cuts the folder and its slash off the entry names. For
            // /tmp/out/diag_202403051407, 26 characters long, it is 27, so a file x.txt in it is
            // stored as x.txt. A failure here only drops the message; the other files are still
            // added.
            if (addDirToZip(msWorkDir, int(msWorkDir.size()) + 1, MatchRules()) == 0) {
                QTRACE(eTraceApplication, TraceNormal, << "Created Zip file:" << archivePath());
                printLine(std::cout, "Creating zip file");
            }
            addQuarnFiles();
            addWindowsFiles();
            // The archive must be closed before the split, which reads its size and bytes back
            // from disk.
            int const closed = moZip.close();
            if (closed != 0) {
                printLine(std::cerr, QStringLiteral("Failed to write zip file ") + archivePath());
            } else {
                made = splitZip(archivePath());
            }
        }
    }
    removeDirectoryTree(msWorkDir);
    // rmdir removes only an empty folder, so the tree has to be emptied first; if something could
    // not be removed, the folder stays.
    QDir().rmdir(msWorkDir);
    return made;
}

bool DiagDump::addQuarnFiles()
{
    XmlList list;
    if (!listOf(moConfig, QStringLiteral("Quarn Files"), list) || list.isEmpty()) {
        printLine(std::cerr, QStringLiteral("No Quarn file list in ") + CONFIG_NAME);
        // A missing list is no failure: the archive is still made from the rest.
        return true;
    }
    addEntries(list, FixedPath::home());
    return true;
}

bool DiagDump::addWindowsFiles()
{
    XmlList list;
    if (!listOf(moConfig, QStringLiteral("Windows Files"), list) || list.isEmpty()) {
        QTRACE(eTraceApplication, TraceNormal, << "No system file list in" << CONFIG_NAME);
        return true;
    }
    // With an empty base, entries need an absolute path or a $(WINDOWS) or $(TRACE) start of their
    // own.
    addEntries(list, QString());
    return true;
}

void DiagDump::addEntries(XmlList const& list, QString const& base)
{
    // Number of leading characters dropped from a path to make its entry name. Without a base only
    // the slash goes: /etc/hosts becomes etc/hosts. With base /srv/app it is 9, so
    // /srv/app/log/a.txt becomes log/a.txt.
    int const basePrefix = base.isEmpty() ? 1 : int(base.size()) + 1;
    for (XmlListIterator it = list.first(QStringLiteral("Entry")); !it.isNull(); it.next(QStringLiteral("Entry"))) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList entry;
        if (!list.get(entry, it))
            continue;
        XmlList block;
        MatchRules rules;
        // A mini dump without a "MiniDump" block falls back to the "Dump" block; with neither, the
        // default rules stay.
        if (mbMini && listOf(entry, QStringLiteral("MiniDump"), block))
            rules = MatchRules(block);
        else if (listOf(entry, QStringLiteral("Dump"), block))
            rules = MatchRules(block);
        int depth = 0;
        // A depth from the block wins; the entry's own "Depth" counts only while the rules hold a
        // negative one.
        if (entry.get(depth, QStringLiteral("Depth")) && rules.depth() < 0)
            rules.setDepth(depth);
        QString value;
        if (!entry.get(value, QStringLiteral("Path")))
            continue;

        if (value == QLatin1String("$(TRACE)")) {
            QString const trace = FixedPath::trace();
            // The slash after base keeps a sibling such as /srv/app2 from passing as a folder
            // inside /srv/app. A trace folder outside base is stored under its full path without
            // the first slash.
            int const prefix =
                !base.isEmpty() && trace.startsWith(base + QLatin1Char('/')) ? basePrefix : 1;
            std::cout << "Adding " << local(trace).constData();
            std::cout.flush();
            addDirToZip(trace, prefix, rules);
            printLine(std::cout, "");
            continue;
        }
        QString path;
        int prefix = basePrefix;
        bool const system = value.startsWith(QLatin1String("$(WINDOWS)"));
        if (system) {
            // The system's folder is the root here.
            path = QDir::cleanPath(QStringLiteral("/") + value.mid(10));
            prefix = 1;
        } else if (!base.isEmpty()) {
            path = QDir::cleanPath(base + QLatin1Char('/') + value);
        } else {
            if (!value.startsWith(QLatin1Char('/'))) {
                QTRACE(eTraceApplication, TraceAlways, << "Not an absolute path:" << value);
                continue;
            }
            path = QDir::cleanPath(value);
        }
        // Skips a path that would leave an empty entry name, such as the base itself: /srv/app has
        // 8 characters and at least 10 are needed with prefix 9.
        if (path.size() < prefix + 1)
            continue;
        Platform::DirectoryEntryS status;
        unsigned error = 0;
        if (!Platform::pathStatus(path, false, status, error)) {
            QTRACE(eTraceApplication, TraceNormal, << "File/Dir not found:" << path);
            continue;
        }
        bool const folder = Platform::isDirectoryEntry(status);
        if (!folder && !Platform::isRegularFileEntry(status)) {
            // A link is not followed; a FIFO, socket or device holds no file.
            QTRACE(eTraceApplication, TraceNormal, << "Not a regular file or folder:" << path);
            continue;
        }
        std::cout << "Adding " << local(path).constData();
        std::cout.flush();
        // addDirToZip asks leftOut itself, so only the single file is checked here. A file left
        // out on purpose is not reported as failed.
        if (folder) {
            addDirToZip(path, prefix, rules);
        } else if (!leftOut(path) && addFileToZip(path.mid(prefix), path) != 0) {
            QTRACE(eTraceApplication, TraceAlways, << (system ? "Failed to add (1)" : "Failed to add (2) ") << path);
            std::cerr << "\nFailed to add " << local(path).constData();
            std::cerr.flush();
        }
        printLine(std::cout, "");
    }
}

bool DiagDump::leftOut(QString const& path) const
{
    // The added slash matches what lies in the part folder but not a neighbour whose name merely
    // starts alike. The work folder is not listed here because run has to pack it; addDirToZip
    // skips it when a walk of another folder meets it.
    if (path == archivePath() || path == partDirectory() || path.startsWith(partDirectory() + QLatin1Char('/')))
        return true;
    if (moSecrets.isSecret(path)) {
        printLine(std::cerr, QStringLiteral("Leaving out secret ") + path);
        return true;
    }
    return false;
}

int DiagDump::addFileToZip(QString const& entryName, QString const& path)
{
    return moZip.addFile(entryName, path);
}

// Works in two passes, first the files of directory, then its subfolders by calling itself. A
// failure does not stop the walk: the last non-zero code is returned, and 0 means that nothing
// failed or the folder was left out.
int DiagDump::addDirToZip(QString const& directory, int prefix, MatchRules rules)
{
    QTRACE(eTraceApplication, TraceVerbose,
           << (QStringLiteral("addDirToZip(") + directory + QLatin1Char(',') + QString::number(prefix) +
               QStringLiteral(", ") + rules.describe()));
    if (leftOut(directory))
        return 0;
    int result = 0;
    rules.listDirectory(directory, MatchRules::eListFiles);
    QString name;
    int tail = -1;
    for (MatchRules::EntryKindE kind = rules.nextEntry(name, &tail); kind != MatchRules::eNoEntry;
         kind = rules.nextEntry(name, &tail)) {
        QString const path = directory + QLatin1Char('/') + name;
        if (kind == MatchRules::eDirectory) {
            QTRACE(eTraceApplication, TraceVerbose, << "File match found dir:" << path);
            continue;
        }
        if (leftOut(path)) {
            // For a file tail nextEntry hands over an open descriptor that this loop must close,
            // on this early way out as well, or each skipped file would leak one.
            if (kind == MatchRules::eFileTail)
                Platform::closeDescriptor(tail);
            continue;
        }
        QTRACE(eTraceApplication, TraceVerbose, << "ZipAdd: " << path);
        int code = 0;
        if (kind == MatchRules::eWholeFile) {
            code = addFileToZip(path.mid(prefix), path);
            if (code != 0)
                QTRACE(eTraceApplication, TraceAlways, << "Failed to addFileToZip" << path << code);
        } else {
            // addOpenFile reads from the descriptor, so it is closed only afterwards, whether or
            // not adding worked.
            code = moZip.addOpenFile(path.mid(prefix), tail);
            Platform::closeDescriptor(tail);
            if (code != 0)
                QTRACE(eTraceApplication, TraceAlways, << "Failed to ZipAdd " << path << code);
        }
        tail = -1;
        if (code != 0) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to add (3)" << path);
            std::cerr << "\nFailed to add " << local(path).constData();
            std::cerr.flush();
            result = code;
        }
    }
    // With depth 2 the subfolders get 1 and theirs get 0, where the walk ends. A negative depth
    // only moves away from 0, so it sets no limit.
    if (rules.depth() != 0) {
        QStringList const folders = rules.listDirectory(directory, MatchRules::eListDirectories);
        // One copy serves all subfolders, because addDirToZip takes its rules by value and cannot
        // change this one.
        MatchRules below = rules;
        below.setDepth(rules.depth() - 1);
        for (QString const& folder : folders) {
            QString const path = directory + QLatin1Char('/') + folder;
            // The dump's own folders stay out of the archive they make.
            if (path == msWorkDir && directory != msWorkDir)
                continue;
            // The prefix is passed on unchanged, so entry names keep the subfolders between the
            // starting folder and the file.
            int const code = addDirToZip(path, prefix, below);
            if (code != 0) {
                std::cerr << "\nFailure(s) adding " << local(path).constData();
                std::cerr.flush();
                result = code;
            }
        }
    }
    return result;
}

bool DiagDump::splitZip(QString const& archive)
{
    Platform::DirectoryEntryS status;
    unsigned error = 0;
    if (!Platform::pathStatus(archive, true, status, error)) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to split" << archive << "File not found");
        printLine(std::cerr, QStringLiteral("Failed to split: ") + archive);
        return false;
    }
    std::uint64_t const size = status.muiSize;
    // A split size of 0 turns splitting off, and an archive that fits in one part stays as it is.
    if (muiSplitBytes == 0 || muiSplitBytes >= size) {
        printLine(std::cout, QStringLiteral("Created: ") + archive);
        return true;
    }
    int const input = Platform::openForReadingNoFollow(archive, error);
    if (input < 0) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to open" << archive << "for splitting");
        printLine(std::cerr, QStringLiteral("Failed to split: ") + archive);
        return false;
    }
    QString const folder = partDirectory();
    // The result is not looked at: if the folder cannot be used, opening the first part below
    // fails and ends the split.
    Platform::createDirectory(folder, 0700, error);
    std::vector<char> buffer(SPLIT_BUFFER);
    std::uint64_t remaining = size;
    unsigned part = 1;
    unsigned parts = 0;
    bool failed = false;
    // Each turn writes one part. An archive of 2500 KB with a split size of 1024 KB gives parts of
    // 1024, 1024 and 452 KB.
    while (remaining > 0 && !failed) {
        QString const partPath = folder + QStringLiteral("/part_") + QString::number(part);
        // A part left by an earlier dump is replaced whole.
        int const output = Platform::openForWritingNoFollow(partPath, Platform::eWriteTruncate, 0600, error);
        if (output < 0) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to create" << partPath);
            failed = true;
            break;
        }
        // The mode given on opening counts only for a file that is newly created, so a part that
        // was already there gets 0600 here.
        Platform::setOpenFileMode(output, 0600, error);
        ++parts;
        std::uint64_t inPart = 0;
        while (inPart < muiSplitBytes && remaining > 0) {
            // Keeps a read from crossing the end of the part: with parts of 33 KB the first read
            // takes up to 32768 bytes, and the part can then take only 1024 more.
            std::uint64_t const room = std::min<std::uint64_t>(muiSplitBytes - inPart, remaining);
            std::size_t const wanted = std::size_t(std::min<std::uint64_t>(room, buffer.size()));
            std::int64_t const got = Platform::readFile(input, buffer.data(), unsigned(wanted), error);
            // The size was taken before the loop, so reaching the end of the file while bytes
            // remain is a failure too.
            if (got <= 0) {
                QTRACE(eTraceApplication, TraceAlways,
                       << "Failed reading" << wanted << "(only read" << got << "Remaining" << remaining);
                failed = true;
                break;
            }
            if (!writeAll(output, buffer.data(), std::size_t(got))) {
                QTRACE(eTraceApplication, TraceAlways, << "Failed writing to" << partPath);
                failed = true;
                break;
            }
            inPart += std::uint64_t(got);
            remaining -= std::uint64_t(got);
        }
        // The part is closed after a failed read or write as well, since those breaks leave only
        // the inner loop. The result counts because a write error may show up only on closing.
        if (!Platform::closeFile(output, error))
            failed = true;
        ++part;
    }
    Platform::closeDescriptor(input);
    if (failed) {
        printLine(std::cerr, QStringLiteral("Failed to split: ") + archive);
        return false;
    }
    printLine(std::cout, QStringLiteral("Created: ") + folder + QStringLiteral(" containg ") + QString::number(parts) +
                             QStringLiteral(" files"));
    // The archive is deleted only after all parts are written and closed, so a failed split leaves
    // it in place.
    Platform::deleteFile(archive, error);
    return true;
}

} // namespace Quarn::Diag
