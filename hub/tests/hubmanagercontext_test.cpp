#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "hubtesthome.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "platform/sharedmemoryapi.h"

#include <QSet>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

using Quarn::ConfigLocal;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::SharedMemoryId;
using Quarn::SharedMemoryUser;
using Quarn::XmlList;
using ProcessPointer = HubManagerContext::ProcessPointer;
using PacketPointer = HubMsgQueue::PacketPointer;

namespace {

MachineName const MACHINE(QStringLiteral("alpha@0001"));

QList<Msg> drain(PacketPointer (*dequeue)(HubMsgQueue::Clock::time_point const*))
{
    QList<Msg> messages;
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    while (PacketPointer packet = dequeue(&now))
        messages.append(Msg(packet));
    return messages;
}

QStringList names(QList<Msg> const& messages)
{
    QStringList result;
    for (Msg const& message : messages)
        result.append(message.name());
    return result;
}

class HubManagerContextTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        setHubMachineName(MACHINE);
        drainAll();
        mDelivered.clear();
        setHubDelivery([this](Msg const& message) {
            mDelivered.append(message);
            return true;
        });
    }

    void TearDown() override
    {
        setHubDelivery(HubDeliveryFunction());
        drainAll();
        HubHomeTest::TearDown();
    }

    static void drainAll()
    {
        drain(dequeueForManager);
        drain(dequeueForRouter);
        drain(dequeueForMultiplexer);
        drain(dequeueForLogger);
    }

    void setHubCfg(unsigned nextId, unsigned processCount = 0, unsigned traceSize = 0)
    {
        XmlList list = emptyList();
        if (nextId != 0)
            list.set("Next Id", nextId, XmlList::eSetModify);
        if (processCount != 0)
            list.set("Process Count", processCount, XmlList::eSetModify);
        if (traceSize != 0)
            list.set("Trace Size", traceSize, XmlList::eSetModify);
        writeConfig("hub.cfg", list);
    }

    // A context with the eight hub threads entered, as the start-up does.
    std::unique_ptr<HubManagerContext> makeContext()
    {
        std::unique_ptr<HubManagerContext> context(new HubManagerContext());
        EXPECT_TRUE(static_cast<bool>(*context));
        for (unsigned slot = 1; slot <= 8; ++slot)
            context->createHubProcess(slot, 4000, slot);
        return context;
    }

    static ProcessPointer attach(HubManagerContext& context, unsigned connection, QString const& name = QString(),
                                 QString const& group = QString(), unsigned flags = 0)
    {
        return context.createProcess(HubManagerProcess::eTypeAttached, connection, 5000 + connection, 1,
                                     QStringLiteral("title %1").arg(connection), name, group, flags);
    }

    unsigned nextIdOnDisk() const { return uint32Of(ConfigLocal("hub.cfg"), "Next Id"); }

    QList<Msg> mDelivered;
};

TEST(HubProcessIdTest, WrapsAboveTheLastIdAndSkipsTakenIds)
{
    struct Case {
        unsigned next;
        QSet<unsigned> taken;
        unsigned id;
        unsigned after;
    } const cases[] = {
        {9999, {9999, 10000}, 100, 101},
        {10000, {}, 10000, 100},
        {100, {100, 101, 102}, 103, 104},
        {20000, {}, 20000, 100},
        {0, {}, 100, 101},
    };
    for (Case const& c : cases) {
        unsigned next = c.next;
        unsigned id = HubManagerContext::nextProcessId(next, [&](unsigned v) { return c.taken.contains(v); });
        EXPECT_EQ(id, c.id) << c.next;
        EXPECT_EQ(next, c.after) << c.next;
    }
    unsigned next = 100;
    EXPECT_EQ(HubManagerContext::nextProcessId(next, [](unsigned) { return true; }), 0u);
}

