#include "hub/hubmain.h"
#include "hub/hubmanager.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubos.h"
#include "hub/hubroutercontext.h"

#include "hubroutingscenario.h"
#include "hubtesthome.h"

#include "baselibrary/context.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/sharedmemory.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "test/support/freeport.h"
#include "test/support/processtree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using HubRoutingScenario::GROUP;
using HubRoutingScenario::receive;
using Quarn::Context;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const MACHINE = QStringLiteral("gamma@0003");
QString const SERVICE = QStringLiteral(QUARN_HUB_TEST_SERVICE);
QString const CREATE_REQUEST = QStringLiteral("HubMgrCreateProcessRequest");
QString const CREATE_REPLY = QStringLiteral("HubMgrCreateProcessReply");
QString const NAMED_REQUEST = QStringLiteral("HubMgrNamedProcessListRequest");
QString const NAMED_REPLY = QStringLiteral("HubMgrNamedProcessListReply");
long long const WAIT_MS = 20000;
unsigned const DO_NOT_WAIT = Context::eDoNotWaitAtStartOfDay | Context::eAttachOnce;

bool hasItem(XmlList const& list, QString const& name)
{
    return !list.first(name).isNull();
}

// Waits, looking again every few milliseconds, until the condition holds.
bool waitFor(std::function<bool()> const& condition, long long ms = WAIT_MS)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The next message of that name for the calling context; the others that
// come first are passed over. Invalid when none came in time.
Msg awaitMessage(QString const& name)
{
    for (;;) {
        Msg const message = receive();
        if (!message.isValid() || message.name() == name)
            return message;
    }
}

// Sends a message to the hub manager of this machine from the calling context.
void tellManager(QString const& name, XmlList const& body, QString const& cookie = QString())
{
    Msg message(MsgAddress(MsgAddress::Manager), name, body);
    if (!cookie.isEmpty())
        message.setCookie(cookie);
    EXPECT_TRUE(message.send(true));
}

Msg askManager(QString const& name, XmlList const& body, QString const& replyName, QString const& cookie = QString())
{
    tellManager(name, body, cookie);
    return awaitMessage(replyName);
}

XmlList listOf(std::initializer_list<std::pair<char const*, QString>> items)
{
    XmlList list;
    list.clear();
    for (auto const& item : items)
        list.set(QString::fromLatin1(item.first), item.second, XmlList::eSetModify);
    return list;
}

// The named contexts the hub knows, by name: their nested "Entry" lists.
QMap<QString, XmlList> namedProcesses()
{
    Msg const reply = askManager(NAMED_REQUEST, XmlList(), NAMED_REPLY);
    QMap<QString, XmlList> named;
    XmlList const body = reply.body();
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        XmlList entry;
        if (it.name() == QStringLiteral("Entry") && body.get(entry, it))
            named.insert(stringOf(entry, QStringLiteral("Name")), entry);
    }
    return named;
}

// Waits until every one of the names is attached.
bool waitForNames(QStringList const& names)
{
    return waitFor([&names] {
        QMap<QString, XmlList> const named = namedProcesses();
        for (QString const& name : names) {
            if (!named.contains(name))
                return false;
        }
        return true;
    });
}

// What a test service says of itself. A service that has attached is
// reachable only once its link is enabled: until then the question comes
// back undeliverable and is asked again.
Msg identify(MsgAddress const& service)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(Msg(service, QStringLiteral("HubTestServiceIdentify"), XmlList()).send(true));
        for (;;) {
            Msg const message = receive();
            if (!message.isValid() || message.name() == QStringLiteral("HubTestServiceIdentity"))
                return message;
            if (message.name() == QStringLiteral("HubRtrUndeliverableMessagePost"))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Msg();
}

// The whole hub (hubMain) on a thread of the test, with its router on a free
// loopback port that the services it starts find in QUARN_HUB_PORT. Each
// test writes its "programinformation.cfg" with addProgram before startHub.
class HubCreateTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), MACHINE, XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
        unsigned const port = freeListenPort();
        ASSERT_NE(port, 0u);
        mSavedPort = qgetenv("QUARN_HUB_PORT");
        mSavedRecord = qgetenv("HUBTESTSERVICE_RECORD");
        qputenv("QUARN_HUB_PORT", QByteArray::number(port));
        mRecord = mDir.filePath("record");
        ASSERT_TRUE(QDir().mkpath(mRecord));
        qputenv("HUBTESTSERVICE_RECORD", QFile::encodeName(mRecord));
        setHubRouterPort(port);
        Quarn::MsgHandlerAttached::setHubPort(port);
        mPrograms = emptyList();
    }

    void TearDown() override
    {
        stopHub();
        setHubDelivery(HubDeliveryFunction());
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        restore("QUARN_HUB_PORT", mSavedPort);
        restore("HUBTESTSERVICE_RECORD", mSavedRecord);
        HubHomeTest::TearDown();
    }

    // listening: wait until the router listens (a hub whose start of day
    // fails may have stopped listening again before the test looks).
    void startHub(bool listening = true)
    {
        stopHub();
        writeConfig(QStringLiteral("programinformation.cfg"), mPrograms);
        std::promise<int> result;
        mResult = result.get_future();
        mHub = std::thread([promise = std::move(result)]() mutable { promise.set_value(hubMain()); });
        if (listening) {
            ASSERT_NE(waitForHubListener(WAIT_MS), 0u);
        }
    }

    // True when the hub stopped by itself in time (cleanly).
    bool hubEnds()
    {
        if (!mHub.joinable() || mResult.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
            return false;
        mHub.join();
        return mResult.get() == 0;
    }

    void stopHub()
    {
        if (!mHub.joinable())
            return;
        hubRequestShutdown();
        mHub.join();
        EXPECT_EQ(mResult.get(), 0);
    }

    bool hubReady() const
    {
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        return manager && manager->ready();
    }

    void addProgram(QString const& name, QString const& executable, unsigned order = 0, bool optional = false)
    {
        XmlList entry = emptyList();
        entry.set(QStringLiteral("WindowsProcessName"), executable, XmlList::eSetModify);
        if (order != 0)
            entry.set(QStringLiteral("ServiceStartOrder"), order, XmlList::eSetModify);
        if (optional)
            entry.set(QStringLiteral("ServiceOptional"), true, XmlList::eSetModify);
        mPrograms.set(name, entry, XmlList::eSetCreate);
    }

    // A script under the home directory that starts the test service with
    // these environment settings; its path relative to the home directory.
    QString serviceScript(QString const& name, QList<QPair<QString, QString>> const& settings,
                          QByteArray const& prelude = QByteArray())
    {
        QString const relative = QStringLiteral("bin/") + name;
        EXPECT_TRUE(QDir().mkpath(mHome + QStringLiteral("/bin")));
        QFile file(mHome + QLatin1Char('/') + relative);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray text = "#!/bin/sh\n" + prelude;
        for (auto const& setting : settings)
            text += "export " + setting.first.toUtf8() + "='" + setting.second.toUtf8() + "'\n";
        text += "exec '" + QFile::encodeName(SERVICE) + "'\n";
        file.write(text);
        file.close();
        EXPECT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        return relative;
    }

    // A script for a start-of-day service that names itself; `prelude` runs
    // first.
    QString namedService(QString const& name, unsigned flags, QString const& title = QString(),
                         QByteArray const& prelude = QByteArray())
    {
        return serviceScript(name,
                             {{QStringLiteral("QUARN_CONTEXT_NAME"), name},
                              {QStringLiteral("QUARN_CONTEXT_GROUP"), GROUP},
                              {QStringLiteral("QUARN_CONTEXT_TITLE"), title.isEmpty() ? name : title},
                              {QStringLiteral("HUBTESTSERVICE_FLAGS"), QString::number(flags)}},
                             prelude);
    }

    bool ended(unsigned osPid) const
    {
        return QFile::exists(QDir(mRecord).filePath(QString::number(osPid) + QStringLiteral(".ended")));
    }

    QStringList endedRecords() const { return QDir(mRecord).entryList(QDir::Files); }

    // Runs body as an attached context called name and waits for it to end.
    static void asContext(QString const& name, unsigned flags, std::function<void()> const& body)
    {
        std::atomic<bool> ran{false};
        HubRoutingScenario::attached(name, body, &ran, flags).join();
        EXPECT_TRUE(ran.load());
    }

    XmlList mPrograms;
    QString mRecord;
    std::thread mHub;
    std::future<int> mResult;
    QByteArray mSavedPort;
    QByteArray mSavedRecord;
};

} // namespace

