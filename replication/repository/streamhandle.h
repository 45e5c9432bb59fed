#ifndef REPLICATION_REPOSITORY_STREAMHANDLE_H
#define REPLICATION_REPOSITORY_STREAMHANDLE_H

#include "replication/repository/info.h"

#include "baselibrary/trace.h"

#include <cstdint>
#include <memory>
#include <mutex>

class Streams;

// Figures of a deduplication run: the first is the caller's own, the other
// four are raised as streams are entered in the dedup tree.
struct DedupStatisticsS {
    std::uint64_t mulStreams = 0;
    std::uint64_t mulIndexedStreams = 0;
    std::uint64_t mulUniqueStreams = 0;
    std::uint64_t mulIndexedData = 0;
    std::uint64_t mulUniqueData = 0;
};

// A content digest as it travels: its kind and 32 bytes (SHA-1 in the first
// 20, the rest zero).
struct DigestInfoS {
    std::uint32_t muiKind = 0;
    unsigned char macDigest[32] = {};
};

// The one open object of one stream: everything above the stream store reads,
// writes, truncates and zeroes a stream, counts its users and asks for its
// deduplication through it. The stream store makes it, keeps at most one per
// stream and hands it out by shared pointer; its destruction hands the node
// back to the stream store, which may then delete the stream.
//
// Stream node (256 bytes, little-endian): stream id u64 (the node's own
// number), users u32, digest kind u32, digest 32 bytes, indexed u8, sealed u8,
// six zero bytes, the 200-byte stream record.
//
// Every operation holds the handle's lock from start to end (taken before any
// lock of the stream store) and keeps the node in step with the tree: a
// changed record is written back before the blocks the change released are
// handed to the stream store. The node stays held in the node cache for the
// handle's life. A sealed stream's content never changes; a change of the
// content clears the digest.
class StreamHandle {
public:
    static constexpr unsigned NODE_SIZE = 256;
    static constexpr unsigned NODE_STREAM_ID = 0;
    static constexpr unsigned NODE_USERS = 8;
    static constexpr unsigned NODE_DIGEST_KIND = 12;
    static constexpr unsigned NODE_DIGEST = 16;
    static constexpr unsigned NODE_INDEXED = 48;
    static constexpr unsigned NODE_SEALED = 49;
    static constexpr unsigned NODE_RECORD = 56;
    static constexpr unsigned RECORD_SIZE = 200;
    static constexpr unsigned DIGEST_SIZE = 32;
    static constexpr unsigned SHA1_SIZE = 20;
    // truncate: only ever extend.
    static constexpr unsigned TRUNCATE_EXTEND_ONLY = 0x100;

    enum DigestKindE : std::uint32_t { eRepDigestInvalid = 0, eRepDigestSha1 = 1 };

    struct AttributesS {
        std::uint64_t mulLength = 0;
        bool mbIndexed = false;
        std::uint32_t muiDigestKind = 0;
        unsigned char macDigest[DIGEST_SIZE] = {};
    };

    StreamHandle(Streams* streams, StreamInfo::Context const* context, char* node);
    ~StreamHandle();

    std::uint64_t id() const { return mulId; }
    std::uint64_t size();
    void attributes(AttributesS& attributes);
    unsigned read(std::uint64_t offset, void* buffer, unsigned length);
    bool write(std::uint64_t offset, void const* buffer, unsigned length, bool withinLength);
    bool truncate(std::uint64_t newLength, unsigned flags);
    bool zeroData(std::uint64_t from, std::uint64_t to);
    bool addReference();
    bool dropReference();
    void keepIfIdle();
    // A private copy in copy when the stream is shared or sealed; false when
    // one was needed and could not be made. The copy takes over this
    // stream's user, unless keepUser: a caller whose record still names this
    // stream on disk drops the user itself once the record names the copy.
    bool makePrivate(std::shared_ptr<StreamHandle>& copy, bool keepUser = false);
    // True when the caller must compute the digest and hand it to setDigest.
    bool dedup(DedupStatisticsS& statistics);
    void setDigest(std::uint32_t kind, unsigned char const* digest, DedupStatisticsS& statistics);
    void setDigestInfo(DigestInfoS const& information);
    bool replaceByDedup(std::uint64_t length, DigestInfoS const& information);
    void trace(TraceLevelE level);

    // Node fields, for the stream store (callers hold the handle's lock or
    // own the node alone).
    static std::uint64_t nodeStreamId(char const* node);
    static std::uint32_t nodeUsers(char const* node);
    static std::uint32_t nodeDigestKind(char const* node);
    static bool nodeIndexed(char const* node) { return node[NODE_INDEXED] != 0; }
    static bool nodeSealed(char const* node) { return node[NODE_SEALED] != 0; }
    static void setNodeStreamId(char* node, std::uint64_t id);
    static void setNodeUsers(char* node, std::uint32_t users);
    static void setNodeDigest(char* node, std::uint32_t kind, unsigned char const* digest);

private:
    friend class Streams;

    StreamHandle(StreamHandle const&) = delete;
    StreamHandle& operator=(StreamHandle const&) = delete;

    void traceNode(char const* what, TraceLevelE level) const;
    // Clears the digest; true when there was one.
    bool clearDigest();
    // Writes the node when it changed and hands what the operation released
    // to the stream store; false when the node could not be written.
    bool finish(bool nodeChanged);

    Streams* mpoStreams;
    std::mutex moLock;
    char* mpcNode;
    std::uint64_t mulId;
    StreamInfo moInfo;
};

#endif
