/*
 * Stores directory entries in fixed-size pages of a directory's data stream and keeps the
 * directory index in step with them. The entries of a page form a chain: the length of one leads
 * to the next, and a file id of 0 marks a free one. Adding an entry changes the page first, then
 * stores a key holding the entry's byte position; removing or changing one starts from that
 * position and checks what stands there. If the index refuses a change, the page change is taken
 * back. The optional room cache of the host must be noted or forgotten when the slack of a page
 * changes.
 */
#include "replication/repository/directorypages.h"

#include "replication/repository/directoryroom.h"
#include "replication/repository/repositorytrace.h"

#include "baselibrary/bplustree.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

using DirectoryPageFields::entryName;
using DirectoryPageFields::get32;
using DirectoryPageFields::get64;
using DirectoryPageFields::put32;
using DirectoryPageFields::put64;

// Fills an entry's fields and name; its length stays.
void fillEntry(char* page, unsigned offset, DirKey const& key, QString const& name)
{
    // The length counts UTF-16 units, not characters: a name of 5 units takes 10 bytes plus 2 for
    // the closing zero. The caller must have set the entry's length and made sure that the name
    // fits.
    unsigned const n = static_cast<unsigned>(name.size());
    put32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH, n);
    put64(page, offset + DirectoryPages::ENTRY_FILE_ID, key.fileId());
    put32(page, offset + DirectoryPages::ENTRY_LINK_ID, key.linkNumber());
    put32(page, offset + DirectoryPages::ENTRY_TYPE, key.typeWord());
    for (unsigned i = 0; i < n; ++i)
        qToLittleEndian<quint16>(name.at(i).unicode(), page + offset + DirectoryPages::ENTRY_NAME + 2 * i);
    // A reused slot may still hold bytes of an older name, so the end is written explicitly.
    qToLittleEndian<quint16>(0, page + offset + DirectoryPages::ENTRY_NAME + 2 * n);
}

// The room an entry of the page could give a new one: a free entry its
// length, a named one what it holds beyond its own name; 0 when the page
// does not read as a chain of entries.
unsigned pageRoom(char const* page)
{
    // The result is the largest single gap, not the sum, because a new entry must fit into one
    // piece. A free entry of 64 bytes and a named one of 200 whose own room is 48 give max(64,
    // 152) = 152.
    unsigned room = 0;
    unsigned offset = 0;
    while (offset < DirectoryPages::PAGE_SIZE) {
        if (!DirectoryPages::validEntry(page, offset))
            return 0;
        std::uint32_t const length = get32(page, offset + DirectoryPages::ENTRY_LENGTH);
        unsigned available = length;
        // A file id other than 0 means the entry is in use. This includes the nameless parent
        // entry, whose slack counts like that of a named one.
        if (get64(page, offset + DirectoryPages::ENTRY_FILE_ID) != 0) {
            unsigned const own = DirectoryPages::entryRoom(get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH));
            available = length > own ? length - own : 0;
        }
        room = std::max(room, available);
        offset += length;
    }
    return room;
}

} // namespace

// The host is held by reference and must outlive this object.
DirectoryPages::DirectoryPages(DirectoryHost& host) : moHost(host) {}

// Tells whether the entry at the offset can be read and stepped over. The walks over a page rely
// on it: the minimum length makes them advance, and the upper bound keeps the next offset from
// passing the page end. It says nothing about whether the entry is free or in use.
bool DirectoryPages::validEntry(char const* page, unsigned offset)
{
    // This comes first so that the fixed fields read below lie within the page and PAGE_SIZE -
    // offset cannot wrap around.
    if (offset + ENTRY_NAME > PAGE_SIZE)
        return false;
    std::uint32_t const length = get32(page, offset + ENTRY_LENGTH);
    // The name length is widened to 64 bits because the doubling below could wrap in 32: a stored
    // 0x80000000 would become 0 and pass. The last 2 bytes of the sum are the closing zero.
    std::uint64_t const nameLength = get32(page, offset + ENTRY_NAME_LENGTH);
    return length % 4 == 0 && length >= MINIMUM_ENTRY && length <= PAGE_SIZE - offset &&
           length >= ENTRY_NAME + 2 * nameLength + 2;
}

