// Throughput of 4 KiB entries through a local dispatcher to the stand-in
// repository (test/support's repository_helper, which applies and
// acknowledges each entry), in entries/s and MB/s, beside the bare Memory
// data channel moving the same framed entries in the same run.
//
// distributor_bench --mode dispatch [--entries N]: N defaults to 20000 WRITE
// capture records carrying 4096 bytes of data, one policy each. The bench starts a hub and
// the helper, acts as the controller on its main thread and times from the
// first entry queued until every entry is acknowledged, once one entry has
// gone through (the link is up). The bare run sends
// the framed entries from the main thread to a receiver thread with one
// receivePolled each.

#include "replication/distributor/dispatcher.h"
#include "replication/distributor/tests/dispatchtesthub.h"
#include "replication/distributor/tests/testentries.h"

#include "replication/common/logentry.h"
#include "replication/common/logheader.h"

#include "baselibrary/authorization.h"
#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QElapsedTimer>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using Quarn::ChildManager;
using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

unsigned const DATA = 4096;
QString const SOURCE = QStringLiteral("hosta@0001");

class PredicateCondition : public Quarn::MsgCondition {
public:
    explicit PredicateCondition(std::function<bool()> predicate) : moPredicate(std::move(predicate)) {}
    bool done() override { return mbDone = mbDone || moPredicate(); }

private:
    std::function<bool()> moPredicate;
};

// Handles messages until `predicate` holds, looking at it every millisecond
// (what it watches changes on other threads, without a message to this one).
bool waitUntil(std::function<bool()> const& predicate, int seconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!predicate() && timer.elapsed() < seconds * 1000LL) {
        PredicateCondition condition(predicate);
        Msg::wait(condition, 0);
        boost::this_thread::sleep(boost::posix_time::milliseconds(1));
    }
    return predicate();
}

double rate(double units, qint64 nanoseconds) { return nanoseconds <= 0 ? 0.0 : units / (double(nanoseconds) / 1e9); }

// Through a local repository dispatcher; -1 on failure.
qint64 dispatch(std::vector<DisLogEntryPtr> const& entries, QString const& cacheDirectory)
{
    ChildManager controller;
    controller.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
    int ready = 0;
    controller.addMsgHandler(QStringLiteral("DispatcherReadyPost"),
                             Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&ready](Msg const&) {
                                 ++ready;
                                 return Quarn::eMsgResultHandled;
                             })));
    auto const info = boost::make_shared<DispatcherInfo>(Context::machineName(), Quarn::MachineName(SOURCE),
                                                         QList<unsigned>{1}, Dispatcher::eKindRepository,
                                                         4096ull << 20, 4096ull << 20, 1, QString(), 1, cacheDirectory);
    QString const name = QStringLiteral("Distributor Localdis %1").arg(info->id());
    auto const dispatcher = boost::make_shared<Dispatcher>(name, info);
    ChildManager::ChildPointer const child(new ChildManager::Child(
        Dispatcher::start(dispatcher), name, ChildManager::Child::eDoNotFreeze, ChildManager::Child::eDoNotShutdownOnExit));
    controller.addChild(child);
    qint64 elapsed = -1;
    if (controller.waitForReady(child) && waitUntil([&ready] { return ready > 0; }, 60)) {
        info->prepareWakeMessage();
        // One entry first, so that the timing starts with the link up.
        DisLogEntryPtr const warmUp = testEntry(1, SOURCE, DATA);
        warmUp->setAckCount(1);
        info->add(warmUp, QList<unsigned>{1});
        // A dispatcher starts with its destination unknown and so in its
        // disk cache; it leaves the cache once the warm-up entry is
        // acknowledged. Timing starts in memory mode.
        if (waitUntil([&warmUp] { return warmUp->isAcked(); }, 120) &&
            waitUntil([&info] { return info->writerState() == eStopped; }, 60)) {
            QElapsedTimer timer;
            timer.start();
            for (DisLogEntryPtr const& entry : entries)
                info->add(entry, QList<unsigned>{1});
            if (waitUntil([&entries] { return entries.back()->isAcked(); }, 600))
                elapsed = timer.nsecsElapsed();
        }
    }
    child->shutdown();
    waitUntil([&controller] { return controller.childCount() == 0; }, 60);
    controller.release();
    return elapsed;
}

