/*
 * Reads and changes stored file and directory records, either in their cached bytes or on a copy
 * when other holders or an older instance still need the record. A typical modifying operation
 * takes moLock, returns early if nothing would change, passes takeCopyLocked and then works on
 * target(copy): the copy if one was made, otherwise this node. Fixed fields are set in the record
 * bytes and saved by writeRecord; attributes, owner and stream entries sit in moNodeInfo and go
 * out through writeNodeInfo. Changes to stream data add makePrivate between the copy and the
 * handle's own work. The reference and version counts force copies while the node lives and, once
 * both are zero, let the destructor drop the streams.
 */
#include "replication/repository/filenode.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/store.h"
#include "replication/repository/storelog.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

#include <QDateTime>
#include <QtEndian>

#include <cstring>

namespace {

char const LOCK_BANNER[] = "=============== Lock FileNode ===============";
char const UNLOCK_BANNER[] = "++++++++++++++ Unlock FileNode ++++++++++++++";

std::uint32_t now()
{
    return static_cast<std::uint32_t>(QDateTime::currentSecsSinceEpoch());
}

} // namespace

// The node lock, traced with the node's number.
class FileNode::Lock {
public:
    // Traces before it waits for the mutex, so a lock banner in the log shows a thread asking for
    // the node, not yet holding it. The mutex is a plain std::mutex: a method that holds a Lock
    // must not call another method of the same node that takes one, or it deadlocks.
    explicit Lock(FileNode& node) : moNode(node)
    {
        REPOSITORY_TRACE(TraceDebug, << LOCK_BANNER << Quarn::hex << node.nodeNumber());
        node.moLock.lock();
    }
    ~Lock()
    {
        // Unlocks first, so the trace output does not lengthen the time the node is held.
        moNode.moLock.unlock();
        REPOSITORY_TRACE(TraceDebug, << UNLOCK_BANNER << Quarn::hex << moNode.nodeNumber());
    }
    Lock(Lock const&) = delete;
    Lock& operator=(Lock const&) = delete;

private:
    FileNode& moNode;
};

std::uint32_t FileNode::word(char const* record, unsigned offset)
{
    // The Qt call reads byte by byte order, not by host layout, and needs no alignment, so any
    // offset in the record will do.
    return qFromLittleEndian<quint32>(record + offset);
}

void FileNode::setWord(char* record, unsigned offset, std::uint32_t value)
{
    qToLittleEndian<quint32>(value, record + offset);
}

std::uint64_t FileNode::nodeNumber(char const* record)
{
    return qFromLittleEndian<quint64>(record + NODE_NUMBER);
}

void FileNode::setNodeNumber(char* record, std::uint64_t value)
{
    qToLittleEndian<quint64>(value, record + NODE_NUMBER);
}

// The initialisers read the parameters record and store, not the members, because muiType is
// initialised first and mpcRecord is set only later. The mask strips the flag bits: a type word of
// 0x80000002 gives type 2, a directory, while the live-only bit stays in the record and is read
// from there.
FileNode::FileNode(Store* store, char* record, Quarn::Extent const& packed)
    : muiType(word(record, TYPE_WORD) & TYPE_MASK), meCaseSensitivity(store->caseSensitivity()), mpoStore(store),
      moNodeInfo(store->caseSensitivity(), packed), mpcRecord(record), mbKeepRecord(false)
{
    // With drops deferred, streams that lose their entry are held back until releaseDropped, which
    // is called after the record write and told whether it worked.
    moNodeInfo.setDeferDrops(true);
    REPOSITORY_TRACE(TraceDebug, << "FileNode" << Quarn::hex << nodeNumber());
    moNodeInfo.traceStreams();
}

// Takes node info that is already decoded instead of unpacking it; the rest must stay in step with
// the constructor above.
FileNode::FileNode(Store* store, char* record, NodeInfo const& info)
    : muiType(word(record, TYPE_WORD) & TYPE_MASK), meCaseSensitivity(store->caseSensitivity()), mpoStore(store),
      moNodeInfo(info), mpcRecord(record), mbKeepRecord(false)
{
    moNodeInfo.setDeferDrops(true);
    REPOSITORY_TRACE(TraceDebug, << "FileNode" << Quarn::hex << nodeNumber());
    moNodeInfo.traceStreams();
}

