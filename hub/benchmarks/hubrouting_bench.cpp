// Messages per second through the hub: the whole hub runs in this process on
// a free loopback port, and 50 attached contexts in a ring send 2,000
// messages each to the next one (100,000 in all); every message is counted
// on arrival.

#include "hub/hubmain.h"
#include "hub/hubmanager.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

unsigned const CONTEXTS = 50;
unsigned const PER_CONTEXT = 2000;
QString const GROUP = QStringLiteral("HubBench");

} // namespace

int main()
{
    QTemporaryDir dir;
    QString const home = dir.filePath(QStringLiteral("home"));
    QString const registry = dir.filePath(QStringLiteral("registry.cfg"));
    QFile(registry).open(QIODevice::WriteOnly);
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
    qputenv("QUARN_HOME", QFile::encodeName(home));
    Quarn::FixedPath::reset();
    if (!QDir().mkpath(home) || !Quarn::FixedPath::initialize() || !QDir().mkpath(Quarn::FixedPath::config())) {
        std::fprintf(stderr, "no home directory\n");
        return 1;
    }
    XmlList machine;
    machine.set(QStringLiteral("Name"), QStringLiteral("bench@0001"), XmlList::eSetModify);
    XmlList profile;
    profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
    QFile file(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"));
    file.open(QIODevice::WriteOnly);
    file.write(profile.toBinary());
    file.close();

    setHubRouterPort(0);
    int hubResult = 1;
    std::thread hub([&hubResult] { hubResult = hubMain(); });
    unsigned const port = waitForHubListener(30000);
    if (port == 0) {
        std::fprintf(stderr, "the hub did not start\n");
        hubRequestShutdown();
        hub.join();
        return 1;
    }
    Quarn::MsgHandlerAttached::setHubPort(port);

    std::atomic<unsigned> received{0};
    std::latch attached(CONTEXTS + 1);
    std::latch finished(CONTEXTS);
    std::atomic<long long> endNs{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < CONTEXTS; ++i) {
        QString const name = QStringLiteral("Bench%1").arg(i);
        QString const next = QStringLiteral("Bench%1").arg((i + 1) % CONTEXTS);
        threads.emplace_back([&, name, next] {
            Context::run(
                [&] {
                    attached.arrive_and_wait();
                    MsgAddress const target(Context::machineName(), next, GROUP);
                    for (unsigned n = 0; n < PER_CONTEXT; ++n)
                        Msg(target, QStringLiteral("HubBenchLoad"), XmlList()).send(false);
                    Msg::flush();
                    unsigned got = 0;
                    while (got < PER_CONTEXT) {
                        Msg const message = Msg::receive(60);
                        if (!message.isValid())
                            break;
                        if (message.name() == QStringLiteral("HubBenchLoad")) {
                            ++got;
                            received.fetch_add(1);
                        }
                    }
                    long long const now = std::chrono::steady_clock::now().time_since_epoch().count();
                    long long seen = endNs.load();
                    while (now > seen && !endNs.compare_exchange_weak(seen, now)) {
                    }
                    finished.arrive_and_wait();
                },
                Context::eContextAttached, Context::eAttachOnce, name, name, GROUP);
        });
    }
    attached.arrive_and_wait();
    auto const start = std::chrono::steady_clock::now();
    for (std::thread& thread : threads)
        thread.join();
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::duration(endNs.load()) - start.time_since_epoch())
            .count();
    std::printf("%u contexts, %u of %u messages through the hub in %.3f s: %.0f messages per second\n", CONTEXTS,
                received.load(), CONTEXTS * PER_CONTEXT, seconds, received.load() / seconds);
    hubRequestShutdown();
    hub.join();
    return received.load() == CONTEXTS * PER_CONTEXT && hubResult == 0 ? 0 : 1;
}