// Refuses the names that stand for a directory itself or its parent, the path separator, and the
// zero unit that ends a stored name. Length is not checked here; insert does that against
// MAXIMUM_NAME.
bool DirectoryPages::validName(QString const& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// A read that returns fewer bytes than a page counts as a failure, so callers do not walk over
// bytes that were not filled.
bool DirectoryPages::readPage(DirectoryNode& directory, std::uint64_t offset, char* page)
{
    return directory.read(offset, page, PAGE_SIZE) == PAGE_SIZE;
}

// To be called when the noted room of a directory may no longer match its pages. A host without a
// room cache returns null, and there is nothing to do.
void DirectoryPages::forgetRoom(std::uint64_t directory)
{
    if (DirectoryRoom* const rooms = moHost.pageRoom())
        rooms->forget(directory);
}

// Takes an offset that validEntry has refused, possibly because it lies too near the page end, so
// each group of fields is read only once it is known to fit.
void DirectoryPages::traceInvalid(char const* page, unsigned offset, std::uint64_t pageNumber, std::uint64_t pages,
                                  std::uint64_t directoryId)
{
    REPOSITORY_TRACE(TraceAlways, << "Invalid entry at offset" << offset << "in page" << pageNumber << "of"
                                  << pages << "in directory" << Quarn::hex << directoryId);
    if (offset + 4 > PAGE_SIZE)
        return;
    REPOSITORY_TRACE(TraceAlways, << "Entry length" << get32(page, offset + ENTRY_LENGTH));
    if (PAGE_SIZE - offset >= ENTRY_NAME)
        REPOSITORY_TRACE(TraceAlways, << "Entry name length" << get32(page, offset + ENTRY_NAME_LENGTH)
                                      << "Entry file id" << Quarn::hex << get64(page, offset + ENTRY_FILE_ID)
                                      << "Entry link id" << get32(page, offset + ENTRY_LINK_ID) << "Entry type"
                                      << Quarn::hex << get32(page, offset + ENTRY_TYPE));
}

// Both names are folded by the case rule of the store before they are compared. The entry must
// have passed validEntry, since entryName reads as many units as the stored length says.
bool DirectoryPages::sameName(char const* page, unsigned offset, QString const& name) const
{
    bool const caseSensitive = moHost.caseSensitive();
    return DirKey::fold(entryName(page, offset), caseSensitive) == DirKey::fold(name, caseSensitive);
}

// Adds the entry and then its key. It takes the first slot found that is large enough, or appends
// a page when there is none. The key is also an output: it receives the live-only bit and the
// position of the entry, and both may already be set when the call fails.
bool DirectoryPages::insert(int operationType, DirectoryNode& directory, DirKey& key, QString const& name)
{
    REPOSITORY_TRACE_IN(<< "insert" << name);
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Hande is not a directory");
        return false;
    }
    if (!validName(name)) {
        REPOSITORY_TRACE(TraceDebug, << "Invalid name of" << name.size() << "units");
        return false;
    }
    if (!directory.openData(1)) {
        REPOSITORY_TRACE(TraceDebug, << "No directory data");
        return false;
    }
    unsigned const n = static_cast<unsigned>(name.size());
    // The test uses the full size of the string, not the narrowed n, so a huge size cannot slip
    // through by being cut to 32 bits.
    if (name.size() > MAXIMUM_NAME) {
        REPOSITORY_TRACE(TraceDebug, << "Name too long");
        return false;
    }
    unsigned const needed = entryRoom(n);
    // The old size is kept for two uses: to cut off an appended page if a later step fails, and to
    // tell whether the chosen page lies wholly inside the stream.
    std::uint64_t const oldSize = directory.dataSize();
    // Rounds up: if a page had 4096 bytes, a size of 5000 would give 2 pages.
    std::uint64_t const pages = (oldSize + PAGE_SIZE - 1) / PAGE_SIZE;

    DirectoryRoom* const rooms = moHost.pageRoom();
    std::uint64_t const directoryId = directory.fileId();
    // With a room cache, pages noted as too small for this entry can be skipped; without one the
    // pages are tried in order. The loop ends when the returned number reaches the page count.
    auto const next = [&](std::uint64_t from) {
        return rooms != nullptr ? rooms->nextPage(directoryId, from, pages, needed) : from;
    };

    char page[PAGE_SIZE];
    char original[PAGE_SIZE];
    bool found = false;
    unsigned slot = 0;
    std::uint64_t pageNumber = next(0);
    for (; pageNumber < pages && !found; pageNumber = next(pageNumber + 1)) {
        if (!readPage(directory, pageNumber * PAGE_SIZE, page)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to read page" << pageNumber << "of" << pages
                                          << "in directory" << Quarn::hex << directory.fileId());
            return false;
        }
        unsigned offset = 0;
        while (offset < PAGE_SIZE) {
            if (!validEntry(page, offset)) {
                REPOSITORY_TRACE(TraceAlways, << "insert");
                traceInvalid(page, offset, pageNumber, pages, directory.fileId());
                return false;
            }
            std::uint32_t const length = get32(page, offset + ENTRY_LENGTH);
            if (get64(page, offset + ENTRY_FILE_ID) != 0) {
                unsigned const room = entryRoom(get32(page, offset + ENTRY_NAME_LENGTH));
                // An entry in use can give away what it holds beyond its own name. With length
                // 200, own room 40 and 60 needed, 200 >= 100 holds: the entry shrinks to 40 and
                // the slot starts 40 bytes further on with length 160. The two lengths still add
                // up to 200, so the chain stays whole.
                if (length >= room + needed) {
                    // The copy is taken before the first change, as it serves both to find the
                    // changed bytes and to undo the insert.
                    std::memcpy(original, page, PAGE_SIZE);
                    REPOSITORY_TRACE(TraceDebug, << "Resize" << length << "at" << offset << "to" << room);
                    put32(page, offset + ENTRY_LENGTH, room);
                    slot = offset + room;
                    put32(page, slot + ENTRY_LENGTH, length - room);
                    found = true;
                    break;
                }
            } else if (length >= needed) {
                // A free entry is taken whole and keeps its length. What the new name does not use
                // stays as slack, which a later insert can split off.
                std::memcpy(original, page, PAGE_SIZE);
                slot = offset;
                found = true;
                break;
            }
            offset += length;
        }
        // Leaving here skips the loop's step, so pageNumber still names the page that holds the
        // slot.
        if (found)
            break;
        // The whole page was walked without success, so its largest gap is noted and later inserts
        // need not read it again in vain.
        if (rooms != nullptr)
            rooms->note(directoryId, pageNumber, pageRoom(page));
    }

    // The entry and its key agree on the live-only bit.
    key.setLiveOnly(operationType == LIVE_ONLY_OPERATION);
    std::uint64_t position = 0;
    // From here on, the slot's length is already set in both cases; fillEntry supplies the
    // remaining fields.
    if (found) {
        fillEntry(page, slot, key, name);
        position = pageNumber * PAGE_SIZE + slot;
        REPOSITORY_TRACE(TraceDebug, << "Found Slot" << slot);
        REPOSITORY_TRACE(TraceDebug, << "Add" << name << "FileId" << Quarn::hex << key.fileId() << "Link"
                                     << key.linkNumber() << "Type" << Quarn::hex << key.typeWord() << "at"
                                     << position);
        // Only the bytes the entry changed go to the stream: a page block
        // that may change in place then takes a short write, not the page.
        // A last page shorter than a page (none is written so) goes whole.
        unsigned first = 0;
        unsigned end = PAGE_SIZE;
        // Trimming is possible only if the stream already holds the whole page. If just bytes 40
        // to 99 differ, first becomes 40 and end 100, and 60 bytes are written at the page start
        // plus 40.
        if (oldSize >= (pageNumber + 1) * PAGE_SIZE) {
            while (first < PAGE_SIZE && page[first] == original[first])
                ++first;
            while (end > first && page[end - 1] == original[end - 1])
                --end;
        }
        // If no byte differs, end equals first and there is nothing to write. After a failed write
        // the state of the page is uncertain, so the noted room is dropped.
        if (end > first && !directory.write(pageNumber * PAGE_SIZE + first, page + first, end - first, 0)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to write page" << pageNumber << "in directory" << Quarn::hex
                                          << directory.fileId());
            forgetRoom(directoryId);
            return false;
        }
        if (rooms != nullptr)
            rooms->note(directoryId, pageNumber, pageRoom(page));
    } else {
        // The new page starts as one entry spanning all of it, so the chain ends exactly at the
        // page end and the rest is slack for later inserts. Clearing it first keeps leftover stack
        // bytes out of the stream.
        std::memset(page, 0, PAGE_SIZE);
        put32(page, ENTRY_LENGTH, PAGE_SIZE);
        fillEntry(page, 0, key, name);
        position = pages * PAGE_SIZE;
        REPOSITORY_TRACE(TraceDebug, << "Add" << name << "FileId" << Quarn::hex << key.fileId() << "Link"
                                     << key.linkNumber() << "Type" << Quarn::hex << key.typeWord()
                                     << "in new page at" << position);
        if (!directory.write(position, page, PAGE_SIZE, 0)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to write new page in directory" << Quarn::hex
                                          << directory.fileId());
            // Part of the page may have been written; cutting back to the old size keeps it from
            // being counted as a page later.
            directory.truncate(oldSize);
            forgetRoom(directoryId);
            return false;
        }
        if (rooms != nullptr)
            rooms->note(directoryId, pages, pageRoom(page));
    }

    // The position must be set before the key goes into the index, because remove and liveOnly
    // find the entry through it and do not search the pages.
    key.setPosition(position);
    REPOSITORY_TRACE(TraceDebug, << "BTree insert" << key);
    if (!moHost.directoryIndex().insert(key)) {
        // An entry without its key could never be found nor removed again.
        REPOSITORY_TRACE(TraceAlways, << "!!!!!!! BTree failed to insert" << key << "error"
                                      << static_cast<int>(moHost.directoryIndex().lastError()));
        // The undo mirrors the change: an existing page is written back whole, which also restores
        // the length of a split entry, while an appended page is cut off.
        bool const undone = found ? directory.write(pageNumber * PAGE_SIZE, original, PAGE_SIZE, 0)
                                  : directory.truncate(oldSize);
        if (!undone)
            REPOSITORY_TRACE(TraceAlways, << "Failed to take the entry back out of directory" << Quarn::hex
                                          << directory.fileId());
        forgetRoom(directoryId);
        return false;
    }
    // Counted only once both entry and key are in place, so the failure paths above have no count
    // to take back. Live-only entries and a store with id 0 are left out.
    if (!key.liveOnly() && moHost.storeId() != 0)
        moHost.entryAdded(key.type());
    REPOSITORY_TRACE_OUT(<< "insert" << position);
    return true;
}

