// The file part of Store: the store directory, the control block, the
// directory index, the root directory and the state file.

#include "replication/repository/store.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dedupfile.h"
#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/storestate.h"
#include "replication/repository/streams.h"

#include "replication/common/disstream.h"

#include "baselibrary/blocksjournal.h"
#include "baselibrary/pagedlist.h"

#include <QDir>
#include <QSet>
#include <QtEndian>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace {

std::uint32_t get32(char const* bytes, unsigned offset)
{
    return qFromLittleEndian<std::uint32_t>(bytes + offset);
}

std::uint64_t get64(char const* bytes, unsigned offset)
{
    return qFromLittleEndian<std::uint64_t>(bytes + offset);
}

void put32(char* bytes, unsigned offset, std::uint32_t value)
{
    qToLittleEndian<std::uint32_t>(value, bytes + offset);
}

void put64(char* bytes, unsigned offset, std::uint64_t value)
{
    qToLittleEndian<std::uint64_t>(value, bytes + offset);
}

// The directory index key a record of the index holds; false when the
// record is not one.
bool indexKey(Quarn::BPlusTree::KeyData const& record, DirKey& key)
{
    if (record.size < DirKey::NAME + 2)
        return false;
    unsigned const n = get32(record.data, DirKey::NAME_LENGTH);
    if (DirKey::NAME + 2 * std::uint64_t(n) + 2 != record.size)
        return false;
    QString name(static_cast<qsizetype>(n), Qt::Uninitialized);
    for (unsigned i = 0; i < n; ++i)
        name[i] = QChar(qFromLittleEndian<quint16>(record.data + DirKey::NAME + 2 * i));
    key = DirKey(get64(record.data, DirKey::DIRECTORY_ID), name, 0);
    return key.restore(record);
}

// Whether the page holds, at the offset, an entry of the folded name and file
// id; the offset must be where the page's chain of entries puts one.
bool holdsEntry(char const* page, unsigned target, QString const& name, std::uint64_t fileId, bool caseSensitive)
{
    unsigned offset = 0;
    while (offset < target && DirectoryPages::validEntry(page, offset))
        offset += get32(page, offset + DirectoryPages::ENTRY_LENGTH);
    return offset == target && DirectoryPages::validEntry(page, offset) &&
           get64(page, offset + DirectoryPages::ENTRY_FILE_ID) == fileId &&
           get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH) != 0 &&
           DirKey::fold(DirectoryPageFields::entryName(page, offset), caseSensitive) == name;
}

// Puts the directory index back in step with a directory's pages after an
// unclean stop. A change writes its page before it changes the index, so a
// kill between the two leaves the page ahead: an entry without its key (an
// insert), or an entry whose key still holds the old type word (a live-only
// change). The pages are what the tree is, and the index follows them:
//   - an entry without a key gets one, unless its file id names no node any
//     more (it is then dropped from the page, as its removal would have);
//   - an entry whose key stands at its position takes the key over from the
//     page;
//   - an entry whose key names another entry of the same name that really
//     holds it is a duplicate (a create replayed over a lost key) and is
//     dropped; a key that names no such entry is moved to this one.
// Every decision is traced. The page is changed in the caller's buffer only.
class IndexRepair {
public:
    using ReadPageT = std::function<bool(std::uint64_t pageStart, char* page)>;

    IndexRepair(Quarn::BPlusTree& index, NodePointer& pointers, bool caseSensitive, std::uint64_t directoryId,
                ReadPageT readPage)
        : moIndex(index), moPointers(pointers), mbCaseSensitive(caseSensitive), mulDirectory(directoryId),
          mtReadPage(std::move(readPage))
    {
    }

    // False when the page holds an entry that is not valid (nothing after it
    // is looked at); changed says whether the page needs writing.
    bool page(std::uint64_t pageNumber, char* page, bool& changed)
    {
        unsigned previous = 0;
        unsigned offset = 0;
        while (offset < DirectoryPages::PAGE_SIZE) {
            if (!DirectoryPages::validEntry(page, offset))
                return false;
            std::uint32_t const length = get32(page, offset + DirectoryPages::ENTRY_LENGTH);
            if (get64(page, offset + DirectoryPages::ENTRY_FILE_ID) != 0 &&
                get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH) != 0 &&
                !entry(pageNumber * DirectoryPages::PAGE_SIZE + offset, page, offset)) {
                drop(page, offset, previous);
                changed = true;
            } else {
                previous = offset;
            }
            offset += length;
        }
        return true;
    }