TEST_F(HubManagerContextTest, IdsWrapAndTheNextIdSurvivesARestart)
{
    setHubCfg(9999);
    {
        std::unique_ptr<HubManagerContext> context = makeContext();
        EXPECT_EQ(attach(*context, 20)->processId(), 9999u);
        EXPECT_EQ(attach(*context, 21)->processId(), 10000u);
        EXPECT_EQ(nextIdOnDisk(), 100u);
        EXPECT_EQ(attach(*context, 22)->processId(), 100u);
        EXPECT_EQ(nextIdOnDisk(), 101u);
    }
    std::unique_ptr<HubManagerContext> restarted = makeContext();
    EXPECT_EQ(restarted->nextId(), 101u);
    EXPECT_EQ(attach(*restarted, 23)->processId(), 101u);
}

TEST_F(HubManagerContextTest, MissingHubCfgHoldsOnlyTheNextIdAfterTheFirstAttach)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ConfigLocal before("hub.cfg");
    EXPECT_TRUE(before.isValid());
    EXPECT_TRUE(before.isEmpty());
    EXPECT_EQ(attach(*context, 20)->processId(), 100u);
    ConfigLocal after("hub.cfg");
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(uint32Of(after, "Next Id"), 101u);
}

TEST_F(HubManagerContextTest, AnotherWritersChangeDoesNotLoseAnId)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    EXPECT_EQ(attach(*context, 20)->processId(), 100u);
    {
        ConfigLocal other("hub.cfg");
        other.set("Next Id", 7000u, XmlList::eSetModify);
        ASSERT_TRUE(other.save());
    }
    EXPECT_EQ(attach(*context, 21)->processId(), 101u);
    EXPECT_EQ(nextIdOnDisk(), 102u);
}

TEST_F(HubManagerContextTest, TableHoldsProcessCountEntries)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    EXPECT_EQ(context->processTableSize(), 8u);
    for (unsigned i = 0; i < 92; ++i)
        ASSERT_TRUE(attach(*context, 100 + i)) << i;
    EXPECT_FALSE(attach(*context, 500));
    EXPECT_EQ(context->processTableSize(), 100u);
    context->removeProcess(100);
    EXPECT_TRUE(attach(*context, 501));
}

TEST_F(HubManagerContextTest, HubThreadEntries)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    QList<ProcessPointer> rows = context->processes();
    ASSERT_EQ(rows.size(), 8);
    for (ProcessPointer const& row : rows) {
        EXPECT_EQ(row->osPid(), 4000u);
        EXPECT_EQ(row->type(), static_cast<unsigned>(HubManagerProcess::eTypeHubThread));
        EXPECT_EQ(row->flags(), 0x01u);
        EXPECT_EQ(row->connectionId(), row->processId());
        EXPECT_EQ(row->address(), MsgAddress(MACHINE, row->processId()));
        EXPECT_EQ(row->title(), hubThreadName(row->processId()));
        EXPECT_EQ(context->process(row->address().binary()), row);
    }
    // Hub threads are not in the connection table.
    EXPECT_FALSE(context->process(1u));
}

TEST_F(HubManagerContextTest, NamesAreUniqueWithinAGroup)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer first = attach(*context, 20, "Worker", "Tools");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address(), MsgAddress(MACHINE, "Worker", "Tools"));
    EXPECT_FALSE(attach(*context, 21, "Worker", "Tools"));
    // The refused attach consumed its id.
    ProcessPointer other = attach(*context, 22, "Worker", "Other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->processId(), first->processId() + 2);

    MsgAddress const byName(MACHINE, "Worker", "Tools");
    EXPECT_EQ(context->processIdFromAddress(byName.binary()), first->processId());
    EXPECT_EQ(context->processIdFromAddress(MsgAddress(MACHINE, "Worker", "Other").binary()), other->processId());
    context->removeProcess(22);
    EXPECT_EQ(context->processIdFromAddress(MsgAddress(MACHINE, "Worker", "Other").binary()), 0u);
    // The name is free again.
    EXPECT_TRUE(attach(*context, 23, "Worker", "Other"));
}

