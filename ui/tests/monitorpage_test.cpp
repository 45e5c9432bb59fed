// The Monitor page in-process on a scratch suite: stand-ins for the central
// director and for a node's distributor (and an impostor beside them) are
// contexts of the suite's hub that the test drives by lines, so that the
// mimic's requests, confirmations, feeds, cancels and commands travel over
// the real hub. Painting is probed on grabbed images.

#include "ui/dataflowtab.h"
#include "ui/definearea.h"
#include "ui/glowlist.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"
#include "ui/mimicarea.h"
#include "ui/monitorattributearea.h"
#include "ui/monitordf.h"
#include "ui/resyncvalidatedialog.h"
#include "ui/uipaths.h"
#include "ui/workspacegraph.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/consolesuite.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <memory>

using Quarn::XmlList;

namespace {

// These four paths come from build macros. QStringLiteral needs a string literal, so each macro
// has to expand to quoted text; a bare path does not compile.
QString const HUB = QStringLiteral(QUARN_HUB_PROGRAM);
QString const NODEWARDEN = QStringLiteral(QUARN_NODEWARDEN_PROGRAM);
QString const MSG_HELPER = QStringLiteral(QUARN_MSG_HELPER);
QString const RESOURCES = QStringLiteral(QUARN_GUI_RESOURCES);
QString const PAGE_NAME = QStringLiteral("MonitorPageTest");
QString const PAGE_GROUP = QStringLiteral("Test");
// An upper bound, not a delay: pumpUntil() returns as soon as its condition holds. A test whose
// expected message does not come therefore takes a full minute before it fails.
int const WAIT_MS = 60000;

// Shared by the tests of this program. They are pointers because nothing here can be built before
// SuiteEnvironment::SetUp() runs, and because TearDown() has to release them in a chosen order
// rather than leave that to static destruction.
std::unique_ptr<QTemporaryDir> gpoDirectory;
std::unique_ptr<ConsoleSuite> gpoSuite;
std::unique_ptr<Quarn::Context> gpoContext;
class StandIn;
std::unique_ptr<StandIn> gpoDirector;
std::unique_ptr<StandIn> gpoImpostor;
std::unique_ptr<StandIn> gpoDistributor;
bool startStandIns();

class SuiteEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gpoDirectory = std::make_unique<QTemporaryDir>();
        gpoSuite = std::make_unique<ConsoleSuite>(gpoDirectory->path() + QStringLiteral("/suite"), RESOURCES);
        gpoSuite->enterEnvironment();
        ASSERT_TRUE(gpoSuite->start(HUB, NODEWARDEN));
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        gpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0,
                                                      QStringLiteral("monitorpage_tests"), PAGE_NAME, PAGE_GROUP);
        ASSERT_TRUE(static_cast<bool>(*gpoContext))
            << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
        ASSERT_TRUE(startStandIns());
    }

    void TearDown() override
    {
        // The reverse of the set-up. The attached programs and the page's context go while the hub
        // still runs, then the suite ends. The directory is last because QTemporaryDir deletes its
        // contents when destroyed, and the suite lives inside it.
        gpoDirector.reset();
        gpoImpostor.reset();
        gpoDistributor.reset();
        gpoContext.reset();
        gpoSuite.reset();
        gpoDirectory.reset();
    }
};

QString hex(XmlList const& body)
{
    return QString::fromLatin1(body.toBinary().toHex());
}

XmlList bodyOf(QString const& line)
{
    // A received line reads "got", name, a field not used here, cookie, body, counted from 0. The
    // body is field 4 and the cookie field 3. A shorter line makes section() return an empty
    // string.
    XmlList body;
    body.fromBinary(QByteArray::fromHex(line.section(QLatin1Char(' '), 4, 4).toLatin1()));
    return body;
}

QString textOf(XmlList const& list, QString const& name)
{
    // The result of get() is not looked at. An item that is absent shows up when the caller
    // compares the text with what it expected.
    QString text;
    list.get(text, name);
    return text;
}

bool isGot(QString const& line, QString const& name)
{
    // The blank after the name makes the match exact: without it "DistribListStores" would also
    // match a line for "DistribListStoresReply".
    return line.startsWith(QStringLiteral("got ") + name + QLatin1Char(' '));
}