private:
    // False when the entry must go.
    bool entry(std::uint64_t position, char const* page, unsigned offset)
    {
        std::uint64_t const fileId = get64(page, offset + DirectoryPages::ENTRY_FILE_ID);
        std::uint32_t const link = get32(page, offset + DirectoryPages::ENTRY_LINK_ID);
        std::uint32_t const typeWord = get32(page, offset + DirectoryPages::ENTRY_TYPE);
        QString const name = DirKey::fold(DirectoryPageFields::entryName(page, offset), mbCaseSensitive);
        DirKey key(mulDirectory, name, 0);
        bool const keyed = moIndex.find(key);
        if (keyed && key.position() != position && holds(key, page, position)) {
            REPOSITORY_TRACE(TraceAlways, << "Index repair: entry" << name << "of directory" << Quarn::hex
                                          << mulDirectory << "at" << position << "file id" << Quarn::hex << fileId
                                          << "duplicates the one at" << key.position() << "and is dropped");
            return false;
        }
        if (moPointers.getNode(fileId) == 0) {
            REPOSITORY_TRACE(TraceAlways, << "Index repair: entry" << name << "of directory" << Quarn::hex
                                          << mulDirectory << "at" << position << "names no node" << Quarn::hex
                                          << fileId << "and is dropped");
            // The key goes with the entry; so does a key of the name that
            // points where no entry of it is (a create cut short by the kill
            // whose page never reached the disk), or the name would stay
            // listed with nothing behind it.
            if (keyed && (key.position() == position || !holds(key, page, position)) && !moIndex.remove(key))
                REPOSITORY_TRACE(TraceAlways, << "Index repair: failed to remove" << key);
            return false;
        }
        bool const liveOnly = (typeWord & DirKey::LIVE_ONLY) != 0;
        std::uint32_t const linkNumber = link == 0 ? 1 : link;
        if (keyed && key.position() == position && key.fileId() == fileId && key.linkNumber() == linkNumber &&
            key.type() == (typeWord & DirKey::TYPE_MASK) && key.liveOnly() == liveOnly)
            return true;
        if (!keyed)
            key = DirKey(mulDirectory, name, typeWord & DirKey::TYPE_MASK);
        key.setFileId(fileId);
        key.setLinkId(linkNumber);
        key.setType(typeWord & DirKey::TYPE_MASK);
        key.setLiveOnly(liveOnly);
        key.setPosition(position);
        bool const done = keyed ? moIndex.update(key) : moIndex.insert(key);
        REPOSITORY_TRACE(TraceAlways, << "Index repair:" << (keyed ? "updated" : "inserted") << key
                                      << (done ? "" : "failed"));
        return true;
    }

    // Whether the key's position holds an entry of its name and file id
    // (position is the entry being repaired, which the page buffer holds).
    bool holds(DirKey const& key, char const* current, std::uint64_t position)
    {
        std::uint64_t const pageStart = key.position() & ~std::uint64_t(DirectoryPages::PAGE_SIZE - 1);
        unsigned const target = static_cast<unsigned>(key.position() - pageStart);
        std::vector<char> buffer(DirectoryPages::PAGE_SIZE);
        char const* page = current;
        if (pageStart != (position & ~std::uint64_t(DirectoryPages::PAGE_SIZE - 1))) {
            if (!mtReadPage(pageStart, buffer.data()))
                return false;
            page = buffer.data();
        }
        return holdsEntry(page, target, key.name(), key.fileId(), mbCaseSensitive);
    }

    // As a removal frees an entry: merged into the one before it, or, first
    // in its page, made a free entry.
    static void drop(char* page, unsigned offset, unsigned previous)
    {
        if (offset == 0) {
            put32(page, DirectoryPages::ENTRY_NAME_LENGTH, 0);
            put64(page, DirectoryPages::ENTRY_FILE_ID, 0);
            put32(page, DirectoryPages::ENTRY_TYPE, 0);
        } else {
            put32(page, previous + DirectoryPages::ENTRY_LENGTH,
                  get32(page, previous + DirectoryPages::ENTRY_LENGTH) +
                      get32(page, offset + DirectoryPages::ENTRY_LENGTH));
        }
    }

    Quarn::BPlusTree& moIndex;
    NodePointer& moPointers;
    bool const mbCaseSensitive;
    std::uint64_t const mulDirectory;
    ReadPageT mtReadPage;
};

// Control block offsets.
constexpr unsigned AT_VERSION = 0;
constexpr unsigned AT_INSTANCE = 4;
constexpr unsigned AT_VALIDATE_INSTANCE = 8;
constexpr unsigned AT_DELETE_VALIDATE_INSTANCE = 12;
constexpr unsigned AT_LAST_INSTANCE = 16;
constexpr unsigned AT_DELETE_LAST_INSTANCE = 20;
constexpr unsigned AT_STORE_ID = 24;
constexpr unsigned AT_REPLAY_ID = 32;
constexpr unsigned AT_SEQUENCE = 36;
constexpr unsigned AT_CASE_SENSITIVE = 40;
constexpr unsigned AT_FILTER_TYPE = 112;
constexpr unsigned AT_GENERATION = 116;
constexpr unsigned AT_LAST_SEQUENCE = 120;
constexpr unsigned AT_ACTIVE = 164;
constexpr unsigned AT_MARKED_FOR_DELETION = 165;
constexpr unsigned AT_DELETION_SENT = 166;
constexpr unsigned AT_IN_USE = 167;
constexpr unsigned AT_BATCH = 168;

constexpr unsigned DIRECTORY_COUNT = 0;
constexpr unsigned FILE_COUNT = 1;

} // namespace

// ---- Control block ---------------------------------------------------------

void Store::ControlS::encode(char* bytes) const
{
    std::memset(bytes, 0, SIZE);
    put32(bytes, AT_VERSION, muiVersion);
    put32(bytes, AT_INSTANCE, muiInstance);
    put32(bytes, AT_VALIDATE_INSTANCE, muiValidateInstance);
    put32(bytes, AT_DELETE_VALIDATE_INSTANCE, muiDeleteValidateInstance);
    put32(bytes, AT_LAST_INSTANCE, muiLastInstance);
    put32(bytes, AT_DELETE_LAST_INSTANCE, muiDeleteLastInstance);
    put64(bytes, AT_STORE_ID, mulStoreId);
    put32(bytes, AT_REPLAY_ID, muiReplayId);
    put32(bytes, AT_SEQUENCE, muiSequence);
    bytes[AT_CASE_SENSITIVE] = mbCaseSensitive ? 1 : 0;
    for (unsigned i = 0; i < 8; ++i)
        put64(bytes, STATISTICS + 8 * i, matStatistics[i]);
    put32(bytes, AT_FILTER_TYPE, muiFilterType);
    put32(bytes, AT_GENERATION, muiGeneration);
    put32(bytes, AT_LAST_SEQUENCE, muiLastSequence);
    bytes[AT_ACTIVE] = mbActive ? 1 : 0;
    bytes[AT_MARKED_FOR_DELETION] = mbMarkedForDeletion ? 1 : 0;
    bytes[AT_DELETION_SENT] = mbDeletionSent ? 1 : 0;
    bytes[AT_IN_USE] = mbInUse ? 1 : 0;
    bytes[AT_BATCH] = mbBatch ? 1 : 0;
}

