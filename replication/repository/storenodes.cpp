// The node part of Store: node records in "files", the node pointer file, the
// file-node cache and file handles.

#include "replication/repository/store.h"

#include "replication/repository/dedupfile.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streams.h"
#include "replication/repository/streamstrace.h"

#include <QDir>

#include <cstring>

#include <thread>

namespace {

char const PASSIVE_LOCK[] = "=============== Lock Passive ================";
char const PASSIVE_UNLOCK[] = "++++++++++++++ Unlock Passive +++++++++++++++";

// The largest node info a record may name: far above any real one, so a
// damaged length never drives an allocation.
constexpr std::uint64_t MAXIMUM_NODE_INFO = 16u << 20;

char const* existenceName(Store::ExistenceE existence)
{
    return existence == Store::MustExist ? "MustExist" : "NeedNotExist";
}

bool truncateTo(StreamInfo& tree, void* argument)
{
    return tree.truncate(*static_cast<std::uint64_t*>(argument));
}

bool replaceWith(StreamInfo& tree, void* argument)
{
    Quarn::Extent const& bytes = *static_cast<Quarn::Extent const*>(argument);
    if (!tree.truncate(bytes.size()))
        return false;
    return bytes.size() == 0 || tree.write(0, bytes.data(), bytes.size(), false);
}

bool copyOf(StreamInfo& tree, void* argument)
{
    if (!StreamInfo::takeCopy(tree.context(), tree.record(), static_cast<char const*>(argument)))
        return false;
    // The copy raised the counts of the blocks it shares: like any change of
    // a tree of blocks, they reach the disk before the record that needs them.
    tree.setChanged();
    return true;
}

} // namespace

Store::Pointer Store::openNodes(std::uint64_t storeId, QString const& directory,
                                NodeInfo::CaseSensitivityE sensitivity, std::uint32_t instance, bool create)
{
    Pointer store(new Store(storeId));
    store->msDirectory = directory;
    store->meCaseSensitivity = sensitivity;
    store->muiCurrentInstance.store(instance);
    if (!(create ? store->createNodeFiles() : store->openNodeFiles()))
        return Pointer();
    return store;
}

bool Store::createNodeFiles()
{
    if (!mpoStreams || !QDir().mkpath(msDirectory))
        return false;
    QString const path = QDir(msDirectory).filePath(FILES);
    if (!moFiles.create(path, FILES_BLOCK_SIZE, FILES_ID_BITS, 0, Quarn::RawFile::eReadWrite)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create blocks file" << path);
        return false;
    }
    // The first block is the control block.
    std::uint64_t first = 0;
    char* control = static_cast<char*>(moFiles.newBlock(first));
    if (control != nullptr)
        moFiles.returnBlock(control, false);
    if (first != moFiles.firstBlock()) {
        REPOSITORY_TRACE(TraceAlways, << "Incorrect first block" << first);
        moFiles.close();
        return false;
    }
    if (!moNodePointer.create(path + QStringLiteral(".ptrs"))) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create node pointer file");
        moFiles.close();
        return false;
    }
    Streams::Operation operation(*mpoStreams);
    StreamInfo::Context const& streams = mpoStreams->context();
    StreamInfo::initialise(mtExtension, streams.mpoCleanupQueue, streams.mpoData, streams.mpoIndirect,
                           FileNode::EXTENSION_SIZE);
    mbNodesOpen = true;
    return true;
}

bool Store::openNodeFiles()
{
    if (!mpoStreams)
        return false;
    QString const path = QDir(msDirectory).filePath(FILES);
    if (!moFiles.open(path, 0, Quarn::RawFile::eReadWrite)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open blocks file" << path);
        return false;
    }
    if (moFiles.blockSize() != FILES_BLOCK_SIZE || !moNodePointer.open(path + QStringLiteral(".ptrs"))) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open 'files' node pointer file");
        moFiles.close();
        return false;
    }
    StreamInfo::Context const& streams = mpoStreams->context();
    StreamInfo::initialise(mtExtension, streams.mpoCleanupQueue, streams.mpoData, streams.mpoIndirect,
                           FileNode::EXTENSION_SIZE);
    mbNodesOpen = true;
    return true;
}

