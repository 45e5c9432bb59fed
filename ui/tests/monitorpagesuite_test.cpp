// The Monitor page in-process on a one-node suite with the real monitoring
// programs: the node manager, node metrics, the central director (which
// starts the local director), and the real distributor feeding two stores of
// the stand-in repository. The page's messages travel through the node's
// test console context.

#include "ui/dataflowtab.h"
#include "ui/mimicarea.h"
#include "ui/monitordf.h"
#include "ui/resyncvalidatedialog.h"
#include "ui/tests/consoletest.h"

#include "replication/distributor/tests/distributortestnode.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>

namespace {

int const WAIT_MS = 60000;
unsigned const RULE_SET = 3;

bool pumpUntil(std::function<bool()> const& met, int milliseconds = WAIT_MS)
{
    QDeadlineTimer const deadline(milliseconds);
    while (!met()) {
        if (deadline.hasExpired())
            return false;
        Quarn::Msg::wait(0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

bool copyTree(QString const& from, QString const& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const file = it.next();
        QString const target = to + file.mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        if (!QFile::copy(file, target))
            return false;
    }
    return true;
}

QString const SECOND_SOURCE = QStringLiteral("hostq@0008");

// A second replay stream beside the first, from another source through
// this node, so that the distributor feeds two stores.
bool addSecondStore(unsigned ruleSet)
{
    QString const path = Quarn::FixedPath::rules(ruleSet) + QStringLiteral("/replayrules.cfg");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Quarn::XmlList replays;
    replays.fromBinary(file.readAll());
    file.close();
    Quarn::XmlList stream;
    if (!replays.get(stream, QStringLiteral("ReplayStream")))
        return false;
    Quarn::XmlList second = stream;
    second.set(QStringLiteral("ReplayId"), 43u, Quarn::XmlList::eSetModify);
    Quarn::XmlList source = HubNode::emptyList();
    source.set(QStringLiteral("Name"), SECOND_SOURCE, Quarn::XmlList::eSetCreate);
    source.set(QStringLiteral("OsType"), 3u, Quarn::XmlList::eSetCreate);
    second.set(QStringLiteral("SourceMachine"), source, Quarn::XmlList::eSetModify);
    Quarn::XmlList rule = HubNode::emptyList();
    rule.set(QStringLiteral("FirstRule"), 1u, Quarn::XmlList::eSetCreate);
    rule.set(QStringLiteral("DataOp"), 2u, Quarn::XmlList::eSetCreate);
    Quarn::XmlList policies = HubNode::emptyList();
    policies.set(QStringLiteral("Documents"), rule, Quarn::XmlList::eSetCreate);
    second.set(QStringLiteral("Policies"), policies, Quarn::XmlList::eSetModify);
    Quarn::XmlList store = HubNode::emptyList();
    store.set(QStringLiteral("StoreName"), QStringLiteral("Second store"), Quarn::XmlList::eSetCreate);
    store.set(QStringLiteral("Target"), QStringLiteral("/store/43"), Quarn::XmlList::eSetCreate);
    second.set(QStringLiteral("Repository"), store, Quarn::XmlList::eSetModify);
    replays.set(QStringLiteral("ReplayStream"), second, Quarn::XmlList::eSetCreate);
    return DistributorTestNode::writeFile(path, replays.toBinary());
}

QByteArray nodeText(int id, char const* type, QString const& name, int x, int y, QByteArray const& inner = {})
{
    return QByteArray("<Node type=\"") + type + "\" name=\"" + name.toUtf8() + "\"><Id value=\"" +
           QByteArray::number(id) + "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) +
           "\"/><Icon name=\"server-node.png\"/>" + inner + "</Node>";
}

class MonitorPageSuiteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1));
        ASSERT_TRUE(addSecondStore(RULE_SET));
        moNode.setActiveRules(RULE_SET);
        moNode.beOwnMaster();
        HubNode& hub = moNode.node();
        hub.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_PROGRAM), 2);
        hub.addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 3);
        hub.addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
        ASSERT_TRUE(copyTree(QStringLiteral(QUARN_GUI_RESOURCES), moNode.home() + QStringLiteral("/resources/gui")));
        QByteArray const flow = "<root><CanvasSize x=\"900\" y=\"500\"/><Section id=\"One\">" +
                                nodeText(12, "ResourceNode", MACHINE, 100, 100) + "</Section><Section id=\"Two\">" +
                                nodeText(14, "ResourceNode", MACHINE, 100, 100) + "</Section></root>";
        QString const distributed = Quarn::FixedPath::uiSaves() + QStringLiteral("/distributed");
        ASSERT_TRUE(QDir().mkpath(distributed));
        ASSERT_TRUE(DistributorTestNode::writeFile(distributed + QStringLiteral("/dataflow.dfl"), flow));
        ASSERT_TRUE(moNode.start(true, false));
        ASSERT_TRUE(moNode.startRepository());
        ASSERT_TRUE(moNode.startDistributor() && moNode.waitDistributorReady());
        ASSERT_TRUE(pumpUntil([&] {
            QStringList const lines =
                DistributorTestNode::readLines(moNode.home() + QStringLiteral("/repository_helper.log"));
            return lines.contains(QStringLiteral("receiving ") + MACHINE) &&
                   lines.contains(QStringLiteral("receiving ") + SECOND_SOURCE);
        }));
    }

    void TearDown() override
    {
        mpoPage.reset();
        moNode.stop();
    }

    QString const MACHINE = DistributorTestNode::MACHINE;
    DistributorTestNode moNode;
    std::unique_ptr<MonitorDataFlow> mpoPage;
};

