/*
 * Builds change records for one store and passes them to the event channel, either at once or in a
 * batch. An event method that produces a record takes moLock, then runs begin, header, the body
 * appends and send in that order, because all of them fill the one shared moBuffer. File events
 * raised on a thread with a live Hold are copied into mtHeld, which commit, a full list or the
 * next unheld event empties in order. Version is the saved state behind a version event, and its
 * save and restore must agree field by field.
 */
#include "replication/repository/event.h"

#include "replication/repository/eventchannel.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"

#include <QtEndian>

namespace {

// Link 1 is written as 0, so ids built with link 0 and link 1 are identical; link 2 stays 2.
std::uint32_t linkWord(std::uint32_t link)
{
    return link == 1 ? 0 : link;
}

// The holds of this thread.
thread_local unsigned tHolds = 0;

} // namespace

// ---- Event::Hold ----------------------------------------------------------

Event::Hold::Hold()
{
    // The count belongs to the thread, not to an Event, so one hold affects every Event this
    // thread uses, and holds may nest.
    ++tHolds;
}

// Ending a hold sends nothing: held records stay in mtHeld until a commit or an event that flushes
// them. A hold must end on the thread that made it, since another thread would decrement its own
// counter, and 0 would wrap to a huge value there.
Event::Hold::~Hold()
{
    --tHolds;
}

// With two nested holds the count goes 1, 2, 1, 0, so this stays true until the outer one ends.
bool Event::Hold::active()
{
    return tHolds != 0;
}

// ---- Event::Version --------------------------------------------------------

void Event::Version::clear()
{
    mulFileNode = 0;
    mulPrevFileNode = 0;
    mulDirectory = 0;
    muiRuleSet = 0;
    mtPath.clear();
    msUser.clear();
    msProcess.clear();
    mtRules.clear();
}

// Writes the layout restore reads as state version 3; a field added or moved here needs the same
// step there and a new version number. The rule count comes last before the rules because restore
// needs it to know how many follow.
bool Event::Version::save(AlignedPackBuffer& buffer) const
{
    bool ok = buffer.append(static_cast<unsigned long long>(mulFileNode)) &&
              buffer.append(static_cast<unsigned>(muiLink)) &&
              buffer.append(static_cast<unsigned long long>(mulPrevFileNode)) &&
              buffer.append(static_cast<unsigned>(muiPreviousLink)) &&
              buffer.append(static_cast<unsigned long long>(mulDirectory)) &&
              buffer.append(mtPath.join(QChar(0))) && buffer.append(msUser) && buffer.append(msProcess) &&
              buffer.append(mbResync) && buffer.append(mbWeak) && buffer.append(static_cast<unsigned>(muiObjectType)) &&
              buffer.append(static_cast<unsigned>(muiRuleSet)) &&
              buffer.append(static_cast<unsigned>(mtRules.size()));
    // Once an append has failed, ok short-circuits the remaining ones, so the caller gets false.
    for (std::uint32_t const rule : mtRules)
        ok = ok && buffer.append(static_cast<unsigned>(rule));
    return ok;
}

// Reads everything into locals and a scratch Version and assigns at the end, so on an unknown
// version or short input this object keeps its old contents.
bool Event::Version::restore(unsigned stateVersion, AlignedUnpackBuffer& buffer)
{
    if (stateVersion < 1 || stateVersion > 3) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid version" << stateVersion);
        return false;
    }
    Version read;
    unsigned long long fileNode = 0;
    unsigned long long previous = 0;
    unsigned long long directory = 0;
    // These initial values stand when the state is version 1 or 2, which has no link words: link 1
    // and previous link 0.
    unsigned link = 1;
    unsigned previousLink = 0;
    QString path;
    unsigned objectType = 0;
    unsigned ruleSet = 0;
    unsigned count = 0;
    // The chain stops at the first failed take. For versions below 3 the left side of each || is
    // already true, so no bytes are consumed for the link words and the next take reads the
    // following field.
    bool ok = buffer.take(fileNode) && (stateVersion < 3 || buffer.take(link)) && buffer.take(previous) &&
              (stateVersion < 3 || buffer.take(previousLink)) && buffer.take(directory) && buffer.take(path) &&
              buffer.take(read.msUser) && buffer.take(read.msProcess) && buffer.take(read.mbResync) &&
              buffer.take(read.mbWeak) && buffer.take(objectType) && buffer.take(ruleSet) && buffer.take(count);
    // The count bounds the loop only: each rule is read from bytes that are
    // there.
    for (unsigned i = 0; ok && i < count; ++i) {
        unsigned rule = 0;
        ok = buffer.take(rule);
        if (ok)
            read.mtRules.append(rule);
    }
    if (!ok) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to restore version");
        return false;
    }
    read.mulFileNode = fileNode;
    read.mulPrevFileNode = previous;
    read.mulDirectory = directory;
    // Splitting an empty string would give a list with one empty element, so an empty path is
    // turned into an empty list explicitly.
    read.mtPath = path.isEmpty() ? QStringList() : path.split(QChar(0));
    read.muiObjectType = objectType;
    read.muiRuleSet = ruleSet;
    read.muiLink = link;
    read.muiPreviousLink = previousLink;
    *this = read;
    return true;
}

