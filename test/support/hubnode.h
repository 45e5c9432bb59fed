#ifndef TEST_SUPPORT_HUBNODE_H
#define TEST_SUPPORT_HUBNODE_H

// Hubs of several machines on this one, for tests and benchmarks: each hub
// program runs as a child with a home, a registry, a machine name and ports
// of its own, and all of them share one suite key. A hub may start services
// of its own at start of day (programs linked into its home's bin directory
// and listed in its "programinformation.cfg"), and a command-line program
// attached to it (a stand-in node manager, a watcher) takes commands on its
// standard input and reports events as lines of text.
//
// Ports and files are made at the first start and kept: a hub started again
// finds its home, its configuration and its ports as it left them.

#include "test/support/freeport.h"
#include "test/support/processtree.h"

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"
#include "platform/registry.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

// A program attached to a hub that speaks in lines: commands on its standard
// input, one event per line on its standard output.
class HubLineProgram {
public:
    ~HubLineProgram() { kill(); }

    bool start(QString const& program, QStringList const& arguments, QProcessEnvironment const& environment,
               int timeoutMs)
    {
        // One that still runs (its hub has stopped) ends first.
        kill();
        moProcess.reset(new QProcess());
        moProcess->setProcessEnvironment(environment);
        moProcess->setProcessChannelMode(QProcess::SeparateChannels);
        moProcess->setReadChannel(QProcess::StandardOutput);
        moProcess->start(program, arguments);
        mtLines.clear();
        return moProcess->waitForStarted(timeoutMs);
    }

    bool isRunning() const { return moProcess && moProcess->state() != QProcess::NotRunning; }
    // The program's process id; 0 when it does not run.
    qint64 pid() const { return moProcess ? moProcess->processId() : 0; }
    QStringList const& lines() const { return mtLines; }

    void command(QString const& line)
    {
        if (!moProcess)
            return;
        moProcess->write((line + QLatin1Char('\n')).toUtf8());
        moProcess->waitForBytesWritten(1000);
    }

    // The index of the first line from `from` on that the test accepts,
    // reading the output until one comes; -1 when none came in time.
    int waitFor(std::function<bool(QString const&)> const& accept, int timeoutMs = 30000, int from = 0)
    {
        QDeadlineTimer const deadline(timeoutMs);
        for (;;) {
            for (int i = from; i < mtLines.size(); ++i) {
                if (accept(mtLines[i]))
                    return i;
            }
            from = std::max<int>(from, static_cast<int>(mtLines.size()));
            if (!moProcess || deadline.hasExpired())
                return -1;
            if (!moProcess->canReadLine() && !moProcess->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return -1;
            while (moProcess->canReadLine())
                mtLines.append(QString::fromUtf8(moProcess->readLine()).trimmed());
        }
    }

    int waitFor(QString const& line, int timeoutMs = 30000, int from = 0)
    {
        return waitFor([line](QString const& text) { return text == line; }, timeoutMs, from);
    }

    // Reads what the program has written by now.
    void drain()
    {
        if (!moProcess)
            return;
        moProcess->waitForReadyRead(0);
        while (moProcess->canReadLine())
            mtLines.append(QString::fromUtf8(moProcess->readLine()).trimmed());
    }

    // Closes its input (the program ends when it reads the end) and waits.
    bool finish(int timeoutMs)
    {
        if (!moProcess)
            return true;
        moProcess->closeWriteChannel();
        bool const ended = moProcess->waitForFinished(timeoutMs);
        drain();
        return ended;
    }

    void kill()
    {
        if (moProcess && moProcess->state() != QProcess::NotRunning) {
            moProcess->kill();
            moProcess->waitForFinished(30000);
        }
        moProcess.reset();
    }

private:
    std::unique_ptr<QProcess> moProcess;
    QStringList mtLines;
};

class HubNode {
public:
    static constexpr int WAIT_MS = 30000;

