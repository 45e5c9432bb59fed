// Throughput of log entries over a Memory data channel, in MB/s, beside the
// bare channel moving the same bytes in the same run.
//
// logentry_bench [megabytes]: megabytes defaults to 256. Records are WRITE
// capture records carrying 4 KiB of data. This process receives, a second
// copy of this program (started with "--send") sends. The entry run sends
// with LogEntry::send and receives with LogHeader::receive and
// LogEntry::receive; the bare run sends each framed entry with one
// sendPolled and receives it with one receivePolled. Every entry received
// is compared with what was sent.

#include "replication/common/logentry.h"
#include "replication/common/logheader.h"

#include "filtertools/tests/logrecordsamples.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Quarn::Authorization;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::MsgAddress;
using Quarn::XmlList;

unsigned const POOL = 64;
unsigned const DATA = 4096;

// The records both processes use, entry i being pool record i % POOL.
struct Pool {
    std::vector<std::unique_ptr<LogEntry>> entries;
    std::vector<QByteArray> framed;

    Pool()
    {
        for (unsigned i = 0; i < POOL; ++i) {
            LogRecordSamples::Sample sample(ePacketWrite, i, i, DATA);
            std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
            Quarn::Extent cursor(bytes.data(), static_cast<unsigned>(bytes.size()));
            std::unique_ptr<LogEntry> entry(new LogEntry);
            if (!entry->receive(cursor))
                std::abort();
            LogHeader header;
            header.setPolicyIds({1});
            Quarn::Buffer buffer;
            entry->toBuffer(buffer, header);
            framed.emplace_back(buffer.data(), buffer.size());
            entries.push_back(std::move(entry));
        }
    }
};

boost::shared_ptr<Quarn::MsgCondition> condition()
{
    return boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition);
}

double rate(quint64 bytes, qint64 nanoseconds)
{
    return nanoseconds <= 0 ? 0.0 : double(bytes) / (1024.0 * 1024.0) / (double(nanoseconds) / 1e9);
}

XmlList readDetails(QString const& path)
{
    QFile file(path);
    XmlList details;
    if (file.open(QIODevice::ReadOnly))
        details.fromBinary(file.readAll());
    return details;
}

int sendProcess(QString const& mode, QString const& path, unsigned count)
{
    Context context(Context::eContextStandalone, 0, QStringLiteral("Log Entry Bench Sender"));
    if (!context)
        return 2;
    Pool const pool;
    Datachannel sender(condition(), readDetails(path), Authorization());
    if (!sender)
        return 3;
    LogHeader header;
    header.setPolicyIds({1});
    for (unsigned i = 0; i < count; ++i) {
        bool const sent = mode == QLatin1String("entries")
                              ? pool.entries[i % POOL]->send(sender, header)
                              : sender.sendPolled(pool.framed[i % POOL].constData(),
                                                  static_cast<unsigned>(pool.framed[i % POOL].size())) ==
                                    Datachannel::eOk;
        if (!sent)
            return 4;
    }
    return sender.flushPolled() == Datachannel::eOk ? 0 : 5;
}

// One receive of entry i; false when it fails or differs.
bool receiveEntry(Datachannel& channel, Pool const& pool, unsigned i, LogHeader& header)
{
    LogEntry entry;
    if (!header.receive(channel) || !entry.receive(channel, nullptr, nullptr))
        return false;
    Quarn::Extent const body = pool.entries[i % POOL]->body();
    Quarn::Extent const received = entry.body();
    return header.bodySize() == received.size() && received.size() == body.size() &&
           std::memcmp(received.data(), body.data(), body.size()) == 0;
}

bool receiveBare(Datachannel& channel, Pool const& pool, unsigned i, QByteArray& buffer)
{
    QByteArray const& expected = pool.framed[i % POOL];
    buffer.resize(expected.size());
    return channel.receivePolled(buffer.data(), static_cast<unsigned>(buffer.size())) == Datachannel::eOk &&
           std::memcmp(buffer.constData(), expected.constData(), static_cast<std::size_t>(expected.size())) == 0;
}

