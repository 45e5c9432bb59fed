#ifndef REPLICATION_REPOSITORY_STORESTATE_H
#define REPLICATION_REPOSITORY_STORESTATE_H

#include "replication/repository/event.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace Quarn {
class PagedList;
}

// The records of a store's state file and the file's life on disk. The file
// is a paged list of records, each packed with the repository's aligned
// packing:
//   header: u32 state version (3), u32 clock, u8 IndexSnapshots,
//           u8 DedupSnapshots, u8 DedupVersions, u32 option word (versions 2
//           and 3; version 1 holds the version and the clock only)
//   u32 active handle count, then per handle: u64 file id, version record
//           (ActiveHandle::save)
//   retired count: four raw bytes, u32 little-endian
//   per retired entry: string name, u64 file node (0: none), u32 expiry,
//           version record (Store::RetiredVersion::save)
// and after them whatever the caller appends.
//
// A new state file is written under a temporary name beside the real one and
// only replaces it, synced, by a rename (commit), so a crash leaves either the
// old file or the new one. A loaded file stays until its reader says it has
// what it needs (release). No state of its own: every call works on the list
// it is given.
class StoreState {
public:
    static constexpr std::uint32_t VERSION = 3;
    static constexpr unsigned PAGE_SIZE = 32768;

    struct HeaderS {
        std::uint32_t muiVersion = VERSION;
        std::uint32_t muiTimeStamp = 0;
        bool mbIndexSnapshots = true;
        bool mbDedupSnapshots = true;
        bool mbDedupVersions = true;
        std::uint32_t muiOptionWord = 0;
    };

    // The name the state file is written under until it is committed.
    static QString temporaryPath(QString const& path);
    // A new, empty list on the temporary name; empty on failure.
    static std::shared_ptr<Quarn::PagedList> create(QString const& path);
    // Closes the list, syncs the temporary file and renames it over path.
    // On failure the temporary file is removed and path is left as it was.
    static bool commit(std::shared_ptr<Quarn::PagedList>& list, QString const& path);
    // Closes the list and removes the temporary file.
    static void discard(std::shared_ptr<Quarn::PagedList>& list, QString const& path);
    // The list of the state file at path, positioned at its start; empty when
    // there is none.
    static std::shared_ptr<Quarn::PagedList> open(QString const& path);
    // Closes the list and removes the state file at path for good.
    static bool remove(std::shared_ptr<Quarn::PagedList>& list, QString const& path);

    // The next record, unpacked from its start; it stays valid until the next
    // read.
    static bool readRecord(Quarn::PagedList& list, AlignedUnpackBuffer& buffer);
    static bool writeHeader(Quarn::PagedList& list, HeaderS const& header);
    // Fails with the trace text in failure.
    static bool readHeader(Quarn::PagedList& list, HeaderS& header, char const*& failure);
    static bool writeCount(Quarn::PagedList& list, std::uint32_t count);
    static bool readCount(Quarn::PagedList& list, std::uint32_t& count);
    // The retired count: four raw bytes.
    static bool writeRawCount(Quarn::PagedList& list, std::uint32_t count);
};

#endif
