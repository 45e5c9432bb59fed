#ifndef REPLICATION_COMMON_TESTS_REPTESTHUB_H
#define REPLICATION_COMMON_TESTS_REPTESTHUB_H

// The hub program for the tests of this folder: a home directory of the
// test's own (QUARN_HOME, QUARN_REGISTRY), a profile that names the hub's
// machine, and the hub on a free loopback port (QUARN_HUB_PORT), so that
// contexts of this process and of child processes attach to it.

#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"
#include "test/support/freeport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>

#include <sys/prctl.h>

// A child of the test that dies with it, so that a test that fails hard
// leaves no hub or helper behind.
inline void dieWithTest(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

class RepTestHub {
public:
    RepTestHub() = default;
    RepTestHub(RepTestHub const&) = delete;
    RepTestHub& operator=(RepTestHub const&) = delete;
    ~RepTestHub() { stop(); }

    // Makes the home and starts the hub as `machine`; false on failure.
    bool start(QString const& machine)
    {
        if (!mDir.isValid())
            return false;
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        mSavedPort = qgetenv("QUARN_HUB_PORT");
        mHome = mDir.filePath(QStringLiteral("home"));
        QString const registry = mDir.filePath(QStringLiteral("registry.cfg"));
        QFile file(registry);
        if (!QDir().mkpath(mHome) || !file.open(QIODevice::WriteOnly))
            return false;
        file.close();
        qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        Quarn::FixedPath::reset();
        if (!Quarn::FixedPath::initialize() || !QDir().mkpath(Quarn::FixedPath::config()))
            return false;

        Quarn::XmlList name;
        name.clear();
        name.set(QStringLiteral("Name"), machine, Quarn::XmlList::eSetModify);
        Quarn::XmlList profile;
        profile.clear();
        profile.set(QStringLiteral("Machine"), name, Quarn::XmlList::eSetModify);
        QFile profileFile(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"));
        if (!profileFile.open(QIODevice::WriteOnly) || profileFile.write(profile.toBinary()) < 0)
            return false;
        profileFile.close();
        // The link port is one the system picks: a hub on the default one
        // exits when another hub of the machine holds it.
        Quarn::XmlList hubConfig;
        hubConfig.clear();
        hubConfig.set(QStringLiteral("Port Id"), 0u, Quarn::XmlList::eSetModify);
        QFile hubFile(Quarn::FixedPath::config() + QStringLiteral("/hub.cfg"));
        if (!hubFile.open(QIODevice::WriteOnly) || hubFile.write(hubConfig.toBinary()) < 0)
            return false;
        hubFile.close();

        unsigned const port = freeListenPort();
        if (port == 0)
            return false;
        qputenv("QUARN_HUB_PORT", QByteArray::number(port));
        mHub.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        mHub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dieWithTest(mHub);
        mHub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
        if (!mHub.waitForStarted(30000))
            return false;
        Quarn::MsgHandlerAttached::setHubPort(port);
        mStarted = true;
        return true;
    }

    void stop()
    {
        if (!mStarted)
            return;
        mStarted = false;
        if (mHub.state() != QProcess::NotRunning) {
            mHub.terminate();
            if (!mHub.waitForFinished(30000)) {
                mHub.kill();
                mHub.waitForFinished(30000);
            }
        }
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
        restore("QUARN_HUB_PORT", mSavedPort);
    }

    QString const& home() const { return mHome; }
    QString path(QString const& name) const { return mDir.filePath(name); }

private:
    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QTemporaryDir mDir;
    QString mHome;
    QProcess mHub;
    bool mStarted = false;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    QByteArray mSavedPort;
};

#endif