    HubNode(QString const& machine, QString const& directory, QByteArray const& suiteKey)
        : msMachine(machine), msDirectory(directory), mqSuiteKey(suiteKey), moProfile(emptyList())
    {
        Quarn::XmlList name = emptyList();
        name.set(QStringLiteral("Name"), msMachine, Quarn::XmlList::eSetModify);
        moProfile.set(QStringLiteral("Machine"), name, Quarn::XmlList::eSetModify);
    }

    ~HubNode() { kill(); }

    QString const& machine() const { return msMachine; }
    QString home() const { return msDirectory + QStringLiteral("/home"); }
    QString configPath(QString const& name) const { return home() + QStringLiteral("/db/config/") + name; }

    // Opens the way to this home, its configuration (the suite key aside),
    // the registry and the hub's secret for every local user, as a member of
    // the group that may attach has it: only then can a program of an
    // ordinary user attach.
    // False when a mode could not be changed.
    bool openToEveryUser() const
    {
        bool opened = true;
        for (QString const& path : {msDirectory, home(), home() + QStringLiteral("/db"),
                                    home() + QStringLiteral("/db/config"), home() + QStringLiteral("/runtime")})
            opened = QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                     QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                     QFile::ExeOther) &&
                     opened;
        QStringList files{msDirectory + QStringLiteral("/registry.cfg"), home() + QStringLiteral("/runtime/hubsecret")};
        for (QFileInfo const& file : QDir(home() + QStringLiteral("/db/config")).entryInfoList(QDir::Files)) {
            if (file.fileName() != QLatin1String("suitekey"))
                files.append(file.filePath());
        }
        for (QString const& path : files)
            opened = QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                     QFile::ReadOther) &&
                     opened;
        return opened;
    }
    unsigned routerPort() const { return muiRouterPort; }
    unsigned linkPort() const { return muiLinkPort; }
    // The hub program's process id; 0 when it does not run.
    qint64 hubPid() const { return moHub ? moHub->processId() : 0; }
    bool hubRunning() const { return moHub && moHub->state() == QProcess::Running; }
    // The details text another hub's node manager gives for this machine.
    QString address() const { return QStringLiteral("127.0.0.1 %1").arg(muiLinkPort); }
    // The profile written at the first start: "Machine" / "Name" and
    // whatever the test adds before.
    Quarn::XmlList& profile() { return moProfile; }

    static unsigned freePort() { return freeListenPort(); }

    // Makes the profile that of a node master has admitted ("Quarn" /
    // "Master" and "Authorized") on Linux ("Machine" / "OsDetails" / "Type"
    // 3), under this machine's name; master may be this machine itself.
    void setMasterProfile(QString const& master)
    {
        Quarn::XmlList quarn = emptyList();
        quarn.set(QStringLiteral("Master"), master, Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moProfile.set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
        Quarn::XmlList os = emptyList();
        os.set(QStringLiteral("Type"), 3u, Quarn::XmlList::eSetModify);
        Quarn::XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), msMachine, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
        moProfile.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
    }

    // The environment of a home (made under directory) whose hub does not
    // run: nothing listens on its port.
    static QProcessEnvironment environmentWithoutHub(QString const& directory)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), directory + QStringLiteral("/home"));
        environment.insert(QStringLiteral("QUARN_REGISTRY"), directory + QStringLiteral("/registry.cfg"));
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(freePort()));
        QDir().mkpath(directory + QStringLiteral("/home"));
        return environment;
    }

    // A start-of-day service of this hub: program is linked into the home's
    // bin directory and listed under logicalName.
    void addService(QString const& logicalName, QString const& program, unsigned startOrder, bool optional = false)
    {
        mtServices.push_back(Service{logicalName, program, startOrder, optional});
    }

    // Writes a configuration file before the first start (a list, or bytes).
    void addConfig(QString const& name, Quarn::XmlList const& list) { mtConfigs.push_back({name, list.toBinary()}); }

    // A string value under "SOFTWARE\Quarn Software" in the registry written
    // at the first start.
    void addRegistryValue(QString const& name, QString const& value) { mtRegistry.push_back({name, value}); }

    // The environment under which this hub and the programs attached to it run.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home());
        environment.insert(QStringLiteral("QUARN_REGISTRY"), msDirectory + QStringLiteral("/registry.cfg"));
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiRouterPort));
        return environment;
    }

    // Chooses this hub's ports now (else the first start does), so that the
    // other hubs' configuration can name them.
    void reservePorts()
    {
        if (muiRouterPort == 0) {
            muiRouterPort = freePort();
            do
                muiLinkPort = freePort();
            while (muiLinkPort == muiRouterPort);
        }
    }

    // Writes the configuration (the first time) and the service table, and
    // starts the hub; false when it did not listen within the time limit.
    bool startHub(QString const& hubProgram, int timeoutMs = WAIT_MS)
    {
        QString const config = home() + QStringLiteral("/db/config");
        msFailure.clear();
        if (!QDir().mkpath(config) || !QDir().mkpath(home() + QStringLiteral("/bin")))
            return fail(QStringLiteral("cannot make ") + config);
        if (!QFileInfo(config + QStringLiteral("/hub.cfg")).exists()) {
            reservePorts();
            Quarn::XmlList hub = emptyList();
            hub.set(QStringLiteral("Port Id"), muiLinkPort, Quarn::XmlList::eSetModify);
            if (!write(config + QStringLiteral("/profile.cfg"), moProfile.toBinary()) ||
                !write(config + QStringLiteral("/hub.cfg"), hub.toBinary()) ||
                !write(config + QStringLiteral("/suitekey"), mqSuiteKey) ||
                !write(msDirectory + QStringLiteral("/registry.cfg"), QByteArray()))
                return fail(QStringLiteral("cannot write the configuration in ") + config);
            Quarn::Platform::Registry registry(msDirectory + QStringLiteral("/registry.cfg"));
            for (auto const& value : mtRegistry) {
                if (registry.writeString(QStringLiteral("SOFTWARE\\Quarn Software"), value.first, value.second) !=
                    Quarn::Platform::Registry::eRegistryOk)
                    return fail(QStringLiteral("cannot write the registry value ") + value.first);
            }
            QFile::setPermissions(config + QStringLiteral("/suitekey"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            for (auto const& file : mtConfigs) {
                if (!write(config + QLatin1Char('/') + file.first, file.second))
                    return fail(QStringLiteral("cannot write ") + file.first);
            }
        }
        Quarn::XmlList programs = emptyList();
        for (Service const& service : mtServices) {
            QString const name = QFileInfo(service.msProgram).fileName();
            QString const link = home() + QStringLiteral("/bin/") + name;
            QFile::remove(link);
            if (!QFile::link(service.msProgram, link))
                return fail(QStringLiteral("cannot link ") + link);
            Quarn::XmlList entry = emptyList();
            entry.set(QStringLiteral("WindowsProcessName"), QStringLiteral("bin/") + name, Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("ServiceStartOrder"), service.muiStartOrder, Quarn::XmlList::eSetModify);
            if (service.mbOptional)
                entry.set(QStringLiteral("ServiceOptional"), true, Quarn::XmlList::eSetModify);
            programs.set(service.msLogicalName, entry, Quarn::XmlList::eSetModify);
        }
        if (!mtServices.empty() && !write(config + QStringLiteral("/programinformation.cfg"), programs.toBinary()))
            return fail(QStringLiteral("cannot write the program information"));
        moHub.reset(new QProcess());
        moHub->setProcessEnvironment(environment());
        moHub->setProcessChannelMode(QProcess::ForwardedChannels);
        pid_t const test = ::getpid();
        bool const bound = processtree::onFirstThread();
        moHub->setChildProcessModifier([test, bound] { processtree::endWithParent(test, bound); });
        moHub->start(hubProgram, QStringList());
        if (!moHub->waitForStarted(timeoutMs))
            return fail(QStringLiteral("the hub did not start: ") + moHub->errorString());
        if (waitForPort(muiRouterPort, timeoutMs))
            return true;
        if (moHub->state() == QProcess::NotRunning)
            return fail(QStringLiteral("the hub ended (exit code %1) before it listened on its router port %2")
                            .arg(moHub->exitCode())
                            .arg(muiRouterPort));
        return fail(QStringLiteral("the hub did not listen on its router port %1 within %2 ms")
                        .arg(muiRouterPort)
                        .arg(timeoutMs));
    }

    // The hub with a stand-in node manager (the agent program) attached to it.
    bool start(QString const& hubProgram, QString const& agentProgram, int timeoutMs = WAIT_MS)
    {
        if (!startHub(hubProgram, timeoutMs))
            return false;
        if (!moAgent.start(agentProgram, QStringList() << QString::number(muiRouterPort), environment(), timeoutMs))
            return fail(QStringLiteral("the node manager's stand-in did not start"));
        if (moAgent.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                            timeoutMs) >= 0)
            return true;
        return fail(QStringLiteral("the node manager's stand-in did not attach within %1 ms; it said: %2")
                        .arg(timeoutMs)
                        .arg(moAgent.lines().join(QStringLiteral(" | "))));
    }

    // Why the last start failed.
    QString const& failure() const { return msFailure; }

    // Starts another line program attached to this hub.
    bool attach(HubLineProgram& program, QString const& path, QStringList const& arguments = QStringList(),
                int timeoutMs = WAIT_MS)
    {
        return program.start(path, arguments, environment(), timeoutMs);
    }

    // Waits until the hub listens for other hubs (its network has started).
    bool waitForLinkListener(int timeoutMs = WAIT_MS) { return moHub && waitForPort(muiLinkPort, timeoutMs); }

    // Stops the hub as the system does; true when it ended cleanly.
    bool stop(int timeoutMs = WAIT_MS)
    {
        moAgent.finish(timeoutMs);
        moAgent.kill();
        if (!moHub)
            return true;
        moHub->terminate();
        bool const ended = moHub->waitForFinished(timeoutMs);
        bool const clean = ended && moHub->exitStatus() == QProcess::NormalExit && moHub->exitCode() == 0;
        moHub.reset();
        return clean;
    }

    void kill()
    {
        moAgent.kill();
        if (moHub && moHub->state() != QProcess::NotRunning) {
            moHub->kill();
            moHub->waitForFinished(30000);
        }
        moHub.reset();
    }

    // The stand-in node manager.
    void command(QString const& line) { moAgent.command(line); }
    QStringList const& lines() const { return moAgent.lines(); }
    int waitFor(std::function<bool(QString const&)> const& accept, int timeoutMs = WAIT_MS, int from = 0)
    {
        return moAgent.waitFor(accept, timeoutMs, from);
    }
    int waitFor(QString const& line, int timeoutMs = WAIT_MS, int from = 0)
    {
        return moAgent.waitFor(line, timeoutMs, from);
    }
    void drain() { moAgent.drain(); }

    static Quarn::XmlList emptyList()
    {
        Quarn::XmlList list;
        list.clear();
        return list;
    }

private:
    struct Service {
        QString msLogicalName;
        QString msProgram;
        unsigned muiStartOrder;
        bool mbOptional;
    };

    static bool write(QString const& path, QByteArray const& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    bool fail(QString const& why)
    {
        msFailure = why;
        return false;
    }

    bool waitForPort(unsigned port, int timeoutMs)
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            Quarn::TCPSocketData probe(QStringLiteral("HubNodeProbePort"), Quarn::NetAddress(QHostAddress::LocalHost, port));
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
    Quarn::XmlList moProfile;
    std::vector<Service> mtServices;
    std::vector<std::pair<QString, QByteArray>> mtConfigs;
    std::vector<std::pair<QString, QString>> mtRegistry;
    unsigned muiRouterPort = 0;
    unsigned muiLinkPort = 0;
    std::unique_ptr<QProcess> moHub;
    HubLineProgram moAgent;
    QString msFailure;
};

#endif
