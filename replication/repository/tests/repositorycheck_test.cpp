/*
 * Runs the repositorycheck program as a child process on small stores and judges it by exit code
 * and printed lines. All tests but the one for the command line build two streams that share their
 * data blocks, close the store, and then change its files or counts directly. Exit code 0 covers a
 * sound store and one that only leaks, 1 means a problem and 2 a bad command line.
 */
#include "streamstest.h"

#include <QFile>
#include <QProcess>

#include <functional>
#include <vector>

namespace {

class RepositoryCheckTest : public StreamsTest {
protected:
    // Returns the exit code, or -1 when the program does not start, crashes or runs longer than
    // two minutes, so that such a failure cannot pass for one of its own codes.
    int run(QStringList const& arguments, QString& output, QString& errors)
    {
        QProcess program;
        program.start(QStringLiteral(QUARN_REPOSITORYCHECK), arguments);
        if (!program.waitForFinished(120000))
            return -1;
        output = QString::fromLocal8Bit(program.readAllStandardOutput());
        errors = QString::fromLocal8Bit(program.readAllStandardError());
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    int check(QString& output)
    {
        QString errors;
        return run({QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData}, output, errors);
    }

    // A stream of two data blocks (1 and 2) and a copy that shares them.
    void twoSharingStreams()
    {
        // At 4096 bytes to a block, 5000 bytes take two blocks (4096 and 904). The added reference
        // makes the stream shared, so makePrivate hands out a copy; it names the same blocks, and
        // each count becomes 2.
        Streams& streams = open();
        auto handle = streams.handle(streams.newStream(), false);
        ASSERT_TRUE(handle->write(0, QByteArray(5000, 'c').constData(), 5000, false));
        ASSERT_TRUE(handle->addReference());
        std::shared_ptr<StreamHandle> copy;
        handle->makePrivate(copy);
        ASSERT_TRUE(copy);
        mulCopy = copy->id();
        handle.reset();
        copy.reset();
        close();
    }

    // Needs the store closed. The node of an id starts at id * NODE_SIZE in the file. A failed
    // ASSERT leaves only this helper, and the caller runs on.
    void patchNode(std::uint64_t id, unsigned offset, QByteArray const& bytes)
    {
        QFile file(QDir(msStreams).filePath(QStringLiteral("nodes")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(static_cast<qint64>(id * StreamHandle::NODE_SIZE + offset)));
        ASSERT_EQ(bytes.size(), file.write(bytes));
    }

    // Damage goes to the copy's node, which leaves the first stream whole.
    std::uint64_t mulCopy = 0;
};

TEST_F(RepositoryCheckTest, UsageAndBadArguments)
{
    QString output;
    QString errors;
    EXPECT_EQ(0, run({QStringLiteral("--help")}, output, errors));
    EXPECT_TRUE(output.startsWith(QStringLiteral("usage: repositorycheck"))) << output.toStdString();
    EXPECT_EQ(2, run({QStringLiteral("--bogus")}, output, errors));
    EXPECT_TRUE(errors.startsWith(QStringLiteral("error: unrecognised option '--bogus'\n"))) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("usage: repositorycheck")));
    EXPECT_EQ(2, run({QStringLiteral("--streams")}, output, errors));
    // A directory without a store cannot be checked.
    EXPECT_EQ(1, run({QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData}, output, errors));
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Missing"))) << output.toStdString();
}

TEST_F(RepositoryCheckTest, ASoundStoreAndOneThatOnlyLeaks)
{
    twoSharingStreams();
    QString output;
    EXPECT_EQ(0, check(output)) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("2 streams, 2 data blocks"))) << output.toStdString();
    {
        // Works on the counts beneath the stream store, so the trees stay as they were. The third
        // reference has no stream behind it, which wastes space but loses no data. The scope
        // closes the files before the program reads them.
        RawRefCountedBlocks data(16);
        ASSERT_TRUE(data.open(QDir(msData).filePath(QStringLiteral("data")), 0, false));
        unsigned count = 0;
        ASSERT_TRUE(data.increment(count, 1));
        ASSERT_TRUE(data.close());
    }
    EXPECT_EQ(0, check(output)) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Leak: data block 0x1: count 3, referenced 2 times")))
        << output.toStdString();
}

TEST_F(RepositoryCheckTest, AnUnderCountIsAProblem)
{
    twoSharingStreams();
    {
        RawRefCountedBlocks data(16);
        ASSERT_TRUE(data.open(QDir(msData).filePath(QStringLiteral("data")), 0, false));
        // The count falls from 2 to 1 while two streams still name the block: one more release
        // would free it in use.
        EXPECT_FALSE(data.freeBlock(1));
        ASSERT_TRUE(data.close());
    }
    QString output;
    EXPECT_EQ(1, check(output));
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Under-count of data block 0x1: count 1, referenced 2 times")))
        << output.toStdString();
}

TEST_F(RepositoryCheckTest, AReferencedFreeBlockIsAProblem)
{
    twoSharingStreams();
    {
        RawRefCountedBlocks data(16);
        ASSERT_TRUE(data.open(QDir(msData).filePath(QStringLiteral("data")), 0, false));
        // The count goes from 2 through 1 to 0, so only the second call returns true and frees the
        // block.
        EXPECT_FALSE(data.freeBlock(2));
        EXPECT_TRUE(data.freeBlock(2));
        ASSERT_TRUE(data.close());
    }
    QString output;
    EXPECT_EQ(1, check(output));
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Referenced data block 0x2 is on the free list")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Dangling data block 0x2"))) << output.toStdString();
}