TEST_F(HubManagerContextTest, ProcessIdFromAddress)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    EXPECT_EQ(context->processIdFromAddress(MsgAddress(MACHINE, 4444u).binary()), 4444u);
    EXPECT_EQ(context->processIdFromAddress(MsgAddress(MACHINE, "Nobody", "Tools").binary()), 0u);
    EXPECT_EQ(context->processIdFromAddress(MsgAddress(Quarn::eAddressHubLink, 1).binary()), 0u);
    EXPECT_FALSE(context->process(MsgAddress(MachineName(QStringLiteral("beta@2")), 1u).binary()));
}

TEST_F(HubManagerContextTest, ConnectionLookUpsAndRemoval)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer row = attach(*context, 20);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state(), static_cast<unsigned>(HubManagerProcess::eStateConnecting));
    EXPECT_EQ(context->process(20u), row);
    EXPECT_EQ(context->processId(20), row->processId());
    EXPECT_EQ(context->processId(21), 0u);
    context->removeProcess(20);
    EXPECT_FALSE(context->process(20u));
    EXPECT_FALSE(context->process(row->idAddress().binary()));
    EXPECT_EQ(context->processTableSize(), 8u);
    // The removed row itself stays usable.
    EXPECT_EQ(row->connectionId(), 20u);
    context->removeProcess(20);
}

TEST_F(HubManagerContextTest, ReadinessOfKnownAndPersistentProcesses)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer row = attach(*context, 20, "Keeper", "Tools", HubManagerProcess::eFlagPersistent);
    ASSERT_TRUE(row);
    bool ready = true;
    row->setState(HubManagerProcess::eStateStarting);
    EXPECT_FALSE(context->processReady(ready, row->address()));
    EXPECT_TRUE(ready);
    row->setState(HubManagerProcess::eStateRunning);
    ready = false;
    EXPECT_TRUE(context->processReady(ready, row->address()));
    EXPECT_TRUE(ready);

    drain(dequeueForLogger);
    context->removeProcess(20);
    QList<Msg> log = drain(dequeueForLogger);
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].name(), "LogKeeperLocalWriteLog");
    EXPECT_EQ(log[0].get(QStringLiteral("Category"), QString()), "Hub");
    EXPECT_EQ(log[0].get(QStringLiteral("Level"), 0u), 4u);
    EXPECT_EQ(log[0].get(QStringLiteral("Arg"), QString()), "Persistent process '%1s' has exited unexpectedly");
    EXPECT_EQ(log[0].get(QStringLiteral("%1s"), QString()), "title 20");

    ready = true;
    EXPECT_TRUE(context->processReady(ready, MsgAddress(MACHINE, "Keeper", "Tools")));
    EXPECT_FALSE(ready);
    EXPECT_FALSE(context->processReady(ready, MsgAddress(MACHINE, 7777u)));
}

TEST_F(HubManagerContextTest, NoLogWhileShuttingDownOrAfterPersistenceRemoved)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer row = attach(*context, 20, QString(), QString(), HubManagerProcess::eFlagPersistent);
    ProcessPointer other = attach(*context, 21, QString(), QString(), HubManagerProcess::eFlagPersistent);
    Msg request(Quarn::Authorization(), row->idAddress(), hubManagerAddress(),
                QStringLiteral("HubMgrRemovePersistencePost"), emptyList());
    context->removePersistence(request);
    EXPECT_EQ(row->flags() & HubManagerProcess::eFlagPersistent, 0u);
    context->removeProcess(20);
    context->setShuttingDown();
    context->removeProcess(21);
    EXPECT_TRUE(drain(dequeueForLogger).isEmpty());
}

