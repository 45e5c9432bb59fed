// The versions part of Store: active handles and their cache, directory
// changes made through them, retired versions on the source's clock, and the
// release and deduplication requests for versions.

#include "replication/repository/store.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dedup.h"
#include "replication/repository/dedupfile.h"
#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/storelog.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"
#include "replication/repository/streamstrace.h"

#include <QDateTime>

#include <optional>

namespace {

char const PASSIVE_LOCK[] = "=============== Lock Passive ================";
char const PASSIVE_UNLOCK[] = "++++++++++++++ Unlock Passive +++++++++++++++";

char const* versionName(Store::VersionE version)
{
    return version == Store::Version ? "Version" : "DoNotVersion";
}

// The local clock in milliseconds, used to decide when a ping is due or unanswered. Expiry of
// retired versions runs on the source's clock in muiTimeStamp, in seconds; the two are not
// compared with each other.
std::uint64_t nowMs()
{
    return static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

// A directory as the page code sees it: an active handle and the Data
// stream opened through it, written as the link it was opened with.
class HandleDirectory : public DirectoryNode {
public:
    // keep may be null when the caller already holds the handle for as long as this object lives,
    // as insert, setParent and parentId do. openDirectory passes the shared pointer, since nobody
    // else may be holding that handle.
    HandleDirectory(std::shared_ptr<ActiveHandle> keep, ActiveHandle& handle)
        : mpoKeep(std::move(keep)), moHandle(handle)
    {
    }

    std::uint64_t fileId() const override { return moHandle.fileId(); }
    std::uint32_t type() const override { return moHandle.type(); }
    // Link 0 stands for link 1, the link createData uses. The choice is kept in muiLink because
    // later writes and truncations must name the link the stream was opened with.
    bool openData(std::uint32_t linkId) override
    {
        muiLink = linkId == 0 ? 1 : linkId;
        mpoStream = moHandle.openStream(NodeInfo::DATA, Store::DoNotDedup, muiLink);
        return static_cast<bool>(mpoStream);
    }
    bool createData() override
    {
        muiLink = 1;
        mpoStream = moHandle.createStream(NodeInfo::DATA, Store::DoNotDedup, muiLink);
        return static_cast<bool>(mpoStream);
    }
    // Works before a stream is open too: the size then comes from the handle itself.
    std::uint64_t dataSize() override { return mpoStream ? moHandle.size(*mpoStream) : moHandle.dataSize(); }
    // Returns the number of bytes read. A missing stream and a failed read both give 0, so the
    // caller cannot tell them from an empty read.
    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        if (!mpoStream)
            return 0;
        unsigned got = length;
        return moHandle.read(*mpoStream, offset, buffer, got) ? got : 0;
    }
    bool write(std::uint64_t offset, void const* buffer, unsigned length, std::uint32_t time) override
    {
        return mpoStream && moHandle.write(*mpoStream, time, offset, buffer, length, false, muiLink);
    }
    bool truncate(std::uint64_t size) override
    {
        return mpoStream && moHandle.truncate(*mpoStream, 0, size, 0, true, muiLink);
    }

private:
    std::shared_ptr<ActiveHandle> mpoKeep;
    ActiveHandle& moHandle;
    std::shared_ptr<ActiveStream> mpoStream;
    std::uint32_t muiLink = 1;
};

} // namespace

// The store as the page code's host: its directory index, its directories
// through active handles and its entry counts.
class StoreDirectories : public DirectoryHost {
public:
    // Built on the stack for one call of the page code. It holds just a reference, so the store
    // must outlive it.
    explicit StoreDirectories(Store& store) : moStore(store) {}

    std::uint64_t storeId() const override { return moStore.storeId(); }
    bool caseSensitive() const override { return moStore.caseSensitivity() == NodeInfo::eCaseSensitive; }
    // Dereferenced without a test: each Store method that builds this host first returns if
    // mpoDirectoryIndex is null. A new method that uses the host has to do the same.
    Quarn::BPlusTree& directoryIndex() override { return *moStore.mpoDirectoryIndex; }
    std::shared_ptr<DirectoryNode> openDirectory(std::uint64_t fileId) override
    {
        std::shared_ptr<ActiveHandle> handle = moStore.activeHandle(fileId, Store::MustExist);
        if (!handle)
            return nullptr;
        // The reference stays good after the move, because the shared pointer handed over next to
        // it keeps the object alive.
        ActiveHandle& directory = *handle;
        return std::make_shared<HandleDirectory>(std::move(handle), directory);
    }
    void entryAdded(std::uint32_t type) override { moStore.countEntry(type, 1); }
    DirectoryRoom* pageRoom() override { return &moStore.moDirectoryRoom; }

private:
    Store& moStore;
};

// ---- Active handles ---------------------------------------------------------

std::shared_ptr<ActiveHandle> Store::activeHandle(std::uint64_t fileId, ExistenceE existence)
{
    // The map holds weak pointers, so it does not keep a file open, yet while one user holds a
    // handle, others asking for the same id get that same object. Id 0 gives an empty pointer.
    if (fileId == 0)
        return {};
    auto const found = mtActiveHandles.find(fileId);
    if (found != mtActiveHandles.end()) {
        REPOSITORY_TRACE(TraceDebug, << "Try to reuse ActiveHandle" << Quarn::hex << fileId);
        if (std::shared_ptr<ActiveHandle> handle = found->second.lock())
            return handle;
        // Its destructor runs on this thread and will not touch a live
        // entry: a fresh handle takes the place.
        mtActiveHandles.erase(found);
    }
    REPOSITORY_TRACE(TraceDebug, << "Create ActiveHandle" << Quarn::hex << fileId);
    std::uint64_t const node = moNodePointer.getNode(fileId);
    // MustExist adds a trace message for an unknown id; the result is an empty pointer either way,
    // so callers must test it.
    if (node == 0) {
        if (existence == MustExist)
            REPOSITORY_TRACE(TraceAlways, << "Error: `NeedNotExist == eExistance' failed.");
        return {};
    }
    std::shared_ptr<FileNode> fileNode = passiveHandle(node, existence);
    if (!fileNode)
        return {};
    fileNode->trace(TraceDebug);
    auto handle = std::make_shared<ActiveHandle>(this, std::move(fileNode), fileId);
    mtActiveHandles[fileId] = handle;
    return handle;
}

