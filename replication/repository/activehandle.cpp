/*
 * Turns changes to one file into calls on its FileNode and keeps the store's file id pointing at
 * the node that holds the result. A changing method hands the node the empty slot mpoCopy, then
 * calls updateNode, which adopts the copy if the node left one there. The pending version in
 * moVersion runs alongside: version or rename fills it before a change, updateNode moves its node
 * number along with the copy, and the destructor hands it to the store. For this to work,
 * rememberLink has to have recorded a link before a change names it, since updateNode looks up the
 * parent directory there.
 */
#include "replication/repository/activehandle.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/storelog.h"
#include "replication/repository/streamhandle.h"

namespace {

// Used for trace output only; any value other than Store::Dedup prints as DoNotDedup.
char const* dedupName(Store::DedupE dedup)
{
    return dedup == Store::Dedup ? "Dedup" : "DoNotDedup";
}

// Maps a key without a link id to link 1, so an id of 0 gives 1 and an id of 7 stays 7. The link
// table therefore never holds an entry 0, and dirKey or parentOf called with 0 finds nothing.
std::uint32_t linkOf(DirKey const& key)
{
    return key.linkId() == 0 ? 1 : key.linkId();
}

} // namespace

ActiveHandle::ActiveHandle(Store* store, std::shared_ptr<FileNode> node, std::uint64_t fileId)
    : mpoStore(store), mulFileId(fileId), mpoNode(std::move(node))
{
    // A null node is accepted: the type is then 0, and the methods below test mpoNode before using
    // it. updateNode refreshes this type when a copy takes over.
    moVersion.muiObjectType = mpoNode ? mpoNode->type() : 0;
    REPOSITORY_TRACE(TraceDebug, << "FileId" << Quarn::hex << mulFileId << nodeNumber());
}

ActiveHandle::~ActiveHandle()
{
    REPOSITORY_TRACE(TraceDebug, << "Delete ActiveHandle" << Quarn::hex << mulFileId);
    // Runs even if no version was started, in which case the record still has rule set 0. The
    // store pointer is not owned and is used here, so the store must outlive the handle.
    mpoStore->retiredVersion(moVersion, mpoNode, Store::Version);
    // Comes last, so the file id stays registered to this handle until its version has been handed
    // over.
    mpoStore->releaseActiveHandle(mulFileId);
}

// ---- Changing operations ----------------------------------------------------

bool ActiveHandle::write(ActiveStream& stream, std::uint32_t sourceTime, std::uint64_t offset, void const* data,
                         unsigned length, bool withinLength, std::uint32_t link)
{
    // An empty write succeeds before the node is looked at, so it makes no copy and returns true
    // even without a node.
    if (length == 0)
        return true;
    if (!mpoNode)
        return false;
    bool const result = mpoNode->write(mpoCopy, stream.handle(), sourceTime, offset, data, length, withinLength);
    // Called whatever the result was: a copy left in the slot by a failed write would otherwise
    // still be there when the next operation passes the slot to the node. The same holds for the
    // other changing operations.
    updateNode(link);
    return result;
}

bool ActiveHandle::truncate(ActiveStream& stream, std::uint32_t sourceTime, std::uint64_t newSize,
                            std::uint32_t options, bool flag, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->truncate(mpoCopy, stream.handle(), sourceTime, newSize, options, flag);
    updateNode(link);
    return result;
}

bool ActiveHandle::zeroData(ActiveStream& stream, std::uint32_t sourceTime, std::uint64_t from, std::uint64_t to,
                            std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->zeroData(mpoCopy, stream.handle(), sourceTime, from, to);
    updateNode(link);
    return result;
}

bool ActiveHandle::dirty(ActiveStream& stream, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->dirty(mpoCopy, stream.handle());
    updateNode(link);
    return result;
}

bool ActiveHandle::sparse(ActiveStream& stream, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->sparse(mpoCopy, stream.handle());
    updateNode(link);
    return result;
}

bool ActiveHandle::replaceStream(ActiveStream& stream, std::uint64_t length, std::uint32_t digestKind,
                                 unsigned char const* digest, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->replaceStream(mpoCopy, stream.handle(), length, digestKind, digest);
    updateNode(link);
    return result;
}

bool ActiveHandle::removeStream(ActiveStream& stream, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->removeStream(mpoCopy, stream.handle());
    updateNode(link);
    return result;
}

// A missing node or an empty name is refused before the node is called, so no copy can arise and
// updateNode is not needed.
bool ActiveHandle::removeStream(QString const& name, std::uint32_t link)
{
    if (!mpoNode || name.isEmpty())
        return false;
    bool const result = mpoNode->removeStream(mpoCopy, name);
    updateNode(link);
    return result;
}

