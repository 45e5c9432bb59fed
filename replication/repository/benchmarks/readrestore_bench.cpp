// Reading a repository beside the local file system, in the same run:
//
//   read: one file of N MiB (default 1024) is stored in a real store; a
//   RepBrowser client reads it whole through the reader of an in-process
//   repository (over a real hub, in reads of the reader's largest reply),
//   and the same bytes are read back from a file on the same disk. Both
//   files were just written, so both reads are served largely from the page
//   cache: the figure compares the reading paths, not the disks.
//
//   restore: a tree restored from a real store's snapshot beside restic
//   restoring the same tree (restorebenchmode.cpp).
//
// readrestore_bench [read] [MiB]
// readrestore_bench restore [files] [file MiB] [directory]

#include "replication/repository/reader.h"
#include "replication/repository/benchmarks/restorebenchmode.h"
#include "replication/repository/tests/readerstoretree.h"
#include "replication/repository/tests/repositorytest.h"

#include "replication/common/repbrowser.h"
#include "replication/repository/benchmarks/benchtools.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace RepositoryTest;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

using BenchTools::Clock;
using BenchTools::seconds;

char const USAGE[] = "Usage: readrestore_bench [read] [MiB]\n"
                     "       readrestore_bench restore [files] [file MiB] [directory]\n";

// The byte at an offset of the benchmark's file.
inline char patternByte(std::uint64_t offset)
{
    return static_cast<char>((offset * 131) ^ (offset >> 12));
}

void fill(std::uint64_t offset, QByteArray& piece, unsigned length)
{
    piece.resize(static_cast<qsizetype>(length));
    for (unsigned i = 0; i < length; ++i)
        piece[i] = patternByte(offset + i);
}

Msg ask(RepBrowser const& browser, Msg const& request, QString const& name = RepBrowser::OP_REPLY)
{
    if (!request.send(true))
        return Msg();
    return Msg::wait(name, browser.address(), WAIT_SECONDS);
}

// Reads the whole "Data" stream through the reader; the bytes read, or -1.
long long readThroughReader(FileHandle const& file, FileHandle const& snapshot, bool& correct)
{
    RepBrowser browser;
    if (!waitReady(browser.address()) ||
        !browser.connected(ask(browser, browser.connectRequest(), RepBrowser::CONNECT_REPLY)))
        return -1;
    if (!browser.open(ask(browser, browser.openRequest(file, snapshot))) ||
        !browser.open(ask(browser, browser.openStreamRequest(QStringLiteral("Data")))))
        return -1;
    std::uint64_t offset = 0;
    correct = true;
    for (;;) {
        bool end = false;
        boost::shared_ptr<Quarn::Buffer> bytes;
        if (!browser.read(end, bytes, ask(browser, browser.readRequest(offset, Reader::READ_LIMIT))))
            return -1;
        // One byte per page is checked: enough to see a misplaced read.
        for (unsigned i = 0; i < bytes->size(); i += 4096)
            correct = correct && (*bytes)[i] == patternByte(offset + i);
        offset += bytes->size();
        if (end)
            break;
        if (bytes->size() == 0)
            return -1;
    }
    browser.closed(ask(browser, browser.closeRequest()));
    browser.disconnectPost().send(true);
    return static_cast<long long>(offset);
}

long long readLocal(QString const& path, bool& correct)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QByteArray buffer(static_cast<qsizetype>(Reader::READ_LIMIT), '\0');
    std::uint64_t offset = 0;
    correct = true;
    for (;;) {
        qint64 const got = file.read(buffer.data(), buffer.size());
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        for (qint64 i = 0; i < got; i += 4096)
            correct = correct && buffer[i] == patternByte(offset + static_cast<std::uint64_t>(i));
        offset += static_cast<std::uint64_t>(got);
    }
    return static_cast<long long>(offset);
}

