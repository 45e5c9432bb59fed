/*
 * Looks up, in a block file of fixed-size entries, the node a file id has for a given instance,
 * and keeps the chain of older instances behind it. Lookups and changes take moLock and go through
 * readEntry and writeEntry, which fetch a block, compare the id's generation and hand the block
 * back. allocate and freeSlot take and return slots on a free list whose head lies in the control
 * block held in mpcControl. The private helpers take no lock, so they must run under the caller's.
 * A file id stays valid while its chain has an entry, because contents move between slots and the
 * head slot stays.
 */
#include "replication/repository/nodepointer.h"

#include "replication/repository/repositorytrace.h"

#include <QtEndian>

#include <cstring>

namespace {

// The cast drops the generation: id 0x10000012C gives slot 300, and generationOf gives 1.
std::uint32_t slotOf(std::uint64_t id)
{
    return static_cast<std::uint32_t>(id);
}

std::uint32_t generationOf(std::uint64_t id)
{
    return static_cast<std::uint32_t>(id >> 32);
}

void traceEntry(std::uint64_t id, NodePointer::EntryS const& entry)
{
    REPOSITORY_TRACE(TraceDebug, << "Id" << Quarn::hex << id);
    REPOSITORY_TRACE(TraceDebug, << "Generation" << entry.muiGeneration);
    REPOSITORY_TRACE(TraceDebug, << "Instance  " << entry.muiInstance);
    REPOSITORY_TRACE(TraceDebug, << "Node      " << Quarn::hex << entry.mulNode);
    REPOSITORY_TRACE(TraceDebug, << "Previous  " << Quarn::hex << entry.mulPrevious);
    REPOSITORY_TRACE(TraceDebug, << "Next      " << Quarn::hex << entry.mulNext);
}

} // namespace

// The offsets 0, 4, 8, 16 and 24 are the stored format. Converting field by field keeps the file
// independent of the host's byte order and of the layout of EntryS.
NodePointer::EntryS NodePointer::decode(char const* bytes)
{
    EntryS entry;
    entry.muiGeneration = qFromLittleEndian<quint32>(bytes);
    entry.muiInstance = qFromLittleEndian<quint32>(bytes + 4);
    entry.mulNode = qFromLittleEndian<quint64>(bytes + 8);
    entry.mulPrevious = qFromLittleEndian<quint64>(bytes + 16);
    entry.mulNext = qFromLittleEndian<quint64>(bytes + 24);
    return entry;
}

void NodePointer::encode(EntryS const& entry, char* bytes)
{
    qToLittleEndian<quint32>(entry.muiGeneration, bytes);
    qToLittleEndian<quint32>(entry.muiInstance, bytes + 4);
    qToLittleEndian<quint64>(entry.mulNode, bytes + 8);
    qToLittleEndian<quint64>(entry.mulPrevious, bytes + 16);
    qToLittleEndian<quint64>(entry.mulNext, bytes + 24);
}

// Rounds the entry count up to whole blocks: 131072 entries give 1024 blocks, and 129 entries give
// 2.
NodePointer::NodePointer(unsigned cacheEntries)
    : moBlocks((cacheEntries + ENTRIES_PER_BLOCK - 1) / ENTRIES_PER_BLOCK), mpcControl(nullptr), mbOpen(false)
{
}

NodePointer::~NodePointer()
{
    if (mbOpen)
        close();
}

bool NodePointer::create(QString const& path)
{
    if (!moBlocks.create(path + QStringLiteral(".blocks"), BLOCK_SIZE, 0, 0,
                         Quarn::RawFile::eReadWrite)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create block file" << path);
        return false;
    }
    // setControl hands its block back after writing it; getControl then fetches it again and keeps
    // it, since everything that uses the free list works on mpcControl.
    if (!setControl() || !getControl()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to initialize block file" << path);
        moBlocks.close();
        return false;
    }
    mbOpen = true;
    return true;
}

bool NodePointer::open(QString const& path)
{
    if (!moBlocks.open(path + QStringLiteral(".blocks"), 0,
                       Quarn::RawFile::eReadWrite)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open NodePointer block file" << path);
        moBlocks.close();
        return false;
    }
    // Slots are turned into block numbers with ENTRIES_PER_BLOCK, so a file with another block
    // size would be read at the wrong places.
    if (moBlocks.blockSize() != BLOCK_SIZE || !getControl()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to initialize NodePointer block file" << path);
        moBlocks.close();
        return false;
    }
    mbOpen = true;
    return true;
}

