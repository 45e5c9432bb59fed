// The reading part of Store: name lookups in the live tree and in snapshot
// instances, the reader's operations (lookup, parent, object name, directory
// path, listing, metadata), the directory scan that feeds resynchronisation
// and validation, and the whole-directory checks and discard.
//
// Every operation here walks a directory's Data stream page by page and
// checks each entry before it reads it (DirectoryPages::validEntry); a page
// that cannot be read whole or an entry that is not valid ends the walk.
// Nothing is repaired by reading. No lock of its own: live reads through the
// index and active handles run on the store's sink thread; the reader's
// operations run on any thread through passive handles, whose nodes guard
// themselves. For those, instance 0 names the live tree (each file's newest
// node) and any other instance a snapshot.

#include "replication/repository/store.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streamhandle.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/pagedlist.h"

#include <QSet>
#include <QtEndian>

#include <cstring>
#include <vector>

namespace {

using Pages = DirectoryPages;
// Pages are read, checked and written back whole in this unit. Directory positions and listing
// cookies are byte offsets built from it, page number times PAGE_SIZE plus the offset in the page,
// so one 64-bit number names both.
constexpr unsigned PAGE_SIZE = DirectoryPages::PAGE_SIZE;

using DirectoryPageFields::entryName;
using DirectoryPageFields::get32;
using DirectoryPageFields::get64;
using DirectoryPageFields::put32;
using DirectoryPageFields::put64;

// Distance in bytes from this entry to the next one in the page. The walks step by it, so it may
// be used for stepping only after validEntry has accepted the entry at the same offset.
std::uint32_t entryLength(char const* page, unsigned offset)
{
    return get32(page, offset + Pages::ENTRY_LENGTH);
}

// Counts 16-bit units, not bytes: the name itself takes twice this many bytes from ENTRY_NAME on.
// Zero means the entry carries no name.
std::uint32_t entryNameLength(char const* page, unsigned offset)
{
    return get32(page, offset + Pages::ENTRY_NAME_LENGTH);
}

// Zero marks a free entry, whose space belongs to the page but which stands for no file.
std::uint64_t entryFileId(char const* page, unsigned offset)
{
    return get64(page, offset + Pages::ENTRY_FILE_ID);
}

// A stored link id of 0 is read as link 1, so both spellings compare equal. Callers that search by
// link have to apply the same rule to the link they look for, as objectName does.
std::uint32_t entryLink(char const* page, unsigned offset)
{
    std::uint32_t const link = get32(page, offset + Pages::ENTRY_LINK_ID);
    return link == 0 ? 1 : link;
}

std::uint32_t entryTypeWord(char const* page, unsigned offset)
{
    return get32(page, offset + Pages::ENTRY_TYPE);
}

// File id and name length together sort the entries. Id 0 is free whatever the name length; a
// nonzero id with a name is an ordinary entry; a nonzero id with name length 0 is the link to the
// parent directory.
bool isNamed(char const* page, unsigned offset)
{
    return entryFileId(page, offset) != 0 && entryNameLength(page, offset) != 0;
}

bool isParent(char const* page, unsigned offset)
{
    return entryFileId(page, offset) != 0 && entryNameLength(page, offset) == 0;
}

// Rounds up, so a size of 0 gives 0 pages, 1 byte gives 1 page and PAGE_SIZE + 1 bytes give 2. A
// partial last page is therefore counted, and readPage then refuses it because it cannot be
// filled.
std::uint64_t pageCount(std::uint64_t size)
{
    return (size + PAGE_SIZE - 1) / PAGE_SIZE;
}

void traceInvalid(char const* what, char const* page, unsigned offset, std::uint64_t pageNumber, std::uint64_t pages,
                  std::uint64_t directoryId)
{
    REPOSITORY_TRACE(TraceAlways, << what << "Invalid entry at offset" << offset << "in page" << pageNumber << "of"
                                  << pages << "in directory" << Quarn::hex << directoryId);
    // The fixed fields are traced only if they lie wholly inside the page. The offset comes from a
    // walk that has just met a bad entry, so it may be too near the page's end for them to be
    // read.
    if (offset + Pages::ENTRY_NAME > PAGE_SIZE)
        return;
    REPOSITORY_TRACE(TraceAlways, << "Entry length" << entryLength(page, offset) << "Entry name length"
                                  << entryNameLength(page, offset) << "Entry file id" << Quarn::hex
                                  << entryFileId(page, offset) << "Entry link id"
                                  << get32(page, offset + Pages::ENTRY_LINK_ID) << "Entry type" << Quarn::hex
                                  << entryTypeWord(page, offset));
}

void traceReadFailure(std::uint64_t pageNumber, std::uint64_t pages, std::uint64_t directoryId,
                      std::uint32_t instance)
{
    REPOSITORY_TRACE(TraceAlways, << "Failed to read page" << pageNumber << "of" << pages << "in directory"
                                  << Quarn::hex << directoryId << "instance" << instance);
}

// A directory frozen in a file node (a snapshot instance, or the live node
// read through a passive handle): read only.
class NodeDirectory : public DirectoryNode {
public:
    // Holds the node by reference only: the caller must keep its shared pointer to the node for as
    // long as this object is used.
    NodeDirectory(FileNode& node, std::uint64_t fileId) : moNode(node), mulFileId(fileId) {}

    std::uint64_t fileId() const override { return mulFileId; }
    std::uint32_t type() const override { return moNode.type() & FileNode::TYPE_MASK; }
    // Must succeed before dataSize or read gives anything: until then the size is 0 and reads
    // return 0 bytes. The link argument is ignored here.
    bool openData(std::uint32_t) override
    {
        mpoStream = moNode.findStream(NodeInfo::DATA, false);
        return static_cast<bool>(mpoStream);
    }
    bool createData() override { return false; }
    std::uint64_t dataSize() override { return mpoStream ? mpoStream->size() : 0; }
    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        return mpoStream ? mpoStream->read(offset, buffer, length) : 0;
    }
    bool write(std::uint64_t, void const*, unsigned, std::uint32_t) override { return false; }
    bool truncate(std::uint64_t) override { return false; }

private:
    FileNode& moNode;
    std::uint64_t mulFileId;
    std::shared_ptr<StreamHandle> mpoStream;
};

// A live directory through its active handle; writes go through the handle's
// copy on write, as link 1.
class LiveDirectory : public DirectoryNode {
public:
    // The shared pointer only keeps the handle alive. It is null where the caller already owns the
    // handle for the whole walk, and set where this object has to hold on to it, as for a child
    // being discarded.
    LiveDirectory(std::shared_ptr<ActiveHandle> keep, ActiveHandle& handle)
        : mpoKeep(std::move(keep)), moHandle(handle)
    {
    }