// The variant for restoring a handle whose node is already known: the node number comes from the
// caller and is not looked up through moNodePointer. If a live handle for the id exists, it is
// returned and node is ignored.
std::shared_ptr<ActiveHandle> Store::activeHandle(std::uint64_t fileId, std::uint64_t node)
{
    auto const found = mtActiveHandles.find(fileId);
    if (found != mtActiveHandles.end()) {
        if (std::shared_ptr<ActiveHandle> handle = found->second.lock())
            return handle;
        mtActiveHandles.erase(found);
    }
    if (fileId == 0)
        return {};
    std::shared_ptr<FileNode> fileNode = restoreFileNode(node);
    if (!fileNode)
        return {};
    auto handle = std::make_shared<ActiveHandle>(this, std::move(fileNode), fileId);
    // restoreVersion has put the saved version here if the state held one for this id. The entry
    // stays in the map until clearRestoredVersions or dropVersions empties it.
    auto const restored = mtRestoredVersions.constFind(fileId);
    if (restored != mtRestoredVersions.constEnd())
        handle->setEvent(restored.value());
    mtActiveHandles[fileId] = handle;
    return handle;
}

// Opens by the key's file id and tells the handle which directory entry it was reached through.
std::shared_ptr<ActiveHandle> Store::openActiveHandle(DirKey const& key, ExistenceE existence)
{
    std::shared_ptr<ActiveHandle> handle = activeHandle(key.fileId(), existence);
    if (handle)
        handle->rememberLink(key);
    return handle;
}

// Opens the file and, if the mode calls for it, switches its live-only state. Mode 0 or 1 on a
// live-only key clears the flag; LIVE_ONLY_OPERATION on a key without it sets it. In the remaining
// cases, a negative mode among them, the handle is returned with nothing changed.
std::shared_ptr<ActiveHandle> Store::activeHandle(int mode, DirKey& key, ExistenceE existence)
{
    std::shared_ptr<ActiveHandle> handle = openActiveHandle(key, existence);
    if (!handle || mode < 0)
        return handle;
    bool const isLiveOnly = key.liveOnly();
    bool wanted = false;
    if ((mode == 0 || mode == 1) && isLiveOnly)
        wanted = false;
    else if (mode == DirectoryPages::LIVE_ONLY_OPERATION && !isLiveOnly)
        wanted = true;
    else
        return handle;
    // The flag has to be in the key before liveOnly(key), since the key is all that the page code
    // is given. Key, directory entry and handle then change together.
    key.setLiveOnly(wanted);
    liveOnly(key);
    handle->liveOnly(wanted, key.linkNumber());
    return handle;
}

