// Throughput of the stream store beside the same bytes in a plain file on the
// same disk, in the same run:
//   - sequential write of one stream (1 MiB writes, written out and synced at
//     the end) and sequential read of it (1 MiB reads; both from the system's
//     file cache, as the plain file's);
//   - random 4 KiB overwrites of a copy of that stream (the first write to
//     each block copies it) beside random 4 KiB overwrites of the plain file,
//     both synced at the end;
//   - the dedup hashing rate: deduplicating the stream (reading it in 2 MiB
//     pieces and hashing it with SHA-1) beside SHA-1 over the plain file read
//     in the same pieces.
//
// streams_bench [MiB] [overwrites] [directory]: MiB defaults to 1024,
// overwrites to 20000; the files go to a temporary directory (in the system's
// temporary directory, on the disk this runs on) unless one is given.

#include "replication/repository/streams.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/sha1.h"
#include "replication/repository/benchmarks/benchtools.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;
using BenchTools::count;

constexpr unsigned CHUNK = 1u << 20;
constexpr unsigned BLOCK = 4096;
constexpr unsigned HASH_CHUNK = 2u << 20;

double rate(double bytes, double seconds)
{
    return seconds > 0 ? bytes / (1024.0 * 1024.0) / seconds : 0;
}

char const USAGE[] = "Usage: streams_bench [MiB] [overwrites] [directory]\n";

void line(char const* what, double stream, double plain)
{
    std::printf("%-34s %10.1f MB/s  plain file %10.1f MB/s  ratio %5.2f\n", what, stream, plain,
                plain > 0 ? stream / plain : 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    unsigned long long const mebibytes = argc > 1 ? count(argv[1]) : 1024;
    unsigned long long const overwrites = argc > 2 ? count(argv[2]) : 20000;
    if (argc > 4 || mebibytes == 0 || mebibytes > (1ull << 20) || overwrites == 0) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    QTemporaryDir temporary;
    QString const base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : temporary.path();
    QDir(base).mkpath(QStringLiteral("streams"));
    QDir(base).mkpath(QStringLiteral("data"));
    std::uint64_t const total = mebibytes * CHUNK;
    std::vector<char> chunk(CHUNK);
    std::mt19937_64 random(2024);
    for (unsigned i = 0; i < CHUNK; i += 8) {
        std::uint64_t const value = random();
        std::memcpy(chunk.data() + i, &value, 8);
    }
    std::vector<char> back(HASH_CHUNK);
    std::printf("%llu MiB, %llu random overwrites of 4 KiB, in %s\n", mebibytes, overwrites,
                base.toLocal8Bit().constData());

    // The plain file.
    Quarn::RawFile plain;
    QString const plainPath = QDir(base).filePath(QStringLiteral("plain"));
    if (!plain.create(plainPath, Quarn::RawFile::eReadWrite) || !plain.truncate(0, false)) {
        std::fputs("Cannot create the plain file\n", stderr);
        return 1;
    }
    Clock::time_point start = Clock::now();
    for (std::uint64_t at = 0; at < total; at += CHUNK) {
        // Each MiB differs from the others, as the stream's do.
        std::memcpy(chunk.data(), &at, sizeof at);
        plain.writeAt(chunk.data(), CHUNK, at);
    }
    plain.sync();
    double const plainWrite = rate(total, seconds(start));
    start = Clock::now();
    for (std::uint64_t at = 0; at < total; at += CHUNK)
        plain.readAt(back.data(), CHUNK, at);
    double const plainRead = rate(total, seconds(start));

    // The stream.
    Streams streams(QDir(base).filePath(QStringLiteral("streams")), QDir(base).filePath(QStringLiteral("data")));
    if (!streams) {
        std::fputs("Cannot create the stream store\n", stderr);
        return 1;
    }
    streams.beginThread();
    std::uint64_t const id = streams.newStream();
    std::shared_ptr<StreamHandle> handle = streams.handle(id, false);
    start = Clock::now();
    for (std::uint64_t at = 0; at < total; at += CHUNK) {
        std::memcpy(chunk.data(), &at, sizeof at);
        if (!handle->write(at, chunk.data(), CHUNK, false)) {
            std::fputs("Stream write failed\n", stderr);
            return 1;
        }
    }
    streams.flush();
    double const streamWrite = rate(total, seconds(start));
    start = Clock::now();
    for (std::uint64_t at = 0; at < total; at += CHUNK) {
        if (handle->read(at, back.data(), CHUNK) != CHUNK) {
            std::fputs("Stream read failed\n", stderr);
            return 1;
        }
    }
    double const streamRead = rate(total, seconds(start));

    // Random overwrites: of a copy of the stream, and of the plain file.
    std::vector<std::uint64_t> offsets(overwrites);
    for (std::uint64_t& offset : offsets)
        offset = (random() % (total / BLOCK)) * BLOCK;
    handle->addReference();
    std::shared_ptr<StreamHandle> copy;
    handle->makePrivate(copy);
    start = Clock::now();
    for (std::uint64_t const offset : offsets)
        copy->write(offset, chunk.data() + (offset % (CHUNK - BLOCK)), BLOCK, false);
    streams.flush();
    double const streamRandom = rate(double(overwrites) * BLOCK, seconds(start));
    start = Clock::now();
    for (std::uint64_t const offset : offsets)
        plain.writeAt(chunk.data() + (offset % (CHUNK - BLOCK)), BLOCK, offset);
    plain.sync();
    double const plainRandom = rate(double(overwrites) * BLOCK, seconds(start));
    copy.reset();

    // Dedup hashing of the original stream, beside SHA-1 over the plain file.
    start = Clock::now();
    {
        Quarn::Sha1 digest;
        for (std::uint64_t at = 0; at < total; at += HASH_CHUNK) {
            std::int64_t const n = plain.readAt(back.data(), HASH_CHUNK, at);
            digest.addData(back.data(), static_cast<unsigned>(n));
        }
        digest.result();
    }
    double const plainHash = rate(total, seconds(start));
    handle.reset();
    Quarn::ChildManager thread;
    Quarn::Buffer buffer(HASH_CHUNK);
    DedupStatisticsS statistics;
    start = Clock::now();
    streams.dedupStream(thread, id, statistics, buffer);
    double const streamHash = rate(total, seconds(start));
    if (statistics.mulIndexedData != total)
        std::fputs("The stream was not indexed\n", stderr);

    line("Sequential write (synced)", streamWrite, plainWrite);
    line("Sequential read (file cache)", streamRead, plainRead);
    line("Random 4 KiB overwrites of a copy", streamRandom, plainRandom);
    line("Dedup hashing (SHA-1)", streamHash, plainHash);
    streams.endThread();
    plain.close();
    return 0;
}