    std::uint64_t fileId() const override { return moHandle.fileId(); }
    std::uint32_t type() const override { return moHandle.type() & FileNode::TYPE_MASK; }
    bool openData(std::uint32_t) override
    {
        mpoStream = moHandle.openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
        return static_cast<bool>(mpoStream);
    }
    bool createData() override { return false; }
    std::uint64_t dataSize() override { return mpoStream ? moHandle.size(*mpoStream) : 0; }
    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        if (!mpoStream)
            return 0;
        // The length goes in as the number of bytes wanted and comes back as the number obtained.
        // A failed read is reported as 0 bytes, the same answer as NodeDirectory gives, so
        // readPage needs one test for both.
        unsigned got = length;
        return moHandle.read(*mpoStream, offset, buffer, got) ? got : 0;
    }
    bool write(std::uint64_t offset, void const* buffer, unsigned length, std::uint32_t time) override
    {
        return mpoStream && moHandle.write(*mpoStream, time, offset, buffer, length, false, 1);
    }
    bool truncate(std::uint64_t) override { return false; }
    ActiveHandle& handle() { return moHandle; }

private:
    std::shared_ptr<ActiveHandle> mpoKeep;
    ActiveHandle& moHandle;
    std::shared_ptr<ActiveStream> mpoStream;
};

// Anything short of a full page is a failure. The walks reuse one buffer for all pages, so after a
// short read the tail would still hold entries of the page before and they would pass for this
// page's.
bool readPage(DirectoryNode& directory, std::uint64_t pageNumber, char* page)
{
    return directory.read(pageNumber * PAGE_SIZE, page, PAGE_SIZE) == PAGE_SIZE;
}

// How a walk ended. eDone means that every entry of every page was seen; eStopped that the visitor
// asked for the end, which for a search means a hit and for a check a refusal. The other two mean
// that part of the directory was not looked at.
enum class ScanE { eDone, eStopped, eReadFailed, eInvalid };

// Walks every entry of every page of an opened directory, calling
// visit(page, offset, pageNumber) until it answers false.
template <class Visit>
ScanE scanPages(DirectoryNode& directory, std::uint32_t instance, char const* what, Visit visit)
{
    // The size is taken once, so pages added during the walk are not visited. The buffer is filled
    // anew for each page, and a visitor has to copy whatever it wants to keep.
    std::uint64_t const pages = pageCount(directory.dataSize());
    std::vector<char> buffer(PAGE_SIZE);
    char* const page = buffer.data();
    for (std::uint64_t p = 0; p < pages; ++p) {
        if (!readPage(directory, p, page)) {
            traceReadFailure(p, pages, directory.fileId(), instance);
            return ScanE::eReadFailed;
        }
        // The step reads the entry's length again after the visitor has returned, so a visitor
        // must leave the page as it is. The validity check comes first in the body, which means no
        // length is used for a step before it was checked.
        for (unsigned offset = 0; offset < PAGE_SIZE; offset += entryLength(page, offset)) {
            if (!Pages::validEntry(page, offset)) {
                traceInvalid(what, page, offset, p, pages, directory.fileId());
                return ScanE::eInvalid;
            }
            if (!visit(page, offset, p))
                return ScanE::eStopped;
        }
    }
    return ScanE::eDone;
}

// One directory scan record: type, link id, file id, name and a zero unit.
bool writeScanRecord(Quarn::PagedList& list, char const* page, unsigned offset)
{
    unsigned const n = entryNameLength(page, offset);
    // 18 bytes are 4 for the type, 4 for the link, 8 for the file id and 2 for the closing zero
    // unit. A name of 5 units gives 28 bytes: header at 0 to 15, name at 16 to 25, zero at 26 and
    // 27, which the fill has already written.
    QByteArray record(static_cast<qsizetype>(2 * n + 18), '\0');
    put32(record.data(), 0, entryTypeWord(page, offset) & DirKey::TYPE_MASK);
    put32(record.data(), 4, entryLink(page, offset));
    put64(record.data(), 8, entryFileId(page, offset));
    std::memcpy(record.data() + 16, page + offset + Pages::ENTRY_NAME, 2 * n);
    return list.write(record);
}

} // namespace

// ---- Name lookups --------------------------------------------------------------

std::uint64_t Store::findName(std::uint64_t directoryId, std::uint32_t instance, QString const& name)
{
    REPOSITORY_TRACE_IN(<< "findName (Snapshot)" << Quarn::hex << directoryId << instance);
    // Instance 0 would mean the live tree to readerFindName. This lookup answers for snapshots
    // alone, so 0 is turned away here and gives "not found".
    if (instance == 0)
        return 0;
    return readerFindName(directoryId, instance, name);
}

// Returns the file id, or 0 for every kind of failure: instance above the current one, no node,
// not a directory, no data stream or no such name. Callers cannot tell these apart except by the
// trace.
std::uint64_t Store::readerFindName(std::uint64_t directoryId, std::uint32_t instance, QString const& name)
{
    if (instance > currentInstance())
        return 0;
    std::uint64_t const node = fileNode(directoryId, instance);
    if (node == 0)
        return 0;
    std::shared_ptr<FileNode> fileNode = passiveHandle(node, NeedNotExist);
    if (!fileNode) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to get handle" << Quarn::hex << directoryId << instance);
        return 0;
    }
    NodeDirectory directory(*fileNode, directoryId);
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory" << Quarn::hex << directoryId);
        return 0;
    }
    REPOSITORY_TRACE(TraceDebug, << "Look for" << name);
    if (!directory.openData(1)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to find" << name);
        return 0;
    }
    // Both sides of the comparison are folded by the same rule. The wanted name is folded once
    // here, each entry's name as it is met.
    QString const wanted = DirKey::fold(name, caseSensitive());
    std::uint64_t found = 0;
    // The walk's result is not looked at. A match ahead of a damaged entry still counts, while a
    // name that lies behind the damage comes out as not found.
    scanPages(directory, instance, "Snapshot findName", [&](char const* page, unsigned offset, std::uint64_t) {
        if (isNamed(page, offset) && DirKey::fold(entryName(page, offset), caseSensitive()) == wanted) {
            found = entryFileId(page, offset);
            return false;
        }
        return true;
    });
    if (found == 0)
        REPOSITORY_TRACE(TraceDebug, << "Failed to find" << name);
    REPOSITORY_TRACE_OUT(<< "findName (Snapshot)" << Quarn::hex << found);
    return found;
}