// Creates a file or directory in this order: check the name, allocate and fill a node record,
// write its info, get a file id, enter it in the parent directory, report it, open it. A failure
// on the way gives back what was taken so far and returns an empty pointer. On success the key
// holds the new id.
std::shared_ptr<ActiveHandle> Store::activeHandle(int mode, DirKey& key, QStringList const& path, std::uint32_t time,
                                                  NodeInfo const& info)
{
    REPOSITORY_TRACE_IN(<< "activeHandle (Create)" << key.type());
    // The root already has its id and has no parent entry, so the name check, the new id, the
    // insertion and the new-file event are skipped for it.
    bool const root = key.fileId() == rootId();
    QString const name = path.isEmpty() ? key.name() : path.last();
    if (!root && !DirectoryPages::validName(name)) {
        // Refused before anything is allocated for it.
        REPOSITORY_TRACE(TraceDebug, << "Invalid name of" << name.size() << "units");
        REPOSITORY_TRACE_OUT(<< "activeHandle (Create) ," << false);
        return {};
    }
    AlignedPackBuffer buffer(FILES_BLOCK_SIZE);
    std::uint64_t node = 0;
    {
        // Lock order here: the Passive lock first, then the block-file lock inside it for the
        // write. Code that needs both has to take them in the same order, or two threads can block
        // each other.
        TracedLock passive(moPassiveLock, PASSIVE_LOCK, PASSIVE_UNLOCK);
        char* record = newNode();
        if (record == nullptr) {
            REPOSITORY_TRACE_OUT(<< "activeHandle (Create) ," << false);
            return {};
        }
        using F = FileNode;
        std::uint32_t const now = static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch() / 1000);
        // The node starts with one link and one reference. That reference is the one the failure
        // path below gives back with releaseReference.
        F::setWord(record, F::LINK_COUNT, 1);
        F::setWord(record, F::REFERENCE_COUNT, 1);
        F::setWord(record, F::VERSION_COUNT, 0);
        // The type and the live-only flag share one word, so the flag is joined to the type with
        // an or.
        F::setWord(record, F::TYPE_WORD,
                   key.type() | (mode == DirectoryPages::LIVE_ONLY_OPERATION ? F::LIVE_ONLY : 0u));
        F::setWord(record, F::TIME_CREATED, now);
        F::setWord(record, F::TIME_MODIFIED, now);
        // The source's time from the caller is kept beside the local time: time goes to the two
        // source fields, now to the other two.
        F::setWord(record, F::TIME_CREATED_SOURCE, time);
        F::setWord(record, F::TIME_MODIFIED_SOURCE, time);
        record[F::VERSION_MARK] = 0;
        // Taken while the record is still held. Once the record has been returned, the node is
        // known by this number alone.
        node = F::nodeNumber(record);
        Quarn::Extent const packed = info.pack(buffer);
        std::lock_guard<std::mutex> files(moFilesLock);
        Quarn::Extent bytes = packed;
        // The lambda captures nothing and gets its data through the argument pointer, which points
        // at the local extent; that is sound because the extent lives past the call. Empty info
        // writes nothing and counts as success.
        bool const written = changeExtension(record, [](StreamInfo& tree, void* argument) {
            Quarn::Extent const& data = *static_cast<Quarn::Extent const*>(argument);
            return data.size() == 0 || tree.write(0, data.data(), data.size(), false);
        }, &bytes);
        if (!written) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to write node info" << Quarn::hex << node);
            // Nothing names the new record yet: it goes back at once.
            changeExtension(record, [](StreamInfo& tree, void*) { return tree.truncate(0); }, nullptr);
            moFiles.freeBlock(record);
            REPOSITORY_TRACE_OUT(<< "activeHandle (Create) ," << false);
            return {};
        }
        // The write of its extension wrote the whole record, fields and all.
        moFiles.returnBlock(record, false);
    }
    std::uint64_t fileId = 0;
    if (root) {
        moNodePointer.setRoot(node, currentInstance());
        fileId = key.fileId();
    } else {
        fileId = moNodePointer.newId(node, currentInstance());
        // The id must be in the key before insert, which receives the key and no separate id.
        key.setFileId(fileId);
        // key.id() is the parent directory, key.fileId() the new child. If no id could be had, the
        // parent is not even looked up, and the null pointer leads into the same failure path.
        std::shared_ptr<ActiveHandle> parent = fileId == 0 ? nullptr : activeHandle(key.id(), MustExist);
        if (!parent || !insert(mode, *parent, key, name)) {
            // Nothing names the node: the id and the record go back.
            REPOSITORY_TRACE(TraceAlways, << "No entry for" << name << "in" << Quarn::hex << key.id());
            if (fileId != 0)
                moNodePointer.freeId(fileId);
            key.setFileId(0);
            // Dropping the one reference the record was created with gives up the node. The id was
            // freed just before, and the key is set back to 0 so the caller does not go on with a
            // dead id.
            if (std::shared_ptr<FileNode> orphan = passiveHandle(node, NeedNotExist)) {
                orphan->releaseReference();
            }
            REPOSITORY_TRACE_OUT(<< "activeHandle (Create) ," << false);
            return {};
        }
        // Read after insert, which takes the key by reference and may have changed it.
        std::uint32_t const link = key.linkNumber();
        // The new file is reported if it is neither a placeholder nor live-only, snapshots are
        // indexed and there is an event object. Otherwise it is created just the same and the
        // trace says so.
        if (!info.placeHolder() && !key.liveOnly() && mbIndexSnapshots && mpoEvent) {
            mpoEvent->newFile(fileId, link, node, path, key.type());
        } else {
            REPOSITORY_TRACE(TraceNormal, << "#### Not New" << Quarn::hex << muiStoreId << fileId << link << node
                                          << path.join(QLatin1Char('/')) << key.type());
        }
    }
    std::shared_ptr<ActiveHandle> handle = openActiveHandle(key, MustExist);
    // A directory also records its parent's id, the value that parentId reads back.
    if (handle && key.type() == FileNode::DIRECTORY)
        setParent(*handle, key.id());
    REPOSITORY_TRACE_OUT(<< "activeHandle (Create) ," << static_cast<bool>(handle));
    return handle;
}

// A weak pointer is already expired when the destructor of its object runs. If a fresh handle has
// since been entered under the same id, expired() is false and that entry stays.
void Store::releaseActiveHandle(std::uint64_t fileId)
{
    auto const found = mtActiveHandles.find(fileId);
    if (found != mtActiveHandles.end() && found->second.expired())
        mtActiveHandles.erase(found);
}

// Takes one link away from a file whose directory entry is already gone. When removeLink returns
// 0, the file id is given up for the current instance as well. Returns false if the file cannot be
// opened.
bool Store::unlinkFileId(std::uint64_t fileId, std::uint32_t linkId, bool isLiveOnly, bool retire)
{
    REPOSITORY_TRACE_IN(<< "unlinkFileId" << Quarn::hex << fileId << linkId << isLiveOnly << retire);
    std::shared_ptr<ActiveHandle> handle = activeHandle(fileId, MustExist);
    if (!handle)
        return false;
    std::uint64_t node = 0;
    std::uint32_t const instance = currentInstance();
    if (handle->removeLink(linkId, node) == 0) {
        std::uint32_t older = 0;
        // If freeInstanceLast succeeds, no older instance needs the node and its reference is
        // dropped. If not, the node keeps its reference and the older instance is recorded as
        // expired in the current snapshot, except for live-only files.
        if (moNodePointer.freeInstanceLast(older, fileId, instance)) {
            if (std::shared_ptr<FileNode> fileNode = passiveHandle(node, MustExist))
                fileNode->releaseReference();
        } else if (!isLiveOnly) {
            REPOSITORY_TRACE(TraceDebug, << "Delete FileId" << Quarn::hex << fileId << "in instance" << instance
                                         << "record that instance" << older << "has expired");
            recordExpired(fileId, older);
        }
    }
    std::uint32_t const type = handle->type();
    if (!isLiveOnly) {
        countEntry(type, -1);
        REPOSITORY_TRACE(TraceDebug, << "File" << Quarn::hex << fileId << "has been deleted in instance" << instance);
    }
    if (!isLiveOnly && mbIndexSnapshots && mpoEvent && handle->notLinked())
        mpoEvent->deleteFile(fileId, linkId, node, type);
    // Parks the deleted file's name without a version of its own, so that a file soon created
    // under that name can find its predecessor. Directories are left out.
    if (retire && type != FileNode::DIRECTORY)
        handle->retiredVersion(DoNotVersion);
    return true;
}

