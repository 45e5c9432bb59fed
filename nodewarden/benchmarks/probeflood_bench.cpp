// What a flood of unsigned probe posts costs the disk of the node it hits:
// two hub programs, the target with the real node manager (a master of its
// own) and a stand-in log keeper, and a relay hub whose stand-in node manager
// sends probe posts without a proof to the target, each on a link of its
// own, at a steady rate (QUARN_FLOOD_RATE posts per second, 1560 unless set:
// the rate one client reached in the review) for a while
// (QUARN_FLOOD_SECONDS, 600 unless set). Every minute, and at the end, it prints the bytes under the target's
// home and under its trace folder, the posts sent so far and the refusal
// records the log keeper has been sent (QUARN_FLOOD_KEEP keeps the homes):
//
//   at <seconds> s: <posts> posts, home <bytes> (+<growth>), traces <bytes> (+<growth>), log records <n>

#include "test/support/hubnode.h"

#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using Quarn::XmlList;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'f');
QString const TARGET = QStringLiteral("target@0001");
QString const RELAY = QStringLiteral("relay@0002");
QString const XENO = QStringLiteral("xeno@0003");
int const WAIT_MS = 60000;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

QString hexOf(XmlList const& body)
{
    QString const hex = QString::fromLatin1(body.toBinary().toHex());
    return hex.isEmpty() ? QStringLiteral("-") : hex;
}

qint64 bytesUnder(QString const& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

bool attached(HubLineProgram& program)
{
    return program.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }, WAIT_MS) >=
           0;
}

int fail(char const* what)
{
    std::fprintf(stderr, "probeflood_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int const seconds =
        qEnvironmentVariableIsSet("QUARN_FLOOD_SECONDS") ? qEnvironmentVariableIntValue("QUARN_FLOOD_SECONDS") : 600;
    int const rate =
        qEnvironmentVariableIsSet("QUARN_FLOOD_RATE") ? qEnvironmentVariableIntValue("QUARN_FLOOD_RATE") : 1560;
    if (seconds <= 0 || rate <= 0)
        return fail("QUARN_FLOOD_SECONDS and QUARN_FLOOD_RATE must be positive");
    QTemporaryDir directory;
    if (!directory.isValid())
        return fail("no folder");
    // Kept for a look at what was written when asked.
    if (qEnvironmentVariableIsSet("QUARN_FLOOD_KEEP")) {
        directory.setAutoRemove(false);
        std::printf("homes kept in %s\n", qPrintable(directory.path()));
    }

    HubNode target(TARGET, directory.filePath(TARGET), SUITE_KEY);
    target.reservePorts();
    target.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    target.addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
    XmlList stanza = emptyList();
    stanza.set(QStringLiteral("Master"), TARGET, XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    target.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    target.addConfig(QStringLiteral("nodewarden.cfg"), emptyList());
    if (!target.startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !target.waitForLinkListener(WAIT_MS))
        return fail("the target hub did not start");
    HubLineProgram logKeeper;
    if (!target.attach(logKeeper, QStringLiteral(QUARN_MSG_HELPER),
                       {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}) ||
        !attached(logKeeper))
        return fail("no log keeper");

    HubNode relay(RELAY, directory.filePath(RELAY), SUITE_KEY);
    relay.reservePorts();
    HubLineProgram warden;
    if (!relay.startHub(QStringLiteral(QUARN_HUB_PROGRAM)) ||
        !relay.attach(warden, QStringLiteral(QUARN_MSG_HELPER),
                      {QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                       QStringLiteral("NodeWarden")}) ||
        !attached(warden))
        return fail("the relay hub did not start");
    warden.command(QStringLiteral("post 3 HubMpxStartNetworkPost -"));
    if (!relay.waitForLinkListener(WAIT_MS))
        return fail("the relay's network did not start");

    XmlList details = emptyList();
    details.set(QStringLiteral("Address"), target.address(), XmlList::eSetCreate);
    XmlList probe = emptyList();
    probe.set(QStringLiteral("Destination Details"), details, XmlList::eSetModify);
    probe.set(QStringLiteral("ProbeMasterName"), XENO, XmlList::eSetModify);
    probe.set(QStringLiteral("ProbeAuthState"), true, XmlList::eSetModify);
    QString const post = QStringLiteral("post 3 HubMpxProbePost %1").arg(hexOf(probe));

    // Settled before the flood: what start of day wrote is not the flood's.
    QThread::sleep(5);
    QString const traces = target.home() + QStringLiteral("/runtime/trace");
    qint64 const homeBefore = bytesUnder(target.home());
    qint64 const tracesBefore = bytesUnder(traces);
    std::printf("before: home %lld, traces %lld\n", static_cast<long long>(homeBefore),
                static_cast<long long>(tracesBefore));
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    long long posts = 0;
    qint64 nextReport = 60000;
    auto report = [&] {
        logKeeper.drain();
        qint64 const home = bytesUnder(target.home());
        qint64 const traced = bytesUnder(traces);
        std::printf("at %lld s: %lld posts, home %lld (+%lld), traces %lld (+%lld), log records %lld\n",
                    static_cast<long long>(clock.elapsed() / 1000), posts, static_cast<long long>(home),
                    static_cast<long long>(home - homeBefore), static_cast<long long>(traced),
                    static_cast<long long>(traced - tracesBefore), static_cast<long long>(logKeeper.lines().size()));
        std::fflush(stdout);
    };
    while (clock.elapsed() < static_cast<qint64>(seconds) * 1000) {
        for (int i = 0; i < 100; ++i)
            warden.command(post);
        posts += 100;
        warden.drain();
        // Ahead of the rate: wait until the clock catches up.
        qint64 const due = posts * 1000 / rate;
        if (due > clock.elapsed())
            QThread::msleep(static_cast<unsigned long>(due - clock.elapsed()));
        if (clock.elapsed() >= nextReport) {
            report();
            nextReport += 60000;
        }
        if (!target.hubRunning())
            return fail("the target hub ended");
    }
    // What is still on its way lands before the last count.
    QThread::sleep(10);
    report();
    std::printf("rate: %.0f posts per second\n",
                static_cast<double>(posts) * 1000.0 / static_cast<double>(clock.elapsed()));
    // Where the bytes went: every file over 64 KB.
    QDirIterator files(target.home(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        if (files.fileInfo().size() > 65536)
            std::printf("  %s %lld\n", qPrintable(files.filePath().mid(target.home().size() + 1)),
                        static_cast<long long>(files.fileInfo().size()));
    }
    std::fflush(stdout);
    warden.finish(WAIT_MS);
    logKeeper.finish(WAIT_MS);
    relay.stop();
    target.stop();
    return 0;
}