bool NodePointer::close()
{
    if (!mbOpen)
        return false;
    // The held control block goes back to the cache before the block file is closed; after that
    // the pointer would no longer be ours.
    if (mpcControl != nullptr)
        moBlocks.returnBlock(mpcControl, false);
    mpcControl = nullptr;
    mbOpen = false;
    return moBlocks.close();
}

bool NodePointer::getControl()
{
    mpcControl = static_cast<char*>(moBlocks.getBlock(moBlocks.firstBlock()));
    return mpcControl != nullptr;
}

// Runs once on a new file. The block it gets must be the first one, because getControl and
// getEntry look for the control block there.
bool NodePointer::setControl()
{
    std::uint64_t number = 0;
    char* block = static_cast<char*>(moBlocks.newBlock(number));
    if (block == nullptr || number != moBlocks.firstBlock()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to intialize block file");
        if (block != nullptr)
            moBlocks.returnBlock(block, false);
        return false;
    }
    // A zero head means an empty free list, so the first allocate adds a block of entries.
    qToLittleEndian<quint64>(0, block + FREE_HEAD);
    bool const written = moBlocks.updateBlock(block);
    moBlocks.returnBlock(block, false);
    return written;
}

bool NodePointer::updateControl(unsigned offset, unsigned length)
{
    return moBlocks.updateRange(mpcControl, offset, length);
}

std::uint64_t NodePointer::freeHead() const
{
    return qFromLittleEndian<quint64>(mpcControl + FREE_HEAD);
}

// Changes only the held block in memory; updateControl has to follow to write the new head.
void NodePointer::setFreeHead(std::uint64_t id)
{
    qToLittleEndian<quint64>(id, mpcControl + FREE_HEAD);
}

bool NodePointer::setRoot(std::uint64_t node, std::uint32_t instance)
{
    if (!mbOpen)
        return false;
    // The default generation 0 is what rootId() carries in its high half, so the root id matches
    // this entry. Both links are cleared too.
    EntryS root;
    root.muiInstance = instance;
    root.mulNode = node;
    encode(root, mpcControl + ROOT_ENTRY);
    return updateControl(ROOT_ENTRY, ENTRY_SIZE);
}

char* NodePointer::getEntry(std::uint64_t id)
{
    REPOSITORY_TRACE_IN(<< "getEntry" << Quarn::hex << id);
    std::uint32_t const slot = slotOf(id);
    // Slot 300 is entry 44 of block 2, at byte 1408. Slot 128 would be the start of the control
    // block and cover FreeHead at byte 16, which is why only the root's slot 129 is let through
    // there.
    std::uint64_t const block = slot / ENTRIES_PER_BLOCK;
    // Block 0 is the block file's own; the control block holds the root
    // entry only.
    if (block < moBlocks.firstBlock() || (block == moBlocks.firstBlock() && slot != rootId()))
        return nullptr;
    char* bytes = static_cast<char*>(moBlocks.getBlock(block));
    if (bytes == nullptr)
        return nullptr;
    char* entry = bytes + (slot % ENTRIES_PER_BLOCK) * ENTRY_SIZE;
    // A slot that was freed has a higher generation than the ids given out before, so an old id
    // ends here instead of reaching the slot's next user.
    if (qFromLittleEndian<quint32>(entry) != generationOf(id)) {
        moBlocks.returnBlock(bytes, false);
        return nullptr;
    }
    traceEntry(id, decode(entry));
    return entry;
}

// The pointer must come from getEntry for the same id: the start of the block is found by going
// back the slot's offset, and a different id would give a wrong block address.
void NodePointer::returnEntry(std::uint64_t id, char* entry, bool dirty)
{
    traceEntry(id, decode(entry));
    REPOSITORY_TRACE(TraceDebug, << "return block");
    unsigned const offset = (slotOf(id) % ENTRIES_PER_BLOCK) * ENTRY_SIZE;
    char* block = entry - offset;
    // The entry's own bytes go to the file: the other entries of its block
    // are on disk as the block holds them.
    if (dirty)
        moBlocks.updateRange(block, offset, ENTRY_SIZE);
    moBlocks.returnBlock(block, false);
}