void Store::closeNodeFiles()
{
    if (!mbNodesOpen)
        return;
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        writeHeldLocked(true);
    }
    mbNodesOpen = false;
    moNodePointer.close();
    moFiles.close();
}

bool Store::changeExtension(char* record, bool (*change)(StreamInfo&, void*), void* argument,
                            QList<std::uint64_t> const& named, HoldE hold, StreamUsers* dropped)
{
    Streams* const streams = mpoStreams.get();
    if (streams == nullptr)
        return false;
    std::uint64_t const number = FileNode::nodeNumber(record);
    StreamInfo::PendingS pending;
    bool result = false;
    bool deep = false;
    char before[FileNode::EXTENSION_SIZE];
    std::memcpy(before, record + FileNode::EXTENSION, sizeof before);
    {
        Streams::Operation operation(*streams);
        StreamInfo tree(&mtExtension, record + FileNode::EXTENSION);
        result = change(tree, argument);
        deep = tree.changed() && tree.depth() > 0;
        pending.append(std::move(tree.pending()));
    }
    StreamUsers users;
    if (dropped != nullptr)
        users.swap(*dropped);
    unsigned const changes = 1 + static_cast<unsigned>(pending.mtBlocks.size() + pending.mtRecords.size());
    // Read after the change's operation ended: a checkpoint counted later
    // wrote the change.
    std::uint64_t const completed = streams->checkpoints();
    bool const fresh = !deep && streams->anyFresh(named);
    HeldMap::iterator held = mtHeld.find(number);
    bool const waiting = held != mtHeld.end() && held->second.mulAfter >= completed;
    if (hold == eMayHold && (deep || fresh || waiting)) {
        if (held == mtHeld.end()) {
            char* const pinned = static_cast<char*>(moFiles.getBlock(number));
            if (pinned == record) {
                held = mtHeld.emplace(number, HeldS()).first;
                held->second.mpcRecord = record;
                held->second.mqDisk = QByteArray(before, sizeof before);
            } else if (pinned != nullptr) {
                moFiles.returnBlock(pinned, false);
            }
        }
        if (held != mtHeld.end()) {
            HeldS& waits = held->second;
            if (deep || fresh)
                waits.mulAfter = completed;
            waits.mtPending.append(std::move(pending));
            waits.muiChanges += changes;
            waits.mtDropped.append(users);
            REPOSITORY_TRACE(TraceDebug, << "Node" << Quarn::hex << number << "waits for checkpoint"
                                         << waits.mulAfter + 1);
            return result;
        }
    }
    // A record that names blocks reaches the disk only after their counts,
    // and one that names streams only after them and their users (but for
    // the users of a record written ahead of them); so does one whose held
    // change still waits for its checkpoint.
    bool const ahead = hold == eAheadOfUsers && !deep && !waiting && !streams->anyMade(named);
    if (!(ahead || (deep || waiting ? streams->checkpoint() : streams->settle(named)))) {
        REPOSITORY_TRACE(TraceAlways, << (deep || waiting ? "Failed to write the counts of the blocks of node"
                                                          : "Failed to write the streams of node")
                                      << Quarn::hex << number);
        // The record keeps the tree the disk counts, so that no later write
        // of it names the new one. What the change released stays counted:
        // leaked, not freed under the record on disk that still names it.
        if (held != mtHeld.end()) {
            std::memcpy(record + FileNode::EXTENSION, held->second.mqDisk.constData(), sizeof before);
            endHoldLocked(held, false);
        } else {
            std::memcpy(record + FileNode::EXTENSION, before, sizeof before);
        }
        for (std::shared_ptr<StreamHandle> const& user : users)
            REPOSITORY_TRACE(TraceAlways, << "Stream" << Quarn::hex << user->id() << "keeps a user");
        return false;
    }
    if (!moFiles.updateBlock(record)) {
        // A new record's first write is where a node file that cannot grow
        // fails: like a block that cannot be had, it stops acknowledgements.
        mulNodeFailures.fetch_add(1);
        REPOSITORY_TRACE(TraceAlways, << "Failed to write node" << Quarn::hex << number);
        if (held != mtHeld.end())
            endHoldLocked(held, false);
        for (std::shared_ptr<StreamHandle> const& user : users)
            REPOSITORY_TRACE(TraceAlways, << "Stream" << Quarn::hex << user->id() << "keeps a user");
        return false;
    }
    streams->defer(pending, changes);
    if (held != mtHeld.end())
        endHoldLocked(held, true);
    for (std::shared_ptr<StreamHandle> const& user : users)
        user->dropReference();
    return result;
}

