#ifndef REPLICATION_CATALOGSTORE_POSFILE_H
#define REPLICATION_CATALOGSTORE_POSFILE_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>

// Where to start again in a batch file, in a small file beside it: 16 bytes,
// the position as a little-endian uint64 and then the marker 1, also a
// uint64. A file that did not exist is made with position 0 and the marker,
// and counts as holding no position yet; a file found on disk counts as
// holding its position only when the marker is in place. write() returns
// only once the bytes are on the disk, so a killed process restarts from
// the last position written. One thread uses an object.
class PosFile : public Quarn::RawFile {
public:
    static constexpr std::uint64_t MARKER = 1;

    explicit PosFile(QString const& path);
    ~PosFile() override;

    // True when the file held a position when it was opened, or one was
    // written since.
    bool hasPosition() const { return mbPosition; }
    std::uint64_t value() const { return mulValue; }
    using Quarn::RawFile::write;
    bool write(std::uint64_t position);
    bool close() override;

private:
    bool mbPosition = false;
    std::uint64_t mulValue = 0;
};

#endif