FileNode::~FileNode()
{
    REPOSITORY_TRACE(TraceDebug, << "Destructor" << Quarn::hex << nodeNumber());
    REPOSITORY_TRACE(TraceDebug, << "ReferenceCount" << referenceCount() << "VersionCount" << versionCount());
    // Streams are dropped only when neither a reference nor a version is left and keepRecord was
    // not called. Otherwise the record lives on and still names them.
    if (referenceCount() == 0 && versionCount() == 0 && !mbKeepRecord && mpoStore->streams() != nullptr) {
        if (moNodeInfo.removeStreams(*mpoStore->streams(), true))
            mpoStore->updateBlock(mpcRecord);
    }
    // Hands the record back to the store, so mpcRecord must not be read after this; any use of the
    // counts or the node number belongs above.
    mpoStore->releaseFileNode(mpcRecord, mbKeepRecord);
    // The record is gone from the disk: its streams lose their users now.
    moNodeInfo.releaseDropped(true);
}

void FileNode::trace(TraceLevelE level) const
{
    // Leaves before formatting anything when the level is not traced.
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) < level)
        return;
    REPOSITORY_TRACE(level, << "FileNode Start");
    REPOSITORY_TRACE(level, << "Node" << Quarn::hex << nodeNumber());
    // The link count is read straight from the record because linkCount() takes the lock, which
    // would deadlock a caller that already holds it.
    REPOSITORY_TRACE(level, << "LinkCount" << word(mpcRecord, LINK_COUNT) << "ReferenceCount" << referenceCount()
                            << "VersionCount" << versionCount() << "LiveOnly" << liveOnly());
    moNodeInfo.trace(level);
    REPOSITORY_TRACE(level, << "FileNode End");
}

// Enough when only fixed fields of the record changed. A change in moNodeInfo needs writeNodeInfo,
// as this does not pack the node info.
bool FileNode::writeRecord()
{
    return mpoStore->updateBlock(mpcRecord);
}

bool FileNode::writeNodeInfo(QList<std::shared_ptr<StreamHandle>>* dropped, bool newPages)
{
    // A rename of an ordinary stream in a file may be held. A directory with new pages, or a node
    // of either kind with dropped entries, is written now. hasDropped must be asked before
    // releaseDropped settles the list.
    Store::HoldE const hold =
        (muiType != DIRECTORY || !newPages) && !moNodeInfo.hasDropped() ? Store::eMayHold : Store::eWriteNow;
    bool const written = mpoStore->updateNodeInfo(mpcRecord, moNodeInfo, hold, dropped);
    // The result is passed on, so streams whose entries were removed are settled according to
    // whether the record naming them was really rewritten.
    moNodeInfo.releaseDropped(written);
    return written;
}

// ---- Readers ---------------------------------------------------------------

bool FileNode::exists(QString const& name)
{
    if (name.isEmpty())
        return false;
    Lock lock(*this);
    return moNodeInfo.hasStream(name);
}

std::shared_ptr<StreamHandle> FileNode::findStream(QString const& name, bool invalidOk)
{
    if (name.isEmpty() || mpoStore->streams() == nullptr)
        return {};
    Lock lock(*this);
    return moNodeInfo.openStreamHandle(*mpoStore->streams(), name, invalidOk);
}

QList<NodeInfo::StreamListEntry> FileNode::streamList()
{
    if (mpoStore->streams() == nullptr)
        return {};
    Lock lock(*this);
    return moNodeInfo.streamList(*mpoStore->streams(), muiType);
}

// Gives 0 when the store has no streams object, so that 0 cannot be told from the size of an empty
// stream.
std::uint64_t FileNode::size(QString const& name)
{
    if (mpoStore->streams() == nullptr)
        return 0;
    Lock lock(*this);
    return moNodeInfo.streamSize(*mpoStore->streams(), name);
}

std::uint64_t FileNode::dataSize()
{
    return size(NodeInfo::DATA);
}

void FileNode::times(std::uint32_t (&times)[5])
{
    Lock lock(*this);
    // Copies five consecutive words from offset 36; the last, i = 4, is at 36 + 16 = 52, the
    // modified source time.
    for (unsigned i = 0; i < 5; ++i)
        times[i] = word(mpcRecord, TIMES + 4 * i);
}