TEST_F(HubManagerContextTest, MonitorsLearnOfNewReadyAndEndedProcesses)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer monitor = attach(*context, 20, "Viewer", "Tools");
    monitor->setState(HubManagerProcess::eStateRunning);
    ASSERT_TRUE(context->addMonitor(monitor->idAddress()));
    ASSERT_EQ(mDelivered.size(), 1);
    Msg reply = mDelivered.takeFirst();
    EXPECT_EQ(reply.name(), "HubMgrMonitorReply");
    // The hub threads are in state 1 and not described.
    EXPECT_EQ(reply.get(QStringLiteral("EntryCount"), 0u), 1u);
    XmlList row = reply.get(QStringLiteral("1"), XmlList());
    EXPECT_EQ(stringOf(row, "Name"), "Viewer");
    EXPECT_EQ(stringOf(row, "State"), "Running");
    EXPECT_EQ(uint32Of(row, "Id"), 20u);

    ProcessPointer added = attach(*context, 21);
    ASSERT_EQ(mDelivered.size(), 1);
    Msg created = mDelivered.takeFirst();
    EXPECT_EQ(created.name(), "HubMgrMonitorProcessNewPost");
    EXPECT_EQ(created.destination(), monitor->address());
    EXPECT_EQ(created.get(QStringLiteral("State"), QString()), "Connecting");
    EXPECT_EQ(created.get(QStringLiteral("ProcessId"), 0u), added->processId());

    // A context that reports ready is running, and monitors hear of it.
    context->contextReady(21);
    ASSERT_EQ(mDelivered.size(), 1);
    Msg changed = mDelivered.takeFirst();
    EXPECT_EQ(changed.name(), "HubMgrMonitorProcessChangePost");
    EXPECT_EQ(changed.get(QStringLiteral("State"), QString()), "Running");
    EXPECT_EQ(changed.get(QStringLiteral("ProcessId"), 0u), added->processId());

    context->removeProcess(21);
    ASSERT_EQ(mDelivered.size(), 1);
    Msg ended = mDelivered.takeFirst();
    EXPECT_EQ(ended.name(), "HubMgrMonitorProcessEndPost");
    EXPECT_EQ(ended.get(QStringLiteral("Id"), 0u), 21u);

    EXPECT_FALSE(context->addMonitor(MsgAddress(MachineName(QStringLiteral("beta@2")), monitor->processId())));
    ASSERT_EQ(mDelivered.size(), 1);
    EXPECT_EQ(mDelivered[0].get(QStringLiteral("EntryCount"), 99u), 99u);
}

TEST_F(HubManagerContextTest, StartOfDayGoesReadyOnceWhenTheLastProcessNotifies)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    XmlList entry = emptyList();
    entry.set("LogicalProcessName", "NodeWarden", XmlList::eSetModify);
    context->addStartOfDayProcess(5020, entry);
    ProcessPointer row = attach(*context, 20, QString(), QString(), 0x03);
    context->startOfDayStarted(5020, row->processId(), 0x03);
    EXPECT_FALSE(context->ready());
    drainAll();
    context->contextReady(20);
    EXPECT_TRUE(context->ready());
    EXPECT_EQ(row->state(), static_cast<unsigned>(HubManagerProcess::eStateRunning));
    EXPECT_EQ(names(drain(dequeueForRouter)), QStringList({"HubRtrProcessReadyPost", "HubManagerReadyPost"}));
    EXPECT_EQ(names(drain(dequeueForMultiplexer)), QStringList({"HubMpxStartNetworkPost"}));
    EXPECT_EQ(names(drain(dequeueForManager)), QStringList({"HubGoingReadyPost"}));
    context->goingReady();
    context->contextReady(20);
    EXPECT_TRUE(drain(dequeueForMultiplexer).isEmpty());
    EXPECT_TRUE(drain(dequeueForManager).isEmpty());
}

TEST_F(HubManagerContextTest, NonOptionalStartOfDayProcessThatNeverAttachedStopsTheHub)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    XmlList entry = emptyList();
    entry.set("WindowsProcessName", "bin/nodewarden", XmlList::eSetModify);
    context->addStartOfDayProcess(5020, entry);
    XmlList optional = emptyList();
    optional.set("ServiceOptional", true, XmlList::eSetModify);
    context->addStartOfDayProcess(5021, optional);
    context->startOfDayStarted(5021, 0, 0);
    EXPECT_TRUE(drain(dequeueForManager).isEmpty());
    context->startOfDayStarted(5020, 0, 0);
    QStringList const manager = names(drain(dequeueForManager));
    EXPECT_EQ(manager.count("HubExitPost"), 1);
    EXPECT_EQ(manager.first(), "HubExitPost");
}