// Dispatches the page's messages and Qt events until `met` holds.
bool pumpUntil(std::function<bool()> const& met, int milliseconds = WAIT_MS)
{
    // The condition is tested before the deadline, so a condition that already holds succeeds even
    // with 0 milliseconds, and one that becomes true in the last round still counts.
    QDeadlineTimer const deadline(milliseconds);
    while (!met()) {
        if (deadline.hasExpired())
            return false;
        // The page lives in this thread, so nothing reaches it unless both loops are served here:
        // Msg::wait() for hub messages, processEvents() for timers and queued signals. The short
        // sleep keeps the wait from taking a whole processor. Conditions run between rounds and
        // need no locks.
        Quarn::Msg::wait(0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// A stand-in context on the suite's hub.
class StandIn {
public:
    // The hub takes attaches once its node manager runs: a stand-in that
    // could not attach yet ends, and is started again.
    bool start(QString const& name, QString const& group)
    {
        // Kept because settle() sends its marker to this same name and group.
        msName = name;
        msGroup = group;
        // Two minutes for the attempts together. One attempt waits at most WAIT_MS for the
        // "attached" line, or what is left of the two minutes if that is less.
        QDeadlineTimer const deadline(WAIT_MS * 2);
        while (!deadline.hasExpired()) {
            if (gpoSuite->node().attach(moProgram, MSG_HELPER,
                                        {QStringLiteral("--name"), name, QStringLiteral("--group"), group}) &&
                moProgram.waitFor(
                    [](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                    static_cast<int>(std::min<qint64>(deadline.remainingTime(), WAIT_MS))) >= 0)
                return true;
            // The failed helper has to be gone before the same moProgram is attached again in the
            // next round; the pause gives the hub time to get ready.
            moProgram.kill();
            QThread::msleep(100);
        }
        return false;
    }

    // Sends to the page's context.
    void toPage(QString const& message, XmlList const& body, QString const& cookie = QStringLiteral("-"))
    {
        // The fields are separated by blanks, so name, group, message and cookie may not contain
        // any. The arg() overload with several strings replaces the places in one pass, so a
        // percent sign inside a value is not taken for a further place.
        moProgram.command(
            QStringLiteral("send - %1 %2 %3 %4 %5").arg(PAGE_NAME, PAGE_GROUP, message, cookie, hex(body)));
    }

    // Only lines from now on count for got().
    void mark()
    {
        // Lines that have arrived but were not read yet are drained first. Otherwise they would be
        // appended after the base is taken and would count for the new test.
        moProgram.drain();
        miBase = static_cast<int>(moProgram.lines().size());
    }

    // The lines since the mark that start with "got <name> ", pumping the
    // page meanwhile until there are at least `count`.
    QStringList got(QString const& name, int count = 0, int milliseconds = WAIT_MS)
    {
        // The list is built again in every round from the mark on, and nothing is consumed. Counts
        // are therefore totals since mark(): a test that has seen 12 requests waits for 24 to see
        // 12 more. After a timeout the lines found so far are returned, so callers check the size.
        // With count 0 it returns after one drain.
        QStringList found;
        pumpUntil(
            [&] {
                moProgram.drain();
                found.clear();
                for (QString const& line : moProgram.lines().mid(miBase)) {
                    if (isGot(line, name))
                        found << line;
                }
                return found.size() >= count;
            },
            milliseconds);
        return found;
    }

    // Sends a marker to itself through the hub and waits for it, pumping the
    // page: what the page sent before has then reached this stand-in, and
    // what this stand-in sent before has reached the page.
    void settle()
    {
        // Markers stay in the line list, so an earlier settle() has left some. Waiting for one
        // more than before makes sure it is this call's marker that came back and not an old one.
        int const before = static_cast<int>(got(QStringLiteral("Marker")).size());
        moProgram.command(QStringLiteral("send - %1 %2 Marker - -").arg(msName, msGroup));
        got(QStringLiteral("Marker"), before + 1);
    }

    HubLineProgram moProgram;
    QString msName;
    QString msGroup;
    // Index of the first line got() looks at. mark() moves it forward; the lines before it are
    // kept.
    int miBase = 0;
};

bool startStandIns()
{
    // The impostor shares the director's group and differs in its name, so a page that checked the
    // group alone would take its feeds. The starts are chained: after one fails, the following
    // ones are not tried and the environment's ASSERT reports it.
    gpoDirector = std::make_unique<StandIn>();
    gpoImpostor = std::make_unique<StandIn>();
    gpoDistributor = std::make_unique<StandIn>();
    return gpoDirector->start(QStringLiteral("CentralDirector"), QStringLiteral("Stats")) &&
           gpoImpostor->start(QStringLiteral("Impostor"), QStringLiteral("Stats")) &&
           gpoDistributor->start(QStringLiteral("Distributor"), QStringLiteral("Distributor"));
}

// The machine under which the suite runs. The tests take the part before "@" as its short label,
// and feed() cuts its keys at the first "-", so this name may not contain a hyphen.
QString const NODE = QString::fromLatin1(ConsoleSuite::MACHINE);

QByteArray nodeText(int id, char const* type, QString const& name, int x, int y, QByteArray const& inner = {})
{
    // The texts are pasted in without XML escaping, so names have to be free of quotes, angle
    // brackets and ampersands. Connections go in through `inner`, as children of the node.
    return QByteArray("<Node type=\"") + type + "\" name=\"" + name.toUtf8() + "\"><Id value=\"" +
           QByteArray::number(id) + "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) +
           "\"/><Icon name=\"server-node.png\"/>" + inner + "</Node>";
}

QByteArray linkText(char const* direction, int id)
{
    // The id is that of the node at the other end. "from" stands in the node where the link starts
    // and "to" in the node where it ends, so a link from 34 to 35 is written twice: "from" 35
    // inside node 34 and "to" 34 inside node 35.
    return QByteArray("<Connection type=\"Flow\" direction=\"") + direction + "\" id=\"" + QByteArray::number(id) +
           "\"><Connect from=\"east\" to=\"west\"/></Connection>";
}

// Section "One": this machine (34) -> mover (35) -> repository "R" (36),
// and group "G" (37) of this machine and "m@0009"; section "Two": this
// machine again (40) and "q@0008" (41).
QByteArray flowText()
{
    // This machine stands in the flow as 34 and 40 and is a member of group 37. One name with
    // three ids lets the tests tell an update for one id from an update for the whole name.
    return "<root><CanvasSize x=\"900\" y=\"500\"/><Section id=\"One\">" +
           nodeText(34, "ResourceNode", NODE, 100, 100, linkText("from", 35)) +
           nodeText(35, "DataMover", QStringLiteral("Continuous"), 200, 100, linkText("to", 34) + linkText("from", 36)) +
           nodeText(36, "RepositoryDestination", QStringLiteral("r@0007"), 300, 100, linkText("to", 35)) +
           nodeText(37, "ResourceGroup", QStringLiteral("G"), 100, 250) + "</Section><Section id=\"Two\">" +
           nodeText(40, "ResourceNode", NODE, 100, 100) + nodeText(41, "ResourceNode", QStringLiteral("q@0008"), 200, 100) +
           "</Section></root>";
}

bool writeFile(QString const& path, QByteArray const& bytes)
{
    // QFile::open() creates a file but not its directories, so the parent path is made first.
    // Fewer bytes written than given, or -1 from write(), counts as a failure.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

void writeFlow()
{
    // The flow names the group only as "G"; its members come from the file G.res beside it. An
    // ASSERT in this helper ends the helper alone, and the test that called it goes on with the
    // failure recorded.
    ASSERT_TRUE(writeFile(distributedPath() + QStringLiteral("/dataflow.dfl"), flowText()));
    ASSERT_TRUE(writeFile(distributedPath() + QStringLiteral("/G.res"),
                          "<root><Group name=\"G\" type=\"Mixed\"><Node name=\"" + NODE.toUtf8() +
                              "\" type=\"Server\"/><Node name=\"m@0009\" type=\"Laptop\"/></Group></root>"));
}

XmlList confirmOf(XmlList const& request, QString const& id)
{
    // The request comes back whole with the id added, so the page finds the node name and request
    // string it asked with and can tie the id to them.
    XmlList body = request;
    body.set(QLatin1String(StatReply::REQUEST_ID_ITEM), id, XmlList::eSetModify);
    return body;
}

XmlList feedOf(QString const& record)
{
    // The record is one text: request id, node and figures separated by "%", closed by ";". The
    // figures inside are "Key:value" pairs separated by "|".
    XmlList body = Quarn::emptyXmlList();
    body.set(QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM), record, XmlList::eSetModify);
    return body;
}

// A running node with all its flags down, so that no badge covers the pixels the gauge and icon
// tests look at.
QString const STATE_ONE =
    QStringLiteral("State:1|Resync:0|ResyncReq:0|Stopped:0|Paused:0|Restore:0|Async:0|Rules:0|Log:0");

// The page, with the stand-ins and the request bookkeeping of one test.
class MonitorPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The files have to be in place before the page is built, because its constructor reads
        // them. The marks are set before it too, so that whatever it sends counts for this test.
        writeFlow();
        for (StandIn* standIn : {gpoDirector.get(), gpoImpostor.get(), gpoDistributor.get()})
            standIn->mark();
        mpoPage = std::make_unique<MonitorDataFlow>(nullptr);
        mpoPage->resize(1000, 800);
        // The same size as the flow's CanvasSize, so that a node at (100, 100) in the file is
        // probed at that place in the grabbed image.
        mimic()->resize(900, 500);
    }

    void TearDown() override
    {
        mpoPage.reset();
        // Nothing of this test may reach the next one.
        for (StandIn* standIn : {gpoDirector.get(), gpoImpostor.get(), gpoDistributor.get()})
            standIn->settle();
    }

    MimicArea* mimic() const { return mpoPage->mimic(); }

    // Confirms every request the director got from line `from` on, numbering
    // them from `next`; returns key -> id.
    QHash<QString, QString> confirmAll(int expected)
    {
        // `expected` is the total since the start of the test. Requests confirmed by an earlier
        // call are skipped through miConfirmed, so after a second round of requests the call
        // confirms just the new ones.
        QStringList const requests = mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), expected);
        QHash<QString, QString> ids;
        for (int i = miConfirmed; i < requests.size(); ++i) {
            XmlList const request = bodyOf(requests[i]);
            // The key has the form "node-Kind", for example the machine's name followed by
            // "-Iconic". It is the text the page's requestMap() holds for an id, and the text
            // feed() expects.
            QString const key = textOf(request, QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM)) + QLatin1Char('-') +
                                textOf(request, QLatin1String(StatReply::REQUEST_STRING_ITEM));
            // The counter is raised before it is used. Starting from 6, the twelve requests of the
            // first round get the ids 7 to 18 in the order they arrived.
            QString const id = QString::number(++miNextId);
            ids.insert(key, id);
            mtIds.insert(key, id);
            mDirector.toPage(QLatin1String(StatReply::MONITOR_STAT_REQUEST_CONFIRM), confirmOf(request, id));
        }
        miConfirmed = static_cast<int>(requests.size());
        // A feed is matched by its request id, so the caller may feed only after the page has
        // taken the confirmations in. The wait ends when each new id leads to its key in the
        // page's own map.
        pumpUntil([&] {
            for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
                if (mimic()->requestMap().value(it.value()) != it.key())
                    return false;
            }
            return true;
        });
        return ids;
    }

    void feed(QString const& key, QString const& stat)
    {
        // With the first request confirmed as 7, a feed for its "State:0|Id:34" travels as 7, "%",
        // the node, "%", the figures and ";". A key that was not confirmed gives an empty id.
        QString const node = key.section(QLatin1Char('-'), 0, 0);
        mDirector.toPage(QLatin1String(StatReply::MONITOR_STAT_VALUE_FEED),
                         feedOf(mtIds.value(key) + QLatin1Char('%') + node + QLatin1Char('%') + stat + QLatin1Char(';')));
    }

    // Feeds one iconic record and waits until the page handled it.
    void iconic(QString const& stat, int id)
    {
        // The spy is connected before the feed goes out, so the signal cannot be missed. The
        // "|Id:" part is added even for id 0, which makes a different record from one without an
        // id.
        QSignalSpy handled(mimic(), &MimicArea::handledIconicStat);
        feed(NODE + QStringLiteral("-Iconic"), stat + QStringLiteral("|Id:%1").arg(id));
        ASSERT_TRUE(pumpUntil([&] { return handled.count() > 0; }));
    }

    void startAndConfirm()
    {
        mpoPage->startMonitoring();
        // Twelve is four Iconic requests, one for each distinct node name in the whole flow, plus
        // CacheL, CacheR, NetIn and NetOut for the two names of section "One" that have figures:
        // this machine and the repository.
        confirmAll(12);
    }

    MimicArea::NodeDetailsPtr detailsOf(QString const& name, unsigned id) const
    {
        // value() gives a default for a missing key, so an unknown name or id yields a null
        // pointer and no new entry in the map. Callers dereference the result and have to be sure
        // the record exists.
        return mimic()->nodeDetailsMap().value(name).value(id);
    }

    // Bound when the fixture is built, once for every test, which is after the environment has
    // started the director.
    StandIn& mDirector = *gpoDirector;
    std::unique_ptr<MonitorDataFlow> mpoPage;
    QHash<QString, QString> mtIds;
    int miConfirmed = 0;
    int miNextId = 6;
};

QRgb pixelAt(QWidget* widget, int x, int y)
{
    // grab() paints the widget into a pixmap whether or not it is on screen. It runs the real
    // paint code, including the clamping of figures, so a probe can change the records that it
    // draws.
    return widget->grab().toImage().pixel(x, y);
}

QRgb badgePixel(QString const& file, int x, int y)
{
    // The badge is scaled to 16 x 16 and laid on white so that its half-transparent edges blend as
    // they do on the diagram. The result can be compared exactly only where the diagram is white
    // beneath the badge. x and y count from the badge's corner.
    QPixmap const small = QPixmap(imagesPath() + file).scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage canvas(16, 16, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.drawPixmap(0, 0, small);
    painter.end();
    return canvas.pixel(x, y);
}

} // namespace

// Has to run before RUN_ALL_TESTS(). Googletest takes ownership of the environment and deletes it,
// so it is made with a bare new.
void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