std::uint32_t FileNode::linkCount()
{
    Lock lock(*this);
    return word(mpcRecord, LINK_COUNT);
}

bool FileNode::notLinked()
{
    Lock lock(*this);
    return word(mpcRecord, NEXT_LINK) == 2;
}

bool FileNode::versionMark()
{
    Lock lock(*this);
    return mpcRecord[VERSION_MARK] != 0;
}

// A result of 0 does not show that metadata was filled in: kinds other than 0, 1 and 2 also return
// 0 and leave it untouched.
std::uint32_t FileNode::metadata(std::uint32_t kind, RepMetadata& metadata)
{
    if (kind == 0)
        return 22;
    if (kind != 1 && kind != 2)
        return 0;
    Lock lock(*this);
    metadata.setObjectType(muiType);
    metadata.setPlaceHolder(moNodeInfo.placeHolder());
    metadata.setAttributes(moNodeInfo.attributes());
    metadata.setOwner(moNodeInfo.owner());
    metadata.setCreateTimeRepos(word(mpcRecord, TIME_CREATED));
    metadata.setModTimeRepos(word(mpcRecord, TIME_MODIFIED));
    metadata.setCreateTime(word(mpcRecord, TIME_CREATED_SOURCE));
    metadata.setModTime(word(mpcRecord, TIME_MODIFIED_SOURCE));
    metadata.setStreamCount(static_cast<std::uint32_t>(moNodeInfo.streamCount()));
    // Without streams the record and node info fields above are still delivered; only the part
    // that needs the streams is left out.
    if (mpoStore->streams() != nullptr)
        moNodeInfo.metadata(*mpoStore->streams(), metadata, kind);
    return 0;
}

bool FileNode::read(std::shared_ptr<StreamHandle> const& handle, std::uint64_t offset, void* buffer,
                    unsigned const& count)
{
    if (count == 0)
        return true;
    // Holding the node lock keeps the read apart from write, truncate and the other changes made
    // through this node.
    Lock lock(*this);
    if (!handle)
        return false;
    return handle->read(offset, buffer, count) != 0;
}

// Does not take moLock, unlike read, so it can run while another thread holds the node; ordering
// against writers is left to the handle.
bool FileNode::readStream(std::shared_ptr<StreamHandle> const& handle, std::uint64_t offset, void* buffer,
                          unsigned count)
{
    if (count == 0)
        return true;
    return handle && handle->read(offset, buffer, count) != 0;
}

void FileNode::fileInfo(char* record)
{
    // Must come before the Lock below, since dataSize() takes the same non-recursive mutex.
    std::uint64_t const size = dataSize();
    Lock lock(*this);
    // Fills bytes 16 to 35: eight for the size, then three words at 24, 28 and 32. The first 16
    // bytes are left as the caller set them.
    qToLittleEndian<quint64>(size, record + 16);
    qToLittleEndian<quint32>(word(mpcRecord, LINK_COUNT), record + 24);
    qToLittleEndian<quint32>(word(mpcRecord, TIME_CREATED_SOURCE), record + 28);
    qToLittleEndian<quint32>(word(mpcRecord, TIME_MODIFIED_SOURCE), record + 32);
}

// ---- Copy on write ---------------------------------------------------------

bool FileNode::takeCopy(Pointer& copy)
{
    Lock lock(*this);
    return takeCopyLocked(copy);
}

