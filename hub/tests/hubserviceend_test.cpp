// The hub program starts its persistent services again however they end, and
// the system log says how each ended: a kill, or an end without a word, at
// level 4; an end in order, or one to be started again, at level 2. One
// record per service process, for all its contexts.

#include "test/support/hubnode.h"
#include "test/support/logkeeperstandin.h"
#include "test/support/processtree.h"

#include "baselibrary/context.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("ender@0006");
QString const GROUP = QStringLiteral("HubTest");
int const WAIT_MS = 60000;

QString hexOf(XmlList const& body)
{
    return QString::fromLatin1(body.toBinary().toHex());
}

// A body with one item, which the line program can carry.
QString someBody()
{
    XmlList body;
    body.set(QStringLiteral("Test"), true, XmlList::eSetModify);
    return hexOf(body);
}

// One way for a service to end, and the record it gets.
struct EndS {
    char const* name;
    char const* message;  // sent to the service; none: it is killed
    unsigned level;
    char const* text;
};

EndS const ENDS[] = {
    {"Killed", nullptr, 4, "Persistent process '%1s' has exited unexpectedly"},
    {"Dier", "HubTestServiceDie", 4, "Persistent process '%1s' has exited unexpectedly"},
    {"Quitter", "HubTestServiceQuit", 2, "Persistent process '%1s' has ended"},
    {"Renewer", "HubTestServiceRestart", 2, "Persistent process '%1s' has ended to be started again"},
};

class HubServiceEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mpoNode.reset(new HubNode(MACHINE, mDir.path() + QStringLiteral("/node"), QByteArray(64, 'e')));
        unsigned order = 1;
        for (EndS const& end : ENDS)
            mpoNode->addService(QString::fromLatin1(end.name), serviceScript(QString::fromLatin1(end.name)), order++);
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM))) << mpoNode->failure().toStdString();
        ASSERT_TRUE(mpoNode->attach(mWarden, QStringLiteral(QUARN_MSG_HELPER),
                                    {QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                                     QStringLiteral("NodeWarden"), QStringLiteral("--ready")}));
        ASSERT_GE(mWarden.waitFor([](QString const& line) {
            return line.startsWith(QStringLiteral("got NodeMgrRegisterNotifyMasterStatePost "));
        }),
                  0);
        XmlList state;
        state.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetModify);
        state.set(QStringLiteral("Master"), MACHINE, XmlList::eSetModify);
        mWarden.command(QStringLiteral("post %1 NodeMgrMasterStatePost %2")
                            .arg(static_cast<unsigned>(Quarn::MsgAddress::Logger))
                            .arg(hexOf(state)));
        ASSERT_TRUE(mKeeper.start(*mpoNode, QStringLiteral(QUARN_MSG_HELPER)));
        ASSERT_TRUE(mpoNode->attach(mWriter, QStringLiteral(QUARN_MSG_HELPER)));
        ASSERT_GE(mWriter.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); }), 0);
        ASSERT_TRUE(linked());
    }

    void TearDown() override
    {
        mWriter.finish(10000);
        mKeeper.stop();
        mWarden.finish(10000);
        if (mpoNode)
            mpoNode->stop();
    }

    // A persistent, named start-of-day service: the hub's test service under
    // a script of its own.
    QString serviceScript(QString const& name)
    {
        QString const path = mDir.path() + QStringLiteral("/") + name.toLower();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        unsigned const flags = Quarn::Context::ePersistent | Quarn::Context::eDoNotWaitAtStartOfDay;
        file.write("#!/bin/sh\nexport QUARN_CONTEXT_NAME='" + name.toUtf8() + "'\nexport QUARN_CONTEXT_GROUP='" +
                   GROUP.toUtf8() + "'\nexport QUARN_CONTEXT_TITLE='" + name.toUtf8() + " Title'\n" +
                   "export HUBTESTSERVICE_FLAGS=" + QByteArray::number(flags) + "\nexec '" +
                   QFile::encodeName(QStringLiteral(QUARN_HUB_TEST_SERVICE)) + "'\n");
        file.close();
        EXPECT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        return path;
    }

    // The hub's child that runs the service of that name; 0 when none.
    qint64 servicePid(QString const& name) const
    {
        QString const program = QFileInfo(QStringLiteral(QUARN_HUB_TEST_SERVICE)).fileName();
        for (qint64 const pid : processtree::childrenOf(mpoNode->hubPid(), program)) {
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (!processtree::ended(pid) && environ.open(QIODevice::ReadOnly) &&
                environ.readAll().split('\0').contains("QUARN_CONTEXT_NAME=" + name.toUtf8()))
                return pid;
        }
        return 0;
    }

    // A marker through the writer, as a context of the node writes a record.
    void marker(QString const& text)
    {
        XmlList body;
        body.set(QStringLiteral("Category"), QString::fromLatin1(LogKeeperStandIn::MARKER_CATEGORY), XmlList::eSetModify);
        body.set(QStringLiteral("Level"), 2u, XmlList::eSetModify);
        body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
        mWriter.command(QStringLiteral("post %1 LogKeeperLocalWriteLog %2")
                            .arg(static_cast<unsigned>(Quarn::MsgAddress::Logger))
                            .arg(hexOf(body)));
    }

    // Until the service answers the writer: it is attached and reachable.
    bool answers(QString const& name)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            int const from = static_cast<int>(mWriter.lines().size());
            mWriter.command(QStringLiteral("send - %1 %2 HubTestServiceIdentify - %3")
                                .arg(name, GROUP, someBody()));
            if (mWriter.waitFor([](QString const& line) {
                    return line.startsWith(QStringLiteral("got HubTestServiceIdentity "));
                }, 1000, from) >= 0)
                return true;
        }
        return false;
    }

    // Until the hub's logger hands records on as they come.
    bool linked()
    {
        QDeadlineTimer const deadline(WAIT_MS);
        for (int attempt = 1; !deadline.hasExpired(); ++attempt) {
            QString const text = QStringLiteral("linked %1").arg(attempt);
            marker(text);
            if (mKeeper.waitForMarker(text, 2000))
                return true;
        }
        return false;
    }

    QTemporaryDir mDir;
    std::unique_ptr<HubNode> mpoNode;
    HubLineProgram mWarden;
    HubLineProgram mWriter;
    LogKeeperStandIn mKeeper;
};

} // namespace