TEST_F(HubCreateTest, CreateRequestsAreAnsweredInTheOrderOfTheStatuses)
{
    addProgram(QStringLiteral("Service"), SERVICE);
    addProgram(QStringLiteral("Relative"), serviceScript(QStringLiteral("relative"), {}));
    addProgram(QStringLiteral("EmptyExecutable"), QString());
    XmlList noExecutable = emptyList();
    noExecutable.set(QStringLiteral("ServiceOptional"), true, XmlList::eSetModify);
    mPrograms.set(QStringLiteral("NoExecutable"), noExecutable, XmlList::eSetCreate);
    addProgram(QStringLiteral("Missing"), QStringLiteral("bin/missing"));
    QFile plain(mHome + QStringLiteral("/bin/plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\n");
    plain.close();
    ASSERT_TRUE(plain.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    addProgram(QStringLiteral("NotExecutable"), QStringLiteral("bin/plain"));
    addProgram(QStringLiteral("Directory"), QStringLiteral("bin"));
    // A child that insists on the name of its creator.
    addProgram(QStringLiteral("Clash"), serviceScript(QStringLiteral("clash"),
                                                      {{QStringLiteral("QUARN_CONTEXT_NAME"), QStringLiteral("Asker")},
                                                       {QStringLiteral("QUARN_CONTEXT_GROUP"), GROUP}}));
    startHub();

    struct Case {
        char const* program;
        char const* name;
        char const* group;
        char const* traceFile;
        char const* status;
    };
    Case const cases[] = {
        {"", "", "", "", "Invalid"},
        {"Unknown", "", "", "", "Does Not Exist"},
        // A path names no program, even the path of a configured one.
        {QUARN_HUB_TEST_SERVICE, "", "", "", "Does Not Exist"},
        {"EmptyExecutable", "", "", "", "Does Not Exist"},
        {"NoExecutable", "", "", "", "Does Not Exist"},
        {"Missing", "", "", "", "No Executable"},
        {"NotExecutable", "", "", "", "No Executable"},
        {"Directory", "", "", "", "No Executable"},
        // The executable is tested before the name.
        {"Missing", "Asker", "HubTest", "", "No Executable"},
        {"Service", "Asker", "HubTest", "", "Name Conflict"},
        {"Service", "Bad/Name", "HubTest", "", "Invalid"},
        {"Service", "Traced", "HubTest", "../elsewhere", "Invalid"},
    };
    asContext(QStringLiteral("Asker"), Context::eAttachOnce, [&cases] {
        unsigned instance = 500;
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.program) + " " + c.name + " " + c.status);
            ++instance;
            XmlList body = listOf({{"Program", QString::fromUtf8(c.program)},
                                   {"Name", QString::fromUtf8(c.name)},
                                   {"Group", QString::fromUtf8(c.group)},
                                   {"TraceFile", QString::fromUtf8(c.traceFile)}});
            body.set(QStringLiteral("Instance"), instance, XmlList::eSetModify);
            QString const cookie = QStringLiteral("cookie-%1").arg(instance);
            Msg const reply = askManager(CREATE_REQUEST, body, CREATE_REPLY, cookie);
            ASSERT_TRUE(reply.isValid());
            EXPECT_EQ(reply.get(QStringLiteral("Status"), QString()), QString::fromLatin1(c.status));
            EXPECT_EQ(reply.get(QStringLiteral("Instance"), 0u), instance);
            EXPECT_EQ(reply.getCookie(), cookie);
            EXPECT_FALSE(hasItem(reply.body(), QStringLiteral("Address")));
        }

        // A child whose first context cannot have its name fails to attach;
        // its creator hears of it.
        XmlList clash = listOf({{"Program", QStringLiteral("Clash")}});
        clash.set(QStringLiteral("Instance"), 800u, XmlList::eSetModify);
        Msg const refused = askManager(CREATE_REQUEST, clash, CREATE_REPLY, QStringLiteral("clash"));
        ASSERT_TRUE(refused.isValid());
        EXPECT_EQ(refused.get(QStringLiteral("Status"), QString()), QStringLiteral("Attach Failed"));
        EXPECT_EQ(refused.get(QStringLiteral("Instance"), 0u), 800u);
        EXPECT_EQ(refused.getCookie(), QStringLiteral("clash"));

        // The same name in another group is accepted; the child gets its
        // identity from its environment and its creator as parent.
        for (char const* program : {"Service", "Relative"}) {
            QString const group = QStringLiteral("Other") + QString::fromLatin1(program);
            XmlList body = listOf({{"Program", QString::fromLatin1(program)},
                                   {"Name", QStringLiteral("Asker")},
                                   {"Group", group},
                                   {"Title", QStringLiteral("Created ") + QString::fromLatin1(program)},
                                   {"TraceFile", QStringLiteral("created.trace")}});
            body.set(QStringLiteral("Instance"), 900u, XmlList::eSetModify);
            Msg const reply = askManager(CREATE_REQUEST, body, CREATE_REPLY, QStringLiteral("created"));
            ASSERT_TRUE(reply.isValid());
            EXPECT_EQ(reply.get(QStringLiteral("Status"), QString()), QStringLiteral("Success"));
            EXPECT_EQ(reply.get(QStringLiteral("Instance"), 0u), 900u);
            EXPECT_EQ(reply.getCookie(), QStringLiteral("created"));
            XmlList address;
            ASSERT_TRUE(reply.body().get(address, QStringLiteral("Address")));
            MsgAddress const created(address);
            EXPECT_EQ(created, MsgAddress(Context::machineName(), QStringLiteral("Asker"), group));
            Msg const identity = identify(created);
            ASSERT_TRUE(identity.isValid());
            EXPECT_EQ(stringOf(identity.body(), QStringLiteral("Name")), QStringLiteral("Asker"));
            EXPECT_EQ(stringOf(identity.body(), QStringLiteral("Group")), group);
            EXPECT_EQ(stringOf(identity.body(), QStringLiteral("Title")),
                      QStringLiteral("Created ") + QString::fromLatin1(program));
            EXPECT_EQ(stringOf(identity.body(), QStringLiteral("TraceFile")), QStringLiteral("created.trace"));
            XmlList parent;
            ASSERT_TRUE(identity.body().get(parent, QStringLiteral("ParentAddress")));
            EXPECT_EQ(MsgAddress(parent), Context::address());
        }
    });
}