TEST_F(MonitorPageTest, EnteringRequestsEveryNodeOnceAndLeavingCancelsEverything)
{
    mpoPage->startMonitoring();
    // Iconic for every name of the whole flow with all its graph ids, then
    // cache and network for the current section's nodes and destinations.
    QStringList const requests = mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), 12);
    // One line per request, with node, kind and the listed ids. Joined into one text, the
    // comparison covers the order of the requests as well, and a failure shows the two lists side
    // by side.
    QStringList seen;
    for (QString const& line : requests) {
        XmlList const body = bodyOf(line);
        XmlList ids;
        body.get(ids, QLatin1String(StatReply::REQUEST_NODE_ID_LIST));
        QStringList numbers;
        // The ids are repeated items under the same name "Id", so they are read through the
        // iterator; get() by name could return just one of them.
        for (Quarn::XmlListIterator it = ids.first(QStringLiteral("Id")); !it.isNull(); it.next(QStringLiteral("Id"))) {
            unsigned id = 0;
            ids.get(id, it);
            numbers << QString::number(id);
        }
        seen << textOf(body, QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM)) + QLatin1Char(' ') +
                    textOf(body, QLatin1String(StatReply::REQUEST_STRING_ITEM)) + QLatin1Char(' ') +
                    numbers.join(QLatin1Char(','));
    }
    // The group's id travels with its members' requests.
    QStringList const wanted{NODE + QStringLiteral(" Iconic 34,37,40"), QStringLiteral("m@0009 Iconic 37"),
                             QStringLiteral("q@0008 Iconic 41"),        QStringLiteral("r@0007 Iconic 36"),
                             NODE + QStringLiteral(" CacheL 34,37"),    NODE + QStringLiteral(" CacheR 34,37"),
                             NODE + QStringLiteral(" NetIn 34,37"),     NODE + QStringLiteral(" NetOut 34,37"),
                             QStringLiteral("r@0007 CacheL 36"),        QStringLiteral("r@0007 CacheR 36"),
                             QStringLiteral("r@0007 NetIn 36"),         QStringLiteral("r@0007 NetOut 36")};
    EXPECT_EQ(seen.join(u'\n').toStdString(), wanted.join(u'\n').toStdString());
    // The same requests again while they are pending send nothing more.
    mpoPage->startMonitoring();
    // Without the marker the count could be read while a surplus request is still on its way, and
    // the check would pass too early.
    mDirector.settle();
    EXPECT_EQ(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST)).size(), 12);

    QHash<QString, QString> const ids = confirmAll(12);
    EXPECT_EQ(ids.size(), 12);
    // The records are 34 and 40 for the machine itself and 37 for the group it belongs to.
    EXPECT_EQ(mimic()->nodeDetailsMap().value(NODE).keys().size(), 3);

    // The node runs: its icon on white, its cache gauge drawn with its figures.
    iconic(STATE_ONE, 34);
    // Half of the range 0 to 100. The probe at x 105 lies left of the gauge's middle and is
    // filled; the one at x 125 lies right of it and stays white.
    feed(NODE + QStringLiteral("-CacheL"), QStringLiteral("Min:0|Max:100|Val:50|State:1"));
    ASSERT_TRUE(pumpUntil([&] { return detailsOf(NODE, 34)->muiCacheLocalMax == 100; }));
    EXPECT_EQ(QColor(pixelAt(mimic(), 101, 101)), QColor(Qt::white));
    // The local cache gauge at y + 43: half full in cyan.
    EXPECT_EQ(QColor(pixelAt(mimic(), 105, 146)), QColor(Qt::cyan));
    EXPECT_EQ(QColor(pixelAt(mimic(), 125, 146)), QColor(Qt::white));

    // A feed from any other context changes nothing.
    StandIn& impostor = *gpoImpostor;
    // Id, node and record are those of a real feed, and the sender is the one thing that differs.
    // The impostor settles afterwards, so the record has reached the page before the state is
    // looked at.
    impostor.toPage(QLatin1String(StatReply::MONITOR_STAT_VALUE_FEED),
                    feedOf(ids.value(NODE + QStringLiteral("-Iconic")) + QLatin1Char('%') + NODE +
                           QStringLiteral("%State:0|Id:34;")));
    impostor.settle();
    EXPECT_EQ(detailsOf(NODE, 34)->miState, 1);

    // Leaving cancels every request; the map and model empty.
    int const cancelsBefore = static_cast<int>(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST)).size());
    QSignalSpy screens(mimic(), &MimicArea::detailsScreen);
    mpoPage->stopMonitoring();
    QStringList const cancels =
        mDirector.got(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), cancelsBefore + 12).mid(cancelsBefore);
    QSet<QString> cancelled;
    for (QString const& line : cancels)
        cancelled.insert(textOf(bodyOf(line), QLatin1String(StatReply::REQUEST_ID_ITEM)));
    QSet<QString> expected;
    // Confirmed requests are cancelled by the ids the director gave. The ids are compared as sets,
    // so the order of the cancels is left open.
    for (QString const& id : ids)
        expected.insert(id);
    EXPECT_EQ(cancelled, expected);
    EXPECT_TRUE(mimic()->requestMap().isEmpty());
    EXPECT_TRUE(mimic()->nodeDetailsMap().isEmpty());
    ASSERT_EQ(screens.count(), 1);
    // Leaving announces an empty node type once, which tells the listeners that no node is
    // selected any more.
    EXPECT_EQ(screens[0][1].toString(), QString());

    // A confirmation that arrives late is cancelled under its id.
    XmlList late = Quarn::emptyXmlList();
    // The page has stopped, so nothing is pending for this name and kind. The director would go on
    // feeding under 99 unless it is told to stop, hence the thirteenth cancel: twelve from leaving
    // and this one.
    late.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), NODE, XmlList::eSetModify);
    late.set(QLatin1String(StatReply::REQUEST_STRING_ITEM), QStringLiteral("Iconic"), XmlList::eSetModify);
    late.set(QLatin1String(StatReply::REQUEST_ID_ITEM), QStringLiteral("99"), XmlList::eSetModify);
    mDirector.toPage(QLatin1String(StatReply::MONITOR_STAT_REQUEST_CONFIRM), late);
    QStringList const after = mDirector.got(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), cancelsBefore + 13);
    // Fatal on purpose: last() on an empty list would crash the run instead of failing the test.
    ASSERT_EQ(after.size(), cancelsBefore + 13);
    EXPECT_EQ(textOf(bodyOf(after.last()), QLatin1String(StatReply::REQUEST_ID_ITEM)), QStringLiteral("99"));
}

TEST_F(MonitorPageTest, AnIconicFeedPutsItsBadgesOnItsNodeAndSectionTabOnly)
{
    startAndConfirm();
    // The issue's record, under this test's id and node.
    iconic(QStringLiteral("State:1|Resync:0|ResyncReq:1|Stopped:0|Paused:0|Restore:0|Async:0|Rules:0|Log:1"), 34);
    EXPECT_EQ(detailsOf(NODE, 34)->miLog, 1);
    EXPECT_EQ(detailsOf(NODE, 34)->miNeedsResync, 1);
    EXPECT_EQ(detailsOf(NODE, 40)->miLog, 0);
    // The log badge at (x - 8, y - 8) and the needs-resync badge at
    // (x + 24, y + 24) of node 34 at (100, 100).
    EXPECT_EQ(pixelAt(mimic(), 92 + 3, 92 + 8), badgePixel(QStringLiteral("/logbadge.png"), 3, 8));
    EXPECT_EQ(pixelAt(mimic(), 124 + 12, 124 + 8), badgePixel(QStringLiteral("/needsresyncbadge.png"), 12, 8));
    // Section one's tab shows log and needs-resync; section two none.
    EXPECT_EQ(mpoPage->sectionTabs()->tabIcons(0).size(), 2);
    EXPECT_TRUE(mpoPage->tabBadges(0)->mbLogBadge && mpoPage->tabBadges(0)->mbNeedsResyncBadge);
    EXPECT_FALSE(mpoPage->tabBadges(0)->mbAsyncBadge);
    EXPECT_EQ(mpoPage->sectionTabs()->tabIcons(1).size(), 0);
    // The group of the node shows the member's flags merged.
    EXPECT_EQ(mimic()->groupDetailsMap().value(QStringLiteral("G")).value(37)->miLog, 0);
    iconic(QStringLiteral("Log:1|Resync:2"), 37);
    EXPECT_EQ(mimic()->groupDetailsMap().value(QStringLiteral("G")).value(37)->miLog, 1);
    EXPECT_EQ(mimic()->groupDetailsMap().value(QStringLiteral("G")).value(37)->miResyncState, 2);
    // An iconic feed without "Id" updates every record of the node.
    iconic(QStringLiteral("Async:1"), 0);
    EXPECT_EQ(detailsOf(NODE, 34)->miAsync, 0);
    QSignalSpy handled(mimic(), &MimicArea::handledIconicStat);
    feed(NODE + QStringLiteral("-Iconic"), QStringLiteral("Async:1"));
    ASSERT_TRUE(pumpUntil([&] { return handled.count() > 0; }));
    for (unsigned id : {34u, 37u, 40u})
        EXPECT_EQ(detailsOf(NODE, id)->miAsync, 1) << id;
    // The flag on 40 now gives section "Two" its one badge.
    EXPECT_EQ(mpoPage->sectionTabs()->tabIcons(1).size(), 1);
}

