/*
 * Exercises file nodes through a store: changing them, taking copies when a snapshot needs the old
 * state, and finding them again by file id, instance or node number. Changing methods take an
 * out-parameter for a copy: it stays empty when the record could be changed in place, and
 * otherwise holds a new node with the change while the old node keeps its state. Such a copy
 * becomes the file's live node when it is adopted. Raising the store's current instance is what
 * turns an existing record into one that a snapshot needs. Some tests also reopen the store, run
 * its consistency check, read a record as raw bytes or race two threads for one node.
 */
#include "storetest.h"

#include <atomic>
#include <latch>
#include <thread>

namespace {

class FileNodeTest : public StoreTest {
protected:
    // A file with a "Data" stream holding bytes; its file id.
    std::uint64_t fileWith(QByteArray const& bytes)
    {
        // The record is new in the current instance, so neither creating the stream nor writing to
        // it may ask for a copy. The 100 passed to write() is the time that times() later returns
        // in its last field.
        std::uint64_t const id = newFile();
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        auto handle = node->createActiveStream(copy, NodeInfo::DATA, true);
        EXPECT_FALSE(copy);
        EXPECT_TRUE(handle);
        EXPECT_TRUE(node->write(copy, handle, 100, 0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
        EXPECT_FALSE(copy);
        return id;
    }

    FileNode::Pointer snapshotView(std::uint64_t id, std::uint32_t instance)
    {
        // Looks a file up as of an instance. NeedNotExist lets the caller test for an empty
        // pointer where no node is found.
        return mpoStore->passiveHandle(id, instance, Store::NeedNotExist);
    }
};

TEST_F(FileNodeTest, WriteRaiseTheInstanceAndWriteAgain)
{
    // Three blocks of 4096 bytes, of which the later write touches 4 bytes; the other 12284 must
    // read the same in both nodes.
    QByteArray const old(3 * 4096, 'a');
    std::uint64_t const id = fileWith(old);
    std::uint64_t const first = live(id)->nodeNumber();

    // From here on the record written above belongs to the past, and the next change has to leave
    // it as it is.
    mpoStore->setCurrentInstance(2);
    {
        // The braces drop node, copy and handle before the store is reopened further down.
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        auto handle = node->openActiveStream(copy, NodeInfo::DATA, true);
        ASSERT_TRUE(handle);
        // Saved first, because write() moves this same handle to the copy's stream.
        std::uint64_t const oldStream = handle->id();
        ASSERT_TRUE(node->write(copy, handle, 200, 0, "bbbb", 4, false));
        ASSERT_TRUE(copy);
        EXPECT_NE(handle->id(), oldStream);
        EXPECT_EQ(copy->referenceCount(), 1u);
        EXPECT_EQ(copy->instance(), 2u);
        // Without this step the copy would belong to no file id, and live(id) couldn't return it.
        adopt(id, copy);
    }
    QByteArray fresh = old;
    fresh.replace(0, 4, "bbbb");
    // Run before and after reopening, so the same facts are checked in the running store and as
    // read back from its files. Looked up with instance 2, the file still gives the old node,
    // though the copy itself reports instance 2.
    auto expectBoth = [&] {
        FileNode::Pointer const then = snapshotView(id, 2);
        ASSERT_TRUE(then);
        EXPECT_EQ(then->nodeNumber(), first);
        EXPECT_EQ(readStream(*then, NodeInfo::DATA), old);
        FileNode::Pointer const now = live(id);
        ASSERT_TRUE(now);
        EXPECT_NE(now->nodeNumber(), first);
        EXPECT_EQ(readStream(*now, NodeInfo::DATA), fresh);
        std::uint32_t times[5] = {};
        now->times(times);
        // The last field is the time handed to write(): 200 for the copy, 100 for the node left
        // behind.
        EXPECT_EQ(times[4], 200u);
        then->times(times);
        EXPECT_EQ(times[4], 100u);
    };
    expectBoth();
    reopenStore(2);
    expectBoth();
    // Brings pending changes to the files before the consistency check.
    mpoShared->flush();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
}

TEST_F(FileNodeTest, AttributesChangeInPlaceUntilASnapshotNeedsTheRecord)
{
    std::uint64_t const id = fileWith("x");
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    // With a copy argument attributes() sets, without one it reads. Here the record is still of
    // the current instance and changes in place.
    ASSERT_TRUE(node->attributes(copy, 0x20));
    EXPECT_FALSE(copy);
    EXPECT_EQ(node->attributes(), 0x20u);

    mpoStore->setCurrentInstance(2);
    // The same call one instance later: the old record keeps 0x20 and the copy gets 0x21.
    ASSERT_TRUE(node->attributes(copy, 0x21));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->attributes(), 0x21u);
    EXPECT_EQ(node->attributes(), 0x20u);
    // Both list the same stream, which now has a second user: a write
    // through the copy gives the copy a stream of its own.
    auto handle = copy->findStream(NodeInfo::DATA, false);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->id(), node->findStream(NodeInfo::DATA, false)->id());
    FileNode::Pointer second;
    // The copy already belongs to instance 2, so no second node is needed. Its stream is still
    // shared with the old node, though, and that alone is separated: the handle ends up on a new
    // stream id.
    ASSERT_TRUE(copy->write(second, handle, 0, 0, "y", 1, false));
    EXPECT_FALSE(second);
    EXPECT_NE(handle->id(), node->findStream(NodeInfo::DATA, false)->id());
    EXPECT_EQ(readStream(*node, NodeInfo::DATA), QByteArray("x"));
    EXPECT_EQ(readStream(*copy, NodeInfo::DATA), QByteArray("y"));
}

TEST_F(FileNodeTest, LiveOnlyNodesAreCopiedOnlyWhenShared)
{
    std::uint64_t const id = newFile();
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    // Marks the record as live only. A later instance then doesn't force a copy, as the owner
    // change under instance 3 shows.
    ASSERT_TRUE(node->liveOnly(copy, true));
    EXPECT_FALSE(copy);
    EXPECT_TRUE(node->liveOnly());
    mpoStore->setCurrentInstance(3);
    ASSERT_TRUE(node->owner(copy, QStringLiteral("someone")));
    EXPECT_FALSE(copy);
    // A second reference stands for another user of the record. Now the change has to go to a
    // copy, even though the node is live only.
    node->addReference();
    ASSERT_TRUE(node->owner(copy, QStringLiteral("other")));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->owner(), QStringLiteral("other"));
    EXPECT_EQ(node->owner(), QStringLiteral("someone"));
    // Takes the extra reference back, so the last step starts from an unshared record.
    node->releaseReference();
    // No longer live only: the record joins the current instance, no copy.
    FileNode::Pointer none;
    // A pointer of its own, because copy still holds the node made above and couldn't show that
    // none was made here.
    ASSERT_TRUE(node->liveOnly(none, false));
    EXPECT_FALSE(none);
    EXPECT_FALSE(node->liveOnly());
    EXPECT_EQ(node->instance(), 3u);
}