// Opens the parent by its file id and adds the entry there. The shared pointer keeps the node
// alive until insert returns.
bool DirectoryPages::insertInParent(int operationType, DirKey const& parentKey, DirKey& key, QString const& name)
{
    if (parentKey.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Parent is not a directory");
        return false;
    }
    std::shared_ptr<DirectoryNode> parent = moHost.openDirectory(parentKey.fileId());
    if (!parent) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to get info for" << Quarn::hex << parentKey.fileId());
        return false;
    }
    return insert(operationType, *parent, key, name);
}

void DirectoryPages::failRemove(DirKey const& key)
{
    REPOSITORY_TRACE(TraceAlways, << "!!!!!!! Failed to remove from directory" << key);
}

// Takes the entry out of its page, then the key out of the index. In the key, id() is the
// directory that holds the entry and fileId() is what the entry names. The position in the key
// must be current; if the entry found there does not match, nothing is changed.
bool DirectoryPages::remove(DirKey& key, RemoveE force)
{
    REPOSITORY_TRACE_IN(<< "remove" << key);
    // emptyDirectory also answers false when a page cannot be read, so without force an unreadable
    // directory is kept.
    if (force == DoNotForceRemove && key.type() == DirKey::DIRECTORY && !emptyDirectory(key)) {
        REPOSITORY_TRACE(TraceDebug, << "Cannot remove an non-empty directory");
        return false;
    }
    std::shared_ptr<DirectoryNode> directory = moHost.openDirectory(key.id());
    if (!directory) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to get info for" << Quarn::hex << key.id());
        failRemove(key);
        return false;
    }
    if (!directory->openData(1)) {
        REPOSITORY_TRACE(TraceAlways, << "No directory data");
        failRemove(key);
        return false;
    }
    // The page gains room, and a directory removed takes its pages along.
    forgetRoom(key.id());
    if (key.type() == DirKey::DIRECTORY)
        forgetRoom(key.fileId());
    std::uint64_t const position = key.position();
    // Splits the position into page start and offset; the mask needs PAGE_SIZE to be a power of
    // two. If it were 4096, position 8292 would give page start 8192 and offset 100.
    std::uint64_t const pageStart = position & ~std::uint64_t(PAGE_SIZE - 1);
    unsigned const offset = static_cast<unsigned>(position - pageStart);
    std::uint64_t const pages = (directory->dataSize() + PAGE_SIZE - 1) / PAGE_SIZE;
    char page[PAGE_SIZE];
    if (!readPage(*directory, pageStart, page)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to read whole page");
        failRemove(key);
        return false;
    }
    // The key may be out of date, so the entry must still carry the same file id and name before
    // it is touched. Requiring a name keeps the nameless parent entry from being removed this way.
    // validEntry stands first because the other tests read fields it bounds.
    if (!validEntry(page, offset) || get64(page, offset + ENTRY_FILE_ID) != key.fileId() ||
        get32(page, offset + ENTRY_NAME_LENGTH) == 0 || !sameName(page, offset, key.name())) {
        bool const valid = validEntry(page, offset);
        REPOSITORY_TRACE(TraceAlways, << "Id mismatch" << Quarn::hex
                                      << (valid ? get64(page, offset + ENTRY_FILE_ID) : 0) << Quarn::hex
                                      << key.fileId() << (valid ? entryName(page, offset) : QString())
                                      << key.name());
        failRemove(key);
        return false;
    }
    char original[PAGE_SIZE];
    std::memcpy(original, page, PAGE_SIZE);
    std::uint32_t const length = get32(page, offset + ENTRY_LENGTH);
    // The first entry of a page has no predecessor to absorb it. It stays in the chain with its
    // length unchanged and becomes free through file id 0; only the fields before the name are
    // written.
    if (offset == 0) {
        put32(page, ENTRY_NAME_LENGTH, 0);
        put64(page, ENTRY_FILE_ID, 0);
        put32(page, ENTRY_TYPE, 0);
        if (!directory->write(position, page, ENTRY_NAME, 0)) {
            failRemove(key);
            return false;
        }
    } else {
        REPOSITORY_TRACE(TraceDebug, << "Look for previous entry");
        // Entries hold no link backwards, so the one ending at the offset is found by walking from
        // the page start. With entries at 0, 40 and 100, removing the one at 100 stops at previous
        // = 40.
        unsigned previous = 0;
        for (;;) {
            if (!validEntry(page, previous)) {
                traceInvalid(page, previous, pageStart / PAGE_SIZE, pages, directory->fileId());
                failRemove(key);
                return false;
            }
            unsigned const next = previous + get32(page, previous + ENTRY_LENGTH);
            if (next == offset)
                break;
            // An absorbed entry keeps its old bytes, so an outdated position can pass the id and
            // name test above. The walk then steps past the offset, which shows that no entry of
            // the chain starts there.
            if (next > offset) {
                REPOSITORY_TRACE(TraceAlways, << "No entry ends at offset" << offset);
                failRemove(key);
                return false;
            }
            previous = next;
        }
        // The predecessor takes over the removed length as slack: 60 and 80 become 140, and the
        // following entry is still reached. Only its leading fields need writing; the removed
        // entry's bytes stay behind as unused room.
        put32(page, previous + ENTRY_LENGTH, get32(page, previous + ENTRY_LENGTH) + length);
        if (!directory->write(pageStart + previous, page + previous, ENTRY_NAME, 0)) {
            failRemove(key);
            return false;
        }
    }
    if (!moHost.directoryIndex().remove(key)) {
        // A key whose entry is gone would name a free slot: put the entry back.
        REPOSITORY_TRACE(TraceAlways, << "!!!!!!! BTree failed to remove" << key << "error"
                                      << static_cast<int>(moHost.directoryIndex().lastError()));
        if (!directory->write(pageStart, original, PAGE_SIZE, 0))
            REPOSITORY_TRACE(TraceAlways, << "Failed to put the entry back in directory" << Quarn::hex
                                          << directory->fileId());
        failRemove(key);
        return false;
    }
    REPOSITORY_TRACE(TraceDebug, << "BTree Removed");
    REPOSITORY_TRACE_OUT(<< "remove");
    return true;
}