TEST_F(MonitorPageTest, NetworkFeedsRescaleToTheirDecadeAndStateZeroEmptiesTheGauges)
{
    startAndConfirm();
    // The scale is the smallest power of ten that is not below the value, up to 1000000000:
    // 50000000 gives 100000000, and 7000000000 stays at the top scale. The fed maximum counts only
    // as zero or not zero, and zero stays zero.
    struct CaseS {
        char const* mpcStat;
        std::uint64_t muiMax;
        std::uint64_t muiValue;
    } const cases[] = {
        {"Min:0|Max:5|Val:50000000", 100000000ULL, 50000000ULL},
        {"Min:0|Max:5|Val:9999999", 10000000ULL, 9999999ULL},
        {"Min:0|Max:0|Val:50000000", 0, 50000000ULL},
        {"Min:0|Max:5|Val:1000000000", 1000000000ULL, 1000000000ULL},
        {"Min:0|Max:5|Val:7000000000", 1000000000ULL, 7000000000ULL},
    };
    for (CaseS const& c : cases) {
        feed(NODE + QStringLiteral("-NetOut"), QLatin1String(c.mpcStat));
        // No case has the value of the case before it, so the wait cannot be satisfied by the old
        // record.
        ASSERT_TRUE(pumpUntil([&] { return detailsOf(NODE, 34)->muiNetOutValue == c.muiValue; })) << c.mpcStat;
        EXPECT_EQ(detailsOf(NODE, 34)->muiNetOutMax, c.muiMax) << c.mpcStat;
    }
    // A value above the full scale is drawn full and clamped.
    mimic()->grab();
    EXPECT_EQ(detailsOf(NODE, 34)->muiNetOutValue, 1000000000ULL) << "the paint clamps to the maximum";
    // The outgoing gauge right of the icon is full: three decades of green.
    EXPECT_EQ(QColor(pixelAt(mimic(), 142, 128)), QColor(0, 200, 0));
    EXPECT_EQ(QColor(pixelAt(mimic(), 142, 118)), QColor(0, 140, 0));
    EXPECT_EQ(QColor(pixelAt(mimic(), 142, 108)), QColor(0, 90, 0));
    iconic(QStringLiteral("State:0"), 34);
    // A stopped node loses its scale but keeps its last value. With a maximum of 0 the gauge is
    // drawn empty, and the old value does no harm.
    EXPECT_EQ(detailsOf(NODE, 34)->muiNetOutMax, 0u);
    EXPECT_EQ(detailsOf(NODE, 34)->muiNetOutValue, 1000000000ULL);
    // A stopped node is drawn on the alert colour.
    EXPECT_EQ(QColor(pixelAt(mimic(), 101, 101)), QColor(255, 50, 50));
}

TEST(MimicTablesTest, NetworkTextsAndPanelGrids)
{
    // The unit changes to Mb/s above 1000000 and not at it, so 1000000 is still "1000" Kb/s. One
    // decimal is kept and the rest is cut, not rounded: 999 gives 0.9. A zero decimal is dropped,
    // as in "25".
    struct TextS {
        std::uint64_t muiValue;
        char const* mpcNumber;
        char const* mpcUnit;
    } const texts[] = {{1000000, "1000", "Kb/s"}, {1500000, "1.5", "Mb/s"}, {1234567, "1.2", "Mb/s"},
                       {999, "0.9", "Kb/s"},     {0, "0", "Kb/s"},         {25000000, "25", "Mb/s"}};
    for (TextS const& t : texts) {
        QPair<QString, QString> const shown = MimicArea::networkText(t.muiValue);
        EXPECT_EQ(shown.first, QLatin1String(t.mpcNumber)) << t.muiValue;
        EXPECT_EQ(shown.second, QLatin1String(t.mpcUnit)) << t.muiValue;
    }
    // The columns are the smaller of members and row width, and the rows are the members divided
    // by that, rounded up: 17 members at width 8 take 8 columns and 3 rows. A width of 0 or less
    // counts as 1. No members still give one row.
    struct GridS {
        int miMembers;
        int miWidth;
        int miColumns;
        int miRows;
    } const grids[] = {{9, 8, 8, 2}, {8, 8, 8, 1}, {3, 8, 3, 1}, {17, 8, 8, 3}, {0, 8, 0, 1},
                       {5, 0, 1, 5}, {5, -3, 1, 5}, {1, 0, 1, 1}};
    for (GridS const& g : grids) {
        QPair<int, int> const grid = MimicArea::panelGrid(g.miMembers, g.miWidth);
        EXPECT_EQ(grid.first, g.miColumns) << g.miMembers << " " << g.miWidth;
        EXPECT_EQ(grid.second, g.miRows) << g.miMembers << " " << g.miWidth;
    }
}