// The same framed entries over a bare Memory channel to a receiver thread;
// -1 on failure.
qint64 bare(std::vector<QByteArray> const& framed)
{
    std::atomic<bool> ok{true};
    boost::thread receiver([&framed, &ok] {
        Context context(Context::eContextAttached, 0, QStringLiteral("BenchBare"), QStringLiteral("BenchBare"),
                        QStringLiteral("Bench"));
        Msg const request = context ? Msg::wait(QStringLiteral("DispatcherSourceData"), 120) : Msg();
        if (!request.isValid()) {
            ok = false;
            return;
        }
        Datachannel channel(boost::make_shared<Quarn::MsgCondition>(),
                            request.get(QStringLiteral("DatachannelDetails"), XmlList()), Quarn::Authorization());
        XmlList body;
        body.set(QStringLiteral("DatachannelDetails"), channel.receiveDetails(), XmlList::eSetModify);
        request.reply(QStringLiteral("DispatcherMirrorData"), body);
        QByteArray buffer;
        for (QByteArray const& expected : framed) {
            buffer.resize(expected.size());
            if (channel.receivePolled(buffer.data(), static_cast<unsigned>(buffer.size())) != Datachannel::eOk) {
                ok = false;
                return;
            }
        }
    });
    MsgAddress const to(Context::machineName(), QStringLiteral("BenchBare"), QStringLiteral("Bench"));
    std::unique_ptr<Datachannel> channel;
    for (int attempt = 0; attempt < 600 && !channel && ok; ++attempt) {
        XmlList const details = Datachannel::sendDetails(Datachannel::eTransportMemory, to,
                                                         Datachannel::eSynchronizationDefault, 0, 0,
                                                         Datachannel::eCompressionDefault);
        Msg request(to, QStringLiteral("DispatcherSourceData"), XmlList());
        request.set(QStringLiteral("DatachannelDetails"), details, XmlList::eSetModify);
        Msg reply;
        if (request.send(true))
            reply = Msg::wait(QStringLiteral("DispatcherMirrorData"), 1);
        if (reply.isValid())
            channel.reset(new Datachannel(boost::make_shared<Quarn::MsgCondition>(),
                                          reply.get(QStringLiteral("DatachannelDetails"), XmlList()),
                                          Quarn::Authorization()));
        else
            Datachannel::discard(details);
    }
    if (!channel) {
        receiver.interrupt();
        receiver.detach();
        return -1;
    }
    QElapsedTimer timer;
    timer.start();
    for (QByteArray const& bytes : framed) {
        if (channel->sendPolled(bytes.constData(), static_cast<unsigned>(bytes.size())) != Datachannel::eOk)
            ok = false;
    }
    if (channel->flushPolled() != Datachannel::eOk)
        ok = false;
    receiver.join();
    qint64 const elapsed = timer.nsecsElapsed();
    return ok ? elapsed : -1;
}

} // namespace

int runDispatchMode(unsigned long count)
{
    DispatchTestHub hub;
    hub.node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceAlways"),
                             XmlList::eSetModify);
    if (!hub.start()) {
        std::fprintf(stderr, "The hub did not start\n");
        return 1;
    }
    HubLineProgram repository;
    if (!repository.start(QStringLiteral(QUARN_REPOSITORY_HELPER), QStringList(), hub.node().environment(), 30000) ||
        repository.waitFor(QStringLiteral("ready")) < 0) {
        std::fprintf(stderr, "The stand-in repository did not start\n");
        return 1;
    }

    std::vector<DisLogEntryPtr> entries;
    std::vector<QByteArray> framed;
    quint64 bytes = 0;
    LogHeader header;
    header.setPolicyIds({1});
    for (unsigned long i = 0; i < count; ++i) {
        DisLogEntryPtr const entry = testEntry(i + 2, SOURCE, DATA);
        if (!entry)
            return 1;
        entry->setAckCount(1);
        Quarn::Buffer buffer;
        if (!entry->logEntry().toBuffer(buffer, header))
            return 1;
        framed.emplace_back(buffer.data(), static_cast<qsizetype>(buffer.size()));
        bytes += static_cast<quint64>(framed.back().size());
        entries.push_back(entry);
    }
    double const megabytes = double(bytes) / (1024.0 * 1024.0);
    qint64 const dispatchNs = dispatch(entries, hub.path(QStringLiteral("cache")));
    qint64 const bareNs = bare(framed);
    repository.kill();
    if (dispatchNs < 0 || bareNs < 0) {
        std::fprintf(stderr, "A run failed (dispatcher %lld ns, bare %lld ns)\n", static_cast<long long>(dispatchNs),
                     static_cast<long long>(bareNs));
        return 1;
    }
    double const dispatchEntries = rate(double(count), dispatchNs);
    double const bareEntries = rate(double(count), bareNs);
    std::printf("%lu entries of a %u-byte WRITE record (%.0f MB framed), one policy each\n", count, DATA, megabytes);
    std::printf("%-40s %12s %10s\n", "path", "entries/s", "MB/s");
    std::printf("%-40s %12.0f %10.1f\n", "dispatcher to stand-in repository", dispatchEntries,
                rate(megabytes, dispatchNs));
    std::printf("%-40s %12.0f %10.1f\n", "bare Memory channel", bareEntries, rate(megabytes, bareNs));
    std::printf("ratio dispatcher / bare: %.2f\n", bareEntries <= 0 ? 0.0 : dispatchEntries / bareEntries);
    return 0;
}