void Event::Version::display(TraceLevelE level) const
{
    REPOSITORY_TRACE(level, << "Version" << Quarn::hex << mulFileNode << "Previous" << mulPrevFileNode << "Directory"
                            << mulDirectory);
    REPOSITORY_TRACE(level, << "Path" << mtPath.join(QLatin1Char('/')) << "User" << msUser << "Process" << msProcess);
    REPOSITORY_TRACE(level, << "Resync" << mbResync << "Weak" << mbWeak << "ObjectType" << muiObjectType << "RuleSet"
                            << muiRuleSet << "RuleCount" << static_cast<unsigned>(mtRules.size()) << "Link"
                            << muiLink << "PreviousLink" << muiPreviousLink);
}

// ---- Event -----------------------------------------------------------------

Event::Event(boost::shared_ptr<EventChannel> const& channel, std::uint64_t storeId, std::uint32_t replayId,
             std::uint32_t filterType, std::uint32_t sequence)
    : mpoChannel(channel), muiStoreId(storeId), muiReplayId(replayId), muiFilterType(filterType),
      mulSequence(static_cast<std::uint64_t>(sequence) << 32), moBuffer(1024)
{
}

// Gives the last number used, not the next one. With a constructor sequence of 3 it returns
// 0x300000000 before any event and 0x300000001 after the first.
std::uint64_t Event::sequence()
{
    std::lock_guard<std::mutex> lock(moLock);
    return mulSequence;
}

QByteArray Event::objectId(std::uint64_t id, std::uint64_t storeId, std::uint32_t kind, std::uint32_t instance,
                           std::uint32_t link)
{
    FileHandle handle(id, storeId, kind, instance);
    handle.uiStoreWord1 = linkWord(link);
    handle.uiStoreWord2 = 0;
    return handle.toBytes();
}

// Discards whatever the buffer held and writes the first 16 header bytes (4 + 4 + 8). The number
// is raised before it is written, and nothing lowers it again if send fails. The replay id is a
// parameter because deleteStore may name another store's.
void Event::begin(TypeE type, std::uint32_t replayId)
{
    moBuffer.reset();
    moBuffer.append(static_cast<unsigned>(type));
    moBuffer.append(static_cast<unsigned>(replayId));
    moBuffer.append(static_cast<unsigned long long>(++mulSequence));
}

// Completes the 96 bytes begun by begin: 32 + 32 for the ids and four 4-byte words, after the
// first 16. Must directly follow begin. objectId must hold at least FileHandle::SIZE bytes, since
// that many are read from it; an empty previousId passes a null pointer with the same length.
void Event::header(QByteArray const& objectId, QByteArray const& previousId, std::uint32_t ruleSet,
                   std::uint32_t ruleCount, std::uint32_t objectType)
{
    moBuffer.append(objectId.constData(), FileHandle::SIZE);
    moBuffer.append(previousId.isEmpty() ? nullptr : previousId.constData(), FileHandle::SIZE);
    moBuffer.append(static_cast<unsigned>(ruleSet));
    moBuffer.append(static_cast<unsigned>(ruleCount));
    moBuffer.append(static_cast<unsigned>(objectType));
    moBuffer.append(0u);
}

// Expects moLock held and a finished record in moBuffer. True for a held record means only that it
// was accepted for waiting; the channel's answer to the batch comes from the later commit.
bool Event::send(bool mayHold)
{
    Quarn::Extent const record = moBuffer.extent();
    if (!mpoChannel)
        return false;
    if (mayHold && tHolds != 0) {
        // Refused now, as it would be when sent.
        if (!mpoChannel->acceptable(record))
            return false;
        // A copy is needed because the next begin reuses moBuffer.
        mtHeld.append(QByteArray(record.data(), static_cast<qsizetype>(record.size())));
        // The 4095th record still waits; the 4096th makes the size reach the limit and commits the
        // whole list, and the result is then that of the batch.
        return mtHeld.size() < HELD_LIMIT || commitLocked();
    }
    // The list is shared by all threads using this Event, so a thread without a hold also flushes
    // what a holding thread left here; sending its record directly would put a higher sequence
    // number ahead of lower ones.
    if (mtHeld.isEmpty())
        return mpoChannel->send(record);
    // What waits goes first, with this record when the channel takes it.
    bool const acceptable = mpoChannel->acceptable(record);
    if (acceptable)
        mtHeld.append(QByteArray(record.data(), static_cast<qsizetype>(record.size())));
    // commitLocked stands first so that the waiting records go out even when this one was refused;
    // the other way round, && would skip the commit.
    return commitLocked() && acceptable;
}