// Finds the name by reading the live directory's pages, not through the index. The key brings the
// directory's id and a name that must already be folded, since only the entry's side is folded
// here. On a hit the rest of the key is filled in from the entry; without one the key stays as it
// was.
bool Store::findName(DirKey& key)
{
    REPOSITORY_TRACE_IN(<< "findName (Active)" << key);
    std::shared_ptr<ActiveHandle> handle = activeHandle(key.id(), MustExist);
    if (!handle)
        return false;
    LiveDirectory directory(handle, *handle);
    if (directory.type() != DirKey::DIRECTORY || !directory.openData(1))
        return false;
    bool found = false;
    ScanE const result = scanPages(directory, 0, "findName", [&](char const* page, unsigned offset,
                                                                 std::uint64_t pageNumber) {
        if (!isNamed(page, offset) || DirKey::fold(entryName(page, offset), caseSensitive()) != key.name())
            return true;
        key.setFileId(entryFileId(page, offset));
        key.setLinkId(entryLink(page, offset));
        key.setType(entryTypeWord(page, offset) & DirKey::TYPE_MASK);
        key.setLiveOnly((entryTypeWord(page, offset) & DirKey::LIVE_ONLY) != 0);
        // The entry's place in the whole stream, in the same form that validDirectory expects of
        // an index key. In page 2 at offset 64 this is 2 * PAGE_SIZE + 64.
        key.setPosition(pageNumber * PAGE_SIZE + offset);
        REPOSITORY_TRACE(TraceDebug, << "Found" << key);
        found = true;
        return false;
    });
    REPOSITORY_TRACE_OUT(<< "findName (Active)" << found);
    return found && result == ScanE::eStopped;
}

// Resolves one name per step, starting at the root, each found id being the directory for the next
// name. An empty path gives the root's own id. A file in the middle of the path ends it with 0,
// because readerFindName refuses what is not a directory.
std::uint64_t Store::pathFileIdInSnapshot(QStringList const& path, std::uint32_t instance)
{
    std::uint64_t id = rootId();
    for (QString const& name : path) {
        id = findName(id, instance, name);
        if (id == 0)
            return 0;
    }
    return id;
}

// ---- The reader's operations --------------------------------------------------------

bool Store::lookup(FileHandle& out, FileHandle const& directory, QString const& name)
{
    REPOSITORY_TRACE_IN(<< "lookup" << traceHandleType(directory) << name);
    std::uint64_t id = 0;
    // Only two kinds of handle name a directory that can be searched: a passive one by its own id,
    // and a snapshot one, which stands for the root of its instance. The kinds refused first are
    // legal handles of no use here; an unknown value is traced as corrupt.
    switch (directory.uiType) {
    case FileHandle::eInvalid:
    case FileHandle::eRaw:
    case FileHandle::eFileId:
        REPOSITORY_TRACE(TraceDebug, << "Cannot lookup a raw, sort or invalid handle");
        return false;
    case FileHandle::ePassive:
        id = readerFindName(directory.ulId, directory.uiInstance, name);
        break;
    case FileHandle::eSnapshot:
        id = readerFindName(rootId(), directory.uiInstance, name);
        break;
    default:
        REPOSITORY_TRACE(TraceAlways, << "Corrupt handle" << traceHandleType(directory));
        return false;
    }
    if (id == 0)
        return false;
    // The result keeps the instance of the directory it was found in, so further lookups through
    // it stay in the same snapshot, or in the live tree for instance 0.
    out = fileHandle(id, directory.uiInstance, FileHandle::ePassive);
    REPOSITORY_TRACE_OUT(<< "lookup" << traceHandleType(out));
    return true;
}

// The parent is read from the first entry of the directory itself, so this works for directories
// only; a passive handle to any other type ends in eNfsServerFault. On failure the output handle
// is left untouched.
std::uint32_t Store::lookupParent(FileHandle& out, FileHandle const& handle)
{
    REPOSITORY_TRACE_IN(<< "lookupParent" << traceHandleType(handle));
    switch (handle.uiType) {
    case FileHandle::eInvalid:
    case FileHandle::eRaw:
    case FileHandle::eFileId:
        REPOSITORY_TRACE(TraceDebug, << "Raw, Sort or invalid handle");
        return eNfsBadHandle;
    case FileHandle::ePassive: {
        std::shared_ptr<FileNode> node = passiveHandle(handle);
        if (!node)
            return eNfsServerFault;
        NodeDirectory directory(*node, handle.ulId);
        std::uint64_t parent = 0;
        // The parent entry has no name, so the fixed part of the entry is all that is needed and
        // the rest of the page is not read.
        char entry[Pages::MINIMUM_ENTRY];
        if (directory.type() == DirKey::DIRECTORY && directory.openData(1) &&
            directory.read(0, entry, sizeof entry) == sizeof entry && Pages::validEntry(entry, 0) &&
            entryNameLength(entry, 0) == 0)
            parent = entryFileId(entry, 0);
        if (parent == 0)
            return eNfsServerFault;
        // Copying the handle and replacing only the id keeps store, type and instance, which
        // leaves the parent in the same snapshot as the child.
        out = handle;
        out.ulId = parent;
        REPOSITORY_TRACE_OUT(<< "lookupParent" << traceHandleType(out));
        return eNfsOk;
    }
    // A snapshot handle stands for the root of its instance, and the root is answered as its own
    // parent.
    case FileHandle::eSnapshot:
        out = handle;
        return eNfsOk;
    default:
        REPOSITORY_TRACE(TraceAlways, << "Corrupt handle" << traceHandleType(handle));
        return eNfsBadHandle;
    }
}

// Finds the name under which an object stands in a directory, then moves its arguments one level
// up. On success object is the old directory, directory is that one's parent and link is the link
// by which it stands there, so calling again with the same variables names the next level. On
// failure none of them changes.
std::uint32_t Store::objectName(QString& name, std::uint64_t& directory, std::uint64_t& object,
                                std::uint32_t& link, std::uint32_t instance)
{
    REPOSITORY_TRACE_IN(<< "objectName (Instance)" << Quarn::hex << directory << object << link << instance);
    std::shared_ptr<FileNode> node = readerNode(directory, instance);
    if (!node) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to get handle" << Quarn::hex << directory << instance);
        return eNfsStale;
    }
    NodeDirectory pages(*node, directory);
    if (pages.type() != DirKey::DIRECTORY || !pages.openData(1))
        return eNfsStale;
    // The link is part of the match: one file may have several names in a directory, and only the
    // link tells them apart. 0 is taken as 1 here to agree with entryLink.
    std::uint32_t const wantedLink = link == 0 ? 1 : link;
    std::uint64_t parent = 0;
    std::uint32_t parentLink = 0;
    bool found = false;
    scanPages(pages, instance, "Snapshot objectName", [&](char const* page, unsigned offset, std::uint64_t) {
        // The parent has to be met before the wanted entry, because the walk stops at the match.
        // It is the directory's first entry, so that holds; without one the parent goes out as 0.
        if (isParent(page, offset)) {
            parent = entryFileId(page, offset);
            // Passed on as stored, without turning 0 into 1; the next call does that when it sets
            // its wanted link.
            parentLink = get32(page, offset + Pages::ENTRY_LINK_ID);
        } else if (isNamed(page, offset) && entryFileId(page, offset) == object &&
                   entryLink(page, offset) == wantedLink) {
            name = entryName(page, offset);
            found = true;
        }
        return !found;
    });
    if (!found) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to find" << Quarn::hex << object << "in" << directory);
        return eNfsStale;
    }
    // The order matters: object takes the old directory before directory is overwritten with the
    // parent.
    object = directory;
    directory = parent;
    link = parentLink;
    REPOSITORY_TRACE_OUT(<< "objectName (Instance)" << name);
    return eNfsOk;
}

