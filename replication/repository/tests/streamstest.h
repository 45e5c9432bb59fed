#ifndef REPLICATION_REPOSITORY_TESTS_STREAMSTEST_H
#define REPLICATION_REPOSITORY_TESTS_STREAMSTEST_H

#include "replication/repository/cleanup.h"
#include "replication/repository/dedup.h"
#include "replication/repository/streams.h"
#include "replication/repository/streamscheck.h"

#include "baselibrary/sha1.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <functional>

#include <gtest/gtest.h>

#include <memory>
#include <random>

// A stream store in a temporary directory, with the settings tests use (the
// data file grows by 1 MiB instead of 80), and the clean-up thread's work
// done in-process.
class StreamsTest : public ::testing::Test {
protected:
    static constexpr unsigned long long DATA_GROWTH = 1u << 20;

    static void configure(unsigned long long dataGrowth = DATA_GROWTH)
    {
        Quarn::XmlList group;
        group.set(QStringLiteral("DataGrowSize"), dataGrowth, Quarn::XmlList::eSetCreate);
        group.set(QStringLiteral("NodeGrowSize"), 256ull * 256, Quarn::XmlList::eSetCreate);
        Quarn::XmlList configuration;
        configuration.set(QStringLiteral("StreamsConfiguration"), group, Quarn::XmlList::eSetCreate);
        Streams::configuration(configuration);
    }

    // The files of the directories (and of those below them) as they are on
    // disk now: what a kill at this moment leaves. keptFromKill puts them in
    // place of the directories once everything is closed.
    void copyAsKilled(QStringList const& directories)
    {
        for (QString const& from : directories) {
            QDir const source(from);
            QString const target = killedPath(from);
            QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                QString const file = files.next();
                QString const copy = QDir(target).filePath(source.relativeFilePath(file));
                ASSERT_TRUE(QDir().mkpath(QFileInfo(copy).path()));
                ASSERT_TRUE(QFile::copy(file, copy)) << file.toStdString();
            }
        }
    }

    void keptFromKill(QStringList const& directories)
    {
        for (QString const& from : directories) {
            ASSERT_TRUE(QDir(from).removeRecursively());
            ASSERT_TRUE(QDir().rename(killedPath(from), from));
        }
    }

    QString killedPath(QString const& directory) const
    {
        return QDir(moDirectory.path()).filePath(QStringLiteral("killed/") + QDir(directory).dirName());
    }

    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        msStreams = QDir(moDirectory.path()).filePath(QStringLiteral("streams"));
        msData = QDir(moDirectory.path()).filePath(QStringLiteral("data"));
        configure();
    }

    void TearDown() override
    {
        close();
        Streams::configuration(Quarn::XmlList());
    }

    Streams& open()
    {
        close();
        mpoStreams = std::make_unique<Streams>(msStreams, msData);
        mpoStreams->beginThread();
        return *mpoStreams;
    }

    void close()
    {
        if (mpoStreams) {
            mpoStreams->endThread();
            mpoStreams.reset();
        }
    }

    Streams& reopen() { return open(); }

    // Does what the clean-up thread does with every record waiting; the
    // number of records.
    static unsigned drain(Streams& streams)
    {
        Quarn::PagedQueue queue = streams.cleanupQueue();
        unsigned done = 0;
        for (;;) {
            std::uint64_t waiting = 0;
            if (queue.available(waiting) != Quarn::PagedQueue::eOk)
                return done;
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                return done;
            // As the clean-up thread does it, in its turns.
            Cleanup::TurnS const turn = Cleanup::take(queue, record);
            if (!Cleanup::performOnce(streams, turn)) {
                queue.relinquish();
                return done;
            }
            queue.release();
            done += turn.records();
        }
    }

    // Does what the deduplication thread does with the records waiting: each
    // request goes to `perform`, and leaves the queue when it returns true; a
    // false leaves it first in the queue and ends the drain. A record of the
    // wrong length carries no request and is dropped. The number of records
    // removed.
    static unsigned drainDedup(Streams& streams, std::function<bool(Dedup::DedupRecord const&)> const& perform)
    {
        Quarn::PagedQueue queue = streams.dedupQueue();
        unsigned done = 0;
        for (;;) {
            std::uint64_t waiting = 0;
            if (queue.available(waiting) != Quarn::PagedQueue::eOk || waiting == 0)
                return done;
            Quarn::Extent record;
            if (queue.receive(record) != Quarn::PagedQueue::eOk)
                return done;
            Dedup::DedupRecord request;
            if (Dedup::read(record, request) && !perform(request)) {
                queue.relinquish();
                return done;
            }
            queue.release();
            ++done;
        }
    }

    // Flushes and drains until nothing is left for the clean-up thread.
    static void settle(Streams& streams)
    {
        do
            streams.flush();
        while (drain(streams) != 0);
        streams.flush();
    }

    StreamsCheck::ReportS check() const
    {
        StreamsCheck::ReportS report;
        StreamsCheck(msStreams, msData).run(report);
        return report;
    }

    static QString describe(StreamsCheck::ReportS const& report)
    {
        return (report.mtProblems + report.mtLeaks + report.mtNotes).join(QLatin1Char('\n'));
    }

    static std::uint64_t usedDataBlocks(Streams& streams)
    {
        Quarn::XmlList body;
        streams.statistics(body);
        Quarn::XmlList figures;
        body.get(figures, QStringLiteral("Streams"));
        unsigned long long used = 0;
        figures.get(used, QStringLiteral("StreamsUsedStreamData"));
        return used / StreamInfo::BLOCK_SIZE;
    }

    static QByteArray randomBytes(std::mt19937_64& random, unsigned size)
    {
        QByteArray bytes(static_cast<qsizetype>(size), '\0');
        for (unsigned i = 0; i < size; i += 8) {
            std::uint64_t const value = random();
            std::memcpy(bytes.data() + i, &value, std::min(8u, size - i));
        }
        return bytes;
    }

    static QByteArray sha1(QByteArray const& bytes)
    {
        Quarn::Sha1 digest;
        digest.addData(bytes.constData(), static_cast<unsigned>(bytes.size()));
        Quarn::Extent const& result = digest.result();
        return QByteArray(result.data(), static_cast<qsizetype>(result.size()));
    }

    static bool writeAll(StreamHandle& handle, QByteArray const& bytes, std::uint64_t offset = 0)
    {
        constexpr qsizetype CHUNK = 1 << 20;
        for (qsizetype at = 0; at < bytes.size(); at += CHUNK) {
            qsizetype const n = std::min(CHUNK, bytes.size() - at);
            if (!handle.write(offset + at, bytes.constData() + at, static_cast<unsigned>(n), false))
                return false;
        }
        return true;
    }

    static QByteArray readAll(StreamHandle& handle)
    {
        QByteArray bytes(static_cast<qsizetype>(handle.size()), '\0');
        constexpr qsizetype CHUNK = 1 << 20;
        for (qsizetype at = 0; at < bytes.size(); at += CHUNK) {
            qsizetype const n = std::min(CHUNK, bytes.size() - at);
            if (handle.read(at, bytes.data() + at, static_cast<unsigned>(n)) != n)
                return QByteArray();
        }
        return bytes;
    }

    QTemporaryDir moDirectory;
    QString msStreams;
    QString msData;
    std::unique_ptr<Streams> mpoStreams;
};

#endif
