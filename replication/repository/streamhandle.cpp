/*
 * Carries out the operations on one stream by editing its node in place and reaching its content
 * through a StreamInfo laid over the node's record part. Operations that change the node share one
 * path: open a Streams::Operation, take the handle's lock, test the sealed and indexed flags or
 * the user count, make the change, then call finish to write the node and pass on what was
 * released. Content changes also clear the digest before they touch the data. Reads and queries
 * take only the lock.
 */
#include "replication/repository/streamhandle.h"

#include "replication/repository/streams.h"
#include "replication/repository/streamstrace.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace {

char const LOCK_BANNER[] = "============= Lock StreamHandle =============";
char const UNLOCK_BANNER[] = "++++++++++++ Unlock StreamHandle ++++++++++++";

char const* digestKindName(std::uint32_t kind)
{
    switch (kind) {
    case StreamHandle::eRepDigestInvalid:
        return "eRepDigestInvalid";
    case StreamHandle::eRepDigestSha1:
        return "eRepDigestSha1";
    default:
        return "unknown digest kind";
    }
}

} // namespace

std::uint64_t StreamHandle::nodeStreamId(char const* node)
{
    return qFromLittleEndian<quint64>(node + NODE_STREAM_ID);
}

std::uint32_t StreamHandle::nodeUsers(char const* node)
{
    return qFromLittleEndian<quint32>(node + NODE_USERS);
}

std::uint32_t StreamHandle::nodeDigestKind(char const* node)
{
    return qFromLittleEndian<quint32>(node + NODE_DIGEST_KIND);
}

void StreamHandle::setNodeStreamId(char* node, std::uint64_t id)
{
    qToLittleEndian<quint64>(id, node + NODE_STREAM_ID);
}

void StreamHandle::setNodeUsers(char* node, std::uint32_t users)
{
    qToLittleEndian<quint32>(users, node + NODE_USERS);
}

// Reads a full 32 bytes when digest is given, so a 20-byte SHA-1 must arrive padded; null leaves
// the field all zero. The digest must not point into this node's own digest field, which is zeroed
// before the copy.
void StreamHandle::setNodeDigest(char* node, std::uint32_t kind, unsigned char const* digest)
{
    qToLittleEndian<quint32>(kind, node + NODE_DIGEST_KIND);
    std::memset(node + NODE_DIGEST, 0, DIGEST_SIZE);
    if (digest != nullptr)
        std::memcpy(node + NODE_DIGEST, digest, DIGEST_SIZE);
}

// The id is read out of the node here, so the node must already carry it. moInfo works directly on
// bytes 56 to 255 of the same buffer, which is why writing the node also writes the record.
StreamHandle::StreamHandle(Streams* streams, StreamInfo::Context const* context, char* node)
    : mpoStreams(streams), mpcNode(node), mulId(nodeStreamId(node)), moInfo(context, node + NODE_RECORD)
{
    traceNode("StreamHandle", TraceDebug);
}

StreamHandle::~StreamHandle()
{
    // Must come before releaseHandle, since the trace still reads the node that the release gives
    // back.
    traceNode("~StreamHandle", TraceDebug);
    mpoStreams->releaseHandle(this);
}

void StreamHandle::traceNode(char const* what, TraceLevelE level) const
{
    STREAMS_TRACE(level, << what << Quarn::hex << mulId << "length" << StreamInfo::length(mpcNode + NODE_RECORD)
                         << "users" << nodeUsers(mpcNode) << digestKindName(nodeDigestKind(mpcNode))
                         << QByteArray(mpcNode + NODE_DIGEST, DIGEST_SIZE).toHex());
}

void StreamHandle::trace(TraceLevelE level)
{
    STREAMS_TRACE(level, << "StreamHandle" << Quarn::hex << mulId);
}