// The common check of the handle forms of objectName and directoryPath. The snapshot handle
// supplies the instance, which may be the current one but not a later one; the others must be file
// id handles, which carry no instance that is used here. All must belong to this store.
bool Store::handleArguments(FileHandle const& snapshot, std::initializer_list<FileHandle const*> handles) const
{
    if (snapshot.uiType != FileHandle::eSnapshot || snapshot.ulStore != muiStoreId ||
        snapshot.uiInstance > currentInstance())
        return false;
    for (FileHandle const* handle : handles) {
        if (handle->uiType != FileHandle::eFileId || handle->ulStore != muiStoreId)
            return false;
    }
    return true;
}

std::uint32_t Store::objectName(QString& name, FileHandle const& snapshot, FileHandle const& directory,
                                FileHandle const& object)
{
    REPOSITORY_TRACE_IN(<< "objectName" << traceHandleType(snapshot) << traceHandleType(directory)
                        << traceHandleType(object));
    if (!handleArguments(snapshot, {&directory, &object})) {
        REPOSITORY_TRACE(TraceDebug, << "Bad arguments");
        return eNfsBadXdr;
    }
    // Copies, because the instance form climbs by changing its arguments. Here only the name is
    // wanted and the level above is dropped. For a file id handle the link is carried in
    // uiStoreWord1.
    std::uint64_t parent = directory.ulId;
    std::uint64_t child = object.ulId;
    std::uint32_t link = object.uiStoreWord1;
    return objectName(name, parent, child, link, snapshot.uiInstance);
}

// Builds the path from the bottom up. The directory's first entry gives its parent and link; from
// there each objectName call finds one name and moves up a level until the object is the root. For
// b in a under the root the first call finds "b" in a, the second "a" in the root, and the result
// is "a/b" with no leading slash.
std::uint32_t Store::directoryPath(QString& path, FileHandle const& snapshot, FileHandle const& directory)
{
    REPOSITORY_TRACE_IN(<< "directoryPath" << traceHandleType(snapshot) << traceHandleType(directory));
    if (!handleArguments(snapshot, {&directory})) {
        REPOSITORY_TRACE(TraceDebug, << "Bad arguments");
        return eNfsBadXdr;
    }
    // Emptied before anything can fail, so a caller never sees an old path next to an error. The
    // root returns with this empty path, as it has no name of its own.
    path.clear();
    std::uint32_t const instance = snapshot.uiInstance;
    if (directory.ulId == rootId())
        return eNfsOk;
    std::shared_ptr<FileNode> node = readerNode(directory.ulId, instance);
    if (!node) {
        REPOSITORY_TRACE(TraceDebug, << "No longer exists" << Quarn::hex << directory.ulId);
        return eNfsStale;
    }
    NodeDirectory pages(*node, directory.ulId);
    if (pages.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory");
        return eNfsStale;
    }
    if (!pages.openData(1)) {
        REPOSITORY_TRACE(TraceDebug, << "No data steam");
        return eNfsStale;
    }
    char first[Pages::MINIMUM_ENTRY] = {};
    if (pages.read(0, first, sizeof first) != sizeof first) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to read parent directory entry" << "in directory" << Quarn::hex
                                      << directory.ulId << "instance" << instance);
        return eNfsStale;
    }
    // The entry's length is checked against a whole page: only its first
    // 32 bytes were read.
    std::uint32_t const firstLength = entryLength(first, 0);
    // The length must be a multiple of 4, hold at least the fixed part and fit a page. The other
    // two tests demand a parent entry: no name, but a file id.
    if (firstLength % 4 != 0 || firstLength < Pages::MINIMUM_ENTRY || firstLength > PAGE_SIZE ||
        entryNameLength(first, 0) != 0 || entryFileId(first, 0) == 0) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid parent entry" << Quarn::hex << directory.ulId);
        return eNfsStale;
    }
    // The starting state for the climb: the object to be named is the directory itself, to be
    // looked for in its parent under the link its own first entry records.
    std::uint64_t parent = entryFileId(first, 0);
    std::uint64_t object = directory.ulId;
    std::uint32_t link = get32(first, Pages::ENTRY_LINK_ID);
    REPOSITORY_TRACE(TraceDebug, << "First parent" << Quarn::hex << parent);
    QStringList names;
    // A damaged chain of parents that loops would never reach the root.
    QSet<std::uint64_t> visited;
    // Each turn must reach a directory not seen before, so the set ends a loop on its second
    // visit. An error from a single level ends the whole path, and the names found so far are
    // dropped.
    while (object != rootId()) {
        if (visited.contains(object)) {
            REPOSITORY_TRACE(TraceAlways, << "Parent loop at" << Quarn::hex << object);
            return eNfsStale;
        }
        visited.insert(object);
        QString name;
        std::uint32_t const result = objectName(name, parent, object, link, instance);
        if (result != eNfsOk)
            return result;
        names.prepend(name);
    }
    path = names.join(QLatin1Char('/'));
    REPOSITORY_TRACE_OUT(<< "directoryPath" << path);
    return eNfsOk;
}

// Appends the metadata of the handle's node to the packer. Without a node it returns eNfsStale and
// packs nothing, which dirRead relies on when it packs an empty record instead. Once there is a
// node the metadata is serialised whatever its result, and a failure to serialise takes precedence
// over that result.
std::uint32_t Store::metadata(AlignedPackBuffer& packer, FileHandle const& handle, std::uint32_t selector,
                              bool addSource)
{
    RepMetadata metadata;
    std::shared_ptr<FileNode> node = passiveHandle(handle);
    if (!node)
        return eNfsStale;
    std::uint32_t const result = node->metadata(selector, metadata);
    if (result == eNfsOk && addSource) {
        REPOSITORY_TRACE(TraceDebug, << "Add source machine");
        metadata.setSourceMachine(moSourceMachine.fullName());
    }
    if (!metadata.serialize(packer))
        return eNfsServerFault;
    return result;
}

