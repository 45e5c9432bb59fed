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

    StreamsCheck::ReportS checkStores()
    {
        StreamsCheck::ReportS report;
        StreamsCheck(msStreams, msData, {msStore}).run(report);
        return report;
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