bool Event::commit()
{
    std::lock_guard<std::mutex> lock(moLock);
    return commitLocked();
}

int Event::heldEvents()
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<int>(mtHeld.size());
}

// Separate from commit because send calls it with moLock already held, and std::mutex cannot be
// locked twice by one thread. An empty list counts as success without touching the channel.
bool Event::commitLocked()
{
    if (mtHeld.isEmpty())
        return true;
    // The list is emptied before the batch is sent, so a refused batch is not tried again by the
    // next commit.
    QList<QByteArray> const records = std::move(mtHeld);
    mtHeld.clear();
    if (!mpoChannel)
        return false;
    return mpoChannel->sendBatch(records);
}

// The node's metadata is collected while moLock is held, so FileNode::metadata must not call back
// into a locking method of this Event.
bool Event::version(Version const& version, FileNode& node, bool resync)
{
    std::lock_guard<std::mutex> lock(moLock);
    TypeE type = eVersion;
    char const* name = "#### Version";
    // Resync needs both the argument and the version's own flag, and it wins over weak: with all
    // three set the type is eVersionResync, while resync false and mbWeak true gives eVersionWeak.
    if (resync && version.mbResync) {
        type = eVersionResync;
        name = "#### VersionResync";
    } else if (version.mbWeak) {
        type = eVersionWeak;
        name = "#### VersionWeak";
    }
    QString const path = version.mtPath.join(QLatin1Char('/'));
    REPOSITORY_TRACE(TraceVerbose, << name << Quarn::hex << muiStoreId << version.mulFileNode << "RuleCount"
                                  << static_cast<unsigned>(version.mtRules.size()) << path << "ObjectType"
                                  << version.muiObjectType);
    begin(type, muiReplayId);
    // A previous node of 0 means there is none, and leaves the previous id empty instead of
    // building a handle for node 0.
    QByteArray const previous = version.mulPrevFileNode == 0
                                    ? QByteArray()
                                    : objectId(version.mulPrevFileNode, muiStoreId, FileHandle::eRaw, 0,
                                               version.muiPreviousLink);
    header(objectId(version.mulFileNode, muiStoreId, FileHandle::eRaw, 0, version.muiLink), previous,
           version.muiRuleSet, static_cast<std::uint32_t>(version.mtRules.size()), version.muiObjectType);
    // The number of rules written here must equal the rule count given to header, as the path
    // follows them with no separator.
    for (std::uint32_t const rule : version.mtRules)
        moBuffer.append(static_cast<unsigned>(rule));
    moBuffer.append(path);
    moBuffer.append(version.msUser);
    moBuffer.append(version.msProcess);
    // moMetadata is a member reused between events, so the last file's entries are cleared first.
    moMetadata.clear();
    node.metadata(1, moMetadata);
    moMetadata.serialize(moBuffer);
    return send(true);
}

// The object id has id 0 and is told apart by its kind and instance. The rules come first in the
// body, as many as the header's rule count. Sent without mayHold, so file events waiting here go
// out ahead of it even on a holding thread.
bool Event::snapshot(std::uint32_t sourceTime, std::uint32_t instance, bool needResync, std::uint32_t policy,
                     std::uint32_t opId, std::uint32_t ruleSet, QList<std::uint32_t> const& rules)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceNormal, << "#### Snapshot" << Quarn::hex << muiStoreId << instance << sourceTime << policy
                                  << opId << ruleSet << "RuleCount" << static_cast<unsigned>(rules.size()));
    begin(eSnapshot, muiReplayId);
    header(objectId(0, muiStoreId, FileHandle::eSnapshot, instance, 0), QByteArray(), ruleSet,
           static_cast<std::uint32_t>(rules.size()), 0);
    for (std::uint32_t const rule : rules)
        moBuffer.append(static_cast<unsigned>(rule));
    moBuffer.append(static_cast<unsigned>(policy));
    moBuffer.append(static_cast<unsigned>(opId));
    moBuffer.append(needResync);
    moBuffer.append(static_cast<unsigned>(sourceTime));
    moBuffer.append(static_cast<unsigned>(instance));
    return send();
}

// The body order differs from snapshot's: resync flag, source time, instance, then the label, with
// no rules, policy or operation id.
bool Event::userSnapshot(std::uint32_t sourceTime, std::uint32_t instance, bool needResync, std::uint32_t ruleSet,
                         QString const& label)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceNormal, << "#### User Snapshot" << Quarn::hex << muiStoreId << instance << sourceTime
                                  << ruleSet << label);
    begin(eSnapshotUser, muiReplayId);
    header(objectId(0, muiStoreId, FileHandle::eSnapshot, instance, 0), QByteArray(), ruleSet, 0, 0);
    moBuffer.append(needResync);
    moBuffer.append(static_cast<unsigned>(sourceTime));
    moBuffer.append(static_cast<unsigned>(instance));
    moBuffer.append(label);
    return send();
}