// Checks the handle and the node's type, then leaves the paging to dirRead. The cookie is 0 for
// the start or the value from the last record received; count 0 sets no limit on entries. DirEOF
// is set in the reply only when the listing succeeded.
std::uint32_t Store::readDir(Quarn::XmlList& reply, Quarn::Buffer& buffer, FileHandle const& directory,
                             std::uint64_t cookie, std::uint32_t count, bool withMetadata, bool withHandles)
{
    REPOSITORY_TRACE_IN(<< "readDir" << traceHandleType(directory) << Quarn::hex << cookie << count);
    // On any failure the buffer holds nothing of this listing.
    unsigned const start = buffer.offset();
    switch (directory.uiType) {
    case FileHandle::eInvalid:
    case FileHandle::eRaw:
    case FileHandle::eFileId:
        buffer.size(start);
        return eNfsBadHandle;
    case FileHandle::ePassive:
    case FileHandle::eSnapshot:
        break;
    default:
        buffer.size(buffer.offset());
        return eNfsOk;
    }
    std::shared_ptr<FileNode> node = passiveHandle(directory);
    if (!node) {
        buffer.size(start);
        return eNfsFhExpired;
    }
    // Tested here although dirRead tests the type too, because the reader is to get eNfsNotDir for
    // a file; dirRead would answer eNfsBadHandle.
    if ((node->type() & FileNode::TYPE_MASK) != FileNode::DIRECTORY) {
        buffer.size(start);
        return eNfsNotDir;
    }
    // The id of a snapshot handle is not used: it stands for the root, so the directory is traced
    // and read under the root's id.
    std::uint64_t const id = directory.uiType == FileHandle::eSnapshot ? rootId() : directory.ulId;
    bool end = true;
    std::uint32_t const result =
        dirRead(end, buffer, *node, id, directory.uiInstance, cookie, count, withMetadata, withHandles);
    if (result == eNfsOk)
        reply.set(QStringLiteral("DirEOF"), end, Quarn::XmlList::eSetModify);
    REPOSITORY_TRACE_OUT(<< "readDir" << result << end);
    return result;
}

// Lists entries from the cookie on, one packed record each: the next cookie, the type, the name
// and, if asked for, handle and metadata. It stops at the directory's end, when the buffer is full
// or when count is reached; end is false in the last two cases, telling the reader to call again
// with its latest cookie.
std::uint32_t Store::dirRead(bool& end, Quarn::Buffer& buffer, FileNode& node, std::uint64_t directoryId,
                             std::uint32_t instance, std::uint64_t cookie, std::uint32_t count, bool withMetadata,
                             bool withHandles)
{
    end = true;
    unsigned const start = buffer.offset();
    NodeDirectory directory(node, directoryId);
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory");
        buffer.size(start);
        return eNfsBadHandle;
    }
    // A directory without a data stream is listed as empty: success, no records and end still
    // true.
    if (!directory.openData(1)) {
        buffer.size(start);
        return eNfsOk;
    }
    std::uint64_t const pages = pageCount(directory.dataSize());
    // A cookie is the stream position of the entry to go on with. If pages were 4096 bytes, cookie
    // 8256 would split into page 2 and offset 64.
    std::uint64_t const startPage = cookie / PAGE_SIZE;
    unsigned const startOffset = static_cast<unsigned>(cookie % PAGE_SIZE);
    // A cookie comes from a reader: one past the last page must be the end of
    // the directory itself, never a read outside the stream.
    if (startPage >= pages) {
        buffer.size(start);
        // The last entry of the last page hands out exactly this cookie, since its offset plus
        // length is the page's end. Coming back with it is the normal way to learn that nothing is
        // left. An empty directory read with cookie 0 ends here too.
        if (startPage == pages && startOffset == 0)
            return eNfsOk;
        REPOSITORY_TRACE(TraceDebug, << "Cookie past the end" << Quarn::hex << cookie);
        return eNfsBadCookie;
    }
    std::vector<char> bytes(PAGE_SIZE);
    char* const page = bytes.data();
    if (!readPage(directory, startPage, page)) {
        traceReadFailure(startPage, pages, directoryId, instance);
        buffer.size(start);
        return eNfsBadCookie;
    }
    unsigned offset = 0;
    // Walks from the page's start to see whether an entry really begins at the cookie's offset.
    // Starting blindly there could take the middle of a name for an entry. An invalid entry on the
    // way leaves the offset short of the cookie, so the test below refuses that as well.
    while (offset < startOffset) {
        if (!Pages::validEntry(page, offset))
            break;
        offset += entryLength(page, offset);
    }
    if (offset != startOffset) {
        REPOSITORY_TRACE(TraceDebug, << "Cookie off an entry" << Quarn::hex << cookie);
        buffer.size(start);
        return eNfsBadCookie;
    }

    // One record is built here and copied out whole, so the reader's buffer never holds part of an
    // entry. It is reset for each entry.
    AlignedPackBuffer record(LISTING_RECORD_CAPACITY);
    std::uint32_t listed = 0;
    bool stop = false;
    for (std::uint64_t p = startPage; p < pages && !stop; ++p) {
        if (p != startPage) {
            offset = 0;
            if (!readPage(directory, p, page)) {
                traceReadFailure(p, pages, directoryId, instance);
                break;
            }
        }
        for (; offset < PAGE_SIZE; offset += entryLength(page, offset)) {
            if (!Pages::validEntry(page, offset)) {
                traceInvalid("Snapshot readDir", page, offset, p, pages, directoryId);
                stop = true;
                break;
            }
            std::uint32_t const typeWord = entryTypeWord(page, offset);
            // Free entries and the parent entry are not listed, nor are entries marked LIVE_ONLY.
            // They use up neither count nor buffer space, and the next listed entry's cookie
            // simply lies beyond them.
            if (!isNamed(page, offset) || (typeWord & DirKey::LIVE_ONLY) != 0)
                continue;
            record.reset();
            FileHandle entry(entryFileId(page, offset), muiStoreId, FileHandle::ePassive, instance);
            // The cookie points behind this entry, not at it. A reader returning with it goes on
            // at the next one, or at offset 0 of the next page when this entry ends its page.
            bool packed = record.append(static_cast<unsigned long long>(p * PAGE_SIZE + offset +
                                                                        entryLength(page, offset))) &&
                          record.append(static_cast<unsigned>(typeWord & DirKey::TYPE_MASK)) &&
                          record.append(entryName(page, offset));
            if (packed && withHandles)
                packed = record.append(entry.toBytes());
            if (packed && withMetadata) {
                // An entry whose node this instance lacks still gets a record
                // a reader can parse: metadata of no kind.
                std::uint32_t const described = metadata(record, entry, 1, false);
                if (described == eNfsStale)
                    packed = RepMetadata().serialize(record);
                else if (described == eNfsServerFault)
                    packed = false;
            }
            Quarn::Extent const bytesOut = record.paddedExtent();
            if (!packed) {
                REPOSITORY_TRACE(TraceAlways, << "Failed to pack entry" << entryName(page, offset));
                stop = true;
                end = false;
                break;
            }
            REPOSITORY_TRACE(TraceDebug, << "add entry size" << bytesOut.size() << "to buffer size"
                                         << buffer.offset() << "with" << buffer.available() << "bytes available");
            // The entry that does not fit is left out completely. The reader's latest cookie is
            // still that of the record before it, so the next call begins with this entry.
            if (bytesOut.size() > buffer.available()) {
                REPOSITORY_TRACE(TraceDebug, << "Stop no space available");
                end = false;
                stop = true;
                break;
            }
            buffer.put(bytesOut.data(), bytesOut.size());
            ++listed;
            // end is false even if this happened to be the last entry. The next call then returns
            // no records and end true, which costs one more call but loses nothing.
            if (count != 0 && listed >= count) {
                REPOSITORY_TRACE(TraceDebug, << "Stop enough entries");
                end = false;
                stop = true;
                break;
            }
        }
    }
    buffer.size(buffer.offset());
    return eNfsOk;
}