// The caller must hold moLock. True means the change may go ahead on target(copy), whether or not
// a copy was made; false means nothing may be changed.
bool FileNode::takeCopyLocked(Pointer& copy)
{
    // A filled slot is reused, so no second copy is made for the same caller.
    if (copy)
        return true;
    // One reference and one version make 2, so a copy is needed. With a single holder the instance
    // decides: a record of instance 3 is copied once the current instance is 4, but changed in
    // place while it is still 3. A live-only record skips the instance test, not the holder test.
    std::uint32_t const references = referenceCount() + versionCount();
    bool const needed =
        references >= 2 || (!liveOnly() && word(mpcRecord, INSTANCE) < mpoStore->currentInstance());
    if (needed) {
        // The streams gain the copy's users before the copy names them.
        Streams* const streams = mpoStore->streams();
        if (streams != nullptr)
            moNodeInfo.duplicateStreamList(*streams);
        copy = mpoStore->takeCopy(mpcRecord, moNodeInfo);
        // Takes back the users added above; without this the streams would keep users that belong
        // to no record and could not become free.
        if (!copy && streams != nullptr)
            moNodeInfo.releaseStreamList(*streams);
    }
    REPOSITORY_TRACE_OUT(<< "takeCopy" << static_cast<bool>(copy));
    // A copy that was needed and could not be made stops the change: the
    // record a snapshot or another holder still needs must not change.
    return !needed || static_cast<bool>(copy);
}

// Runs on the node whose record names the stream, so after a copy it is called on the copy, under
// the lock of the source node. On success the caller goes on with handle, which is passed by
// reference for that reason.
bool FileNode::makePrivate(std::shared_ptr<StreamHandle>& handle)
{
    if (!handle) {
        reportLostStream(0);
        return false;
    }
    // The record on disk names the shared stream until it is rewritten: the
    // stream keeps this record's user until then.
    std::shared_ptr<StreamHandle> fresh;
    if (!handle->makePrivate(fresh, true)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to copy stream" << Quarn::hex << handle->id());
        return false;
    }
    // No fresh stream means the handle was not shared, so its data can change as it is and no
    // record needs writing.
    if (!fresh)
        return true;
    mpoStore->askDedupLater(fresh->id());
    // Keeps hold of the shared stream, as it still has to lose a user after handle has been given
    // to replaceStreamHandle.
    std::shared_ptr<StreamHandle> const shared = handle;
    // If the node info had no entry to replace, no record write will settle the user, so it is
    // dropped at once.
    if (!moNodeInfo.replaceStreamHandle(handle, fresh)) {
        shared->dropReference();
        return true;
    }
    // The shared stream loses this record's user once the record naming the
    // private one is written.
    QList<std::shared_ptr<StreamHandle>> dropped{shared};
    return writeNodeInfo(&dropped, pages(fresh->id()));
}

bool FileNode::pages(std::uint64_t streamId) const
{
    return muiType == DIRECTORY && moNodeInfo.sameName(moNodeInfo.streamName(streamId), NodeInfo::DATA);
}

// A source time of 0 means the caller gave none. An unchanged time is skipped too: two writes
// carrying the time 1000 cost one record update, and the second leaves TIME_MODIFIED as it was.
void FileNode::recordSourceTime(std::uint32_t sourceTime)
{
    if (sourceTime == 0 || word(mpcRecord, TIME_MODIFIED_SOURCE) == sourceTime)
        return;
    setWord(mpcRecord, TIME_MODIFIED_SOURCE, sourceTime);
    setWord(mpcRecord, TIME_MODIFIED, now());
    writeRecord();
}

// ---- Modifying operations --------------------------------------------------

bool FileNode::attr(Pointer& copy, bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created,
                    bool setAttributes, std::uint32_t attributes)
{
    Lock lock(*this);
    // Compares only the fields whose flag is set, so a call that repeats the stored values costs
    // neither a copy nor a write.
    bool const differs = (setModified && word(mpcRecord, TIME_MODIFIED_SOURCE) != modified) ||
                         (setCreated && word(mpcRecord, TIME_CREATED_SOURCE) != created) ||
                         (setAttributes && moNodeInfo.attributes() != attributes);
    if (!differs)
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    if (setModified) {
        REPOSITORY_TRACE(TraceDebug, << "Set Modified Source to " << modified);
        setWord(node->mpcRecord, TIME_MODIFIED_SOURCE, modified);
    }
    if (setCreated) {
        REPOSITORY_TRACE(TraceDebug, << "Set Created Source to " << created);
        setWord(node->mpcRecord, TIME_CREATED_SOURCE, created);
    }
    if (setAttributes) {
        REPOSITORY_TRACE(TraceDebug, << "Set Attribute to " << Quarn::hex << attributes);
        node->moNodeInfo.setAttributes(attributes);
        // Hands the store the same record, so times set above need no writeRecord of their own.
        return node->writeNodeInfo();
    }
    return node->writeRecord();
}