TEST_F(FileNodeTest, LinksCountsAndSmallCases)
{
    std::uint64_t const id = fileWith("abc");
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    // A new file has one link and counts as not linked; the calls below return the count after the
    // change.
    EXPECT_TRUE(node->notLinked());
    // The first added link asks for a copy; none is needed here.
    EXPECT_EQ(node->addLink(copy, false), 2u);
    EXPECT_FALSE(copy);
    EXPECT_EQ(node->linkCount(), 2u);
    EXPECT_EQ(node->addLink(copy, false), 3u);
    EXPECT_EQ(node->removeLink(copy), 2u);
    EXPECT_FALSE(copy);

    std::uint64_t const single = newFile();
    FileNode::Pointer one = live(single);
    // Removing the last link brings the count to 0 without a copy, and the node can still be read
    // through the pointer held here.
    EXPECT_EQ(one->removeLink(copy), 0u);
    EXPECT_FALSE(copy);
    EXPECT_EQ(one->linkCount(), 0u);

    auto handle = node->openActiveStream(copy, NodeInfo::DATA, true);
    ASSERT_TRUE(handle);
    // Truncating to the present size of 3 and writing 0 bytes from a null pointer both succeed and
    // need no copy.
    EXPECT_TRUE(node->truncate(copy, handle, 0, 3, 0, false));
    EXPECT_TRUE(node->write(copy, handle, 0, 0, nullptr, 0, false));
    EXPECT_FALSE(copy);
    // An empty handle makes each of the three changes fail instead of being followed.
    std::shared_ptr<StreamHandle> empty;
    EXPECT_FALSE(node->truncate(copy, empty, 0, 3, 0, false));
    EXPECT_FALSE(node->zeroData(copy, empty, 0, 0, 1));
    EXPECT_FALSE(node->write(copy, empty, 0, 0, "z", 1, false));

    // Opening creates a missing named stream, as "Ea" shows next, but not the data stream, however
    // its name is spelled; that one needs createActiveStream, as in fileWith.
    EXPECT_FALSE(one->openActiveStream(copy, QStringLiteral("data"), true));
    auto named = one->openActiveStream(copy, QStringLiteral("Ea"), false);
    ASSERT_TRUE(named);
    // Names are compared without regard to case, so "ea" finds "Ea", and creating "EA" is refused
    // as a duplicate. An empty name is refused too.
    EXPECT_TRUE(one->exists(QStringLiteral("ea")));
    EXPECT_FALSE(one->createActiveStream(copy, QStringLiteral("EA"), true));
    EXPECT_FALSE(one->createActiveStream(copy, QString(), true));

    // The mark outlives the count: it stays set when the last version is released. One release too
    // many leaves the count at 0 and doesn't wrap around.
    node->addVersion();
    EXPECT_TRUE(node->versionMark());
    EXPECT_EQ(node->versionCount(), 1u);
    node->releaseVersion();
    EXPECT_EQ(node->versionCount(), 0u);
    EXPECT_TRUE(node->versionMark());
    node->releaseVersion();
    EXPECT_EQ(node->versionCount(), 0u);

    RepMetadata metadata;
    // The first argument is checked: 0 is refused with 22, 1 is accepted with 0.
    EXPECT_EQ(node->metadata(0, metadata), 22u);
    EXPECT_EQ(node->metadata(1, metadata), 0u);
    EXPECT_EQ(metadata.dataSize(), 3u);
    EXPECT_EQ(metadata.streamCount(), 1u);
    char information[36] = {};
    node->fileInfo(information);
    // Little-endian fields at fixed places: 8 bytes of data size at 16, 4 bytes of link count at
    // 24. The count is 2 after two links added and one removed, starting from 1.
    EXPECT_EQ(qFromLittleEndian<quint64>(information + 16), 3u);
    EXPECT_EQ(qFromLittleEndian<quint32>(information + 24), 2u);
}