TEST_F(HubCreateTest, CreateRequestDuringShutDownIsAnsweredShutdown)
{
    addProgram(QStringLiteral("Service"), SERVICE);
    startHub();
    // A context that waits for the end of day stays while the hub drains.
    asContext(QStringLiteral("Late"), Context::eAttachOnce | Context::eWaitForEndOfDay, [] {
        hubRequestShutdown();
        ASSERT_TRUE(waitFor([] { return hubManagerContext()->shuttingDown(); }));
        for (char const* program : {"Service", "Unknown", ""}) {
            XmlList body = listOf({{"Program", QString::fromLatin1(program)}});
            body.set(QStringLiteral("Instance"), 7u, XmlList::eSetModify);
            Msg const reply = askManager(CREATE_REQUEST, body, CREATE_REPLY);
            ASSERT_TRUE(reply.isValid());
            EXPECT_EQ(reply.get(QStringLiteral("Status"), QString()), QStringLiteral("Shutdown")) << program;
        }
    });
    EXPECT_TRUE(hubEnds());
    EXPECT_TRUE(endedRecords().isEmpty());
}

TEST_F(HubCreateTest, ChildEndingBeforeAttachingGivesOneExecuteFailed)
{
    addProgram(QStringLiteral("Quitter"), serviceScript(QStringLiteral("quitter"),
                                                        {{QStringLiteral("HUBTESTSERVICE_EXIT"), QStringLiteral("1")}}));
    startHub();
    asContext(QStringLiteral("Creator"), Context::eAttachOnce, [this] {
        XmlList body = listOf({{"Program", QStringLiteral("Quitter")}, {"Name", QStringLiteral("Quitter")}});
        body.set(QStringLiteral("Instance"), 4242u, XmlList::eSetModify);
        tellManager(CREATE_REQUEST, body, QStringLiteral("quit-cookie"));
        // The hub's watch over its children sees the child end.
        Msg const reply = awaitMessage(CREATE_REPLY);
        ASSERT_TRUE(reply.isValid());
        EXPECT_EQ(reply.get(QStringLiteral("Status"), QString()), QStringLiteral("Execute Failed"));
        EXPECT_EQ(reply.get(QStringLiteral("Instance"), 0u), 4242u);
        EXPECT_EQ(reply.getCookie(), QStringLiteral("quit-cookie"));
        ASSERT_EQ(endedRecords().size(), 1);
        unsigned const osPid = endedRecords().first().section(QLatin1Char('.'), 0, 0).toUInt();
        ASSERT_NE(osPid, 0u);
        // A second notice of the same end finds no request to answer.
        Msg exit(Quarn::Authorization(), hubOSAddress(), hubManagerAddress(), QStringLiteral("HubChildExitPost"),
                 XmlList());
        exit.set(QStringLiteral("HubChildExitOSPid"), osPid, XmlList::eSetModify);
        queueToManager(exit, 0);
        // Anything after the notices comes after any second reply.
        tellManager(NAMED_REQUEST, XmlList());
        Msg const next = receive();
        ASSERT_TRUE(next.isValid());
        EXPECT_EQ(next.name(), NAMED_REPLY);
    });
}

TEST_F(HubCreateTest, StartOfDayStartsInAscendingOrderAndTiesInFileOrder)
{
    addProgram(QStringLiteral("First5"), namedService(QStringLiteral("First5"), Context::eDoNotWaitAtStartOfDay), 5);
    addProgram(QStringLiteral("Only3"), namedService(QStringLiteral("Only3"), Context::eDoNotWaitAtStartOfDay), 3);
    addProgram(QStringLiteral("NotStarted"), SERVICE);
    addProgram(QStringLiteral("Second5"), namedService(QStringLiteral("Second5"), Context::eDoNotWaitAtStartOfDay),
               5);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [] {
        ASSERT_TRUE(waitForNames({QStringLiteral("First5"), QStringLiteral("Only3"), QStringLiteral("Second5")}));
        EXPECT_FALSE(namedProcesses().contains(QStringLiteral("NotStarted")));
        Msg const reply = askManager(QStringLiteral("HubMgrMonitorRequest"), XmlList(),
                                     QStringLiteral("HubMgrMonitorReply"));
        ASSERT_TRUE(reply.isValid());
        QMap<QString, unsigned> pids;
        unsigned const count = uint32Of(reply.body(), QStringLiteral("EntryCount"));
        for (unsigned i = 1; i <= count; ++i) {
            XmlList row;
            ASSERT_TRUE(reply.body().get(row, QString::number(i)));
            pids.insert(stringOf(row, QStringLiteral("Name")), uint32Of(row, QStringLiteral("OSPid")));
        }
        // Process ids are handed out in the order of the starts.
        EXPECT_LT(pids.value(QStringLiteral("Only3")), pids.value(QStringLiteral("First5")));
        EXPECT_LT(pids.value(QStringLiteral("First5")), pids.value(QStringLiteral("Second5")));
    });
    EXPECT_TRUE(hubReady());
}