bool FileNode::attributes(Pointer& copy, std::uint32_t attributes)
{
    Lock lock(*this);
    if (moNodeInfo.attributes() == attributes)
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    node->moNodeInfo.setAttributes(attributes);
    return node->writeNodeInfo();
}

bool FileNode::owner(Pointer& copy, QString const& owner)
{
    Lock lock(*this);
    if (moNodeInfo.owner() == owner)
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    node->moNodeInfo.setOwner(owner);
    return node->writeNodeInfo();
}

// Clearing the flag is done in this record without a copy; setting it goes through copy on write
// and happens only with exactly one link. A request that fits neither case returns true and
// changes nothing.
bool FileNode::liveOnly(Pointer& copy, bool liveOnly)
{
    Lock lock(*this);
    std::uint32_t const typeWord = word(mpcRecord, TYPE_WORD);
    if ((typeWord & LIVE_ONLY) != 0 && !liveOnly) {
        REPOSITORY_TRACE(TraceDebug, << "No longer live only");
        setWord(mpcRecord, TYPE_WORD, typeWord & ~LIVE_ONLY);
        // Without the new stamp, a record of instance 3 in a store now at 5 would count as older
        // the moment the flag is gone, and its next change would force a copy.
        setWord(mpcRecord, INSTANCE, mpoStore->currentInstance());
        return writeRecord();
    }
    if ((typeWord & LIVE_ONLY) == 0 && liveOnly && word(mpcRecord, LINK_COUNT) == 1) {
        REPOSITORY_TRACE(TraceDebug, << "Now live only");
        // Has to precede setting the flag, because a live-only record is no longer tested for its
        // instance and one from an older instance would then be changed in place.
        if (!takeCopyLocked(copy))
            return false;
        FileNode* node = target(copy);
        setWord(node->mpcRecord, TYPE_WORD, word(node->mpcRecord, TYPE_WORD) | LIVE_ONLY);
        return node->writeRecord();
    }
    return true;
}

// The order is fixed: copying the record adds users to its streams, so only afterwards can
// makePrivate tell that the stream is shared and must be split before data goes in. If a later
// step fails, a copy already made stays in the caller's slot.
bool FileNode::write(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint32_t sourceTime,
                     std::uint64_t offset, void const* data, unsigned count, bool withinLength)
{
    if (count == 0)
        return true;
    Lock lock(*this);
    if (!handle) {
        reportLostStream(0);
        return false;
    }
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    if (!node->makePrivate(handle))
        return false;
    if (!handle->write(offset, data, count, withinLength))
        return false;
    // Comes after the data, so a failed write leaves the recorded times alone.
    node->recordSourceTime(sourceTime);
    return true;
}

bool FileNode::truncate(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint32_t sourceTime,
                        std::uint64_t newSize, std::uint32_t options, bool last)
{
    if (!handle)
        return false;
    Lock lock(*this);
    REPOSITORY_TRACE(TraceDebug, << "Truncate" << Quarn::hex << handle->id() << newSize << "Last" << last);
    // An unchanged size ends here, without a copy and without recording the source time.
    if (handle->size() == newSize)
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    if (!node->makePrivate(handle))
        return false;
    if (!handle->truncate(newSize, options))
        return false;
    node->recordSourceTime(sourceTime);
    return true;
}

// Follows the same steps as write; there is no early return for an empty range, so a copy may be
// taken even then.
bool FileNode::zeroData(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint32_t sourceTime,
                        std::uint64_t from, std::uint64_t to)
{
    if (!handle)
        return false;
    Lock lock(*this);
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    if (!node->makePrivate(handle))
        return false;
    if (!handle->zeroData(from, to))
        return false;
    node->recordSourceTime(sourceTime);
    return true;
}

bool FileNode::replaceStream(Pointer& copy, std::shared_ptr<StreamHandle>& handle, std::uint64_t length,
                             std::uint32_t digestKind, unsigned char const* digest)
{
    // Asks for the deduplicated data first, so that a digest the store does not know costs neither
    // a copy nor a private stream.
    if (!handle || digest == nullptr || !mpoStore->dedupExists(length, digestKind, digest))
        return false;
    Lock lock(*this);
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    if (!node->makePrivate(handle))
        return false;
    DigestInfoS information;
    information.muiKind = digestKind;
    // Reads DIGEST_SIZE bytes whatever the digest kind, so the caller's buffer must be at least
    // that long.
    std::memcpy(information.macDigest, digest, StreamHandle::DIGEST_SIZE);
    return handle->replaceByDedup(length, information);
}