// The receiver's half of one run; MB/s of framed entries, or a negative value
// on failure.
double run(char const* program, QString const& mode, QString const& directory, unsigned count, Pool const& pool)
{
    XmlList details = Datachannel::sendDetails(Datachannel::eTransportMemory, MsgAddress(),
                                               Datachannel::eSynchronizationDefault, 0, 0,
                                               Datachannel::eCompressionDefault)
                          .clone();
    details.set(QStringLiteral("PeerAddress"), MsgAddress(Quarn::eAddressLocal, 4343).toXml(), XmlList::eSetModify);
    Datachannel receiver(condition(), details, Authorization());
    if (!receiver)
        return -1;
    QString const path = directory + QStringLiteral("/receive.details");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(receiver.receiveDetails().toBinary()) < 0)
        return -1;
    file.close();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QFileInfo(QString::fromLocal8Bit(program)).absoluteFilePath(),
                {QStringLiteral("--send"), mode, path, QString::number(count)});
    if (!child.waitForStarted(30000))
        return -1;
    bool const entries = mode == QLatin1String("entries");
    LogHeader header;
    QByteArray buffer;
    // The clock starts after the first entry, once the sender is up.
    bool same = entries ? receiveEntry(receiver, pool, 0, header) : receiveBare(receiver, pool, 0, buffer);
    QElapsedTimer timer;
    timer.start();
    quint64 bytes = 0;
    for (unsigned i = 1; same && i < count; ++i) {
        same = entries ? receiveEntry(receiver, pool, i, header) : receiveBare(receiver, pool, i, buffer);
        bytes += static_cast<quint64>(pool.framed[i % POOL].size());
    }
    qint64 const elapsed = timer.nsecsElapsed();
    if (!same) {
        child.kill();
        child.waitForFinished(30000);
        return -1;
    }
    child.waitForFinished(600000);
    if (child.exitCode() != 0)
        return -1;
    return rate(bytes, elapsed);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--send") == 0)
        return sendProcess(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: logentry_bench [megabytes]\n");
        return 0;
    }
    char* end = nullptr;
    quint64 const megabytes = argc > 1 ? std::strtoull(argv[1], &end, 10) : 256;
    if (argc > 2 || megabytes == 0 || megabytes > 65536 || (argc > 1 && *end != 0)) {
        std::fprintf(stderr, "Invalid argument\nusage: logentry_bench [megabytes]\n");
        return 2;
    }

    QTemporaryDir directory;
    qputenv("QUARN_REGISTRY", QFile::encodeName(directory.filePath(QStringLiteral("registry.cfg"))));
    QString const home = directory.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("QUARN_HOME", QFile::encodeName(home));
    Quarn::FixedPath::initialize();

    // The entry path traces each entry sent at TraceNormal, the suite's
    // default level, into the trace file: it runs once so, and once with
    // the profile's level at TraceAlways, which keeps the trace file quiet.
    double traced = -1;
    double entries = -1;
    double bare = -1;
    unsigned count = 0;
    {
        Context context(Context::eContextStandalone, 0, QStringLiteral("Log Entry Bench"));
        Pool const pool;
        count = static_cast<unsigned>(megabytes * 1024 * 1024 / static_cast<quint64>(pool.framed[0].size()));
        traced = run(argv[0], QStringLiteral("entries"), directory.path(), count, pool);
    }
    QDir().mkpath(Quarn::FixedPath::config());
    QFile profile(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"));
    if (!profile.open(QIODevice::WriteOnly) ||
        profile.write("<quarnxmllist>\n <item name=\"DefaultTraceLevel\" argtype=\"single\">\n"
                      "  <value type=\"string\">TraceAlways</value>\n </item>\n</quarnxmllist>\n") < 0)
        return 1;
    profile.close();
    {
        Context context(Context::eContextStandalone, 0, QStringLiteral("Log Entry Bench"));
        Pool const pool;
        entries = run(argv[0], QStringLiteral("entries"), directory.path(), count, pool);
        bare = run(argv[0], QStringLiteral("bare"), directory.path(), count, pool);
    }
    std::printf("%u entries of a %u-byte WRITE record (%llu MB); MB/s (negative: the run failed)\n", count, DATA,
                static_cast<unsigned long long>(megabytes));
    std::printf("%-44s %10s\n", "path", "MB/s");
    std::printf("%-44s %10.0f\n", "LogEntry send/receive, traced at TraceNormal", traced);
    std::printf("%-44s %10.0f\n", "LogEntry send/receive, traced at TraceAlways", entries);
    std::printf("%-44s %10.0f\n", "bare Memory channel", bare);
    std::printf("%-44s %10.2f\n", "ratio, TraceNormal", bare > 0 ? traced / bare : 0.0);
    std::printf("%-44s %10.2f\n", "ratio, TraceAlways", bare > 0 ? entries / bare : 0.0);
    return traced > 0 && entries > 0 && bare > 0 ? 0 : 1;
}
