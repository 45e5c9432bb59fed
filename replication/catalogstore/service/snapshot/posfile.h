#ifndef REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_POSFILE_H
#define REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_POSFILE_H

#include <QFile>
#include <QString>

#include <cstdint>

// The restart position of a snapshot event file, kept beside it: a
// little-endian uint64 position followed by a uint64 marker 1. A file that
// did not exist is created with position 0 and reports that it held none;
// an existing file holds a position when its marker is there. Every set()
// reaches the file before it returns (a process killed after it keeps it).
// One thread.
class PosFile {
public:
    static constexpr std::uint64_t MARKER = 1;
    static constexpr qint64 SIZE = 16;

    explicit PosFile(QString const& path);
    ~PosFile();

    bool isValid() const { return mbValid; }
    bool hadPosition() const { return mbHadPosition; }
    std::uint64_t position() const { return mulPosition; }
    bool set(std::uint64_t position);
    // The file goes when the object does.
    void deleteOnClose() { mbDelete = true; }

private:
    QFile moFile;
    bool mbValid;
    bool mbHadPosition;
    bool mbDelete;
    std::uint64_t mulPosition;
};

#endif
