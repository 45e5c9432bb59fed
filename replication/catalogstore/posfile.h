#ifndef REPLICATION_CATALOGSTORE_POSFILE_H
#define REPLICATION_CATALOGSTORE_POSFILE_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>

// A restart position kept beside a batch file: 16 bytes, a little-endian
// uint64 position followed by a uint64 marker 1. A missing file is created
// holding position 0 and the marker and reports no position; an existing
// file reports its position when the marker is there. Each write reaches the
// disk before it returns, so the position survives a kill. One thread uses
// an object.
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
