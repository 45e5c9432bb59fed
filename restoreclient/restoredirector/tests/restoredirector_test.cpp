// The restore director over a real hub, with the test as the console: a job
// whose master is never found still ends with a final status. A line
// program stands in for the node manager: it tells the hub's logger of the
// master, so that system-log entries reach the stand-in log keeper, and
// tells the director only what a case says. The director's time-out is set
// small in the node's restore.cfg so that the wait is short.

#include "test/support/hubnode.h"
#include "test/support/logkeeperstandin.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/processcreate.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("alone@0001");
unsigned const TIMEOUT_SECONDS = 2;
int const WAIT_MS = 30000;
// The hub's logger, as a well-known thread of the hub.
unsigned const HUB_LOGGER = 8;

QString hex(XmlList const& list) { return QString::fromLatin1(list.toBinary().toHex()); }

// The node manager's word on the master.
XmlList masterState(bool authorized)
{
    XmlList state = HubNode::emptyList();
    state.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetModify);
    state.set(QStringLiteral("Master"), MACHINE, XmlList::eSetModify);
    state.set(QStringLiteral("Authorized"), authorized, XmlList::eSetModify);
    return state;
}

// One hub for the whole program: a process attaches to one hub.
struct SuiteS {
    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    HubLineProgram moWarden;
    LogKeeperStandIn moLogKeeper;
    std::unique_ptr<Quarn::Context> mpoConsole;
    bool mbUp = false;

    bool start()
    {
        if (!moDir.isValid())
            return false;
        mpoNode = std::make_unique<HubNode>(MACHINE, moDir.path(), QByteArray(64, 'a'));
        mpoNode->setMasterProfile(MACHINE);
        XmlList restore = HubNode::emptyList();
        restore.set(QStringLiteral("RestoreTimeout"), TIMEOUT_SECONDS, XmlList::eSetModify);
        mpoNode->addConfig(QStringLiteral("restore.cfg"), restore);
        mpoNode->addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
        if (!mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)))
            return false;
        QProcessEnvironment const environment = mpoNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(mpoNode->routerPort());
        if (!mpoNode->attach(moWarden, QStringLiteral(QUARN_MSG_HELPER),
                             {QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                              QStringLiteral("NodeWarden"), QStringLiteral("--ready")}) ||
            moWarden.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                             WAIT_MS) < 0)
            return false;
        // The hub's logger takes the master's name whether or not this node
        // is admitted; the director does not.
        moWarden.command(QStringLiteral("post %1 NodeMgrMasterStatePost %2").arg(HUB_LOGGER).arg(hex(masterState(false))));
        if (!moLogKeeper.start(*mpoNode, QStringLiteral(QUARN_MSG_HELPER)))
            return false;
        mpoConsole = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                      Quarn::Context::eDoNotWaitAtStartOfDay,
                                                      QStringLiteral("Test Console"));
        return bool(*mpoConsole) && moLogKeeper.waitUntilLinked();
    }

    ~SuiteS()
    {
        mpoConsole.reset();
        moLogKeeper.stop();
        moWarden.finish(5000);
        moWarden.kill();
        if (mpoNode)
            mpoNode->stop();
    }
};

SuiteS* gSuite = nullptr;

class RestoreDirectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gSuite = new SuiteS;
        gSuite->mbUp = gSuite->start();
    }
    static void TearDownTestSuite()
    {
        delete gSuite;
        gSuite = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(gSuite != nullptr && gSuite->mbUp); }
};

} // namespace