// Leftover digest bytes count as a digest even when the kind is already invalid. Callers pass the
// result to finish, so a cleared digest reaches the disk even if the record itself did not change.
bool StreamHandle::clearDigest()
{
    char const zeros[DIGEST_SIZE] = {};
    if (nodeDigestKind(mpcNode) == eRepDigestInvalid && std::memcmp(mpcNode + NODE_DIGEST, zeros, DIGEST_SIZE) == 0)
        return false;
    setNodeDigest(mpcNode, eRepDigestInvalid, nullptr);
    return true;
}

// Called with the handle's lock held, as the last step of a change. Operations that edit node
// fields outside the record pass true, because moInfo.changed() speaks only for the record.
bool StreamHandle::finish(bool nodeChanged)
{
    StreamInfo::PendingS& pending = moInfo.pending();
    // Three released blocks and two released records give 6; an operation that released nothing
    // still passes 1.
    unsigned const changes = 1 + static_cast<unsigned>(pending.mtBlocks.size() + pending.mtRecords.size());
    bool written = true;
    if (nodeChanged || moInfo.changed()) {
        written = mpoStreams->writeNode(mpcNode);
        moInfo.resetChanged();
    }
    if (!written) {
        // What the change released stays allocated: the record that stopped
        // naming it may not be on disk.
        STREAMS_TRACE(TraceAlways, << "Failed to write stream node" << Quarn::hex << mulId);
        // Emptied so that the next operation on this handle does not hand over these entries after
        // all.
        pending.clear();
        return false;
    }
    mpoStreams->defer(pending, changes);
    return true;
}

std::uint64_t StreamHandle::size()
{
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    return moInfo.length();
}

void StreamHandle::attributes(AttributesS& attributes)
{
    // One lock spans all the fields, so length, flag and digest describe the same state of the
    // stream.
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    attributes.mulLength = moInfo.length();
    attributes.mbIndexed = nodeIndexed(mpcNode);
    attributes.muiDigestKind = nodeDigestKind(mpcNode);
    std::memcpy(attributes.macDigest, mpcNode + NODE_DIGEST, DIGEST_SIZE);
}

unsigned StreamHandle::read(std::uint64_t offset, void* buffer, unsigned length)
{
    if (length == 0)
        return 0;
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    return moInfo.read(offset, buffer, length);
}

bool StreamHandle::write(std::uint64_t offset, void const* buffer, unsigned length, bool withinLength)
{
    if (length == 0)
        return true;
    // Declared before the lock and therefore destroyed after it: the operation is still open when
    // the lock is released.
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    // An indexed stream shares its record with its dedup key: it is as fixed
    // as a sealed one.
    if (nodeSealed(mpcNode) || nodeIndexed(mpcNode)) {
        STREAMS_TRACE(TraceNormal, << "Write to sealed stream" << Quarn::hex << mulId);
        return true;
    }
    bool const cleared = clearDigest();
    bool const result = moInfo.write(offset, buffer, length, withinLength);
    // Kept as its own statement rather than joined to result with &&, so that finish runs even
    // after a failed write and nothing already changed or released is left behind.
    bool const written = finish(cleared);
    if (!result)
        STREAMS_TRACE(TraceAlways, << "Failed to write" << length << "bytes at" << offset << "of stream"
                                   << Quarn::hex << mulId);
    return result && written;
}

bool StreamHandle::truncate(std::uint64_t newLength, unsigned flags)
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    if (nodeSealed(mpcNode) || nodeIndexed(mpcNode))
        return false;
    // Tested before the digest is cleared: with a length of 4096, an extend-only call for 1000 or
    // 4096 succeeds and keeps the digest, while 8192 goes on to extend.
    if ((flags & TRUNCATE_EXTEND_ONLY) != 0 && newLength <= moInfo.length())
        return true;
    bool const cleared = clearDigest();
    bool const result = moInfo.truncate(newLength);
    bool const written = finish(cleared);
    return result && written;
}

bool StreamHandle::zeroData(std::uint64_t from, std::uint64_t to)
{
    // An empty range, such as 4096 to 4096, succeeds without a lock and leaves the digest alone.
    if (from == to)
        return true;
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    if (nodeSealed(mpcNode) || nodeIndexed(mpcNode))
        return false;
    bool const cleared = clearDigest();
    bool const result = moInfo.zeroData(from, to);
    bool const written = finish(cleared);
    return result && written;
}