TEST_F(FileNodeTest, StreamsRenameAndRemoveOnTheNode)
{
    std::uint64_t const id = fileWith("data");
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    // Opening creates the stream here, giving the rename something to work on.
    ASSERT_TRUE(node->openActiveStream(copy, QStringLiteral("Ea"), true));
    EXPECT_TRUE(node->renameStream(copy, QStringLiteral("Ea"), QStringLiteral("Security")));
    EXPECT_TRUE(node->exists(QStringLiteral("Security")));
    EXPECT_FALSE(node->renameStream(copy, QStringLiteral("Nothing"), QStringLiteral("X")));
    EXPECT_TRUE(node->removeStream(copy, QStringLiteral("Security")));
    EXPECT_FALSE(node->exists(QStringLiteral("Security")));
    // Takes the data stream as well, so the list ends up empty. One check of copy at the end
    // covers the calls before it.
    ASSERT_TRUE(node->removeStreams(copy));
    EXPECT_EQ(node->streamList().size(), 0);
    EXPECT_FALSE(copy);
}

TEST_F(FileNodeTest, TheNodeInfoSurvivesInTheRecordAndLongListsSpillToBlocks)
{
    std::uint64_t const id = newFile();
    {
        // Released at the closing brace, so the node read after reopening comes from the files and
        // not from this object.
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(node->createActiveStream(copy, QStringLiteral("stream number %1").arg(i), i % 2 == 0));
        EXPECT_FALSE(copy);
    }
    reopenStore(1);
    FileNode::Pointer node = live(id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->nodeInfo().type(), NodeInfo::eNodeInfoNode);
    ASSERT_EQ(node->nodeInfo().streamCount(), 40);
    EXPECT_EQ(node->nodeInfo().streams().at(39).msName, QStringLiteral("stream number 39"));
    // Number 39 is odd and was created with false, so its flag has to come back as false; the name
    // shows that the order was kept as well.
    EXPECT_FALSE(node->nodeInfo().streams().at(39).mbDedup);
    // Lets go of the node before the flush and the check.
    node.reset();
    mpoShared->flush();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
}

