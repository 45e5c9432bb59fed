// Throughput of log entries through a collector to two data sinks, in
// entries/s and MB/s, beside the bare Memory channel moving the same framed
// entries in the same run.
//
// collector_bench [entries]: entries defaults to 20000 WRITE capture records
// carrying 4 KiB of data, every one for a policy both sinks serve. The bench
// starts a hub, acts as the dispatcher on the main thread and runs the
// collector on a thread of its own; the sinks only count what they apply
// (their state files are written as in service). The bare run receives the
// framed entries on a thread with one receivePolled each.

#include "replication/common/collector.h"
#include "replication/common/datasink.h"
#include "replication/common/disrules.h"
#include "replication/common/logentry.h"
#include "replication/common/logheader.h"
#include "replication/common/tests/reptesthub.h"

#include "filtertools/tests/logrecordsamples.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

unsigned const POOL = 64;
unsigned const DATA = 4096;
QString const SOURCE = QStringLiteral("hosta@0001");
QString const MACHINE = QStringLiteral("hostc@0003");
QString const GROUP = QStringLiteral("Bench");

std::mutex gLock;
std::condition_variable gApplied;
std::atomic<unsigned> gCounts[2];
unsigned gTarget = 0;

class BenchSink : public DataSink {
public:
    BenchSink(QString const& name, ReplayStreamPtr const& stream, LogListPtr const& list, unsigned slot)
        : DataSink(name, QStringLiteral("Repository"), stream, list, ResyncTreePtr()), muiSlot(slot),
          muiReplayId(stream->replayId())
    {
    }
    bool load() override
    {
        ReplayStreamPtr const stream = rules() ? rules()->replayStream(muiReplayId) : ReplayStreamPtr();
        return stream && updateState(stream, stream->name(), QString(), stream->target(), stream->storeName(),
                                     stream->commsMode());
    }
    bool processLog(LogEntry&) override
    {
        if (++gCounts[muiSlot] == gTarget) {
            std::lock_guard<std::mutex> lock(gLock);
            gApplied.notify_all();
        }
        return true;
    }
    void sendAck(std::uint64_t) override {}
    void sendNak(std::uint64_t) override {}
    void closeAllFiles() override {}
    bool startResyncAcceptor(MsgAddress&, XmlList const&) override { return false; }
    bool targetIsEmpty() override { return true; }
    bool keepDestinationFiles() override { return false; }
    bool syncToLatest() override { return false; }

private:
    unsigned muiSlot;
    unsigned muiReplayId;
};

class BenchCollector : public Collector {
public:
    using Collector::Collector;
    DataSinkPtr createDataSink(QString const& name, DisStreamPtr const& stream, LogListPtr const& list) override
    {
        ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
        return replay ? boost::make_shared<BenchSink>(name, replay, list, replay->replayId() == 51 ? 0 : 1)
                      : DataSinkPtr();
    }
    QList<DisStreamPtr> streams() override
    {
        QList<DisStreamPtr> out;
        for (DisStreamPtr const& stream : rules().streamList(source())) {
            if (stream->type() == DisStream::eRepository)
                out.append(stream);
        }
        return out;
    }
};

bool writeRuleSet(unsigned id)
{
    QString const directory = Quarn::FixedPath::rules(id);
    if (!QDir().mkpath(directory))
        return false;
    for (QString const& name : {DisRules::POLICY_RULES, DisRules::DISPATCHER_RULES, DisRules::FORWARD_RULES}) {
        if (!QFile::copy(QStringLiteral(QUARN_REPCOMMON_FIXTURES "/ruleset/") + name,
                         directory + QLatin1Char('/') + name))
            return false;
    }
    QString text = QStringLiteral("<quarnxmllist>\n");
    for (unsigned replayId : {51u, 52u}) {
        text += QStringLiteral(
                    "<item name=\"ReplayStream\" argtype=\"list\">"
                    "<item name=\"ReplayId\" argtype=\"single\"><value type=\"uint32\">%1</value></item>"
                    "<item name=\"NodeId\" argtype=\"single\"><value type=\"uint32\">2</value></item>"
                    "<item name=\"SourceMachine\" argtype=\"list\">"
                    "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%2</value></item>"
                    "<item name=\"OsType\" argtype=\"single\"><value type=\"uint32\">3</value></item></item>"
                    "<item name=\"Route\" argtype=\"list\">"
                    "<item name=\"Name\" argtype=\"single\"><value type=\"string\">%3</value></item></item>"
                    "<item name=\"Policies\" argtype=\"list\"><item name=\"Documents\" argtype=\"list\"></item></item>"
                    "<item name=\"Repository\" argtype=\"list\">"
                    "<item name=\"StoreName\" argtype=\"single\"><value type=\"string\">Store %1</value></item>"
                    "<item name=\"Target\" argtype=\"single\"><value type=\"string\">/repo/%1</value></item>"
                    "</item></item>\n")
                    .arg(replayId)
                    .arg(SOURCE, MACHINE);
    }
    text += QStringLiteral("</quarnxmllist>\n");
    QFile replay(directory + QLatin1Char('/') + DisRules::REPLAY_RULES);
    return replay.open(QIODevice::WriteOnly) && replay.write(text.toUtf8()) > 0;
}