void Store::endHoldLocked(HeldMap::iterator held, bool written)
{
    HeldS& waits = held->second;
    if (written && mpoStreams) {
        mpoStreams->defer(waits.mtPending, waits.muiChanges);
        for (std::shared_ptr<StreamHandle> const& user : waits.mtDropped)
            user->dropReference();
    } else {
        REPOSITORY_TRACE(TraceAlways, << "Node" << Quarn::hex << held->first << "was not written: what it released"
                                      << "stays counted and" << waits.mtDropped.size() << "streams keep a user");
    }
    moFiles.returnBlock(waits.mpcRecord, false);
    mtHeld.erase(held);
}

bool Store::writeHeldLocked(bool closing)
{
    if (mtHeld.empty())
        return true;
    Streams* const streams = mpoStreams.get();
    bool due = false;
    if (streams != nullptr) {
        std::uint64_t const completed = streams->checkpoints();
        for (auto const& entry : mtHeld)
            due = due || entry.second.mulAfter >= completed;
    }
    if (streams == nullptr || (due && !streams->checkpoint())) {
        REPOSITORY_TRACE(TraceAlways, << "The checkpoint" << mtHeld.size() << "held nodes wait for failed");
        if (!closing)
            return false;
        // Back in the cache as the disk has them, so that no later write of
        // theirs puts the new trees on disk.
        while (!mtHeld.empty()) {
            HeldMap::iterator const held = mtHeld.begin();
            std::memcpy(held->second.mpcRecord + FileNode::EXTENSION, held->second.mqDisk.constData(),
                        FileNode::EXTENSION_SIZE);
            endHoldLocked(held, false);
        }
        return false;
    }
    bool result = true;
    while (!mtHeld.empty()) {
        HeldMap::iterator const held = mtHeld.begin();
        bool const written = moFiles.updateBlock(held->second.mpcRecord);
        if (!written)
            REPOSITORY_TRACE(TraceAlways, << "Failed to write node" << Quarn::hex << held->first);
        endHoldLocked(held, written);
        result = result && written;
    }
    return result;
}

bool Store::writeHeldRecords()
{
    std::lock_guard<std::mutex> files(moFilesLock);
    return writeHeldLocked(false);
}

std::size_t Store::heldRecords()
{
    std::lock_guard<std::mutex> files(moFilesLock);
    return mtHeld.size();
}

char* Store::newNode()
{
    REPOSITORY_TRACE_IN(<< "newNode");
    std::lock_guard<std::mutex> files(moFilesLock);
    std::uint64_t number = 0;
    char* record = static_cast<char*>(moFiles.newBlock(number, Quarn::BlockCache::eHolderWrites));
    if (record == nullptr) {
        mulNodeFailures.fetch_add(1);
        REPOSITORY_TRACE(TraceAlways, << "Failed to get a new node");
        return nullptr;
    }
    FileNode::setNodeNumber(record, number);
    FileNode::setWord(record, FileNode::INSTANCE, muiCurrentInstance.load());
    FileNode::setWord(record, FileNode::NEXT_LINK, 2);
    REPOSITORY_TRACE_OUT(<< "newNode" << Quarn::hex << number);
    return record;
}