// ---- Directory scan ----------------------------------------------------------------

std::uint64_t Store::dirscan(std::uint64_t& counter, Quarn::PagedList& list, QStringList const& path,
                             std::uint32_t instance)
{
    REPOSITORY_TRACE_IN(<< "dirscan (Path)" << path.join(QLatin1Char('/')) << instance);
    // A snapshot is searched by reading its directories page by page, the live tree through the
    // index. Either way the answer is the directory's file id, or 0 when the path is missing, is
    // no directory or was not scanned to its end.
    if (instance != 0) {
        std::uint64_t const id = pathFileIdInSnapshot(path, instance);
        std::shared_ptr<FileNode> node = id == 0 ? nullptr : passiveHandle(id, instance, NeedNotExist);
        if (!node) {
            REPOSITORY_TRACE(TraceDebug, << "Path does not exists");
            return 0;
        }
        if ((node->type() & FileNode::TYPE_MASK) != FileNode::DIRECTORY) {
            REPOSITORY_TRACE(TraceDebug, << "Path is not a directory");
            return 0;
        }
        // Records written before a failure stay in the list and in the counter. The caller learns
        // from the 0 that they do not make up the whole directory.
        return dirscan(counter, list, *node, id, instance) ? id : 0;
    }
    DirKey key;
    if (!findPathKey(key, path)) {
        REPOSITORY_TRACE(TraceDebug, << "Path does not exists");
        return 0;
    }
    if (key.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Path is not a directory");
        return 0;
    }
    std::shared_ptr<ActiveHandle> handle = openActiveHandle(key, NeedNotExist);
    if (!handle) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to open path");
        return 0;
    }
    return dirscan(counter, list, *handle) ? key.fileId() : 0;
}

// Follows a path through the live index. Each found key supplies the directory id for the next
// search: for a/b the first key is the root's id with "a", the second the id found for a with "b".
// When it returns false, the key holds the last part that was resolved.
bool Store::findPathKey(DirKey& key, QStringList const& path)
{
    std::uint64_t directory = rootId();
    // A key made up for the root, with the root as its own directory and an empty name. With an
    // empty path it is returned as it stands.
    key = DirKey(directory, QString(), DirKey::DIRECTORY);
    key.setFileId(directory);
    for (QString const& name : path) {
        // Tested before each step, so anything but a directory in the middle fails while the last
        // part may be of any type. The caller checks that one itself.
        if (key.type() != DirKey::DIRECTORY)
            return false;
        DirKey next(key.fileId(), DirKey::fold(name, caseSensitive()), 0);
        if (!findKey(next))
            return false;
        key = next;
    }
    return true;
}

namespace {

// The one scan behind both forms of dirscan. It adds to the caller's counter without resetting it,
// so several scans can share a list and a total.
bool scanInto(std::uint64_t& counter, Quarn::PagedList& list, DirectoryNode& directory, std::uint32_t instance,
              char const* what)
{
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory");
        return false;
    }
    // No data stream means no entries: the scan is complete and has written nothing.
    if (!directory.openData(1))
        return true;
    bool written = true;
    ScanE const result = scanPages(directory, instance, what, [&](char const* page, unsigned offset, std::uint64_t) {
        if (!isNamed(page, offset))
            return true;
        REPOSITORY_TRACE(TraceDebug, << "Add" << (entryTypeWord(page, offset) & DirKey::TYPE_MASK)
                                     << entryName(page, offset));
        if (!writeScanRecord(list, page, offset)) {
            written = false;
            return false;
        }
        ++counter;
        return true;
    });
    // Only a walk through every page counts. A bad page, a bad entry or a list that takes no more
    // gives false, because a listing with gaps would look like files that do not exist.
    return result == ScanE::eDone && written;
}

} // namespace

bool Store::dirscan(std::uint64_t& counter, Quarn::PagedList& list, ActiveHandle& directory)
{
    // No shared pointer is given: the caller's handle outlives this walk. validDirectory and the
    // top level of discardDirectory do the same.
    LiveDirectory pages(nullptr, directory);
    return scanInto(counter, list, pages, 0, "dirscan");
}

bool Store::dirscan(std::uint64_t& counter, Quarn::PagedList& list, FileNode& directory, std::uint64_t directoryId,
                    std::uint32_t instance)
{
    NodeDirectory pages(directory, directoryId);
    if (pages.type() == DirKey::DIRECTORY)
        REPOSITORY_TRACE(TraceDebug, << "Snapshot dirscan" << "instance" << instance << "in directory filenode"
                                     << Quarn::hex << directory.nodeNumber());
    return scanInto(counter, list, pages, instance, "Snapshot dirscan");
}

// ---- Whole-directory checks ----------------------------------------------------------

bool Store::isEmpty()
{
    // The root stands in no directory, so its key is made by hand, as in findPathKey.
    DirKey key(rootId(), QString(), DirKey::DIRECTORY);
    key.setFileId(rootId());
    return emptyDirectory(key);
}