TEST_F(HubCreateTest, StartOfDayPassesOverOnlyOptionalFailures)
{
    struct Case {
        char const* what;
        bool quits;   // a service that ends before attaching, else an entry without executable
        bool optional;
        bool withService;
        bool goesReady;
    };
    Case const cases[] = {
        {"optional entry without executable, then a service", false, true, true, true},
        {"only an optional entry without executable", false, true, false, true},
        {"non-optional entry without executable", false, false, true, false},
        {"optional service ending before it attached", true, true, false, true},
        {"non-optional service ending before it attached", true, false, false, false},
    };
    QString const quitter =
        serviceScript(QStringLiteral("quitter"), {{QStringLiteral("HUBTESTSERVICE_EXIT"), QStringLiteral("1")}});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        mPrograms = emptyList();
        for (QString const& record : endedRecords())
            QFile::remove(QDir(mRecord).filePath(record));
        addProgram(QStringLiteral("First"), c.quits ? quitter : QString(), 1, c.optional);
        if (c.withService)
            addProgram(QStringLiteral("Later"), namedService(QStringLiteral("Later"), 0), 2);
        startHub(c.goesReady);
        if (c.goesReady) {
            EXPECT_TRUE(waitFor([this] { return hubReady(); }));
            if (c.withService) {
                asContext(QStringLiteral("Watcher"), Context::eAttachOnce,
                          [] { EXPECT_TRUE(namedProcesses().contains(QStringLiteral("Later"))); });
            }
            stopHub();
        } else {
            // The hub stops by itself; a later service was never started.
            EXPECT_TRUE(hubEnds());
            if (!c.quits) {
                EXPECT_TRUE(endedRecords().isEmpty());
            }
        }
    }
}

TEST_F(HubCreateTest, StartOfDayServicesAttachAndTheHubServesThem)
{
    addProgram(QStringLiteral("ServiceA"),
               namedService(QStringLiteral("ServiceA"), Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady,
                            QStringLiteral("Service A")),
               1);
    addProgram(QStringLiteral("ServiceB"),
               namedService(QStringLiteral("ServiceB"), Context::ePersistent, QStringLiteral("Service B")), 2);
    addProgram(QStringLiteral("Service"), SERVICE);
    startHub();
    QList<unsigned> pids;
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [this, &pids] {
        ASSERT_TRUE(waitForNames({QStringLiteral("ServiceA"), QStringLiteral("ServiceB")}));
        QMap<QString, XmlList> const named = namedProcesses();
        EXPECT_EQ(stringOf(named.value(QStringLiteral("ServiceA")), QStringLiteral("Title")),
                  QStringLiteral("Service A"));
        EXPECT_EQ(stringOf(named.value(QStringLiteral("ServiceB")), QStringLiteral("Group")), GROUP);
        // Service A has not reported ready yet: the hub waits for it.
        EXPECT_FALSE(hubReady());

        MsgAddress const serviceA(Context::machineName(), QStringLiteral("ServiceA"), GROUP);
        MsgAddress const serviceB(Context::machineName(), QStringLiteral("ServiceB"), GROUP);
        Msg identity = identify(serviceA);
        ASSERT_TRUE(identity.isValid());
        XmlList parent;
        ASSERT_TRUE(identity.body().get(parent, QStringLiteral("ParentAddress")));
        EXPECT_EQ(MsgAddress(parent), MsgAddress(Context::machineName(), MsgAddress::Manager));
        pids.append(uint32Of(identity.body(), QStringLiteral("OSPid")));

        ASSERT_TRUE(Msg(serviceA, QStringLiteral("HubTestServiceReady"), XmlList()).send(true));
        ASSERT_TRUE(waitFor([this] { return hubReady(); }));
        // Service B's link was held back until the hub went ready.
        identity = identify(serviceB);
        ASSERT_TRUE(identity.isValid());
        EXPECT_EQ(stringOf(identity.body(), QStringLiteral("Title")), QStringLiteral("Service B"));

        XmlList body = listOf({{"Program", QStringLiteral("Service")}, {"Name", QStringLiteral("Created")}});
        body.set(QStringLiteral("Instance"), 11u, XmlList::eSetModify);
        Msg const reply = askManager(CREATE_REQUEST, body, CREATE_REPLY);
        ASSERT_TRUE(reply.isValid());
        ASSERT_EQ(reply.get(QStringLiteral("Status"), QString()), QStringLiteral("Success"));
        XmlList address;
        ASSERT_TRUE(reply.body().get(address, QStringLiteral("Address")));
        identity = identify(MsgAddress(address));
        ASSERT_TRUE(identity.isValid());
        ASSERT_TRUE(identity.body().get(parent, QStringLiteral("ParentAddress")));
        EXPECT_EQ(MsgAddress(parent), Context::address());
        pids.append(uint32Of(identity.body(), QStringLiteral("OSPid")));

        // A service that dies is noticed: monitors are told its row ended and
        // the persistent list shows it as not running.
        Msg const monitor = askManager(QStringLiteral("HubMgrMonitorRequest"), XmlList(),
                                       QStringLiteral("HubMgrMonitorReply"));
        ASSERT_TRUE(monitor.isValid());
        unsigned processB = 0;
        unsigned const count = uint32Of(monitor.body(), QStringLiteral("EntryCount"));
        for (unsigned i = 1; i <= count; ++i) {
            XmlList row;
            ASSERT_TRUE(monitor.body().get(row, QString::number(i)));
            if (stringOf(row, QStringLiteral("Name")) == QStringLiteral("ServiceB"))
                processB = uint32Of(row, QStringLiteral("ProcessId"));
        }
        ASSERT_NE(processB, 0u);
        ASSERT_TRUE(Msg(serviceB, QStringLiteral("HubTestServiceDie"), XmlList()).send(true));
        Msg const end = awaitMessage(QStringLiteral("HubMgrMonitorProcessEndPost"));
        ASSERT_TRUE(end.isValid());
        EXPECT_EQ(uint32Of(end.body(), QStringLiteral("ProcessId")), processB);
        Msg const persistent = askManager(QStringLiteral("HubMgrPersistentProcessListRequest"), XmlList(),
                                          QStringLiteral("HubMgrPersistentProcessListReply"), QStringLiteral("p"));
        ASSERT_TRUE(persistent.isValid());
        EXPECT_EQ(persistent.getCookie(), QStringLiteral("p"));
        XmlList entry;
        ASSERT_TRUE(persistent.body().get(entry, QStringLiteral("Entry")));
        EXPECT_EQ(stringOf(entry, QStringLiteral("Title")), QStringLiteral("Service B"));
        bool running = true;
        EXPECT_TRUE(entry.get(running, QStringLiteral("Running")));
        EXPECT_FALSE(running);
        EXPECT_FALSE(namedProcesses().contains(QStringLiteral("ServiceB")));
    });
    // Service B was made to die; the others end when the hub stops.
    ASSERT_EQ(pids.size(), 2);
    stopHub();
    for (unsigned osPid : pids)
        EXPECT_TRUE(waitFor([this, osPid] { return ended(osPid); })) << osPid;
}