bool StreamHandle::addReference()
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    setNodeUsers(mpcNode, nodeUsers(mpcNode) + 1);
    mpoStreams->noteFresh(mulId);
    return finish(true);
}

bool StreamHandle::dropReference()
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    std::uint32_t const users = nodeUsers(mpcNode);
    // A count of zero stays zero; subtracting would wrap it to 4294967295.
    if (users == 0)
        return true;
    setNodeUsers(mpcNode, users - 1);
    return finish(true);
}

void StreamHandle::keepIfIdle()
{
    // Test and call share one lock, so addReference cannot raise the count between them.
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    if (nodeUsers(mpcNode) == 0)
        mpoStreams->keep(mulId);
}

bool StreamHandle::makePrivate(std::shared_ptr<StreamHandle>& copy, bool keepUser)
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    // True is returned here with copy untouched, so callers must look at copy to learn which
    // stream to use. An unsealed, unindexed stream with one user takes this way; with two users it
    // is copied.
    if (!nodeSealed(mpcNode) && !nodeIndexed(mpcNode) && nodeUsers(mpcNode) < 2)
        return true;
    copy = mpoStreams->copyStream(mpcNode, keepUser);
    return static_cast<bool>(copy);
}

bool StreamHandle::dedup(DedupStatisticsS& statistics)
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    if (nodeIndexed(mpcNode))
        return false;
    // Sealing comes before the caller is asked for a digest: from here on write, truncate and
    // zeroData leave the content alone, so it can be hashed without holding the lock.
    mpcNode[NODE_SEALED] = 1;
    if (nodeDigestKind(mpcNode) != eRepDigestInvalid) {
        // Adds to the same pending lists that finish hands over, so it has to run before finish.
        mpoStreams->addToDedupTree(mpcNode, statistics, moInfo.pending());
        finish(true);
        return false;
    }
    finish(true);
    return true;
}

void StreamHandle::setDigest(std::uint32_t kind, unsigned char const* digest, DedupStatisticsS& statistics)
{
    if (kind == eRepDigestInvalid)
        return;
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    // Accepts a digest only between sealing and indexing; a second one arriving after the stream
    // was indexed is ignored.
    if (!nodeSealed(mpcNode) || nodeIndexed(mpcNode))
        return;
    unsigned char bytes[DIGEST_SIZE] = {};
    // Takes only 20 bytes from a SHA-1 caller and leaves bytes 20 to 31 zero, which gives
    // setNodeDigest the full 32 it reads.
    std::memcpy(bytes, digest, kind == eRepDigestSha1 ? SHA1_SIZE : DIGEST_SIZE);
    setNodeDigest(mpcNode, kind, bytes);
    // Other kinds are stored in the node but not entered in the tree.
    if (kind == eRepDigestSha1)
        mpoStreams->addToDedupTree(mpcNode, statistics, moInfo.pending());
    finish(true);
}

void StreamHandle::setDigestInfo(DigestInfoS const& information)
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    // Kinds are compared, not bytes: a node that already holds kind 1 keeps its digest when kind 1
    // is offered again.
    if (nodeIndexed(mpcNode) || nodeDigestKind(mpcNode) == information.muiKind)
        return;
    setNodeDigest(mpcNode, information.muiKind, information.macDigest);
    finish(true);
}

bool StreamHandle::replaceByDedup(std::uint64_t length, DigestInfoS const& information)
{
    Streams::Operation operation(*mpoStreams);
    TracedLock lock(moLock, LOCK_BANNER, UNLOCK_BANNER);
    // Exactly one user is required, so a stream with none is refused just as a shared one is.
    if (nodeUsers(mpcNode) != 1)
        return false;
    if (!mpoStreams->replaceByDedup(mpcNode, length, information, moInfo.pending()))
        return false;
    return finish(true);
}
