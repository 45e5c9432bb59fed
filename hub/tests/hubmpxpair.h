#ifndef HUB_TESTS_HUBMPXPAIR_H
#define HUB_TESTS_HUBMPXPAIR_H

// Hubs of several machines on this one, for the tests and the benchmark of
// links between hubs: each hub program runs as a child with a home, a
// registry, a machine name and ports of its own, and a stand-in node manager
// (the agent program) attached to it takes commands and reports events as
// lines of text.

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class HubMpxNode {
public:
    HubMpxNode(QString const& machine, QString const& directory, QByteArray const& suiteKey)
        : msMachine(machine), msDirectory(directory), mqSuiteKey(suiteKey)
    {
    }

    ~HubMpxNode() { kill(); }

    QString const& machine() const { return msMachine; }
    unsigned linkPort() const { return muiLinkPort; }
    unsigned routerPort() const { return muiRouterPort; }
    // The details text another hub's node manager gives for this machine.
    QString address() const { return QStringLiteral("127.0.0.1 %1").arg(muiLinkPort); }
    QStringList const& lines() const { return mtLines; }
    // The hub program's process id; 0 when it does not run.
    qint64 hubPid() const { return moHub ? moHub->processId() : 0; }
    bool hubRunning() const { return moHub && moHub->state() == QProcess::Running; }

    static unsigned freePort()
    {
        Quarn::TCPSocketListen probe(QStringLiteral("HubMpxProbePort"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
        return probe.isValid() ? probe.localAddress().getPort() : 0;
    }

    // Writes the configuration, starts the hub and attaches the agent; false
    // when either did not come up within the time limit.
    bool start(QString const& hubProgram, QString const& agentProgram, int timeoutMs = 30000)
    {
        QString const config = msDirectory + QStringLiteral("/home/db/config");
        if (!QDir().mkpath(config))
            return false;
        if (muiRouterPort == 0) {
            muiRouterPort = freePort();
            muiLinkPort = freePort();
        }
        Quarn::XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), msMachine, Quarn::XmlList::eSetModify);
        Quarn::XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
        Quarn::XmlList hub = emptyList();
        hub.set(QStringLiteral("Port Id"), muiLinkPort, Quarn::XmlList::eSetModify);
        if (!write(config + QStringLiteral("/profile.cfg"), profile.toBinary()) ||
            !write(config + QStringLiteral("/hub.cfg"), hub.toBinary()) ||
            !write(config + QStringLiteral("/suitekey"), mqSuiteKey) ||
            !write(msDirectory + QStringLiteral("/registry.cfg"), QByteArray()))
            return false;
        QFile::setPermissions(config + QStringLiteral("/suitekey"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), msDirectory + QStringLiteral("/home"));
        environment.insert(QStringLiteral("QUARN_REGISTRY"), msDirectory + QStringLiteral("/registry.cfg"));
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiRouterPort));
        moHub.reset(new QProcess());
        moHub->setProcessEnvironment(environment);
        moHub->setProcessChannelMode(QProcess::ForwardedChannels);
        moHub->start(hubProgram, QStringList());
        if (!moHub->waitForStarted(timeoutMs) || !waitForRouter(timeoutMs))
            return false;
        moAgent.reset(new QProcess());
        moAgent->setProcessEnvironment(environment);
        moAgent->setProcessChannelMode(QProcess::SeparateChannels);
        moAgent->setReadChannel(QProcess::StandardOutput);
        moAgent->start(agentProgram, QStringList() << QString::number(muiRouterPort));
        if (!moAgent->waitForStarted(timeoutMs))
            return false;
        mtLines.clear();
        return waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }, timeoutMs) >= 0;
    }

    // Waits until the hub listens for other hubs (its network has started).
    bool waitForLinkListener(int timeoutMs = 30000) { return moHub && waitForPort(muiLinkPort, timeoutMs); }

    // Stops the hub as the system does; true when it ended cleanly.
    bool stop(int timeoutMs = 30000)
    {
        if (moAgent) {
            moAgent->closeWriteChannel();
            moAgent->waitForFinished(timeoutMs);
        }
        if (!moHub)
            return true;
        moHub->terminate();
        bool const ended = moHub->waitForFinished(timeoutMs);
        bool const clean = ended && moHub->exitStatus() == QProcess::NormalExit && moHub->exitCode() == 0;
        moHub.reset();
        moAgent.reset();
        return clean;
    }

    void kill()
    {
        for (std::unique_ptr<QProcess>* process : {&moAgent, &moHub}) {
            if (*process && (*process)->state() != QProcess::NotRunning) {
                (*process)->kill();
                (*process)->waitForFinished(30000);
            }
            process->reset();
        }
    }

    void command(QString const& line)
    {
        if (moAgent)
            moAgent->write((line + QLatin1Char('\n')).toUtf8());
        if (moAgent)
            moAgent->waitForBytesWritten(1000);
    }

    // The index of the first line from `from` on that the test accepts,
    // reading the agent's output until one comes; -1 when none came in time.
    int waitFor(std::function<bool(QString const&)> const& accept, int timeoutMs = 30000, int from = 0)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            for (int i = from; i < mtLines.size(); ++i) {
                if (accept(mtLines[i]))
                    return i;
            }
            from = std::max<int>(from, static_cast<int>(mtLines.size()));
            if (!moAgent || deadline.hasExpired())
                return -1;
            if (!moAgent->canReadLine() && !moAgent->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return -1;
            while (moAgent->canReadLine())
                mtLines.append(QString::fromUtf8(moAgent->readLine()).trimmed());
        }
    }

    int waitFor(QString const& line, int timeoutMs = 30000, int from = 0)
    {
        return waitFor([line](QString const& text) { return text == line; }, timeoutMs, from);
    }

    // Reads what the agent has written by now.
    void drain()
    {
        if (!moAgent)
            return;
        moAgent->waitForReadyRead(0);
        while (moAgent->canReadLine())
            mtLines.append(QString::fromUtf8(moAgent->readLine()).trimmed());
    }

private:
    static Quarn::XmlList emptyList()
    {
        Quarn::XmlList list;
        list.clear();
        return list;
    }

    static bool write(QString const& path, QByteArray const& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    // Waits until the hub's router accepts connections.
    bool waitForRouter(int timeoutMs) { return waitForPort(muiRouterPort, timeoutMs); }

    bool waitForPort(unsigned port, int timeoutMs)
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            Quarn::TCPSocketData probe(QStringLiteral("HubMpxProbePort"),
                                       Quarn::NetAddress(QHostAddress::LocalHost, port));
            if (probe.complete(1000))
                return true;
            if (moHub->waitForFinished(20))
                return false;
        }
        return false;
    }

    QString const msMachine;
    QString const msDirectory;
    QByteArray const mqSuiteKey;
    unsigned muiRouterPort = 0;
    unsigned muiLinkPort = 0;
    std::unique_ptr<QProcess> moHub;
    std::unique_ptr<QProcess> moAgent;
    QStringList mtLines;
};

#endif
