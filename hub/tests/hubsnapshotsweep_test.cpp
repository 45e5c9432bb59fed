#include "hubtesthome.h"

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/xmllist.h"
#include "test/support/freeport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>

namespace {

// A snapshot set left by a helper that was killed is released when the hub
// program starts; the set of a helper that still runs is left alone.
class HubSnapshotSweepTest : public HubHomeTest {};

} // namespace

TEST_F(HubSnapshotSweepTest, HubStartReleasesSetsOfEndedHelpers)
{
    QProcess ended;
    ended.start(QStringLiteral("/bin/true"), QStringList());
    ASSERT_TRUE(ended.waitForFinished(30000));
    QString const root = Quarn::FixedPath::runtime() + QStringLiteral("/snapshots");
    QString const abandoned = root + QStringLiteral("/set-%1-0000abcd").arg(ended.processId());
    QString const living = root + QStringLiteral("/set-%1-0000abcd").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(QDir().mkpath(abandoned + QStringLiteral("/D")));
    ASSERT_TRUE(QDir().mkpath(living));

    Quarn::XmlList machine = emptyList();
    machine.set(QStringLiteral("Name"), QStringLiteral("beta@0002"), Quarn::XmlList::eSetModify);
    Quarn::XmlList profile = emptyList();
    profile.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
    writeConfig(QStringLiteral("profile.cfg"), profile);
    // The link port is one the system picks: a hub on the default one exits
    // when another hub of the machine holds it.
    Quarn::XmlList hubConfig = emptyList();
    hubConfig.set(QStringLiteral("Port Id"), 0u, Quarn::XmlList::eSetModify);
    writeConfig(QStringLiteral("hub.cfg"), hubConfig);
    unsigned const port = freeListenPort();
    ASSERT_NE(port, 0u);
    QProcess hub;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(port));
    hub.setProcessEnvironment(environment);
    hub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hub.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringList());
    ASSERT_TRUE(hub.waitForStarted(30000));

    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (QDir(abandoned).exists() && std::chrono::steady_clock::now() < end)
        QThread::msleep(20);
    EXPECT_FALSE(QDir(abandoned).exists());
    EXPECT_TRUE(QDir(living).exists());

    hub.terminate();
    if (!hub.waitForFinished(30000)) {
        hub.kill();
        hub.waitForFinished(30000);
    }
}
