/*
 * Builds the same generated files twice, in a real store and as a plain directory tree, snapshots
 * the store and times a restore of the snapshot into a third directory. Each object travels from a
 * RestoreSource node through RestoreWriter into the sending end of an in-memory channel, and
 * Receiver parses the records at the other end and writes the file. Writer and receiver take turns
 * on one thread: a whole object is sent, ending in its finished record, before drain() reads it
 * back. The result is compared with the plain tree, which restic, when installed, then backs up
 * and restores for the ratio. The stream thread starts before the store is initialized and ends
 * after it is shut down.
 */
#include "restorebenchmode.h"

#include "replication/repository/restoresource.h"
#include "replication/repository/restorewriter.h"
#include "replication/repository/sinkhandle.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "replication/common/filehandle.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/xmllist.h"
#include "replication/repository/benchmarks/benchtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BenchTools::Clock;
using BenchTools::seconds;
using BenchTools::count;

char const USAGE[] = "Usage: readrestore_bench restore [files] [file MiB] [directory]\n";
constexpr unsigned BUFFER = 64 * 1024;
// 256 buffers of 64 KiB hold 16 MiB. An object is sent whole before anything is read, and the
// largest file accepted, 8 MiB, fills 128 buffers with its data, which leaves room for the record
// headers.
constexpr unsigned BUFFERS = 256;

// The path of file i, which the store, both trees and the comparison have in common: 123 gives
// "d3/file000123". Six digits suffice because at most 1000000 files are accepted, so i ends at
// 999999.
QString relative(unsigned long long i)
{
    return QStringLiteral("d%1/file%2").arg(i % 10).arg(i, 6, 10, QLatin1Char('0'));
}

// Reads what the channel holds and writes each "Data" stream to its file
// under output; the paths come in the metadata-with-path records.
class Receiver {
public:
    // Keeps a reference to the channel, which must therefore outlive the receiver.
    Receiver(Quarn::Datachannel& channel, QString const& output) : mChannel(channel), mOutput(output) {}