Store::ControlS::ReadE Store::ControlS::decode(char const* block)
{
    std::uint32_t const version = get32(block, AT_VERSION);
    if (version > VERSION)
        return eInvalid;
    char bytes[SIZE] = {};
    ReadE result = eCurrent;
    if (version == VERSION) {
        std::memcpy(bytes, block, SIZE);
    } else {
        // The old forms end where the filter type now starts; the filter
        // type was the version, and the batch flag shared the case byte.
        std::memcpy(bytes, block, OLD_SIZE);
        put32(bytes, AT_VERSION, VERSION);
        put32(bytes, AT_FILTER_TYPE, version == 0 ? 1 : version);
        bytes[AT_BATCH] = block[AT_CASE_SENSITIVE];
        result = eUpgraded;
    }
    ControlS read;
    read.muiVersion = get32(bytes, AT_VERSION);
    read.muiInstance = get32(bytes, AT_INSTANCE);
    read.muiValidateInstance = get32(bytes, AT_VALIDATE_INSTANCE);
    read.muiDeleteValidateInstance = get32(bytes, AT_DELETE_VALIDATE_INSTANCE);
    read.muiLastInstance = get32(bytes, AT_LAST_INSTANCE);
    read.muiDeleteLastInstance = get32(bytes, AT_DELETE_LAST_INSTANCE);
    read.mulStoreId = get64(bytes, AT_STORE_ID);
    read.muiReplayId = get32(bytes, AT_REPLAY_ID);
    read.muiSequence = get32(bytes, AT_SEQUENCE);
    read.mbCaseSensitive = bytes[AT_CASE_SENSITIVE] != 0;
    for (unsigned i = 0; i < 8; ++i)
        read.matStatistics[i] = get64(bytes, STATISTICS + 8 * i);
    read.muiFilterType = get32(bytes, AT_FILTER_TYPE);
    read.muiGeneration = get32(bytes, AT_GENERATION);
    read.muiLastSequence = get32(bytes, AT_LAST_SEQUENCE);
    read.mbActive = bytes[AT_ACTIVE] != 0;
    read.mbMarkedForDeletion = bytes[AT_MARKED_FOR_DELETION] != 0;
    read.mbDeletionSent = bytes[AT_DELETION_SENT] != 0;
    read.mbInUse = bytes[AT_IN_USE] != 0;
    read.mbBatch = bytes[AT_BATCH] != 0;
    *this = read;
    return result;
}

void Store::ControlS::display(TraceLevelE level) const
{
    REPOSITORY_TRACE(level, << "Version" << muiVersion << "Instance" << muiInstance << "ValidateInstance"
                                  << muiValidateInstance << "LastInstance" << muiLastInstance << "StoreId"
                                  << Quarn::hex << mulStoreId);
    REPOSITORY_TRACE(level, << "ReplayId" << muiReplayId << "CaseSensitive" << mbCaseSensitive
                                  << "DeleteValidateInstance" << muiDeleteValidateInstance << "DeleteLastInstance"
                                  << muiDeleteLastInstance << "FilterType" << filterTypeName(muiFilterType));
    REPOSITORY_TRACE(level, << "Generation" << muiGeneration << "LastSequence" << muiLastSequence
                                  << "MarkedForDeletion" << mbMarkedForDeletion << "DeletionSent"
                                  << mbDeletionSent << "Active" << mbActive);
}

Store::ControlS Store::control() const
{
    std::lock_guard<std::mutex> files(const_cast<std::mutex&>(moFilesLock));
    return mbControl ? moControl : ControlS();
}

bool Store::writeControlLocked()
{
    if (!mbControl)
        return false;
    moControl.display(TraceVerbose);
    char* block = static_cast<char*>(moFiles.getBlock(moFiles.firstBlock()));
    if (block == nullptr) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to read control block");
        return false;
    }
    std::memset(block, 0, FILES_BLOCK_SIZE);
    moControl.encode(block);
    bool const written = moFiles.updateBlock(block);
    moFiles.returnBlock(block, false);
    if (!written)
        REPOSITORY_TRACE(TraceAlways, << "Failed to write control block");
    else
        mbCountsWaiting = false;
    return written;
}

bool Store::writeControl()
{
    std::lock_guard<std::mutex> files(moFilesLock);
    return writeControlLocked();
}

// ---- Create, open, close ---------------------------------------------------

Store::StreamS Store::streamOf(ReplayStream const& stream)
{
    StreamS result;
    result.muiReplayId = stream.replayId();
    result.moSourceMachine = stream.sourceMachine();
    result.msName = stream.name();
    result.muiFilterType = eFilterFilesystem;
    result.mbBatch = stream.batchMode();
    if (auto const* repository = dynamic_cast<RepositoryStream const*>(&stream)) {
        result.mbIndexSnapshots = repository->indexSnapshots();
        result.mbDedupSnapshots = repository->dedupSnapshots();
        result.mbDedupVersions = repository->dedupVersions();
    }
    return result;
}

Quarn::RawFile::Mode Store::filesMode()
{
    return mtConfiguration.mbFileNodeRandomAccess ? Quarn::RawFile::eReadWriteRandom : Quarn::RawFile::eReadWrite;
}

void Store::makeEvent()
{
    mpoEvent = std::make_shared<Event>(mpoEventChannel, moControl.mulStoreId, moControl.muiReplayId,
                                       moControl.muiFilterType, moControl.muiSequence);
}

