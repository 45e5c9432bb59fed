/*
 * Drives a Streams store with random operations and applies each one to plain byte arrays as well,
 * so that any difference in content or size shows up as a failed comparison. The list of FileS
 * entries is the model: step picks one entry, changes its stream and then makes the same change to
 * its bytes. Batches alternate between one thread and two threads working on copies that share
 * streams. After each batch the clean-up work is drained, the contents are compared, the closed
 * store is checked on disk, and it is compared again once reopened. At the end every reference is
 * dropped and the store must be empty.
 */
#include "streamstest.h"

#include "baselibrary/childmanager.h"

#include <thread>
#include <vector>

namespace {

// Files of a model store: each names a stream (copies of a file share one
// until one of them changes) and holds the bytes the stream must read.
struct FileS {
    // Several entries may hold the same id. Each entry stands for one reference on the stream, so
    // adding a copy goes with addReference and removing an entry with dropReference.
    std::uint64_t mulId;
    QByteArray mqContent;
};

class StreamsModelTest : public StreamsTest {
protected:
    // A handle to change the file's stream through: its own private stream.
    std::shared_ptr<StreamHandle> writable(Streams& streams, FileS& file)
    {
        std::shared_ptr<StreamHandle> handle = streams.handle(file.mulId, false);
        std::shared_ptr<StreamHandle> copy;
        // When copy comes back set, the change must go to that new stream and the entry takes its
        // id; the other entries keep the old id and must still read the old bytes. When it stays
        // null, the stream can be changed in place.
        handle->makePrivate(copy);
        if (copy) {
            file.mulId = copy->id();
            return copy;
        }
        return handle;
    }

    // One random change of one file of the list (or a new or dropped file).
    void step(Streams& streams, std::vector<FileS>& files, std::mt19937_64& random, bool far)
    {
        // The ranges give 6% new files, 34% writes, 10% zeroing, 10% truncation, 12% copies, 10%
        // deduplication, 10% drops and 8% reads. An empty list forces a new file, because the
        // later branches need an entry to pick.
        unsigned const choice = random() % 100;
        if (files.empty() || choice < 6) {
            FileS file{streams.newStream(), QByteArray()};
            ASSERT_NE(0u, file.mulId);
            files.push_back(file);
            return;
        }
        FileS& file = files[random() % files.size()];
        std::uint64_t const size = file.mqContent.size();
        if (choice < 40) {
            // The offset may lie up to 19999 bytes past the end, which leaves a gap that must read
            // as zeros. With size 1000, offset 5000 and length 200, the model grows to 5200 bytes
            // and 1000 to 4999 stay zero.
            std::uint64_t offset = random() % (size + 20000);
            // One write in four then starts between 3145728 and 3245727, however short the file
            // is.
            if (far && random() % 4 == 0)
                offset = 3 * (1u << 20) + random() % 100000;
            unsigned const length = 1 + random() % 30000;
            QByteArray const bytes = randomBytes(random, length);
            auto handle = writable(streams, file);
            ASSERT_TRUE(handle->write(offset, bytes.constData(), length, false));
            // Growing first lets the replace below overwrite exactly length bytes without changing
            // the size.
            if (file.mqContent.size() < static_cast<qsizetype>(offset + length))
                file.mqContent.resize(static_cast<qsizetype>(offset + length), '\0');
            file.mqContent.replace(static_cast<qsizetype>(offset), length, bytes);
        } else if (choice < 50) {
            // The range may be empty or run past the end, in which case zeroing also extends the
            // file: size 1000, from 800 and to 1500 give 1500 bytes with zeros from 800 on.
            std::uint64_t const from = random() % (size + 1);
            std::uint64_t const to = from + random() % 40000;
            auto handle = writable(streams, file);
            ASSERT_TRUE(handle->zeroData(from, to));
            if (file.mqContent.size() < static_cast<qsizetype>(to))
                file.mqContent.resize(static_cast<qsizetype>(to), '\0');
            file.mqContent.replace(static_cast<qsizetype>(from), static_cast<qsizetype>(to - from),
                                   QByteArray(static_cast<qsizetype>(to - from), '\0'));
        } else if (choice < 60) {
            unsigned const kind = random() % 3;
            // Cut to nothing, cut to at most the present size, or grow by up to 49999 bytes that
            // must read as zeros.
            std::uint64_t const length = kind == 0 ? 0 : kind == 1 ? random() % (size + 1) : size + random() % 50000;
            auto handle = writable(streams, file);
            ASSERT_TRUE(handle->truncate(length, 0));
            file.mqContent.resize(static_cast<qsizetype>(length), '\0');
        } else if (choice < 72) {
            // The reference is taken before the second entry exists, so that a later change
            // through either entry finds the stream shared.
            ASSERT_TRUE(streams.handle(file.mulId, false)->addReference());
            FileS const copy = file;
            files.push_back(copy);
        } else if (choice < 82) {
            // The model is left alone here: deduplication may change how the bytes are stored, but
            // not what the stream reads.
            DedupStatisticsS statistics;
            Quarn::Buffer buffer(32768);
            ASSERT_TRUE(streams.dedupStream(moThread, file.mulId, statistics, buffer));
        } else if (choice < 92) {
            // The reference goes while the entry still holds its id; then the last entry fills the
            // gap, as the order of the list has no meaning.
            ASSERT_TRUE(streams.handle(file.mulId, false)->dropReference());
            file = files.back();
            files.pop_back();
        } else {
            auto handle = streams.handle(file.mulId, false);
            ASSERT_EQ(static_cast<std::uint64_t>(file.mqContent.size()), handle->size());
            // The offset may equal the size, where the read must return 0 bytes. With size 12000
            // and offset 10000 it must return 2000, which is what mid gives.
            std::uint64_t const offset = random() % (size + 1);
            QByteArray back(5000, 'x');
            unsigned const n = handle->read(offset, back.data(), 5000);
            ASSERT_EQ(file.mqContent.mid(static_cast<qsizetype>(offset), 5000), back.left(n));
        }
    }