// Checks the live pages against the index: each named entry must have a key with the same file id,
// type, link and position. It goes from the pages to the index only, so a key without an entry is
// not noticed. The first mismatch ends the check. No data stream counts as valid, another type
// than directory does not.
bool Store::validDirectory(ActiveHandle& handle)
{
    REPOSITORY_TRACE_IN(<< "validDirectory" << Quarn::hex << handle.fileId());
    LiveDirectory directory(nullptr, handle);
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory");
        return false;
    }
    if (!directory.openData(1))
        return true;
    std::uint64_t const pages = pageCount(directory.dataSize());
    std::uint64_t entries = 0;
    std::uint64_t used = 0;
    bool agrees = true;
    ScanE const result = scanPages(directory, 0, "vaidDirectory", [&](char const* page, unsigned offset,
                                                                      std::uint64_t p) {
        // Counts the parent entry as well, whereas entries counts names only. A parent and 3 files
        // trace as 3 entries and 4 used.
        if (entryFileId(page, offset) != 0)
            ++used;
        if (!isNamed(page, offset))
            return true;
        ++entries;
        // Only directory and folded name are given; the lookup fills in the rest, which is then
        // compared with the entry.
        DirKey key(handle.fileId(), DirKey::fold(entryName(page, offset), caseSensitive()), 0);
        std::uint64_t const position = p * PAGE_SIZE + offset;
        bool const found = findKey(key);
        // The position is compared too, because a key with the right file but the wrong place
        // would lead to some other entry. The link goes through entryLink, so a stored 0 agrees
        // with link 1 in the key.
        if (found && key.fileId() == entryFileId(page, offset) &&
            key.type() == (entryTypeWord(page, offset) & DirKey::TYPE_MASK) &&
            key.linkNumber() == entryLink(page, offset) && key.position() == position)
            return true;
        REPOSITORY_TRACE(TraceAlways, << "Entry at offset" << offset << "in page" << p << "of" << pages
                                      << "in directory" << Quarn::hex << handle.fileId()
                                      << (found ? "mismatch with tree" : "not in tree"));
        REPOSITORY_TRACE(TraceAlways, << "Entry length" << entryLength(page, offset) << "Entry name length"
                                      << entryNameLength(page, offset) << "Entry file id" << Quarn::hex
                                      << entryFileId(page, offset) << "Entry link id" << entryLink(page, offset)
                                      << "Entry type" << Quarn::hex << entryTypeWord(page, offset)
                                      << "Entry position" << position);
        if (found)
            REPOSITORY_TRACE(TraceAlways, << "Key file id" << Quarn::hex << key.fileId() << "Key link id"
                                          << key.linkNumber() << "Key type" << Quarn::hex << key.typeWord()
                                          << "Key position" << key.position());
        agrees = false;
        return false;
    });
    if (result != ScanE::eDone || !agrees)
        return false;
    REPOSITORY_TRACE(TraceDebug, << "entries" << entries << "Used" << used);
    return true;
}

// Takes no account of the index: a directory is valid here if every page reads whole and every
// entry passes validEntry. The visitor always goes on, so eDone is the only good outcome.
bool Store::validDirectory(FileNode& node, std::uint64_t directoryId, std::uint32_t instance)
{
    NodeDirectory directory(node, directoryId);
    if (directory.type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Not a directory");
        return false;
    }
    if (!directory.openData(1))
        return true;
    std::uint64_t entries = 0;
    std::uint64_t used = 0;
    // Unlike the live check, entries counts everything here, free space included. A parent, 3
    // files and 2 free entries trace as 6 entries and 4 used.
    auto count = [&](char const* page, unsigned offset, std::uint64_t) {
        ++entries;
        if (entryFileId(page, offset) != 0)
            ++used;
        return true;
    };
    ScanE const result = scanPages(directory, instance, "Snapshot validDirectory", count);
    REPOSITORY_TRACE(TraceDebug, << "entries" << entries << "Used" << used);
    return result == ScanE::eDone;
}

