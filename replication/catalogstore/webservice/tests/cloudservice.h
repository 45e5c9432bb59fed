#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_TESTS_CLOUDSERVICE_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_TESTS_CLOUDSERVICE_H

// One quarncloud child over a temporary root with one account, stopped with
// its owner; and the cloud configuration that reaches it. For the tests of
// the programs that stand on the cloud session. QUARNCLOUD_PROGRAM and
// QUARN_SOURCE_DIR come from the test's build.
//
// A service started without a certificate speaks plain HTTP, which the
// client reaches only where the administrator allows plain HTTP on loopback:
// the service sets that in the cloud.cfg of the configuration directory of
// its owner's home (as an administrator would), one with a certificate
// clears it.

#include "replication/catalogstore/webservice/cloudcomm.h"

#include "baselibrary/config.h"
#include "baselibrary/xmllist.h"
#include "test/support/freeport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace cloudtest {

inline QString const PASSWORD = QStringLiteral("Pw-7y&Zq=Secret");
inline QString const APP_KEY = QStringLiteral("AppKey-5531-Secret");
inline QString const USER = QStringLiteral("alice");
inline QString const APPLICATION = QStringLiteral("Backup");
inline int const WAIT_MS = 60000;

inline Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

// The configuration list of a cloud ("Provider", "Address", "Authorization").
inline Quarn::XmlList configuration(quint16 port, QString const& password = PASSWORD,
                                    QString const& provider = QStringLiteral("nirvanix"))
{
    Quarn::XmlList address = emptyList();
    address.set(QStringLiteral("Application"), APPLICATION, Quarn::XmlList::eSetModify);
    address.set(QStringLiteral("Url"), QStringLiteral("127.0.0.1"), Quarn::XmlList::eSetModify);
    address.set(QStringLiteral("Port"), QString::number(port), Quarn::XmlList::eSetModify);
    address.set(QStringLiteral("BasePath"), QStringLiteral("base"), Quarn::XmlList::eSetModify);
    Quarn::XmlList authorization = emptyList();
    authorization.set(QStringLiteral("Username"), USER, Quarn::XmlList::eSetModify);
    authorization.set(QStringLiteral("Password"), password, Quarn::XmlList::eSetModify);
    authorization.set(QStringLiteral("AppKey"), APP_KEY, Quarn::XmlList::eSetModify);
    Quarn::XmlList config = emptyList();
    config.set(QStringLiteral("Provider"), provider, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("Address"), address, Quarn::XmlList::eSetModify);
    config.set(QStringLiteral("Authorization"), authorization, Quarn::XmlList::eSetModify);
    return config;
}

// Allows or forbids plain HTTP to loopback cloud addresses in the home's
// cloud.cfg; whether that was saved.
inline bool allowPlainHttp(bool allowed)
{
    Quarn::ConfigLocal config(QStringLiteral("cloud.cfg"));
    config.set(CloudComm::PLAIN_HTTP_SETTING, allowed, Quarn::XmlList::eSetModify);
    return config.save();
}

// A cloud.cfg list for a node's home, before its first start, with plain
// HTTP to loopback allowed.
inline Quarn::XmlList allowingPlainHttp(Quarn::XmlList config)
{
    config.set(CloudComm::PLAIN_HTTP_SETTING, true, Quarn::XmlList::eSetModify);
    return config;
}

// Adds an account of USER for `application` to the accounts file, as an
// administrator does before the service starts; whether the tool succeeded.
inline bool writeAccount(QString const& accounts, QString const& application = APPLICATION,
                         QString const& key = APP_KEY)
{
    QProcess account;
    account.start(QStringLiteral(QUARNCLOUD_PROGRAM),
                  {QStringLiteral("account"), QStringLiteral("--accounts"), accounts, QStringLiteral("--application"),
                   application, QStringLiteral("--user"), USER});
    account.write((PASSWORD + QLatin1Char('\n') + key + QLatin1Char('\n')).toUtf8());
    account.closeWriteChannel();
    return account.waitForFinished(WAIT_MS) && account.exitStatus() == QProcess::NormalExit &&
           account.exitCode() == 0;
}

class CloudService {
public:
    // extra: further arguments of the service.
    explicit CloudService(QString const& dir, QStringList const& extra = {})
    {
        allowPlainHttp(!extra.contains(QStringLiteral("--cert")));
        QDir().mkpath(dir + QStringLiteral("/root"));
        writeAccount(dir + QStringLiteral("/accounts"));
        mDir = dir;
        mExtra = extra;
        // A port below the range of outgoing connections, so that a stopped
        // service can have it back.
        run(static_cast<quint16>(freeListenPort()));
        mRoot = dir + QStringLiteral("/root/") + APPLICATION + QLatin1Char('/') + USER;
    }
    ~CloudService() { stop(); }

    // Ends the service; its root and accounts stay.
    void stop()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.terminate();
        if (!mProcess.waitForFinished(10000))
            mProcess.kill();
        mProcess.waitForFinished(10000);
    }

    // Starts the stopped service again on the port it had.
    bool restart()
    {
        stop();
        quint16 const port = mPort;
        return run(port) && mPort == port;
    }

    bool running() const { return mProcess.state() == QProcess::Running; }
    CloudService(CloudService const&) = delete;
    CloudService& operator=(CloudService const&) = delete;

    quint16 port() const { return mPort; }
    // Where the service keeps the account's objects.
    QString const& root() const { return mRoot; }

private:
    // Starts the service on that port and reads the port it took.
    bool run(quint16 port)
    {
        QString const portFile = mDir + QStringLiteral("/port");
        QFile::remove(portFile);
        mPort = 0;
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(QStringLiteral(QUARNCLOUD_PROGRAM),
                       QStringList{QStringLiteral("--root"), mDir + QStringLiteral("/root"), QStringLiteral("--accounts"),
                                   mDir + QStringLiteral("/accounts"), QStringLiteral("--commands"),
                                   QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QStringLiteral("--port"),
                                   QString::number(port), QStringLiteral("--port-file"), portFile,
                                   QStringLiteral("--log"), mDir + QStringLiteral("/cloud.log")} +
                           mExtra);
        QDeadlineTimer deadline(WAIT_MS);
        while (!QFile::exists(portFile) && !deadline.hasExpired() && mProcess.state() != QProcess::NotRunning)
            mProcess.waitForFinished(20);
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly))
            mPort = static_cast<quint16>(file.readAll().trimmed().toUInt());
        return mPort != 0;
    }

    QProcess mProcess;
    QString mDir;
    QStringList mExtra;
    quint16 mPort = 0;
    QString mRoot;
};

} // namespace cloudtest

#endif