TEST_F(HubManagerContextTest, NonOptionalStartOfDayProcessThatDetachesStopsTheHub)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    XmlList entry = emptyList();
    entry.set("LogicalProcessName", "NodeWarden", XmlList::eSetModify);
    context->addStartOfDayProcess(5020, entry);
    ProcessPointer row = attach(*context, 20, QString(), QString(), 0x03);
    context->startOfDayStarted(5020, row->processId(), 0x03);
    drainAll();
    // Another connection changes nothing.
    context->startOfDayDetached(21);
    EXPECT_TRUE(drain(dequeueForManager).isEmpty());
    context->startOfDayDetached(20);
    QStringList const manager = names(drain(dequeueForManager));
    EXPECT_EQ(manager.count("HubExitPost"), 1);
    context->startOfDayDetached(20);
    EXPECT_EQ(names(drain(dequeueForManager)).count("HubExitPost"), 0);
}

TEST_F(HubManagerContextTest, StartOfDayProcessThatDoesNotNotifyIsNotWaitedFor)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    context->addStartOfDayProcess(5020, emptyList());
    ProcessPointer row = attach(*context, 20, QString(), QString(), 0x01);
    context->startOfDayStarted(5020, row->processId(), 0x01);
    EXPECT_TRUE(context->ready());
}

TEST_F(HubManagerContextTest, OptionalStartOfDayProcessThatExitsIsReportedNotReady)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    XmlList entry = emptyList();
    entry.set("ServiceOptional", true, XmlList::eSetModify);
    context->addStartOfDayProcess(5020, entry);
    ProcessPointer row = attach(*context, 20, QString(), QString(), 0x03);
    context->startOfDayStarted(5020, row->processId(), 0x03);
    drainAll();
    context->startOfDayExited(5020);
    QList<Msg> router = drain(dequeueForRouter);
    ASSERT_GE(router.size(), 1);
    EXPECT_EQ(router[0].name(), "HubRtrProcessReadyPost");
    EXPECT_FALSE(router[0].get(QStringLiteral("Success"), true));
    EXPECT_TRUE(context->ready());
}

TEST_F(HubManagerContextTest, TraceTableDefaults)
{
    std::unique_ptr<HubManagerContext> context(new HubManagerContext());
    ASSERT_TRUE(static_cast<bool>(*context));
    EXPECT_EQ(context->tableId().size(), 819200u);
    for (unsigned slot = 1; slot <= 3; ++slot)
        context->createHubProcess(slot, 4000, slot);
    QList<ProcessPointer> rows = context->processes();
    QList<unsigned> offsets;
    for (ProcessPointer const& row : rows)
        offsets.append(row->traceId().windowOffset());
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, QList<unsigned>({0, 8192, 16384}));
    for (ProcessPointer const& row : rows) {
        SharedMemoryUser window(row->traceId());
        ASSERT_TRUE(window);
        EXPECT_EQ(window.size(), 8192u);
        EXPECT_TRUE(Quarn::Trace::active(window.address()));
    }
}