// Brings the type word of the stored entry and the index into line with the key, whose live-only
// bit the caller must have set beforehand. Neither the length nor the position of the entry
// changes, so the noted room stays valid.
bool DirectoryPages::liveOnly(DirKey& key)
{
    REPOSITORY_TRACE_IN(<< "liveOnly" << key);
    std::shared_ptr<DirectoryNode> directory = moHost.openDirectory(key.id());
    if (!directory) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to get info for" << Quarn::hex << key.id());
        return false;
    }
    if (!directory->openData(key.linkNumber())) {
        REPOSITORY_TRACE(TraceAlways, << "No directory data");
        return false;
    }
    std::uint64_t const position = key.position();
    std::uint64_t const pageStart = position & ~std::uint64_t(PAGE_SIZE - 1);
    unsigned const offset = static_cast<unsigned>(position - pageStart);
    char page[PAGE_SIZE];
    if (!readPage(*directory, pageStart, page)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to read whole page");
        return false;
    }
    // The same test as in remove: an outdated position must not lead to changing the type of some
    // other entry.
    if (!validEntry(page, offset) || get64(page, offset + ENTRY_FILE_ID) != key.fileId() ||
        get32(page, offset + ENTRY_NAME_LENGTH) == 0 || !sameName(page, offset, key.name())) {
        REPOSITORY_TRACE(TraceAlways, << "Id mismatch" << Quarn::hex << key.fileId() << key.name());
        return false;
    }
    // Kept so that the entry can be put back if the index refuses the update; otherwise page and
    // key would disagree on the live-only bit.
    std::uint32_t const oldType = get32(page, offset + ENTRY_TYPE);
    put32(page, offset + ENTRY_TYPE, key.type() | (key.liveOnly() ? DirKey::LIVE_ONLY : 0));
    if (!directory->write(position, page + offset, ENTRY_NAME, 0))
        return false;
    if (!moHost.directoryIndex().update(key)) {
        REPOSITORY_TRACE(TraceAlways, << "!!!!!!! BTree failed to update" << key);
        put32(page, offset + ENTRY_TYPE, oldType);
        if (!directory->write(position, page + offset, ENTRY_NAME, 0))
            REPOSITORY_TRACE(TraceAlways, << "Failed to put the entry back in directory" << Quarn::hex
                                          << directory->fileId());
        return false;
    }
    REPOSITORY_TRACE(TraceDebug, << "BTree updated");
    return true;
}