TEST_F(HubCreateTest, StartOfDayServiceEndingBeforeReadyStopsTheHubUnlessOptional)
{
    for (bool const optional : {false, true}) {
        SCOPED_TRACE(optional ? "optional" : "not optional");
        mPrograms = emptyList();
        addProgram(QStringLiteral("Slow"),
                   namedService(QStringLiteral("Slow"), Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady), 1,
                   optional);
        startHub();
        asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [this, optional] {
            ASSERT_TRUE(waitForNames({QStringLiteral("Slow")}));
            ASSERT_TRUE(identify(MsgAddress(Context::machineName(), QStringLiteral("Slow"), GROUP)).isValid());
            EXPECT_FALSE(hubReady());
            ASSERT_TRUE(Msg(MsgAddress(Context::machineName(), QStringLiteral("Slow"), GROUP),
                            QStringLiteral("HubTestServiceDie"), XmlList())
                            .send(true));
            // Without the optional mark the hub stops, and this link with it.
            if (optional) {
                ASSERT_TRUE(waitFor([] { return !namedProcesses().contains(QStringLiteral("Slow")); }));
            }
        });
        if (optional) {
            EXPECT_TRUE(waitFor([this] { return hubReady(); }));
            stopHub();
        } else {
            EXPECT_TRUE(hubEnds());
        }
    }
}

TEST_F(HubCreateTest, ListsTitlesAndTraceLevels)
{
    startHub();
    std::mutex lock;
    QList<Msg> delivered;
    setHubDelivery([&lock, &delivered](Msg const& message) {
        {
            std::lock_guard<std::mutex> guard(lock);
            delivered.append(message);
        }
        return hubRouterContext()->dispatch(message, 0);
    });
    auto deliveredTo = [&lock, &delivered](MsgAddress const& address) {
        std::lock_guard<std::mutex> guard(lock);
        for (Msg const& message : delivered) {
            if (message.destination() == address)
                return message;
        }
        return Msg();
    };

    // A requester on another machine gets an empty monitor reply.
    MsgAddress const stranger(Quarn::MachineName(QStringLiteral("delta@0004")), 150u);
    queueToManager(Msg(Quarn::Authorization(), stranger, hubManagerAddress(), QStringLiteral("HubMgrMonitorRequest"),
                       XmlList()),
                   0);
    ASSERT_TRUE(waitFor([&] { return deliveredTo(stranger).isValid(); }));
    Msg const empty = deliveredTo(stranger);
    EXPECT_EQ(empty.name(), QStringLiteral("HubMgrMonitorReply"));
    EXPECT_FALSE(hasItem(empty.body(), QStringLiteral("EntryCount")));

    asContext(QStringLiteral("Viewer"), Context::eAttachOnce, [] {
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        Msg const reply = askManager(QStringLiteral("HubMgrMonitorRequest"), XmlList(),
                                     QStringLiteral("HubMgrMonitorReply"));
        ASSERT_TRUE(reply.isValid());
        // Every row with a state that has a name: the hub threads that run
        // and the requester itself.
        unsigned described = 0;
        for (boost::shared_ptr<HubManagerProcess> const& entry : manager->processes())
            described += HubManagerProcess::stateText(entry->state()).isEmpty() ? 0 : 1;
        EXPECT_EQ(uint32Of(reply.body(), QStringLiteral("EntryCount")), described);
        EXPECT_GE(described, 5u);
        // An empty title is ignored; another one is taken and monitors hear of it.
        tellManager(QStringLiteral("HubMgrSetTitlePost"), listOf({{"Title", QString()}}));
        tellManager(QStringLiteral("HubMgrSetTitlePost"), listOf({{"Title", QStringLiteral("Renamed")}}));
        for (;;) {
            // A change post of the enable of this context's own link may come first.
            Msg const change = awaitMessage(QStringLiteral("HubMgrMonitorProcessChangePost"));
            ASSERT_TRUE(change.isValid());
            QString const title = stringOf(change.body(), QStringLiteral("Title"));
            ASSERT_FALSE(title.isEmpty());
            if (title == QStringLiteral("Renamed"))
                break;
        }
        EXPECT_EQ(stringOf(namedProcesses().value(QStringLiteral("Viewer")), QStringLiteral("Title")),
                  QStringLiteral("Renamed"));

        struct Case {
            char const* value;
            TraceLevelE level;
        };
        Case const cases[] = {{"TraceNormal", TraceNormal}, {nullptr, TraceAlways}, {"TraceVerbose", TraceVerbose},
                              {"Shouting", TraceAlways}};
        for (Case const& c : cases) {
            SCOPED_TRACE(c.value != nullptr ? c.value : "absent");
            XmlList body;
            body.clear();
            if (c.value != nullptr)
                body.set(QStringLiteral("Value"), QString::fromLatin1(c.value), XmlList::eSetModify);
            tellManager(QStringLiteral("HubMgrGlobalTraceLevelPost"), body);
            namedProcesses();
            QList<boost::shared_ptr<HubManagerProcess>> const rows = manager->processes();
            EXPECT_EQ(rows.size(), 9);
            for (boost::shared_ptr<HubManagerProcess> const& entry : rows) {
                Quarn::SharedMemoryUser window(entry->traceId());
                ASSERT_TRUE(window);
                EXPECT_EQ(Quarn::Trace::getLevel(window.address(), Quarn::eTraceHub), c.level)
                    << entry->processId();
            }
        }
        // Back to the quiet level for the rest of the tests.
        tellManager(QStringLiteral("HubMgrGlobalTraceLevelPost"), XmlList());
        namedProcesses();
    });
}