struct Pool {
    std::vector<std::unique_ptr<LogEntry>> entries;
    std::vector<QByteArray> framed;
    Pool()
    {
        for (unsigned i = 0; i < POOL; ++i) {
            LogRecordSamples::Sample sample(ePacketWrite, i + 1, i, DATA);
            sample.record()->ruleSet = 301;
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

boost::shared_ptr<Quarn::MsgCondition> condition() { return boost::make_shared<Quarn::MsgCondition>(); }

double rate(double units, qint64 nanoseconds) { return nanoseconds <= 0 ? 0.0 : units / (double(nanoseconds) / 1e9); }

// A context on a thread of its own that waits for an offer of a channel and
// then runs `body` with the offer.
template <typename Body> boost::thread* peer(QString const& name, Body body)
{
    return new boost::thread([name, body] {
        Context context(Context::eContextAttached, 0, name, name, GROUP);
        if (!context)
            return;
        Msg const offer = Msg::wait(QStringLiteral("DispatcherSourceData"), 120);
        if (offer.isValid())
            body(offer);
    });
}

Datachannel* offer(QString const& name, unsigned ruleSet)
{
    MsgAddress const to(Context::machineName(), name, GROUP);
    for (int attempt = 0; attempt < 600; ++attempt) {
        XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, to,
                                                         Datachannel::eSynchronizationDefault, 0, 0,
                                                         Datachannel::eCompressionDefault);
        Msg request(to, QStringLiteral("DispatcherSourceData"), XmlList());
        request.set(QStringLiteral("Source"), SOURCE, XmlList::eSetModify);
        request.set(QStringLiteral("RuleSet"), ruleSet, XmlList::eSetModify);
        request.set(QStringLiteral("DatachannelDetails"), details, XmlList::eSetModify);
        Msg reply;
        if (request.send(true))
            reply = Msg::wait(QStringLiteral("DispatcherMirrorData"), 1);
        if (reply.isValid())
            return new Datachannel(condition(), reply.get(QStringLiteral("DatachannelDetails"), XmlList()),
                                   Quarn::Authorization());
        Datachannel::discard(details);
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: collector_bench [entries]\n");
        return 0;
    }
    char* end = nullptr;
    unsigned long const count = argc > 1 ? std::strtoul(argv[1], &end, 10) : 20000;
    if (argc > 2 || count < 2 || count > 10000000 || (argc > 1 && *end != 0)) {
        std::fprintf(stderr, "Invalid argument\nusage: collector_bench [entries]\n");
        return 2;
    }
    gTarget = static_cast<unsigned>(count);
    RepTestHub hub;
    if (!hub.start(MACHINE) || !writeRuleSet(301))
        return 1;
    // The sinks trace each entry at TraceNormal; the bench measures the path
    // with the profile's level at TraceAlways.
    QFile profile(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"));
    XmlList content;
    if (!profile.open(QIODevice::ReadWrite) || !content.fromBinary(profile.readAll()))
        return 1;
    content.set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceAlways"), XmlList::eSetModify);
    profile.resize(0);
    profile.write(content.toBinary());
    profile.close();

    Pool const pool;
    quint64 bytes = 0;
    for (unsigned i = 0; i < count; ++i)
        bytes += static_cast<quint64>(pool.framed[i % POOL].size());
    double const megabytes = double(bytes) / (1024.0 * 1024.0);
    qint64 collectorNs = -1;
    qint64 bareNs = -1;
    {
        Context context(Context::eContextAttached, 0, QStringLiteral("Bench Dispatcher"), QStringLiteral("Distributor"),
                        QStringLiteral("Distributor"));
        if (!context)
            return 1;

        // Through the collector.
        std::unique_ptr<boost::thread> replay(peer(QStringLiteral("BenchReplay"), [](Msg const& offer) {
            BenchCollector collector(offer);
            collector.run();
        }));
        std::unique_ptr<Datachannel> channel(offer(QStringLiteral("BenchReplay"), 301));
        if (!channel)
            return 1;
        LogHeader header;
        header.setSourceMachine(Quarn::HashedString(SOURCE));
        header.setPolicyIds({1});
        QElapsedTimer timer;
        timer.start();
        for (unsigned i = 0; i < count; ++i) {
            // Each entry goes out with a sequence of its own.
            LogRecordSamples::Sample sample(ePacketWrite, i + 1, i % POOL, DATA);
            sample.record()->ruleSet = 301;
            std::vector<unsigned char> const packed = LogRecordSamples::pack(sample.record());
            Quarn::Extent cursor(packed.data(), static_cast<unsigned>(packed.size()));
            LogEntry numbered;
            if (!numbered.receive(cursor) || !numbered.send(*channel, header))
                return 1;
        }
        if (channel->flushPolled() != Datachannel::eOk)
            return 1;
        {
            std::unique_lock<std::mutex> lock(gLock);
            if (!gApplied.wait_for(lock, std::chrono::minutes(10),
                                   [] { return gCounts[0] >= gTarget && gCounts[1] >= gTarget; }))
                return 1;
        }
        collectorNs = timer.nsecsElapsed();
        Msg(MsgAddress(Context::machineName(), QStringLiteral("BenchReplay"), GROUP), QStringLiteral("DispatcherRetire"),
            XmlList())
            .send(true);
        channel.reset();
        replay->join();

        // The bare channel.
        std::atomic<bool> same{true};
        std::unique_ptr<boost::thread> bare(peer(QStringLiteral("BenchBare"), [&](Msg const& request) {
            Datachannel receiver(condition(), request.get(QStringLiteral("DatachannelDetails"), XmlList()),
                                 Quarn::Authorization());
            XmlList body;
            body.set(QStringLiteral("DatachannelDetails"), receiver.receiveDetails(), XmlList::eSetModify);
            request.reply(QStringLiteral("DispatcherMirrorData"), body);
            QByteArray buffer;
            for (unsigned i = 0; i < count && same; ++i) {
                QByteArray const& expected = pool.framed[i % POOL];
                buffer.resize(expected.size());
                if (receiver.receivePolled(buffer.data(), static_cast<unsigned>(buffer.size())) != Datachannel::eOk)
                    same = false;
            }
        }));
        std::unique_ptr<Datachannel> raw(offer(QStringLiteral("BenchBare"), 301));
        if (!raw)
            return 1;
        timer.restart();
        for (unsigned i = 0; i < count; ++i) {
            if (raw->sendPolled(pool.framed[i % POOL].constData(), static_cast<unsigned>(pool.framed[i % POOL].size())) !=
                Datachannel::eOk)
                return 1;
        }
        if (raw->flushPolled() != Datachannel::eOk)
            return 1;
        bare->join();
        bareNs = timer.nsecsElapsed();
        if (!same)
            return 1;
    }
    double const collectorEntries = rate(double(count), collectorNs);
    double const bareEntries = rate(double(count), bareNs);
    std::printf("%lu entries of a %u-byte WRITE record (%.0f MB), each for two sinks\n", count, DATA, megabytes);
    std::printf("%-36s %12s %10s\n", "path", "entries/s", "MB/s");
    std::printf("%-36s %12.0f %10.1f\n", "collector to two sinks", collectorEntries, rate(megabytes, collectorNs));
    std::printf("%-36s %12.0f %10.1f\n", "bare Memory channel", bareEntries, rate(megabytes, bareNs));
    std::printf("%-36s %12.3f\n", "ratio", bareEntries > 0 ? collectorEntries / bareEntries : 0.0);
    return 0;
}