bool Store::createFiles(StreamS const& stream, bool caseSensitive)
{
    meCaseSensitivity = caseSensitive ? NodeInfo::eCaseSensitive : NodeInfo::eCaseInsensitive;
    moSourceMachine = stream.moSourceMachine;
    msName = stream.msName;
    if (!mpoStreams || !QDir().mkpath(msDirectory))
        return false;
    QString const path = QDir(msDirectory).filePath(FILES);
    if (!moFiles.create(path, FILES_BLOCK_SIZE, FILES_ID_BITS, mtConfiguration.mulFileNodeGrowSize, filesMode())) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create blocks file" << path);
        return false;
    }
    if (!moNodePointer.create(path + QStringLiteral(".ptrs"))) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create node pointer file");
        moFiles.close();
        return false;
    }
    if (!moDirectoryIndex.create(QDir(msDirectory).filePath(TREE), TREE_NODE_SIZE)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to initialize directory bplustree");
        moNodePointer.close();
        moFiles.close();
        return false;
    }
    mbIndexOpen = true;
    {
        Streams::Operation operation(*mpoStreams);
        StreamInfo::Context const& streams = mpoStreams->context();
        StreamInfo::initialise(mtExtension, streams.mpoCleanupQueue, streams.mpoData, streams.mpoIndirect,
                               EXTENSION_RECORD_SIZE);
    }
    mbNodesOpen = true;
    std::uint64_t first = 0;
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        char* block = static_cast<char*>(moFiles.newBlock(first));
        if (block != nullptr)
            moFiles.returnBlock(block, false);
    }
    if (first != moFiles.firstBlock()) {
        REPOSITORY_TRACE(TraceAlways, << "Incorrect first block" << first);
        return false;
    }
    moControl = ControlS();
    moControl.mulStoreId = muiStoreId;
    moControl.muiReplayId = stream.muiReplayId;
    moControl.mbCaseSensitive = caseSensitive;
    moControl.muiFilterType = stream.muiFilterType;
    moControl.mbBatch = stream.mbBatch;
    mbControl = true;
    REPOSITORY_TRACE(TraceNormal, << "ValidateInstance" << moControl.muiValidateInstance);
    muiCurrentInstance.store(moControl.muiInstance);
    makeEvent();
    attachFiles();
    if (!createRoot())
        return false;
    if (muiStoreId != 0) {
        if (!QDir().mkpath(msSnapshotDirectory)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to create snapshot directory" << msSnapshotDirectory);
            return false;
        }
        auto snapshot = std::make_shared<SnapshotFile>(msSnapshotDirectory, moControl.muiInstance);
        snapshot->setType(SnapshotFile::eInitial, false);
        if (!snapshot->isValid() || !snapshot->openForAppend() || !snapshot->writeHeader()) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to create snapshot file" << snapshot->path());
            return false;
        }
        mpoSnapshot = snapshot;
        mtSnapshots.append(snapshot);
        mpoDedup = std::make_unique<DedupFile>();
        if (!mpoDedup->openForAppend(msSnapshotDirectory)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to create dedup file" << msSnapshotDirectory);
            return false;
        }
        ++moControl.muiSequence;
        mbIndexSnapshots = stream.mbIndexSnapshots;
        mbDedupSnapshots = stream.mbDedupSnapshots;
        mbDedupVersions = stream.mbDedupVersions;
        attachFiles();
    } else {
        mbIndexSnapshots = mbDedupSnapshots = mbDedupVersions = false;
    }
    moControl.mbInUse = true;
    if (!writeControl())
        return false;
    mbOpen = true;
    return mbOpen;
}

void Store::attachFiles()
{
    mpoDirectoryIndex = mbIndexOpen ? &moDirectoryIndex : nullptr;
    moDirectoryRoom.clear();
    mpoCurrentSnapshot = mpoSnapshot.get();
    mpoDedupFile = mpoDedup.get();
    mtEntryCounter = [this](std::uint32_t type, int change) { changeCount(false, type, change > 0); };
}

bool Store::createRoot()
{
    REPOSITORY_TRACE(TraceNormal, << "Set store id to" << Quarn::hex << rootId());
    moRootHandle = fileHandle(rootId(), 0, FileHandle::eFileId);
    DirKey key(rootId(), QString(), DirKey::DIRECTORY);
    key.setFileId(rootId());
    NodeInfo info(meCaseSensitivity, NodeInfo::eNodeInfoRoot);
    info.setSourceMachine(moSourceMachine.fullName());
    info.setStoreName(msName);
    if (!activeHandle(0, key, QStringList(), muiTimeStamp, info)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create root directory");
        return false;
    }
    return true;
}

bool Store::openRoot()
{
    REPOSITORY_TRACE(TraceNormal, << "Set store id to" << Quarn::hex << rootId());
    moRootHandle = fileHandle(rootId(), 0, FileHandle::eFileId);
    std::shared_ptr<ActiveHandle> const root = activeHandle(rootId(), MustExist);
    if (!root || (root->type() & FileNode::TYPE_MASK) != FileNode::DIRECTORY) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open root directory");
        return false;
    }
    moSourceMachine = Quarn::MachineName(root->rootMachine());
    msName = root->rootName();
    REPOSITORY_TRACE(TraceNormal, << "Source Machine" << moSourceMachine.fullName() << "Name" << msName);
    return true;
}