TEST_F(MonitorPageTest, GaugesWithoutAScaleAndARowWidthOfZeroPaint)
{
    startAndConfirm();
    iconic(STATE_ONE, 34);
    iconic(STATE_ONE, 37);
    // Minimum equal to maximum, and above it: the gauges are drawn empty.
    feed(NODE + QStringLiteral("-CacheL"), QStringLiteral("Min:100|Max:100|Val:50|State:1"));
    feed(NODE + QStringLiteral("-CacheR"), QStringLiteral("Min:200|Max:100|Val:50|State:1"));
    ASSERT_TRUE(pumpUntil([&] { return detailsOf(NODE, 34)->muiCacheRemoteMin == 200; }));
    EXPECT_EQ(QColor(pixelAt(mimic(), 105, 146)), QColor(Qt::white));
    EXPECT_EQ(QColor(pixelAt(mimic(), 105, 159)), QColor(Qt::white));

    // The group panel with a row width of 0 lays the members one per row.
    GuiSettings::uiConfig().set(QStringLiteral("MonitorGroupRowWidth"), 0, XmlList::eSetModify);
    ASSERT_EQ(GuiSettings::monitorGroupRowWidth(), 0);
    // (110, 260) lies inside the icon of group "G", which stands at (100, 250). The event is
    // delivered directly, so its handler has finished when sendEvent() returns.
    QMouseEvent press(QEvent::MouseButtonDblClick, QPointF(110, 260), QPointF(110, 260), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(mimic(), &press);
    ASSERT_TRUE(mimic()->groupExpanded());
    // The rectangles checked below depend on the scale, so the animation has to have reached its
    // end, and the panel is painted at that scale, before they are read.
    ASSERT_TRUE(pumpUntil([&] { return mimic()->expandScaleNow() == 0.5F; }));
    mimic()->grab();
    // Two members, one column: a 96 x 192 body.
    EXPECT_EQ(mimic()->membersRect().width(), 97);
    EXPECT_EQ(mimic()->membersRect().height(), 193);
    EXPECT_EQ(mimic()->memberRects().size(), 2);
    GuiSettings::uiConfig().remove(QStringLiteral("MonitorGroupRowWidth"));
}

namespace {

// The mimic on its own, with its context menus recorded instead of run and
// its store lists recorded instead of shown.
class TestMimic : public MimicArea {
public:
    explicit TestMimic(MenuActionsList const& menus) : MimicArea(menus, nullptr)
    {
        // The graph is loaded first, because the sections come from it, and a section is added
        // before it can be shown. The files are those the fixture's page uses, but the state is
        // this object's own.
        resize(900, 500);
        loadGraph(distributedPath() + QStringLiteral("/dataflow.dfl"));
        for (QString const& section : sectionIds())
            addSection(section);
        showSection(QStringLiteral("One"));
        loadGroups(distributedPath());
    }

    struct ListS {
        QString msRequest;
        QStringList mtStores;
        Quarn::MsgAddress moTarget;
    };
    // Recorded, not owned: the menus belong to the mimic.
    QList<QMenu*> mtMenus;
    QList<ListS> mtLists;

protected:
    // Running a real menu or dialog would start an event loop of its own and hold the test until
    // someone closes it. The overrides take the place of just that last step.
    void runMenu(QMenu* menu, QPoint const&) override { mtMenus << menu; }
    void runStoresDialog(QString const& request, QList<StoresPtr> const& stores,
                         Quarn::MsgAddress const& target) override
    {
        ListS list{request, {}, target};
        // The stores are noted in the order they arrive; sorting them is the dialog's work, not
        // the mimic's.
        for (StoresPtr const& store : stores)
            list.mtStores << store->sourceNode + QLatin1Char(' ') + store->storeName;
        mtLists << list;
    }
};

XmlList storeDetails(QString const& source, QString const& store, QString const& type, bool needs = false,
                     bool resyncing = false, bool validating = false)
{
    XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("SourceNode"), source, XmlList::eSetModify);
    item.set(QStringLiteral("SourceName"), source, XmlList::eSetModify);
    item.set(QStringLiteral("StoreName"), store, XmlList::eSetModify);
    item.set(QStringLiteral("StoreType"), type, XmlList::eSetModify);
    item.set(QStringLiteral("StoreNeedsResync"), needs, XmlList::eSetModify);
    item.set(QStringLiteral("StoreResycing"), resyncing, XmlList::eSetModify);
    item.set(QStringLiteral("StoreValidating"), validating, XmlList::eSetModify);
    return item;
}

XmlList twoStores()
{
    XmlList body = Quarn::emptyXmlList();
    // eSetCreate adds a further item under the same name, where eSetModify would replace the first
    // and leave one store. "B store" comes first so that any sorting on the way would be seen.
    body.set(QStringLiteral("StoreDetails"), storeDetails(QStringLiteral("console"), QStringLiteral("B store"),
                                                          QStringLiteral("Repository"), true),
             XmlList::eSetCreate);
    body.set(QStringLiteral("StoreDetails"), storeDetails(QStringLiteral("console"), QStringLiteral("A store"),
                                                          QStringLiteral("Mirror")),
             XmlList::eSetCreate);
    return body;
}

void press(QWidget* widget, Qt::MouseButton button, QPoint const& at, QEvent::Type type = QEvent::MouseButtonPress)
{
    // Sent straight to the widget, which needs no window on screen, and handled before this
    // returns. The button is given both as the cause and as held down; no release follows.
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

void key(QWidget* widget, int code)
{
    // Goes to the widget directly, so it does not need the keyboard focus.
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

TEST_F(MonitorPageTest, CommandsGoToTheClickedNodesDistributorOnlyWhileItRuns)
{
    TestMimic mimic(mpoPage->menus());
    // With these arguments four requests go out, one Iconic for each distinct name. The fixture's
    // page is not monitoring, so they are all this mimic's.
    mimic.requestStats(true, false, false, true);
    QStringList const requests = mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), 4);
    for (QString const& line : requests) {
        XmlList const body = bodyOf(line);
        // One confirmation is enough: the test feeds this machine alone, under id 7.
        if (textOf(body, QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM)) == NODE)
            mDirector.toPage(QLatin1String(StatReply::MONITOR_STAT_REQUEST_CONFIRM), confirmOf(body, QStringLiteral("7")));
    }
    ASSERT_TRUE(pumpUntil([&] { return mimic.nodeDetailsMap().contains(NODE); }));
    // The fixture's iconic() watches the page's mimic and takes its ids from confirmAll(), which
    // is not used here. This one watches the local mimic and names node 34 itself.
    auto iconicFeed = [&](QString const& stat) {
        QSignalSpy handled(&mimic, &MimicArea::handledIconicStat);
        mDirector.toPage(QLatin1String(StatReply::MONITOR_STAT_VALUE_FEED),
                         feedOf(QStringLiteral("7%") + NODE + QLatin1Char('%') + stat + QStringLiteral("|Id:34;")));
        ASSERT_TRUE(pumpUntil([&] { return handled.count() > 0; }));
    };
    iconicFeed(QStringLiteral("State:0|Stopped:0|Paused:0"));

    // A right click on the running source opens its source menu and makes it the target.
    press(&mimic, Qt::RightButton, QPoint(110, 110));
    ASSERT_EQ(mimic.mtMenus.size(), 1);
    EXPECT_EQ(mimic.mtMenus[0], mimic.sourceNodeMenu());
    EXPECT_EQ(mimic.clickedNode(), NODE);
    EXPECT_EQ(mimic.clickedNodeId(), 34);

    // Not running: the warning box and nothing sent, for every command.
    {
        // The recorder has to exist before the commands are given, since it is what collects their
        // boxes. Its block ends before the commands that are expected to succeed.
        BoxRecorder boxes;
        mimic.stopReplication();
        mimic.requestResync();
        ASSERT_TRUE(pumpUntil([&] { return boxes.mtTexts.size() == 2; }));
        EXPECT_EQ(boxes.mtTexts[0], QStringLiteral("Cannot stop replication: Failed to send stop replication request "
                                                   "to distributor process on console.\nThe target node is not running."));
        EXPECT_TRUE(boxes.mtTexts[1].startsWith(QStringLiteral("Cannot Request Resynchronization: ")));
        // The busy cursor stands for an open question to the distributor. None was asked, so it
        // must not be set.
        EXPECT_EQ(mimic.cursor().shape(), Qt::ArrowCursor);
    }
    gpoDistributor->settle();
    EXPECT_TRUE(gpoDistributor->got(QStringLiteral("Distributor")).isEmpty());

    // Running: "Stop Data Capture" reaches the distributor; the next feed
    // shows the stopped badge and the menu offers "Start Data Capture".
    iconicFeed(QStringLiteral("State:1"));
    mimic.stopReplication();
    EXPECT_EQ(gpoDistributor->got(QStringLiteral("DistributorStopReplication"), 1).size(), 1);
    // The record carries no "State", and a feed changes only the flags that it names. The node
    // goes on running, which the store request further down relies on.
    iconicFeed(QStringLiteral("Stopped:1"));
    EXPECT_EQ(QColor(mimic.grab().toImage().pixel(100 + 3, 108 + 8)),
              QColor(badgePixel(QStringLiteral("/stoppedfilterbadge.png"), 3, 8)));
    // The entries are shown or hidden for the clicked node when the menu opens, so the click has
    // to be repeated after the feed.
    press(&mimic, Qt::RightButton, QPoint(110, 110));
    EXPECT_FALSE(mimic.menuAction(QStringLiteral("Stop Data Capture"))->isVisible());
    EXPECT_TRUE(mimic.menuAction(QStringLiteral("Start Data Capture"))->isVisible());
    EXPECT_TRUE(mimic.menuAction(QStringLiteral("Stop Distribution"))->isVisible());
    EXPECT_FALSE(mimic.menuAction(QStringLiteral("Cancel Resynchronization"))->isVisible());

    // The store list: asked with the cookie, shown for the distributor's
    // reply only.
    mimic.requestResync();
    EXPECT_EQ(mimic.cursor().shape(), Qt::BusyCursor);
    QStringList const asked = gpoDistributor->got(QStringLiteral("DistribListStores"), 1);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].section(QLatin1Char(' '), 3, 3), QStringLiteral("ResyncRequest"));
    // Two replies that must not count: the first has the right cookie but the wrong sender, the
    // second the right sender but the cookie of another request. Neither ends the wait, since the
    // correct reply after them still opens the list.
    gpoImpostor->toPage(QStringLiteral("DistribListStoresReply"), twoStores(), QStringLiteral("ResyncRequest"));
    gpoImpostor->settle();
    gpoDistributor->toPage(QStringLiteral("DistribListStoresReply"), twoStores(), QStringLiteral("ValidateRequest"));
    gpoDistributor->settle();
    EXPECT_TRUE(mimic.mtLists.isEmpty());
    gpoDistributor->toPage(QStringLiteral("DistribListStoresReply"), twoStores(), QStringLiteral("ResyncRequest"));
    ASSERT_TRUE(pumpUntil([&] { return !mimic.mtLists.isEmpty(); }));
    EXPECT_EQ(mimic.mtLists[0].msRequest, QStringLiteral("ResyncRequest"));
    EXPECT_EQ(mimic.mtLists[0].mtStores, (QStringList{QStringLiteral("console B store"), QStringLiteral("console A store")}));
    EXPECT_EQ(mimic.mtLists[0].moTarget.name(), QStringLiteral("Distributor"));
    EXPECT_EQ(mimic.cursor().shape(), Qt::ArrowCursor);
    // A second reply to the one request opens nothing.
    gpoDistributor->toPage(QStringLiteral("DistribListStoresReply"), twoStores(), QStringLiteral("ResyncRequest"));
    gpoDistributor->settle();
    EXPECT_EQ(mimic.mtLists.size(), 1);

    // A right click on blank space chooses nothing: commands do nothing.
    press(&mimic, Qt::RightButton, QPoint(600, 400));
    EXPECT_TRUE(mimic.clickedNode().isEmpty());
    mimic.pauseReplication();
    // The distributor's own marker comes back behind anything sent to it before, so an empty list
    // here means that nothing was sent, not that it is late.
    gpoDistributor->settle();
    EXPECT_TRUE(gpoDistributor->got(QStringLiteral("DistributorPauseReplication")).isEmpty());
}