MimicArea::NodeDetailsPtr detailsOf(MimicArea const& mimic, QString const& node, unsigned id)
{
    return mimic.nodeDetailsMap().value(node).value(id);
}

} // namespace

void prepareConsoleTests() {}

TEST_F(MonitorPageSuiteTest, TheNodesBadgesGoLiveAndItsDistributorTakesTheCommands)
{
    Quarn::FixedPath::reset();
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    mpoPage = std::make_unique<MonitorDataFlow>(nullptr);
    MimicArea* const mimic = mpoPage->mimic();
    mimic->resize(900, 500);
    ASSERT_EQ(mpoPage->sectionTabs()->count(), 2);

    // Entering the page: one iconic request with both graph ids; the
    // director confirms and the node's state reaches the mimic.
    QSignalSpy handled(mimic, &MimicArea::handledIconicStat);
    mpoPage->startMonitoring();
    ASSERT_TRUE(pumpUntil([&] {
        MimicArea::NodeDetailsPtr const d = detailsOf(*mimic, MACHINE, 12);
        return d && d->miState != 0;
    })) << "no running state reached the mimic";
    EXPECT_EQ(mimic->nodeDetailsMap().value(MACHINE).keys().size(), 2);
    QString const iconicKey = MACHINE + QStringLiteral("-Iconic");
    EXPECT_EQ(mimic->requestMap().keys(iconicKey).size(), 1);
    EXPECT_EQ(QColor(mimic->grab().toImage().pixel(101, 101)), QColor(Qt::white));

    // "Stop Data Capture" reaches the distributor (which has no capture
    // driver here to stop: it logs the request); "Stop Distribution" shows
    // in the next iconic feed as the stopped badge, on the section tab, and
    // the node's menu then offers "Start Distribution".
    // The menus the mimic opens are closed again at once.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* const popup = QApplication::activePopupWidget())
            popup->close();
    });
    closer.start(10);
    MimicArea& commands = *mimic;
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(110, 110), QPointF(110, 110), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&commands, &right);
    ASSERT_EQ(commands.clickedNode(), MACHINE);
    EXPECT_TRUE(commands.menuAction(QStringLiteral("Stop Distribution"))->isVisible());
    EXPECT_FALSE(commands.menuAction(QStringLiteral("Start Distribution"))->isVisible());
    commands.menuAction(QStringLiteral("Stop Data Capture"))->trigger();
    EXPECT_TRUE(moNode.logKeeper().waitFor(QStringLiteral("User has requested to stop the data change agent")));
    commands.menuAction(QStringLiteral("Stop Distribution"))->trigger();
    ASSERT_TRUE(pumpUntil([&] {
        return detailsOf(*mimic, MACHINE, 12)->miPaused != 0 && detailsOf(*mimic, MACHINE, 14)->miPaused != 0;
    })) << "the page's mimic never saw the stopped-distribution badge: paused "
        << detailsOf(*mimic, MACHINE, 12)->miPaused << " and " << detailsOf(*mimic, MACHINE, 14)->miPaused
        << ", the distributor logged the request " << moNode.logKeeper().matching(
               QStringLiteral("User has requested to stop distributing replication data")).size()
        << " and the stop " << moNode.logKeeper().matching(QStringLiteral("Distribution stopped")).size() << " times";
    // Both sections show the node; besides the paused badge it may carry
    // others of its own (its log, its rules).
    auto shown = [&](int tab) {
        IconInfoPtr const info = mpoPage->tabBadges(tab);
        return int(info->mbLogBadge) + int(info->mbRulesBadge) + int(info->mbNeedsResyncBadge) +
               int(info->mbAsyncBadge) + int(info->mbPausedBadge) + int(info->mbStoppedBadge);
    };
    for (int tab : {0, 1}) {
        EXPECT_TRUE(mpoPage->tabBadges(tab)->mbPausedBadge) << tab;
        EXPECT_EQ(mpoPage->sectionTabs()->tabIcons(tab).size(), shown(tab)) << tab;
    }
    QCoreApplication::sendEvent(&commands, &right);
    EXPECT_TRUE(commands.menuAction(QStringLiteral("Start Distribution"))->isVisible());
    EXPECT_FALSE(commands.menuAction(QStringLiteral("Stop Distribution"))->isVisible());
    commands.menuAction(QStringLiteral("Start Distribution"))->trigger();
    ASSERT_TRUE(pumpUntil([&] {
        return detailsOf(*mimic, MACHINE, 12)->miPaused == 0 && detailsOf(*mimic, MACHINE, 14)->miPaused == 0;
    }));
    EXPECT_FALSE(mpoPage->tabBadges(0)->mbPausedBadge);
    EXPECT_EQ(mpoPage->sectionTabs()->tabIcons(0).size(), shown(0));

    // "Request Resynchronization": the distributor's two stores in the
    // dialog; choosing both and Yes sends two resynchronisations, which the
    // distributor logs.
    QStringList titles;
    int rows = 0;
    ModalAnswerer answerer([&](QWidget* modal) {
        if (auto* const dialog = qobject_cast<ResyncValidateDialog*>(modal)) {
            titles << dialog->windowTitle();
            rows = dialog->table()->rowCount();
            dialog->table()->selectAll();
            // Clicked once the answerer has returned: the question the click
            // opens must find the answerer ready.
            QTimer::singleShot(0, dialog->sendButton(), &QPushButton::click);
            return true;
        }
        if (auto* const box = qobject_cast<QMessageBox*>(modal)) {
            titles << box->windowTitle();
            QTimer::singleShot(0, box->button(QMessageBox::Yes), &QAbstractButton::click);
            return true;
        }
        return false;
    });
    commands.menuAction(QStringLiteral("Request Resynchronization"))->trigger();
    ASSERT_TRUE(pumpUntil([&] { return titles.size() >= 2; })) << titles.join(u',').toStdString();
    EXPECT_EQ(titles[0], QStringLiteral("Resynchronize paths for hostp"));
    EXPECT_EQ(titles[1], QStringLiteral("Confirm Request"));
    EXPECT_EQ(rows, 2);
    ASSERT_TRUE(pumpUntil([&] {
        return moNode.logKeeper().matching(QStringLiteral("User has requested a resynchronization of hostp")).size() == 1 &&
               moNode.logKeeper().matching(QStringLiteral("User has requested a resynchronization of hostq")).size() == 1;
    }));

    // Leaving the page cancels every request; the director sends nothing
    // more, even when the node's badges change after it.
    mpoPage->stopMonitoring();
    EXPECT_TRUE(mimic->requestMap().isEmpty());
    EXPECT_TRUE(mimic->nodeDetailsMap().isEmpty());
    // A one-off question to the director, asked after the page's cancels,
    // is taken after them, and its answer comes behind every feed the
    // director sent before: once it is here, the director holds none of the
    // page's requests and nothing it sent for them is still on its way.
    int feeds = 0;
    bool answered = false;
    Quarn::ManageMsgHandlers counter;
    counter.add(QLatin1String(StatReply::MONITOR_STAT_VALUE_FEED),
                Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&](Quarn::Msg const& msg) {
                    if (msg.get(QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM), QString())
                            .startsWith(QLatin1String(StatReply::ONE_OFF_REQUEST_ID)))
                        answered = true;
                    else if (answered)
                        ++feeds;
                    return Quarn::eMsgResultNotHandled;
                })));
    Quarn::XmlList question = HubNode::emptyList();
    question.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), MACHINE, Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(QLatin1String(StatReply::CENTRAL_DIRECTOR_NAME), QLatin1String(StatReply::STATS_GROUP)),
               QLatin1String(StatReply::MONITOR_STAT_ICONIC_ONE_OFF), question)
        .send(true);
    ASSERT_TRUE(pumpUntil([&] { return answered; })) << "the director never answered the one-off question";
    Quarn::Msg(Quarn::MsgAddress(QStringLiteral("Distributor"), QStringLiteral("Distributor")),
               QStringLiteral("DistributorPauseReplication"), HubNode::emptyList())
        .send(true);
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Distribution stopped"), 2));
    pumpUntil([] { return false; }, 3000);
    EXPECT_EQ(feeds, 0);
    EXPECT_EQ(handled.count() > 0, true);
}