std::shared_ptr<ActiveStream> ActiveHandle::createStream(QString const& name, Store::DedupE dedup,
                                                         std::uint32_t link)
{
    REPOSITORY_TRACE(TraceDebug, << "createStream" << name << dedupName(dedup));
    if (!mpoNode || name.isEmpty())
        return {};
    std::shared_ptr<StreamHandle> handle = mpoNode->createActiveStream(mpoCopy, name, dedup == Store::Dedup);
    // Must come before the null check: the node may have left a copy even though it returned no
    // handle, and an early return would leave that copy in the slot.
    updateNode(link);
    if (!handle)
        return {};
    return std::make_shared<ActiveStream>(std::move(handle));
}

// Takes the same path as createStream, copy slot included, so opening a stream can also move the
// file id to a new node.
std::shared_ptr<ActiveStream> ActiveHandle::openStream(QString const& name, Store::DedupE dedup,
                                                       std::uint32_t link)
{
    REPOSITORY_TRACE(TraceDebug, << "openStream" << name << dedupName(dedup));
    if (!mpoNode || name.isEmpty())
        return {};
    std::shared_ptr<StreamHandle> handle = mpoNode->openActiveStream(mpoCopy, name, dedup == Store::Dedup);
    updateNode(link);
    if (!handle)
        return {};
    return std::make_shared<ActiveStream>(std::move(handle));
}

bool ActiveHandle::renameStream(QString const& oldName, QString const& newName, std::uint32_t link)
{
    if (!mpoNode || oldName.isEmpty() || newName.isEmpty())
        return false;
    bool const result = mpoNode->renameStream(mpoCopy, oldName, newName);
    updateNode(link);
    return result;
}

bool ActiveHandle::renameStream(ActiveStream& stream, QString const& newName, std::uint32_t link)
{
    if (!mpoNode || newName.isEmpty())
        return false;
    bool const result = mpoNode->renameStream(mpoCopy, stream.handle(), newName);
    updateNode(link);
    return result;
}

// Passes all three values in a single call, so changing several of them moves the file id at most
// once.
bool ActiveHandle::attr(bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created,
                        bool setAttributes, std::uint32_t attributes, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result =
        mpoNode->attr(mpoCopy, setModified, modified, setCreated, created, setAttributes, attributes);
    updateNode(link);
    return result;
}

bool ActiveHandle::attributes(std::uint32_t attributes, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->attributes(mpoCopy, attributes);
    updateNode(link);
    return result;
}

bool ActiveHandle::owner(QString const& owner, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->owner(mpoCopy, owner);
    updateNode(link);
    return result;
}

bool ActiveHandle::liveOnly(bool liveOnly, std::uint32_t link)
{
    if (!mpoNode)
        return false;
    bool const result = mpoNode->liveOnly(mpoCopy, liveOnly);
    updateNode(link);
    return result;
}

// The link argument does not choose the new link's id; it only tells updateNode which recorded
// link supplies the parent directory.
std::uint32_t ActiveHandle::addLink(int operationType, std::uint32_t link)
{
    if (!mpoNode)
        return 0;
    std::uint32_t const result = mpoNode->addLink(mpoCopy, operationType == 2);
    updateNode(link);
    return result;
}

std::uint32_t ActiveHandle::removeLink(std::uint32_t link, std::uint64_t& node)
{
    if (!mpoNode)
        return 0;
    std::uint32_t const result = mpoNode->removeLink(mpoCopy);
    updateNode(link);
    // Read after updateNode, so if removing the link copied the node, the caller receives the
    // copy's number. With links left, or without a node, the argument keeps the value it came in
    // with.
    if (result == 0)
        node = mpoNode->nodeNumber();
    return result;
}

// ---- Without a copy ----------------------------------------------------------

bool ActiveHandle::read(ActiveStream& stream, std::uint64_t offset, void* buffer, unsigned& length)
{
    if (length == 0)
        return true;
    if (!mpoNode || !stream)
        return false;
    unsigned const got = stream.handle()->read(offset, buffer, length);
    length = got;
    return got != 0;
}

void ActiveHandle::closeStream(ActiveStream& stream)
{
    if (mpoNode)
        mpoNode->closeStream(stream.handle());
}

std::uint64_t ActiveHandle::size(ActiveStream& stream)
{
    if (!mpoNode)
        return 0;
    // An ActiveStream can outlive its stream in the node, for instance after removal by name. The
    // id is therefore checked against the node's current streams, and a stale or empty one is
    // reported and counts as size 0.
    if (!stream || !mpoNode->nodeInfo().hasStream(stream.handle()->id())) {
        reportLostStream(stream ? stream.handle()->id() : 0);
        return 0;
    }
    return stream.handle()->size();
}

