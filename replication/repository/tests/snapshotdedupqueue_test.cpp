// A snapshot's deduplication job may be taken by the deduplication thread
// the moment it is queued: by then the snapshot must be listed with its
// type, or the job finishes without marking it and the snapshot stays
// "Deduplication Pending" (and "No Deduplication" after a restart).

#include "storepathstest.h"

#include "replication/repository/dedup.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/streams.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <thread>

namespace {

class SnapshotDedupQueueTest : public StorePathsTest {};

TEST_F(SnapshotDedupQueueTest, EachKindOfSnapshotIsListedWithItsTypeBeforeItsJobIsQueued)
{
    Store::Pointer store = makeStore(true, 0x61);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("file")));
    ASSERT_TRUE(write(*store, QStringLiteral("file"), QByteArray(8192, 'd')));

    // What a receiver sees of the snapshot as it takes each job.
    struct SeenS {
        std::uint32_t muiInstance = 0;
        bool mbListed = false;
        SnapshotFile::TypeE meType = SnapshotFile::eOld;
    };
    std::vector<SeenS> seen;
    int const jobs = 3;
    Quarn::PagedQueue queue = mpoShared->dedupQueue();
    std::thread receiver([&] {
        QDeadlineTimer const deadline(30000);
        while (static_cast<int>(seen.size()) < jobs && !deadline.hasExpired()) {
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                continue;
            Dedup::DedupRecord request;
            SeenS now;
            if (Dedup::read(record, request)) {
                now.muiInstance = request.muiInstance;
                std::shared_ptr<SnapshotFile> const file = store->snapshotFile(request.muiInstance);
                now.mbListed = file != nullptr;
                if (file)
                    now.meType = file->type();
            }
            seen.push_back(now);
            queue.release();
        }
    });
    ASSERT_TRUE(store->userSnapshot(0, 1, QStringLiteral("user")));
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("policy")));
    store->resyncSnapshot(1, QStringLiteral("resync"));
    receiver.join();

    ASSERT_EQ(static_cast<int>(seen.size()), jobs);
    SnapshotFile::TypeE const types[] = {SnapshotFile::eUser, SnapshotFile::ePolicy, SnapshotFile::eSynchronization};
    for (int i = 0; i < jobs; ++i) {
        EXPECT_EQ(seen[i].muiInstance, std::uint32_t(i + 2));
        EXPECT_TRUE(seen[i].mbListed) << i;
        EXPECT_EQ(seen[i].meType, types[i]) << i;
    }
    // Each job marks its snapshot deduplicated.
    Quarn::ChildManager thread;
    Quarn::Buffer buffer(65536);
    for (std::uint32_t instance = 2; instance <= 4; ++instance) {
        ASSERT_TRUE(store->dedupSnapshot(thread, instance, buffer));
        EXPECT_EQ(store->snapshotFile(instance)->dedupState(), SnapshotFile::eDeduplicated) << instance;
    }
}

} // namespace