bool NodePointer::readEntry(std::uint64_t id, EntryS& entry)
{
    char* bytes = getEntry(id);
    if (bytes == nullptr)
        return false;
    entry = decode(bytes);
    returnEntry(id, bytes, false);
    return true;
}

// Writes all 32 bytes, generation included. Callers therefore read the entry first and change
// fields in that copy; a fresh EntryS would set the generation to 0 and could make the id stale.
bool NodePointer::writeEntry(std::uint64_t id, EntryS const& entry)
{
    char* bytes = getEntry(id);
    if (bytes == nullptr)
        return false;
    encode(entry, bytes);
    returnEntry(id, bytes, true);
    return true;
}

// Takes the head of the free list and returns its id with the slot's current generation, or 0 on
// failure. The entry comes back with instance, node and links zero.
std::uint64_t NodePointer::allocate()
{
    if (freeHead() == 0) {
        std::uint64_t block = 0;
        char* bytes = static_cast<char*>(moBlocks.newBlock(block));
        // The limit keeps slots within 32 bits: the last block allowed is 33554431, whose last
        // slot is 4294967295.
        if (bytes == nullptr || block > (std::uint64_t(0xFFFFFFFF) / ENTRIES_PER_BLOCK)) {
            if (bytes != nullptr)
                moBlocks.returnBlock(bytes, false);
            REPOSITORY_TRACE(TraceAlways, << "Failed to get new entry block");
            return 0;
        }
        std::uint64_t const first = block * ENTRIES_PER_BLOCK;
        for (unsigned i = 0; i < ENTRIES_PER_BLOCK; ++i) {
            EntryS entry;
            // Chains the new block in slot order, with 0 ending the list. For block 2, slot 256
            // names 257 and so on up to 383, which names 0. The ids are plain slot numbers because
            // new entries have generation 0.
            entry.mulPrevious = i + 1 < ENTRIES_PER_BLOCK ? first + i + 1 : 0;
            encode(entry, bytes + i * ENTRY_SIZE);
        }
        bool const written = moBlocks.updateBlock(bytes);
        moBlocks.returnBlock(bytes, false);
        if (!written) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to get new entry block");
            return 0;
        }
        // Only the copy in memory changes here; the head is written once, below, after the first
        // entry has been taken off.
        setFreeHead(first);
    }
    std::uint64_t const id = freeHead();
    char* bytes = getEntry(id);
    if (bytes == nullptr) {
        REPOSITORY_TRACE(TraceAlways, << "Free list names a stale entry" << Quarn::hex << id);
        return 0;
    }
    EntryS entry = decode(bytes);
    // A free entry keeps its successor in mulPrevious, so this must be read before the field is
    // cleared for the new user.
    setFreeHead(entry.mulPrevious);
    entry.muiInstance = 0;
    entry.mulNode = 0;
    entry.mulPrevious = 0;
    entry.mulNext = 0;
    encode(entry, bytes);
    returnEntry(id, bytes, true);
    updateControl(FREE_HEAD, sizeof(std::uint64_t));
    return id;
}

// Puts a slot at the front of the free list. The caller must have unlinked it from its chain, as
// the neighbours are not touched. A stale id is ignored, so freeing the same id twice does not
// list the slot twice.
void NodePointer::freeSlot(std::uint64_t id)
{
    char* bytes = getEntry(id);
    if (bytes == nullptr)
        return;
    EntryS entry = decode(bytes);
    entry.muiGeneration += 1;
    entry.muiInstance = 0;
    entry.mulNode = 0;
    entry.mulPrevious = freeHead();
    encode(entry, bytes);
    returnEntry(id, bytes, true);
    // The list holds full ids, so the head needs the raised generation. Freeing slot 300 at
    // generation 0 makes the head 0x10000012C; plain 300 would fail the check in getEntry when
    // allocate takes it.
    setFreeHead((static_cast<std::uint64_t>(entry.muiGeneration) << 32) | slotOf(id));
    updateControl(FREE_HEAD, sizeof(std::uint64_t));
}