char* Store::getNode(std::uint64_t node, bool acceptMaskedId, Quarn::Buffer& extension)
{
    REPOSITORY_TRACE_IN(<< "getNode" << Quarn::hex << node);
    extension.size(0);
    if (node == 0)
        return nullptr;
    std::lock_guard<std::mutex> files(moFilesLock);
    char* record = static_cast<char*>(moFiles.getBlock(node));
    if (record == nullptr)
        return nullptr;
    std::uint64_t const own = FileNode::nodeNumber(record);
    if (own != node && !(acceptMaskedId && node == (own & moFiles.idMask()))) {
        moFiles.discardBlock(record);
        return nullptr;
    }
    char const* root = record + FileNode::EXTENSION;
    std::uint64_t const length = StreamInfo::length(root);
    unsigned const depth = StreamInfo::depth(root);
    if (length > MAXIMUM_NODE_INFO || depth > StreamInfo::MAXIMUM_DEPTH ||
        (depth == 0 && length > FileNode::EXTENSION_SIZE - StreamInfo::RECORD_HEADER_SIZE)) {
        // The node is still handed out; its node info reads as invalid.
        REPOSITORY_TRACE(TraceAlways, << "Damaged node extension" << Quarn::hex << node << "length" << length
                                      << "depth" << depth);
        return record;
    }
    if (length != 0) {
        extension.size(static_cast<unsigned>(length));
        Streams::Operation operation(*mpoStreams);
        StreamInfo tree(&mtExtension, record + FileNode::EXTENSION);
        unsigned const read = tree.read(0, extension.data(), static_cast<unsigned>(length));
        if (read != length) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to read node extension" << Quarn::hex << node);
            extension.size(0);
        }
    }
    REPOSITORY_TRACE_OUT(<< "getNode" << Quarn::hex << node);
    return record;
}

bool Store::updateNodeInfo(char* record, NodeInfo const& info, HoldE hold, StreamUsers* dropped)
{
    REPOSITORY_TRACE_IN(<< "updateNodeInfo" << Quarn::hex << FileNode::nodeNumber(record));
    AlignedPackBuffer buffer(FILES_BLOCK_SIZE);
    Quarn::Extent bytes = info.pack(buffer);
    std::lock_guard<std::mutex> files(moFilesLock);
    bool const result = changeExtension(record, &replaceWith, &bytes, info.streamIds(), hold, dropped);
    REPOSITORY_TRACE_OUT(<< "updateNodeInfo" << result);
    return result;
}

bool Store::updateBlock(char* record)
{
    std::lock_guard<std::mutex> files(moFilesLock);
    HeldMap::iterator const held = mtHeld.find(FileNode::nodeNumber(record));
    // A record's extension changes only through changeExtension, which
    // writes it or holds it: one that is not held has on disk the extension
    // it holds, and its fields go alone.
    if (held == mtHeld.end())
        return moFiles.updateRange(record, 0, FileNode::EXTENSION);
    if (mpoStreams && held->second.mulAfter < mpoStreams->checkpoints()) {
        bool const written = moFiles.updateBlock(record);
        endHoldLocked(held, written);
        return written;
    }
    // The record's own fields go at once, as for any record; its extension
    // stays on disk as it was until the checkpoint the new one waits for, so
    // the fields go alone (and with that extension, should the block have to
    // be written whole).
    char current[FileNode::EXTENSION_SIZE];
    std::memcpy(current, record + FileNode::EXTENSION, sizeof current);
    std::memcpy(record + FileNode::EXTENSION, held->second.mqDisk.constData(), sizeof current);
    bool const written = moFiles.updateRange(record, 0, FileNode::EXTENSION);
    std::memcpy(record + FileNode::EXTENSION, current, sizeof current);
    return written;
}

void Store::releaseFileNode(char* record, bool keep)
{
    std::uint64_t const node = FileNode::nodeNumber(record);
    REPOSITORY_TRACE_IN(<< "releaseFileNode" << Quarn::hex << node << keep);
    TracedLock passive(moPassiveLock, PASSIVE_LOCK, PASSIVE_UNLOCK);
    auto const found = mtFileNodes.find(node);
    if (found != mtFileNodes.end() && found->second.expired())
        mtFileNodes.erase(found);
    std::lock_guard<std::mutex> files(moFilesLock);
    if (FileNode::word(record, FileNode::REFERENCE_COUNT) == 0 &&
        FileNode::word(record, FileNode::VERSION_COUNT) == 0 && !keep) {
        std::uint64_t zero = 0;
        changeExtension(record, &truncateTo, &zero);
        moFiles.freeBlock(record);
    } else {
        moFiles.returnBlock(record, false);
    }
    REPOSITORY_TRACE_OUT(<< "releaseFileNode");
}