TEST_F(MonitorPageTest, TheDialogListsStoresBySourceStoreAndTypeAndSendsWhatIsChosen)
{
    QList<MimicArea::StoresPtr> stores;
    auto add = [&](XmlList const& item) {
        auto store = boost::make_shared<Stores>();
        readStores(*store, item);
        stores << store;
    };
    // Added out of order, with one store that needs a resync, one that is being validated and one
    // whose type is "Other".
    add(storeDetails(QStringLiteral("zeta"), QStringLiteral("S1"), QStringLiteral("Repository")));
    add(storeDetails(QStringLiteral("alpha"), QStringLiteral("S2"), QStringLiteral("Mirror"), true));
    add(storeDetails(QStringLiteral("alpha"), QStringLiteral("S1"), QStringLiteral("Other"), false, false, true));
    add(storeDetails(QStringLiteral("alpha"), QStringLiteral("S1"), QStringLiteral("Mirror")));
    Quarn::MsgAddress const target(Quarn::MachineName(NODE), QStringLiteral("Distributor"), QStringLiteral("Distributor"));
    ResyncValidateDialog dialog(nullptr, QStringLiteral("ResyncRequest"), stores, target);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Resynchronize paths for console"));
    EXPECT_EQ(dialog.sendButton()->text(), QStringLiteral("Resynchronize"));
    QTableWidget* const table = dialog.table();
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row)
        rows << table->item(row, 1)->text() + QLatin1Char(' ') + table->item(row, 2)->text() + QLatin1Char(' ') +
                    table->item(row, 3)->text();
    // The rows are ordered by source, then store, then type. "Other" is shown as an empty type and
    // so comes before "Mirror". Row 0 is the validating store, row 1 is not flagged, row 2 needs a
    // resync.
    EXPECT_EQ(rows, (QStringList{QStringLiteral("alpha S1 "), QStringLiteral("alpha S1 Mirror"),
                                 QStringLiteral("alpha S2 Mirror"), QStringLiteral("zeta S1 Repository")}));
    // The store being validated cannot be chosen.
    EXPECT_FALSE(table->item(0, 1)->flags() & Qt::ItemIsSelectable);
    EXPECT_TRUE(table->item(2, 0)->data(ResyncValidateDialog::NEEDS_RESYNC_ROLE).toBool());

    // No choice: the information box, the dialog stays.
    {
        BoxRecorder boxes;
        dialog.sendButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return boxes.mtTexts.size() == 1; }));
        EXPECT_EQ(boxes.mtTexts[0], QStringLiteral("No store selected: Please select a store to request Resynchronization"));
    }
    // One flagged row and one not: asked once; No sends the flagged one only.
    auto choose = [&] {
        // Row 1 does not need a resync and row 2 does, which is the mixture that makes the dialog
        // ask. Picking column 0 with the Rows flag selects the whole row.
        table->clearSelection();
        for (int row : {1, 2})
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    // The click blocks inside the message box until it is answered, so the answerer must be alive
    // before it and is held for the block. It returns false for a modal that is no message box, to
    // leave it alone, and notes the title of each box it answers.
    auto answer = [](QMessageBox::StandardButton button, QStringList& asked) {
        return std::make_unique<ModalAnswerer>([button, &asked](QWidget* modal) {
            auto* const box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return false;
            asked << box->windowTitle();
            box->button(button)->click();
            return true;
        });
    };
    QStringList asked;
    choose();
    {
        auto const answerer = answer(QMessageBox::No, asked);
        dialog.sendButton()->click();
    }
    EXPECT_EQ(asked, QStringList{QStringLiteral("Confirm Request")});
    QStringList sent = gpoDistributor->got(QStringLiteral("DistribResync"), 1);
    // With "No" the flagged row alone is sent, which is S2. The list is checked before its first
    // element is used.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(textOf(bodyOf(sent[0]), QStringLiteral("StoreName")), QStringLiteral("S2"));
    EXPECT_EQ(textOf(bodyOf(sent[0]), QStringLiteral("StoreType")), QStringLiteral("Mirror"));
    EXPECT_EQ(textOf(bodyOf(sent[0]), QStringLiteral("SourceNode")), QStringLiteral("alpha"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    choose();
    {
        auto const answerer = answer(QMessageBox::Yes, asked);
        dialog.sendButton()->click();
    }
    // One message from the first answer and two from "Yes", which sends both chosen rows.
    sent = gpoDistributor->got(QStringLiteral("DistribResync"), 3);
    EXPECT_EQ(sent.size(), 3);
    EXPECT_EQ(asked.size(), 2);

    // A validation asks nothing and sends every chosen row; an empty type
    // travels empty.
    ResyncValidateDialog validate(nullptr, QStringLiteral("ValidateRequest"), stores, target);
    EXPECT_EQ(validate.sendButton()->text(), QStringLiteral("Validate"));
    // selectAll() skips rows whose items cannot be selected, so three of the four rows are chosen.
    validate.table()->selectAll();
    validate.sendButton()->click();
    QStringList const validated = gpoDistributor->got(QStringLiteral("DistribValidate"), 3);
    EXPECT_EQ(validated.size(), 3);
    // Waiting for three messages cannot show that there is no fourth. After the marker any further
    // one would have arrived, so the count is taken again.
    gpoDistributor->settle();
    EXPECT_EQ(gpoDistributor->got(QStringLiteral("DistribValidate")).size(), 3) << "the validating row is not chosen";
    // A double click on an unselected item sends nothing.
    ResyncValidateDialog again(nullptr, QStringLiteral("ValidateRequest"), stores, target);
    Q_EMIT again.table()->itemDoubleClicked(again.table()->item(0, 0));
    gpoDistributor->settle();
    EXPECT_EQ(gpoDistributor->got(QStringLiteral("DistribValidate")).size(), 3);
}

TEST_F(MonitorPageTest, ProgressScreensComeFromInstalledFilesAndShowPlainText)
{
    MonitorAttributeArea* const area = mpoPage->statsArea();
    // Searched afresh on each call, because the page may build a new form, after which an old
    // pointer is no longer the bar on show.
    auto bar = [&] { return area->tabWorkingArea(mpoPage->progressTabIndex())->findChild<QProgressBar*>(QStringLiteral("FilesProgress")); };
    mpoPage->detailsScreen(NODE, QStringLiteral("ResourceNode"), QStringLiteral("SCRN:RS1.ui|CURFLS:5|MAXFLS:10"));
    ASSERT_EQ(area->count(), 2);
    EXPECT_EQ(area->tabText(0), QStringLiteral("Progress"));
    EXPECT_EQ(area->tabText(1), QStringLiteral("Error Logs"));
    ASSERT_NE(bar(), nullptr);
    EXPECT_EQ(bar()->value(), 5);
    EXPECT_EQ(bar()->maximum(), 10);
    QProgressBar* const first = bar();
    // The same screen again: only the values change; a missing MAXFLS reads 0.
    mpoPage->detailsScreen(NODE, QStringLiteral("ResourceNode"),
                           QStringLiteral("SCRN:RS1.ui|CURFLS:7|CURDIR:/data/a:b|CURDATA:<b>x</b>"));
    // The same pointer means that the form was kept and filled again, not rebuilt.
    EXPECT_EQ(bar(), first);
    EXPECT_EQ(bar()->maximum(), 0);
    auto* const directory = area->tabWorkingArea(0)->findChild<QLabel*>(QStringLiteral("CURDIR"));
    ASSERT_NE(directory, nullptr);
    // The value holds a colon itself: the field is split at its first colon and the rest is kept.
    EXPECT_EQ(directory->text(), QStringLiteral("/data/a:b"));
    auto* const data = area->tabWorkingArea(0)->findChild<QLabel*>(QStringLiteral("CURDATA"));
    EXPECT_EQ(data->text(), QStringLiteral("<b>x</b>"));
    // The figures come from another process. As plain text, markup inside them is shown as written
    // and not rendered.
    EXPECT_EQ(data->textFormat(), Qt::PlainText);

    // A screen name that is not a bare installed name shows no progress.
    for (char const* name : {"../x.ui", "/etc/x.ui", "missing.ui", "statwidgettranslation", "RS1.ui/..", ""}) {
        mpoPage->detailsScreen(NODE, QStringLiteral("ResourceNode"),
                               QStringLiteral("SCRN:%1|CURFLS:1").arg(QLatin1String(name)));
        QFrame* const page = area->tabWorkingArea(mpoPage->progressTabIndex());
        ASSERT_NE(page, nullptr) << name;
        EXPECT_NE(page->findChild<QLabel*>(QStringLiteral("NoProgressText")), nullptr) << name;
        EXPECT_EQ(page->findChild<QProgressBar*>(QStringLiteral("FilesProgress")), nullptr) << name;
    }
    // Groups and destinations show no progress whatever their feed; a mover
    // leaves the area empty.
    mpoPage->detailsScreen(QStringLiteral("G"), QStringLiteral("ResourceGroup"), QStringLiteral("SCRN:RS1.ui"));
    EXPECT_NE(area->tabWorkingArea(0)->findChild<QLabel*>(QStringLiteral("NoProgressText")), nullptr);
    EXPECT_EQ(area->count(), 2);
    mpoPage->detailsScreen(QStringLiteral("m"), QStringLiteral("DataMover"), QString());
    EXPECT_EQ(area->count(), 0);
    // After monitoring stops, the same screen name is built anew.
    mpoPage->detailsScreen(NODE, QStringLiteral("ResourceNode"), QStringLiteral("SCRN:RS1.ui|CURFLS:5"));
    QProgressBar* const before = bar();
    mpoPage->stopMonitoring();
    // The page remembers the screen name to tell a repeated screen from a new one. Stopping has to
    // clear it, or the next feed with this name would be taken for the screen already shown.
    EXPECT_TRUE(mpoPage->currentScreen().isEmpty());
    mpoPage->detailsScreen(NODE, QStringLiteral("ResourceNode"), QStringLiteral("SCRN:RS1.ui|CURFLS:5"));
    EXPECT_NE(bar(), nullptr);
    EXPECT_NE(bar(), before);
}

TEST_F(MonitorPageTest, ArrowKeysSkipMoversAndGroupsExpandAndCollapseInSteps)
{
    TestMimic mimic(mpoPage->menus());
    QSignalSpy screens(&mimic, &MimicArea::detailsScreen);
    QSignalSpy logs(&mimic, &MimicArea::getLogForSource);
    // -1 stands for no selection and also for more than one, so a wrong multiple selection cannot
    // pass for a node.
    auto selectedId = [&] {
        QList<int> const ids = mimic.selectionIds(QStringLiteral("One"));
        return ids.size() == 1 ? ids.first() : -1;
    };
    QList<int> visited;
    for (int step = 0; step < 4; ++step) {
        key(&mimic, Qt::Key_Right);
        visited << selectedId();
    }
    // The first key selects the first node, 34. The mover 35 is passed over, and at the last node,
    // 37, a further key stays where it is.
    EXPECT_EQ(visited, (QList<int>{34, 36, 37, 37}));
    key(&mimic, Qt::Key_Left);
    key(&mimic, Qt::Key_Left);
    EXPECT_EQ(selectedId(), 34);
    // Three moves to the right and two to the left. The fourth key on the right changed nothing
    // and so announced nothing.
    EXPECT_EQ(screens.count(), 5);
    EXPECT_EQ(logs.count(), 5);
    EXPECT_EQ(logs[2][0].toStringList(), (QStringList{NODE, QStringLiteral("m@0009")})) << "a group's members";

    // The same node clicked twice asks for its logs once.
    logs.clear();
    press(&mimic, Qt::LeftButton, QPoint(310, 110));
    press(&mimic, Qt::LeftButton, QPoint(310, 110));
    EXPECT_EQ(logs.count(), 1);
    // A click on the mover selects nothing; on blank space, nothing either.
    screens.clear();
    press(&mimic, Qt::LeftButton, QPoint(210, 110));
    EXPECT_EQ(selectedId(), -1);
    press(&mimic, Qt::LeftButton, QPoint(600, 400));
    ASSERT_EQ(screens.count(), 2);
    EXPECT_TRUE(screens[1][0].toString().isEmpty());

    // Expanding runs the scales down in steps of 50 ms; collapsing back up.
    mimic.animateExpand();
    mimic.animateUnexpand();
    EXPECT_EQ(mimic.expandScaleNow(), 1.0F) << "nothing to animate";
    press(&mimic, Qt::LeftButton, QPoint(110, 260));
    mimic.expandGroup();
    ASSERT_TRUE(mimic.groupExpanded());
    QList<float> scales{mimic.expandScaleNow()};
    // A step lasts 50 ms and a round of the pump far less, so each scale is seen at least once. A
    // value is noted when it differs from the last one.
    ASSERT_TRUE(pumpUntil([&] {
        if (scales.last() != mimic.expandScaleNow())
            scales << mimic.expandScaleNow();
        return mimic.expandScaleNow() == 0.5F;
    }));
    // The scale is 0.5 divided by a step that grows from 0.5 by 0.1: 0.5 / 0.5 is 1, 0.5 / 0.6 is
    // about 0.833, and 0.5 / 1.0 is the end. The step is raised once more after that, hence the
    // 1.1 below.
    QList<float> const expected{1.0F, 0.5F / 0.6F, 0.5F / 0.7F, 0.5F / 0.8F, 0.5F / 0.9F, 0.5F};
    ASSERT_EQ(scales.size(), expected.size());
    for (int i = 0; i < scales.size(); ++i)
        EXPECT_NEAR(scales[i], expected[i], 0.001) << i;
    EXPECT_NEAR(mimic.expandStep(), 1.1, 1e-9);
    // Expanding again while expanded does nothing.
    mimic.expandGroup();
    EXPECT_EQ(mimic.expandScaleNow(), 0.5F);
    mimic.closeGroupMonitor();
    ASSERT_TRUE(pumpUntil([&] { return mimic.expandScaleNow() == 1.0F; }));
    EXPECT_FALSE(mimic.groupExpanded());
}

TEST_F(MonitorPageTest, AGroupMergesItsMembersFlagsAndResynchronisingWinsOverValidating)
{
    // 1 is resynchronising and 2 validating, so a plain maximum would be wrong: 1 wins over 2, and
    // 0 loses to both. The first pair is also tried the other way round, as the order of the
    // members must not matter.
    struct CaseS {
        int miFirst;
        int miSecond;
        int miMerged;
    } const cases[] = {{1, 2, 1}, {2, 1, 1}, {2, 2, 2}, {0, 2, 2}, {0, 0, 0}};
    for (CaseS const& c : cases) {
        // A fresh mimic for each case, since flags raised in one case would otherwise still be
        // merged in the next.
        TestMimic mimic(mpoPage->menus());
        // A group none of whose members has details still has a record.
        mimic.collectGroupDetails();
        ASSERT_TRUE(mimic.groupDetailsMap().value(QStringLiteral("G")).value(37));
        EXPECT_EQ(mimic.groupDetailsMap().value(QStringLiteral("G")).value(37)->miLog, 0);
        MimicArea::NodeDetails first;
        first.miResyncState = c.miFirst;
        first.miState = 0;
        first.miLog = 1;
        MimicArea::NodeDetails second;
        second.miResyncState = c.miSecond;
        second.miState = 1;
        // Any value other than 0 counts as raised: the group ends up with 1, not 5.
        second.miPaused = 5;
        mimic.showDetails(NODE, 37, first);
        mimic.showDetails(QStringLiteral("m@0009"), 37, second);
        // A member's record under another id does not count for the group.
        MimicArea::NodeDetails elsewhere;
        elsewhere.miAsync = 1;
        mimic.showDetails(NODE, 34, elsewhere);
        MimicArea::NodeDetailsPtr const group = mimic.groupDetailsMap().value(QStringLiteral("G")).value(37);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->miResyncState, c.miMerged) << c.miFirst << " " << c.miSecond;
        EXPECT_EQ(group->miLog, 1);
        EXPECT_EQ(group->miPaused, 1);
        EXPECT_EQ(group->miAsync, 0);
        // The members were given 0 and 1, and the group keeps its own 0.
        EXPECT_EQ(group->miState, 0) << "the state is not merged";
        // The section's badges: the group's and the node's own.
        IconInfoPtr const info = mimic.iconInfo(QStringLiteral("One"));
        EXPECT_TRUE(info->mbLogBadge && info->mbPausedBadge && info->mbAsyncBadge);
        // One badge serves both activities, so 1 and 2 alike raise it.
        EXPECT_EQ(info->mbResyncingBadge, c.miMerged != 0);
    }
}

TEST_F(MonitorPageTest, SwitchingTheSectionCancelsAndAsksAgainForTheNewSection)
{
    startAndConfirm();
    iconic(QStringLiteral("Log:1"), 34);
    int const cancels = static_cast<int>(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST)).size());
    // Changing the tab is what a user does, and the page reacts to that signal by itself.
    mpoPage->sectionTabs()->setCurrentIndex(1);
    EXPECT_EQ(mimic()->currentSection(), QStringLiteral("Two"));
    EXPECT_EQ(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), cancels + 12).size(), cancels + 12);
    // The first twelve are those of section "One". The new twelve are four Iconic requests for the
    // whole flow and eight for the figures of the two nodes of section "Two".
    QStringList const requests = mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), 24).mid(12);
    QStringList figures;
    for (QString const& line : requests) {
        XmlList const body = bodyOf(line);
        QString const kind = textOf(body, QLatin1String(StatReply::REQUEST_STRING_ITEM));
        if (kind != QLatin1String("Iconic"))
            figures << textOf(body, QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM)) + QLatin1Char(' ') + kind;
    }
    EXPECT_EQ(requests.size(), 12);
    EXPECT_EQ(figures.join(u','), QStringLiteral("%1 CacheL,%1 CacheR,%1 NetIn,%1 NetOut,q@0008 CacheL,q@0008 CacheR,"
                                                 "q@0008 NetIn,q@0008 NetOut")
                                      .arg(NODE));
    // The model starts again empty: the old badges are gone until fed again.
    EXPECT_TRUE(mimic()->nodeDetailsMap().isEmpty());
    // A tab without section data changes nothing.
    mpoPage->switchSection(7);
    EXPECT_EQ(mimic()->currentSection(), QStringLiteral("Two"));
}

