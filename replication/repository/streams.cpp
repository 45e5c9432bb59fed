/*
 * Keeps the repository's streams on disk, each as one node that holds an id, a user count, a
 * digest and a record rooting a tree of reference-counted blocks. Changes run inside an Operation
 * and gather in one journal batch. A checkpoint shuts a gate, waits for running operations to end,
 * commits the block counts and then the journal, and only afterwards carries out the deferred
 * releases. Streams with equal content share one tree through the dedup tree, which counts the
 * streams using each key. Where locks nest, the order is dedup, table, node, journal, and an
 * Operation is opened before them.
 */
#include "replication/repository/streams.h"

#include "replication/repository/cleanup.h"
#include "replication/repository/streamscheck.h"
#include "replication/repository/streamstrace.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/convertabledatasize.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/legacyhash.h"
#include "baselibrary/log.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/sha1.h"

#include "platform/fileapi.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <thread>

using Quarn::BPlusTree;
using Quarn::XmlList;

// apply() reads pending records by StreamInfo's constants and hands their bytes to Cleanup's
// functions at Cleanup's offsets. If the two sets drifted apart, records would be sorted or cut
// wrongly, so the build stops instead.
static_assert(StreamInfo::CLEANUP_DELETE_STREAM == Cleanup::KIND_DELETE_STREAM &&
                  StreamInfo::CLEANUP_STREAM_DATA == Cleanup::KIND_DELETE_INFO &&
                  StreamInfo::CLEANUP_HEADER_SIZE == Cleanup::HEADER_SIZE,
              "the stream store's clean-up records are the clean-up thread's");

namespace {

char const NODE_LOCK[] = "============ Lock Streams Nodes =============";
char const NODE_UNLOCK[] = "+++++++++++ Unlock Streams Nodes ++++++++++++";
char const TABLE_LOCK[] = "=========== Lock Open Stream Hash ===========";
char const TABLE_UNLOCK[] = "++++++++++ Unlock Open Stream Hash ++++++++++";
char const DEDUP_LOCK[] = "============ Lock Dedup Tree ============";
char const DEDUP_UNLOCK[] = "+++++++++++ Unlock Dedup Tree +++++++++++";

QString const STREAMS_CONFIGURATION = QStringLiteral("StreamsConfiguration");
QString const REPOSITORY_LOG = QStringLiteral("Repository");

// Written into the node file's header by releaseStreamData() and compared again after a restart.
// It is part of the disk format: with another value an existing mark would go unrecognised and its
// records would be released a second time.
constexpr std::uint32_t MARK_STREAM_DATA = 2;
// Bytes read at a time by dedupStream() when its caller brings no buffer.
constexpr unsigned DEFAULT_DEDUP_CHUNK = 65536;

// An empty list gives false. The sets passed in are guarded by moFreshLock, which both callers
// hold across the call.
bool holdsAny(std::unordered_set<std::uint64_t> const& streams, QList<std::uint64_t> const& streamIds)
{
    return std::any_of(streamIds.begin(), streamIds.end(),
                       [&](std::uint64_t const id) { return streams.count(id) != 0; });
}

// The stream store whose operation the calling thread is inside, if any.
thread_local Streams* gOperationStreams = nullptr;

// Nanoseconds on the steady clock, so that setting the system time neither brings a checkpoint
// forward nor holds it back. The value only means something when compared with another from the
// same process.
std::int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fields on disk are little-endian whatever the host is, and the address need not be aligned.
std::uint64_t get64(char const* at)
{
    return qFromLittleEndian<quint64>(at);
}

void put64(char* at, std::uint64_t value)
{
    qToLittleEndian<quint64>(value, at);
}

// mkpath() also succeeds for a directory that already exists, so reopening a store passes here as
// well. An empty path is refused.
bool makeDirectory(QString const& path)
{
    if (path.isEmpty() || !QDir().mkpath(path)) {
        STREAMS_TRACE(TraceAlways, << "Failed to create stream directory" << path);
        return false;
    }
    return true;
}

QString dataSizeText(std::uint64_t bytes)
{
    return Quarn::ConvertableDataSize::normalised(bytes);
}

void logRefusal(QString const& directory, QStringList const& missing)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(REPOSITORY_LOG, eLogLevelFailure, Quarn::Log::Attributes())
        << QStringLiteral("The repository's stream store in %1s is incomplete (missing %2s); it was left as it is "
                          "and not opened")
        << directory << missing.join(QStringLiteral(", "));
    log->sendMessage();
}

// Creating or removing a file changes its directory, and that change needs its own sync to last.
// The error code is dropped; callers learn only whether it worked.
bool syncDirectoryOf(QString const& path)
{
    unsigned error = 0;
    return Quarn::Platform::syncDirectoryOf(path, error);
}

void logUnreclaimed(QString const& directory, qsizetype problems)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(REPOSITORY_LOG, eLogLevelFailure, Quarn::Log::Attributes())
        << QStringLiteral("The repository's stream store in %1s was not closed cleanly and has %2s problems; its "
                          "leaked blocks were not reclaimed: run repositorycheck")
        << directory << QString::number(problems);
    log->sendMessage();
}

// The streams journal of a store whose checkpoint failed, with the files
// that write through it, kept open until the process ends (see Streams).
struct AbandonedS {
    // close() fills this struct by position, so the order of the fields has to match the list in
    // its braces.
    std::shared_ptr<SharedJournal> mpoJournal;
    std::shared_ptr<RefCountedBlocks> mpoIndirect;
    std::unique_ptr<Quarn::Blocks> mpoNodes;
    Quarn::BPlusTree moDedupTree;
};

// Takes ownership for the rest of the process. It is a list because a process may have more than
// one store whose checkpoint failed.
void keepUntilExit(std::unique_ptr<AbandonedS> files)
{
    static std::mutex lock;
    // Never destroyed: exit must not close them either.
    static auto* const kept = new std::vector<std::unique_ptr<AbandonedS>>();
    std::lock_guard<std::mutex> guard(lock);
    kept->push_back(std::move(files));
}

} // namespace

// ---- Dedup key -------------------------------------------------------------

Streams::DedupKey::DedupKey() : mtHash{0, 0}
{
    // Bytes that a constructor does not set must be equal in equal keys, since keys are compared
    // and hashed as raw bytes. The other constructors therefore all start from this one.
    std::memset(macBytes, 0, SIZE);
}

Streams::DedupKey::DedupKey(BPlusTree::KeyData const& stored) : DedupKey()
{
    restore(stored);
}

// Builds a key to search with: the length in bytes 0 to 7, the kind in 8 to 11 and the digest from
// 12. The digest bytes stay zero for another kind or a null digest. The hash is taken over the
// key's own bytes, because hashOf() reads DIGEST_SIZE bytes while only SHA1_SIZE are copied from
// the caller.
Streams::DedupKey::DedupKey(std::uint64_t length, std::uint32_t kind, unsigned char const* digest) : DedupKey()
{
    qToLittleEndian<quint64>(length, macBytes);
    qToLittleEndian<quint32>(kind, macBytes + 8);
    if (kind == StreamHandle::eRepDigestSha1 && digest != nullptr)
        std::memcpy(macBytes + 12, digest, StreamHandle::SHA1_SIZE);
    setHash(BPlusTree::KeyHash{hashOf(length, macBytes + 12), 0});
}

// Mixes the length into the folded digest. A length of 0x80000000 gives 1 from the shift and
// 0x80000000 from the low half, so the digest's hash is XORed with 0x80000001. The result is
// stored with each key, so a different formula would no longer match the keys already in a tree.
std::uint32_t Streams::DedupKey::hashOf(std::uint64_t length, unsigned char const* digest)
{
    std::uint32_t const folded = Quarn::legacyHash(digest, StreamHandle::DIGEST_SIZE);
    return static_cast<std::uint32_t>(length >> 31) ^ static_cast<std::uint32_t>(length) ^ folded;
}

// The hash exists twice, in mtHash and in the bytes that save() copies out. Both have to change
// together, or a key would come back from disk with another hash.
void Streams::DedupKey::setHash(BPlusTree::KeyHash const& hash)
{
    mtHash = hash;
    qToLittleEndian<quint32>(hash.hash, macBytes + HASH);
    qToLittleEndian<quint32>(hash.sequence, macBytes + HASH + 4);
}

// A larger buffer is accepted and only its first SIZE bytes are written, whereas restore() insists
// on exactly SIZE.
bool Streams::DedupKey::save(BPlusTree::KeyData const& data)
{
    if (data.data == nullptr || data.size < SIZE)
        return false;
    std::memcpy(data.data, macBytes, SIZE);
    return true;
}

// On data of the wrong size the key is cleared completely, so nothing of its earlier content can
// be mistaken for what was read.
bool Streams::DedupKey::restore(BPlusTree::KeyData const& data)
{
    if (data.data == nullptr || data.size != SIZE) {
        std::memset(macBytes, 0, SIZE);
        mtHash = BPlusTree::KeyHash{0, 0};
        return false;
    }
    std::memcpy(macBytes, data.data, SIZE);
    mtHash = BPlusTree::KeyHash{qFromLittleEndian<quint32>(macBytes + HASH),
                                qFromLittleEndian<quint32>(macBytes + HASH + 4)};
    return true;
}

// Only the first IDENTITY_SIZE bytes count. A key built for a search has no record and no stream
// count yet, so comparing the whole key would never match a stored one.
bool Streams::DedupKey::equal(BPlusTree::KeyData const& data) const
{
    return data.data != nullptr && data.size == SIZE && std::memcmp(data.data, macBytes, IDENTITY_SIZE) == 0;
}

void Streams::DedupKey::display(BPlusTree::KeyData const&) const {}

std::uint64_t Streams::DedupKey::length() const
{
    return qFromLittleEndian<quint64>(macBytes);
}

std::uint32_t Streams::DedupKey::count() const
{
    return qFromLittleEndian<quint32>(macBytes + COUNT);
}

// Changes the key in memory only; the new count reaches the tree through treeInsert() or
// treeUpdate().
void Streams::DedupKey::setCount(std::uint32_t count)
{
    qToLittleEndian<quint32>(count, macBytes + COUNT);
}

// ---- Configuration and opening --------------------------------------------

Streams::ConfigurationS Streams::mtSettings;