    // A short read makes readAll return an empty array, so it fails the comparison for any file
    // that has content.
    void verify(Streams& streams, std::vector<FileS> const& files)
    {
        for (FileS const& file : files) {
            auto handle = streams.handle(file.mulId, false);
            ASSERT_TRUE(handle) << file.mulId;
            ASSERT_EQ(file.mqContent, readAll(*handle)) << file.mulId;
        }
    }

    Quarn::ChildManager moThread;
};

TEST_F(StreamsModelTest, ManyStreamsAgainstByteArraysWithReopensAndTwoThreads)
{
    // Fixed seeds repeat the same choices from run to run; how the two threads interleave is still
    // up to the scheduler.
    std::mt19937_64 random(20240101);
    std::vector<FileS> files;
    Streams* streams = &open();
    unsigned const batches = 8;
    for (unsigned batch = 0; batch < batches; ++batch) {
        if (batch % 2 == 0) {
            // A failed ASSERT leaves step but not this loop, hence the test on each turn.
            for (unsigned i = 0; i < 120 && !HasFatalFailure(); ++i)
                step(*streams, files, random, batch == 4);
        } else {
            // Every file of the first half gets a copy in the second half,
            // then one thread changes each half: the halves share streams
            // and their indirect blocks.
            std::vector<FileS> first;
            std::vector<FileS> second;
            for (FileS const& file : files) {
                // Both halves will name this stream, so it needs one more reference: ten files
                // become twenty entries.
                ASSERT_TRUE(streams->handle(file.mulId, false)->addReference());
                first.push_back(file);
                second.push_back(file);
            }
            // Each thread has its own list and generator, as neither is locked; what they share is
            // the store. Its use of the store lies between beginThread and endThread.
            auto work = [this, streams](std::vector<FileS>* set, std::uint64_t seed) {
                std::mt19937_64 own(seed);
                streams->beginThread();
                for (unsigned i = 0; i < 60 && !HasFatalFailure(); ++i)
                    step(*streams, *set, own, false);
                streams->endThread();
            };
            std::thread a(work, &first, random());
            std::thread b(work, &second, random());
            a.join();
            b.join();
            files = first;
            files.insert(files.end(), second.begin(), second.end());
        }
        ASSERT_FALSE(HasFatalFailure());
        // Clean-up records still waiting are worked off first, so that the check below can demand
        // a report without leaks.
        settle(*streams);
        verify(*streams, files);
        ASSERT_FALSE(HasFatalFailure());
        // The check works on the directories themselves, so the store is closed first. This
        // destroys the object streams points to, and the pointer is set again by the open below.
        close();
        StreamsCheck::ReportS const report = check();
        ASSERT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << batch << "\n" << describe(report).toStdString();
        streams = &open();
        ASSERT_TRUE(*streams);
        verify(*streams, files);
    }
    // Dropping every file gives every block back.
    for (FileS const& file : files)
        ASSERT_TRUE(streams->handle(file.mulId, false)->dropReference());
    settle(*streams);
    Quarn::XmlList body;
    streams->statistics(body);
    Quarn::XmlList figures;
    body.get(figures, QStringLiteral("Streams"));
    unsigned long long count = 0;
    figures.get(count, QStringLiteral("StreamsIndexedStreams"));
    EXPECT_EQ(0u, count);
    close();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok() && report.mtLeaks.isEmpty()) << describe(report).toStdString();
    // The running store has already reported no indexed streams; these figures show the same for
    // what is left on disk.
    EXPECT_EQ(0u, report.mulStreams);
    EXPECT_EQ(0u, report.mulDataBlocks);
    EXPECT_EQ(0u, report.mulIndirectBlocks);
    EXPECT_EQ(0u, report.mulKeys);
}

} // namespace