TEST_F(MonitorPageTest, TheMainWindowMonitorsOnlyWhileTheMonitorPageIsCurrent)
{
    // The main window has a Monitor page of its own. The fixture's page is removed so that the
    // requests counted here come from that one alone.
    mpoPage.reset();
    MainWindow window(false);
    ASSERT_NE(window.monitorPage(), nullptr);
    EXPECT_EQ(window.page(3), window.monitorPage());
    int row = -1;
    // Walking through the whole list finds the row of page 3 without assuming its place, and on
    // the way enters and leaves the Monitor page once. That one visit gives the twelve requests
    // and, on leaving, the twelve cancels.
    for (int i = 0; i < window.navigation()->count(); ++i) {
        window.navigation()->setCurrentRow(i);
        if (window.currentPageNumber() == 3)
            row = i;
    }
    window.navigation()->setCurrentRow(1);
    // The console's requests come by their own way, not behind the stand-in's
    // marker: their counts are waited for.
    EXPECT_EQ(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), 12).size(), 12);
    EXPECT_EQ(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_CANCEL_REQUEST), 12).size(), 12)
        << "leaving the page cancels even the requests still pending";
    // The wait above ends at twelve; counting again behind the marker looks for requests sent by
    // one of the other pages.
    mDirector.settle();
    EXPECT_EQ(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST)).size(), 12);
    ASSERT_GE(row, 0);
    window.navigation()->setCurrentRow(row);
    EXPECT_EQ(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), 24).size(), 24);
    // The Monitor page is left before the window is destroyed, so that the cancels of the second
    // visit go out in the usual way.
    window.navigation()->setCurrentRow(1);
    mDirector.settle();
}

namespace {

// The shipped demo data flow as the run script writes it for this machine.
QByteArray shippedDemoFlow()
{
    QFile file(QStringLiteral(QUARN_SOURCE_DIR "/config/saves/dataflow.dfl"));
    // An empty result stands for a file that cannot be read. The callers assert on it, so a
    // missing demo fails as such and not as a flow without nodes.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text = file.readAll();
    // The saved flow holds placeholders where the run script puts the machine, its short label and
    // the paths. They are all replaced here, since the page reads the file as it would after
    // distribution.
    return text.replace("@NODE@", NODE.toUtf8())
        .replace("@LABEL@", NODE.section(QLatin1Char('@'), 0, 0).toUtf8())
        .replace("@SAVES@", uiSavesPath().toUtf8())
        .replace("@DEMO@", "/srv/demo");
}

} // namespace