bool FileNode::dirty(Pointer& copy, std::shared_ptr<StreamHandle>& handle)
{
    if (!handle)
        return false;
    Lock lock(*this);
    // A stream already flagged, or one this node does not name, counts as done and returns true.
    if (moNodeInfo.streamDirty(handle->id()) || !moNodeInfo.hasStream(handle->id()))
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    node->moNodeInfo.setStreamDirty(handle->id());
    bool const written = node->writeNodeInfo();
    // Reached only when the flag is newly set, since later calls for the same stream return at the
    // check above.
    mpoStore->addDirtyFile();
    return written;
}

bool FileNode::sparse(Pointer& copy, std::shared_ptr<StreamHandle>& handle)
{
    if (!handle)
        return false;
    Lock lock(*this);
    if (moNodeInfo.streamSparse(handle->id()) || !moNodeInfo.hasStream(handle->id()))
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    node->moNodeInfo.setStreamSparse(handle->id());
    return node->writeNodeInfo();
}

bool FileNode::renameStream(Pointer& copy, QString const& oldName, QString const& newName)
{
    if (oldName.isEmpty() || newName.isEmpty() || mpoStore->streams() == nullptr)
        return false;
    Lock lock(*this);
    if (!moNodeInfo.hasStream(oldName)) {
        REPOSITORY_TRACE(TraceDebug, << "Stream" << oldName << "not found");
        return false;
    }
    if (moNodeInfo.sameName(oldName, newName))
        return true;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    // A directory's pages change in both directions: when its data stream is renamed away and when
    // another stream takes that name. Either way the record must not be held back.
    bool const pagesMove = muiType == DIRECTORY && (moNodeInfo.sameName(oldName, NodeInfo::DATA) ||
                                                    moNodeInfo.sameName(newName, NodeInfo::DATA));
    if (node->moNodeInfo.renameStream(*mpoStore->streams(), oldName, newName))
        return node->writeNodeInfo(nullptr, pagesMove);
    return true;
}

bool FileNode::renameStream(Pointer& copy, std::shared_ptr<StreamHandle> const& handle, QString const& newName)
{
    if (newName.isEmpty() || mpoStore->streams() == nullptr)
        return false;
    Lock lock(*this);
    if (!handle || !moNodeInfo.hasStream(handle->id())) {
        REPOSITORY_TRACE(TraceDebug, << "Stream not found");
        return false;
    }
    if (moNodeInfo.streamName(handle->id()) == newName)
        return false;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    // Has to be read before the rename, because pages() finds the stream's name by its id and
    // would afterwards see only the new one. The call below checks the new name as well.
    bool const pagesBefore = node->pages(handle->id());
    if (!node->moNodeInfo.setStreamName(*mpoStore->streams(), newName, handle->id()))
        return false;
    return node->writeNodeInfo(nullptr, pagesBefore || node->pages(handle->id()));
}

bool FileNode::removeStream(Pointer& copy, QString const& name)
{
    if (mpoStore->streams() == nullptr)
        return false;
    Lock lock(*this);
    if (name.isEmpty() || !moNodeInfo.hasStream(name))
        return false;
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    node->moNodeInfo.removeStream(*mpoStore->streams(), name);
    return node->writeNodeInfo();
}

bool FileNode::removeStream(Pointer& copy, std::shared_ptr<StreamHandle> const& handle)
{
    if (!handle || mpoStore->streams() == nullptr)
        return false;
    Lock lock(*this);
    if (!moNodeInfo.hasStream(handle->id()))
        return false;
    REPOSITORY_TRACE(TraceDebug, << "Found it, delete it");
    if (!takeCopyLocked(copy))
        return false;
    FileNode* node = target(copy);
    node->moNodeInfo.removeStream(*mpoStore->streams(), handle->id());
    return node->writeNodeInfo();
}

