#ifndef REPLICATION_REPOSITORY_DIRECTORYPAGES_H
#define REPLICATION_REPOSITORY_DIRECTORYPAGES_H

#include "replication/repository/dirkey.h"

#include <QString>
#include <QtEndian>

#include <cstdint>
#include <memory>

class DirectoryRoom;

namespace Quarn {
class BPlusTree;
}

// One directory's file node as the page code sees it through an active
// handle: its type and the Data stream that holds its pages.
class DirectoryNode {
public:
    virtual ~DirectoryNode() = default;
    virtual std::uint64_t fileId() const = 0;
    // The node's type; 2 is a directory.
    virtual std::uint32_t type() const = 0;
    // Opens the Data stream as the given link; false when it does not exist.
    virtual bool openData(std::uint32_t linkId) = 0;
    // Creates an empty Data stream (link 1).
    virtual bool createData() = 0;
    virtual std::uint64_t dataSize() = 0;
    // Bytes read (fewer at the end of the stream).
    virtual unsigned read(std::uint64_t offset, void* buffer, unsigned length) = 0;
    virtual bool write(std::uint64_t offset, void const* buffer, unsigned length, std::uint32_t time) = 0;
    virtual bool truncate(std::uint64_t size) = 0;
};

// What the page code needs of the store that holds the directories: its id
// and case rule, its directory index, active handles on its directories by
// file id, and its entry counts.
class DirectoryHost {
public:
    virtual ~DirectoryHost() = default;
    virtual std::uint64_t storeId() const = 0;
    virtual bool caseSensitive() const = 0;
    virtual Quarn::BPlusTree& directoryIndex() = 0;
    // Null when the directory cannot be opened.
    virtual std::shared_ptr<DirectoryNode> openDirectory(std::uint64_t fileId) = 0;
    // Counts one more directory (type 2) or file in the control block and
    // writes it.
    virtual void entryAdded(std::uint32_t type) = 0;
    // What the store keeps of its directories' free room between changes;
    // null when it keeps none (every insert then scans from the first page).
    virtual DirectoryRoom* pageRoom() { return nullptr; }
};

// Little-endian fields of a directory page, and the name of a valid entry,
// for the code that reads and writes pages in place.
namespace DirectoryPageFields {

inline std::uint32_t get32(char const* page, unsigned offset)
{
    return qFromLittleEndian<quint32>(page + offset);
}

inline std::uint64_t get64(char const* page, unsigned offset)
{
    return qFromLittleEndian<quint64>(page + offset);
}

inline void put32(char* page, unsigned offset, std::uint32_t value)
{
    qToLittleEndian<quint32>(value, page + offset);
}

inline void put64(char* page, unsigned offset, std::uint64_t value)
{
    qToLittleEndian<quint64>(value, page + offset);
}

QString entryName(char const* page, unsigned offset);

} // namespace DirectoryPageFields

// The pages of a store's directories and the directory index beside them.
//
// A directory's Data stream is a run of 4096-byte pages, each covered exactly
// by a chain of entries (little-endian):
//   0 u32 entry length (a multiple of 4, at least 32, slack included)
//   4 u32 name length in UTF-16 units (0 in a parent or free entry)
//   8 u64 file id (0: free entry)
//  16 u32 link id (0 is read as 1)
//  20 u32 type word: bits 0-15 the object's type, bit 31 live-only
//  24 the name in UTF-16LE, a zero unit, then slack.
// The first entry of page 0 is the parent entry (the parent's file id, no
// name). A free entry only ever stands first in a page, because a removed
// entry is merged into the entry before it.
//
// An entry goes into the first page with room for it, in the first entry
// that can give it room; the host's record of its pages' room (DirectoryRoom)
// spares an insert the reads of pages that have none.
//
// Every scan checks each entry before it reads it and stops at the first one
// that is not valid. A change touches one page and then the index; when the
// index refuses the change, the page is put back as it was, so page and index
// stay in step. A kill between the two leaves the page ahead of the index: the
// store's open after an unclean stop brings the index back in step with the
// pages (Store::recountObjects). No lock of its own: the caller serialises
// changes of a store.
class DirectoryPages {
public:
    static constexpr unsigned PAGE_SIZE = 4096;
    static constexpr unsigned ENTRY_LENGTH = 0;
    static constexpr unsigned ENTRY_NAME_LENGTH = 4;
    static constexpr unsigned ENTRY_FILE_ID = 8;
    static constexpr unsigned ENTRY_LINK_ID = 16;
    static constexpr unsigned ENTRY_TYPE = 20;
    static constexpr unsigned ENTRY_NAME = 24;
    static constexpr unsigned MINIMUM_ENTRY = 32;
    static constexpr unsigned MAXIMUM_NAME = (PAGE_SIZE - 32) / 2;
    static constexpr int LIVE_ONLY_OPERATION = 2;

    enum RemoveE { DoNotForceRemove = 0, ForceRemove = 1 };

    explicit DirectoryPages(DirectoryHost& host);

    // Room an entry needs for a name of n units.
    static unsigned entryRoom(unsigned nameLength) { return (2 * nameLength + 33) & ~3u; }
    static bool validEntry(char const* page, unsigned offset);
    // Whether a name may stand in a directory: not empty, not "." or "..",
    // no "/" and no NUL.
    static bool validName(QString const& name);

    // Writes an entry for the key (FileId, link id and Type filled) under the
    // name as given and inserts the key into the index, setting its Position
    // (and LiveOnly when operationType is 2).
    bool insert(int operationType, DirectoryNode& directory, DirKey& key, QString const& name);
    // insert into the directory that parentKey names.
    bool insertInParent(int operationType, DirKey const& parentKey, DirKey& key, QString const& name);
    // Removes the entry of a key found in the index and the key.
    bool remove(DirKey& key, RemoveE force);
    // Rewrites the entry's type word from the key and updates the key.
    bool liveOnly(DirKey& key);
    bool setParent(DirectoryNode& directory, std::uint64_t parentId);
    std::uint64_t parentId(DirectoryNode& directory);
    // True when the directory the key names holds no named entry.
    bool emptyDirectory(DirKey const& key);

    static void displayPage(char const* page);

private:
    static bool readPage(DirectoryNode& directory, std::uint64_t offset, char* page);
    // The host's record forgets the directory, when it keeps one.
    void forgetRoom(std::uint64_t directory);
    static void traceInvalid(char const* page, unsigned offset, std::uint64_t pageNumber, std::uint64_t pages,
                             std::uint64_t directoryId);
    bool sameName(char const* page, unsigned offset, QString const& name) const;
    void failRemove(DirKey const& key);

    DirectoryHost& moHost;
};

#endif