// A link whose process has not attached may ask for nothing but the attach:
// its trace-buffer request closes it unanswered.
TEST_F(HubCreateTest, TraceBufferRequestOnALinkWithoutAProcessClosesIt)
{
    startHub();
    boost::shared_ptr<Quarn::TCPSocketData> const socket(new Quarn::TCPSocketData(
        QStringLiteral("Unattached"), Quarn::NetAddress(QHostAddress::LocalHost, hubListenerPort())));
    ASSERT_TRUE(socket->complete(WAIT_MS));
    Msg const request(Quarn::Authorization(), MsgAddress(), MsgAddress(Quarn::eAddressHubLink, MsgAddress::Manager),
                      QStringLiteral("HubMgrTraceBufferRequest"), XmlList());
    Quarn::IpcPacketSend sender(socket);
    ASSERT_TRUE(sender.set(boost::shared_ptr<Quarn::IpcPacket>(new Quarn::MsgPacket(request, 0))));
    while (sender.pending()) {
        Quarn::IpcResult const result = sender.send();
        ASSERT_TRUE(result == Quarn::eIpcResultOk || result == Quarn::eIpcResultPending) << result;
    }
    Quarn::IpcPacketReceive receiver(socket);
    Quarn::TCPSocketSelect select;
    select.set(socket, Quarn::TCPSocketSelect::eSelectRead);
    Quarn::IpcResult result = Quarn::eIpcResultAgain;
    while (result == Quarn::eIpcResultAgain) {
        ASSERT_EQ(select.wait(WAIT_MS), Quarn::eTCPErrorNone);
        result = receiver.receive();
    }
    EXPECT_EQ(result, Quarn::eIpcResultClosed);
    EXPECT_FALSE(receiver.available());
}

namespace {

// True once the process is gone and reaped by the hub.
bool reaped(unsigned osPid)
{
    return ::kill(static_cast<pid_t>(osPid), 0) != 0 && errno == ESRCH;
}

// The rows of the hub's process table, as a monitor is told of them.
QList<XmlList> processRows()
{
    Msg const reply =
        askManager(QStringLiteral("HubMgrMonitorRequest"), XmlList(), QStringLiteral("HubMgrMonitorReply"));
    unsigned const count = uint32Of(reply.body(), QStringLiteral("EntryCount"));
    QList<XmlList> rows;
    for (unsigned i = 1; i <= count; ++i) {
        XmlList row;
        if (reply.body().get(row, QString::number(i)))
            rows.append(row);
    }
    return rows;
}

// The process id of the named context as the hub's process table has it; 0
// when no such row is there.
unsigned pidOfName(QString const& name)
{
    for (XmlList const& row : processRows()) {
        if (stringOf(row, QStringLiteral("Name")) == name)
            return uint32Of(row, QStringLiteral("OSPid"));
    }
    return 0;
}

// How many contexts of that process are attached.
int contextsOf(unsigned osPid)
{
    int count = 0;
    for (XmlList const& row : processRows()) {
        if (uint32Of(row, QStringLiteral("OSPid")) == osPid)
            ++count;
    }
    return count;
}

// Asks a test service to start or end its worker context; true once it did.
bool tellWorker(MsgAddress const& service, bool start)
{
    QString const name = start ? QStringLiteral("HubTestServiceWorkerStart") : QStringLiteral("HubTestServiceWorkerEnd");
    if (!Msg(service, name, XmlList()).send(true))
        return false;
    Msg const reply = awaitMessage(QStringLiteral("HubTestServiceWorker"));
    return reply.isValid() && reply.get(start ? QStringLiteral("Started") : QStringLiteral("Ended"), false);
}

} // namespace

TEST_F(HubCreateTest, ACrashedPersistentServiceIsStartedAgainAtMostOnceAMinute)
{
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Keeper"), namedService(QStringLiteral("Keeper"), flags), 1);
    addProgram(QStringLiteral("Quitter"), namedService(QStringLiteral("Quitter"), flags), 2);
    addProgram(QStringLiteral("Plain"), namedService(QStringLiteral("Plain"), Context::eDoNotWaitAtStartOfDay), 3);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [] {
        MsgAddress const keeper(Context::machineName(), QStringLiteral("Keeper"), GROUP);
        MsgAddress const quitter(Context::machineName(), QStringLiteral("Quitter"), GROUP);
        MsgAddress const plain(Context::machineName(), QStringLiteral("Plain"), GROUP);
        ASSERT_TRUE(identify(keeper).isValid());
        ASSERT_TRUE(identify(quitter).isValid());
        ASSERT_TRUE(identify(plain).isValid());
        unsigned const first = pidOfName(QStringLiteral("Keeper"));
        unsigned const quitting = pidOfName(QStringLiteral("Quitter"));
        unsigned const plainPid = pidOfName(QStringLiteral("Plain"));
        ASSERT_NE(first, 0u);
        ASSERT_NE(quitting, 0u);
        ASSERT_NE(plainPid, 0u);

        // Killed, the persistent service comes back as a new process once
        // the hub has seen the old one end.
        ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
        unsigned second = 0;
        ASSERT_TRUE(waitFor([&] {
            second = pidOfName(QStringLiteral("Keeper"));
            return second != 0 && second != first;
        }));
        EXPECT_TRUE(reaped(first));
        ASSERT_TRUE(identify(keeper).isValid());

        // A persistent service that exits of itself, with an exit status of
        // its own, comes back as well, at once as this is its first end.
        ASSERT_TRUE(Msg(quitter, QStringLiteral("HubTestServiceDie"), XmlList()).send(true));
        unsigned quitterAgain = 0;
        ASSERT_TRUE(waitFor([&] {
            quitterAgain = pidOfName(QStringLiteral("Quitter"));
            return quitterAgain != 0 && quitterAgain != quitting;
        }));
        EXPECT_TRUE(reaped(quitting));
        ASSERT_TRUE(identify(quitter).isValid());
        // Asked which of its services run, the hub names each.
        Msg const list = askManager(QStringLiteral("HubMgrPersistentProcessListRequest"), XmlList(),
                                    QStringLiteral("HubMgrPersistentProcessListReply"));
        QStringList named;
        for (Quarn::XmlListIterator it = list.body().first(QStringLiteral("Service")); !it.isNull();
             it.next(QStringLiteral("Service"))) {
            XmlList service;
            ASSERT_TRUE(list.body().get(service, it));
            named.append(stringOf(service, QStringLiteral("Name")) + QLatin1Char(' ') +
                         stringOf(service, QStringLiteral("Status")));
        }
        EXPECT_EQ(named, (QStringList{QStringLiteral("Keeper running"), QStringLiteral("Quitter running"),
                                      QStringLiteral("Plain running")}));

        // Killed again within the minute, the keeper is not started again at
        // once (it waits for the minute to pass), nor is the quitter ending of
        // itself again; a service that is not persistent stays ended.
        ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
        ASSERT_TRUE(Msg(quitter, QStringLiteral("HubTestServiceDie"), XmlList()).send(true));
        ASSERT_EQ(::kill(static_cast<pid_t>(plainPid), SIGKILL), 0);
        for (unsigned const pid : {second, quitterAgain, plainPid})
            EXPECT_TRUE(waitFor([pid] { return reaped(pid); }, WAIT_MS)) << pid;
        auto const anyNamed = [] {
            QMap<QString, XmlList> const named = namedProcesses();
            return named.contains(QStringLiteral("Keeper")) || named.contains(QStringLiteral("Quitter")) ||
                   named.contains(QStringLiteral("Plain"));
        };
        // The hub reaps an ended process before its manager takes the name
        // out of the table; a restart at once would keep the name there.
        EXPECT_TRUE(waitFor([&anyNamed] { return !anyNamed(); }, WAIT_MS)) << "an ended service is still named";
        // A restart would have its process attached well within this time.
        EXPECT_FALSE(waitFor(anyNamed, 3000));
    });
    stopHub();
}