TEST_F(RepositoryCheckTest, ADanglingIdIsAProblem)
{
    twoSharingStreams();
    // The copy's second root entry names a block that was never handed out.
    patchNode(mulCopy, StreamHandle::NODE_RECORD + 16 + 8, QByteArray::fromHex("e803000000000000"));
    // Root entries are 8 bytes each, little-endian, from byte 16 of the record on: e8 03 reads as
    // 0x3e8, or 1000.
    QString output;
    EXPECT_EQ(1, check(output));
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Dangling data block 0x3e8"))) << output.toStdString();
    // Block 2 lost a reference: that only leaks.
    EXPECT_TRUE(output.contains(QStringLiteral("Leak: data block 0x2: count 2, referenced 1 times")))
        << output.toStdString();
}

// Data the store knows it lacks: a stream recording more bytes than its tree
// can hold, and a tree naming a block that the data file on disk does not
// reach (its growth or its write never got there).
TEST_F(RepositoryCheckTest, DataShorterThanItsStreamSaysIsAProblem)
{
    struct CaseS {
        char const* mpcName;
        std::function<void()> mtDamage;
        char const* mpcProblem;
    };
    // The bytes 40 0d 03 read little-endian as 0x30d40, or 200000, against 23 * 4096 = 94208. In
    // the second case block n starts at n * 4096, so a file of two blocks ends just where block 2
    // would begin.
    std::vector<CaseS> const cases = {
        {"a length past the tree",
         [this] {
             // 200000 bytes; a tree of depth 1 holds 23 blocks.
             patchNode(mulCopy, StreamHandle::NODE_RECORD, QByteArray::fromHex("400d030000000000"));
         },
         "is shorter than its recorded size: it records 200000 bytes, its tree of depth 1 holds 94208"},
        {"a block past the data file",
         [this] {
             QFile file(QDir(msData).filePath(QStringLiteral("data.blocks")));
             ASSERT_TRUE(file.resize(2 * StreamInfo::BLOCK_SIZE));
         },
         "is shorter than its tree: data block 0x2 lies past the end of the data file"},
    };
    for (CaseS const& each : cases) {
        SCOPED_TRACE(each.mpcName);
        // Each case starts from empty directories, so the blocks are numbered 1 and 2 again and no
        // earlier damage remains.
        close();
        ASSERT_TRUE(QDir(msStreams).removeRecursively() && QDir(msData).removeRecursively());
        twoSharingStreams();
        QString output;
        ASSERT_EQ(0, check(output)) << output.toStdString();
        each.mtDamage();
        // An ASSERT inside mtDamage returns from the lambda alone, so the loop must look for its
        // failure.
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(1, check(output));
        EXPECT_TRUE(output.contains(QLatin1String(each.mpcProblem))) << output.toStdString();
    }
}

TEST_F(RepositoryCheckTest, AnIndexedStreamWithoutItsKeyIsAProblem)
{
    twoSharingStreams();
    // Only the node is marked; the store's counter still says 0, so one patch brings two reports.
    patchNode(mulCopy, StreamHandle::NODE_INDEXED, QByteArray::fromHex("0101"));
    QString output;
    EXPECT_EQ(1, check(output));
    EXPECT_TRUE(output.contains(QStringLiteral("has no dedup key"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Counter indexed streams is 0, the streams give 1")))
        << output.toStdString();
}

TEST_F(RepositoryCheckTest, AJournalBatchIsReadAsTheNextOpeningWritesIt)
{
    twoSharingStreams();
    // A batch that frees block 1 in the counts, written to the journal but
    // not in place: the next opening would make it so, and the check sees it.
    {
        RawRefCountedBlocks data(16);
        ASSERT_TRUE(data.open(QDir(msData).filePath(QStringLiteral("data")), 0, false));
        unsigned count = 0;
        // A count of 3 tells the two readings apart: the counts in place would show a mere leak
        // and exit code 0, while the journal's batch gives 1, an under-count.
        ASSERT_TRUE(data.increment(count, 1));
        ASSERT_TRUE(data.close());
    }
    QString const refs = QDir(msData).filePath(QStringLiteral("data.refs"));
    QFile file(refs);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const counted = file.readAll();
    file.close();
    {
        RawRefCountedBlocks data(16);
        ASSERT_TRUE(data.open(QDir(msData).filePath(QStringLiteral("data")), 0, false));
        EXPECT_FALSE(data.freeBlock(1));
        EXPECT_FALSE(data.freeBlock(1));
        // Keep the journal's batch and put the counts back as they were.
        Quarn::BlocksJournal::setWriteHook([](Quarn::BlocksJournal::WriteE kind, unsigned bytes, bool) {
            return kind == Quarn::BlocksJournal::eWriteJournal ? bytes : 0u;
        });
        // The hook passes journal writes whole and cuts others to 0 bytes, so the batch reaches
        // the journal and flush then fails. The hook is static and would affect later writes if it
        // were not cleared.
        EXPECT_FALSE(data.flush());
        Quarn::BlocksJournal::setWriteHook(nullptr);
    }
    // Done after data is destroyed, so that nothing it may have written to the counts stays.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(counted);
    file.close();
    QString output;
    EXPECT_EQ(1, check(output));
    EXPECT_TRUE(output.contains(QStringLiteral("Note:"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Under-count of data block 0x1: count 1, referenced 2 times")))
        << output.toStdString();
}

} // namespace
