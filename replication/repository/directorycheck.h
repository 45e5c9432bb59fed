#ifndef REPLICATION_REPOSITORY_DIRECTORYCHECK_H
#define REPLICATION_REPOSITORY_DIRECTORYCHECK_H

#include <QString>
#include <QStringList>

#include <cstdint>

// A read-only check of the directories of stores that no process has open,
// beside the stream store they keep their data in. From the root it visits
// every directory the live tree reaches (breadth first, each once) through
// the node pointers, the node records and the directory's Data stream, read
// from the files as they stand (a batch a journal still holds is not seen:
// check stores that were stopped cleanly).
//
// Problems: a directory whose pages cannot be read or hold an entry that is
// not valid; a named entry without a key in the directory index, or whose key
// disagrees on file id, link id, type or position; a key that names no
// entry; a file entry without a live node record, or whose node lists a
// stream the stream store does not hold; control-block counts of
// directories and files that differ from the entries; a store left marked
// in use (not stopped cleanly, and not yet taken by its sink). A store
// without a directory index or root is noted and skipped.
class DirectoryCheck {
public:
    struct ReportS {
        QStringList mtProblems;
        QStringList mtNotes;
        std::uint64_t mulStores = 0;
        std::uint64_t mulDirectories = 0;
        std::uint64_t mulEntries = 0;
        std::uint64_t mulKeys = 0;
        bool ok() const { return mtProblems.isEmpty(); }
    };

    DirectoryCheck(QString const& streamsDirectory, QString const& dataDirectory, QStringList const& stores);

    void run(ReportS& report);

private:
    QString msStreams;
    QString msData;
    QStringList mtStores;
};

#endif
