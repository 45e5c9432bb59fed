#ifndef QUARNCLOUD_TESTS_QUARNCLOUDTEST_H
#define QUARNCLOUD_TESTS_QUARNCLOUDTEST_H

// The service under test as a child process over a temporary root, its
// accounts, and the client's request formatting over a plain socket.
// QUARNCLOUD_PROGRAM and QUARN_SOURCE_DIR come from the test's build.

#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/httpheader.h"
#include "replication/catalogstore/webservice/multipart.h"
#include "replication/catalogstore/webservice/wscmd.h"
#include "replication/catalogstore/webservice/wsrsp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

#include <grp.h>
#include <unistd.h>

namespace quarncloudtest {

inline QString const PASSWORD = QStringLiteral("p&w=rd+x%20");
inline QString const KEY = QStringLiteral("K=1&2+3");

inline QString program()
{
    return QStringLiteral(QUARNCLOUD_PROGRAM);
}

// One service process over a temporary root, stopped with the test.
class Service {
public:
    Service(QTemporaryDir const& dir, QString const& name, QStringList const& extra)
    {
        QString const portFile = dir.filePath(name + QStringLiteral(".port"));
        mLog = dir.filePath(name + QStringLiteral(".log"));
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(program(), QStringList{QStringLiteral("--root"), dir.filePath(QStringLiteral("root")),
                                              QStringLiteral("--accounts"), dir.filePath(QStringLiteral("accounts")),
                                              QStringLiteral("--commands"),
                                              QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"),
                                              QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--port-file"),
                                              portFile, QStringLiteral("--log"), mLog} +
                                      extra);
        QDeadlineTimer deadline(30000);
        while (!QFile::exists(portFile) && !deadline.hasExpired() && mProcess.state() != QProcess::NotRunning)
            mProcess.waitForFinished(20);
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly))
            mPort = static_cast<quint16>(file.readAll().trimmed().toUInt());
    }
    ~Service()
    {
        mProcess.terminate();
        if (!mProcess.waitForFinished(10000))
            mProcess.kill();
        mProcess.waitForFinished(10000);
    }
    quint16 port() const { return mPort; }
    QString const& log() const { return mLog; }
    // Asks the service to stop (SIGTERM); true once it has ended by itself
    // with exit code 0.
    bool stop()
    {
        mProcess.terminate();
        return mProcess.waitForFinished(30000) && mProcess.exitStatus() == QProcess::NormalExit &&
               mProcess.exitCode() == 0;
    }

private:
    QProcess mProcess;
    quint16 mPort = 0;
    QString mLog;
};

inline bool addAccount(QTemporaryDir const& dir)
{
    QProcess account;
    account.start(program(), {QStringLiteral("account"), QStringLiteral("--accounts"),
                              dir.filePath(QStringLiteral("accounts")), QStringLiteral("--application"),
                              QStringLiteral("backup"), QStringLiteral("--user"), QStringLiteral("alice")});
    account.write((PASSWORD + QLatin1Char('\n') + KEY + QLatin1Char('\n')).toUtf8());
    account.closeWriteChannel();
    return account.waitForFinished(30000) && account.exitCode() == 0;
}

// Sends a formatted command over the socket and reads one reply.
struct Exchange {
    HttpResponseHeader header;
    QByteArray body;
};

inline bool exchange(QTcpSocket& socket, WsCmd& command, Exchange& out)
{
    quint64 size = 0;
    if (!command.format(size))
        return false;
    quint64 sent = 0;
    for (;;) {
        unsigned length = 0;
        char const* bytes = command.read(length);
        if (length == WsCmd::READ_ERROR)
            return false;
        if (length == 0)
            break;
        socket.write(bytes, length);
        sent += length;
    }
    if (sent != size)
        return false;
    QByteArray data;
    QDeadlineTimer deadline(30000);
    qsizetype end = -1;
    while ((end = HttpResponseHeader::headerEnd(data)) < 0) {
        if (deadline.hasExpired() || (!socket.waitForReadyRead(1000) && socket.state() != QAbstractSocket::ConnectedState))
            return false;
        data += socket.readAll();
    }
    out.header = HttpResponseHeader(data.left(end));
    if (!out.header.isValid())
        return false;
    data.remove(0, end);
    while (static_cast<quint64>(data.size()) < out.header.contentLength()) {
        if (deadline.hasExpired())
            return false;
        socket.waitForReadyRead(1000);
        data += socket.readAll();
    }
    out.body = data;
    return true;
}

inline std::unique_ptr<WsCmd> post(QString const& nameSpace, QString const& method, quint16 port)
{
    auto command = std::make_unique<WsCmd>();
    command->url(QStringLiteral("127.0.0.1:%1").arg(port));
    command->basePath(QStringLiteral("cloudbase"));
    command->nameSpace(nameSpace);
    command->method(method);
    command->request(QStringLiteral("POST"));
    return command;
}

inline int run(QTcpSocket& socket, WsCmd& command, WsRsp& reply)
{
    Exchange got;
    if (!exchange(socket, command, got) || got.header.statusCode() != 200 || !reply.setHeader(got.header) ||
        !reply.setString(got.body))
        return CloudCodes::eSendReceive;
    return nvnxResultCode(reply.xml());
}

// Logs in to the service over a new plain connection; the response code
// (eSendReceive when no reply came), the reply's error message in message.
inline int loginOnce(quint16 port, QString const& password, QString* message = nullptr)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000))
        return CloudCodes::eSendReceive;
    auto login = post(QStringLiteral("ws/Authentication"), QStringLiteral("Login"), port);
    login->addParam(QStringLiteral("appKey"), KEY);
    login->addParam(QStringLiteral("userName"), QStringLiteral("alice"));
    login->addParam(QStringLiteral("password"), password);
    WsRsp reply(WsRsp::eDataDestString);
    int const code = run(socket, *login, reply);
    if (message)
        reply.xml().getString(QStringLiteral("ErrorMessage"), *message);
    return code;
}

// The system's Python, which every user may run (the one first on root's
// path may lie where others cannot reach).
inline QString systemPython()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

// Runs a Python script of the tests' folder to its end, as the user uid when
// uid is not negative (the test must be root); its standard output.
inline QByteArray python(QString const& script, QStringList const& arguments, int uid = -1, int waitMs = 120000)
{
    QFile file(QStringLiteral(QUARN_SOURCE_DIR "/quarncloud/tests/") + script);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QProcess child;
    if (uid >= 0) {
        child.setChildProcessModifier([uid] {
            auto const id = static_cast<uid_t>(uid);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
                ::_exit(127);
        });
    }
    child.setWorkingDirectory(QStringLiteral("/"));
    child.start(uid >= 0 ? systemPython() : QStringLiteral("python3"),
                QStringList{QStringLiteral("-c"), QString::fromUtf8(file.readAll())} + arguments);
    if (!child.waitForFinished(waitMs)) {
        child.kill();
        child.waitForFinished();
    }
    return child.readAllStandardOutput() + child.readAllStandardError();
}

// Makes a self-signed certificate for 127.0.0.1 and its RSA key in dir
// ("cert.pem", "key.pem"), as the run script does; whether it was made.
inline bool makeCertificate(QString const& dir)
{
    QProcess make;
    make.setWorkingDirectory(dir);
    make.start(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"), QStringLiteral("cert.pem")});
    return make.waitForFinished(60000) && make.exitCode() == 0;
}

// The lines of a file.
inline QList<QByteArray> fileLines(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace quarncloudtest

#endif