std::shared_ptr<FileNode> Store::takeCopy(char* record, NodeInfo const& info)
{
    REPOSITORY_TRACE_IN(<< "takeCopy" << Quarn::hex << FileNode::nodeNumber(record));
    TracedLock passive(moPassiveLock, PASSIVE_LOCK, PASSIVE_UNLOCK);
    char* copy = newNode();
    if (copy == nullptr)
        return {};
    using F = FileNode;
    F::setWord(copy, F::LINK_COUNT, F::word(record, F::LINK_COUNT));
    F::setWord(copy, F::REFERENCE_COUNT, 1);
    F::setWord(copy, F::VERSION_COUNT, 0);
    F::setWord(copy, F::TYPE_WORD, F::word(record, F::TYPE_WORD));
    F::setWord(copy, F::NEXT_LINK, F::word(record, F::NEXT_LINK));
    std::memcpy(copy + F::TIMES, record + F::TIMES, 20);
    copy[F::VERSION_MARK] = 0;
    bool copied = false;
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        // The copy names the source's streams, which gained its users: when
        // the disk holds them, the copy goes ahead of those users instead of
        // forcing a checkpoint for every version taken. It is written at
        // once either way, for the file's id names it from now on.
        copied = changeExtension(copy, &copyOf, record + F::EXTENSION, info.streamIds(), eAheadOfUsers);
        // A checkpoint the copy needed also wrote what a held change of the
        // source waited for: the source goes to disk beside its copy.
        HeldMap::iterator const held = mtHeld.find(F::nodeNumber(record));
        if (copied && held != mtHeld.end() && held->second.mulAfter < mpoStreams->checkpoints())
            endHoldLocked(held, moFiles.updateBlock(record));
        if (!copied) {
            // Nothing names the new record yet: it goes back at once.
            std::uint64_t zero = 0;
            changeExtension(copy, &truncateTo, &zero);
            moFiles.freeBlock(copy);
        }
    }
    if (!copied) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to copy node" << Quarn::hex << F::nodeNumber(record));
        return {};
    }
    for (char const* node : {static_cast<char const*>(record), static_cast<char const*>(copy)})
        REPOSITORY_TRACE(TraceDebug, << (node == record ? "Old Node" : "New Node") << Quarn::hex
                                     << F::nodeNumber(node) << "LinkCount"
                                     << F::word(node, F::LINK_COUNT) << "ReferenceCount"
                                     << F::word(node, F::REFERENCE_COUNT) << "VersionCount"
                                     << F::word(node, F::VERSION_COUNT) << "Instance" << F::word(node, F::INSTANCE));
    auto fileNode = std::make_shared<FileNode>(this, copy, info);
    mtFileNodes[F::nodeNumber(copy)] = fileNode;
    REPOSITORY_TRACE_OUT(<< "takeCopy" << Quarn::hex << F::nodeNumber(copy));
    return fileNode;
}

std::shared_ptr<FileNode> Store::cachedFileNode(std::uint64_t node, ExistenceE existence, bool restoring)
{
    for (;;) {
        TracedLock passive(moPassiveLock, PASSIVE_LOCK, PASSIVE_UNLOCK);
        auto const found = mtFileNodes.find(node);
        if (found != mtFileNodes.end()) {
            REPOSITORY_TRACE(TraceDebug, << (restoring ? "Use exiting  FileNode" : "Try to reuse FileNode")
                                         << Quarn::hex << node);
            std::weak_ptr<FileNode> const weak = found->second;
            passive.unlock();
            if (std::shared_ptr<FileNode> fileNode = weak.lock())
                return fileNode;
            // Its destructor is on the way to removing the entry.
            std::this_thread::yield();
            continue;
        }
        REPOSITORY_TRACE(TraceDebug, << "Create FileNode" << Quarn::hex << node);
        Quarn::Buffer extension;
        char* record = getNode(node, false, extension);
        if (record != nullptr &&
            (restoring || FileNode::word(record, FileNode::REFERENCE_COUNT) != 0 ||
             FileNode::word(record, FileNode::VERSION_COUNT) != 0)) {
            auto fileNode = std::make_shared<FileNode>(
                this, record, Quarn::Extent(extension.data(), extension.size()));
            mtFileNodes[node] = fileNode;
            return fileNode;
        }
        if (record != nullptr) {
            std::lock_guard<std::mutex> files(moFilesLock);
            moFiles.returnBlock(record, false);
        }
        if (existence == MustExist)
            REPOSITORY_TRACE(TraceAlways, << "Error: `NeedNotExist == eExistance' failed.");
        return {};
    }
}

