#ifndef QUARN_TESTS_LUCENETEST_H
#define QUARN_TESTS_LUCENETEST_H

// Helpers of the search-server tests: waits with a controllable condition, the
// attached context a connection needs, raw exchanges over a socket, and the
// real server started as a child process.
#include "baselibrary/context.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/spawnlucene.h"
#include "baselibrary/suitekey.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tests/testhub.h"
#include "test/support/freeport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <ostream>

// Failures show texts as texts.
[[maybe_unused]] static void PrintTo(QString const& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace QuarnTest {

// A wait condition that the test (or a message handler) meets by hand;
// reset() makes it pending again.
class TestWait : public Quarn::MsgCondition {
public:
    void finish() { mbDone = true; }
};

// The calling thread as a context attached to a scripted hub, for as long as
// the object lives: only an attached context talks to a search server. Built
// and destroyed on the thread that uses the connection; connections end
// before it does.
class AttachedThread {
public:
    AttachedThread() : moHub(HubEnvironment::SECRET)
    {
        if (!moEnvironment.isValid() || !moHub.isValid())
            return;
        moEnvironment.usePort(moHub.port());
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, Quarn::Context::eAttachOnce,
                                                      QStringLiteral("Lucene Test"));
    }

    bool isValid() const { return mpoContext && static_cast<bool>(*mpoContext); }
    TestHub& hub() { return moHub; }

private:
    HubEnvironment moEnvironment;
    TestHub moHub;
    std::unique_ptr<Quarn::Context> mpoContext;
};

inline long long elapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A port on the loopback address that nothing listens on right now.
inline unsigned int freePort()
{
    return freeListenPort();
}

// The token the test servers are started with.
inline QByteArray const TEST_TOKEN = QByteArrayLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0-test-token");

// Writes token to path, readable and writable by its owner only.
inline bool writeTokenFile(QString const& path, QByteArray const& token = TEST_TOKEN)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(token + "\n") == token.size() + 1;
}

// The first command a connection sends, its challenge to the server, as the
// test servers record it: the random challenge stands as "*".
inline QByteArray challengeRecord(unsigned long long sequence)
{
    return "TK(Seq(\"" + QByteArray::number(sequence) + "\"),Fd(\"Challenge\",\"*\"));";
}

// The challenge of a challenge command; empty when the command is none.
inline QByteArray challengeOf(QByteArray const& command)
{
    QByteArray const marker = ",Fd(\"Challenge\",\"";
    qsizetype const at = command.indexOf(marker);
    if (!command.startsWith("TK(") || at < 0 || !command.endsWith("\"));"))
        return QByteArray();
    return command.mid(at + marker.size(), command.size() - 4 - at - marker.size());
}

// The server's answer to a challenge command: its proof of the token.
inline QByteArray proofReply(QByteArray const& command, QByteArray const& token = TEST_TOKEN)
{
    qsizetype const end = command.indexOf(')');
    QString const proof = Quarn::SuiteKey::hmacSha256(
        token, QByteArray(Quarn::LuceneComm::PROOF_CONTEXT) + challengeOf(command));
    return command.left(end + 1) + ",St(\"T\"),Fd(\"Proof\",\"" + proof.toLatin1() + "\"));";
}

// The command a connection sends once the server proved the token: the token.
inline QByteArray tokenCommand(unsigned long long sequence, QByteArray const& token = TEST_TOKEN)
{
    return "TK(Seq(\"" + QByteArray::number(sequence) + "\"),Fd(\"Token\",\"" + token + "\"));";
}

// Sends all bytes on a connected socket; false on failure or after 10 s.
inline bool sendAll(Quarn::TCPSocketData& socket, QByteArray const& bytes)
{
    auto const start = std::chrono::steady_clock::now();
    qsizetype sent = 0;
    while (sent < bytes.size() && elapsedMs(start) < 10000) {
        Quarn::TCPSocketSelect select;
        select.set(socket, Quarn::TCPSocketSelect::eSelectWrite);
        if (select.wait(1000) != Quarn::eTCPErrorNone)
            continue;
        unsigned int const taken =
            socket.send(bytes.constData() + sent, static_cast<unsigned int>(bytes.size() - sent));
        if (taken == 0 && socket.lastError() != Quarn::eTCPErrorWouldBlock)
            return false;
        sent += taken;
    }
    return sent == bytes.size();
}