// The demo the suite ships, once distributed, is drawn as the console drew
// it: this machine, a continuous mover and this machine's repository, each
// with its icon and name, linked in that order, the name written under the
// icon.
TEST_F(MonitorPageTest, TheShippedDemoShowsItsNodesWithIconsNamesAndConnections)
{
    QByteArray const demo = shippedDemoFlow();
    ASSERT_FALSE(demo.isEmpty());
    ASSERT_TRUE(writeFile(distributedPath() + QStringLiteral("/dataflow.dfl"), demo));
    // The fixture's page has read the old flow already. A new one is built after the file is
    // written, so that its constructor reads the demo.
    mpoPage = std::make_unique<MonitorDataFlow>(nullptr);
    WorkspaceGraph const& graph = mimic()->graph();
    ASSERT_EQ(graph.sectionIds(), QStringList{QStringLiteral("Data Flow 1")});
    QString const section = QStringLiteral("Data Flow 1");
    ASSERT_EQ(graph.nodeCount(section), 3);
    QString const label = NODE.section(QLatin1Char('@'), 0, 0);
    struct ExpectedS {
        char const* mpcType;
        QString msLabel;
        char const* mpcIcon;
    } const expected[] = {{"ResourceNode", label, "desktop-node.png"},
                          {"DataMover", QStringLiteral("Continuous"), "continuous.png"},
                          {"RepositoryDestination", label, "repository.png"}};
    // The nodes are taken by their order in the file, which is source, mover, repository. Type,
    // label and icon are compared at the same index.
    for (int i = 0; i < 3; ++i) {
        QDomElement const node = graph.nodeAt(i, section);
        EXPECT_EQ(node.attribute(QStringLiteral("type")), QLatin1String(expected[i].mpcType));
        EXPECT_EQ(graph.nodeLabel(i, section), expected[i].msLabel);
        EXPECT_EQ(graph.nodeIconName(i, section), QLatin1String(expected[i].mpcIcon));
        EXPECT_FALSE(DefineArea::canvasIcon(graph.nodeIconName(i, section)).isNull())
            << graph.nodeIconName(i, section).toStdString();
        QString side;
        EXPECT_TRUE(graph.nodeShowName(i, side, section));
        EXPECT_EQ(side, QStringLiteral("south"));
        // The form named by the node has to be among the installed resources, as the progress
        // screens are built from there.
        QString const form = node.firstChildElement(QStringLiteral("DetailsScreen")).attribute(QStringLiteral("filename"));
        EXPECT_TRUE(QFileInfo::exists(RESOURCES + QLatin1Char('/') + form)) << form.toStdString();
        // Left to right on one row.
        EXPECT_EQ(graph.nodePosition(i, section).y(), graph.nodePosition(0, section).y());
        if (i > 0)
            EXPECT_GT(graph.nodePosition(i, section).x(), graph.nodePosition(i - 1, section).x());
    }
    // source -> mover -> repository, each link written at both ends.
    auto const links = [&](int index, QString const& direction) {
        QStringList ids;
        QDomElement const node = graph.nodeAt(index, section);
        for (QDomElement link = node.firstChildElement(QStringLiteral("Connection")); !link.isNull();
             link = link.nextSiblingElement(QStringLiteral("Connection")))
            if (link.attribute(QStringLiteral("direction")) == direction)
                ids.append(link.attribute(QStringLiteral("id")));
        return ids;
    };
    EXPECT_EQ(links(0, QStringLiteral("from")), QStringList{QStringLiteral("2")});
    EXPECT_EQ(links(1, QStringLiteral("to")), QStringList{QStringLiteral("1")});
    EXPECT_EQ(links(1, QStringLiteral("from")), QStringList{QStringLiteral("3")});
    EXPECT_EQ(links(2, QStringLiteral("to")), QStringList{QStringLiteral("2")});
    // The page draws the names: the row under the source's icon holds dark
    // text pixels.
    mpoPage->resize(1000, 800);
    // The sizes set in the fixture's SetUp() belonged to the page that was replaced.
    mimic()->resize(900, 500);
    QImage const image = mimic()->grab().toImage();
    QPoint const source = graph.nodePosition(0, section);
    int dark = 0;
    // Looks at the twenty rows that start 38 below the node's top, from 16 left of the node to 48
    // right of it, cut off at the image's edges. The name's exact shape depends on the font, so a
    // handful of dark pixels is enough.
    for (int y = source.y() + 38; y < source.y() + 58 && y < image.height(); ++y)
        for (int x = std::max(0, source.x() - 16); x < source.x() + 48 && x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
    EXPECT_GT(dark, 5) << "no name under the source node";
}

// A console left on the Monitor page draws a new distribution when it comes,
// and asks for the new nodes' figures.
TEST_F(MonitorPageTest, ANewDistributionIsDrawnWhileThePageIsShown)
{
    // The page has to be monitoring with its requests confirmed, as a console left open would be.
    // The twelve requests so far are the base for the count below.
    startAndConfirm();
    ASSERT_EQ(mimic()->graph().sectionIds(), (QStringList{QStringLiteral("One"), QStringLiteral("Two")}));
    int const before = static_cast<int>(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST)).size());
    QByteArray const demo = shippedDemoFlow();
    ASSERT_FALSE(demo.isEmpty());
    // Written as the distribution writes it: a new file renamed into place.
    QString const path = distributedPath() + QStringLiteral("/dataflow.dfl");
    ASSERT_TRUE(writeFile(path + QStringLiteral(".new"), demo));
    // QFile::rename() does not replace an existing file, so the old one is removed first. For a
    // moment the path does not exist, and the page has to get over that too.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(path + QStringLiteral(".new"), path));
    EXPECT_TRUE(pumpUntil([&] { return mimic()->graph().sectionIds() == QStringList{QStringLiteral("Data Flow 1")}; }));
    EXPECT_EQ(mpoPage->sectionTabs()->count(), 1);
    // One request more than before shows that the page asks again by itself; nobody pressed or
    // switched anything.
    EXPECT_GT(mDirector.got(QLatin1String(StatReply::MONITOR_STAT_REQUEST), before + 1).size(), before);
    mpoPage->stopMonitoring();
    mDirector.settle();
}

namespace {

// The widest and tallest parts of a widget's minimum, for a failure's text.
std::string widestChildren(QWidget* root)
{
    std::string text;
    for (QWidget* child : root->findChildren<QWidget*>()) {
        // The larger of hint and fixed minimum in each direction. The bounds of 700 and 600 are
        // below the screen's size, because a part smaller than the screen can still push the
        // window beyond it together with its neighbours.
        QSize const minimum = child->minimumSizeHint().expandedTo(child->minimumSize());
        if (minimum.width() > 700 || minimum.height() > 600)
            text += "\n  " + std::string(child->metaObject()->className()) + " " +
                    child->objectName().toStdString() + " " + std::to_string(minimum.width()) + "x" +
                    std::to_string(minimum.height());
    }
    return text;
}

} // namespace

// Every page of the main window fits a screen of 1024 x 768: the window's
// least size with the page shown is no larger.
TEST_F(MonitorPageTest, EveryPageFitsA1024By768Screen)
{
    mpoPage.reset();
    MainWindow window(false);
    window.resize(1024, 768);
    // The scroll areas are judged by visibility and viewport width, which mean something only in a
    // window that is shown and laid out.
    window.show();
    for (int i = 0; i < window.navigation()->count(); ++i) {
        window.navigation()->setCurrentRow(i);
        // The page's layout is applied through queued events; without this the sizes of the page
        // before would be measured.
        QCoreApplication::processEvents();
        QSize const least = window.minimumSizeHint().expandedTo(window.minimumSize());
        int const page = window.currentPageNumber();
        EXPECT_LE(least.width(), 1024) << MainWindow::pageTitle(page).toStdString() << widestChildren(window.page(page));
        EXPECT_LE(least.height(), 768) << MainWindow::pageTitle(page).toStdString() << widestChildren(window.page(page));
        // A page that scrolls instead shows a horizontal scroll bar at that size.
        for (QScrollArea* area : window.page(page)->findChildren<QScrollArea*>()) {
            // A scroll area that does not resize its content is left out, as are those without
            // content or not on show. In the others a content wider than the viewport means a
            // horizontal scroll bar, which the window's minimum size would not reveal.
            if (area->widgetResizable() && area->widget() != nullptr && area->isVisible())
                EXPECT_LE(area->widget()->minimumSizeHint().width(), area->viewport()->width())
                    << MainWindow::pageTitle(page).toStdString() << widestChildren(area->widget());
        }
    }
    // Leaves the Monitor page if it was the last one shown; the marker then waits until the
    // director has what was sent before it.
    window.navigation()->setCurrentRow(1);
    mDirector.settle();
}

// Rows the data-flow editor puts 48 apart are moved apart in the monitor's
// copy of the flow, so that no node's badges, gauges and label reach the
// next row's; the rows' order, each node's column and the links stay, and
// the distributed file is left as it is.
TEST_F(MonitorPageTest, RowsOfTheDiagramAreMovedApartSoThatNodesDoNotCoverEachOther)
{
    // Three rows at y 52, 100 and 148. Two of them hold sources that feed one mover, and the third
    // holds the mirror, so the move can be checked on nodes as well as on links.
    QByteArray const flow =
        "<root><CanvasSize x=\"900\" y=\"500\"/><Section id=\"One\">" +
        nodeText(1, "ResourceNode", NODE, 100, 52, linkText("from", 3)) +
        nodeText(2, "ResourceNode", QStringLiteral("second@0002"), 100, 100, linkText("from", 3)) +
        nodeText(3, "DataMover", QStringLiteral("Continuous"), 200, 52,
                 linkText("to", 1) + linkText("to", 2) + linkText("from", 4) + linkText("from", 5)) +
        nodeText(4, "RepositoryDestination", QStringLiteral("r@0007"), 300, 52, linkText("to", 3)) +
        nodeText(5, "MirrorDestination", QStringLiteral("m@0009"), 300, 148, linkText("to", 3)) + "</Section></root>";
    QString const path = distributedPath() + QStringLiteral("/dataflow.dfl");
    ASSERT_TRUE(writeFile(path, flow));
    mpoPage = std::make_unique<MonitorDataFlow>(nullptr);
    WorkspaceGraph const& graph = mimic()->graph();
    QString const section = QStringLiteral("One");
    ASSERT_EQ(graph.nodeCount(section), 5);
    QList<QPoint> at;
    for (int i = 0; i < 5; ++i)
        at.append(graph.nodePosition(i, section));
    // Rows 52, 100 and 148 become 52, 148 and 244; columns stay.
    EXPECT_EQ(at, (QList<QPoint>{{100, 52}, {100, 148}, {200, 52}, {300, 52}, {300, 244}}));
    // The canvas grows by as much as the lowest row moved, 244 - 148 = 96, so that row keeps its
    // distance from the lower edge.
    EXPECT_EQ(mimic()->height(), 500 + 96);
    // The links are drawn between the nodes where they now stand.
    QList<ConnectionLine> const lines = graph.connectionLines(QStringLiteral("from"), section);
    bool reachesMirror = false;
    // The mirror is the one node as low as 244. A link that ends there must have been computed
    // from the moved positions; with those of the file it would end near 148.
    for (ConnectionLine const& line : lines)
        reachesMirror = reachesMirror || line.moTo.y() >= 244;
    EXPECT_TRUE(reachesMirror);
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Compared byte for byte: the new positions exist in the page's copy in memory and are not
    // written back.
    EXPECT_EQ(written.readAll(), flow);
}