std::shared_ptr<FileNode> Store::passiveHandle(std::uint64_t node, ExistenceE existence)
{
    REPOSITORY_TRACE_IN(<< "passiveHandle (FileNode)" << Quarn::hex << node << existenceName(existence));
    std::shared_ptr<FileNode> fileNode;
    if (node != 0 && mbNodesOpen)
        fileNode = cachedFileNode(node, existence, false);
    REPOSITORY_TRACE_OUT(<< "passiveHandle (FileNode)" << static_cast<bool>(fileNode));
    return fileNode;
}

std::shared_ptr<FileNode> Store::passiveHandle(std::uint64_t fileId, std::uint32_t instance, ExistenceE existence)
{
    REPOSITORY_TRACE_IN(<< "passiveHandle (Id)" << Quarn::hex << fileId << instance
                        << existenceName(existence));
    if (fileId == 0 || instance == 0)
        return {};
    std::uint64_t const node = fileNode(fileId, instance);
    if (node == 0) {
        if (existence == MustExist)
            REPOSITORY_TRACE(TraceAlways, << "Error: `NeedNotExist == eExistance' failed.");
        return {};
    }
    return passiveHandle(node, existence);
}

std::shared_ptr<FileNode> Store::readerNode(std::uint64_t fileId, std::uint32_t instance)
{
    if (instance != 0)
        return passiveHandle(fileId, instance, NeedNotExist);
    // The live tree: the file's newest node, read through the node's own
    // lock like any snapshot's node (the sink may be changing it meanwhile).
    std::uint64_t const node = fileId == 0 ? 0 : fileNode(fileId, 0);
    return node == 0 ? nullptr : passiveHandle(node, NeedNotExist);
}

std::shared_ptr<FileNode> Store::restoreFileNode(std::uint64_t node)
{
    REPOSITORY_TRACE_IN(<< "restoreFileNode" << Quarn::hex << node);
    if (node == 0 || !mbNodesOpen)
        return {};
    return cachedFileNode(node, NeedNotExist, true);
}

std::uint64_t Store::fileNode(std::uint64_t fileId, std::uint32_t instance)
{
    REPOSITORY_TRACE_IN(<< "fileNode" << Quarn::hex << fileId << instance);
    if (instance == 0)
        return moNodePointer.getNode(fileId);
    if (instance <= muiCurrentInstance.load())
        return moNodePointer.getInstance(fileId, instance);
    return 0;
}

// ---- File handles ----------------------------------------------------------

FileHandle Store::fileHandle(std::uint64_t id, std::uint32_t instance, std::uint32_t kind)
{
    FileHandle handle;
    if (kind < FileHandle::eRaw || kind > FileHandle::eFileId)
        return handle;
    handle.ulStore = muiStoreId;
    handle.uiType = kind;
    switch (kind) {
    case FileHandle::eRaw:
        handle.ulId = moNodePointer.getInstance(id, instance);
        break;
    case FileHandle::ePassive:
    case FileHandle::eSnapshot:
        handle.ulId = id;
        handle.uiInstance = instance;
        break;
    default:
        handle.ulId = id;
        break;
    }
    return handle;
}

std::uint32_t Store::mungeFh(FileHandle& handle, FileHandle const& snapshot)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "IN:mungeFh" << traceHandleType(handle)
                                                  << traceHandleType(snapshot));
    std::uint32_t result = 0;
    if (snapshot.uiType != FileHandle::eSnapshot) {
        result = 22;
    } else if (snapshot.ulStore != handle.ulStore) {
        result = 18;
    } else {
        switch (handle.uiType) {
        case FileHandle::eInvalid:
            REPOSITORY_TRACE(TraceDebug, << "Invalid handle");
            result = 22;
            break;
        case FileHandle::eRaw:
            REPOSITORY_TRACE(TraceDebug, << "Raw handle");
            break;
        case FileHandle::ePassive:
        case FileHandle::eSnapshot:
            REPOSITORY_TRACE(TraceDebug, << (handle.uiType == FileHandle::ePassive ? "Passive handle"
                                                                                   : "Snapshot handle"));
            handle.uiInstance = snapshot.uiInstance;
            break;
        case FileHandle::eFileId:
            REPOSITORY_TRACE(TraceDebug, << "FileId handle");
            handle.uiInstance = snapshot.uiInstance;
            handle.uiType = FileHandle::ePassive;
            break;
        default:
            REPOSITORY_TRACE(TraceAlways, << "Corrupt handle" << traceHandleType(handle));
            break;
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "OUT:mungeFh" << result);
    return result;
}