bool Store::openFiles()
{
    QString const path = QDir(msDirectory).filePath(FILES);
    if (!mpoStreams || !moFiles.open(path, mtConfiguration.mulFileNodeGrowSize, filesMode())) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open blocks file" << path);
        return false;
    }
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        char const* block = moFiles.blockSize() == FILES_BLOCK_SIZE
                                ? static_cast<char const*>(moFiles.getBlock(moFiles.firstBlock()))
                                : nullptr;
        if (block == nullptr) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to read control block");
            moFiles.close();
            return false;
        }
        ControlS read;
        ControlS::ReadE const result = read.decode(block);
        std::uint32_t const version = get32(block, AT_VERSION);
        moFiles.returnBlock(block, false);
        if (result == ControlS::eInvalid) {
            REPOSITORY_TRACE(TraceAlways, << "Invalid version" << version);
            REPOSITORY_TRACE(TraceAlways, << "Invalid control block");
            moFiles.close();
            return false;
        }
        if (result == ControlS::eUpgraded) {
            REPOSITORY_TRACE(TraceNormal, << "Upgrade Control Block" << version);
            read.mbActive = false;
            read.mbMarkedForDeletion = false;
            mbUpgraded = true;
        } else {
            REPOSITORY_TRACE(TraceNormal, << "Current version");
        }
        moControl = read;
        mbControl = true;
        moControl.display(TraceNormal);
        muiCurrentInstance.store(moControl.muiInstance);
        meCaseSensitivity = moControl.mbCaseSensitive ? NodeInfo::eCaseSensitive : NodeInfo::eCaseInsensitive;
        if (muiStoreId != 0)
            ++moControl.muiSequence;
        else
            mbIndexSnapshots = mbDedupSnapshots = mbDedupVersions = false;
        if (moControl.mbInUse) {
            REPOSITORY_TRACE(TraceAlways, << "Store was not shutdown correctly" << Quarn::hex << muiStoreId);
            mbUncleanStop = true;
        }
        moControl.mbInUse = true;
        writeControlLocked();
    }
    makeEvent();
    if (moControl.mbMarkedForDeletion) {
        if (!moControl.mbDeletionSent && muiStoreId != 0) {
            mpoEvent->deleteStore(moControl.muiReplayId, muiStoreId);
            moControl.mbDeletionSent = true;
            writeControl();
        }
        moRootHandle = fileHandle(0, 0, FileHandle::eFileId);
        return true;
    }
    bool ok = moNodePointer.open(path + QStringLiteral(".ptrs"));
    if (!ok)
        REPOSITORY_TRACE(TraceAlways, << "Failed to open 'files' node pointer file");
    if (ok) {
        mbNodesOpen = true;
        ok = moDirectoryIndex.open(QDir(msDirectory).filePath(TREE));
        if (!ok)
            REPOSITORY_TRACE(TraceAlways, << "Failed to initialize directory tree file");
        mbIndexOpen = ok;
    }
    if (ok) {
        Streams::Operation operation(*mpoStreams);
        StreamInfo::Context const& streams = mpoStreams->context();
        StreamInfo::initialise(mtExtension, streams.mpoCleanupQueue, streams.mpoData, streams.mpoIndirect,
                               EXTENSION_RECORD_SIZE);
    }
    attachFiles();
    ok = ok && openRoot();
    if (ok && muiStoreId != 0) {
        ok = loadSnapshots();
        if (ok) {
            mpoDedup = std::make_unique<DedupFile>();
            ok = mpoDedup->openForAppend(msSnapshotDirectory);
            if (!ok)
                REPOSITORY_TRACE(TraceAlways, << "Failed to open dedup file" << msSnapshotDirectory);
        }
        attachFiles();
    }
    if (!ok) {
        if (mbIndexOpen)
            moDirectoryIndex.close();
        mbIndexOpen = false;
        if (mbNodesOpen)
            moNodePointer.close();
        mbNodesOpen = false;
        attachFiles();
        return true;
    }
    mbOpen = true;
    if (mbUncleanStop && muiStoreId != 0)
        recountObjects();
    return true;
}

bool Store::close()
{
    commitEvents();
    bool const indexed = writeIndexChanges();
    std::lock_guard<std::mutex> files(moFilesLock);
    if (!mbControl)
        return true;
    // An unclean stop that no sink has taken yet stays marked for the next
    // open.
    writeHeldLocked(true);
    moControl.mbInUse = mbUncleanStop.load();
    moControl.muiLastSequence = moControl.muiSequence;
    writeControlLocked();
    mbControl = false;
    bool result = indexed;
    if (mbIndexOpen)
        result = moDirectoryIndex.close() && result;
    mbIndexOpen = false;
    if (mpoDirectoryIndex == &moDirectoryIndex)
        mpoDirectoryIndex = nullptr;
    moDirectoryRoom.clear();
    if (mbNodesOpen)
        result = moNodePointer.close() && result;
    mbNodesOpen = false;
    result = moFiles.close() && result;
    if (mpoDedup)
        mpoDedup->close();
    mbOpen = false;
    return result;
}

void Store::holdIndexChanges()
{
    if (mpoDirectoryIndex == nullptr || muiStoreId == 0)
        return;
    std::shared_ptr<Quarn::BlocksJournal> journal = mpoDirectoryIndex->journal();
    if (journal != mpoHeldIndexJournal)
        writeIndexChanges();
    if (!journal)
        return;
    if (!mpoHeldIndexJournal) {
        journal->begin();
        mpoHeldIndexJournal = std::move(journal);
    } else if (++muiHeldIndexChanges >= INDEX_BATCH_CHANGES) {
        muiHeldIndexChanges = 0;
        // The journal stays failed: this change and every later one refuse
        // themselves.
        if (!mpoHeldIndexJournal->flush())
            indexNotWritten();
    }
}

bool Store::writeIndexChanges()
{
    std::shared_ptr<Quarn::BlocksJournal> const journal = std::move(mpoHeldIndexJournal);
    mpoHeldIndexJournal.reset();
    muiHeldIndexChanges = 0;
    if (!journal || journal->end())
        return true;
    indexNotWritten();
    return false;
}