namespace {

// A process of the test service that the hub (running in this process) has
// spawned and that is not in `seen`; 0 when none came in time. It is found as
// soon as it runs the service, before it has attached.
unsigned newServiceProcess(QSet<qint64> const& seen, long long ms = WAIT_MS)
{
    QString const program = QFileInfo(SERVICE).fileName();
    unsigned found = 0;
    waitFor(
        [&] {
            for (qint64 const pid : processtree::childrenOf(::getpid(), program)) {
                if (!seen.contains(pid) && !processtree::ended(pid)) {
                    found = static_cast<unsigned>(pid);
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

XmlList restartSeconds(unsigned seconds)
{
    XmlList hub;
    hub.clear();
    hub.set(QStringLiteral("Service Restart Seconds"), seconds, XmlList::eSetModify);
    return hub;
}

} // namespace

// The hub's watch may see a service's process end while its attach still
// waits in the manager's queue: the watch then reports a child that ended
// before attaching and lets it go, and the manager takes the attach after.
// That end is the only one reported, and the service is started again on it.
TEST_F(HubCreateTest, APersistentServiceWhoseEndWasSeenBeforeItsAttachWasTakenIsStartedAgain)
{
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Keeper"), namedService(QStringLiteral("Keeper"), flags), 1);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [] {
        MsgAddress const keeper(Context::machineName(), QStringLiteral("Keeper"), GROUP);
        ASSERT_TRUE(identify(keeper).isValid());
        unsigned const first = pidOfName(QStringLiteral("Keeper"));
        ASSERT_NE(first, 0u);
        forgetChild(first);
        ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
        ASSERT_TRUE(waitFor([first] { return processtree::ended(first); }));
        Msg exit(Quarn::Authorization(), hubOSAddress(), hubManagerAddress(), QStringLiteral("HubChildExitPost"),
                 XmlList());
        exit.set(QStringLiteral("HubChildExitOSPid"), first, XmlList::eSetModify);
        exit.set(QStringLiteral("HubChildExitCode"), 128u + SIGKILL, XmlList::eSetModify);
        queueToManager(exit, 0);
        unsigned const second = newServiceProcess({static_cast<qint64>(first)});
        ASSERT_NE(second, 0u) << "the service was not started again";
        EXPECT_TRUE(waitFor([second] { return pidOfName(QStringLiteral("Keeper")) == second; }));
    });
    stopHub();
}

// Killed again soon after its restart, a persistent service is not left
// ended: it is started again once the restart interval has passed since its
// restart, and then serves as before.
TEST_F(HubCreateTest, AServiceEndingSoonAfterItsRestartIsStartedAgainOnceTheIntervalHasPassed)
{
    unsigned const seconds = 3;
    writeConfig(QStringLiteral("hub.cfg"), restartSeconds(seconds));
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Keeper"), namedService(QStringLiteral("Keeper"), flags), 1);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [seconds] {
        MsgAddress const keeper(Context::machineName(), QStringLiteral("Keeper"), GROUP);
        ASSERT_TRUE(identify(keeper).isValid());
        unsigned const first = pidOfName(QStringLiteral("Keeper"));
        ASSERT_NE(first, 0u);
        QSet<qint64> seen{first};

        // The first end is followed by a start at once.
        auto const killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
        unsigned const second = newServiceProcess(seen);
        ASSERT_NE(second, 0u);
        seen.insert(second);
        ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);

        // The second, soon after, waits for the interval: the restart came
        // after the first kill, so the next start comes no sooner than the
        // interval after it.
        unsigned const third = newServiceProcess(seen);
        auto const back = std::chrono::steady_clock::now();
        ASSERT_NE(third, 0u) << "the service was not started again";
        EXPECT_GE(back - killed, std::chrono::seconds(seconds));
        EXPECT_TRUE(identify(keeper).isValid());
        EXPECT_TRUE(waitFor([third] { return pidOfName(QStringLiteral("Keeper")) == third; }));
    });
    stopHub();
}

// A service that keeps ending soon after each start waits longer each time,
// the pause doubling from the interval on, and the fifth such end in a row
// gives it up.
TEST_F(HubCreateTest, AServiceThatKeepsEndingIsStartedAgainAfterGrowingPausesAndThenGivenUp)
{
    unsigned const seconds = 1;
    writeConfig(QStringLiteral("hub.cfg"), restartSeconds(seconds));
    // The service's script notes the time of each start, in nanoseconds, and
    // once `die` exists it ends at once, before it attaches.
    QString const starts = QDir(mRecord).filePath(QStringLiteral("starts"));
    QString const die = QDir(mRecord).filePath(QStringLiteral("die"));
    QByteArray const prelude = "date +%s%N >> '" + QFile::encodeName(starts) + "'\n[ ! -e '" +
                               QFile::encodeName(die) + "' ] || exit 3\n";
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Keeper"), namedService(QStringLiteral("Keeper"), flags, QString(), prelude), 1);
    startHub();
    auto const startTimes = [&starts] {
        QList<qint64> times;
        QFile file(starts);
        if (file.open(QIODevice::ReadOnly)) {
            for (QByteArray const& line : file.readAll().split('\n')) {
                if (!line.trimmed().isEmpty())
                    times.append(line.trimmed().toLongLong());
            }
        }
        return times;
    };
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [&] {
        MsgAddress const keeper(Context::machineName(), QStringLiteral("Keeper"), GROUP);
        ASSERT_TRUE(identify(keeper).isValid());
        unsigned const first = pidOfName(QStringLiteral("Keeper"));
        ASSERT_NE(first, 0u);
        QFile marker(die);
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);

        // The start after the kill comes at once, those after the second to
        // fifth end after pauses of 1, 2, 4 and 8 intervals from the start
        // before; the fifth end gives the service up.
        ASSERT_TRUE(waitFor([&] { return startTimes().size() >= 6; }, 60000)) << startTimes().size();
        QList<qint64> const times = startTimes();
        for (int end = 2; end <= 5; ++end) {
            qint64 const gapMs = (times[end] - times[end - 1]) / 1000000;
            EXPECT_GE(gapMs, static_cast<qint64>(seconds) * 1000 * (1 << (end - 2)) - 300)
                << "the start after end " << end;
        }
        // The next pause would have been 16 intervals.
        EXPECT_FALSE(waitFor([&] { return startTimes().size() > 6; }, 20 * seconds * 1000))
            << "started again after it was given up";
        EXPECT_FALSE(namedProcesses().contains(QStringLiteral("Keeper")));
        // The hub says so of the service when asked which run.
        Msg const list = askManager(QStringLiteral("HubMgrPersistentProcessListRequest"), XmlList(),
                                    QStringLiteral("HubMgrPersistentProcessListReply"));
        XmlList service;
        ASSERT_TRUE(list.body().get(service, list.body().first(QStringLiteral("Service"))));
        EXPECT_EQ(stringOf(service, QStringLiteral("Name")), QStringLiteral("Keeper"));
        bool running = true;
        EXPECT_TRUE(service.get(running, QStringLiteral("Running")));
        EXPECT_FALSE(running);
        EXPECT_EQ(stringOf(service, QStringLiteral("Status")),
                  QStringLiteral("given up: it ended 5 times in a row soon after its start"));
    });
    stopHub();
}

