#ifndef REPLICATION_REPOSITORY_STREAMS_H
#define REPLICATION_REPOSITORY_STREAMS_H

#include "baselibrary/extent.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/xmllist.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>

// The repository's one stream store: the deduplicated contents of every
// store's files, and the two persistent work queues of the clean-up and
// deduplication threads ("cleanupqueue" and "dedupqueue" in the streams
// directory).
//
// This stream store holds no streams yet: it keeps only its two queues, so
// that work queued in an earlier run survives and is drained in order. It
// deletes nothing, and its statistics add nothing to a report.
//
// One object per process, shared by the manager and every worker thread
// through a shared pointer. The queues serialise themselves; the two flags are
// atomic, so any thread may read them; configuration() runs once, before any
// object is made.
class Streams {
public:
    static inline QString const CLEANUP_QUEUE = QStringLiteral("cleanupqueue");
    static inline QString const DEDUP_QUEUE = QStringLiteral("dedupqueue");
    static constexpr std::uint64_t CLEANUP_PAGE_SIZE = 10485760;
    static constexpr std::uint64_t CLEANUP_POLL_INTERVAL = 100;
    static constexpr std::uint64_t DEDUP_PAGE_SIZE = 1048576;
    static constexpr std::uint64_t DEDUP_POLL_INTERVAL = 1000;

    // The settings of the "StreamsConfiguration" group of the repository's
    // configuration; a key that is missing keeps its default.
    struct ConfigurationS {
        unsigned long long muiDataGrowSize = 0;
        bool mbDataRandomAccess = false;
        unsigned muiNodeCacheSize = 1024;
        unsigned long long muiNodeGrowSize = 0;
        bool mbNodeRandomAccess = false;
        unsigned muiDedupCacheSize = 1024;
        unsigned muiReferenceCountCacheSize = 1024;
        unsigned muiReferenceIndirectBlockCacheSize = 1024;
    };

    // Reads the group from the repository's configuration list.
    static void configuration(Quarn::XmlList const& repositoryConfiguration);
    static ConfigurationS const& settings() { return mtSettings; }

    // Makes the streams and stream-data directories and opens (or creates)
    // the two queues; the object is usable when all of that worked.
    Streams();
    Streams(Streams const&) = delete;
    Streams& operator=(Streams const&) = delete;
    virtual ~Streams();

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

    // Every thread that uses the stream store brackets its use with these.
    void beginThread();
    void endThread();

    // From now on deletions are refused (their records stay queued for the
    // next run). Nothing clears it.
    void shutdown();
    bool isShuttingDown() const { return mbShuttingDown.load(); }
    void freeze(bool frozen);
    bool isFrozen() const { return mbFrozen.load(); }
    // Writes what is cached to disk.
    void flush();

    // The clean-up thread's work: a stream no longer referenced, and the
    // stream data a released record names. False while shutting down; true
    // when done (a stream or data that no longer exists is done).
    virtual bool deleteStream(std::uint64_t streamId);
    virtual bool releaseStreamData(Quarn::Extent const& record);

    // The stream store's figures: as HTML fragments, and as the "Streams"
    // list of a structured statistics reply.
    void statistics(QStringList& html) const;
    void statistics(Quarn::XmlList& body) const;

    // Handles on the two queues (copies share the queue).
    Quarn::PagedQueue cleanupQueue() const { return moCleanupQueue; }
    Quarn::PagedQueue dedupQueue() const { return moDedupQueue; }

private:
    static ConfigurationS mtSettings;

    bool mbValid;
    std::atomic<bool> mbShuttingDown;
    std::atomic<bool> mbFrozen;
    Quarn::PagedQueue moCleanupQueue;
    Quarn::PagedQueue moDedupQueue;
};

#endif