std::uint64_t ActiveHandle::size(QString const& name)
{
    if (!mpoNode || name.isEmpty())
        return 0;
    return mpoNode->size(name);
}

std::uint64_t ActiveHandle::dataSize()
{
    return mpoNode ? mpoNode->dataSize() : 0;
}

// Without a node the array is left untouched, so the caller should initialise it first.
void ActiveHandle::times(std::uint32_t (&times)[5])
{
    if (mpoNode)
        mpoNode->times(times);
}

std::uint32_t ActiveHandle::type() const
{
    return mpoNode ? mpoNode->type() : 0;
}

// Without a node the file counts as not linked, whereas placeHolder answers false in that case.
bool ActiveHandle::notLinked()
{
    return mpoNode ? mpoNode->notLinked() : true;
}

bool ActiveHandle::placeHolder() const
{
    return mpoNode && mpoNode->placeHolder();
}

QList<NodeInfo::StreamListEntry> ActiveHandle::streamList()
{
    return mpoNode ? mpoNode->streamList() : QList<NodeInfo::StreamListEntry>();
}

std::uint64_t ActiveHandle::nodeNumber() const
{
    return mpoNode ? mpoNode->nodeNumber() : 0;
}

void ActiveHandle::keepNode()
{
    if (mpoNode)
        mpoNode->keepRecord();
}

bool ActiveHandle::versionMark()
{
    return mpoNode && mpoNode->versionMark();
}

QString ActiveHandle::rootMachine() const
{
    return mpoNode ? mpoNode->sourceMachine() : QString();
}

QString ActiveHandle::rootName() const
{
    return mpoNode ? mpoNode->storeName() : QString();
}

// ---- Versions and links -------------------------------------------------------

void ActiveHandle::traceVersion() const
{
    REPOSITORY_TRACE(TraceDebug, << "%%% Version" << Quarn::hex << moVersion.mulFileNode << moVersion.muiLink
                                 << moVersion.mulPrevFileNode << moVersion.muiPreviousLink << "Rules"
                                 << static_cast<unsigned>(moVersion.mtRules.size())
                                 << moVersion.mtPath.join(QLatin1Char('/')));
}

// Completes a changing operation. An empty slot means the node was changed in place or not at all,
// so file id, version and node all stay as they are.
void ActiveHandle::updateNode(std::uint32_t link)
{
    if (!mpoCopy)
        return;
    mpoCopy->trace(TraceDebug);
    // Needs the old node and the copy together, so it has to run before mpoNode is replaced below.
    // A link that was never remembered gives parent 0.
    mpoStore->updateFileId(parentOf(link), mulFileId, 0, mpoNode, mpoCopy);
    moVersion.muiObjectType = mpoCopy->type();
    // A rule set other than 0 marks a pending version. Only its current node number follows the
    // copy; the previous one stays. If version recorded node 40 as both current and previous and a
    // write then copies it to 41, the record ends with current 41 and previous 40.
    if (moVersion.muiRuleSet != 0) {
        moVersion.mulFileNode = mpoCopy->nodeNumber();
        traceVersion();
    }
    mpoNode = std::move(mpoCopy);
    mpoCopy.reset();
}

// Dereferences mpoNode unchecked, so callers must have tested it. It leaves the link, the previous
// node and the weak flag alone; those are up to the caller.
void ActiveHandle::fillVersion(std::uint64_t directory, QStringList const& path, QString const& user,
                               QString const& process, std::uint32_t ruleSet, QList<std::uint32_t> const& rules)
{
    moVersion.mulDirectory = directory;
    moVersion.mtPath = path;
    moVersion.muiRuleSet = ruleSet;
    moVersion.mtRules = rules;
    moVersion.msUser = user;
    moVersion.msProcess = process;
    moVersion.mulFileNode = mpoNode->nodeNumber();
}

void ActiveHandle::version(DirKey const& key, QStringList const& path, QString const& user, QString const& process,
                           std::uint32_t ruleSet, QList<std::uint32_t> const& rules)
{
    // The first call wins: while a version is pending, later calls return here, so a series of
    // changes stays one version with one previous node. Directories and files without rules are
    // never versioned.
    if (moVersion.muiRuleSet != 0 || ruleSet == 0 || rules.isEmpty() || !mpoNode ||
        mpoNode->type() == FileNode::DIRECTORY)
        return;
    fillVersion(key.id(), path, user, process, ruleSet, rules);
    moVersion.muiLink = linkOf(key);
    moVersion.mulPrevFileNode = 0;
    moVersion.muiPreviousLink = 0;
    // versionMark is only tried when the store's lookup returned false. The lookup gets the record
    // itself, so the directory, path and link must be filled in and the previous fields zeroed
    // beforehand.
    if (!mpoStore->previousFileNode(moVersion) && mpoNode->versionMark()) {
        // The node as it stands becomes the previous version: the change
        // that follows copies it.
        moVersion.mulPrevFileNode = mpoNode->nodeNumber();
        moVersion.muiPreviousLink = moVersion.muiLink;
    }
    traceVersion();
}