TEST_F(HubServiceEndTest, EveryEndIsStartedAgainAndLoggedAsWhatItIs)
{
    QMap<QString, qint64> first;
    for (EndS const& end : ENDS) {
        QString const name = QString::fromLatin1(end.name);
        ASSERT_TRUE(answers(name)) << end.name;
        first.insert(name, servicePid(name));
        ASSERT_NE(first.value(name), 0) << end.name;
    }
    for (EndS const& end : ENDS) {
        if (end.message == nullptr)
            ASSERT_EQ(::kill(static_cast<pid_t>(first.value(QString::fromLatin1(end.name))), SIGKILL), 0);
        else
            mWriter.command(QStringLiteral("send - %1 %2 %3 - %4")
                                .arg(QString::fromLatin1(end.name), GROUP, QString::fromLatin1(end.message),
                                     someBody()));
    }
    for (EndS const& end : ENDS) {
        QString const name = QString::fromLatin1(end.name);
        QDeadlineTimer const deadline(WAIT_MS);
        qint64 again = 0;
        while (((again = servicePid(name)) == 0 || again == first.value(name)) && !deadline.hasExpired())
            QThread::msleep(50);
        EXPECT_NE(again, 0) << end.name << " was not started again";
        EXPECT_NE(again, first.value(name)) << end.name << " was not started again";
    }
    marker(QStringLiteral("ends done"));
    ASSERT_TRUE(mKeeper.waitForMarker(QStringLiteral("ends done")));
    QList<LogEntryS> const records = mKeeper.entries(QStringLiteral("Hub"));
    for (EndS const& end : ENDS) {
        QString const title = QString::fromLatin1(end.name) + QStringLiteral(" Title");
        int count = 0;
        for (LogEntryS const& record : records) {
            if (record.mtValues.value(QStringLiteral("%1s")) != title)
                continue;
            ++count;
            EXPECT_EQ(record.msText, QString::fromLatin1(end.text)) << end.name;
            EXPECT_EQ(record.muiLevel, end.level) << end.name;
        }
        EXPECT_EQ(count, 1) << end.name << ": " << mKeeper.transcript();
    }
}
