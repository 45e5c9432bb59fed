#ifndef REPLICATION_COMMON_STATEFILE_H
#define REPLICATION_COMMON_STATEFILE_H

#include "baselibrary/rawfile.h"

#include <QString>

#include <cstdint>

// The replication state file of one data sink, in the run-time directory
// under the sink's name: a 40-byte header (sequence number u64, bytes
// processed u64, version u32 = 1, flags u32, rule set u32, target length
// u32, last resync u32, reserved u32; little-endian), the target text
// (UTF-8, shorter than TARGET_LIMIT bytes) and the owner's block behind it,
// which the owner reads and writes itself after seekOwnerBlock().
//
// A file whose header cannot be read (short, unknown version, oversized or
// short target) is deleted when opened; a version-0 file (32-byte header) is
// rewritten whole as version 1. Header writers change the value in memory
// and write the whole header back, synced (the progress writers leave the
// sync to the system: after a power loss entries may be applied again, never
// skipped). Flag bits: RESYNC_REQUIRED (1)
// and RESTORED (2, set by the node manager after a restore of the
// repository). Not safe for concurrent use: the owner serialises calls.
class StateFile {
public:
    static constexpr unsigned HEADER_SIZE = 40;
    static constexpr unsigned V0_HEADER_SIZE = 32;
    static constexpr std::uint32_t VERSION = 1;
    static constexpr std::uint32_t TARGET_LIMIT = 3076;
    static constexpr std::uint32_t RESYNC_REQUIRED = 1;
    static constexpr std::uint32_t RESTORED = 2;

    explicit StateFile(QString const& path);
    StateFile(StateFile const&) = delete;
    StateFile& operator=(StateFile const&) = delete;

    // Writes a new file with a zeroed version-1 header, deleting any file
    // there first; the validity.
    bool create();
    // Opens the file if needed (reopening it for writing when asked) and
    // reads its header; an unreadable file is deleted. The validity.
    bool open(Quarn::RawFile::Mode mode);
    void readHeader();
    bool close();

    bool sequenceNumber(std::uint64_t sequence);
    bool sequenceNumberAndSize(std::uint64_t sequence, std::uint32_t size);
    bool lastResync(std::uint32_t time);
    bool flag(std::uint32_t bits, bool set);
    bool ruleSet(std::uint32_t ruleSet);
    // Stores the target and cuts the file after it (the owner block is lost).
    bool target(QString const& target);
    bool remove();

    bool seekOwnerBlock(std::uint64_t offset);
    bool truncateOwnerBlock(std::uint64_t offset);
    Quarn::RawFile& file() { return moFile; }

    std::uint64_t sequenceNumber() const { return mtHeader.sequence; }
    std::uint64_t bytesProcessed() const { return mtHeader.bytesProcessed; }
    std::uint32_t version() const { return mtHeader.version; }
    std::uint32_t flags() const { return mtHeader.flags; }
    std::uint32_t ruleSet() const { return mtHeader.ruleSet; }
    std::uint32_t targetLength() const { return mtHeader.targetLength; }
    std::uint32_t lastResync() const { return mtHeader.lastResync; }
    QString const& target() const { return msTarget; }
    bool valid() const { return mbValid; }
    bool discarded() const { return mbDiscarded; }
    QString const& path() const { return msPath; }

private:
    struct Header {
        std::uint64_t sequence;
        std::uint64_t bytesProcessed;
        std::uint32_t version;
        std::uint32_t flags;
        std::uint32_t ruleSet;
        std::uint32_t targetLength;
        std::uint32_t lastResync;
        std::uint32_t reserved;
    };

    void zero();
    void encode(unsigned char* out) const;
    void decode(unsigned char const* in, bool version0);
    // Writes the header in place; synced unless it is only the progress
    // (sequence number and bytes), which is rewritten for every entry.
    bool writeHeader(bool sync = true);
    bool upgrade();
    bool discard();

    QString msPath;
    Quarn::RawFile moFile;
    bool mbValid;
    bool mbDiscarded;
    Header mtHeader;
    QString msTarget;
};

#endif