// Records the parent's file id in the first entry of the first page, creating the data stream if
// it cannot be opened. Repeating the call with the same parent writes nothing.
bool DirectoryPages::setParent(DirectoryNode& directory, std::uint64_t parentId)
{
    if (directory.type() != DirKey::DIRECTORY)
        return false;
    if (!directory.openData(1) && !directory.createData()) {
        REPOSITORY_TRACE(TraceDebug, << "No directory data");
        return false;
    }
    // The parent entry is the first page's first entry: its room may change.
    forgetRoom(directory.fileId());
    char page[PAGE_SIZE];
    std::memset(page, 0, PAGE_SIZE);
    // Without a full first page there is no entry to change, so one nameless entry spanning the
    // page is built. The first named entries are later split off from its slack.
    bool fresh = directory.dataSize() < PAGE_SIZE;
    if (fresh) {
        put32(page, ENTRY_LENGTH, PAGE_SIZE);
        put32(page, ENTRY_TYPE, DirKey::DIRECTORY);
    } else if (!readPage(directory, 0, page)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to read whole page");
        return false;
    }
    if (fresh || get64(page, ENTRY_FILE_ID) != parentId) {
        put64(page, ENTRY_FILE_ID, parentId);
        put32(page, ENTRY_LINK_ID, 1);
        // Exactly the first entry is written: the whole page when it is fresh, otherwise just its
        // own bytes, so the entries after it are not touched. The page was read without checking
        // its chain, so the length is bounded here before it decides how much of the buffer is
        // written.
        unsigned const length = get32(page, ENTRY_LENGTH);
        if (length < MINIMUM_ENTRY || length > PAGE_SIZE || !directory.write(0, page, length, 0))
            return false;
    }
    return true;
}