    // Takes buffers until every byte written so far has been read.
    bool drain()
    {
        // The way out with success is a finished record, so the caller must have sent one before
        // each call. A buffer may end in the middle of a record; the rest is then awaited in the
        // next buffer.
        for (;;) {
            void const* block = nullptr;
            unsigned size = 0;
            if (mChannel.getReceiveBuffer(block, size) != Quarn::Datachannel::eOk)
                return false;
            mPending.append(static_cast<char const*>(block), static_cast<qsizetype>(size));
            // The block belongs to the channel, so its bytes are copied into mPending before it is
            // given back.
            mChannel.releaseBuffer();
            if (!consume())
                return false;
            if (mbBatchDone) {
                mbBatchDone = false;
                return true;
            }
        }
    }

private:
    // Whole records from the front of the pending bytes.
    bool consume()
    {
        // A record is a 4-byte little-endian length and a body of that length, which starts with
        // the record type. The bytes of a data chunk follow the body and are not part of the
        // length. With a body of 32 bytes and a chunk of 1000, the record ends 4 + 32 + 1000 =
        // 1036 bytes after position.
        int position = 0;
        while (mPending.size() - position >= 4) {
            std::uint32_t const length = qFromLittleEndian<quint32>(mPending.constData() + position);
            if (mPending.size() - position - 4 < static_cast<int>(length))
                break;
            char const* body = mPending.constData() + position + 4;
            std::uint32_t const type = qFromLittleEndian<quint32>(body);
            int next = position + 4 + static_cast<int>(length);
            if (type == RestoreWriter::eRecordData) {
                std::uint32_t const chunk = qFromLittleEndian<quint32>(body + 28);
                // Leaving before position moves keeps the header in mPending too, so the whole
                // record is parsed again once the rest of its chunk has come.
                if (mPending.size() - next < static_cast<int>(chunk))
                    break;
                if (mFile.isOpen() && mFile.write(mPending.constData() + next, chunk) != chunk)
                    return false;
                next += static_cast<int>(chunk);
            } else if (type == RestoreWriter::eRecordMetadataPath) {
                // The record serves only as the signal to change paths: the path comes from
                // mNextPath, not from the body, so mNextPath must be set before drain() is called
                // for that object.
                mPath = mNextPath;
            } else if (type == RestoreWriter::eRecordStreamHeader) {
                // The stream's name is not looked at: any stream header starts the file at mPath
                // afresh. That fits the single DATA stream the bench sends for each object. The
                // previous file is closed first, as QFile needs before it takes a new name.
                mFile.close();
                QString const file = mOutput + QLatin1Char('/') + mPath;
                QDir().mkpath(QFileInfo(file).path());
                mFile.setFileName(file);
                if (!mFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    return false;
            } else if (type == RestoreWriter::eRecordFinished) {
                // Closing flushes what QFile still buffers, so the file is complete for the later
                // comparison and the flush falls within the timed part.
                mFile.close();
                mbBatchDone = true;
            }
            position = next;
        }
        // Removed once after the loop, not after each record, so the remaining bytes are moved
        // only once per buffer.
        mPending.remove(0, position);
        return true;
    }

public:
    // The path of the object whose records come next (the bench writes
    // them in order, so the receiver is told beside the records).
    QString mNextPath;

private:
    Quarn::Datachannel& mChannel;
    QString mOutput;
    // Received bytes not yet parsed; between buffers, the start of an incomplete record.
    QByteArray mPending;
    QString mPath;
    QFile mFile;
    // Set by consume() at a finished record and cleared by drain(), so that the next object is
    // waited for anew.
    bool mbBatchDone = false;
};

// Runs a program to its end without a time limit; true only for a normal exit with code 0. Its
// standard output is discarded, while its errors appear on the bench's own standard error.
bool runProgram(QString const& program, QStringList const& arguments, QProcessEnvironment const& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForStarted() && process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Compares the files by their generated names and does not list the directories: a missing file
// fails at open(), an extra one goes unnoticed.
bool sameTree(QString const& first, QString const& second, unsigned long long files)
{
    for (unsigned long long i = 0; i < files; ++i) {
        QFile a(first + QLatin1Char('/') + relative(i));
        QFile b(second + QLatin1Char('/') + relative(i));
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll())
            return false;
    }
    return true;
}

} // namespace