// Fills a fresh set of defaults and then replaces the shared settings whole, so a value or group
// that is missing falls back to its default and not to an earlier configuration. The cache and
// grow sizes are read while a store is constructed, so this has to run before that.
void Streams::configuration(XmlList const& repositoryConfiguration)
{
    ConfigurationS settings;
    XmlList group;
    if (repositoryConfiguration.get(group, STREAMS_CONFIGURATION)) {
        group.get(settings.muiDataGrowSize, QStringLiteral("DataGrowSize"));
        group.get(settings.mbDataRandomAccess, QStringLiteral("DataRandomAccess"));
        group.get(settings.muiNodeCacheSize, QStringLiteral("NodeCacheSize"));
        group.get(settings.muiNodeGrowSize, QStringLiteral("NodeGrowSize"));
        group.get(settings.mbNodeRandomAccess, QStringLiteral("NodeRandomAccess"));
        group.get(settings.muiDedupCacheSize, QStringLiteral("DedupCacheSize"));
        group.get(settings.muiReferenceCountCacheSize, QStringLiteral("ReferenceCountCacheSize"));
        group.get(settings.muiReferenceIndirectBlockCacheSize, QStringLiteral("ReferenceIndirectBlockCacheSize"));
    }
    mtSettings = settings;
}

Streams::Streams() : Streams(Quarn::FixedPath::repositoryStreams(), Quarn::FixedPath::repositoryStreamData()) {}

// Failure to open does not throw: mbValid stays false and msOpenFailure says why. The node file is
// owned through a pointer so that close() can hand it to keepUntilExit() instead of closing it.
Streams::Streams(QString const& streamsDirectory, QString const& dataDirectory)
    : msStreams(streamsDirectory), msData(dataDirectory), mbValid(false), mbLeftOpen(false), mbFailed(false),
      mbShuttingDown(false),
      mbFrozen(false), muiInstance(0), mpoNodeFile(std::make_unique<Quarn::Blocks>(mtSettings.muiNodeCacheSize)),
      moNodes(*mpoNodeFile), mpcHeader(nullptr),
      mbCleanupStarted(false), moDedupTree(mtSettings.muiDedupCacheSize), muiActive(0), mbClosing(false),
      muiChanges(0), mlLastCheckpoint(steadyNow()), mbWork(false), mbIdleStop(false)
{
    STREAMS_TRACE_IN(<< "Streams" << streamsDirectory << dataDirectory);
    open();
    STREAMS_TRACE_OUT(<< "Streams" << mbValid);
}