// Returns 0 when there is no parent to read: not a directory, no data stream, less than one page,
// or a failed read. It reads just the start of the first page, where setParent puts the parent
// entry.
std::uint64_t DirectoryPages::parentId(DirectoryNode& directory)
{
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory");
        return 0;
    }
    if (!directory.openData(1) || directory.dataSize() < PAGE_SIZE)
        return 0;
    char entry[MINIMUM_ENTRY];
    if (directory.read(0, entry, MINIMUM_ENTRY) != MINIMUM_ENTRY)
        return 0;
    return get64(entry, ENTRY_FILE_ID);
}

// Empty means that no entry has both a file id and a name. The parent entry has no name and free
// entries have file id 0, so neither counts. False can also mean that the question could not be
// answered.
bool DirectoryPages::emptyDirectory(DirKey const& key)
{
    if (key.type() != DirKey::DIRECTORY)
        return false;
    std::shared_ptr<DirectoryNode> directory = moHost.openDirectory(key.fileId());
    if (!directory) {
        REPOSITORY_TRACE(TraceAlways, << "Unable to open directory" << Quarn::hex << key.fileId());
        return false;
    }
    // Without a data stream there are no pages that could name anything, so the directory counts
    // as empty.
    if (!directory->openData(1)) {
        REPOSITORY_TRACE(TraceDebug, << "No directory data");
        return true;
    }
    std::uint64_t const pages = (directory->dataSize() + PAGE_SIZE - 1) / PAGE_SIZE;
    char page[PAGE_SIZE];
    for (std::uint64_t p = 0; p < pages; ++p) {
        // A directory that cannot be read whole is never taken for empty:
        // removing it would lose what its unread pages name.
        if (!readPage(*directory, p * PAGE_SIZE, page)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to read page" << p << "of" << pages << "in directory"
                                          << Quarn::hex << key.fileId());
            return false;
        }
        // The step reads the length of the entry just checked in the body; an entry that is not
        // valid returns before it can be used to advance.
        for (unsigned offset = 0; offset < PAGE_SIZE; offset += get32(page, offset + ENTRY_LENGTH)) {
            if (!validEntry(page, offset)) {
                traceInvalid(page, offset, p, pages, key.fileId());
                return false;
            }
            if (get64(page, offset + ENTRY_FILE_ID) != 0 && get32(page, offset + ENTRY_NAME_LENGTH) != 0) {
                REPOSITORY_TRACE(TraceDebug, << "Found" << Quarn::hex << get64(page, offset + ENTRY_FILE_ID)
                                             << get32(page, offset + ENTRY_NAME_LENGTH)
                                             << entryName(page, offset));
                return false;
            }
        }
    }
    return true;
}

