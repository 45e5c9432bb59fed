// Space in a store fed through its sink: rewriting a tree over itself frees
// the blocks of each earlier copy, the next rewrite takes them again before
// the data file grows, and once the clean-up has run no block is left that
// nothing names, on disk too while the store stays open and idle.

#include "repositorysinktest.h"

#include "replication/repository/repositorywindows.h"
#include "replication/repository/streamscheck.h"

#include <QFileInfo>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Probe = SinkProbe<RepositoryWindows>;
using R = CaptureRecord;

constexpr std::uint64_t STORE = 0x53;
constexpr std::uint32_t OPEN = 1;
constexpr std::uint32_t CREATE = 2;
constexpr int FILES = 20;
constexpr int REWRITES = 10;

QByteArray content(int index)
{
    QByteArray bytes(48 * 1024 + index * 1000, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + index * 7) % 251);
    return bytes;
}

class SinkSpaceTest : public RepositorySinkTest {
protected:
    // The tree written through the sink: made the first time, then each
    // file opened, truncated and written again, as a copy over itself is.
    void writeTree(Probe& sink, bool first, bool flush = true)
    {
        for (int i = 0; i < FILES; ++i) {
            QByteArray const path = "/data/t/f" + QByteArray::number(i);
            std::uint32_t const handle = ++muiHandle;
            if (first) {
                ASSERT_TRUE(sink.take(mNumber(R::createWin(handle, path, false, CREATE))));
            } else {
                ASSERT_TRUE(sink.take(mNumber(R::createWin(handle, path, true, OPEN))));
                ASSERT_TRUE(sink.take(mNumber(R::truncateWin(handle, path, 0))));
            }
            ASSERT_TRUE(sink.take(mNumber(R::write(handle, 0, content(i)))));
            ASSERT_TRUE(sink.take(mNumber(R::close(handle))));
        }
        ASSERT_TRUE(sink.settle());
        if (flush) {
            StreamsTest::settle(*mpoShared);
        } else {
            // As the clean-up thread does, without a checkpoint after it.
            while (StreamsTest::drain(*mpoShared) != 0) {
            }
        }
    }

    // The files as they stand while the store is open: what the last
    // checkpoint wrote.
    StreamsCheck::ReportS checkOpen() const
    {
        StreamsCheck::ReportS report;
        StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report);
        return report;
    }

    qint64 dataFileSize() const
    {
        return QFileInfo(QDir(msData).filePath(QStringLiteral("data.blocks"))).size();
    }

    NumberedRecords mNumber{0x30};
    std::uint32_t muiHandle = 0;
};

TEST_F(SinkSpaceTest, RewritingATreeOverItselfReusesItsBlocksAndLeavesNoLeak)
{
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        ASSERT_TRUE(sink->take(mNumber(R::createWin(1, "/data/t", false, CREATE, true))));
        ASSERT_TRUE(sink->take(mNumber(R::close(1))));
        writeTree(*sink, true);
        ASSERT_FALSE(HasFatalFailure());
        qint64 const first = dataFileSize();
        qint64 second = 0;
        for (int round = 0; round < REWRITES; ++round) {
            writeTree(*sink, false);
            ASSERT_FALSE(HasFatalFailure());
            if (round == 1)
                second = dataFileSize();
        }
        qint64 const last = dataFileSize();
        std::printf("data file after the first copy %lld bytes, after %d rewrites %lld\n",
                    static_cast<long long>(first), REWRITES, static_cast<long long>(last));
        // One more copy's room at most: the blocks a rewrite frees come back
        // before the file grows.
        qint64 tree = 0;
        for (int i = 0; i < FILES; ++i)
            tree += content(i).size();
        EXPECT_LE(last, first + tree + (qint64(1) << 20));
        // From the second rewrite on, each takes the blocks the one before
        // freed: the file grows no more.
        EXPECT_EQ(last, second);
        EXPECT_EQ(contents(*store, QStringLiteral("t/f3")), content(3));
    }
    closeAll();
    StreamsCheck::ReportS report;
    ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report));
    EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << report.mtLeaks.size() << " leaks:\n"
                                          << report.mtLeaks.mid(0, 10).join(QLatin1Char('\n')).toStdString();
}

// The clean-up frees blocks after the checkpoint that wrote out what stopped
// naming them; with no operation after it, the store's idle look writes the
// frees out, so that the files of an open store that has settled name no
// block that nothing uses.
TEST_F(SinkSpaceTest, WhatTheCleanUpFreesReachesTheDiskWhileTheStoreIsIdle)
{
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        mpoShared->startIdleCheckpoints();
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        ASSERT_TRUE(sink->take(mNumber(R::createWin(1, "/data/t", false, CREATE, true))));
        ASSERT_TRUE(sink->take(mNumber(R::close(1))));
        writeTree(*sink, true, false);
        ASSERT_FALSE(HasFatalFailure());
        for (int round = 0; round < 3; ++round) {
            writeTree(*sink, false, false);
            ASSERT_FALSE(HasFatalFailure());
        }
        std::uint64_t waiting = 0;
        mpoShared->cleanupQueue().available(waiting);
        EXPECT_EQ(0u, waiting);
        // Within a few of the idle look's seconds.
        StreamsCheck::ReportS report = checkOpen();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(report.ok() && report.mtDataExcess.empty() && report.mtIndirectExcess.empty()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            report = checkOpen();
        }
        EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(report.mtDataExcess.empty() && report.mtIndirectExcess.empty())
            << report.mtLeaks.size() << " leaks:\n"
            << report.mtLeaks.mid(0, 10).join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(contents(*store, QStringLiteral("t/f3")), content(3));
        mpoShared->stopIdleCheckpoints();
    }
    closeAll();
}

} // namespace