// Keeps this node's lock while the copy, if any, is emptied; the copy's own lock is not taken.
bool FileNode::removeStreams(Pointer& copy)
{
    Lock lock(*this);
    if (!takeCopyLocked(copy))
        return false;
    return target(copy)->removeStreamsUnlocked();
}

// For callers that already hold the lock. When there was nothing to remove it returns true without
// writing.
bool FileNode::removeStreamsUnlocked()
{
    if (mpoStore->streams() == nullptr)
        return false;
    if (moNodeInfo.removeStreams(*mpoStore->streams(), muiType != DIRECTORY))
        return writeNodeInfo();
    return true;
}

// Called on target(copy) with the source node's lock held; the caller has checked that the name is
// free. An id of 0 stands for no stream throughout.
std::shared_ptr<StreamHandle> FileNode::createStream(QString const& name, bool dedupAllowed)
{
    Streams* const streams = mpoStore->streams();
    std::uint64_t id = 0;
    // A directory's record names its pages at once (writeNodeInfo): a stream
    // made ahead spares it a checkpoint of its own.
    if (streams != nullptr && muiType == DIRECTORY && moNodeInfo.sameName(name, NodeInfo::DATA))
        id = streams->takeMadeAhead();
    // Serves every other stream, and also a directory's pages when none made ahead was to be had.
    if (id == 0 && streams != nullptr)
        id = streams->newStream();
    if (id == 0) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create stream" << name);
        return {};
    }
    if (!dedupAllowed)
        REPOSITORY_TRACE(TraceVerbose, << "Stream" << name << "flagged for no dedup");
    else
        mpoStore->askDedupLater(id);
    moNodeInfo.addStream(name, id, false, dedupAllowed, false);
    // The entry must be added first, because pages(id) looks up the name in the node info.
    if (!writeNodeInfo(nullptr, pages(id)))
        return {};
    return moNodeInfo.streamHandle(*streams, id);
}

// Refuses an existing name with an empty handle, where openActiveStream would return that stream.
std::shared_ptr<StreamHandle> FileNode::createActiveStream(Pointer& copy, QString const& name, bool dedupAllowed)
{
    if (name.isEmpty())
        return {};
    Lock lock(*this);
    if (moNodeInfo.hasStream(name)) {
        REPOSITORY_TRACE(TraceDebug, << "Stream already exits" << name);
        return {};
    }
    if (!takeCopyLocked(copy))
        return {};
    return target(copy)->createStream(name, dedupAllowed);
}

std::shared_ptr<StreamHandle> FileNode::openActiveStream(Pointer& copy, QString const& name, bool dedupAllowed)
{
    if (name.isEmpty() || mpoStore->streams() == nullptr)
        return {};
    Lock lock(*this);
    // An existing stream is handed out without a copy; the copy is left to the operation that
    // first changes it.
    if (std::shared_ptr<StreamHandle> handle = moNodeInfo.streamHandle(*mpoStore->streams(), name))
        return handle;
    // A missing data stream is not created here; that takes createActiveStream.
    if (moNodeInfo.sameName(name, NodeInfo::DATA)) {
        REPOSITORY_TRACE(TraceDebug, << "Data stream does not exit");
        return {};
    }
    if (!takeCopyLocked(copy))
        return {};
    return target(copy)->createStream(name, dedupAllowed);
}

// Returns the number given to the new link, or 0 on failure. With NEXT_LINK at 2 and one link, the
// words become 3 and 2 and the result is 2. removeLink does not lower NEXT_LINK, so it does not
// free a number for reuse.
std::uint32_t FileNode::addLink(Pointer& copy, bool liveOnly)
{
    Lock lock(*this);
    // A copy is asked for only while NEXT_LINK is 2; at other values an empty slot means the link
    // is counted in this record.
    if (word(mpcRecord, NEXT_LINK) == 2 && !takeCopyLocked(copy))
        return 0;
    FileNode* node = target(copy);
    char* record = node->mpcRecord;
    std::uint32_t const typeWord = word(record, TYPE_WORD);
    if ((typeWord & LIVE_ONLY) != 0 && !liveOnly) {
        REPOSITORY_TRACE(TraceDebug, << "No longer live only");
        setWord(record, TYPE_WORD, typeWord & ~LIVE_ONLY);
        setWord(record, INSTANCE, mpoStore->currentInstance());
    }
    setWord(record, LINK_COUNT, word(record, LINK_COUNT) + 1);
    setWord(record, NEXT_LINK, word(record, NEXT_LINK) + 1);
    REPOSITORY_TRACE(TraceDebug, << "NextLink" << word(record, NEXT_LINK) << "LinkCount" << word(record, LINK_COUNT));
    if (!node->writeRecord())
        return 0;
    return word(record, NEXT_LINK) - 1;
}