// Writes the entries of a page to the trace and stops at the first one that is not valid, since
// its length cannot lead to the next.
void DirectoryPages::displayPage(char const* page)
{
    for (unsigned offset = 0; offset < PAGE_SIZE; offset += get32(page, offset + ENTRY_LENGTH)) {
        if (!validEntry(page, offset))
            return;
        std::uint32_t const type = get32(page, offset + ENTRY_TYPE);
        std::uint64_t const fileId = get64(page, offset + ENTRY_FILE_ID);
        // A file id without a name marks the parent entry. A free entry goes to the other branch
        // and shows file id 0.
        if (get32(page, offset + ENTRY_NAME_LENGTH) == 0 && fileId != 0)
            REPOSITORY_TRACE(TraceAlways, << "Parent" << "Type" << (type & DirKey::TYPE_MASK) << "LiveOnly"
                                          << ((type & DirKey::LIVE_ONLY) != 0) << "FileId" << Quarn::hex << fileId
                                          << "Link" << get32(page, offset + ENTRY_LINK_ID) << "Offset" << offset);
        else
            REPOSITORY_TRACE(TraceAlways, << "Name" << entryName(page, offset) << "Type"
                                          << (type & DirKey::TYPE_MASK) << "LiveOnly"
                                          << ((type & DirKey::LIVE_ONLY) != 0) << "FileId" << Quarn::hex << fileId
                                          << "Link" << get32(page, offset + ENTRY_LINK_ID) << "Offset" << offset);
    }
}

// Builds the name unit by unit from little-endian storage, so the result does not depend on the
// byte order of the machine. The stored length is taken as it is: callers must check the entry
// with validEntry first.
QString DirectoryPageFields::entryName(char const* page, unsigned offset)
{
    unsigned const n = get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH);
    // The string may start uninitialized because the loop fills all n units; the closing zero is
    // not copied.
    QString name(static_cast<qsizetype>(n), Qt::Uninitialized);
    for (unsigned i = 0; i < n; ++i)
        name[i] = QChar(qFromLittleEndian<quint16>(page + offset + DirectoryPages::ENTRY_NAME + 2 * i));
    return name;
}
