// The fixture of the tests that start a one-node suite with the run script
// on a home of their own, the hub's ports free.

#ifndef NODEWARDEN_TESTS_RUNSCRIPT_H
#define NODEWARDEN_TESTS_RUNSCRIPT_H

#include "test/support/hubnode.h"
#include "test/support/processtree.h"
#include "test/support/testguard.h"

#include "baselibrary/tcpsocketlisten.h"
#include "logkeeper/tests/logkeepernode.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int const WAIT_MS = 120000;

// How often a wait on the suite's state runs a tool to look at it again. Each
// look starts a sanitized program and has a service answer it, some 0.2 s of
// processor time: looked at twice a second, the waits of the suites side by
// side took a good share of a loaded run's processors.
unsigned long const TOOL_POLL_MS = 2000;

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Held by a test that runs a suite on the default ports (the hub's link
// port, the search servers'), for as long as the test runs: the tests of
// this kind in the test programs side by side take their turns instead of
// meeting on those ports. The lock is on a file beside the free ports'
// reservations (test/support/freeport.h); it goes with its descriptor.
class DefaultPortsTurn {
public:
    DefaultPortsTurn()
    {
        QByteArray const folder = "/tmp/quarn-test-ports";
        ::mkdir(folder.constData(), 0777);
        ::chmod(folder.constData(), 01777);
        miFile = ::open((folder + "/default-ports").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (miFile >= 0 && ::flock(miFile, LOCK_EX) != 0) {
            ::close(miFile);
            miFile = -1;
        }
    }
    ~DefaultPortsTurn()
    {
        if (miFile >= 0)
            ::close(miFile);
    }
    DefaultPortsTurn(DefaultPortsTurn const&) = delete;
    DefaultPortsTurn& operator=(DefaultPortsTurn const&) = delete;

    bool held() const { return miFile >= 0; }

private:
    int miFile = -1;
};

class RunScriptTest : public ::testing::Test {
protected:
    // A test killed before its tear-down leaves no suite, capture daemon,
    // mount or home behind: the guard clears the test's folder.
    RunScriptTest() { testguard::clearAtEnd(QFile::encodeName(mDir.path()).toStdString()); }

    void TearDown() override
    {
        if (mScript.state() != QProcess::NotRunning) {
            mScript.terminate();
            if (!mScript.waitForFinished(30000)) {
                mScript.kill();
                mScript.waitForFinished(30000);
            }
        }
        // Whatever the script left behind when it could not stop it: what it
        // named, and every other process of its session (the hub's services
        // lead process groups of their own in it).
        for (qint64 pid : mtPids) {
            if (::kill(static_cast<pid_t>(pid), 0) == 0)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        if (miGroup > 0) {
            for (qint64 const pid : processtree::sessionMembers(miGroup))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        stopCaptureDaemon();
        // QUARN_TEST_KEEP keeps the home, its traces and what the test made
        // for a look after the run: a failed test's, or every test's when it
        // says "all".
        if (qEnvironmentVariableIsSet("QUARN_TEST_KEEP") &&
            (::testing::Test::HasFailure() || qgetenv("QUARN_TEST_KEEP") == "all")) {
            mDir.setAutoRemove(false);
            testguard::keep(QFile::encodeName(mDir.path()).toStdString());
            std::printf("kept %s\n", qPrintable(mDir.path()));
        }
    }

    // The capture daemon outlives the hub by design; the test stops it the
    // way the script tells the user to, and no protected tree stays mounted.
    void stopCaptureDaemon()
    {
        QString const home = mDir.filePath(QStringLiteral("home"));
        QString const program = home + QStringLiteral("/bin/capturefilter");
        if (!QFileInfo::exists(home + QStringLiteral("/runtime/quarncapture.pid")))
            return;
        QProcess stop;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home);
        environment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
        environment.insert(QStringLiteral("QUARN_SERVICE_MODE"), QStringLiteral("pidfile"));
        environment.insert(QStringLiteral("QUARN_SERVICE_UNIT_DIR"), home + QStringLiteral("/runtime"));
        stop.setProcessEnvironment(environment);
        stop.start(program, QStringList() << QStringLiteral("stop"));
        EXPECT_TRUE(stop.waitForFinished(60000));
        EXPECT_FALSE(readAll(QStringLiteral("/proc/self/mountinfo")).contains(home.toUtf8() + "/demo "))
            << "the demo tree is still mounted";
    }

    // A file of the home's configuration directory.
    void writeConfig(QString const& name, QByteArray const& content)
    {
        QString const config = mDir.filePath(QStringLiteral("home/db/config"));
        ASSERT_TRUE(QDir().mkpath(config));
        QFile file(config + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // A hub.cfg in the home whose "Port Id" is port.
    void writeLinkPort(unsigned port)
    {
        Quarn::XmlList hub = HubNode::emptyList();
        hub.set(QStringLiteral("Port Id"), port, Quarn::XmlList::eSetModify);
        writeConfig(QStringLiteral("hub.cfg"), hub.toBinary());
    }

    // The suite's home, the registry file beside it, the shipped demo tree
    // the home's policy protects, and the console's saves a fresh home's
    // policy is applied from.
    QString home() const { return mDir.filePath(QStringLiteral("home")); }
    QString registry() const { return mDir.filePath(QStringLiteral("registry.cfg")); }
    QString demo() const { return home() + QStringLiteral("/demo"); }
    QString tree() const { return demo() + QStringLiteral("/tree"); }
    QString saves() const { return home() + QStringLiteral("/db/saves/ui"); }

    // The environment of a tool run against the suite.
    QProcessEnvironment toolEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home());
        environment.insert(QStringLiteral("QUARN_REGISTRY"), registry());
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiHubPort));
        return environment;
    }

    // Runs a program to its end; its standard output, or an empty text with
    // the failure in `failure`.
    QByteArray run(QString const& program, QStringList const& arguments, QString& failure) const
    {
        QProcess process;
        process.setProcessEnvironment(toolEnvironment());
        process.start(program, arguments);
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            failure = program + QStringLiteral(" did not end");
            return QByteArray();
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            failure = program + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError());
            return QByteArray();
        }
        return process.readAllStandardOutput();
    }

    // The search servers of the log keeper and of the catalogue store on
    // ports of their own, so that the suites of tests run side by side (and
    // any other suite of this machine) do not meet; the Java runtime and the
    // class path are those the run script would name.
    void writeSearchServerConfig()
    {
        QString const java = QFileInfo(QStandardPaths::findExecutable(QStringLiteral("java"))).canonicalFilePath();
        QString classpath = QStringLiteral(QUARN_BINARY_DIR "/searchserver/searchserver.jar");
        for (char const* jar : {"lucene-core", "lucene-analyzers-common"}) {
            QStringList found = QDir(QStringLiteral("/usr/share/java"))
                                    .entryList({QLatin1String(jar) + QStringLiteral("-8*.jar")}, QDir::Files, QDir::Name);
            if (!found.isEmpty())
                classpath += QStringLiteral(":/usr/share/java/") + found.last();
        }
        auto const write = [&](char const* file, QStringList const& ports) {
            Quarn::XmlList config = HubNode::emptyList();
            for (QString const& key : ports) {
                unsigned const port = HubNode::freePort();
                config.set(key, port, Quarn::XmlList::eSetModify);
                if (key == QLatin1String("Port"))
                    muiLogPort = port;
            }
            config.set(QStringLiteral("JavaExecutable"), java, Quarn::XmlList::eSetModify);
            config.set(QStringLiteral("Classpath"), classpath, Quarn::XmlList::eSetModify);
            writeConfig(QString::fromLatin1(file), config.toBinary());
        };
        write("log.cfg", {QStringLiteral("Port")});
        write("catalogstore.cfg", {QStringLiteral("MultiPort"), QStringLiteral("SnapshotPort"), QStringLiteral("VersionPort"),
                                   QStringLiteral("FastRetentionPort"), QStringLiteral("SlowRetentionPort")});
    }

    // Starts the script on the home under the test's directory, the local
    // port free; extra names environment values of the case.
    void startScript(QMap<QString, QString> const& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), mDir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
        if (muiHubPort == 0)
            muiHubPort = HubNode::freePort();
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiHubPort));
        // The cloud service takes a free port, so that runs side by side meet.
        environment.insert(QStringLiteral("QUARN_CLOUD_PORT"), QStringLiteral("0"));
        environment.insert(QStringLiteral("QUARN_RUN_BUILD"), QStringLiteral(QUARN_BINARY_DIR));
        environment.insert(QStringLiteral("QUARN_RUN_PREBUILT"), QStringLiteral("1"));
        for (auto it = extra.begin(); it != extra.end(); ++it)
            environment.insert(it.key(), it.value());
        mScript.setProcessEnvironment(environment);
        mScript.setProcessChannelMode(QProcess::MergedChannels);
        // The script leads a session of its own (and so a process group, as a
        // terminal's foreground job does), in which the test finds and can end
        // whatever is left of it. It takes stop signals as at a terminal: a
        // test program started in the background of a shell has interrupts
        // ignored, which the script could then neither trap nor take.
        pid_t const test = ::getpid();
        bool const bound = processtree::onFirstThread();
        mScript.setChildProcessModifier([test, bound] {
            processtree::endWithParent(test, bound);
            ::setsid();
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGQUIT, SIG_DFL);
        });
        mScript.start(QStringLiteral("bash"), QStringList() << QStringLiteral(QUARN_SOURCE_DIR "/scripts/run"));
        ASSERT_TRUE(mScript.waitForStarted(30000));
        miGroup = mScript.processId();
    }

    // Waits for the suite to be up and keeps the process ids it names.
    QString waitForUp()
    {
        QString const up = waitForLine(QStringLiteral("Quarn is"));
        QRegularExpressionMatchIterator pids = QRegularExpression(QStringLiteral("pid (\\d+)")).globalMatch(up);
        while (pids.hasNext())
            mtPids.append(pids.next().captured(1).toLongLong());
        return up;
    }

    // Everything the script wrote until it ended (within the wait).
    bool waitForEnd()
    {
        bool const ended = mScript.waitForFinished(WAIT_MS);
        takeOutput();
        return ended;
    }

    // What the script wrote and the test has not read yet, into mtOutput.
    void takeOutput()
    {
        while (mScript.canReadLine())
            mtOutput.append(QString::fromUtf8(mScript.readLine()).trimmed());
        QString const rest = QString::fromUtf8(mScript.readAll()).trimmed();
        if (!rest.isEmpty())
            mtOutput.append(rest);
    }

    // Stopped as the system stops it, the script stops the hub and ends
    // cleanly, and nothing it named still runs.
    void expectCleanStop(int signal)
    {
        ::kill(static_cast<pid_t>(mScript.processId()), signal);
        // Under load the services still starting take a while to stop. What
        // the script said while it stopped goes with any failure.
        bool const ended = mScript.waitForFinished(180000);
        takeOutput();
        ASSERT_TRUE(ended) << mtOutput.join(u'|').toStdString() << "\n" << stillRunning().toStdString();
        EXPECT_EQ(mScript.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(mScript.exitCode(), 0) << mtOutput.join(u'|').toStdString();
        for (qint64 pid : mtPids)
            EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "process " << pid << " still runs";
        expectGroupEnded();
    }

    // For a stop that does not end: what of the script's group still runs
    // (process, state, parent, command, and where each of its threads waits),
    // the ends of the hub's thread traces and the end of each running
    // process's own trace, which says what it waits for (QUARN_TEST_KEEP
    // keeps every trace).
    QString stillRunning()
    {
        QString text = QStringLiteral("still running:");
        QDir const traces(mDir.filePath(QStringLiteral("home/runtime/trace")));
        auto traceEnd = [&text](QFileInfo const& file, int count) {
            QList<QByteArray> const lines = readAll(file.filePath()).split('\n');
            text += QStringLiteral("\nthe end of ") + file.filePath() + QLatin1Char(':');
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - count); i < lines.size(); ++i)
                text += QStringLiteral("\n  ") + QString::fromUtf8(lines[i]);
        };
        QList<qint64> const running = processtree::sessionMembers(miGroup);
        for (qint64 pid : running) {
            qint64 parent = 0;
            char const state = processtree::stateOf(pid, &parent);
            text += QStringLiteral("\n  %1 %2 (parent %3) %4")
                        .arg(pid)
                        .arg(QLatin1Char(state == '\0' ? '?' : state))
                        .arg(parent)
                        .arg(QString::fromUtf8(readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' ')));
        }
        // Where each thread of a process still running waits, as the kernel
        // tells it: a stop that hangs shows its lock or its wait here.
        for (qint64 pid : running) {
            for (QString const& thread : processtree::threadWaits(pid))
                text += QStringLiteral("\n  ") + thread;
        }
        // The hub's threads trace under names of their own: the router counts
        // the links it still waits for, the manager and the OS thread say
        // what of the stop they have done.
        for (QString const& hubThread :
             {QStringLiteral("hubrouter[0-9]*"), QStringLiteral("hubmanager[0-9]*"), QStringLiteral("hubos[0-9]*")}) {
            QFileInfoList const hubTraces = traces.entryInfoList({hubThread}, QDir::Files, QDir::Time);
            if (!hubTraces.isEmpty())
                traceEnd(hubTraces.first(), 20);
        }
        // A process's trace files are named "<title>-<pid>", with the
        // context's number after it for each context past the first.
        for (qint64 pid : running) {
            QStringList const names{QStringLiteral("*-%1.*").arg(pid), QStringLiteral("*-%1-*").arg(pid)};
            for (QFileInfo const& file : traces.entryInfoList(names, QDir::Files, QDir::Time))
                traceEnd(file, 12);
        }
        return text;
    }

    // Nothing the script started is left once it has ended (the capture
    // daemon runs in a session of its own).
    void expectGroupEnded()
    {
        QDeadlineTimer const deadline(60000);
        QList<qint64> left = processtree::sessionMembers(miGroup);
        while (!left.isEmpty() && !deadline.hasExpired()) {
            QThread::msleep(100);
            left = processtree::sessionMembers(miGroup);
        }
        for (qint64 pid : left)
            ADD_FAILURE() << "process " << pid << " ("
                          << readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' ').toStdString()
                          << ") outlived the script";
    }

    // The first line of the script's output that starts with prefix; empty
    // when none came in time.
    QString waitForLine(QString const& prefix)
    {
        return waitForLine(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix)));
    }

    // The first line of the script's output that matches pattern; empty when
    // none came in time.
    QString waitForLine(QRegularExpression const& pattern)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            while (mScript.canReadLine()) {
                QString const line = QString::fromUtf8(mScript.readLine()).trimmed();
                mtOutput.append(line);
                if (pattern.match(line).hasMatch())
                    return line;
            }
            if (mScript.state() == QProcess::NotRunning) {
                // What the script said last, to go with the failure.
                takeOutput();
                return QString();
            }
            mScript.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
        // A script that runs on but says nothing: where each of its
        // processes stands goes with the failure, once.
        if (!mbSilenceShown && miGroup > 0) {
            mbSilenceShown = true;
            std::cout << "No line of the script matched \"" << pattern.pattern().toStdString() << "\" within "
                      << WAIT_MS / 1000 << " s; its processes:\n"
                      << processtree::sessionProcesses(miGroup).join(u'\n').toStdString() << std::endl;
        }
        return QString();
    }

    // Runs work with this process's environment and fixed paths those of a
    // program of the suite (its home, registry and hub port), and puts them
    // back after; work does not run when the home cannot be found.
    void asSuiteProgram(std::function<void()> const& work)
    {
        QList<QPair<QByteArray, QByteArray>> saved;
        QMap<QByteArray, QString> const values{
            {"QUARN_HOME", mDir.filePath(QStringLiteral("home"))},
            {"QUARN_REGISTRY", mDir.filePath(QStringLiteral("registry.cfg"))},
            {"QUARN_HUB_PORT", QString::number(muiHubPort)}};
        for (auto it = values.begin(); it != values.end(); ++it) {
            saved.append(qMakePair(it.key(), qgetenv(it.key().constData())));
            qputenv(it.key().constData(), it.value().toUtf8());
        }
        Quarn::FixedPath::reset();
        if (Quarn::FixedPath::initialize())
            work();
        Quarn::FixedPath::reset();
        for (auto const& value : saved) {
            if (value.second.isNull())
                qunsetenv(value.first.constData());
            else
                qputenv(value.first.constData(), value.second);
        }
    }

    // The log records of the suite's log keeper, read from its search server
    // on port as a context attached to the script's hub.
    QList<IndexRecord> logRecords(unsigned int port)
    {
        QList<IndexRecord> found;
        asSuiteProgram([&]() {
            Quarn::MsgHandlerAttached::setHubPort(muiHubPort);
            {
                Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                                       QStringLiteral("Run Script Test"), QStringLiteral("RunScriptTest"),
                                       QStringLiteral("RunScriptTest"));
                if (context)
                    found = LogKeeperNode::readIndex(port, mDir.filePath(QStringLiteral("home")) +
                                                               QStringLiteral("/db/saves/logkeeper"));
            }
            Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        });
        return found;
    }

    QTemporaryDir mDir;
    // The hub's local port, kept for every start of the script on this home.
    unsigned muiHubPort = 0;
    // The log keeper's search server port that writeSearchServerConfig() chose.
    unsigned muiLogPort = 0;
    QProcess mScript;
    // The script's session and process group (its process id), 0 before it
    // started.
    qint64 miGroup = 0;
    QStringList mtOutput;
    bool mbSilenceShown = false;
    QList<qint64> mtPids;
};

} // namespace

#endif