// Settings came, but no master is known within the time-out, whether the
// node manager never answers or names a master that has not admitted this
// node: the console gets the final status 20 with the job's cookie, after
// about the time-out and well before a second one, and the system log says
// why, at level 4, with the director's machine as the restore's instigator.
TEST_F(RestoreDirectorTest, NoMasterEndsTheJobWithTwentyWithinTheTimeOut)
{
    struct CaseS {
        char const* name;
        bool answered;
    } const cases[] = {{"silent", false}, {"not admitted", true}};
    HubLineProgram& warden = gSuite->moWarden;
    for (CaseS const& one : cases) {
        gSuite->moLogKeeper.clear();
        warden.drain();
        int const from = static_cast<int>(warden.lines().size());
        Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
        ASSERT_TRUE(bool(director)) << one.name;
        XmlList settings;
        settings.set(QStringLiteral("rrMachine"), MACHINE, XmlList::eSetModify);
        settings.set(QStringLiteral("rrDestination"), gSuite->moDir.path() + QStringLiteral("/out"),
                     XmlList::eSetModify);
        Msg job(director.address(), QStringLiteral("rrSettings"), settings);
        QString const cookie = QStringLiteral("job ") + QString::fromLatin1(one.name);
        job.setCookie(cookie);
        QElapsedTimer elapsed;
        elapsed.start();
        ASSERT_TRUE(job.send(true)) << one.name;
        // The director asks the node manager about the master.
        ASSERT_GE(warden.waitFor(
                      [](QString const& line) {
                          return line.startsWith(QStringLiteral("got NodeMgrRegisterNotifyMasterStatePost "));
                      },
                      WAIT_MS, from),
                  0)
            << one.name;
        if (one.answered)
            warden.command(QStringLiteral("sendto %1 NodeMgrMasterStatePost - %2")
                               .arg(hex(director.address().toXml()), hex(masterState(false))));
        Msg status;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!status.isValid() && !deadline.hasExpired()) {
            Msg const got = Msg::wait(QStringList{QStringLiteral("rrStatusUpdate"), QStringLiteral("rrProgress")}, 1);
            if (got.isValid() && got.source() == director.address())
                status = got;
        }
        ASSERT_TRUE(status.isValid()) << one.name;
        EXPECT_EQ(status.name(), QStringLiteral("rrStatusUpdate")) << one.name;
        EXPECT_EQ(status.get(QStringLiteral("rrStatus"), -1), 20) << one.name;
        EXPECT_EQ(status.getCookie(), cookie) << one.name;
        // The wait for the master counts in whole seconds: once a post has
        // come, what is left of the time-out is rounded down.
        EXPECT_GE(elapsed.elapsed(), qint64(TIMEOUT_SECONDS - 1) * 1000 - 100) << one.name;
        EXPECT_LT(elapsed.elapsed(), qint64(TIMEOUT_SECONDS) * 2000) << one.name;

        QList<LogEntryS> entries;
        QDeadlineTimer const logged(WAIT_MS);
        while (entries.isEmpty() && !logged.hasExpired()) {
            for (LogEntryS const& entry : gSuite->moLogKeeper.entries(QStringLiteral("Restore")))
                if (entry.msText == QLatin1String("Could not restore data as the master could not be found"))
                    entries.append(entry);
            if (entries.isEmpty())
                QThread::msleep(20);
        }
        ASSERT_EQ(entries.size(), 1) << one.name << "\n" << gSuite->moLogKeeper.transcript();
        EXPECT_EQ(entries.front().muiLevel, 4u) << one.name;
        EXPECT_EQ(entries.front().mtTags.value(QStringLiteral("RestoreInstigator")), MACHINE) << one.name;
    }
}

// A director that gets no settings within the time-out ends by itself and
// tells the console nothing.
TEST_F(RestoreDirectorTest, NoSettingsWithinTheTimeOutEndsTheDirectorSilently)
{
    Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
    ASSERT_TRUE(bool(director));
    QElapsedTimer elapsed;
    elapsed.start();
    XmlList watched;
    watched.set(QStringLiteral("Address"), director.address().toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watched).send(true);
    Msg exited;
    QDeadlineTimer const deadline(WAIT_MS);
    while (!exited.isValid() && !deadline.hasExpired()) {
        Msg const got = Msg::wait(QStringList{QStringLiteral("HubRtrProcessExitedPost"), QStringLiteral("rrStatusUpdate"),
                                              QStringLiteral("rrProgress")},
                                  1);
        ASSERT_FALSE(got.isValid() && got.source() == director.address()) << got.name().toStdString();
        if (got.isValid() && got.name() == QStringLiteral("HubRtrProcessExitedPost") &&
            MsgAddress(got.getXmlList(nullptr, QStringLiteral("Address"))) == director.address())
            exited = got;
    }
    ASSERT_TRUE(exited.isValid());
    EXPECT_GE(elapsed.elapsed(), qint64(TIMEOUT_SECONDS - 1) * 1000);
    EXPECT_LT(elapsed.elapsed(), qint64(TIMEOUT_SECONDS) * 2000);
}