void ActiveHandle::rename(std::uint64_t newParent, QStringList const& path, QString const& user,
                          QString const& process, std::uint32_t ruleSet, QList<std::uint32_t> const& rules)
{
    REPOSITORY_TRACE(TraceDebug, << "rename" << path.join(QLatin1Char('/')));
    // Under the new name the file no longer qualifies for versioning, so the record is handed over
    // with DoNotVersion and no new one is filled in.
    if (ruleSet == 0 || rules.isEmpty() || !mpoNode || mpoNode->type() == FileNode::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "No longer versioned");
        retiredVersion(Store::DoNotVersion);
        return;
    }
    if (moVersion.muiRuleSet != 0) {
        REPOSITORY_TRACE(TraceDebug, << "Version of" << moVersion.mtPath.join(QLatin1Char('/')) << Quarn::hex
                                     << moVersion.mulFileNode << moVersion.mulPrevFileNode);
        // Has to see the record with the old directory and path, which fillVersion overwrites on
        // the next line.
        mpoStore->retiredWeakVersion(moVersion, mpoNode);
        fillVersion(newParent, path, user, process, ruleSet, rules);
        moVersion.mbWeak = false;
        // A previous node already known is kept across the rename: with previous 40 and current
        // 41, the renamed version still refers back to 40. The store is asked again, now with the
        // new path, only if there was none.
        if (moVersion.mulPrevFileNode == 0)
            mpoStore->previousFileNode(moVersion);
    } else {
        REPOSITORY_TRACE(TraceDebug, << "Now versioned");
        fillVersion(newParent, path, user, process, ruleSet, rules);
        moVersion.mulPrevFileNode = 0;
        mpoStore->previousFileNode(moVersion);
    }
    traceVersion();
}

void ActiveHandle::retiredVersion(Store::VersionE version)
{
    mpoStore->retiredVersion(moVersion, mpoNode, version);
}

// Remembering the same link id again overwrites its entry, so after a rename the link leads to the
// new parent and name.
void ActiveHandle::rememberLink(DirKey const& key)
{
    std::uint32_t const link = linkOf(key);
    LinkS& record = mtLinks[link];
    record.mulParent = key.id();
    record.msName = key.name();
    record.muiLink = link;
}

// Never returns null. An unknown link gives a default key that still carries the file id and type,
// so callers can't take a non-null result as proof that the link exists.
std::shared_ptr<DirKey> ActiveHandle::dirKey(std::uint32_t link) const
{
    auto const found = mtLinks.constFind(link);
    auto key = found == mtLinks.constEnd() ? std::make_shared<DirKey>()
                                           : std::make_shared<DirKey>(found->mulParent, found->msName, 0);
    if (found != mtLinks.constEnd())
        key->setLinkId(found->muiLink);
    key->setFileId(mulFileId);
    key->setType(mpoNode ? mpoNode->type() : 0);
    return key;
}

std::uint64_t ActiveHandle::parentOf(std::uint32_t link) const
{
    auto const found = mtLinks.constFind(link);
    return found == mtLinks.constEnd() ? 0 : found->mulParent;
}

// The file id goes first, and the version is written only if that append succeeded. On false the
// buffer may already hold part of the record. Links and node contents are not saved here.
bool ActiveHandle::save(AlignedPackBuffer& buffer) const
{
    trace(TraceNormal);
    return buffer.append(static_cast<unsigned long long>(mulFileId)) && moVersion.save(buffer);
}

void ActiveHandle::trace(TraceLevelE level) const
{
    // Returns early so that the version, the node and the link table are not walked when the level
    // is switched off. The links come out in QHash order, which is not sorted.
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) < level)
        return;
    REPOSITORY_TRACE(level, << "ActiveHandle Start");
    REPOSITORY_TRACE(level, << "FileId" << Quarn::hex << mulFileId);
    REPOSITORY_TRACE(level, << "Type" << type());
    moVersion.display(level);
    if (mpoNode)
        mpoNode->trace(level);
    if (!mtLinks.isEmpty()) {
        REPOSITORY_TRACE(level, << "LinkHash Start");
        for (LinkS const& link : mtLinks)
            REPOSITORY_TRACE(level, << link.muiLink << Quarn::hex << link.mulParent << link.msName);
        REPOSITORY_TRACE(level, << "LinkHash End");
    }
    REPOSITORY_TRACE(level, << "ActiveHandle End");
}