TEST_F(HubCreateTest, APersistentServiceThatAsksToBeStartedAgainIsStartedAgain)
{
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Renewer"), namedService(QStringLiteral("Renewer"), flags), 1);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [] {
        MsgAddress const renewer(Context::machineName(), QStringLiteral("Renewer"), GROUP);
        ASSERT_TRUE(identify(renewer).isValid());
        unsigned const first = pidOfName(QStringLiteral("Renewer"));
        ASSERT_NE(first, 0u);
        ASSERT_TRUE(Msg(renewer, QStringLiteral("HubTestServiceRestart"), XmlList()).send(true));
        unsigned second = 0;
        ASSERT_TRUE(waitFor([&] {
            second = pidOfName(QStringLiteral("Renewer"));
            return second != 0 && second != first;
        }));
        EXPECT_TRUE(reaped(first));
        EXPECT_TRUE(identify(renewer).isValid());
    });
    stopHub();
}

TEST_F(HubCreateTest, AWorkerContextEndingLeavesItsPersistentServiceToBeStartedAgain)
{
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Keeper"), namedService(QStringLiteral("Keeper"), flags), 1);
    addProgram(QStringLiteral("Holder"), namedService(QStringLiteral("Holder"), flags), 2);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [] {
        MsgAddress const keeper(Context::machineName(), QStringLiteral("Keeper"), GROUP);
        MsgAddress const holder(Context::machineName(), QStringLiteral("Holder"), GROUP);
        ASSERT_TRUE(identify(keeper).isValid());
        ASSERT_TRUE(identify(holder).isValid());
        unsigned const keeperPid = pidOfName(QStringLiteral("Keeper"));
        unsigned const holderPid = pidOfName(QStringLiteral("Holder"));
        ASSERT_NE(keeperPid, 0u);
        ASSERT_NE(holderPid, 0u);

        // Each service attaches a second, non-persistent context from the
        // same process; the keeper's then ends in the ordinary way, while the
        // service's own context stays.
        ASSERT_TRUE(tellWorker(keeper, true));
        ASSERT_TRUE(tellWorker(holder, true));
        ASSERT_TRUE(waitFor([&] { return contextsOf(keeperPid) == 2 && contextsOf(holderPid) == 2; }));
        ASSERT_TRUE(tellWorker(keeper, false));
        ASSERT_TRUE(waitFor([&] { return contextsOf(keeperPid) == 1; }));

        // Killed, the keeper (worker gone before) and the holder (both links
        // open, closing in any order) each come back as a new process.
        ASSERT_EQ(::kill(static_cast<pid_t>(keeperPid), SIGKILL), 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(holderPid), SIGKILL), 0);
        for (auto const& service : {std::make_pair(QStringLiteral("Keeper"), keeperPid),
                                    std::make_pair(QStringLiteral("Holder"), holderPid)}) {
            EXPECT_TRUE(waitFor([&service] {
                unsigned const now = pidOfName(service.first);
                return now != 0 && now != service.second;
            })) << service.first.toStdString();
            EXPECT_TRUE(reaped(service.second)) << service.first.toStdString();
        }
        EXPECT_TRUE(identify(keeper).isValid());
        EXPECT_TRUE(identify(holder).isValid());
    });
    stopHub();
}

TEST_F(HubCreateTest, AStopDuringTheStartOfDayEndsTheHubAndItsServices)
{
    // Service A holds the start of day open; service B has attached and
    // waits for it to end.
    addProgram(QStringLiteral("ServiceA"),
               namedService(QStringLiteral("ServiceA"), Context::eDoNotWaitAtStartOfDay | Context::eNotifyReady), 1);
    addProgram(QStringLiteral("ServiceB"), namedService(QStringLiteral("ServiceB"), Context::ePersistent), 2);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [this] {
        ASSERT_TRUE(waitForNames({QStringLiteral("ServiceA"), QStringLiteral("ServiceB")}));
        EXPECT_FALSE(hubReady());
    });
    hubRequestShutdown();
    EXPECT_TRUE(hubEnds());
    EXPECT_TRUE(waitFor([this] { return endedRecords().size() == 2; })) << endedRecords().join(QLatin1Char(' ')).toStdString();
}

// Every process the hub starts leads a process group of its own in the
// hub's session: an interrupt at the terminal the hub runs from, which goes
// to the terminal's group, reaches the hub alone, and the hub stops its
// services in order.
TEST_F(HubCreateTest, TheServicesItStartsLeadProcessGroupsOfTheirOwn)
{
    unsigned const flags = Context::ePersistent | Context::eDoNotWaitAtStartOfDay;
    addProgram(QStringLiteral("Keeper"), namedService(QStringLiteral("Keeper"), flags), 1);
    startHub();
    asContext(QStringLiteral("Watcher"), DO_NOT_WAIT, [] {
        MsgAddress const keeper(Context::machineName(), QStringLiteral("Keeper"), GROUP);
        ASSERT_TRUE(identify(keeper).isValid());
        unsigned const pid = pidOfName(QStringLiteral("Keeper"));
        ASSERT_NE(pid, 0u);
        EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
        EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
        EXPECT_NE(::getpgid(static_cast<pid_t>(pid)), ::getpgrp());
    });
    stopHub();
}