bool Event::resyncSnapshot(std::uint32_t sourceTime, std::uint32_t instance, std::uint32_t ruleSet)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceNormal, << "#### Resync Snapshot" << Quarn::hex << muiStoreId << instance << sourceTime
                                  << ruleSet);
    begin(eSnapshotResync, muiReplayId);
    header(objectId(0, muiStoreId, FileHandle::eSnapshot, instance, 0), QByteArray(), ruleSet, 0, 0);
    moBuffer.append(static_cast<unsigned>(sourceTime));
    moBuffer.append(static_cast<unsigned>(instance));
    return send();
}

// Shared by new, rename and delete, whose public methods take moLock first. The node id fills the
// object slot and the file id, with kind eFileId, the second slot; both carry the same link. A
// null path leaves the body empty, which is how delete differs.
bool Event::objectEvent(TypeE type, std::uint64_t fileId, std::uint32_t link, std::uint64_t node,
                        QStringList const* path, std::uint32_t objectType)
{
    begin(type, muiReplayId);
    header(objectId(node, muiStoreId, FileHandle::eRaw, 0, link),
           objectId(fileId, muiStoreId, FileHandle::eFileId, 0, link), 0, 0, objectType);
    if (path != nullptr)
        moBuffer.append(path->join(QLatin1Char('/')));
    return send(true);
}

bool Event::newFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t node, QStringList const& path,
                    std::uint32_t objectType)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceVerbose, << "#### New" << Quarn::hex << muiStoreId << fileId << link << node
                                  << path.join(QLatin1Char('/')) << objectType);
    return objectEvent(eNewFile, fileId, link, node, &path, objectType);
}

bool Event::renameFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t node, QStringList const& path,
                       std::uint32_t objectType)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceVerbose, << "#### Rename" << Quarn::hex << muiStoreId << fileId << link << node << "to"
                                  << path.join(QLatin1Char('/')) << objectType);
    return objectEvent(eRenameFile, fileId, link, node, &path, objectType);
}

bool Event::deleteFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t node, std::uint32_t objectType)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceVerbose, << "#### Delete" << Quarn::hex << muiStoreId << fileId << link << node
                                  << objectType);
    return objectEvent(eDeleteFile, fileId, link, node, nullptr, objectType);
}

// The new node goes in the object slot and the file id in the second; oldNode appears in the trace
// only.
bool Event::copyFile(std::uint64_t fileId, std::uint32_t link, std::uint64_t newNode, std::uint64_t oldNode,
                     std::uint32_t objectType, std::uint64_t directoryId)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceVerbose, << "#### Copy" << Quarn::hex << muiStoreId << fileId << newNode << "from" << oldNode
                                  << "directory id" << directoryId);
    begin(eCopyFile, muiReplayId);
    header(objectId(newNode, muiStoreId, FileHandle::eRaw, 0, link),
           objectId(fileId, muiStoreId, FileHandle::eFileId, 0, link), 0, 0, objectType);
    // The containing directory is an optional body: with id 0 the record ends after the header.
    if (directoryId != 0)
        moBuffer.append(objectId(directoryId, muiStoreId, FileHandle::eFileId, 0, 0));
    return send(true);
}

bool Event::snapshotDeduped(std::uint32_t instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceNormal, << "#### Snapshot Deduped" << Quarn::hex << muiStoreId << instance);
    begin(eSnapshotDeduped, muiReplayId);
    header(objectId(0, muiStoreId, FileHandle::eSnapshot, instance, 0), QByteArray(), 0, 0, 0);
    return send();
}

// The header alone identifies the snapshot through its instance, so there is no body.
bool Event::deleteSnapshot(std::uint32_t instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceNormal, << "#### Delete Snapshot" << Quarn::hex << muiStoreId << instance);
    begin(eDeleteSnapshot, muiReplayId);
    header(objectId(0, muiStoreId, FileHandle::eSnapshot, instance, 0), QByteArray(), 0, 0, 0);
    return send();
}

// Store and replay id come from the arguments, not from this object's members, but the sequence
// number is still taken from this Event.
bool Event::deleteStore(std::uint32_t replayId, std::uint64_t storeId)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceNormal, << "#### Delete Store" << Quarn::hex << storeId << replayId);
    begin(eDeleteStore, replayId);
    header(objectId(0, storeId, FileHandle::eRaw, 0, 0), QByteArray(), 0, 0, 0);
    return send();
}

bool Event::versionDeduped(std::uint64_t, std::uint32_t)
{
    return true;
}