std::shared_ptr<ActiveStream> Store::activeStream(std::uint64_t streamId)
{
    if (!mpoStreams)
        return {};
    std::shared_ptr<StreamHandle> handle = mpoStreams->handle(streamId, true);
    if (!handle)
        return {};
    return std::make_shared<ActiveStream>(std::move(handle));
}

// Reads one saved handle's version: file id, then the version record, in the layout named by
// format. An empty buffer means no version was saved and is a success. A second record for the
// same id replaces the first.
bool Store::restoreVersion(std::uint32_t format, AlignedUnpackBuffer& buffer)
{
    if (format < 1 || format > 3)
        return false;
    if (buffer.available() == 0)
        return true;
    unsigned long long fileId = 0;
    Event::Version version;
    if (!buffer.take(fileId) || !version.restore(format, buffer))
        return false;
    REPOSITORY_TRACE(TraceDebug, << "FileId" << Quarn::hex << fileId);
    mtRestoredVersions.insert(fileId, version);
    return true;
}

void Store::clearRestoredVersions()
{
    mtRestoredVersions.clear();
}

// Returns strong pointers, so the handles in the list stay open for as long as the caller keeps
// it. Entries whose handle is already gone are skipped.
QList<std::shared_ptr<ActiveHandle>> Store::activeHandles() const
{
    QList<std::shared_ptr<ActiveHandle>> handles;
    for (auto const& entry : mtActiveHandles)
        if (std::shared_ptr<ActiveHandle> handle = entry.second.lock())
            handles.append(std::move(handle));
    return handles;
}

// ---- Directory changes --------------------------------------------------------

bool Store::insert(int operationType, ActiveHandle& directory, DirKey& key, QString const& name)
{
    // The four methods that change entries (insert, insertInParent, remove and liveOnly) call this
    // first, before the index is tested or touched. Those below that read, or that set a
    // directory's parent, do not.
    holdIndexChanges();
    if (mpoDirectoryIndex == nullptr) {
        REPOSITORY_TRACE(TraceAlways, << "No directory index");
        return false;
    }
    StoreDirectories host(*this);
    HandleDirectory node(nullptr, directory);
    return DirectoryPages(host).insert(operationType, node, key, name);
}

bool Store::insertInParent(int operationType, DirKey const& parentKey, DirKey& key, QString const& name)
{
    holdIndexChanges();
    if (mpoDirectoryIndex == nullptr)
        return false;
    StoreDirectories host(*this);
    return DirectoryPages(host).insertInParent(operationType, parentKey, key, name);
}

// Removes the directory entry alone; the file id, its links and its node stay as they are.
// removeEntry goes on to give those up.
bool Store::remove(DirKey& key, RemoveE force)
{
    holdIndexChanges();
    if (mpoDirectoryIndex == nullptr)
        return false;
    StoreDirectories host(*this);
    return DirectoryPages(host).remove(
        key, force == ForceRemove ? DirectoryPages::ForceRemove : DirectoryPages::DoNotForceRemove);
}

bool Store::removeEntry(DirKey& key)
{
    // The entry goes first: if it cannot be removed, the method stops here and the file keeps its
    // link. In the other order, an entry could be left naming a file that is gone.
    if (!remove(key, DoNotForceRemove))
        return false;
    return unlinkFileId(key.fileId(), key.linkNumber(), key.liveOnly(), true);
}

bool Store::liveOnly(DirKey& key)
{
    holdIndexChanges();
    if (mpoDirectoryIndex == nullptr)
        return false;
    StoreDirectories host(*this);
    return DirectoryPages(host).liveOnly(key);
}

bool Store::setParent(ActiveHandle& directory, std::uint64_t parentId)
{
    if (mpoDirectoryIndex == nullptr)
        return false;
    StoreDirectories host(*this);
    HandleDirectory node(nullptr, directory);
    return DirectoryPages(host).setParent(node, parentId);
}

// Returns 0 when there is no directory index, so 0 has to be read as no answer.
std::uint64_t Store::parentId(ActiveHandle& directory)
{
    if (mpoDirectoryIndex == nullptr)
        return 0;
    StoreDirectories host(*this);
    HandleDirectory node(nullptr, directory);
    return DirectoryPages(host).parentId(node);
}

bool Store::emptyDirectory(DirKey const& key)
{
    if (mpoDirectoryIndex == nullptr)
        return false;
    StoreDirectories host(*this);
    return DirectoryPages(host).emptyDirectory(key);
}

// Asks the index tree directly, with no need of the page code or a host.
bool Store::findKey(DirKey& key)
{
    return mpoDirectoryIndex != nullptr && mpoDirectoryIndex->find(key);
}