void Store::indexNotWritten()
{
    // The pages hold changes the index on disk does not: only the open after
    // an unclean stop brings the two back in step.
    REPOSITORY_TRACE(TraceAlways, << "The directory index of store" << Quarn::hex << muiStoreId
                                  << "could not write its changes");
    mbUncleanStop.store(true);
}

void Store::commitEvents()
{
    // A refused batch is traced by the channel; the store's changes stand.
    if (mpoEvent)
        mpoEvent->commit();
    sendPendingDedup();
}

bool Store::flush()
{
    commitEvents();
    bool const indexed = writeIndexChanges();
    std::lock_guard<std::mutex> files(moFilesLock);
    bool result = writeHeldLocked(false) && indexed;
    if (!mbControl)
        return result;
    if (mbCountsWaiting)
        result = writeControlLocked() && result;
    result = moFiles.flush() && result;
    if (mbNodesOpen)
        result = moNodePointer.flush() && result;
    // The directory index writes through its own journal, which stays
    // failed once a write of it failed.
    if (mbIndexOpen) {
        std::shared_ptr<Quarn::BlocksJournal> const journal = moDirectoryIndex.journal();
        result = result && !(journal && journal->failed());
    }
    return result;
}

void Store::markUnclean()
{
    mbUncleanStop.store(true);
    std::lock_guard<std::mutex> files(moFilesLock);
    if (mbControl && !moControl.mbInUse) {
        moControl.mbInUse = true;
        writeControlLocked();
    }
}

// ---- Counters and options --------------------------------------------------

void Store::changeCount(bool noCount, std::uint32_t type, bool add)
{
    if (noCount || muiStoreId == 0)
        return;
    std::lock_guard<std::mutex> files(moFilesLock);
    if (!mbControl)
        return;
    std::uint64_t& counter =
        moControl.matStatistics[(type & FileNode::TYPE_MASK) == FileNode::DIRECTORY ? DIRECTORY_COUNT : FILE_COUNT];
    if (add)
        ++counter;
    else if (counter != 0)
        --counter;
    // Written with the next durable point (flush): the store is marked in
    // use on disk while it is open, and the open after an unclean stop
    // counts its objects again.
    mbCountsWaiting = true;
}

void Store::dropKeysWithoutEntries()
{
    // A key can outlive its entry too: a page the stream store had not yet
    // written out when the kill came (a directory's new page, or a page
    // copied away from a snapshot's) is lost, while the index kept the key
    // made after it. Such a key names nothing. It goes, unless its directory
    // holds the name elsewhere (the page walk then moves the key there);
    // keys of directories that cannot be read whole stay. The node the key
    // named is left as it is.
    bool const sensitive = caseSensitive();
    std::vector<char> buffer(DirectoryPages::PAGE_SIZE);
    char* const page = buffer.data();
    // 1: the entry is there, 0: the directory holds no entry of the name,
    // -1: not known.
    auto lookFor = [&](DirKey const& key, bool anywhere) -> int {
        std::shared_ptr<ActiveHandle> handle = activeHandle(key.id(), NeedNotExist);
        if (!handle || handle->type() != DirKey::DIRECTORY)
            return -1;
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, DoNotDedup, 1);
        if (!stream)
            return -1;
        std::uint64_t const size = handle->size(*stream);
        std::uint64_t const pageStart = key.position() & ~std::uint64_t(DirectoryPages::PAGE_SIZE - 1);
        int found = -1;
        auto read = [&](std::uint64_t start) {
            unsigned length = DirectoryPages::PAGE_SIZE;
            return handle->read(*stream, start, page, length) && length == DirectoryPages::PAGE_SIZE;
        };
        if (!anywhere) {
            if (pageStart >= size)
                found = 0;
            else if (read(pageStart))
                found = holdsEntry(page, static_cast<unsigned>(key.position() - pageStart), key.name(),
                                   key.fileId(), sensitive) ? 1 : 0;
        } else {
            found = 0;
            for (std::uint64_t start = 0; start < size && found == 0; start += DirectoryPages::PAGE_SIZE) {
                if (!read(start)) {
                    found = -1;
                    break;
                }
                for (unsigned offset = 0; offset < DirectoryPages::PAGE_SIZE;
                     offset += get32(page, offset + DirectoryPages::ENTRY_LENGTH)) {
                    if (!DirectoryPages::validEntry(page, offset)) {
                        found = -1;
                        break;
                    }
                    if (get64(page, offset + DirectoryPages::ENTRY_FILE_ID) != 0 &&
                        get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH) != 0 &&
                        DirKey::fold(DirectoryPageFields::entryName(page, offset), sensitive) == key.name()) {
                        found = 1;
                        break;
                    }
                }
            }
        }
        handle->closeStream(*stream);
        return found;
    };
    QList<DirKey> unheld;
    if (!moDirectoryIndex.forEachRecord([&](Quarn::BPlusTree::KeyData const& record) {
            DirKey key;
            if (indexKey(record, key) && lookFor(key, false) == 0)
                unheld.append(key);
        })) {
        REPOSITORY_TRACE(TraceAlways, << "Index repair: the directory index could not be read whole");
    }
    for (DirKey& key : unheld) {
        if (lookFor(key, true) != 0)
            continue;
        bool const removed = moDirectoryIndex.remove(key);
        REPOSITORY_TRACE(TraceAlways, << "Index repair: key names no entry" << key
                                      << (removed ? "removed" : "could not be removed"));
    }
}

