#include "storetest.h"

#include <QProcess>

namespace {

class StoreCheckTest : public StoreTest {
protected:
    int runCheck(QString& output)
    {
        QProcess program;
        program.start(QStringLiteral(QUARN_REPOSITORYCHECK),
                      {QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData,
                       QStringLiteral("--stores"), moDirectory.path()});
        if (!program.waitForFinished(120000))
            return -1;
        output = QString::fromLocal8Bit(program.readAllStandardOutput());
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    // A file of three data blocks, changed in its first block after a
    // snapshot; its file id.
    std::uint64_t copiedFile()
    {
        std::uint64_t const id = newFile();
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        auto handle = node->createActiveStream(copy, NodeInfo::DATA, true);
        QByteArray const bytes(3 * 4096, 'a');
        EXPECT_TRUE(node->write(copy, handle, 1, 0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
        mpoStore->setCurrentInstance(2);
        EXPECT_TRUE(node->write(copy, handle, 2, 0, "b", 1, false));
        adopt(id, copy);
        return id;
    }

    void patch(QString const& path, qint64 offset, QByteArray const& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(offset));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
};

TEST_F(StoreCheckTest, UnchangedBlocksOfACopyAreSharedAndCounted)
{
    copiedFile();
    closeAll();
    QString output;
    EXPECT_EQ(runCheck(output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("1 stores, 0 snapshots, 0 snapshot entries, 2 node records, 2 shared data blocks; 0 problems, 0 leaks")))
        << output.toStdString();
}

TEST_F(StoreCheckTest, ExtensionTreesAreReferences)
{
    std::uint64_t const id = newFile();
    {
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(node->createActiveStream(copy, QStringLiteral("a long stream name %1").arg(i), true));
        // A snapshot and a change: both records share the extension blocks.
        mpoStore->setCurrentInstance(2);
        ASSERT_TRUE(node->attributes(copy, 7));
        adopt(id, copy);
    }
    closeAll();
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << describe(report).toStdString();
    EXPECT_EQ(report.mulFileNodes, 2u);
}

TEST_F(StoreCheckTest, UsersBelowTheRecordsThatNameAStreamAreAProblem)
{
    std::uint64_t const id = copiedFile();
    std::uint64_t stream = 0;
    {
        auto handle = mpoStore->passiveHandle(id, 2, Store::MustExist)->findStream(NodeInfo::DATA, false);
        stream = handle->id();
    }
    closeAll();
    ASSERT_TRUE(checkStores().ok());
    // The old version's stream loses its user.
    patch(QDir(msStreams).filePath(QStringLiteral("nodes")),
          static_cast<qint64>((stream & 0xFFFFFF) * StreamHandle::NODE_SIZE + StreamHandle::NODE_USERS),
          QByteArray(4, '\0'));
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(describe(report).contains(QStringLiteral("has 0 users, 1 node records name it")))
        << describe(report).toStdString();
}

TEST_F(StoreCheckTest, APointerToADeadRecordIsAProblem)
{
    std::uint64_t const id = newFile();
    closeAll();
    ASSERT_TRUE(checkStores().ok());
    // The file's entry names a record past every live one.
    qint64 const entry = qint64(static_cast<std::uint32_t>(id) / 128) * 4096 + qint64(id % 128) * 32;
    QByteArray node(8, '\0');
    qToLittleEndian<quint64>(0x40, node.data());
    patch(QDir(msStore).filePath(QStringLiteral("files.ptrs.blocks")), entry + 8, node);
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(describe(report).contains(QStringLiteral("which is not a live record"))) << describe(report).toStdString();
}

} // namespace

namespace {

// A record kept for a handle open at the stop, with no link or version left
// that names it: a note after a clean stop, a problem when the store was left
// in use, since what went through the handle may not have reached the store.
TEST_F(StoreCheckTest, AFileOpenAtAnUncleanStopIsAProblem)
{
    std::uint64_t node = 0;
    {
        char* record = mpoStore->newNode();
        ASSERT_NE(record, nullptr);
        FileNode::setWord(record, FileNode::TYPE_WORD, 1);
        NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
        ASSERT_TRUE(mpoStore->updateNodeInfo(record, info));
        node = FileNode::nodeNumber(record);
        mpoStore->releaseFileNode(record, true);
    }
    closeAll();
    QString const files = QDir(msStore).filePath(Store::FILES);
    QByteArray control;
    {
        QFile file(files);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.seek(FileNode::RECORD_SIZE));
        control = file.read(FileNode::RECORD_SIZE);
    }
    Store::ControlS stored;
    ASSERT_NE(stored.decode(control.constData()), Store::ControlS::eInvalid);
    ASSERT_FALSE(stored.mbInUse);
    StreamsCheck::ReportS const clean = checkStores();
    EXPECT_TRUE(clean.mtUnclean.isEmpty()) << clean.mtUnclean.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(describe(clean).contains(QStringLiteral("has no references"))) << describe(clean).toStdString();
    // Left in use, as a kill leaves it.
    stored.mbInUse = true;
    QByteArray inUse(Store::ControlS::SIZE, '\0');
    stored.encode(inUse.data());
    patch(files, FileNode::RECORD_SIZE, inUse);
    StreamsCheck::ReportS const unclean = checkStores();
    EXPECT_TRUE(unclean.ok()) << describe(unclean).toStdString();
    ASSERT_EQ(unclean.mtUnclean.size(), 1) << unclean.mtUnclean.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(unclean.mtUnclean.first().contains(QStringLiteral("node 0x%1 was open").arg(node, 0, 16)))
        << unclean.mtUnclean.first().toStdString();
    QString output;
    EXPECT_EQ(runCheck(output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Store store: node 0x%1 was open").arg(node, 0, 16)))
        << output.toStdString();
}

} // namespace

namespace {

// A kill between making a stream and writing the record that names it leaves
// the stream with a user that no record accounts for, and its blocks counted
// with it. The next opening after such a stop gives both back, and leaves
// the streams that records name as they were.
TEST_F(StoreCheckTest, AStreamNoRecordNamesIsGivenBackAfterAnUncleanStop)
{
    std::uint64_t const kept = copiedFile();
    std::uint64_t orphan = 0;
    {
        orphan = mpoShared->newStream();
        ASSERT_NE(orphan, 0u);
        std::shared_ptr<StreamHandle> handle = mpoShared->handle(orphan, false);
        ASSERT_TRUE(handle);
        QByteArray const bytes(5 * 4096, 'o');
        ASSERT_TRUE(handle->write(0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
    }
    ASSERT_TRUE(mpoShared->flush());
    closeAll();
    // The mark a run that did not close the stream store leaves.
    {
        QFile mark(QDir(msStreams).filePath(Streams::OPEN_MARK));
        ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    }
    StreamsCheck::ReportS const left = checkStores();
    ASSERT_TRUE(left.ok()) << describe(left).toStdString();
    ASSERT_EQ(left.mtUserExcess.size(), 1u) << describe(left).toStdString();
    EXPECT_EQ(left.mtUserExcess.front().mulBlock, orphan);
    EXPECT_TRUE(describe(left).contains(
        QStringLiteral("Stream 0x%1 has 1 users, 0 node records name it").arg(orphan, 0, 16)))
        << describe(left).toStdString();

    openStreams();
    ASSERT_TRUE(mpoShared->leftOpen());
    EXPECT_GE(mpoShared->reclaimLeaks({msStore}), 1);
    EXPECT_FALSE(mpoShared->leftOpen());
    // The stream's deletion and then its blocks go through the clean-up.
    StreamsTest::settle(*mpoShared);
    closeAll();
    StreamsCheck::ReportS const after = checkStores();
    EXPECT_TRUE(after.ok()) << describe(after).toStdString();
    EXPECT_TRUE(after.mtLeaks.isEmpty()) << describe(after).toStdString();
    EXPECT_TRUE(after.mtUserExcess.empty());

    // What the records name is untouched.
    reopenStore(2);
    FileNode::Pointer node = live(kept);
    ASSERT_TRUE(node);
    QByteArray expected(3 * 4096, 'a');
    expected[0] = 'b';
    EXPECT_EQ(readStream(*node, NodeInfo::DATA), expected);
}

} // namespace

namespace {

// A kill after the data file grew and before a checkpoint listed the new
// blocks as free leaves them neither free nor counted. The next opening
// after such a stop lists them as free.
TEST_F(StoreCheckTest, BlocksTheDataFileGrewByBeforeAKillAreGivenBack)
{
    ASSERT_TRUE(mpoShared->flush());
    // No checkpoint but those asked for: the files copied below are what a
    // kill leaves right after the data file grew.
    mpoShared->freeze(true);
    {
        std::uint64_t const stream = mpoShared->newStream();
        ASSERT_NE(stream, 0u);
        std::shared_ptr<StreamHandle> handle = mpoShared->handle(stream, false);
        ASSERT_TRUE(handle);
        QByteArray bytes;
        for (int block = 0; block < 300; ++block)
            bytes.append(QByteArray(4096, char('a' + block % 26)).replace(0, 4, QByteArray::number(block + 1000)));
        ASSERT_TRUE(handle->write(0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
    }
    ASSERT_NO_FATAL_FAILURE(copyAsKilled({msStreams, msData}));
    mpoShared->freeze(false);
    closeAll();
    ASSERT_NO_FATAL_FAILURE(keptFromKill({msStreams, msData}));

    StreamsCheck::ReportS const left = checkStores();
    ASSERT_TRUE(left.ok()) << describe(left).toStdString();
    ASSERT_FALSE(left.mtDataUnlisted.empty()) << describe(left).toStdString();
    EXPECT_TRUE(describe(left).contains(QStringLiteral("data blocks are neither free nor counted")))
        << describe(left).toStdString();

    openStreams();
    ASSERT_TRUE(mpoShared->leftOpen());
    EXPECT_GE(mpoShared->reclaimLeaks({msStore}), static_cast<int>(left.mtDataUnlisted.size()));
    StreamsTest::settle(*mpoShared);
    closeAll();
    StreamsCheck::ReportS const after = checkStores();
    EXPECT_TRUE(after.ok()) << describe(after).toStdString();
    EXPECT_TRUE(after.mtLeaks.isEmpty()) << describe(after).toStdString();
    EXPECT_TRUE(after.mtDataUnlisted.empty());
}

} // namespace

namespace {

// A copy of a record whose node info lies in blocks raises the counts of the
// blocks it shares, and no stream it names asks for a checkpoint: a kill
// right after the copy is written must still find those counts on disk, or a
// later release of the other record would free blocks the copy reads.
TEST_F(StoreCheckTest, ACopyOfANodeInfoInBlocksIsWrittenAfterTheCountsItRaised)
{
    std::uint64_t const id = newFile();
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    ASSERT_TRUE(node->owner(copy, QString(3 * 4096, QLatin1Char('o'))));
    ASSERT_FALSE(copy);
    ASSERT_TRUE(node->nodeInfo().streamIds().isEmpty());
    ASSERT_TRUE(mpoShared->flush());
    // No checkpoint but those asked for: the files copied below are what a
    // kill leaves right after the copy.
    mpoShared->freeze(true);
    mpoStore->setCurrentInstance(2);
    ASSERT_TRUE(node->takeCopy(copy));
    ASSERT_TRUE(copy);
    ASSERT_NO_FATAL_FAILURE(copyAsKilled({msStreams, msData, msStore}));
    mpoShared->freeze(false);
    copy.reset();
    node.reset();
    closeAll();
    ASSERT_NO_FATAL_FAILURE(keptFromKill({msStreams, msData, msStore}));

    StreamsCheck::ReportS const left = checkStores();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    EXPECT_EQ(left.mulFileNodes, 2u) << describe(left).toStdString();
    EXPECT_EQ(describe(left).count(QStringLiteral("lies in blocks")), 2) << describe(left).toStdString();
    EXPECT_GE(left.mulSharedDataBlocks, 3u) << describe(left).toStdString();
}

} // namespace