// Works through directories, completeness check, queues, journal, files, header and open mark, and
// sets mbValid last. Each failure returns early, so a store that got only part of the way is never
// taken for a usable one, and close() copes with whatever was opened by then.
void Streams::open()
{
    if (!makeDirectory(msStreams) || !makeDirectory(msData)) {
        msOpenFailure = QStringLiteral("Cannot make the directories %1 and %2").arg(msStreams, msData);
        return;
    }
    QDir const streams(msStreams);
    QDir const data(msData);
    QString const dataPath = data.filePath(DATA);
    QString const indirectPath = streams.filePath(INDIRECT_DATA);
    QString const nodesPath = streams.filePath(NODES);
    QString const treePath = streams.filePath(DEDUP_TREE);

    // A store is created only where none of its files is; where some are
    // missing (a damaged store, or a directory that is not the one it was
    // made in), nothing is touched.
    QStringList const files = {dataPath + QStringLiteral(".blocks"), dataPath + QStringLiteral(".refs"),
                               dataPath + QStringLiteral(".free"), indirectPath + QStringLiteral(".blocks"),
                               indirectPath + QStringLiteral(".blocks.free"), indirectPath + QStringLiteral(".refs"),
                               nodesPath, nodesPath + QStringLiteral(".free"), treePath};
    QStringList missing;
    for (QString const& file : files) {
        if (!QFileInfo::exists(file))
            missing << file;
    }
    // Nine files are looked for. All nine missing means a new store, none missing means an
    // existing one, and anything between, say three missing, is refused below without touching the
    // rest.
    bool const fresh = missing.size() == files.size();
    if (!fresh && !missing.isEmpty()) {
        STREAMS_TRACE(TraceAlways, << "Stream store incomplete, not opened:" << missing.join(QStringLiteral(" ")));
        logRefusal(msStreams, missing);
        msOpenFailure = QStringLiteral("The stream store in %1 is incomplete, missing %2")
                            .arg(msStreams, missing.join(QStringLiteral(" ")));
        return;
    }
    QString const cleanupBase = streams.filePath(CLEANUP_QUEUE);
    QString const dedupBase = streams.filePath(DEDUP_QUEUE);
    QString const journalPath = streams.filePath(JOURNAL);
    if (fresh) {
        // Whatever is left of an earlier store's queues and journals names
        // streams and blocks that no longer exist.
        Quarn::PagedQueue::discard(cleanupBase);
        Quarn::PagedQueue::discard(dedupBase);
        QFile::remove(journalPath);
        QFile::remove(dataPath + QStringLiteral(".journal"));
    }
    mpoCleanupQueue = std::make_shared<Quarn::PagedQueue>(cleanupBase, CLEANUP_PAGE_SIZE, CLEANUP_POLL_INTERVAL);
    mpoDedupQueue = std::make_shared<Quarn::PagedQueue>(dedupBase, DEDUP_PAGE_SIZE, DEDUP_POLL_INTERVAL);
    if (!*mpoCleanupQueue || !*mpoDedupQueue) {
        STREAMS_TRACE(TraceAlways, << "Failed to open the stream store's queues in" << msStreams);
        msOpenFailure = QStringLiteral("Failed to open the stream store's queues in %1").arg(msStreams);
        return;
    }

    ConfigurationS const& settings = mtSettings;
    Quarn::RawFile::Mode const nodeMode =
        settings.mbNodeRandomAccess ? Quarn::RawFile::eReadWriteRandom : Quarn::RawFile::eReadWrite;
    mpoJournal = std::make_shared<SharedJournal>();
    mpoJournal->mpoJournal = std::make_shared<Quarn::BlocksJournal>();
    mpoData = std::make_shared<RawRefCountedBlocks>(settings.muiReferenceCountCacheSize);
    mpoIndirect = std::make_shared<RefCountedBlocks>(settings.muiReferenceIndirectBlockCacheSize,
                                                     settings.muiReferenceCountCacheSize, mpoJournal);
    std::unique_lock<std::mutex> journal(mpoJournal->moLock);
    // The journal is opened before the files that write through it. Its lock is dropped again
    // before mpoIndirect is opened or created, because that object was given the same
    // SharedJournal, lock included.
    if (!mpoJournal->mpoJournal->open(journalPath)) {
        STREAMS_TRACE(TraceAlways, << "Failed to open stream node files" << journalPath);
        msOpenFailure = QStringLiteral("Failed to open stream node files %1").arg(journalPath);
        return;
    }
    journal.unlock();

    if (!fresh) {
        if (!mpoData->open(dataPath, settings.muiDataGrowSize, settings.mbDataRandomAccess)) {
            STREAMS_TRACE(TraceAlways, << "Failed to open stream data files" << dataPath);
            msOpenFailure = QStringLiteral("Failed to open stream data files %1").arg(dataPath);
            return;
        }
        if (!mpoIndirect->open(indirectPath)) {
            STREAMS_TRACE(TraceAlways, << "Failed to open stream node files" << indirectPath);
            msOpenFailure = QStringLiteral("Failed to open stream node files %1").arg(indirectPath);
            return;
        }
        journal.lock();
        if (!moNodes.open(nodesPath, settings.muiNodeGrowSize, nodeMode, mpoJournal->mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to open stream node files" << nodesPath);
            msOpenFailure = QStringLiteral("Failed to open stream node files %1").arg(nodesPath);
            return;
        }
        if (!moDedupTree.open(treePath, mpoJournal->mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to open dedup tree" << treePath);
            msOpenFailure = QStringLiteral("Failed to open dedup tree %1").arg(treePath);
            return;
        }
        // Nodes are read at fixed offsets within NODE_SIZE bytes, so a file made with another
        // block size cannot be used.
        if (moNodes.blockSize() != StreamHandle::NODE_SIZE) {
            STREAMS_TRACE(TraceAlways, << "Failed to open stream node files" << nodesPath << moNodes.blockSize());
            msOpenFailure = QStringLiteral("Failed to open stream node files %1").arg(nodesPath);
            return;
        }
        // The first block is the store's header. The pointer is held for as long as the store is
        // open, and close() gives the block back before the node file closes.
        mpcHeader = static_cast<char*>(moNodes.getBlock(moNodes.firstBlock()));
        if (mpcHeader == nullptr) {
            STREAMS_TRACE(TraceAlways, << "Failed to open stream node files" << nodesPath);
            msOpenFailure = QStringLiteral("Failed to open stream node files %1").arg(nodesPath);
            return;
        }
    } else {
        if (!mpoData->create(dataPath, BLOCK_SIZE, BLOCK_BITS, settings.muiDataGrowSize,
                             settings.mbDataRandomAccess) ||
            !mpoIndirect->create(indirectPath, BLOCK_SIZE, BLOCK_BITS)) {
            STREAMS_TRACE(TraceAlways, << "Failed to create stream data files" << dataPath << indirectPath);
            msOpenFailure = QStringLiteral("Failed to create stream data files %1").arg(dataPath);
            return;
        }
        journal.lock();
        if (!moNodes.create(nodesPath, StreamHandle::NODE_SIZE, NODE_BITS, settings.muiNodeGrowSize, nodeMode,
                            mpoJournal->mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to create stream node files" << nodesPath);
            msOpenFailure = QStringLiteral("Failed to create stream node files %1").arg(nodesPath);
            return;
        }
        if (!moDedupTree.create(treePath, DEDUP_NODE_SIZE, mpoJournal->mpoJournal)) {
            STREAMS_TRACE(TraceAlways, << "Failed to create dedup tree" << treePath);
            msOpenFailure = QStringLiteral("Failed to create dedup tree %1").arg(treePath);
            return;
        }
        std::uint64_t first = 0;
        mpcHeader = static_cast<char*>(moNodes.newBlock(first));
        // A later opening looks for the header at firstBlock(), so a new file in which the first
        // allocation lands elsewhere is unusable.
        if (mpcHeader == nullptr || first != moNodes.firstBlock()) {
            STREAMS_TRACE(TraceAlways, << "Incorrect first block" << first);
            msOpenFailure = QStringLiteral("Cannot make the first node of %1").arg(nodesPath);
            return;
        }
        // Zeroes make every dedup counter start at 0 and leave no release mark, as a kind of 0
        // differs from MARK_STREAM_DATA.
        std::memset(mpcHeader, 0, StreamHandle::NODE_SIZE);
        // The empty header is flushed before begin() opens the first batch, so the new files have
        // a readable header even if no checkpoint ever follows.
        if (!moNodes.updateBlock(mpcHeader) || !mpoJournal->mpoJournal->flush()) {
            STREAMS_TRACE(TraceAlways, << "Failed to create stream node files" << nodesPath);
            msOpenFailure = QStringLiteral("Failed to create stream node files %1").arg(nodesPath);
            return;
        }
    }
    muiInstance = qFromLittleEndian<quint32>(mpcHeader + HEADER_INSTANCE);
    STREAMS_TRACE(TraceNormal, << "Instance" << muiInstance);
    // From here on the streams journal collects one batch between checkpoints.
    mpoJournal->mpoJournal->begin();
    journal.unlock();
    if (!StreamInfo::initialise(mtContext, mpoCleanupQueue, mpoData, mpoIndirect, StreamHandle::RECORD_SIZE)) {
        msOpenFailure = QStringLiteral("Cannot read the stream store's blocks");
        return;
    }
    // The mark is on the disk before anything changes.
    QString const mark = streams.filePath(OPEN_MARK);
    // Looked at before the mark is written anew just below. close() removes the mark as its last
    // step, so finding one means the previous run did not get that far. A mark beside a store that
    // has just been created says nothing about it and is ignored.
    mbLeftOpen.store(!fresh && QFileInfo::exists(mark));
    if (mbLeftOpen.load())
        STREAMS_TRACE(TraceAlways, << "The stream store was not closed cleanly");
    // The directory is synced as well as the file, because a synced file may still be missing
    // after a power loss if its name was not written out.
    Quarn::RawFile marker;
    if (!marker.create(mark, Quarn::RawFile::eReadWrite) || !marker.sync() || !marker.close() ||
        !syncDirectoryOf(mark)) {
        STREAMS_TRACE(TraceAlways, << "Failed to write" << mark);
        msOpenFailure = QStringLiteral("Failed to write %1").arg(mark);
        return;
    }
    mbValid = true;
}

// Repairs the counts after an unclean stop by comparing the files with what the given stores'
// records name. Returns 0 when there is nothing to do, -1 when the check or a checkpoint failed,
// otherwise the number of blocks and streams put right. After -1 mbLeftOpen stays set, so a later
// call tries again.
int Streams::reclaimLeaks(QStringList const& storeDirectories)
{
    if (!mbLeftOpen.load() || !isValid())
        return 0;
    // Nothing is changed while the files are read: they hold what the last
    // checkpoint and the opening's replays wrote.
    if (!checkpoint())
        return -1;
    // The check opens the files by path and sees only what is on disk, which is why the checkpoint
    // above has to come first.
    StreamsCheck::ReportS report;
    bool const read = StreamsCheck(msStreams, msData, storeDirectories).run(report);
    // Users that copies went ahead of come first, whatever else was found:
    // a raise is never unsafe, and a stream left short would be deleted
    // under a record that names it once its other records drop it.
    int raised = 0;
    for (StreamsCheck::ExcessS const& shortfall : report.mtUserShortfall) {
        std::shared_ptr<StreamHandle> const stream = handle(shortfall.mulBlock, true);
        if (!stream) {
            STREAMS_TRACE(TraceAlways, << "Stream" << Quarn::hex << shortfall.mulBlock
                                       << "could not be opened to raise its users");
            continue;
        }
        // One call for each missing user: a stream short by 3 gets three references but adds only
        // 1 to the number of raised streams.
        for (std::uint32_t i = 0; i < shortfall.muiExcess; ++i)
            stream->addReference();
        ++raised;
    }
    if (raised != 0) {
        STREAMS_TRACE(TraceAlways, << "Streams whose users were raised after an unclean stop:" << raised);
        if (!checkpoint())
            return -1;
    }
    // The raises above stand even when the report lists problems. Lowering counts is different: on
    // a doubtful report it could free blocks that are still in use, so nothing is given back then.
    if (!read || !report.ok()) {
        STREAMS_TRACE(TraceAlways, << "The stream store's leaks are not reclaimed:"
                                   << (report.mtProblems.isEmpty() ? QString() : report.mtProblems.first()));
        logUnreclaimed(msStreams, report.mtProblems.size());
        return -1;
    }
    int reclaimed = 0;
    {
        // One operation spans the whole loop, so no checkpoint can write out half of these
        // corrections to the data file.
        Operation operation(*this);
        // Blocks the data file grew by before a kill, not yet listed as
        // free by a checkpoint, go on the free list.
        for (std::uint64_t const position : report.mtDataUnlisted)
            reclaimed += mpoData->giveBack(position) ? 1 : 0;
        for (StreamsCheck::ExcessS const& excess : report.mtDataExcess) {
            for (std::uint32_t i = 0; i < excess.muiExcess; ++i)
                mpoData->freeBlock(excess.mulBlock);
            ++reclaimed;
        }
    }
    for (StreamsCheck::ExcessS const& excess : report.mtIndirectExcess) {
        // Each indirect block gets an operation of its own, which lets a checkpoint that falls due
        // run between two blocks and not only after the last.
        Operation operation(*this);
        for (std::uint32_t i = 0; i < excess.muiExcess; ++i)
            mpoIndirect->dropBlock(excess.mulBlock, nullptr);
        ++reclaimed;
    }
    // A stream whose users no record accounts for loses them; one left with
    // none goes the way of any stream whose last user is gone, its blocks
    // with it once its node's removal is on disk.
    for (StreamsCheck::ExcessS const& excess : report.mtUserExcess) {
        // A stream may be gone by now, which is no error here; hence the permission for an invalid
        // id. The handle is released at the end of each pass, and with no users left that is what
        // starts the deletion.
        std::shared_ptr<StreamHandle> const stream = handle(excess.mulBlock, true);
        if (!stream)
            continue;
        for (std::uint32_t i = 0; i < excess.muiExcess; ++i)
            stream->dropReference();
        ++reclaimed;
    }
    noteChanges(1);
    if (!checkpoint())
        return -1;
    STREAMS_TRACE(TraceAlways, << "Blocks given back after an unclean stop:" << reclaimed);
    // Added after the trace, so the trace speaks of blocks and streams given back while the caller
    // gets both kinds of repair: 2 raised and 3 given back are traced as 3 and returned as 5.
    reclaimed += raised;
    mbLeftOpen.store(false);
    return reclaimed;
}

// If close() was already called, mbValid is false and this second run skips the last checkpoint
// and the removal of the mark.
Streams::~Streams()
{
    STREAMS_TRACE(TraceDebug, << "Streams Destructor");
    close();
}

void Streams::close()
{
    // The idle thread runs checkpoints on the very files closed below, so it has to be joined
    // before anything else happens.
    stopIdleCheckpoints();
    if (mbValid && !mbFailed.load()) {
        std::deque<std::pair<std::uint64_t, std::uint64_t>> ahead;
        {
            std::lock_guard<std::mutex> lock(moAheadLock);
            // The list is taken out whole so that the streams are dropped without moAheadLock, as
            // opening and releasing handles takes several other locks. Nobody was given these
            // streams, so their single user goes and their nodes are freed.
            ahead.swap(mtMadeAhead);
        }
        for (auto const& [id, made] : ahead) {
            if (std::shared_ptr<StreamHandle> const stream = handle(id, true))
                stream->dropReference();
        }
        {
            TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
            std::lock_guard<std::mutex> pending(moPendingLock);
            // Streams released while shutting down are deleted after the next
            // start, unless a sink keeps them across it.
            for (std::uint64_t const id : mtPendingDeletes) {
                // keep() put this stream's id here: its node stays although it has no users.
                if (mtKeep.count(id) != 0)
                    continue;
                // The kind is at byte 0, the id at byte 8 and the bytes between are zero. The
                // records have to be in mtPending before the checkpoint below, since apply() sends
                // only what that checkpoint picked up.
                QByteArray record(16, '\0');
                qToLittleEndian<quint32>(StreamInfo::CLEANUP_DELETE_STREAM, record.data());
                qToLittleEndian<quint64>(id, record.data() + 8);
                mtPending.mtRecords.push_back(record);
            }
            mtPendingDeletes.clear();
        }
        checkpoint();
    }
    {
        std::lock_guard<std::mutex> open(moTableLock);
        if (!mtOpenStreams.empty())
            STREAMS_TRACE(TraceAlways, << "Stream store closed with" << mtOpenStreams.size() << "open streams");
    }
    // Counts go out before the files that name them.
    if (mpoData)
        mpoData->close();
    if (mbFailed.load()) {
        // Closing a file of the streams journal would commit the failed
        // checkpoint's batch, whose counts in the data file may be lost.
        STREAMS_TRACE(TraceAlways, << "The stream store's files stay open after its failed checkpoint");
        mpcHeader = nullptr;
        keepUntilExit(std::unique_ptr<AbandonedS>(
            new AbandonedS{std::move(mpoJournal), std::move(mpoIndirect), std::move(mpoNodeFile), moDedupTree}));
    } else if (mpoJournal) {
        std::unique_lock<std::mutex> journal(mpoJournal->moLock);
        // The header block must go back while its file is still open.
        if (mpcHeader != nullptr)
            moNodes.returnBlock(mpcHeader, false);
        mpcHeader = nullptr;
        journal.unlock();
        if (mpoIndirect && *mpoIndirect)
            mpoIndirect->close();
        journal.lock();
        if (moDedupTree)
            moDedupTree.close();
        if (moNodes)
            moNodes.close();
        if (mpoJournal->mpoJournal) {
            // open() began a batch that normally still runs here. The journal is closed only once
            // it is out of every batch, after the files that write through it.
            while (mpoJournal->mpoJournal->inBatch())
                mpoJournal->mpoJournal->end();
            mpoJournal->mpoJournal->close();
        }
    }
    // Closed cleanly: whatever was written is in the files, and the next
    // opening needs no recount.
    if (mbValid && !mbFailed.load()) {
        // Reached only after the files are closed. When a checkpoint has failed the mark stays, so
        // the next opening sets mbLeftOpen and reclaimLeaks() will look for blocks that nobody
        // names.
        QString const mark = QDir(msStreams).filePath(OPEN_MARK);
        if (QFile::remove(mark))
            syncDirectoryOf(mark);
    }
    mbValid = false;
}

// ---- Threads, gate and checkpoints -----------------------------------------

void Streams::beginThread()
{
    // A thread that reads or writes stream data calls this first and endThread() before it ends,
    // as the idle thread does. The access mode is the one the data file was opened with.
    if (mpoData)
        mpoData->beginThread(mtSettings.mbDataRandomAccess ? Quarn::RawFile::eReadWriteRandom
                                                           : Quarn::RawFile::eReadWrite);
}

void Streams::endThread()
{
    if (mpoData)
        mpoData->endThread();
}

// Holds the checkpoint gate open while it lives. A nested operation on the same store must not
// wait here: the checkpoint that closed the gate is itself waiting for the outer operation to end,
// and neither would move again. An operation on a different store does wait, and remembers the
// outer one to restore it later.
Streams::Operation::Operation(Streams& streams)
    : moStreams(streams), mpoOuter(gOperationStreams), mbNested(gOperationStreams == &streams)
{
    if (mbNested)
        return;
    std::unique_lock<std::mutex> gate(streams.moGateLock);
    streams.moGateChanged.wait(gate, [&streams] { return !streams.mbClosing; });
    ++streams.muiActive;
    gOperationStreams = &streams;
}

// The operation leaves the gate first and only then looks for a due checkpoint, because a
// checkpoint waits until muiActive is 0 and would otherwise wait for its own thread.
Streams::Operation::~Operation()
{
    if (mbNested)
        return;
    gOperationStreams = mpoOuter;
    {
        std::lock_guard<std::mutex> gate(moStreams.moGateLock);
        // Only a checkpoint waits for the count to fall, and it needs 0, so other values wake
        // nobody.
        if (--moStreams.muiActive == 0)
            moStreams.moGateChanged.notify_all();
    }
    if (moStreams.checkpointDue())
        moStreams.checkpointIfDue();
}

// Feeds both tests of checkpointDue(): the number of changes brings on an early checkpoint, and
// mbWork lets even a single change be written once the interval has passed.
void Streams::noteChanges(unsigned changes)
{
    muiChanges.fetch_add(changes);
    mbWork.store(true);
}

// Hands over work that may only happen after the next commit. Call it inside the operation that
// made the change: the checkpoint takes the list while the gate is shut, so a release then never
// gets ahead of the batch that removes the block's last name. The list passed in is moved from.
void Streams::defer(StreamInfo::PendingS& pending, unsigned changes)
{
    if (!pending.empty()) {
        std::lock_guard<std::mutex> guard(moPendingLock);
        mtPending.append(std::move(pending));
    }
    noteChanges(changes);
}

// Many changes make a checkpoint due at once, few only after CHECKPOINT_INTERVAL. Without any
// change it is not due however much time passes, so an unused store writes nothing.
bool Streams::checkpointDue() const
{
    if (muiChanges.load() >= CHECKPOINT_CHANGES)
        return true;
    return mbWork.load() &&
           steadyNow() - mlLastCheckpoint.load() >=
               std::chrono::duration_cast<std::chrono::nanoseconds>(CHECKPOINT_INTERVAL).count();
}

// Block counts go first, then the nodes and dedup keys that name the blocks. If the process stops
// between the two, some counts are too high, which is a leak that reclaimLeaks() can find. In the
// other order a node could name a block that the disk still counts as free.
bool Streams::commit()
{
    if (!mpoData->commit())
        return false;
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    return mpoJournal->mpoJournal->flush();
}

// Returns true once the changes made before the call are on disk, except inside an operation.
// After a failed checkpoint it keeps returning false.
bool Streams::checkpoint()
{
    if (!mbValid || mbFailed.load())
        return false;
    if (gOperationStreams == this) {
        // Inside an operation: the gate cannot close under it; the operation
        // runs the checkpoint when it ends.
        muiChanges.store(CHECKPOINT_CHANGES);
        // True here means only that a checkpoint is now due. Code that needs its changes on disk
        // before it goes on, such as settle(), must not rely on this from inside an operation.
        return true;
    }
    // A caller may rely on its own changes being on disk once this returns:
    // a checkpoint already under way may have written its batch before them,
    // so this one waits for it and then writes its own.
    std::unique_lock<std::mutex> serial(moCheckpointLock);
    return checkpointLocked();
}

void Streams::checkpointIfDue()
{
    // Another thread's checkpoint under way will be followed by the next due
    // one (at an operation's end or by the idle look); what this operation
    // left waits in the pending list until then. A frozen store writes
    // nothing until it is thawed: freezing wrote everything out first.
    if (isFrozen())
        return;
    std::unique_lock<std::mutex> serial(moCheckpointLock, std::try_to_lock);
    // Asked again under the lock, because another thread may have completed a checkpoint between
    // the caller's look and this one.
    if (serial.owns_lock() && checkpointDue())
        checkpointLocked();
}

// The caller holds moCheckpointLock. With the gate shut it takes the pending work and commits;
// with the gate open again it carries that work out.
bool Streams::checkpointLocked()
{
    if (!mbValid || mbFailed.load())
        return false;
    StreamInfo::PendingS work;
    bool committed = false;
    {
        std::unique_lock<std::mutex> gate(moGateLock);
        // Set before waiting so that no new operation can start; otherwise a steady stream of them
        // could keep muiActive above 0 for good.
        mbClosing = true;
        moGateChanged.wait(gate, [this] { return muiActive == 0; });
        {
            std::lock_guard<std::mutex> guard(moPendingLock);
            work.append(std::move(mtPending));
        }
        // Reset while no operation runs, so a change counted after this belongs to the next batch
        // and is not lost from its count.
        muiChanges.store(0);
        mbWork.store(false);
        mlLastCheckpoint.store(steadyNow());
        committed = commit();
        if (committed) {
            // No operation runs while the gate is closed: nothing turns
            // fresh between the commit and this.
            std::lock_guard<std::mutex> fresh(moFreshLock);
            mtFresh.clear();
            mtMade.clear();
            mpoData->checkpointed();
            mulCheckpoints.fetch_add(1);
        }
        // The gate opens whether or not the commit worked, as waiting threads would hang
        // otherwise. The releases below run with it open, so they do not hold up new operations.
        mbClosing = false;
        moGateChanged.notify_all();
    }
    if (!committed) {
        // The files keep the state after the last whole batch; what the lost
        // batch released stays allocated.
        mbFailed.store(true);
        STREAMS_TRACE(TraceAlways, << "Failed to write the stream store's changes; the stream store stops");
        return false;
    }
    // Only now does the disk no longer name these blocks. Releasing them earlier would let new
    // data overwrite a block that the files still refer to if the process stopped before the
    // commit.
    apply(work);
    return true;
}

void Streams::checkpointWhenIdle()
{
    if (!isValid() || gOperationStreams == this)
        return;
    if (checkpointDue())
        checkpointIfDue();
}

// Does nothing when the thread already runs or the store did not open. Without this thread the
// last few changes would wait for a later operation to bring on their checkpoint.
void Streams::startIdleCheckpoints()
{
    std::lock_guard<std::mutex> idle(moIdleLock);
    if (moIdleThread.joinable() || !isValid())
        return;
    mbIdleStop = false;
    moIdleThread = std::thread([this] {
        beginThread();
        std::unique_lock<std::mutex> lock(moIdleLock);
        // The wait gives false when the interval runs out and true when a stop is asked for, so
        // each pass is one look per interval. The lock is free during the checkpoint, and the flag
        // is tested before each wait, so a stop asked for meanwhile is not missed.
        while (!moIdleChanged.wait_for(lock, CHECKPOINT_INTERVAL, [this] { return mbIdleStop; })) {
            lock.unlock();
            checkpointWhenIdle();
            lock.lock();
        }
        lock.unlock();
        endThread();
    });
}

// The thread object is moved out under the lock but joined without it, since the thread has to
// take moIdleLock again to leave its loop. A second call finds nothing to join.
void Streams::stopIdleCheckpoints()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> idle(moIdleLock);
        mbIdleStop = true;
        thread = std::move(moIdleThread);
    }
    moIdleChanged.notify_all();
    if (thread.joinable())
        thread.join();
}

// Remembers streams whose latest state is not on disk yet; those newly made are listed in a second
// set too. A successful checkpoint empties both, a failed one leaves them.
void Streams::noteFresh(std::uint64_t streamId, bool made)
{
    std::lock_guard<std::mutex> fresh(moFreshLock);
    mtFresh.insert(streamId);
    if (made)
        mtMade.insert(streamId);
}

bool Streams::anyFresh(QList<std::uint64_t> const& streamIds)
{
    std::lock_guard<std::mutex> fresh(moFreshLock);
    return holdsAny(mtFresh, streamIds);
}

bool Streams::anyMade(QList<std::uint64_t> const& streamIds)
{
    std::lock_guard<std::mutex> fresh(moFreshLock);
    return holdsAny(mtMade, streamIds);
}

// Call this before writing a record elsewhere that names these streams, so that no record on disk
// can name a stream the disk does not have. When none of them is fresh it returns at once without
// writing.
bool Streams::settle(QList<std::uint64_t> const& streamIds)
{
    if (!anyFresh(streamIds))
        return true;
    if (gOperationStreams == this) {
        // The checkpoint would only be marked due; the record would reach
        // the disk first.
        STREAMS_ASSERT_FAILED("gOperationStreams != this");
        return false;
    }
    return checkpoint();
}

// Runs after the commit that made this work permissible. Deletions of whole trees are queued for
// the clean-up thread, while single blocks are released right here.
void Streams::apply(StreamInfo::PendingS& work)
{
    // The records are made by the clean-up thread's own request functions
    // and go out together, on one sync of the queue.
    QList<QByteArray> queued;
    for (QByteArray const& record : work.mtRecords) {
        if (record.size() < static_cast<qsizetype>(StreamInfo::CLEANUP_HEADER_SIZE))
            continue;
        std::uint32_t const kind = qFromLittleEndian<quint32>(record.constData());
        // A deletion must have exactly the expected size, while the length of a tree's record
        // varies and is checked later by releaseStreamData(). Records of other kinds are passed
        // over.
        if (kind == StreamInfo::CLEANUP_DELETE_STREAM && record.size() == Cleanup::DELETE_STREAM_SIZE) {
            queued.append(Cleanup::deleteStreamRecord(get64(record.constData() + Cleanup::HEADER_SIZE)));
        } else if (kind == StreamInfo::CLEANUP_STREAM_DATA) {
            queued.append(Cleanup::deleteInfoRecord(
                Quarn::Extent(record.constData() + Cleanup::HEADER_SIZE,
                              static_cast<unsigned>(record.size()) - Cleanup::HEADER_SIZE)));
        }
    }
    Quarn::PagedQueue::Result const result = mpoCleanupQueue->send(queued);
    if (result != Quarn::PagedQueue::eOk)
        STREAMS_TRACE(TraceAlways, << "Failed to queue" << queued.size() << "clean-up records" << result);
    for (StreamInfo::ReleaseS const& release : work.mtBlocks)
        StreamInfo::release(mtContext, release.mulBlock, release.muiHeight);
    // The releases change counts that only a later checkpoint writes out: the
    // idle look runs it when no operation follows.
    if (!work.mtBlocks.empty())
        noteChanges(static_cast<unsigned>(work.mtBlocks.size()));
    work.clear();
}

bool Streams::flush()
{
    STREAMS_TRACE_IN(<< "Streams::flush");
    bool const result = checkpoint();
    STREAMS_TRACE_OUT(<< "Streams::flush" << result);
    return result;
}

// The node lock makes the change fall between two handle releases: releaseHandle() reads the flag
// under that lock and from then on sets aside streams without users instead of deleting them.
void Streams::shutdown()
{
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    mbShuttingDown.store(true);
}

// Writes everything out before the flag goes up, because checkpointIfDue() does nothing while it
// is set. A direct call of checkpoint() still writes to a frozen store.
void Streams::freeze(bool frozen)
{
    if (frozen)
        flush();
    mbFrozen.store(frozen);
}

// ---- Nodes and handles -----------------------------------------------------

char* Streams::getNode(std::uint64_t streamId)
{
    // Loads a stream's node, or gives null for id 0 and for an id that no longer names a stream.
    // Callers hold the node lock and later give the node back through returnNode() or freeNode().
    if (streamId == 0 || !isValid())
        return nullptr;
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    // The masked part of an id is its block's position. The header's block and positions past the
    // end of the file are turned away before anything is read.
    std::uint64_t const position = streamId & moNodes.idMask();
    if (position <= moNodes.firstBlock() || position >= moNodes.totalBlockCount())
        return nullptr;
    char* node = static_cast<char*>(moNodes.getBlock(streamId));
    if (node == nullptr)
        return nullptr;
    // The position alone is not enough: its block may have been freed or now hold a different
    // stream. Only when the whole id matches the one in the node is it the stream that was asked
    // for.
    if (StreamHandle::nodeStreamId(node) != streamId) {
        moNodes.discardBlock(node);
        return nullptr;
    }
    return node;
}

// Takes the node lock itself, so the caller must not hold it. After a failed checkpoint it
// refuses, which keeps further changes out of a batch that will not be committed.
bool Streams::writeNode(char* node)
{
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    return !mbFailed.load() && moNodes.updateBlock(node);
}

// Unlike writeNode() this expects the caller to hold the node lock, since the header's bytes are
// changed under the same lock just before.
bool Streams::writeHeader()
{
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    return moNodes.updateBlock(mpcHeader);
}

void Streams::returnNode(char* node)
{
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    moNodes.returnBlock(node, false);
}

// For callers that hold the node lock. The pointer must not be used afterwards.
bool Streams::freeNode(char* node)
{
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    return moNodes.freeBlock(node);
}

// Makes an empty stream whose one user belongs to the caller, and returns its id or 0 on failure.
// No handle is made; the node is given back at once and handle() loads it when needed.
std::uint64_t Streams::newStream()
{
    if (!isValid())
        return 0;
    // Declared before the locks so that it is destroyed after them. Its destructor may run a
    // checkpoint, and commit() takes the journal lock that is still held here.
    Operation operation(*this);
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    std::uint64_t id = 0;
    char* node = static_cast<char*>(moNodes.newBlock(id));
    if (node == nullptr) {
        mulAllocationFailures.fetch_add(1);
        STREAMS_TRACE(TraceAlways, << "Failed to get a stream node");
        return 0;
    }
    std::memset(node, 0, StreamHandle::NODE_SIZE);
    StreamHandle::setNodeStreamId(node, id);
    StreamHandle::setNodeUsers(node, 1);
    bool const written = moNodes.updateBlock(node);
    moNodes.returnBlock(node, false);
    noteChanges(1);
    // Noted inside the operation, so the checkpoint that writes this node is also the one that
    // clears the note.
    noteFresh(id, true);
    STREAMS_TRACE(TraceDebug, << "New stream" << Quarn::hex << id);
    return written ? id : 0;
}

// Returns the one handle that all users of a stream share, loading the node if nobody has it open.
// A missing stream gives an empty pointer either way; invalidOk only decides whether that is also
// reported as an error. The table lock stays held from the search to the insertion, so two threads
// cannot make two handles for one node.
std::shared_ptr<StreamHandle> Streams::handle(std::uint64_t streamId, bool invalidOk)
{
    if (streamId == 0)
        STREAMS_ASSERT_FAILED("ulStreamId");
    for (;;) {
        TracedLock table(moTableLock, TABLE_LOCK, TABLE_UNLOCK);
        auto const found = mtOpenStreams.find(streamId);
        if (found == mtOpenStreams.end()) {
            STREAMS_TRACE(TraceDebug, << "Create a StreamHandle" << Quarn::hex << streamId);
            char* node = nullptr;
            {
                TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
                node = getNode(streamId);
            }
            if (node == nullptr) {
                STREAMS_TRACE(invalidOk ? TraceDebug : TraceAlways, << "Stream is not available" << Quarn::hex
                                                                    << streamId);
                if (!invalidOk)
                    STREAMS_ASSERT_FAILED("bInvalidOk");
                return {};
            }
            auto handle = std::make_shared<StreamHandle>(this, &mtContext, node);
            mtOpenStreams[streamId] = handle;
            STREAMS_TRACE(TraceDebug, << "open streams" << mtOpenStreams.size());
            return handle;
        }
        STREAMS_TRACE(TraceDebug, << "Try to reuse StreamHandle" << Quarn::hex << streamId);
        // The table holds weak pointers. An expired one means the last user has gone but
        // releaseHandle() has not yet dealt with the node, and a second handle made now could work
        // on a node about to be freed. The loop therefore tries again until the entry is gone.
        std::shared_ptr<StreamHandle> handle = found->second.lock();
        // Unlocked before the retry, because releaseHandle() needs this lock to remove the entry
        // being waited for.
        table.unlock();
        if (handle)
            return handle;
        // The handle is being destroyed; its entry goes in a moment.
        STREAMS_TRACE(TraceDebug, << "---- StreamHandle" << Quarn::hex << streamId);
        std::this_thread::yield();
    }
}

// Decides what becomes of a node when its handle goes. With users left it is just given back;
// without users it is set aside during shutdown, queued for the clean-up thread if it has blocks,
// and freed at once if it has none.
void Streams::releaseHandle(StreamHandle* handle)
{
    std::uint64_t const id = handle->mulId;
    char* node = handle->mpcNode;
    std::uint32_t const users = StreamHandle::nodeUsers(node);
    unsigned const depth = StreamInfo::depth(node + StreamHandle::NODE_RECORD);
    Operation operation(*this);
    TracedLock table(moTableLock, TABLE_LOCK, TABLE_UNLOCK);
    auto const found = mtOpenStreams.find(id);
    // Only an expired entry is erased, so a live handle found under the same id keeps its place in
    // the table.
    if (found != mtOpenStreams.end() && found->second.expired())
        mtOpenStreams.erase(found);
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    if (users > 0) {
        returnNode(node);
    } else if (mbShuttingDown.load()) {
        // close() turns these ids into deletion records, except for those that keep() has named by
        // then.
        mtPendingDeletes.push_back(id);
        returnNode(node);
    } else if (depth > 0) {
        // Deleted by the clean-up thread once the node's last user is gone
        // on disk.
        QByteArray record(16, '\0');
        qToLittleEndian<quint32>(StreamInfo::CLEANUP_DELETE_STREAM, record.data());
        qToLittleEndian<quint64>(id, record.data() + 8);
        returnNode(node);
        StreamInfo::PendingS pending;
        pending.mtRecords.push_back(record);
        defer(pending, 1);
    } else {
        STREAMS_TRACE(TraceDebug, << "Free stream" << Quarn::hex << id);
        // A depth of 0 means that the record roots no blocks, so there is nothing for the clean-up
        // thread to release.
        freeNode(node);
        noteChanges(1);
    }
}

// Hands out a stream that was made earlier and is already on disk, so the caller can name it in a
// record without waiting for a checkpoint. Returns 0 if none is ready. Each call also refills the
// stock for later ones.
std::uint64_t Streams::takeMadeAhead()
{
    std::uint64_t taken = 0;
    std::size_t make = 0;
    {
        std::lock_guard<std::mutex> lock(moAheadLock);
        // The number stored with a stream is the count of checkpoints completed when it had been
        // made. A stream stored with 4 may be taken once the count is 5. New ones go to the back,
        // so if the front is not ready the others need no look.
        if (!mtMadeAhead.empty() && mtMadeAhead.front().second < mulCheckpoints.load()) {
            taken = mtMadeAhead.front().first;
            mtMadeAhead.pop_front();
        }
        // Several threads can refill at once and leave more than MADE_AHEAD in the list; the
        // minimum keeps the subtraction from wrapping then. After a successful take one new stream
        // is made, while a call that found none ready fills the whole gap.
        std::size_t const missing = MADE_AHEAD - std::min(MADE_AHEAD, mtMadeAhead.size());
        make = taken != 0 ? std::min<std::size_t>(1, missing) : missing;
    }
    // newStream() runs without moAheadLock, since it may have to wait for a checkpoint and other
    // threads should still be able to take a stream meanwhile.
    for (std::size_t i = 0; i < make; ++i) {
        std::uint64_t const id = newStream();
        if (id == 0)
            break;
        // Read after the stream's operation ended: a later checkpoint wrote it.
        std::uint64_t const completed = mulCheckpoints.load();
        std::lock_guard<std::mutex> lock(moAheadLock);
        mtMadeAhead.emplace_back(id, completed);
    }
    return taken;
}

// Makes a new stream that shares all blocks of the source and has one user. It opens no operation
// itself, so the caller must be inside one: a checkpoint between raising the blocks' counts and
// writing the node would split the copy over two batches.
std::shared_ptr<StreamHandle> Streams::copyStream(char* sourceNode, bool keepSourceUser)
{
    char* node = nullptr;
    std::uint64_t id = 0;
    {
        TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
        {
            std::lock_guard<std::mutex> journal(mpoJournal->moLock);
            node = static_cast<char*>(moNodes.newBlock(id));
        }
        if (node == nullptr) {
            mulAllocationFailures.fetch_add(1);
            STREAMS_TRACE(TraceAlways, << "Failed to get a stream node for a copy");
            return {};
        }
        std::memset(node, 0, StreamHandle::NODE_SIZE);
        StreamHandle::setNodeStreamId(node, id);
        StreamHandle::setNodeUsers(node, 1);
        // The shared blocks gain the copy's references before the copy's
        // node names them.
        if (!StreamInfo::takeCopy(mtContext, node + StreamHandle::NODE_RECORD,
                                  sourceNode + StreamHandle::NODE_RECORD)) {
            freeNode(node);
            return {};
        }
        if (!keepSourceUser) {
            // The user moves from the source to the copy: a source with 3 users is left with 2,
            // and the copy starts with 1.
            std::uint32_t const users = StreamHandle::nodeUsers(sourceNode);
            StreamHandle::setNodeUsers(sourceNode, users > 0 ? users - 1 : 0);
        }
        std::lock_guard<std::mutex> journal(mpoJournal->moLock);
        if (!moNodes.updateBlock(node) || !moNodes.updateBlock(sourceNode)) {
            STREAMS_TRACE(TraceAlways, << "Failed to write copied stream" << Quarn::hex << id);
            return {};
        }
    }
    noteChanges(2);
    noteFresh(id, true);
    auto handle = std::make_shared<StreamHandle>(this, &mtContext, node);
    // Taken only after the node lock was let go above. handle() and releaseHandle() take the table
    // lock first and the node lock second, and the reverse order here could block both threads for
    // good.
    TracedLock table(moTableLock, TABLE_LOCK, TABLE_UNLOCK);
    STREAMS_TRACE(TraceDebug, << "Create a StreamHandle" << Quarn::hex << id << "into stream hash");
    mtOpenStreams[id] = handle;
    return handle;
}

// For streams released during shutdown: close() leaves these ids out when it queues the deletions.
// Calling it after close() has no effect on them.
void Streams::keep(std::uint64_t streamId)
{
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    mtKeep.insert(streamId);
}

// ---- Dedup tree ------------------------------------------------------------

bool Streams::findKey(DedupKey& key)
{
    // On a hit the key is filled from the tree, which is how callers get at the stored record and
    // stream count. Callers hold the dedup lock, so the entry cannot change before they act on it;
    // the journal lock is needed besides, as the tree writes through the journal it shares with
    // the nodes.
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    return moDedupTree.find(key);
}

bool Streams::treeUpdate(DedupKey const& key)
{
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    bool const result = moDedupTree.update(key);
    if (!result)
        STREAMS_TRACE(TraceAlways, << "Failed to update dedup key" << moDedupTree.lastError());
    return result;
}

bool Streams::treeInsert(DedupKey& key)
{
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    bool const result = moDedupTree.insert(key);
    if (!result)
        STREAMS_TRACE(TraceAlways, << "Failed to insert dedup key" << moDedupTree.lastError());
    return result;
}

bool Streams::treeRemove(DedupKey const& key)
{
    std::lock_guard<std::mutex> journal(mpoJournal->moLock);
    bool const result = moDedupTree.remove(key);
    if (!result)
        STREAMS_TRACE(TraceAlways, << "Failed to remove dedup key" << moDedupTree.lastError());
    return result;
}

std::uint64_t Streams::headerCounter(unsigned offset) const
{
    return get64(mpcHeader + offset);
}

// Indexed figures count each stream in the dedup tree, unique ones each key. Three equal streams
// of 100 bytes give 3 indexed streams with 300 bytes, and 1 unique stream with 100 bytes.
void Streams::addCounters(std::uint64_t indexedStreams, std::uint64_t uniqueStreams, std::uint64_t indexedData,
                          std::uint64_t uniqueData, bool add)
{
    // Called under the dedup tree lock; the header's bytes change under the
    // node lock.
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    auto change = [this, add](unsigned offset, std::uint64_t by) {
        std::uint64_t const value = headerCounter(offset);
        // Subtraction stops at zero: taking 8 from 5 leaves 0 and does not wrap round to a huge
        // figure.
        put64(mpcHeader + offset, add ? value + by : (value >= by ? value - by : 0));
    };
    change(HEADER_INDEXED_STREAMS, indexedStreams);
    change(HEADER_UNIQUE_STREAMS, uniqueStreams);
    change(HEADER_INDEXED_DATA, indexedData);
    change(HEADER_UNIQUE_DATA, uniqueData);
    writeHeader();
}

// Enters a stream whose digest is known into the dedup tree, or makes it share the tree of an
// equal stream already there. Streams without a digest or without blocks are left out. When a step
// fails it returns early, and the stream goes on with its own tree, not indexed.
void Streams::addToDedupTree(char* node, DedupStatisticsS& statistics, StreamInfo::PendingS& pending)
{
    char* record = node + StreamHandle::NODE_RECORD;
    std::uint64_t const length = StreamInfo::length(record);
    std::uint32_t const kind = StreamHandle::nodeDigestKind(node);
    if (kind == StreamHandle::eRepDigestInvalid || StreamInfo::depth(record) == 0)
        return;
    TracedLock dedup(moDedupLock, DEDUP_LOCK, DEDUP_UNLOCK);
    DedupKey key(length, kind, reinterpret_cast<unsigned char const*>(node + StreamHandle::NODE_DIGEST));
    bool unique = false;
    if (findKey(key)) {
        // The key's tree gains this stream's references before the node names
        // it; the stream's own tree goes to the clean-up thread once the node
        // no longer names it.
        if (!StreamInfo::incrementEntry(mtContext, key.record()))
            return;
        key.setCount(key.count() + 1);
        if (!treeUpdate(key)) {
            // The references just taken were for a count that could not be stored, so each root
            // entry is released again. Entries of a root of depth 2 are at height 1, hence the
            // depth less one.
            for (unsigned i = 0; i < mtContext.muiRootEntries; ++i) {
                std::uint64_t const entry = StreamInfo::rootEntry(key.record(), i);
                if (entry != 0)
                    StreamInfo::release(mtContext, entry, StreamInfo::depth(key.record()) - 1);
            }
            return;
        }
        // Has to come before the copy below, which overwrites the only place where the stream's
        // own root entries are kept.
        pending.mtRecords.push_back(StreamInfo::streamDataRecord(record, mtContext.muiRecordSize));
        std::memcpy(record, key.record(), mtContext.muiRecordSize);
        STREAMS_TRACE(TraceVerbose, << "Reference Count" << key.count());
    } else {
        // The key copies the record without taking references of its own. It relies on those of
        // the streams it counts, which is why leaveDedupKey() removes it together with the last of
        // them.
        key.setCount(1);
        std::memcpy(key.record(), record, mtContext.muiRecordSize);
        if (!treeInsert(key))
            return;
        unique = true;
        STREAMS_TRACE(TraceVerbose, << "Reference Count" << 1u);
    }
    // Set in memory only; the node itself is not written here, so that is left to the caller.
    // Without the flag on disk a later deletion would not lower the key's count.
    node[StreamHandle::NODE_INDEXED] = 1;
    addCounters(1, unique ? 1 : 0, length, unique ? length : 0, true);
    statistics.mulIndexedStreams += 1;
    statistics.mulIndexedData += length;
    if (unique) {
        statistics.mulUniqueStreams += 1;
        statistics.mulUniqueData += length;
    }
}

// Takes one stream out of its key's count and lowers the counters to match. Callers hold the dedup
// lock. The node is only read: its blocks and its flag are left to the caller.
void Streams::leaveDedupKey(char const* node)
{
    char const* record = node + StreamHandle::NODE_RECORD;
    std::uint64_t const length = StreamInfo::length(record);
    DedupKey key(length, StreamHandle::nodeDigestKind(node),
                 reinterpret_cast<unsigned char const*>(node + StreamHandle::NODE_DIGEST));
    bool removed = false;
    if (findKey(key)) {
        // A count of 2 becomes 1 and the key stays; at 1 this stream was the last, and the key
        // goes before its blocks are released.
        if (key.count() <= 1) {
            treeRemove(key);
            removed = true;
        } else {
            key.setCount(key.count() - 1);
            treeUpdate(key);
        }
    } else {
        STREAMS_ASSERT_FAILED("bKeyFound");
        STREAMS_TRACE(TraceAlways, << "Dedup Key not found" << length);
    }
    addCounters(1, removed ? 1 : 0, length, removed ? length : 0, false);
}

// Gives a stream the content of an existing key when its length and digest are already known, so
// that the data need not be stored again. False means that there is no such key or its blocks
// could not be shared, and the node is then unchanged.
bool Streams::replaceByDedup(char* node, std::uint64_t length, DigestInfoS const& information,
                             StreamInfo::PendingS& pending)
{
    TracedLock dedup(moDedupLock, DEDUP_LOCK, DEDUP_UNLOCK);
    DedupKey key(length, information.muiKind, information.macDigest);
    if (!findKey(key))
        return false;
    // The new references come first: if they cannot be had, the node still has its old record and
    // nothing needs undoing.
    if (!StreamInfo::incrementEntry(mtContext, key.record()))
        return false;
    char* record = node + StreamHandle::NODE_RECORD;
    if (StreamHandle::nodeIndexed(node))
        leaveDedupKey(node);
    // The old tree is noted before its record is overwritten. It goes into the caller's pending
    // list, to be released only after the change of the node has been committed.
    if (StreamInfo::depth(record) > 0)
        pending.mtRecords.push_back(StreamInfo::streamDataRecord(record, mtContext.muiRecordSize));
    std::memcpy(record, key.record(), mtContext.muiRecordSize);
    key.setCount(key.count() + 1);
    treeUpdate(key);
    STREAMS_TRACE(TraceVerbose, << "Reference Count" << key.count());
    // The content was in the store already, so only the indexed figures rise. The length is read
    // from the record just copied in.
    addCounters(1, 0, StreamInfo::length(record), 0, true);
    StreamHandle::setNodeDigest(node, information.muiKind, information.macDigest);
    // The stream now shares its record with the key: it never changes again.
    node[StreamHandle::NODE_INDEXED] = 1;
    node[StreamHandle::NODE_SEALED] = 1;
    return true;
}

// The answer holds only until the dedup lock is let go. A key that was found may be gone a moment
// later, and for that reason replaceByDedup() searches again.
bool Streams::dedupKeyExists(std::uint64_t length, std::uint32_t kind, unsigned char const* digest)
{
    TracedLock dedup(moDedupLock, DEDUP_LOCK, DEDUP_UNLOCK);
    DedupKey key(length, kind, digest);
    return findKey(key);
}

// Reads a stream through, computes its SHA-1 and gives it to the handle. The result only says
// whether work may go on: it is true even for a stream that no longer exists, and false once the
// store is shutting down.
bool Streams::dedupStream(Quarn::ChildManager& thread, std::uint64_t streamId, DedupStatisticsS& statistics,
                          Quarn::Buffer& buffer)
{
    STREAMS_TRACE_IN(<< "dedupStream" << Quarn::hex << streamId);
    std::shared_ptr<StreamHandle> const handle = this->handle(streamId, true);
    if (!handle)
        return !isShuttingDown();
    if (!handle->dedup(statistics))
        return !isShuttingDown();
    std::vector<char> own;
    char* chunk = buffer.data();
    unsigned size = buffer.size();
    if (chunk == nullptr || size == 0) {
        own.resize(DEFAULT_DEDUP_CHUNK);
        chunk = own.data();
        size = DEFAULT_DEDUP_CHUNK;
    }
    Quarn::Sha1 sha1;
    std::uint64_t offset = 0;
    for (;;) {
        if (isShuttingDown())
            return false;
        if (isFrozen())
            thread.checkForFreeze();
        // A short read marks the end. With 65536-byte chunks a stream of 150000 bytes is read as
        // 65536, 65536 and 18928; one of exactly 131072 bytes needs a third read that gives 0.
        unsigned const n = handle->read(offset, chunk, size);
        sha1.addData(chunk, n);
        offset += n;
        if (n < size)
            break;
    }
    // If the bytes read do not add up to the stream's present size, a read fell short or the
    // stream changed meanwhile. The digest would then describe other content, so it is dropped.
    if (offset == handle->size()) {
        Quarn::Extent const& digest = sha1.result();
        STREAMS_TRACE(TraceVerbose, << "Digest" << Quarn::hex << streamId << digest.toQByteArray().toHex());
        handle->setDigest(StreamHandle::eRepDigestSha1, reinterpret_cast<unsigned char const*>(digest.data()),
                          statistics);
    }
    return !isShuttingDown();
}

// ---- Clean-up --------------------------------------------------------------

bool Streams::deleteStream(std::uint64_t streamId)
{
    return deleteStreams(QList<std::uint64_t>{streamId});
}

// Frees the nodes of streams without users and then releases their trees. True also covers ids
// that were skipped because they were open, in use or already deleted; false means shutdown, an
// unusable store or a failed checkpoint.
bool Streams::deleteStreams(QList<std::uint64_t> const& streamIds)
{
    STREAMS_TRACE_IN(<< "deleteStreams" << streamIds.size());
    if (isShuttingDown())
        return false;
    if (!isValid())
        return false;
    std::vector<StreamInfo::ReleaseS> releases;
    {
        // The scope ends the operation before checkpoint() is called, as inside it the checkpoint
        // would merely be marked due and the trees would be released too early.
        Operation operation(*this);
        for (std::uint64_t const streamId : streamIds)
            freeStreamNode(streamId, releases);
    }
    // The trees are released once the nodes' removal is on disk.
    if (!releases.empty()) {
        if (!checkpoint())
            return false;
        for (StreamInfo::ReleaseS const& release : releases)
            StreamInfo::release(mtContext, release.mulBlock, release.muiHeight);
        // Written out by the next checkpoint, the idle look's when no other.
        noteChanges(static_cast<unsigned>(releases.size()));
    }
    STREAMS_TRACE_OUT(<< "deleteStreams" << streamIds.size());
    return true;
}

// Frees one node and adds its root entries to the list, which the caller releases after a
// checkpoint. The dedup lock comes first because leaveDedupKey() needs it, and the table lock is
// held to the end so that handle() cannot open the stream while it is being removed.
void Streams::freeStreamNode(std::uint64_t streamId, std::vector<StreamInfo::ReleaseS>& releases)
{
    STREAMS_TRACE(TraceDebug, << "deleteStream" << Quarn::hex << streamId);
    TracedLock dedup(moDedupLock, DEDUP_LOCK, DEDUP_UNLOCK);
    TracedLock table(moTableLock, TABLE_LOCK, TABLE_UNLOCK);
    {
        TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
        // The release mark describes what stood at the head of the queue at the start. Once other
        // clean-up work has been done, releaseStreamData() no longer compares its records with it.
        mbCleanupStarted = true;
    }
    if (mtOpenStreams.count(streamId) != 0) {
        // Someone opened it again; its last close decides anew.
        STREAMS_TRACE(TraceVerbose, << "Stream is open, not deleted" << Quarn::hex << streamId);
        return;
    }
    char* node = nullptr;
    {
        TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
        node = getNode(streamId);
    }
    if (node == nullptr) {
        STREAMS_TRACE(TraceVerbose, << "Stream already deleted" << Quarn::hex << streamId);
        return;
    }
    // The deletion was queued when the last user had gone, but a user has been added since then.
    // The stream stays.
    if (StreamHandle::nodeUsers(node) != 0) {
        STREAMS_TRACE(TraceAlways, << "Stream has users, not deleted" << Quarn::hex << streamId);
        returnNode(node);
        return;
    }
    if (StreamHandle::nodeIndexed(node))
        leaveDedupKey(node);
    char const* record = node + StreamHandle::NODE_RECORD;
    unsigned const depth = StreamInfo::depth(record);
    // The depth is checked against its limit because it sets the heights passed on for release. A
    // zero entry names no block and is passed over.
    if (depth > 0 && depth <= StreamInfo::MAXIMUM_DEPTH) {
        for (unsigned i = 0; i < mtContext.muiRootEntries; ++i) {
            std::uint64_t const entry = StreamInfo::rootEntry(record, i);
            if (entry != 0)
                releases.push_back(StreamInfo::ReleaseS{entry, depth - 1});
        }
    }
    TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
    freeNode(node);
    noteChanges(1);
}

bool Streams::releaseStreamData(Quarn::Extent const& record)
{
    return releaseStreamData(QList<QByteArray>{QByteArray(record.data(), static_cast<qsizetype>(record.size()))});
}

// One SHA-1 over the first count records, run together in order. The same function writes the mark
// and checks it, so both sides cover the same bytes.
QByteArray Streams::releaseDigest(QList<QByteArray> const& records, qsizetype count)
{
    Quarn::Sha1 sha1;
    for (qsizetype i = 0; i < count && i < records.size(); ++i)
        sha1.addData(records[i].constData(), static_cast<unsigned>(records[i].size()));
    return QByteArray(sha1.result().data(), StreamHandle::SHA1_SIZE);
}

// Releases the trees that deduplication left without a node. The root entries are collected and a
// mark naming the records is written and checkpointed, and only then are the blocks released, so
// that records met again after a stop are not released twice.
bool Streams::releaseStreamData(QList<QByteArray> const& records)
{
    STREAMS_TRACE_IN(<< "releaseStreamData" << records.size());
    if (isShuttingDown())
        return false;
    if (!isValid())
        return false;
    std::vector<StreamInfo::ReleaseS> releases;
    {
        Operation operation(*this);
        TracedLock nodes(moNodeLock, NODE_LOCK, NODE_UNLOCK);
        bool const first = !mbCleanupStarted;
        mbCleanupStarted = true;
        // The first records after a start may be ones whose release was done
        // (and marked) before the process stopped, but that were not yet
        // taken off the queue: the mark says how many.
        qsizetype skip = 0;
        if (first && qFromLittleEndian<quint32>(mpcHeader + HEADER_MARK_KIND) == MARK_STREAM_DATA) {
            // Suppose the mark counts 3 records and the queue now delivers 5. If the digest of the
            // first 3 matches, they are skipped and only the fourth and fifth are released; the
            // new mark then counts all 5. A stored count of 0 is treated as 1.
            qsizetype const marked = std::max<qsizetype>(1, qFromLittleEndian<quint32>(mpcHeader + HEADER_MARK_COUNT));
            if (marked <= records.size() &&
                std::memcmp(mpcHeader + HEADER_MARK_DIGEST, releaseDigest(records, marked).constData(),
                            StreamHandle::SHA1_SIZE) == 0) {
                STREAMS_TRACE(TraceNormal, << "Stream data released before" << marked);
                skip = marked;
            }
        }
        for (qsizetype r = skip; r < records.size(); ++r) {
            // The record's own size says which kind of tree it roots.
            QByteArray const& record = records[r];
            unsigned const size = static_cast<unsigned>(record.size());
            unsigned const rootEntries = StreamInfo::rootEntriesFor(size);
            // The number of entries worked out from the size must give back exactly that size,
            // eight bytes for each entry plus the header. A record that does not fit is traced and
            // left out, and the others are still handled.
            if (rootEntries == 0 || rootEntries > StreamInfo::ENTRIES_PER_BLOCK ||
                size != rootEntries * 8 + StreamInfo::RECORD_HEADER_SIZE) {
                STREAMS_TRACE(TraceAlways, << "Invalid stream data record of" << size << "bytes");
                continue;
            }
            char const* bytes = record.constData();
            unsigned const depth = StreamInfo::depth(bytes);
            if (depth > StreamInfo::MAXIMUM_DEPTH) {
                STREAMS_TRACE(TraceAlways, << "Invalid stream data record of depth" << depth);
                continue;
            }
            for (unsigned i = 0; depth > 0 && i < rootEntries; ++i) {
                std::uint64_t const entry = StreamInfo::rootEntry(bytes, i);
                if (entry != 0)
                    releases.push_back(StreamInfo::ReleaseS{entry, depth - 1});
            }
        }
        // Nothing to release, for instance because all records were skipped. The header keeps its
        // old mark, which still matches these records if they come round again.
        if (releases.empty())
            return true;
        // The mark names every record taken, those skipped too: after a stop
        // they are all at the head of the queue again.
        qToLittleEndian<quint32>(MARK_STREAM_DATA, mpcHeader + HEADER_MARK_KIND);
        qToLittleEndian<quint32>(static_cast<quint32>(records.size()), mpcHeader + HEADER_MARK_COUNT);
        std::memcpy(mpcHeader + HEADER_MARK_DIGEST, releaseDigest(records, records.size()).constData(),
                    StreamHandle::SHA1_SIZE);
        writeHeader();
        noteChanges(1);
    }
    // The mark has to be on disk before the first block is released. A stop after this point may
    // leave blocks allocated, which reclaimLeaks() can find, whereas releasing twice could free
    // blocks that another stream still uses.
    if (!checkpoint())
        return false;
    for (StreamInfo::ReleaseS const& release : releases)
        StreamInfo::release(mtContext, release.mulBlock, release.muiHeight);
    // The releases go out with the next checkpoint, which the idle look runs
    // when nothing else does.
    noteChanges(static_cast<unsigned>(releases.size()));
    STREAMS_TRACE_OUT(<< "releaseStreamData" << releases.size());
    return true;
}

// ---- Statistics ------------------------------------------------------------

namespace {

// Plain copies of the figures, so the three reports can format them without holding a lock. Totals
// and used amounts are in blocks and are turned into bytes by the reports.
struct FiguresS {
    std::uint64_t mulNodeBlocks = 0;
    std::uint64_t mulNodeUsed = 0;
    std::uint64_t mulNodeHits = 0;
    std::uint64_t mulNodeMisses = 0;
    unsigned muiNodeCacheSize = 0;
    std::uint64_t mulIndexedStreams = 0;
    std::uint64_t mulUniqueStreams = 0;
    std::uint64_t mulIndexedData = 0;
    std::uint64_t mulUniqueData = 0;
    std::uint64_t mulDedupHits = 0;
    std::uint64_t mulDedupMisses = 0;
    unsigned muiDedupCacheSize = 0;
    std::uint64_t mulDataTotal = 0;
    std::uint64_t mulDataUsed = 0;
    std::uint64_t mulDataHits = 0;
    std::uint64_t mulDataMisses = 0;
    unsigned muiDataCacheSize = 0;
    std::uint64_t mulIndirectTotal = 0;
    std::uint64_t mulIndirectUsed = 0;
    std::uint64_t mulIndirectHits = 0;
    std::uint64_t mulIndirectMisses = 0;
    unsigned muiIndirectCacheSize = 0;
    std::uint64_t mulIndirectCountHits = 0;
    std::uint64_t mulIndirectCountMisses = 0;
    unsigned muiIndirectCountCacheSize = 0;
    std::uint64_t mulDedupQueue = 0;
    std::uint64_t mulCleanupQueue = 0;
};

} // namespace

// Collects the figures for all three reports. Each lock is held only for its own group, so
// operations are not held up for long, but the groups come from slightly different moments and
// need not agree exactly.
static FiguresS gatherFiguresOf(Streams& streams, Quarn::Blocks& nodes, std::mutex& nodeLock, std::mutex& journalLock,
                                Quarn::BPlusTree& tree, std::mutex& dedupLock, char const* header,
                                RawRefCountedBlocks& data, RefCountedBlocks& indirect)
{
    FiguresS figures;
    {
        TracedLock lock(nodeLock, NODE_LOCK, NODE_UNLOCK);
        std::lock_guard<std::mutex> journal(journalLock);
        figures.mulNodeBlocks = nodes.totalBlockCount();
        figures.mulNodeUsed = nodes.usedBlockCount();
        figures.mulNodeHits = nodes.cacheHits();
        figures.mulNodeMisses = nodes.cacheMisses();
        figures.muiNodeCacheSize = nodes.cacheSize();
    }
    {
        TracedLock lock(dedupLock, DEDUP_LOCK, DEDUP_UNLOCK);
        // addCounters() runs under the dedup lock, so these four values belong to the same state
        // of the tree.
        figures.mulIndexedStreams = get64(header + Streams::HEADER_INDEXED_STREAMS);
        figures.mulUniqueStreams = get64(header + Streams::HEADER_UNIQUE_STREAMS);
        figures.mulIndexedData = get64(header + Streams::HEADER_INDEXED_DATA);
        figures.mulUniqueData = get64(header + Streams::HEADER_UNIQUE_DATA);
        std::lock_guard<std::mutex> journal(journalLock);
        figures.mulDedupHits = tree.cacheHits();
        figures.mulDedupMisses = tree.cacheMisses();
        figures.muiDedupCacheSize = tree.cacheSize();
    }
    // usage() returns the blocks in use and writes the total through the pointer.
    figures.mulDataUsed = data.usage(&figures.mulDataTotal);
    figures.mulDataHits = data.cacheHits();
    figures.mulDataMisses = data.cacheMisses();
    figures.muiDataCacheSize = data.cacheSize();
    figures.mulIndirectUsed = indirect.usage(&figures.mulIndirectTotal);
    figures.mulIndirectHits = indirect.blockCacheHits();
    figures.mulIndirectMisses = indirect.blockCacheMisses();
    figures.muiIndirectCacheSize = indirect.blockCacheSize();
    figures.mulIndirectCountHits = indirect.countCacheHits();
    figures.mulIndirectCountMisses = indirect.countCacheMisses();
    figures.muiIndirectCountCacheSize = indirect.countCacheSize();
    streams.dedupQueue().available(figures.mulDedupQueue);
    streams.cleanupQueue().available(figures.mulCleanupQueue);
    return figures;
}

// Adds nothing when the store is not open, since the header pointer and the files used below may
// not exist then. The other two reports start with the same test.
void Streams::statistics(QStringList& html)
{
    if (!mbValid)
        return;
    FiguresS const f = gatherFiguresOf(*this, moNodes, moNodeLock, mpoJournal->moLock, moDedupTree, moDedupLock,
                                       mpcHeader, *mpoData, *mpoIndirect);
    QString const row = QStringLiteral("<TR><TD>%1<TD align=\"right\">%2");
    auto number = [&html, &row](char const* label, std::uint64_t value) {
        html << row.arg(QString::fromLatin1(label), QString::number(value));
    };
    auto amount = [&html, &row](char const* label, std::uint64_t value) {
        html << row.arg(QString::fromLatin1(label), dataSizeText(value));
    };
    html << QStringLiteral("<H2>Repository Streams</H2>") << QStringLiteral("<TABLE>");
    number("Total Streams", f.mulNodeUsed);
    number("Node Cache Hits", f.mulNodeHits);
    number("Node Cache Misses", f.mulNodeMisses);
    number("Node Cache Size", f.muiNodeCacheSize);
    // Block counts times the block size give bytes, which amount() turns into a readable size,
    // while number() prints the bare value.
    amount("Total Stream Node Data", f.mulNodeBlocks * StreamHandle::NODE_SIZE);
    amount("Used Stream Node Data", f.mulNodeUsed * StreamHandle::NODE_SIZE);
    number("Indexed Streams", f.mulIndexedStreams);
    number("Unique Streams", f.mulUniqueStreams);
    amount("Indexed Data", f.mulIndexedData);
    amount("Unique Data", f.mulUniqueData);
    number("Dedup Cache Hits", f.mulDedupHits);
    number("Dedup Cache Misses", f.mulDedupMisses);
    number("Dedup Cache Size", f.muiDedupCacheSize);
    amount("Total Stream Data", f.mulDataTotal * BLOCK_SIZE);
    amount("Used Stream Data", f.mulDataUsed * BLOCK_SIZE);
    number("Stream Reference Count Cache Hits", f.mulDataHits);
    number("Stream Reference Count Cache Misses", f.mulDataMisses);
    number("Stream Reference Count Cache Size", f.muiDataCacheSize);
    amount("Total Stream Indirect Data", f.mulIndirectTotal * BLOCK_SIZE);
    amount("Used Stream Indirect Data", f.mulIndirectUsed * BLOCK_SIZE);
    number("Stream Indirect Block Cache Hits", f.mulIndirectHits);
    number("Stream Indirect Block Cache Misses", f.mulIndirectMisses);
    number("Stream Indirect Block Cache Size", f.muiIndirectCacheSize);
    number("Stream Indirect Reference Count Cache Hits", f.mulIndirectCountHits);
    number("Stream Indirect Reference Count Cache Misses", f.mulIndirectCountMisses);
    number("Stream Indirect Reference Count Cache Size", f.muiIndirectCountCacheSize);
    number("Dedup Queue Length", f.mulDedupQueue);
    number("Cleanup Queue Length", f.mulCleanupQueue);
    html << QStringLiteral("</TABLE>");
}

void Streams::statistics(XmlList& body)
{
    if (!mbValid)
        return;
    FiguresS const f = gatherFiguresOf(*this, moNodes, moNodeLock, mpoJournal->moLock, moDedupTree, moDedupLock,
                                       mpcHeader, *mpoData, *mpoIndirect);
    XmlList list;
    auto u64 = [&list](char const* name, std::uint64_t value) {
        // std::uint64_t is a different built-in type from one platform to another; the cast passes
        // the same type to set() everywhere.
        list.set(QString::fromLatin1(name), static_cast<unsigned long long>(value), XmlList::eSetCreate);
    };
    auto u32 = [&list](char const* name, unsigned value) {
        list.set(QString::fromLatin1(name), value, XmlList::eSetCreate);
    };
    u64("NodeCount", f.mulNodeUsed);
    u64("TotalNodeData", f.mulNodeBlocks * StreamHandle::NODE_SIZE);
    u64("UsedNodeData", f.mulNodeUsed * StreamHandle::NODE_SIZE);
    u64("StreamsNodeCacheHits", f.mulNodeHits);
    u64("StreamsNodeCacheMisses", f.mulNodeMisses);
    u32("StreamsNodeCacheSize", f.muiNodeCacheSize);
    u64("StreamsIndexedStreams", f.mulIndexedStreams);
    u64("StreamsUniqueStreams", f.mulUniqueStreams);
    u64("StreamsIndexedData", f.mulIndexedData);
    u64("StreamsUniqueData", f.mulUniqueData);
    u64("StreamsDedupCacheHits", f.mulDedupHits);
    u64("StreamsDedupCacheMisses", f.mulDedupMisses);
    u32("StreamsDedupCacheSize", f.muiDedupCacheSize);
    u64("StreamsTotalStreamData", f.mulDataTotal * BLOCK_SIZE);
    u64("StreamsUsedStreamData", f.mulDataUsed * BLOCK_SIZE);
    u64("StreamsRefCountCacheHits", f.mulDataHits);
    u64("StreamsRefCountCacheMisses", f.mulDataMisses);
    u32("StreamsRefCountCacheSize", f.muiDataCacheSize);
    u64("StreamsIndirectTotalSize", f.mulIndirectTotal * BLOCK_SIZE);
    u64("StreamsIndirectUsedSize", f.mulIndirectUsed * BLOCK_SIZE);
    u64("StreamsIndirectBlockCacheHits", f.mulIndirectHits);
    u64("StreamsIndirectBlockCacheMisses", f.mulIndirectMisses);
    u32("StreamsIndirectBlockCacheSize", f.muiIndirectCacheSize);
    u64("StreamsIndirectRefCountCacheHits", f.mulIndirectCountHits);
    u64("StreamsIndirectRefCountCacheMisses", f.mulIndirectCountMisses);
    u32("StreamsIndirectRefCountCacheSize", f.muiIndirectCountCacheSize);
    u64("StreamsDedupQueueLength", f.mulDedupQueue);
    u64("StreamsCleanupQueueLength", f.mulCleanupQueue);
    body.set(QStringLiteral("Streams"), list, XmlList::eSetCreate);
}

// A shorter report than the other two, without cache and queue figures. It appends one list and
// leaves those already present alone.
void Streams::repositoryStatistics(QList<XmlList>& lists)
{
    if (!mbValid)
        return;
    FiguresS const f = gatherFiguresOf(*this, moNodes, moNodeLock, mpoJournal->moLock, moDedupTree, moDedupLock,
                                       mpcHeader, *mpoData, *mpoIndirect);
    XmlList list;
    list.setObjectName(QStringLiteral("Streams"));
    // Names the machine, so that the lists of several repositories can be told apart once they are
    // put together.
    list.set(QStringLiteral("Machine"), Quarn::Context::address().machine().fullName(), XmlList::eSetCreate);
    auto u64 = [&list](char const* name, std::uint64_t value) {
        list.set(QString::fromLatin1(name), static_cast<unsigned long long>(value), XmlList::eSetCreate);
    };
    u64("Total", f.mulNodeUsed);
    u64("TotalNodeData", f.mulNodeBlocks * StreamHandle::NODE_SIZE);
    u64("UsedNodeData", f.mulNodeUsed * StreamHandle::NODE_SIZE);
    u64("DedupIndexed", f.mulIndexedStreams);
    u64("DedupUnique", f.mulUniqueStreams);
    u64("DedupIndexedData", f.mulIndexedData);
    u64("DedupUniqueData", f.mulUniqueData);
    u64("TotalData", f.mulDataTotal * BLOCK_SIZE);
    u64("UsedData", f.mulDataUsed * BLOCK_SIZE);
    u64("TotalIndirectData", f.mulIndirectTotal * BLOCK_SIZE);
    u64("UsedIndirectData", f.mulIndirectUsed * BLOCK_SIZE);
    lists.append(list);
}