// The arguments begin after the word "restore". Returns 0 on success, 1 when a step or the
// comparison fails and 2 for invalid arguments; a missing or failing restic does not change the
// result.
int runRestoreBenchmark(int argc, char** argv)
{
    if (argc > 0 && std::strcmp(argv[0], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    // count() gives 0 for text that is not a positive whole number, so "abc", "-5" and "0" are all
    // caught by the check for zero below.
    unsigned long long const files = argc > 0 ? count(argv[0]) : 200;
    unsigned long long const mib = argc > 1 ? count(argv[1]) : 1;
    if (argc > 3 || files == 0 || files > 1000000 || mib == 0 || mib > 8) {
        std::fputs("Invalid argument\n", stderr);
        std::fputs(USAGE, stderr);
        return 2;
    }
    QTemporaryDir temporary;
    // Without a directory argument, everything lies in the temporary directory and is deleted on
    // return; a directory named by the caller keeps its contents.
    QString const base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    QDir top(base);
    QString const home = top.filePath(QStringLiteral("home"));
    QString const plain = top.filePath(QStringLiteral("plain"));
    QString const restored = top.filePath(QStringLiteral("restored"));
    if (!top.mkpath(QStringLiteral("streams")) || !top.mkpath(QStringLiteral("data")) || !QDir().mkpath(home) ||
        !QDir().mkpath(plain) || !QDir().mkpath(restored)) {
        std::fputs("Cannot make the directories\n", stderr);
        return 1;
    }
    QFile registry(top.filePath(QStringLiteral("registry.cfg")));
    registry.open(QIODevice::WriteOnly);
    registry.close();
    // These must be in place before FixedPath::initialize() runs. They point into the benchmark's
    // directory, and a list of stores inherited from the caller's environment is dropped.
    qputenv("QUARN_HOME", QFile::encodeName(home));
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
    qputenv("QUARN_REPOSITORY", QFile::encodeName(home + QStringLiteral("/repository")));
    qputenv("QUARN_CATALOG_STORE", QFile::encodeName(home + QStringLiteral("/catalog")));
    qunsetenv("QUARN_REPOSITORY_STORES");
    if (!Quarn::FixedPath::initialize()) {
        std::fputs("Cannot set up the paths\n", stderr);
        return 1;
    }
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Restore Bench"));
    std::printf("%llu files of %llu MiB in %s\n", files, mib, base.toLocal8Bit().constData());

    auto streams = boost::make_shared<Streams>(top.filePath(QStringLiteral("streams")),
                                               top.filePath(QStringLiteral("data")));
    if (!*streams) {
        std::fputs("Cannot create the stream store\n", stderr);
        return 1;
    }
    streams->beginThread();
    Store::initialize(Quarn::XmlList(), streams, {});
    unsigned long long const size = mib << 20;
    QByteArray content(static_cast<qsizetype>(size), Qt::Uninitialized);
    int code = 0;
    {
        Store::StreamS stream;
        stream.muiReplayId = 1;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("bench@1"));
        stream.msName = QStringLiteral("bench");
        Store::Pointer store = Store::create(1, stream, true);
        if (!store) {
            std::fputs("Cannot create the store\n", stderr);
            return 1;
        }
        store->timeStamp(1000);
        NodeInfo const info(store->caseSensitivity(), NodeInfo::eNodeInfoNode);
        Store::VersioningS const versioning;
        for (unsigned long long i = 0; i < files; ++i) {
            // The file number enters the pattern, so neighbouring files differ: byte 10 is 310 >>
            // 2 = 77 in file 0 and 324 >> 2 = 81 in file 2. Within a file the bytes repeat every
            // 1024, since 1024 * 31 / 4 is a multiple of 256.
            for (qsizetype b = 0; b < content.size(); ++b)
                content[b] = static_cast<char>((b * 31 + i * 7) >> 2);
            QStringList const path = relative(i).split(QLatin1Char('/'));
            Store::SinkHandlePointer handle = store->createStream(0, path, NodeInfo::DATA, info, 1, Quarn::Extent(),
                                                                  versioning, Store::DoNotDedup);
            bool ok = static_cast<bool>(handle);
            // The size is a whole number of MiB, so pieces of 1 MiB end exactly at the end of
            // content. A null handle skips the loop and is reported below.
            for (unsigned long long at = 0; ok && at < size; at += 1 << 20)
                ok = store->write(handle.get(), at, content.constData() + at, 1 << 20, false);
            handle.reset();
            QString const file = plain + QLatin1Char('/') + relative(i);
            QDir().mkpath(QFileInfo(file).path());
            QFile out(file);
            if (!ok || !out.open(QIODevice::WriteOnly) || out.write(content) != content.size()) {
                std::fputs("Cannot write the tree\n", stderr);
                return 1;
            }
        }
        if (!store->snapshot(0, true, 1, 1, 1, {}, QStringLiteral("bench"))) {
            std::fputs("Cannot take the snapshot\n", stderr);
            return 1;
        }
        // Read after the snapshot; every path lookup of the restore uses this one instance.
        std::uint32_t const instance = store->currentInstance();

        // The restore: records into a memory channel of 64 KiB buffers, read
        // back and written to files, one object after another.
        Quarn::XmlList details = Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportMemory,
                                                                 Quarn::MsgAddress(),
                                                                 Quarn::Datachannel::eSynchronizationDefault, BUFFER,
                                                                 BUFFERS, Quarn::Datachannel::eCompressionDefault)
                                     .clone();
        details.set(QStringLiteral("PeerAddress"), Quarn::MsgAddress(Quarn::eAddressLocal, 4242).toXml(),
                    Quarn::XmlList::eSetModify);
        boost::shared_ptr<Quarn::MsgCondition> condition(new Quarn::MsgCondition);
        Quarn::Datachannel receiving(condition, details, Quarn::Authorization());
        // The sending end is built from the details of the receiving end, so the receiving end has
        // to exist first.
        Quarn::Datachannel sending(condition, receiving.receiveDetails(), Quarn::Authorization());
        if (!receiving.isValid() || !sending.isValid()) {
            std::fputs("Cannot set up the data channel\n", stderr);
            return 1;
        }
        RestoreWriter writer(sending);
        writer.setUp();
        Receiver receiver(receiving, restored);
        RestoreSource::StorePointer source = RestoreSource::open(1);
        // Opening the source and setting up the channel are not timed. The lookups, the records,
        // the reading back and the file writes are; the comparison is not.
        Clock::time_point const start = Clock::now();
        bool ok = static_cast<bool>(source);
        for (unsigned long long i = 0; ok && i < files; ++i) {
            QStringList const path = relative(i).split(QLatin1Char('/'));
            RestoreSource::NodePointer node = source->path(path, instance);
            if (!node) {
                ok = false;
                break;
            }
            writer.setSequence(i + 1);
            RepMetadata metadata;
            node->metadata(metadata);
            receiver.mNextPath = relative(i);
            writer.sendMetadata(metadata, false, true, relative(i), QString());
            std::uint64_t const length = node->streamSize(NodeInfo::DATA);
            writer.sendStreamHeader(NodeInfo::DATA, length);
            ok = writer.sendStreamData(*node, NodeInfo::DATA, length);
            // This record is what lets drain() return. It is sent even after a failed stream, but
            // then the drain is skipped and the loop ends.
            writer.sendFinished(0, 0);
            ok = ok && receiver.drain();
        }
        double const ours = seconds(start);
        // A failure is only noted in code, so the figures are still printed and the store and its
        // thread are still shut down in order. A source that did not open ends up here as well,
        // because the loop never ran.
        if (!ok || !sameTree(plain, restored, files)) {
            std::fputs("The restore failed or differs\n", stderr);
            code = 1;
        }
        // Counted in units of 1 << 20 bytes: 200 files of 1 MiB give 200.
        double const bytes = static_cast<double>(files * size) / (1 << 20);
        double const ourRate = ours > 0 ? bytes / ours : 0;
        std::printf("%-28s %10.1f MB/s\n", "restore records and files", ourRate);

        QString const restic = QStandardPaths::findExecutable(QStringLiteral("restic"));
        if (restic.isEmpty()) {
            std::printf("restic not found: the peer is skipped\n");
        } else {
            // Starts from the caller's environment. The password is passed here so that restic
            // does not ask for one, and its cache is kept in the benchmark's directory.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("RESTIC_PASSWORD"), QStringLiteral("bench"));
            environment.insert(QStringLiteral("RESTIC_CACHE_DIR"), top.filePath(QStringLiteral("restic-cache")));
            QString const repo = top.filePath(QStringLiteral("restic-repo"));
            QString const target = top.filePath(QStringLiteral("restic-restored"));
            if (!runProgram(restic, {QStringLiteral("init"), QStringLiteral("--repo"), repo}, environment) ||
                !runProgram(restic, {QStringLiteral("backup"), QStringLiteral("--repo"), repo, plain}, environment)) {
                std::printf("restic failed: the peer is skipped\n");
            } else {
                // Only restic's restore is timed, including its process start; init and backup are
                // preparation. Its success is judged by its exit alone, and a failed run still
                // prints its rate, marked as failed.
                Clock::time_point const peerStart = Clock::now();
                bool const restoredOk = runProgram(restic,
                                                   {QStringLiteral("restore"), QStringLiteral("latest"),
                                                    QStringLiteral("--repo"), repo, QStringLiteral("--target"), target},
                                                   environment);
                double const peer = seconds(peerStart);
                double const peerRate = peer > 0 ? bytes / peer : 0;
                std::printf("%-28s %10.1f MB/s%s\n", "restic restore", peerRate, restoredOk ? "" : " (failed)");
                // Above 1 the store's restore was faster: 400 against 200 gives 2.000.
                std::printf("%-28s %10.3f\n", "ratio", peerRate > 0 ? ourRate / peerRate : 0);
            }
        }
        // The source and the store are let go before Store::shutdown() below.
        source.reset();
        store.reset();
    }
    Store::shutdown();
    streams->endThread();
    return code;
}
