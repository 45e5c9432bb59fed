// repositorycheck: checks the files of a repository's stream store and of its
// stores that no process has open, without changing them, and exits 1 when a
// block is counted too low, a referenced block is free, a reference names no
// block, a stream is shorter than it records or names a block the data file
// on disk does not reach, the dedup keys and counters disagree with the
// streams, a stream has fewer users than the node records that list it, a
// node pointer names no live record, a snapshot entry is torn, names an
// instance the store has not had or leads to no live record, or a store's
// control block names a snapshot past its last snapshot file; and, in every
// store that has a directory index, when a directory page is damaged, an
// entry and the index disagree, a file entry names no live node or a stream
// the stream store lacks, the control block's counts differ from the
// entries, or the store was left marked in use (not stopped cleanly), naming
// each file that was open then. The stores are those under --stores, or
// under the installation's stores directory when no directory is named at
// all.

#include "replication/repository/directorycheck.h"
#include "replication/repository/streamscheck.h"

#include "baselibrary/commandline.h"
#include "baselibrary/fixedpath.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

char const USAGE[] =
    "usage: repositorycheck [--streams <directory>] [--data <directory>] [--stores <directory>] [--quiet]\n";

// The store directories (those holding a node file) under a directory.
QStringList storesUnder(QString const& directory)
{
    QStringList stores;
    QDir const top(directory);
    for (QString const& entry : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QDir const store(top.filePath(entry));
        if (store.exists(QStringLiteral("files")))
            stores << store.path();
    }
    return stores;
}

int usageError(QString const& text)
{
    return Quarn::CommandLine::refuseWith(text.toStdString(), USAGE);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList const arguments = QCoreApplication::arguments().mid(1);
    QString streams;
    QString data;
    QString stores;
    bool quiet = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString const& argument = arguments[i];
        if (Quarn::CommandLine::isHelp(qPrintable(argument))) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument == QLatin1String("--quiet")) {
            quiet = true;
        } else if ((argument == QLatin1String("--streams") || argument == QLatin1String("--data") ||
                    argument == QLatin1String("--stores")) &&
                   i + 1 < arguments.size() && !arguments[i + 1].isEmpty()) {
            QString& target = argument == QLatin1String("--streams") ? streams
                              : argument == QLatin1String("--data")  ? data
                                                                     : stores;
            target = arguments[++i];
        } else if (argument == QLatin1String("--streams") || argument == QLatin1String("--data") ||
                   argument == QLatin1String("--stores")) {
            return usageError(QString::fromStdString(Quarn::CommandLine::missingValue(qPrintable(argument))));
        } else {
            return usageError(QString::fromStdString(Quarn::CommandLine::refusal(qPrintable(argument))));
        }
    }
    bool const named = !streams.isEmpty() || !data.isEmpty() || !stores.isEmpty();
    if (streams.isEmpty() || data.isEmpty()) {
        if (!Quarn::FixedPath::initialize())
            return usageError(QStringLiteral("no installation to find the stream store in (set QUARN_HOME); name its directories"));
        if (streams.isEmpty())
            streams = Quarn::FixedPath::repositoryStreams();
        if (data.isEmpty())
            data = Quarn::FixedPath::repositoryStreamData();
        if (!named)
            stores = Quarn::FixedPath::repositoryStores();
    }
    StreamsCheck::ReportS report;
    QStringList const storeDirectories = stores.isEmpty() ? QStringList() : storesUnder(stores);
    bool const read = StreamsCheck(streams, data, storeDirectories).run(report);
    DirectoryCheck::ReportS directories;
    if (read && !storeDirectories.isEmpty())
        DirectoryCheck(streams, data, storeDirectories).run(directories);
    QTextStream out(stdout);
    for (QString const& note : report.mtNotes)
        out << "Note: " << note << "\n";
    for (QString const& problem : report.mtProblems)
        out << "Problem: " << problem << "\n";
    for (QString const& problem : report.mtUnclean)
        out << "Problem: " << problem << "\n";
    if (!quiet) {
        for (QString const& leak : report.mtLeaks)
            out << "Leak: " << leak << "\n";
    }
    out << (read ? "Checked" : "Could not check") << " the stream store in " << streams << " and " << data << ": "
        << report.mulStreams << " streams, " << report.mulDataBlocks << " data blocks, " << report.mulIndirectBlocks
        << " indirect blocks, " << report.mulKeys << " dedup keys, " << report.mulQueuedRecords
        << " queued clean-up records; " << report.mulStores << " stores, " << report.mulSnapshots << " snapshots, " << report.mulSnapshotEntries
        << " snapshot entries, " << report.mulFileNodes << " node records, "
        << report.mulSharedDataBlocks << " shared data blocks; " << report.mtProblems.size() + report.mtUnclean.size()
        << " problems, "
        << report.mtLeaks.size() << " leaks\n";
    if (read && !storeDirectories.isEmpty()) {
        for (QString const& note : directories.mtNotes)
            out << "Note: " << note << "\n";
        for (QString const& problem : directories.mtProblems)
            out << "Problem: " << problem << "\n";
        out << "Checked the directories of " << directories.mulStores << " stores: " << directories.mulDirectories
            << " directories, " << directories.mulEntries << " entries, " << directories.mulKeys << " keys; "
            << directories.mtProblems.size() << " problems\n";
    }
    return report.ok() && report.mtUnclean.isEmpty() && directories.ok() && read ? 0 : 1;
}