// Takes one entry out of its chain while keeping the head's slot. The slot that gets freed is
// therefore not always the one named by id.
bool NodePointer::removeEntry(std::uint64_t id)
{
    EntryS entry;
    if (!readEntry(id, entry))
        return false;
    // An entry with a newer neighbour, or the only one of its chain, can be unlinked directly.
    // Freeing an only entry also ends the file id.
    if (entry.mulNext != 0 || entry.mulPrevious == 0) {
        EntryS neighbour;
        if (entry.mulNext != 0 && readEntry(entry.mulNext, neighbour)) {
            neighbour.mulPrevious = entry.mulPrevious;
            writeEntry(entry.mulNext, neighbour);
        }
        if (entry.mulPrevious != 0 && readEntry(entry.mulPrevious, neighbour)) {
            neighbour.mulNext = entry.mulNext;
            writeEntry(entry.mulPrevious, neighbour);
        }
        freeSlot(id);
        return true;
    }
    // A head with older entries: the next older one moves into the head slot.
    EntryS older;
    if (!readEntry(entry.mulPrevious, older))
        return false;
    std::uint64_t const olderId = entry.mulPrevious;
    // With head H at instance 9 and older entries A at 7 and B at 4, removing 9 copies 7 and its
    // node into H, points H at B and B's next at H, then frees A. H keeps its generation, so the
    // file id still works.
    entry.muiInstance = older.muiInstance;
    entry.mulNode = older.mulNode;
    entry.mulPrevious = older.mulPrevious;
    writeEntry(id, entry);
    EntryS olderOlder;
    if (older.mulPrevious != 0 && readEntry(older.mulPrevious, olderOlder)) {
        olderOlder.mulNext = id;
        writeEntry(older.mulPrevious, olderOlder);
    }
    freeSlot(olderId);
    return true;
}

std::uint64_t NodePointer::newId(std::uint64_t node, std::uint32_t instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbOpen)
        return 0;
    std::uint64_t const id = allocate();
    if (id == 0)
        return 0;
    EntryS entry;
    // Read back to keep the generation the slot already has; the links are zero, so the entry is a
    // chain of one.
    readEntry(id, entry);
    entry.muiInstance = instance;
    entry.mulNode = node;
    writeEntry(id, entry);
    return id;
}

// Makes node the current one for instance. Returns the instance the head had before, which equals
// the argument when only the node was replaced, and 0 on failure.
std::uint32_t NodePointer::newInstance(std::uint64_t id, std::uint64_t node, std::uint32_t instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    EntryS head;
    if (!mbOpen || !readEntry(id, head))
        return 0;
    if (head.muiInstance == instance) {
        head.mulNode = node;
        writeEntry(id, head);
        return instance;
    }
    if (instance < head.muiInstance) {
        // Instances only grow along a chain; an older one would break every
        // walk.
        REPOSITORY_TRACE(TraceAlways, << "Instance" << instance << "is older than the head's" << head.muiInstance);
        return 0;
    }
    // The old head's contents move to a new slot and the head slot is reused. With head 5 and a
    // new instance 8, the new slot holds 5, the head holds 8 and names that slot, and 5 is
    // returned.
    std::uint64_t const moved = allocate();
    if (moved == 0)
        return 0;
    EntryS entry;
    readEntry(moved, entry);
    entry.muiInstance = head.muiInstance;
    entry.mulNode = head.mulNode;
    entry.mulPrevious = head.mulPrevious;
    entry.mulNext = id;
    writeEntry(moved, entry);
    EntryS older;
    if (head.mulPrevious != 0 && readEntry(head.mulPrevious, older)) {
        older.mulNext = moved;
        writeEntry(head.mulPrevious, older);
    }
    std::uint32_t const previous = head.muiInstance;
    head.mulNode = node;
    head.muiInstance = instance;
    head.mulPrevious = moved;
    // The head is written last, when the entry it will name is already complete.
    writeEntry(id, head);
    return previous;
}

std::uint64_t NodePointer::getNode(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(moLock);
    EntryS head;
    return mbOpen && readEntry(id, head) ? head.mulNode : 0;
}

std::uint32_t NodePointer::currentInstance(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(moLock);
    EntryS head;
    return mbOpen && readEntry(id, head) ? head.muiInstance : 0;
}

// Finds the newest entry strictly below instance, not the entry of that instance. In a chain 9, 7,
// 4, asking for 8 gives the node of 7, asking for 7 gives that of 4, and asking for 4 gives 0.
std::uint64_t NodePointer::getInstance(std::uint64_t id, std::uint32_t instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbOpen)
        return 0;
    EntryS entry;
    std::uint64_t at = id;
    bool first = true;
    std::uint32_t last = 0;
    while (at != 0 && readEntry(at, entry)) {
        // Instances must fall at each step; this also ends a walk around a loop, since coming back
        // to an entry cannot give a lower number.
        if (!first && entry.muiInstance >= last) {
            REPOSITORY_TRACE(TraceAlways, << "Damaged chain at" << Quarn::hex << at);
            return 0;
        }
        if (entry.muiInstance < instance)
            return entry.mulNode;
        first = false;
        last = entry.muiInstance;
        at = entry.mulPrevious;
    }
    return 0;
}