int readMode(std::uint64_t mebibytes)
{
    std::uint64_t const size = mebibytes << 20;
    Hub hub;
    if (!hub.start(true)) {
        std::fprintf(stderr, "The hub did not start\n");
        return 1;
    }
    LogKeeper logKeeper;
    Program catalogStore;
    if (!logKeeper.start() || !catalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)) ||
        !catalogStore.waitForLine(QStringLiteral("ready"))) {
        std::fprintf(stderr, "The stand-in services did not start\n");
        return 1;
    }

    // The stored file, then the same bytes as a local file beside it.
    ReaderTest::StoreTree tree(0x71);
    Clock::time_point start = Clock::now();
    if (!tree.begin() || !tree.makeWith(QStringLiteral("big.bin"), ReaderTest::StoreTree::FILE_TYPE, size, fill)) {
        std::fprintf(stderr, "The stored file could not be made\n");
        return 1;
    }
    std::uint64_t const fileId = tree.mtLive.value(QStringLiteral("big.bin")).mulId;
    std::uint32_t const live = tree.snapshot();
    std::uint64_t const root = tree.rootId();
    tree.end();
    std::printf("stored %llu MiB in %.1f s\n", static_cast<unsigned long long>(mebibytes), seconds(start));
    QString const local = hub.home() + QStringLiteral("/local.bin");
    {
        QFile file(local);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "The local file could not be made\n");
            return 1;
        }
        QByteArray piece;
        for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
            fill(offset, piece, static_cast<unsigned>(std::min<std::uint64_t>(size - offset, 1u << 20)));
            if (file.write(piece) != piece.size())
                return 1;
        }
    }

    InProcess repository;
    double readerSeconds = 0;
    long long readerBytes = -1;
    bool readerCorrect = false;
    bool const ran = asNodeManager([&] {
        NodeManager node;
        node.install();
        if (!repository.startAndWait(logKeeper))
            return;
        FileHandle const snapshot(root, 0x71, FileHandle::eSnapshot, live);
        FileHandle const file(fileId, 0x71, FileHandle::ePassive, live);
        Clock::time_point const began = Clock::now();
        readerBytes = readThroughReader(file, snapshot, readerCorrect);
        readerSeconds = seconds(began);
        repository.shutdown();
    });
    bool localCorrect = false;
    start = Clock::now();
    long long const localBytes = readLocal(local, localCorrect);
    double const localSeconds = seconds(start);
    QFile::remove(local);
    hub.stop();
    repository.join();
    logKeeper.join();
    catalogStore.kill();
    if (!ran || readerBytes != static_cast<long long>(size) || localBytes != static_cast<long long>(size) ||
        !readerCorrect || !localCorrect) {
        std::fprintf(stderr, "Reading failed: reader %lld bytes (%s), local %lld bytes (%s)\n", readerBytes,
                     readerCorrect ? "correct" : "wrong", localBytes, localCorrect ? "correct" : "wrong");
        return 1;
    }
    double const mib = static_cast<double>(size) / (1 << 20);
    double const readerRate = readerSeconds > 0 ? mib / readerSeconds : 0;
    double const localRate = localSeconds > 0 ? mib / localSeconds : 0;
    std::printf("reader protocol  %10.1f MiB/s  (%llu MiB in %.2f s, reads of %u bytes)\n", readerRate,
                static_cast<unsigned long long>(mebibytes), readerSeconds, Reader::READ_LIMIT);
    std::printf("local file       %10.1f MiB/s  (%llu MiB in %.2f s)\n", localRate,
                static_cast<unsigned long long>(mebibytes), localSeconds);
    std::printf("ratio reader/local %7.3f\n", localRate > 0 ? readerRate / localRate : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "restore") == 0)
        return runRestoreBenchmark(argc - 2, argv + 2);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.value(0) == QLatin1String("--help")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    QString mode = QStringLiteral("read");
    if (!arguments.isEmpty() && !arguments.first().at(0).isDigit())
        mode = arguments.takeFirst();
    if (mode == QLatin1String("read") && arguments.size() <= 1) {
        bool ok = true;
        std::uint64_t const mebibytes = arguments.isEmpty() ? 1024 : arguments.first().toULongLong(&ok);
        if (ok && mebibytes > 0)
            return readMode(mebibytes);
    }
    std::fputs("Invalid argument\n", stderr);
    std::fputs(USAGE, stderr);
    return 2;
}