bool Store::recountObjects()
{
    // The counts in the control block may trail the tree after an unclean
    // stop: a count written late is lost while the entry it counted stayed,
    // and a replayed create finds the entry there and counts nothing. The
    // live tree is walked from the root and every named entry that is not
    // live-only is counted by its type, as the directory check counts. Each
    // page is first put in step with the directory index (IndexRepair), so
    // that a replayed create finds the entry a kill left without its key, and
    // a file whose create a kill cut short before its Data stream was on disk
    // gets the empty one a new file gets, so that no entry is left that
    // cannot be opened.
    dropKeysWithoutEntries();
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
    std::deque<std::uint64_t> queue{rootId()};
    QSet<std::uint64_t> seen{rootId()};
    std::vector<char> buffer(DirectoryPages::PAGE_SIZE);
    char* const page = buffer.data();
    while (!queue.empty()) {
        std::uint64_t const fileId = queue.front();
        queue.pop_front();
        std::shared_ptr<ActiveHandle> handle = activeHandle(fileId, MustExist);
        if (!handle) {
            REPOSITORY_TRACE(TraceAlways, << "Recount: cannot open directory" << Quarn::hex << fileId);
            return false;
        }
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, DoNotDedup, 1);
        if (!stream)
            continue;
        bool ok = true;
        auto readPage = [&](std::uint64_t pageStart, char* into) {
            unsigned length = DirectoryPages::PAGE_SIZE;
            return handle->read(*stream, pageStart, into, length) && length == DirectoryPages::PAGE_SIZE;
        };
        IndexRepair repair(moDirectoryIndex, moNodePointer, caseSensitive(), fileId, readPage);
        std::uint64_t const pages = (handle->size(*stream) + DirectoryPages::PAGE_SIZE - 1) / DirectoryPages::PAGE_SIZE;
        for (std::uint64_t p = 0; p < pages && ok; ++p) {
            if (!readPage(p * DirectoryPages::PAGE_SIZE, page)) {
                REPOSITORY_TRACE(TraceAlways, << "Recount: cannot read page" << p << "of directory" << Quarn::hex
                                              << fileId);
                ok = false;
                break;
            }
            bool changed = false;
            moDirectoryRoom.forget(fileId);
            if (repair.page(p, page, changed) && changed &&
                !handle->write(*stream, 0, p * DirectoryPages::PAGE_SIZE, page, DirectoryPages::PAGE_SIZE, false,
                               1)) {
                REPOSITORY_TRACE(TraceAlways, << "Recount: cannot write page" << p << "of directory" << Quarn::hex
                                              << fileId);
                ok = false;
                break;
            }
            for (unsigned offset = 0; offset < DirectoryPages::PAGE_SIZE;
                 offset += get32(page, offset + DirectoryPages::ENTRY_LENGTH)) {
                if (!DirectoryPages::validEntry(page, offset)) {
                    REPOSITORY_TRACE(TraceAlways, << "Recount: invalid entry at offset" << offset << "in page" << p
                                                  << "of directory" << Quarn::hex << fileId);
                    ok = false;
                    break;
                }
                std::uint64_t const entryId = get64(page, offset + DirectoryPages::ENTRY_FILE_ID);
                if (entryId == 0 || get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH) == 0)
                    continue;
                std::uint32_t const typeWord = get32(page, offset + DirectoryPages::ENTRY_TYPE);
                bool const directory = (typeWord & DirKey::TYPE_MASK) == DirKey::DIRECTORY;
                if ((typeWord & DirKey::LIVE_ONLY) == 0)
                    ++(directory ? directories : files);
                if (!directory && !seen.contains(entryId)) {
                    seen.insert(entryId);
                    giveDataStream(entryId);
                }
                if (directory && !seen.contains(entryId)) {
                    seen.insert(entryId);
                    queue.push_back(entryId);
                }
            }
        }
        handle->closeStream(*stream);
        if (!ok)
            return false;
    }
    std::lock_guard<std::mutex> lock(moFilesLock);
    if (!mbControl)
        return false;
    if (moControl.matStatistics[DIRECTORY_COUNT] != directories || moControl.matStatistics[FILE_COUNT] != files) {
        REPOSITORY_TRACE(TraceAlways, << "Recounted directories" << moControl.matStatistics[DIRECTORY_COUNT] << "->"
                                      << directories << "files" << moControl.matStatistics[FILE_COUNT] << "->"
                                      << files);
        moControl.matStatistics[DIRECTORY_COUNT] = directories;
        moControl.matStatistics[FILE_COUNT] = files;
    }
    return writeControlLocked();
}

void Store::giveDataStream(std::uint64_t fileId)
{
    std::shared_ptr<ActiveHandle> handle = activeHandle(fileId, MustExist);
    if (!handle)
        return;
    std::shared_ptr<ActiveStream> data = handle->openStream(NodeInfo::DATA, DoNotDedup, 1);
    if (!data) {
        REPOSITORY_TRACE(TraceAlways, << "Recount: file" << Quarn::hex << fileId
                                      << "has no data stream; it gets an empty one");
        data = handle->createStream(NodeInfo::DATA, DoNotDedup, 1);
    }
    if (data)
        handle->closeStream(*data);
}

void Store::addObjectCount(bool noCount, std::uint32_t type)
{
    changeCount(noCount, type, true);
}

void Store::removeObjectCount(bool noCount, std::uint32_t type)
{
    changeCount(noCount, type, false);
}

void Store::setOptions(StreamS const& stream)
{
    if (!mbControl || moControl.mulStoreId == 0)
        return;
    mbIndexSnapshots = stream.mbIndexSnapshots;
    mbDedupSnapshots = stream.mbDedupSnapshots;
    mbDedupVersions = stream.mbDedupVersions;
}

// ---- State file ------------------------------------------------------------