std::shared_ptr<FileNode> Store::passiveHandle(FileHandle const& handle)
{
    REPOSITORY_TRACE_IN(<< "passiveHandle (FileHandle)" << traceHandleType(handle));
    std::shared_ptr<FileNode> node;
    switch (handle.uiType) {
    case FileHandle::eInvalid:
        REPOSITORY_TRACE(TraceDebug, << "Invalid handle");
        break;
    case FileHandle::eRaw:
        REPOSITORY_TRACE(TraceDebug, << "Raw handle");
        node = passiveHandle(handle.ulId, NeedNotExist);
        break;
    case FileHandle::ePassive:
        REPOSITORY_TRACE(TraceDebug, << "Passive handle");
        node = readerNode(handle.ulId, handle.uiInstance);
        break;
    case FileHandle::eSnapshot:
        REPOSITORY_TRACE(TraceDebug, << "Snapshot handle");
        node = readerNode(rootId(), handle.uiInstance);
        break;
    case FileHandle::eFileId:
        REPOSITORY_TRACE(TraceDebug, << "FileId handle");
        break;
    default:
        REPOSITORY_TRACE(TraceAlways, << "Corrupt handle" << traceHandleType(handle));
        break;
    }
    REPOSITORY_TRACE_OUT(<< "passiveHandle (FileHandle)" << static_cast<bool>(node));
    return node;
}

QString Store::traceHandleType(FileHandle const& handle)
{
    auto hex = [](std::uint64_t value) { return QString::number(value, 16); };
    QString text = QStringLiteral("(");
    switch (handle.uiType) {
    case FileHandle::eInvalid:
        return QStringLiteral("(Invalid)");
    case FileHandle::eRaw:
        text += QStringLiteral("Raw ") + hex(handle.ulStore) + QLatin1Char(' ') + hex(handle.ulId);
        break;
    case FileHandle::ePassive:
    case FileHandle::eSnapshot:
        text += (handle.uiType == FileHandle::ePassive ? QStringLiteral("Passive ") : QStringLiteral("Snapshot ")) +
                hex(handle.ulStore) + QLatin1Char(' ') + hex(handle.ulId) + QLatin1Char(' ') + hex(handle.uiInstance);
        break;
    case FileHandle::eFileId:
        text += QStringLiteral("FileId ") + hex(handle.ulStore) + QLatin1Char(' ') + hex(handle.ulId);
        break;
    default:
        text += QStringLiteral("Unknown ") + QString::number(handle.uiType) + QLatin1Char(' ') + hex(handle.ulStore) +
                QLatin1Char(' ') + hex(handle.ulId) + QLatin1Char(' ') + hex(handle.uiInstance);
        break;
    }
    return text + QLatin1Char(' ') + hex(handle.uiStoreWord1) + QLatin1Char(')');
}

// ---- What file nodes ask of the store --------------------------------------

void Store::askDedupLater(std::uint64_t streamId)
{
    if (!mbDedupSnapshots)
        return;
    REPOSITORY_TRACE(TraceDebug, << ">>>> Ask for stream" << Quarn::hex << streamId
                                 << "to be deduped after the next snapshot");
    if (mpoDedupFile == nullptr || !mpoDedupFile->append(streamId))
        REPOSITORY_TRACE(TraceAlways, << "Failed to note stream" << Quarn::hex << streamId);
}

bool Store::dedupExists(std::uint64_t length, std::uint32_t kind, unsigned char const* digest)
{
    return mpoStreams && mpoStreams->dedupKeyExists(length, kind, digest);
}

bool Store::dedupStream(Quarn::ChildManager& thread, std::uint64_t streamId, Quarn::Buffer& buffer)
{
    REPOSITORY_TRACE_IN(<< "dedupStream" << Quarn::hex << streamId);
    if (!mpoStreams)
        return false;
    DedupStatisticsS statistics;
    bool const result = mpoStreams->dedupStream(thread, streamId, statistics, buffer);
    REPOSITORY_TRACE_OUT(<< "dedupStream" << result);
    return result;
}