// A hub thread lays out its trace window with its own levels when its
// context starts, which for the multiplexer's select thread is when the
// network starts: a level set for every process before then is given to it
// afterwards, and without one its own levels stay.
TEST_F(HubManagerContextTest, AHubThreadStartingLateTakesTheLevelSetForEveryProcess)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    QList<ProcessPointer> const rows = context->processes();
    ASSERT_FALSE(rows.isEmpty());
    SharedMemoryUser window(rows.front()->traceId());
    ASSERT_TRUE(window);
    Quarn::Trace::setLevel(window.address(), TraceNormal, 0);
    context->applyTraceLevel(rows.front()->traceId());
    EXPECT_EQ(Quarn::Trace::getLevel(window.address(), Quarn::eTraceHub), TraceNormal);

    for (TraceLevelE const level : {TraceAlways, TraceVerbose}) {
        context->setTraceLevel(level);
        EXPECT_EQ(Quarn::Trace::getLevel(window.address(), Quarn::eTraceHub), level);
        // The thread's context starts now and writes its own levels.
        Quarn::Trace::setLevel(window.address(), TraceNormal, 0);
        context->applyTraceLevel(rows.front()->traceId());
        EXPECT_EQ(Quarn::Trace::getLevel(window.address(), Quarn::eTraceHub), level);
    }
}

TEST_F(HubManagerContextTest, TraceTableIsOpenToTheSuiteGroup)
{
    // Inside a context, as in the hub, the table takes the context's mode.
    Quarn::Context hubThread(MsgAddress(MACHINE, 1u), SharedMemoryId(), QStringLiteral("hubmanager"));
    ASSERT_TRUE(static_cast<bool>(hubThread));
    HubManagerContext context;
    ASSERT_TRUE(static_cast<bool>(context));
    SharedMemoryId const table = context.tableId();
    unsigned error = 0;
    int const handle = Quarn::Platform::openSharedMemory(table.id(), table.size(), error);
    ASSERT_GE(handle, 0) << error;
    struct stat status {};
    ASSERT_EQ(::fstat(handle, &status), 0);
    ::close(handle);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
}

TEST_F(HubManagerContextTest, DetachedContextGivesItsWindowBack)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer row = attach(*context, 20);
    SharedMemoryId const window = row->traceId();
    ASSERT_TRUE(window);
    EXPECT_EQ(window.windowOffset(), 8u * 8192u);
    {
        SharedMemoryUser user(window);
        EXPECT_TRUE(Quarn::Trace::active(user.address()));
    }
    context->removeProcess(20);
    SharedMemoryUser user(window);
    ASSERT_TRUE(user);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(user.address()[i], 0) << i;
    EXPECT_EQ(context->lastFreeTraceWindow().windowOffset(), window.windowOffset());
}

TEST_F(HubManagerContextTest, SmallTableLeavesLaterEntriesWithoutAWindow)
{
    setHubCfg(0, 10, 4096);
    std::unique_ptr<HubManagerContext> context = makeContext();
    EXPECT_EQ(context->tableId().size(), 40960u);
    ProcessPointer first = attach(*context, 20);
    ProcessPointer second = attach(*context, 21);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->traceId().windowOffset(), 8u * 4096u);
    EXPECT_EQ(second->traceId().windowOffset(), 9u * 4096u);
    EXPECT_FALSE(attach(*context, 22));
    EXPECT_EQ(context->freeTraceWindows(), 0u);
}

TEST_F(HubManagerContextTest, UnalignedWindowsKeepToTheirBytes)
{
    setHubCfg(0, 12, 600);
    std::unique_ptr<HubManagerContext> context = makeContext();
    ProcessPointer row = attach(*context, 20);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->traceId().windowOffset(), 8u * 600u);
    context->setTraceLevel(TraceDebug);
    SharedMemoryUser table(context->tableId());
    ASSERT_TRUE(table);
    for (unsigned window = 0; window < 12; ++window) {
        unsigned char const* bytes = table.address() + window * 600;
        bool const held = window < 9;
        EXPECT_EQ(Quarn::Trace::active(bytes), held) << window;
        EXPECT_EQ(bytes[12], held ? 0x44 : 0) << window;
        EXPECT_EQ(bytes[523], held ? 0x44 : 0) << window;
        EXPECT_EQ(bytes[524], 0) << window;
        EXPECT_EQ(bytes[599], 0) << window;
    }
}

TEST_F(HubManagerContextTest, TooSmallWindowsAreRefused)
{
    setHubCfg(0, 10, 100);
    HubManagerContext context;
    EXPECT_FALSE(static_cast<bool>(context));
}