// The walk goes from newest to oldest and prepends, so the instances end up ascending, such as 4,
// 7, 9, in front of whatever the list held. At a damaged link the walk stops and the newer part
// found so far still counts as success.
bool NodePointer::instanceList(QList<std::uint32_t>& list, std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(moLock);
    EntryS entry;
    if (!mbOpen || !readEntry(id, entry))
        return false;
    list.prepend(entry.muiInstance);
    std::uint32_t last = entry.muiInstance;
    std::uint64_t at = entry.mulPrevious;
    while (at != 0 && readEntry(at, entry)) {
        if (entry.muiInstance >= last) {
            REPOSITORY_TRACE(TraceAlways, << "Damaged chain at" << Quarn::hex << at);
            break;
        }
        list.prepend(entry.muiInstance);
        last = entry.muiInstance;
        at = entry.mulPrevious;
    }
    return true;
}

std::uint64_t NodePointer::findInstance(std::uint64_t id, std::uint32_t instance, std::uint32_t& lastBelow)
{
    EntryS entry;
    std::uint64_t at = id;
    bool first = true;
    std::uint32_t last = 0;
    while (at != 0 && readEntry(at, entry)) {
        if (!first && entry.muiInstance >= last) {
            REPOSITORY_TRACE(TraceAlways, << "Damaged chain at" << Quarn::hex << at);
            return 0;
        }
        if (entry.muiInstance == instance)
            return at;
        // Further entries are older still, so the instance cannot follow. lastBelow is left alone
        // when the chain ends without a lower instance.
        if (entry.muiInstance < instance) {
            lastBelow = entry.muiInstance;
            return 0;
        }
        first = false;
        last = entry.muiInstance;
        at = entry.mulPrevious;
    }
    return 0;
}

bool NodePointer::freeInstanceNode(std::uint64_t& node, std::uint64_t id, std::uint32_t instance)
{
    REPOSITORY_TRACE_IN(<< "freeInstance (FileNode)" << Quarn::hex << id << instance);
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbOpen)
        return false;
    std::uint32_t lastBelow = 0;
    std::uint64_t const at = findInstance(id, instance, lastBelow);
    EntryS entry;
    if (at == 0 || !readEntry(at, entry))
        return false;
    // Handed out before the removal, because the entry's contents are gone afterwards. node may
    // thus be set although the result is false.
    node = entry.mulNode;
    return removeEntry(at);
}

// When the instance is missing, the next older one is reported instead: in a chain 9, 7, 4, asking
// for 8 returns false with lastInstance 7. Without an older one lastInstance keeps its value.
bool NodePointer::freeInstanceLast(std::uint32_t& lastInstance, std::uint64_t id, std::uint32_t instance)
{
    REPOSITORY_TRACE_IN(<< "freeInstance (LastInstance)" << Quarn::hex << id << instance);
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbOpen)
        return false;
    std::uint32_t lastBelow = 0;
    std::uint64_t const at = findInstance(id, instance, lastBelow);
    if (at == 0) {
        if (lastBelow != 0)
            lastInstance = lastBelow;
        return false;
    }
    return removeEntry(at);
}

bool NodePointer::freeId(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(moLock);
    EntryS head;
    // Only an entry with nothing older behind it can be freed this way, and the root is refused,
    // because its slot lies in the control block and must not get onto the free list.
    if (!mbOpen || !readEntry(id, head) || head.mulPrevious != 0 || id == rootId())
        return false;
    return removeEntry(id);
}

std::uint64_t NodePointer::cacheHits()
{
    std::lock_guard<std::mutex> lock(moLock);
    return moBlocks.cacheHits();
}

std::uint64_t NodePointer::cacheMisses()
{
    std::lock_guard<std::mutex> lock(moLock);
    return moBlocks.cacheMisses();
}

unsigned NodePointer::cacheSize()
{
    std::lock_guard<std::mutex> lock(moLock);
    return moBlocks.cacheSize();
}

bool NodePointer::flush()
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbOpen && moBlocks.flush();
}