// Returns the links left. From 3 it leaves 2 on target(copy); if the copy cannot be made it
// returns the old 3. The last link is taken from this record itself, without a copy.
std::uint32_t FileNode::removeLink(Pointer& copy)
{
    Lock lock(*this);
    std::uint32_t const links = word(mpcRecord, LINK_COUNT);
    if (links <= 1) {
        if (links == 1) {
            setWord(mpcRecord, LINK_COUNT, 0);
            writeRecord();
        }
        return 0;
    }
    if (!takeCopyLocked(copy))
        return links;
    FileNode* node = target(copy);
    setWord(node->mpcRecord, LINK_COUNT, word(node->mpcRecord, LINK_COUNT) - 1);
    node->writeRecord();
    return word(node->mpcRecord, LINK_COUNT);
}

// ---- Without a copy --------------------------------------------------------

void FileNode::closeStream(std::shared_ptr<StreamHandle>& handle)
{
    // Only lets go of the caller's pointer; record and node info stay as they are. A handle whose
    // stream the node no longer names is left with the caller.
    Lock lock(*this);
    if (handle && moNodeInfo.hasStream(handle->id()))
        handle.reset();
}

void FileNode::addVersion()
{
    Lock lock(*this);
    setWord(mpcRecord, VERSION_COUNT, versionCount() + 1);
    // The mark outlasts the count: after one addVersion and one releaseVersion the count is 0
    // again but the mark is still 1.
    mpcRecord[VERSION_MARK] = 1;
    writeRecord();
}

void FileNode::addReference()
{
    Lock lock(*this);
    setWord(mpcRecord, REFERENCE_COUNT, referenceCount() + 1);
    writeRecord();
}

void FileNode::releaseVersion()
{
    Lock lock(*this);
    std::uint32_t const versions = versionCount();
    // Stops the unsigned count from wrapping: 0 - 1 would be 0xFFFFFFFF, and the destructor would
    // take the node for one still in use.
    if (versions == 0) {
        storeLog(eLogLevelFailure, QStringLiteral("Request to release a version that nolonger exists"));
        return;
    }
    setWord(mpcRecord, VERSION_COUNT, versions - 1);
    if (versions == 1)
        mpcRecord[VERSION_MARK] = 1;
    writeRecord();
}

void FileNode::releaseReference()
{
    Lock lock(*this);
    std::uint32_t const references = referenceCount();
    if (references == 0) {
        storeLog(eLogLevelFailure, QStringLiteral("Request to release a version that nolonger exists"));
        return;
    }
    // Only the count changes here, even when it reaches 0; the streams are dropped by the
    // destructor, once the last pointer to the node goes.
    setWord(mpcRecord, REFERENCE_COUNT, references - 1);
    writeRecord();
}

void FileNode::keepRecord()
{
    Lock lock(*this);
    // Held in memory only: it makes the destructor leave the streams alone and is passed to the
    // store when the record is released.
    mbKeepRecord = true;
}

bool FileNode::dedup(Quarn::ChildManager& thread, Quarn::Buffer& buffer)
{
    QList<std::uint64_t> ids;
    {
        // The ids are copied under the lock and worked through without it, so the node stays
        // usable meanwhile. Streams added after this point are not visited, and one removed since
        // may still be passed to dedupStream.
        Lock lock(*this);
        ids = moNodeInfo.streamIds();
    }
    for (std::uint64_t const id : ids) {
        // Checked before each stream, so a store about to be deleted stops the work between two
        // streams rather than after the last.
        if (mpoStore->isMarkedForDeletion())
            return false;
        if (!mpoStore->dedupStream(thread, id, buffer))
            return false;
    }
    return true;
}