// ---- What versions use of the store's files --------------------------------------

void Store::setVersionOptions(bool indexSnapshots, bool dedupSnapshots, bool dedupVersions)
{
    mbIndexSnapshots = indexSnapshots;
    mbDedupSnapshots = dedupSnapshots;
    mbDedupVersions = dedupVersions;
}

// Both pointers are borrowed. Whoever sets them must keep the objects alive, or call again with
// null before they go.
void Store::setSnapshotFiles(SnapshotFile* current, DedupFile* dedup)
{
    mpoCurrentSnapshot = current;
    mpoDedupFile = dedup;
}

// change is 1 for an entry added and -1 for one removed. Store 0 is not counted, and neither is a
// store without a counter.
void Store::countEntry(std::uint32_t type, int change)
{
    if (muiStoreId != 0 && mtEntryCounter)
        mtEntryCounter(type, change);
}

// A failure, a missing current snapshot included, is traced and not returned, so unlinkFileId and
// updateFileId carry on with their work.
void Store::recordExpired(std::uint64_t fileId, std::uint32_t instance)
{
    if (mpoCurrentSnapshot == nullptr || !mpoCurrentSnapshot->writeEntry(fileId, instance))
        REPOSITORY_TRACE(TraceAlways, << "Failed to record expired FileId" << Quarn::hex << fileId << instance);
}

// Folds by the store's case rule. Names parked for retirement are stored and looked up in this
// form, so that both sides agree on when two names are the same.
QString Store::foldName(QString const& name) const
{
    return DirKey::fold(name, meCaseSensitivity == NodeInfo::eCaseSensitive);
}

// ---- The clock and the ping ---------------------------------------------------

void Store::timeStamp(std::uint32_t time)
{
    // The clock moves forward only here: with the clock at 1000, a time of 990 or 1000 is ignored,
    // while 1005 is taken and retires what expires up to 1005. The test also keeps the unsigned
    // subtraction below from wrapping.
    if (time == 0 || time <= muiTimeStamp)
        return;
    if (time - muiTimeStamp > CLOCK_JUMP)
        REPOSITORY_TRACE(TraceNormal, << "Clock has moved forward" << time - muiTimeStamp << "seconds");
    std::uint32_t const was = muiTimeStamp;
    muiTimeStamp = time;
    expireRetired();
    REPOSITORY_TRACE_OUT(<< "timeStamp" << was << time);
}

// Parked versions keep their expiry. One that expires at 1300 had 100 seconds to go at clock 1200;
// after going back to 1000 it has 300.
void Store::rewindClock(std::uint32_t time)
{
    if (time < muiTimeStamp) {
        REPOSITORY_TRACE(TraceNormal, << "Clock back from" << muiTimeStamp << "to" << time);
        muiTimeStamp = time;
    }
}

// Sets the store's operation time for the life of this object and remembers the one before it.
// Nested objects therefore give back the outer time in the right order. A null store is allowed
// and makes the object do nothing.
Store::Applying::Applying(Store* store, std::uint32_t time)
    : mpoStore(store), muiOuter(store != nullptr ? store->muiOperationTime : 0)
{
    if (mpoStore != nullptr)
        mpoStore->muiOperationTime = time;
}

Store::Applying::~Applying()
{
    if (mpoStore != nullptr)
        mpoStore->muiOperationTime = muiOuter;
}

// A true result obliges the caller to send the ping, because it is already marked as in progress.
// The caller then reports the outcome through retirePing or retirePingFailed; until then further
// calls return false, or until PING_ANSWER_MS has passed.
bool Store::retirePingDue()
{
    // An answer that never came would hold every later ping back, and the
    // parked versions would wait for the source's next change.
    if (mbPingInProgress && nowMs() - mulPingSent >= PING_ANSWER_MS) {
        REPOSITORY_TRACE(TraceNormal, << "No answer to the ping of store" << Quarn::hex << muiStoreId);
        mbPingInProgress = false;
    }
    // mulNextPing of 0 means that no ping is scheduled, not that one is due at once.
    if (!mbNodesOpen || mbResync || mbPingInProgress || mulNextPing == 0 || nowMs() <= mulNextPing)
        return false;
    mbPingInProgress = true;
    mulPingSent = nowMs();
    return true;
}

void Store::retirePing(std::uint32_t time)
{
    // Whatever the store does with it, the ping has its answer: one left in
    // progress would hold every later ping back, and the parked versions
    // would wait for the source's next change.
    mbPingInProgress = false;
    if (!mbNodesOpen || mbResync)
        return;
    mulNextPing = 0;
    // The answer carries the source's time, so this call is what retires the due versions when the
    // source has no changes to send.
    timeStamp(time);
    // An answer no later than the clock (the source's data brought its time
    // first, while the answer was on its way) expires nothing and so
    // schedules nothing: the versions still parked need the next ping all
    // the same, else they wait for the source's next change.
    schedulePing();
}

// The ping could not be sent, so it is tried again after PING_RETRY_MS instead of waiting out the
// time for an answer. A report that comes when no ping is in progress is ignored.
void Store::retirePingFailed()
{
    if (!mbPingInProgress)
        return;
    mbPingInProgress = false;
    if (!mbNodesOpen || mbResync)
        return;
    mulNextPing = nowMs() + PING_RETRY_MS;
}