// Depth first without recursion: one frame per directory being discarded,
// each with its page in hand; a subdirectory's frame is pushed before its
// entry is freed, and the entry is finished when the frame is popped.
bool Store::discardDirectory(ActiveHandle& top)
{
    REPOSITORY_TRACE_IN(<< "discardDirectory" << Quarn::hex << top.fileId());
    // Empties the directory and all below it, but leaves the top directory itself and its parent
    // entry in place. Each entry needs its key taken out of the index, so nothing can be done
    // without one. A false return at any later point undoes nothing that was already done.
    if (mpoDirectoryIndex == nullptr)
        return false;
    // The state needed to go on with a directory after a subdirectory was dealt with: which page
    // is loaded, where in it the walk stands and whether it differs from the stream. Everything
    // before muiOffset is finished.
    struct Frame {
        std::unique_ptr<LiveDirectory> mpoDirectory;
        std::uint64_t mulPages = 0;
        std::uint64_t mulPage = 0;
        std::vector<char> mtPage = std::vector<char>(PAGE_SIZE);
        unsigned muiOffset = 0;
        bool mbLoaded = false;
        bool mbChanged = false;
        // The subdirectory entry waiting for its frame to finish.
        bool mbPending = false;
        DirKey moPending;
    };
    // Moves the directory into the frame only on success. A missing data stream is an error here,
    // while the scans and checks take it for an empty directory.
    auto open = [](std::unique_ptr<LiveDirectory>& directory, Frame& frame) {
        if (directory->type() != DirKey::DIRECTORY) {
            REPOSITORY_TRACE(TraceDebug, << "Not a directory");
            return false;
        }
        if (!directory->openData(1)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to open data stream of directory" << Quarn::hex
                                          << directory->fileId());
            return false;
        }
        frame.mulPages = pageCount(directory->dataSize());
        frame.mpoDirectory = std::move(directory);
        return true;
    };
    auto writeBack = [this](Frame& frame) {
        char const* page = frame.mtPage.data();
        REPOSITORY_TRACE(TraceDebug, << "Head" << entryLength(page, 0) << Quarn::hex << entryFileId(page, 0)
                                     << entryTypeWord(page, 0) << entryNameLength(page, 0));
        // Pages that were not changed are not written. The flag is cleared before the write, which
        // is enough because each caller gives up on a failed write.
        if (!frame.mbChanged)
            return true;
        frame.mbChanged = false;
        return frame.mpoDirectory->write(frame.mulPage * PAGE_SIZE, page, PAGE_SIZE, changeTime());
    };
    // Takes the key out of the index, drops the link and frees the entry at
    // the frame's offset.
    auto finish = [this](Frame& frame, DirKey const& key) {
        char* page = frame.mtPage.data();
        unsigned const offset = frame.muiOffset;
        holdIndexChanges();
        // A key that could not be removed is traced, and the link is still dropped and the entry
        // freed.
        if (mpoDirectoryIndex->remove(key))
            REPOSITORY_TRACE(TraceDebug, << "Removed from tree" << Quarn::hex << key.id() << key.name());
        else
            REPOSITORY_TRACE(TraceAlways, << "!!!!!!! Failed to remove from tree" << key);
        unlinkFileId(key.fileId(), key.linkNumber(), key.liveOnly(), false);
        std::uint32_t const length = entryLength(page, offset);
        // The page's first entry has no entry before it to be joined to. It keeps its length and
        // becomes free by losing its file id, name and type.
        if (offset == 0) {
            put32(page, Pages::ENTRY_NAME_LENGTH, 0);
            put64(page, Pages::ENTRY_FILE_ID, 0);
            put32(page, Pages::ENTRY_TYPE, 0);
        } else {
            // Freed space is joined to the first entry, which by now reaches exactly to this
            // offset. With a first entry of 32 bytes, freeing 40 bytes at 32 makes it 72, and
            // freeing 48 bytes at 72 makes it 120. At the end of the page one entry covers all of
            // it.
            put32(page, Pages::ENTRY_LENGTH, entryLength(page, 0) + length);
        }
        frame.mbChanged = true;
        frame.muiOffset = offset + length;
    };

    std::vector<std::unique_ptr<Frame>> stack;
    {
        auto frame = std::make_unique<Frame>();
        auto directory = std::make_unique<LiveDirectory>(nullptr, top);
        if (!open(directory, *frame))
            return false;
        stack.push_back(std::move(frame));
    }
    // Each turn does one small step for the topmost frame: finish a waiting subdirectory, load a
    // page, leave a page or handle one entry. Directories are thus emptied from the bottom up, and
    // deep trees do not use up the call stack.
    while (!stack.empty()) {
        Frame& frame = *stack.back();
        char* page = frame.mtPage.data();
        std::uint64_t const directoryId = frame.mpoDirectory->fileId();
        // Reached when the subdirectory's frame has been popped, which also released its handle.
        // The offset has not moved, so it still points at the subdirectory's entry.
        if (frame.mbPending) {
            frame.mbPending = false;
            DirKey key = frame.moPending;
            // Emptying the subdirectory has changed the index, so the key is looked up afresh and
            // not used as it was stored.
            if (!findKey(key)) {
                REPOSITORY_TRACE(TraceAlways, << "Lost entry out of BTree" << key);
                return false;
            }
            finish(frame, key);
            continue;
        }
        if (!frame.mbLoaded) {
            // All pages done. Popping frees the page and the handle, and the next turn goes on
            // with the parent's waiting entry. With no pages this happens at once.
            if (frame.mulPage >= frame.mulPages) {
                stack.pop_back();
                continue;
            }
            if (!readPage(*frame.mpoDirectory, frame.mulPage, page)) {
                traceReadFailure(frame.mulPage, frame.mulPages, directoryId, 0);
                return false;
            }
            frame.mbLoaded = true;
            frame.muiOffset = 0;
        }
        unsigned const offset = frame.muiOffset;
        // The page is written once, after its last entry, so many deletions cost one write. The
        // exception is a page left for a subdirectory.
        if (offset >= PAGE_SIZE) {
            if (!writeBack(frame)) {
                REPOSITORY_TRACE(TraceAlways, << "Failed to write page" << frame.mulPage << "in directory"
                                              << Quarn::hex << directoryId);
                return false;
            }
            frame.mbLoaded = false;
            ++frame.mulPage;
            continue;
        }
        if (!Pages::validEntry(page, offset)) {
            traceInvalid("discardDirectory", page, offset, frame.mulPage, frame.mulPages, directoryId);
            return false;
        }
        std::uint32_t const length = entryLength(page, offset);
        // Space that was free before is joined to the first entry like space freed now. Leaving it
        // out would break the rule that the first entry reaches to the current offset, and the
        // lengths added later would be wrong. A free first entry has nothing to be joined to.
        if (entryFileId(page, offset) == 0) {
            if (offset != 0) {
                put32(page, Pages::ENTRY_LENGTH, entryLength(page, 0) + length);
                frame.mbChanged = true;
            }
            frame.muiOffset = offset + length;
            continue;
        }
        // The link to the parent is kept, so the emptied directory still knows its place. As the
        // page's first entry it takes in the space of all that follows.
        if (isParent(page, offset)) {
            frame.muiOffset = offset + length;
            continue;
        }
        QString const name = entryName(page, offset);
        REPOSITORY_TRACE(TraceDebug, << "Delete" << Quarn::hex << entryFileId(page, offset) << name);
        DirKey key(directoryId, DirKey::fold(name, caseSensitive()), 0);
        if (!findKey(key)) {
            REPOSITORY_TRACE(TraceAlways, << "BTree does not contain entry" << Quarn::hex << directoryId << name);
            return false;
        }
        // Page and index must agree on the file before anything is unlinked; otherwise the wrong
        // file would lose a link.
        if (key.fileId() != entryFileId(page, offset)) {
            REPOSITORY_TRACE(TraceAlways, << "BTree does not match entry" << key);
            return false;
        }
        if (key.type() != DirKey::DIRECTORY) {
            finish(frame, key);
            continue;
        }
        // What was freed so far goes to the stream before the descent. The page stays in memory,
        // so the walk can go on with it later without reading it again.
        if (frame.mbChanged && !writeBack(frame)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to write page" << frame.mulPage << "in directory" << Quarn::hex
                                          << directoryId);
            return false;
        }
        std::shared_ptr<ActiveHandle> child = openActiveHandle(key, MustExist);
        auto next = std::make_unique<Frame>();
        std::unique_ptr<LiveDirectory> pages;
        if (child) {
            // The reference is taken before the shared pointer is moved away. The handle itself
            // stays where it is, kept alive by the new LiveDirectory.
            ActiveHandle& handle = *child;
            pages = std::make_unique<LiveDirectory>(std::move(child), handle);
        }
        if (!pages || !open(pages, *next)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to discard directory" << key);
            return false;
        }
        // The key is kept and the offset left alone, so that this entry is freed only when the
        // subdirectory below it is empty. If the descent fails, the entry and its key remain.
        frame.mbPending = true;
        frame.moPending = key;
        stack.push_back(std::move(next));
    }
    REPOSITORY_TRACE_OUT(<< "discardDirectory" << true);
    return true;
}