TEST_F(FileNodeTest, TwoThreadsAskingForOneNodeGetOneFileNode)
{
    std::uint64_t const node = live(newFile())->nodeNumber();
    for (int round = 0; round < 20; ++round) {
        // The latch holds each thread until both have their node. The pointers live in the array
        // beyond the threads, so equal addresses mean one shared object and not memory used twice.
        // Both are dropped at the end of the round, so the next round races from the start.
        std::latch both(2);
        FileNode::Pointer got[2];
        auto ask = [&](int which) {
            got[which] = mpoStore->passiveHandle(node, Store::MustExist);
            both.arrive_and_wait();
        };
        std::thread a(ask, 0);
        std::thread b(ask, 1);
        a.join();
        b.join();
        ASSERT_TRUE(got[0]);
        EXPECT_EQ(got[0].get(), got[1].get());
    }
}

TEST_F(FileNodeTest, ANodeAskedForWhileItsFileNodeDiesComesBackFresh)
{
    std::uint64_t const id = fileWith("abc");
    std::uint64_t const node = live(id)->nodeNumber();
    // Set by either thread and read after both have joined. A bad result doesn't leave the loop,
    // so endThread() is still reached.
    std::atomic<bool> failed{false};
    auto churn = [&] {
        mpoShared->beginThread();
        for (int i = 0; i < 2000; ++i) {
            // Each pass takes the node and drops it again, so one thread's last release can meet
            // the other's lookup. The handle must then be a complete node: right number, one
            // reference, its data stream present.
            FileNode::Pointer got = mpoStore->passiveHandle(node, Store::MustExist);
            if (!got || got->nodeNumber() != node || got->referenceCount() != 1 ||
                !got->exists(NodeInfo::DATA))
                failed = true;
        }
        mpoShared->endThread();
    };
    std::thread a(churn);
    std::thread b(churn);
    a.join();
    b.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(readStream(*live(id), NodeInfo::DATA), QByteArray("abc"));
}