void Store::schedulePing()
{
    if (mtRetireList.empty()) {
        REPOSITORY_TRACE(TraceDebug, << "No versioned data");
        mulNextPing = 0;
        return;
    }
    // The front entry sets the time: with the clock at 1000 and an expiry of 1300 the delay is
    // 300, so the ping is due 300000 ms from now. An expiry already passed gives 0 instead of a
    // wrapped unsigned difference.
    std::uint32_t const first = mtRetireList.front()->muiExpire;
    std::uint32_t const delay = first > muiTimeStamp ? first - muiTimeStamp : 0;
    REPOSITORY_TRACE(TraceDebug, << static_cast<unsigned>(mtRetireList.size()) << "retired files, ping" << delay);
    // Widened before the multiplication: in 32 bits, a delay above 4294967 seconds would overflow
    // once turned into milliseconds.
    mulNextPing = nowMs() + std::uint64_t(delay) * 1000;
}

// ---- Retirement ---------------------------------------------------------------

std::uint32_t Store::RetiredVersion::hashOf(std::uint64_t directory, QString const& name)
{
    return DirKey::hashOf(directory, name);
}

bool Store::RetiredVersion::save(AlignedPackBuffer& buffer)
{
    // A parked version without a node is written with 0, which restoreRetired reads and then
    // passes over. The order of the fields here must match the order in which it takes them.
    std::uint64_t const node = mpoNode ? mpoNode->nodeNumber() : 0;
    bool const ok = buffer.append(msName) && buffer.append(static_cast<unsigned long long>(node)) &&
                    buffer.append(static_cast<unsigned>(muiExpire)) && moEvent.save(buffer);
    // Once written, the state file holds the version; unwritten, the node
    // stays so that the version can still be announced.
    if (ok)
        mpoNode.reset();
    return ok;
}

void Store::RetiredVersion::trace(TraceLevelE level) const
{
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) < level)
        return;
    REPOSITORY_TRACE(level, << "RetiredVersion Start" << Quarn::hex << mulDirectory << msName);
    moEvent.display(level);
    REPOSITORY_TRACE(level, << "FileNode" << Quarn::hex << (mpoNode ? mpoNode->nodeNumber() : 0));
    REPOSITORY_TRACE(level, << "Expire" << muiExpire);
    REPOSITORY_TRACE(level, << "RetiredVersion End");
}

void Store::announce(Event::Version const& event, std::shared_ptr<FileNode> const& node, bool resync)
{
    if (!node || !mpoEvent)
        return;
    // Counts the version on the node before the event tells others about it. releaseFileNode with
    // Version is the counterpart that takes it back.
    node->addVersion();
    mpoEvent->version(event, *node, resync);
    if (mbDedupVersions && mpoStreams) {
        {
            std::lock_guard<std::mutex> lock(moDedupLock);
            mtDedupPending.append(node->nodeNumber());
        }
        // Under an entry's hold the deduplication waits with the events for
        // its durable point (commitEvents, after the checkpoint that put the
        // version on disk); the versions a ping's answer expires go as one
        // batch at the end of expireRetired.
        if (!mbBatchingExpiry && !Event::Hold::active())
            sendPendingDedup();
    }
}

void Store::sendPendingDedup()
{
    QList<std::uint64_t> versions;
    {
        std::lock_guard<std::mutex> lock(moDedupLock);
        // Swapped out under the lock so that the queue is used without it. A version added
        // meanwhile starts the next batch.
        versions.swap(mtDedupPending);
    }
    if (versions.isEmpty() || !mpoStreams)
        return;
    Quarn::PagedQueue queue = mpoStreams->dedupQueue();
    Quarn::PagedQueue::Result const result = Dedup::dedupVersions(queue, muiStoreId, versions);
    if (result != Quarn::PagedQueue::eOk)
        REPOSITORY_TRACE(TraceAlways, << "Failed to queue" << static_cast<unsigned>(versions.size())
                                      << "versions from" << Quarn::hex << versions.front() << result);
}

void Store::expireRetired()
{
    // Outside a caller's hold (the answer to a ping), the versions that
    // expire together go as one batch of events and one of deduplications.
    // Under an entry's hold both wait for its durable point.
    bool const batch = !Event::Hold::active();
    mbBatchingExpiry = batch;
    {
        // Opened just when the caller has no hold, and closed at the end of this block, before
        // commitEvents sends what was gathered.
        std::optional<Event::Hold> hold;
        if (batch)
            hold.emplace();
        // Stops at the first entry that is not yet due. With the clock at 1300, entries expiring
        // at 1290 and 1300 go and one at 1301 stays.
        while (!mtRetireList.empty() && mtRetireList.front()->muiExpire <= muiTimeStamp) {
            std::shared_ptr<RetiredVersion> const due = mtRetireList.front();
            mtRetireList.pop_front();
            // Entries without a node were parked to keep the link to an earlier version; they
            // lapse here without an event.
            if (due->mpoNode)
                announce(due->moEvent, due->mpoNode, mbResync);
            RetiredKey const key{due->mulDirectory, due->msName, due->muiHash};
            auto const found = mtRetiredSet.find(key);
            // The set may hold another entry under this name, as a restored version is in the list
            // alone. Comparing the pointers keeps that other entry in place.
            if (found != mtRetiredSet.end() && found.value() == due)
                mtRetiredSet.erase(found);
        }
    }
    mbBatchingExpiry = false;
    if (batch)
        commitEvents();
    schedulePing();
}

// Decides what becomes of a version whose file is finished with. It is parked in normal running,
// announced at once during a resync or when parking is off, and ignored when its rule set is 0.
// The event is cleared in each case, so the caller can use it for the next version.
void Store::retiredVersion(Event::Version& event, std::shared_ptr<FileNode> const& node, VersionE version)
{
    if (mpoEvent && event.muiRuleSet != 0) {
        // DoNotVersion is parked too, but without its node: there is nothing to announce, yet
        // previousFileNode can still pick up what came before.
        if (!mbResync && !mbNoParking)
            addRetired(event, version == Version ? node : nullptr, version);
        else if (version == Version)
            announce(event, node, mbResync);
    }
    event.clear();
}