// Reads from the socket until `count` replies are complete, the peer closes
// or 10 s pass; `closed` tells whether the peer closed.
inline QList<Quarn::LuceneComm::Reply> readReplies(Quarn::TCPSocketData& socket, int count, bool* closed = nullptr)
{
    Quarn::LuceneComm::ReplyReader reader;
    QList<Quarn::LuceneComm::Reply> replies;
    QByteArray held;
    auto const start = std::chrono::steady_clock::now();
    if (closed != nullptr)
        *closed = false;
    while (replies.size() < count && elapsedMs(start) < 10000) {
        Quarn::TCPSocketSelect select;
        select.set(socket, Quarn::TCPSocketSelect::eSelectRead);
        if (select.wait(1000) != Quarn::eTCPErrorNone)
            continue;
        char chunk[4096];
        unsigned int const got = socket.recv(chunk, sizeof(chunk));
        if (got == 0) {
            if (socket.lastError() == Quarn::eTCPErrorWouldBlock)
                continue;
            if (closed != nullptr)
                *closed = true;
            break;
        }
        held.append(chunk, got);
        unsigned int const consumed = reader.scan(held.constData(), static_cast<unsigned int>(held.size()), replies);
        held.remove(0, consumed);
    }
    return replies;
}

// The search server as a child process on a free loopback port, with the
// test token and index roots (by default the temporary directory). The token
// file is the one LuceneComm reads when the process has a run-time directory
// (an AttachedThread made before start()), else one of its own. The class
// path and the Java program come from the build; without them, or without a
// Java that runs, available() is false and the caller skips.
class ServerProcess {
public:
    ~ServerProcess() { stop(); }

    static bool available()
    {
#if defined(QUARN_SEARCHSERVER_CLASSPATH) && defined(QUARN_JAVA_EXECUTABLE)
        return QFileInfo(QStringLiteral(QUARN_JAVA_EXECUTABLE)).isExecutable();
#else
        return false;
#endif
    }

    static QString java()
    {
#if defined(QUARN_JAVA_EXECUTABLE)
        return QStringLiteral(QUARN_JAVA_EXECUTABLE);
#else
        return QString();
#endif
    }

    static QString classPath()
    {
#if defined(QUARN_SEARCHSERVER_CLASSPATH)
        return QStringLiteral(QUARN_SEARCHSERVER_CLASSPATH);
#else
        return QString();
#endif
    }

    // The Java options for a fast start with a small heap, then the class.
    static QStringList javaArguments()
    {
        return {QStringLiteral("-Dfile.encoding=UTF-8"), QStringLiteral("-Xrs"),
                QStringLiteral("-Xshare:auto"), QStringLiteral("-XX:TieredStopAtLevel=1"),
                QStringLiteral("-XX:+UseSerialGC"), QStringLiteral("-Xmx256m"),
                QStringLiteral("-cp"), classPath(), QStringLiteral("indexsock.SocketServer")};
    }

    void roots(QStringList const& roots) { mtRoots = roots; }

    // Starts the server and waits until its port takes connections.
    bool start(QStringList const& extra = {})
    {
        muiPort = freePort();
        msTokenFile = Quarn::SpawnLucene::tokenPath(muiPort);
        if (msTokenFile.isEmpty()) {
            if (!moTokenDir.isValid())
                return false;
            msTokenFile = moTokenDir.filePath(QStringLiteral("token"));
        }
        if (!writeTokenFile(msTokenFile))
            return false;
        QStringList arguments = javaArguments();
        arguments << QStringLiteral("-p") << QString::number(muiPort) << QStringLiteral("-l") << QStringLiteral("NONE")
                  << QStringLiteral("-k") << msTokenFile;
        for (QString const& root : mtRoots)
            arguments << QStringLiteral("-r") << root;
        arguments << extra;
        moProcess.setProgram(java());
        moProcess.setArguments(arguments);
        moProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        moProcess.start();
        if (!moProcess.waitForStarted(30000))
            return false;
        auto const start = std::chrono::steady_clock::now();
        while (elapsedMs(start) < 60000) {
            Quarn::TCPSocketData probe(QStringLiteral("probe"), Quarn::NetAddress(QHostAddress::LocalHost, muiPort));
            if (probe.complete(5000))
                return true;
            // Paces the retries, and ends at once when the server died.
            if (moProcess.waitForFinished(50))
                return false;
        }
        return false;
    }

    bool running() { return moProcess.state() != QProcess::NotRunning; }

    // Waits up to ms for the server process to end by itself.
    bool waitForExit(int ms) { return moProcess.state() == QProcess::NotRunning || moProcess.waitForFinished(ms); }

    void stop()
    {
        if (moProcess.state() != QProcess::NotRunning) {
            moProcess.kill();
            moProcess.waitForFinished(10000);
        }
    }

    unsigned int port() const { return muiPort; }
    QString const& tokenFile() const { return msTokenFile; }

private:
    QProcess moProcess;
    unsigned int muiPort = 0;
    QStringList mtRoots{QDir::tempPath()};
    QTemporaryDir moTokenDir;
    QString msTokenFile;
};

} // namespace QuarnTest

#endif