TEST_F(FileNodeTest, AbsentNodes)
{
    // Node number 0, instance 0 and file id 0 each give an empty pointer, the first even with
    // MustExist.
    EXPECT_FALSE(mpoStore->passiveHandle(0, Store::MustExist));
    EXPECT_FALSE(mpoStore->passiveHandle(newFile(), 0, Store::NeedNotExist));
    EXPECT_FALSE(mpoStore->passiveHandle(std::uint64_t(0), 1, Store::NeedNotExist));
    // An instance above the current one has no node.
    EXPECT_EQ(mpoStore->fileNode(newFile(), 2), 0u);
    // A record with both counts 0.
    char* record = mpoStore->newNode();
    // The record is still raw memory here. Its number is read and one reference set before it goes
    // back to the store, so that the first lookup below succeeds.
    std::uint64_t const number = FileNode::nodeNumber(record);
    FileNode::setWord(record, FileNode::REFERENCE_COUNT, 1);
    mpoStore->releaseFileNode(record, false);
    {
        FileNode::Pointer node = mpoStore->passiveHandle(number, Store::MustExist);
        ASSERT_TRUE(node);
        // Takes the last reference; the closing brace then drops the pointer too, so the next
        // lookup can't be answered from this object.
        node->releaseReference();
    }
    EXPECT_FALSE(mpoStore->passiveHandle(number, Store::MustExist));
    // With MustExist the missing node is also reported in the trace, not just returned as empty.
    EXPECT_TRUE(traceText().contains(QStringLiteral("Error: `NeedNotExist == eExistance' failed.")));
    // A block whose own number does not match.
    EXPECT_FALSE(mpoStore->passiveHandle(number + (std::uint64_t(1) << 24), Store::NeedNotExist));
}

} // namespace

namespace {

// Pins the layout of a record on disk. Stores already written depend on these offsets, so a
// failure here means that the format has changed.
TEST_F(FileNodeTest, RecordFieldsByteForByte)
{
    std::uint64_t const id = newFile(FileNode::DIRECTORY);
    std::uint64_t number = 0;
    {
        FileNode::Pointer node = live(id);
        number = node->nodeNumber();
        FileNode::Pointer copy;
        // Flag and value alternate. The first value is expected at offset 52 and the second at 48,
        // the reverse of the order in the call.
        ASSERT_TRUE(node->attr(copy, true, 0x11223344, true, 0x55667788, true, 0x10));
        EXPECT_EQ(node->addLink(copy, false), 2u);
        node->addVersion();
        ASSERT_TRUE(node->liveOnly(copy, false));
        EXPECT_FALSE(copy);
    }
    // Closes the store so that the file read directly below holds the finished record.
    closeAll();
    QFile file(QDir(msStore).filePath(QStringLiteral("files")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The low 40 bits of the node number are the record's index in the file; index 5, for example,
    // starts at byte 5120.
    ASSERT_TRUE(file.seek(static_cast<qint64>((number & 0xFFFFFFFFFFull) * FileNode::RECORD_SIZE)));
    QByteArray const record = file.read(FileNode::RECORD_SIZE);
    ASSERT_EQ(record.size(), 1024);
    QByteArray const head = record.left(36);
    QByteArray expected(8, '\0');
    // The record starts with its full node number, upper bits included, followed by seven fields
    // of 4 bytes: 8 + 28 gives the 36 bytes compared.
    qToLittleEndian<quint64>(number, expected.data());
    expected += QByteArray::fromHex("00000000"  // reserved
                                    "02000000"  // links
                                    "01000000"  // references
                                    "01000000"  // versions
                                    "02000000"  // type: a directory, not live-only
                                    "01000000"  // instance
                                    "03000000"); // next link
    EXPECT_EQ(head.toHex(), expected.toHex());
    // Source times at 48 and 52, the version mark at 56, reserved to 64.
    EXPECT_EQ(qFromLittleEndian<quint32>(record.constData() + 48), 0x55667788u);
    EXPECT_EQ(qFromLittleEndian<quint32>(record.constData() + 52), 0x11223344u);
    EXPECT_EQ(record.mid(56, 8).toHex(), QByteArray("0100000000000000"));
    // The extension root: the packed node info inline (length, depth 0).
    EXPECT_EQ(qFromLittleEndian<quint64>(record.constData() + 64), 20u);
    EXPECT_EQ(qFromLittleEndian<quint32>(record.constData() + 72), 0u);
    // The length of 20 stored at 64 covers the bytes from 80 to 99; the remaining 924 bytes of the
    // record must be zero.
    EXPECT_EQ(record.mid(80, 20).toHex(), QByteArray("03000000" "00000000" "10000000" "00000000" "00000000"));
    EXPECT_EQ(record.mid(100), QByteArray(1024 - 100, '\0'));
}

} // namespace