void Store::retiredWeakVersion(Event::Version& event, std::shared_ptr<FileNode> const& node)
{
    if (!mpoEvent || event.muiRuleSet == 0) {
        event.clear();
        return;
    }
    // A weak version is parked without its node, so it is not announced when it expires. It serves
    // to hand its previous node and the weak mark to a successor of the same name. During a resync
    // it is announced directly with the node.
    event.mbWeak = true;
    if (mbResync)
        announce(event, node, true);
    else
        addRetired(event, nullptr, DoNotVersion);
}

void Store::addRetired(Event::Version const& event, std::shared_ptr<FileNode> const& node, VersionE version)
{
    auto retired = std::make_shared<RetiredVersion>();
    retired->mulDirectory = event.mulDirectory;
    retired->msName = foldName(event.mtPath.isEmpty() ? QString() : event.mtPath.last());
    retired->muiHash = RetiredVersion::hashOf(retired->mulDirectory, retired->msName);
    retired->moEvent = event;
    retired->mpoNode = version == Version ? node : nullptr;
    // Expiry is on the source's clock: retired at 1000, the version waits until the clock reaches
    // 1000 plus RETIRE_DELAY.
    retired->muiExpire = muiTimeStamp + RETIRE_DELAY;
    REPOSITORY_TRACE(TraceDebug, << "Construct:RetiredVersion" << Quarn::hex << retired->mulDirectory
                                 << retired->msName << versionName(version));
    RetiredKey const key{retired->mulDirectory, retired->msName, retired->muiHash};
    auto const match = mtRetiredSet.find(key);
    // The set has room for one entry per directory and folded name. The newer version takes the
    // place of the waiting one, which leaves the list and the set without being announced.
    if (match != mtRetiredSet.end()) {
        REPOSITORY_TRACE(TraceDebug, << "Found match");
        for (auto it = mtRetireList.begin(); it != mtRetireList.end(); ++it) {
            if ((*it)->mulDirectory == key.mulDirectory && (*it)->msName == key.msName) {
                REPOSITORY_TRACE(TraceDebug, << "Remove from the retire list");
                mtRetireList.erase(it);
                break;
            }
        }
        mtRetiredSet.erase(match);
        if (mtRetireList.empty())
            mulNextPing = 0;
    }
    // After the last entry that is not due later, so equal expiries keep
    // their order of arrival.
    auto at = mtRetireList.end();
    // Searches from the back, where a new entry normally belongs. After the clock has gone back it
    // may have to move forward: with 1300 and 1310 in the list, a new 1300 passes 1310, stops at
    // the first 1300 and goes between them.
    while (at != mtRetireList.begin()) {
        auto const before = std::prev(at);
        if ((*before)->muiExpire <= retired->muiExpire)
            break;
        at = before;
    }
    mtRetireList.insert(at, retired);
    // Just the first entry needs to set a ping. Later ones are covered by the ping already set,
    // after which the next one is scheduled from the new front.
    if (mtRetireList.size() == 1)
        schedulePing();
    mtRetiredSet.insert(key, retired);
    retired->trace(TraceDebug);
}

// Lets a new version take over from one still waiting under the same directory and name, as when a
// file is deleted and soon created again. If the waiting one had node 41 as its predecessor, the
// new event gets 41, and the waiting one is dropped unannounced. Returns false and leaves the
// event as it was if none is waiting or the path is empty.
bool Store::previousFileNode(Event::Version& event)
{
    REPOSITORY_TRACE_IN(<< "previousFileNode" << Quarn::hex << event.mulFileNode
                        << static_cast<unsigned>(mtRetiredSet.size()) << "entry retired set");
    bool result = false;
    if (!event.mtPath.isEmpty()) {
        QString const name = foldName(event.mtPath.last());
        RetiredKey const key{event.mulDirectory, name, RetiredVersion::hashOf(event.mulDirectory, name)};
        auto const found = mtRetiredSet.find(key);
        if (found != mtRetiredSet.end()) {
            // A strong copy, needed because the entry is removed from the list and the set while
            // its fields are still being used.
            std::shared_ptr<RetiredVersion> const waiting = found.value();
            mtRetireList.remove(waiting);
            if (mtRetireList.empty())
                mulNextPing = 0;
            event.mulPrevFileNode = waiting->moEvent.mulPrevFileNode;
            event.muiPreviousLink = waiting->moEvent.muiPreviousLink;
            event.mbWeak = waiting->moEvent.mbWeak;
            mtRetiredSet.erase(found);
            result = true;
        }
    }
    REPOSITORY_TRACE_OUT(<< "previousFileNode" << result << Quarn::hex << event.mulFileNode << event.mulPrevFileNode
                         << event.muiPreviousLink);
    return result;
}

void Store::traceRetired() const
{
    for (auto const& retired : mtRetireList)
        retired->trace(TraceDebug);
}

void Store::dropVersions()
{
    mtRetiredSet.clear();
    mtRetireList.clear();
    mtRestoredVersions.clear();
}

// Hands the whole list to the caller and leaves none behind here, so no ping is needed. The caller
// can save the entries or pass them to announceRetired.
Store::RetiredList Store::takeRetired()
{
    RetiredList taken;
    taken.swap(mtRetireList);
    mtRetiredSet.clear();
    mulNextPing = 0;
    return taken;
}