std::shared_ptr<Quarn::PagedList> Store::saveState()
{
    if (!mbOpen)
        return {};
    commitEvents();
    mbStop.store(true);
    // From here a version that retires is announced at once.
    setNoParking(true);
    // A validation does not outlive the run that started it.
    bool validating = false;
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        validating = moControl.muiValidateInstance != 0;
    }
    if (validating)
        deleteValidateSnapshot();
    std::shared_ptr<Quarn::PagedList> state = StoreState::create(msStatePath);
    if (!state) {
        // No file will keep the retired versions.
        saveRetired(nullptr);
        announceSaved();
        return {};
    }
    REPOSITORY_TRACE(TraceNormal, << "Version" << StoreState::VERSION << "Timestamp" << timeStamp());
    StoreState::HeaderS header;
    header.muiTimeStamp = timeStamp();
    header.mbIndexSnapshots = mbIndexSnapshots;
    header.mbDedupSnapshots = mbDedupSnapshots;
    header.mbDedupVersions = mbDedupVersions;
    header.muiOptionWord = muiOptionWord;
    bool ok = StoreState::writeHeader(*state, header);
    if (!ok)
        REPOSITORY_TRACE(TraceAlways, << "Failed to save header");
    ok = ok && saveActiveHandles(*state);
    // The retired entries leave memory here: every one either reaches the
    // file or is announced at once, also when an earlier record failed.
    ok = saveRetired(ok ? state.get() : nullptr) && ok;
    mbStateLoaded = false;
    if (!ok) {
        StoreState::discard(state, msStatePath);
        announceSaved();
        return {};
    }
    return state;
}

bool Store::commitState(std::shared_ptr<Quarn::PagedList>& state)
{
    if (!state) {
        announceSaved();
        return false;
    }
    if (!StoreState::commit(state, msStatePath)) {
        announceSaved();
        return false;
    }
    // The state file holds them now.
    mtSavedRetired.clear();
    return true;
}

std::shared_ptr<Quarn::PagedList> Store::loadState()
{
    if (!mbOpen || mbStateLoaded)
        return {};
    mbStateLoaded = true;
    std::shared_ptr<Quarn::PagedList> state = StoreState::open(msStatePath);
    if (!state)
        return {};
    StoreState::HeaderS header;
    header.mbIndexSnapshots = mbIndexSnapshots;
    header.mbDedupSnapshots = mbDedupSnapshots;
    header.mbDedupVersions = mbDedupVersions;
    header.muiOptionWord = muiOptionWord;
    char const* failure = nullptr;
    if (!StoreState::readHeader(*state, header, failure)) {
        REPOSITORY_TRACE(TraceAlways, << failure);
        return {};
    }
    muiTimeStamp = header.muiTimeStamp;
    if (header.muiVersion >= 2) {
        mbIndexSnapshots = header.mbIndexSnapshots;
        mbDedupSnapshots = header.mbDedupSnapshots;
        mbDedupVersions = header.mbDedupVersions;
        muiOptionWord = header.muiOptionWord;
    }
    REPOSITORY_TRACE(TraceNormal, << "Version" << header.muiVersion << "Instance" << currentInstance() << "TimeStamp"
                                  << muiTimeStamp);
    std::uint32_t count = 0;
    if (!StoreState::readCount(*state, count)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to extract entry count");
        return {};
    }
    REPOSITORY_TRACE(TraceNormal, << "Extract" << count << "Active handles");
    for (std::uint32_t i = 0; i < count; ++i) {
        AlignedUnpackBuffer record;
        if (!StoreState::readRecord(*state, record) || !restoreVersion(header.muiVersion, record)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to load active handle data");
            return {};
        }
    }
    if (!StoreState::readCount(*state, count)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to load retired list count");
        return {};
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        AlignedUnpackBuffer record;
        if (!StoreState::readRecord(*state, record) || !restoreRetired(header.muiVersion, record)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to load retired list data");
            return {};
        }
    }
    return state;
}

bool Store::releaseState(std::shared_ptr<Quarn::PagedList>& state)
{
    return StoreState::remove(state, msStatePath);
}

// ---- Active handles and retired versions in the state file ------------------

bool Store::saveActiveHandles(Quarn::PagedList& state)
{
    QList<std::shared_ptr<ActiveHandle>> const handles = activeHandles();
    if (!StoreState::writeCount(state, static_cast<std::uint32_t>(handles.size()))) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to save active handle count");
        return false;
    }
    for (std::shared_ptr<ActiveHandle> const& handle : handles) {
        AlignedPackBuffer buffer(256);
        if (!handle->save(buffer) || !state.write(buffer.extent())) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to save active handle data");
            return false;
        }
    }
    return true;
}

bool Store::saveRetired(Quarn::PagedList* state)
{
    RetiredList taken = takeRetired();
    bool ok = state != nullptr && StoreState::writeRawCount(*state, static_cast<std::uint32_t>(taken.size()));
    if (state != nullptr && !ok)
        REPOSITORY_TRACE(TraceAlways, << "Failed to save retired list count");
    for (auto it = taken.begin(); ok && it != taken.end(); ++it) {
        // A copy is written, so the entry keeps its node until the state
        // file is in place.
        RetiredVersion record = **it;
        AlignedPackBuffer buffer(256);
        ok = record.save(buffer) && state->write(buffer.extent());
        if (!ok)
            REPOSITORY_TRACE(TraceAlways, << "Failed to save retired list data");
    }
    mtSavedRetired.splice(mtSavedRetired.end(), taken);
    return ok;
}

void Store::announceSaved()
{
    RetiredList unsaved;
    unsaved.swap(mtSavedRetired);
    for (std::shared_ptr<RetiredVersion> const& retired : unsaved)
        announceRetired(*retired);
}
