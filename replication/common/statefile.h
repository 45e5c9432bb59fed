#ifndef REPLICATION_COMMON_STATEFILE_H
#define REPLICATION_COMMON_STATEFILE_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>

// A replication state file: the 40-byte header a data sink keeps per stream
// in the run-time directory (sequence number u64, bytes processed u64,
// version u32 = 1, flags u32, rule set u32, target length u32, last resync
// u32, reserved u32; little-endian), the target text and the owner's block
// behind it. This form reads the header and changes flags in place; the
// rest of the file is never touched. A header that is short or of another
// version is not valid and the file is left as it is.
//
// Flag bits: RESYNC_REQUIRED (1), RESTORED (2: the repository directory was
// restored from a copy taken while it was frozen). Not safe for concurrent use.
class StateFile {
public:
    static constexpr unsigned HEADER_SIZE = 40;
    static constexpr std::uint32_t VERSION = 1;
    static constexpr std::uint32_t RESYNC_REQUIRED = 1;
    static constexpr std::uint32_t RESTORED = 2;

    explicit StateFile(QString const& path);

    // Opens the file if needed (reopening it for writing when asked) and
    // reads its header; the header's validity.
    bool open(Quarn::RawFile::Mode mode);
    // Sets (set true) or clears the bits in the flags word and writes the
    // header back, synced; false with a trace when the file cannot be opened
    // or written.
    bool flag(std::uint32_t bits, bool set);

    bool valid() const { return mbValid; }
    std::uint32_t flags() const { return muiFlags; }
    QString const& path() const { return msPath; }

private:
    bool readHeader();

    QString msPath;
    Quarn::RawFile moFile;
    Quarn::RawFile::Mode meMode;
    bool mbValid;
    unsigned char macHeader[HEADER_SIZE];
    std::uint32_t muiFlags;
};

#endif