void Store::announceRetired(RetiredVersion& retired)
{
    if (retired.mpoNode)
        announce(retired.moEvent, retired.mpoNode, mbResync);
    // With the node gone, a second call for the same entry does nothing.
    retired.mpoNode.reset();
}

bool Store::restoreRetired(std::uint32_t format, AlignedUnpackBuffer& buffer)
{
    if (format < 1 || format > 3)
        return false;
    QString name;
    unsigned long long node = 0;
    unsigned expire = 0;
    Event::Version event;
    if (!buffer.take(name) || !buffer.take(node) || !buffer.take(expire) || !event.restore(format, buffer))
        return false;
    // The record has been read to its end and is accepted, but without a node there would be
    // nothing to announce, so it is not parked.
    if (node == 0)
        return true;
    std::shared_ptr<FileNode> fileNode = restoreFileNode(node);
    if (!fileNode) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to restore retired node" << Quarn::hex << node);
        return false;
    }
    auto retired = std::make_shared<RetiredVersion>();
    // The directory is not a field of its own in the record; it comes from the version. The hash
    // is worked out again from the name.
    retired->mulDirectory = event.mulDirectory;
    retired->msName = foldName(name);
    retired->muiHash = RetiredVersion::hashOf(retired->mulDirectory, retired->msName);
    retired->moEvent = event;
    retired->mpoNode = std::move(fileNode);
    // The expiry is kept as saved, on the source's clock, so time already waited before the save
    // still counts.
    retired->muiExpire = expire;
    // Not in the retired set: a later version of the name does not take it
    // over, and it is announced when it expires.
    mtRetireList.push_back(std::move(retired));
    if (mtRetireList.size() == 1)
        schedulePing();
    return true;
}

// ---- Old nodes, releases and deduplication -------------------------------------

void Store::updateFileId(std::uint64_t parent, std::uint64_t fileId, std::uint32_t flag,
                         std::shared_ptr<FileNode> const& oldNode, std::shared_ptr<FileNode> const& newNode)
{
    REPOSITORY_TRACE_IN(<< "updateFileId" << Quarn::hex << parent << fileId << flag << oldNode->nodeNumber()
                        << newNode->nodeNumber());
    std::uint32_t const instance = currentInstance();
    std::uint32_t const before = moNodePointer.newInstance(fileId, newNode->nodeNumber(), instance);
    if (before == 0) {
        // The id still leads to the old node, which therefore keeps its
        // reference.
        REPOSITORY_TRACE(TraceAlways, << "Failed to move FileId" << Quarn::hex << fileId << "to"
                                      << newNode->nodeNumber());
        REPOSITORY_TRACE_OUT(<< "updateFileId ");
        return;
    }
    // Store 0 reports no copy and records no expiry, so the old node's reference can go straight
    // away.
    if (muiStoreId == 0) {
        oldNode->releaseReference();
        REPOSITORY_TRACE_OUT(<< "updateFileId ");
        return;
    }
    if (newNode->liveOnly()) {
        REPOSITORY_TRACE_OUT(<< "updateFileId ");
        return;
    }
    if (mbIndexSnapshots && mpoEvent && newNode->notLinked())
        mpoEvent->copyFile(fileId, flag, newNode->nodeNumber(), oldNode->nodeNumber(), newNode->type(), parent);
    // before is the instance the id was last changed in. With 3 before and 5 now, the old node
    // still belongs to instance 3: it keeps its reference and is recorded as expired. With 5 and
    // 5, no other instance uses it and it is released.
    if (instance > before) {
        REPOSITORY_TRACE(TraceDebug, << "First copy of FileId" << Quarn::hex << fileId << "in instance" << instance
                                     << "record that instance" << before << "has expired");
        recordExpired(fileId, before);
    } else {
        oldNode->releaseReference();
    }
    REPOSITORY_TRACE_OUT(<< "updateFileId ");
}

// Gives back a version or a plain reference, according to version. A node that no longer exists is
// logged as a failure but still answered with true, so both outcomes look the same to the caller.
bool Store::releaseFileNode(std::uint64_t node, VersionE version)
{
    REPOSITORY_TRACE(TraceDebug, << "releaseFileNode" << Quarn::hex << node << versionName(version));
    std::shared_ptr<FileNode> fileNode = passiveHandle(node, MustExist);
    if (!fileNode) {
        storeLog(eLogLevelFailure, QStringLiteral("Request to release a version that no longer exists"));
        return true;
    }
    if (version == Version)
        fileNode->releaseVersion();
    else
        fileNode->releaseReference();
    return true;
}

// Deduplicates one node from the queue that sendPendingDedup fills. A node that is gone by then
// counts as done. The event is sent just for a node that exists and was processed, so a false
// result leaves no report behind.
bool Store::dedupVersion(Quarn::ChildManager& thread, std::uint64_t node, Quarn::Buffer& buffer)
{
    REPOSITORY_TRACE_IN(<< "dedupVersion" << Quarn::hex << node);
    std::shared_ptr<FileNode> fileNode = passiveHandle(node, NeedNotExist);
    bool result = true;
    if (fileNode && !fileNode->dedup(thread, buffer)) {
        REPOSITORY_TRACE(TraceDebug, << "Only fails if we are shuting down");
        result = false;
    }
    if (fileNode && result && mpoEvent)
        mpoEvent->versionDeduped(node, fileNode->type());
    REPOSITORY_TRACE_OUT(<< "dedupVersion" << ", " << result);
    return result;
}