TEST_F(HubManagerContextTest, TraceLevelReachesEveryHeldWindowInAnotherProcess)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    attach(*context, 20);
    attach(*context, 21);
    context->setTraceLevel(TraceNormal);
    QList<unsigned> offsets;
    for (ProcessPointer const& row : context->processes())
        offsets.append(row->traceId().windowOffset());
    ASSERT_EQ(offsets.size(), 10);
    SharedMemoryId const table = context->tableId();

    // The child opens the segment by its name and reads the level bytes.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned error = 0;
        int const handle = Quarn::Platform::openSharedMemory(table.id(), table.size(), error);
        if (handle < 0)
            ::_exit(2);
        for (unsigned offset : offsets) {
            unsigned char levels[512];
            if (::pread(handle, levels, sizeof levels, static_cast<off_t>(offset + 12)) !=
                static_cast<ssize_t>(sizeof levels))
                ::_exit(3);
            for (unsigned char level : levels) {
                if (level != 0x22)
                    ::_exit(4);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Windows that no entry holds are left alone.
    SharedMemoryId free = context->lastFreeTraceWindow();
    SharedMemoryUser user(free);
    EXPECT_EQ(user.address()[12], 0);
}

TEST_F(HubManagerContextTest, MonitoredProcessWindowsAreRecovered)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    std::size_t const freeBefore = context->freeTraceWindows();
    ProcessPointer live = context->createProcess(HubManagerProcess::eTypeMonitored, 30, 6000, 1, "live", "", "", 0);
    ProcessPointer gone = context->createProcess(HubManagerProcess::eTypeMonitored, 31, 6001, 1, "gone", "", "", 0);
    ProcessPointer quiet = context->createProcess(HubManagerProcess::eTypeMonitored, 32, 6002, 1, "quiet", "", "", 0);
    context->setProcessRunning([](unsigned pid) { return pid != 6001; });
    {
        SharedMemoryUser window(quiet->traceId());
        Quarn::Trace::active(window.address(), false);
    }
    context->recoverTraceBuffers();
    EXPECT_EQ(context->freeTraceWindows(), freeBefore - 1);
    EXPECT_TRUE(context->process(live->idAddress().binary()));
    EXPECT_FALSE(context->process(gone->idAddress().binary()));
    EXPECT_FALSE(context->process(quiet->idAddress().binary()));
}

TEST_F(HubManagerContextTest, NamedAndPersistentProcessLists)
{
    std::unique_ptr<HubManagerContext> context = makeContext();
    attach(*context, 20, "Worker", "Tools", HubManagerProcess::eFlagPersistent);
    attach(*context, 21, "Lonely", "");
    attach(*context, 22);
    ASSERT_TRUE(context->namedProcessList(MsgAddress(MACHINE, 300u)));
    ASSERT_EQ(mDelivered.size(), 1);
    Msg named = mDelivered.takeFirst();
    EXPECT_EQ(named.name(), "HubMgrNamedProcessListReply");
    int entries = 0;
    for (Quarn::XmlListIterator it = named.body().first("Entry"); !it.isNull(); it.next("Entry"))
        ++entries;
    EXPECT_EQ(entries, 2);

    Msg request(Quarn::Authorization(), MsgAddress(MACHINE, 300u), hubManagerAddress(),
                QStringLiteral("HubMgrPersistentProcessListRequest"), emptyList());
    request.setCookie("c1");
    context->persistentProcessList(request);
    QList<Msg> router = drain(dequeueForRouter);
    ASSERT_EQ(router.size(), 1);
    EXPECT_EQ(router[0].name(), "HubMgrPersistentProcessListReply");
    EXPECT_EQ(router[0].getCookie(), "c1");
    XmlList entry = router[0].get(QStringLiteral("Entry"), XmlList());
    EXPECT_EQ(stringOf(entry, "Title"), "title 20");
    bool running = false;
    EXPECT_TRUE(entry.get(running, "Running"));
    EXPECT_TRUE(running);
}

} // namespace
