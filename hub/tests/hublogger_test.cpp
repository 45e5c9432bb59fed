#include "hub/hublogger.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "hubtesthome.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/pagedqueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::PagedQueue;
using Quarn::XmlList;

namespace {

MachineName const MACHINE(QStringLiteral("alpha@0001"));
MachineName const MASTER(QStringLiteral("master@0002"));

MsgAddress logKeeper()
{
    return MsgAddress(MASTER, QStringLiteral("LogKeeper"), QString());
}

// One message as the logger handed it on: its name, destination and body.
struct SentS {
    QString msName;
    MsgAddress moDestination;
    XmlList moBody;
};

QString argOf(XmlList const& record)
{
    return stringOf(record, QStringLiteral("Arg"));
}

XmlList logRecord(QString const& text)
{
    XmlList body;
    body.clear();
    body.set(QStringLiteral("Category"), QStringLiteral("Test"), XmlList::eSetModify);
    body.set(QStringLiteral("Level"), 2, XmlList::eSetModify);
    body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
    return body;
}

// The "buffer" items of a buffered write, in order.
std::vector<XmlList> bufferItems(XmlList const& body)
{
    std::vector<XmlList> items;
    for (Quarn::XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.name() == QLatin1String("buffer"))
            items.push_back(it.getXmlList());
    }
    return items;
}

QStringList argsOf(std::vector<XmlList> const& records)
{
    QStringList args;
    for (XmlList const& record : records)
        args.append(argOf(record));
    return args;
}

class HubLoggerTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        setHubMachineName(MACHINE);
        drainQueues();
        mpoContext = std::make_unique<HubManagerContext>();
        ASSERT_TRUE(static_cast<bool>(*mpoContext));
        for (unsigned slot = 1; slot <= 8; ++slot)
            mpoContext->createHubProcess(slot, 4000, slot);
        mpoRow = mpoContext->process(hubLoggerAddress().binary());
        ASSERT_TRUE(mpoRow);
        setHubDelivery([this](Msg const& message) {
            std::lock_guard<std::mutex> guard(moSentLock);
            // The router drops what an attached link sends without a source.
            EXPECT_EQ(message.source(), hubLoggerAddress()) << message.name().toStdString();
            mtSent.push_back(SentS{message.name(), message.destination(), message.body().clone()});
            return true;
        });
        mtBefore = static_cast<unsigned>(Quarn::Context::systemTime() / 1000);
    }

    void TearDown() override
    {
        setHubDelivery(HubDeliveryFunction());
        drainQueues();
        mpoContext.reset();
        HubHomeTest::TearDown();
    }

    static void drainQueues()
    {
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (dequeueForLogger(&now)) {
        }
        while (dequeueForRouter(&now)) {
        }
        hubQueue(MsgAddress::Logger)->takeDropped();
    }

    static void post(MsgAddress const& source, QString const& name, XmlList const& body,
                     MsgAddress const& destination = hubLoggerAddress())
    {
        queueToLogger(Msg(Quarn::Authorization(), source, destination, name, body), 0);
    }

    static void record(QString const& text)
    {
        post(MsgAddress(MACHINE, 77u), QStringLiteral("LogKeeperLocalWriteLog"), logRecord(text));
    }

    static void ready(MsgAddress const& address, bool success)
    {
        XmlList body;
        body.clear();
        body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("Success"), success, XmlList::eSetModify);
        post(hubRouterAddress(), QStringLiteral("HubRtrProcessReadyPost"), body);
    }

    static void exited(MsgAddress const& address)
    {
        XmlList body;
        body.clear();
        body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
        post(hubRouterAddress(), QStringLiteral("HubRtrProcessExitedPost"), body);
    }

    static void masterState(QString const& state, QString const& master)
    {
        XmlList body;
        body.clear();
        body.set(QStringLiteral("Master"), master, XmlList::eSetModify);
        body.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        body.set(QStringLiteral("State"), state, XmlList::eSetModify);
        post(nodeWardenAddress(), QStringLiteral("NodeMgrMasterStatePost"), body);
    }

    static void exitFrom(MsgAddress const& source)
    {
        XmlList body;
        body.clear();
        post(source, QStringLiteral("HubExitPost"), body);
    }

    // The node manager is ready and names MASTER, whose log keeper is ready.
    static void logKeeperReady()
    {
        ready(nodeWardenAddress(), true);
        masterState(QStringLiteral("Connected"), MASTER.fullName());
        ready(logKeeper(), true);
    }

    // Runs the logger's thread body over everything queued so far, followed
    // by the manager's exit request.
    void runLogger(std::uint64_t bufferLimit = 0)
    {
        exitFrom(hubManagerAddress());
        HubLogger logger(mpoRow, QStringLiteral("hublogger"));
        if (bufferLimit != 0)
            logger.setBufferLimit(bufferLimit);
        bool result = false;
        std::thread runner([&] { result = logger.run(); });
        runner.join();
        EXPECT_TRUE(result);
        EXPECT_EQ(mpoRow->state(), static_cast<unsigned>(HubManagerProcess::eStateRunning));
    }

    // The registrations the logger queued to the router since the last call,
    // as "name watched-address" texts.
    static QStringList routerRegistrations()
    {
        QStringList seen;
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (HubMsgQueue::PacketPointer const packet = dequeueForRouter(&now)) {
            Msg const message(packet);
            EXPECT_EQ(message.source(), hubLoggerAddress());
            EXPECT_EQ(message.destination(), hubRouterAddress());
            MsgAddress const watched(message.getXmlList(nullptr, QStringLiteral("Address")));
            seen.append(message.name() + QLatin1Char(' ') +
                        (watched == nodeWardenAddress() ? QStringLiteral("nodewarden")
                         : watched == logKeeper()       ? QStringLiteral("logkeeper")
                                                        : QStringLiteral("other")));
        }
        return seen;
    }

    // What went to the log keeper, as texts: "write:<Arg>", "start", "finish"
    // and "buffered:<Arg>,<Arg>...".
    QStringList toLogKeeper() const
    {
        QStringList seen;
        for (SentS const& sent : mtSent) {
            if (sent.moDestination != logKeeper())
                continue;
            QString const arg = argOf(sent.moBody);
            if (sent.msName == QLatin1String("LogKeeperBufferedWriteLog"))
                seen.append(QStringLiteral("buffered:") + argsOf(bufferItems(sent.moBody)).join(QLatin1Char(',')));
            else if (arg == QLatin1String("Start sending buffered log from %1m"))
                seen.append(QStringLiteral("start"));
            else if (arg == QLatin1String("Finished sending buffered log from %1m"))
                seen.append(QStringLiteral("finish"));
            else
                seen.append(sent.msName + QLatin1Char(':') + arg);
        }
        return seen;
    }

    SentS const* findSent(QString const& name) const
    {
        for (SentS const& sent : mtSent)
            if (sent.msName == name)
                return &sent;
        return nullptr;
    }

    void expectDate(XmlList const& body) const
    {
        unsigned const date = uint32Of(body, QStringLiteral("LocalDate"));
        EXPECT_GE(date, mtBefore);
        EXPECT_LE(date, static_cast<unsigned>(Quarn::Context::systemTime() / 1000));
    }

    static QString bufferDirectory() { return QFileInfo(HubLogger::bufferPath()).path(); }

    static QStringList bufferFiles()
    {
        return QDir(bufferDirectory()).entryList(QDir::Files, QDir::Name);
    }

    // Writes records as the logger keeps them into the queue at `base`.
    static void writeQueue(QString const& base, QStringList const& texts, std::uint64_t* sizeBeforeLast = nullptr)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(base).path()));
        PagedQueue queue(base, 10485760, 0);
        ASSERT_TRUE(static_cast<bool>(queue));
        for (QString const& text : texts) {
            if (sizeBeforeLast != nullptr)
                *sizeBeforeLast = static_cast<std::uint64_t>(QFileInfo(base + ".0000000000000001").size());
            XmlList record = logRecord(text);
            record.set(QStringLiteral("Historical"), true, XmlList::eSetModify);
            QByteArray const bytes = record.toBinary();
            ASSERT_EQ(queue.send(bytes.constData(), static_cast<unsigned>(bytes.size())), PagedQueue::eOk);
        }
    }

    std::unique_ptr<HubManagerContext> mpoContext;
    boost::shared_ptr<HubManagerProcess> mpoRow;
    std::mutex moSentLock;
    std::vector<SentS> mtSent;
    unsigned mtBefore = 0;
};

TEST_F(HubLoggerTest, RecordsBeforeTheNodeManagerIsReadyReachTheLogKeeperInOneFramedMessage)
{
    record("one");
    record("two");
    logKeeperReady();
    record("three");
    runLogger();

    EXPECT_EQ(routerRegistrations(), QStringList({"HubRtrRegisterNotifyOnReadyPost nodewarden",
                                                  "HubRtrRegisterNotifyOnReadyPost logkeeper",
                                                  "HubRtrRegisterNotifyOnExitPost logkeeper"}));
    ASSERT_FALSE(mtSent.empty());
    EXPECT_EQ(mtSent.front().msName, QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"));
    EXPECT_EQ(mtSent.front().moDestination, nodeWardenAddress());
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:one,two", "finish", "LogKeeperWriteLog:three"}));
    ASSERT_EQ(mtSent.size(), 5u);

    std::vector<XmlList> const buffered = bufferItems(mtSent[2].moBody);
    ASSERT_EQ(buffered.size(), 2u);
    for (XmlList const& item : buffered) {
        bool historical = false;
        EXPECT_TRUE(item.get(historical, QStringLiteral("Historical")));
        EXPECT_TRUE(historical);
        EXPECT_EQ(stringOf(item, QStringLiteral("Source")), MACHINE.fullName());
        EXPECT_EQ(stringOf(item, QStringLiteral("Category")), QStringLiteral("Test"));
        expectDate(item);
    }

    for (std::size_t marker : {std::size_t(1), std::size_t(3)}) {
        XmlList const& body = mtSent[marker].moBody;
        EXPECT_EQ(mtSent[marker].msName, QStringLiteral("LogKeeperWriteLog"));
        EXPECT_EQ(stringOf(body, QStringLiteral("Category")), QStringLiteral("Log"));
        int level = 0;
        EXPECT_TRUE(body.get(level, QStringLiteral("Level")));
        EXPECT_EQ(level, 1);
        EXPECT_EQ(stringOf(body, QStringLiteral("%1m")), QStringLiteral("alpha"));
        EXPECT_EQ(stringOf(body, QStringLiteral("Source")), MACHINE.fullName());
        expectDate(body);
    }

    XmlList const& direct = mtSent[4].moBody;
    bool historical = false;
    EXPECT_FALSE(direct.get(historical, QStringLiteral("Historical")));
    EXPECT_EQ(stringOf(direct, QStringLiteral("Source")), MACHINE.fullName());
    expectDate(direct);
}

TEST_F(HubLoggerTest, EmptyBufferSendsNoMarker)
{
    logKeeperReady();
    runLogger();
    EXPECT_TRUE(toLogKeeper().isEmpty());
    EXPECT_EQ(mtSent.size(), 1u);
}

TEST_F(HubLoggerTest, MasterStateTellsWhenToWaitForTheLogKeeper)
{
    struct CaseS {
        char const* mpcState;
        char const* mpcMaster;
        bool mbWaits;
    };
    // A named master in either reachable state makes the logger wait for its
    // log keeper; a reachable master without a name, or a state the logger
    // does not know, changes nothing else.
    CaseS const cases[] = {{"Connected", "", false},
                           {"Authorized", "", false},
                           {"Connected", "master@0002", true},
                           {"Authorized", "master@0002", true},
                           {"Unavailable", "master@0002", false},
                           {"Linking", "master@0002", false}};
    for (CaseS const& c : cases) {
        SCOPED_TRACE(std::string(c.mpcState) + " '" + c.mpcMaster + "'");
        mtSent.clear();
        masterState(QString::fromLatin1(c.mpcState), QString::fromLatin1(c.mpcMaster));
        record("kept");
        ready(logKeeper(), true);
        runLogger();
        QStringList expected({"HubRtrRegisterNotifyOnReadyPost nodewarden"});
        if (c.mbWaits)
            expected << "HubRtrRegisterNotifyOnReadyPost logkeeper" << "HubRtrRegisterNotifyOnExitPost logkeeper";
        EXPECT_EQ(routerRegistrations(), expected);
        EXPECT_EQ(toLogKeeper(), c.mbWaits ? QStringList({"start", "buffered:kept", "finish"}) : QStringList());
        // Whatever a case kept goes before the next one starts.
        mtSent.clear();
        logKeeperReady();
        runLogger();
        routerRegistrations();
    }
}

TEST_F(HubLoggerTest, LogKeeperReadyWithoutSuccessKeepsBuffering)
{
    masterState(QStringLiteral("Connected"), MASTER.fullName());
    ready(logKeeper(), false);
    record("held");
    ready(logKeeper(), true);
    runLogger();
    EXPECT_EQ(routerRegistrations(), QStringList({"HubRtrRegisterNotifyOnReadyPost nodewarden",
                                                  "HubRtrRegisterNotifyOnReadyPost logkeeper",
                                                  "HubRtrRegisterNotifyOnExitPost logkeeper"}));
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:held", "finish"}));
}

TEST_F(HubLoggerTest, LogKeeperThatWillNotBeReadyIsAskedForAgainLater)
{
    HubLogger logger(mpoRow, QStringLiteral("hublogger"));
    logger.setReadyRetryDelay(std::chrono::milliseconds(1));
    masterState(QStringLiteral("Connected"), MASTER.fullName());
    ready(logKeeper(), false);
    std::thread runner([&] { logger.run(); });

    QStringList seen;
    HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::seconds(30);
    while (seen.size() < 3) {
        HubMsgQueue::PacketPointer const packet = dequeueForRouter(&deadline);
        if (!packet)
            break;
        seen.append(Msg(packet).name());
    }
    exitFrom(hubManagerAddress());
    runner.join();
    EXPECT_EQ(seen, QStringList({"HubRtrRegisterNotifyOnReadyPost", "HubRtrRegisterNotifyOnReadyPost",
                                 "HubRtrRegisterNotifyOnReadyPost"}));
}

TEST_F(HubLoggerTest, ExitRequestFromAnyoneButTheManagerIsIgnored)
{
    for (MsgAddress const& source : {hubRouterAddress(), hubDatachannelAddress(), hubOSAddress(),
                                     MsgAddress(MACHINE, 77u), MsgAddress(MASTER, MsgAddress::Manager)})
        exitFrom(source);
    // Still running: the node manager's ready notice is acted on.
    ready(nodeWardenAddress(), true);
    runLogger();
    ASSERT_EQ(mtSent.size(), 1u);
    EXPECT_EQ(mtSent.front().msName, QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"));
}

// Each handler acts only for the sender its message belongs to: records come
// from this machine, ready and exit notices from this hub's router, master
// states from the local node manager. From anyone else a message changes
// nothing; the right sender's message after it still works.
TEST_F(HubLoggerTest, HandlersIgnoreMessagesFromTheWrongSender)
{
    MsgAddress const otherContext(MASTER, 77u);
    MsgAddress const localContext(MACHINE, 77u);
    XmlList readyBody;
    readyBody.clear();
    readyBody.set(QStringLiteral("Address"), nodeWardenAddress().toXml(), XmlList::eSetModify);
    readyBody.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    XmlList stateBody;
    stateBody.clear();
    stateBody.set(QStringLiteral("Master"), MASTER.fullName(), XmlList::eSetModify);
    stateBody.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetModify);
    struct Case {
        char const* what;
        MsgAddress source;
        QString name;
        XmlList body;
    };
    std::vector<Case> const cases = {
        {"record from another machine", otherContext, QStringLiteral("LogKeeperLocalWriteLog"), logRecord("far")},
        {"record without a source", MsgAddress(), QStringLiteral("LogKeeperLocalWriteLog"), logRecord("none")},
        {"ready notice from a context", localContext, QStringLiteral("HubRtrProcessReadyPost"), readyBody},
        {"ready notice from another hub's router", MsgAddress(MASTER, MsgAddress::Router),
         QStringLiteral("HubRtrProcessReadyPost"), readyBody},
        {"master state from a context", localContext, QStringLiteral("NodeMgrMasterStatePost"), stateBody},
        {"master state from another machine's node manager",
         MsgAddress(MASTER, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
         QStringLiteral("NodeMgrMasterStatePost"), stateBody},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        mtSent.clear();
        post(c.source, c.name, c.body);
        runLogger();
        EXPECT_TRUE(mtSent.empty());
        EXPECT_EQ(routerRegistrations(), QStringList({"HubRtrRegisterNotifyOnReadyPost nodewarden"}));
    }
    // Nothing was buffered: the log keeper, once ready, gets only the local
    // record written now.
    mtSent.clear();
    post(localContext, QStringLiteral("LogKeeperLocalWriteLog"), logRecord("near"));
    logKeeperReady();
    runLogger();
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:near", "finish"}));
}

TEST_F(HubLoggerTest, PacketForAnotherAddressIsDropped)
{
    XmlList body;
    body.clear();
    body.set(QStringLiteral("Address"), nodeWardenAddress().toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    post(hubRouterAddress(), QStringLiteral("HubRtrProcessReadyPost"), body, hubDatachannelAddress());
    runLogger();
    EXPECT_TRUE(mtSent.empty());
}

TEST_F(HubLoggerTest, LogKeeperExitThenReadyAgainReplaysWhatCameBetween)
{
    logKeeperReady();
    record("direct");
    exited(logKeeper());
    record("between1");
    record("between2");
    ready(logKeeper(), true);
    record("after");
    runLogger();
    EXPECT_EQ(routerRegistrations(), QStringList({"HubRtrRegisterNotifyOnReadyPost nodewarden",
                                                  "HubRtrRegisterNotifyOnReadyPost logkeeper",
                                                  "HubRtrRegisterNotifyOnExitPost logkeeper",
                                                  "HubRtrRegisterNotifyOnReadyPost logkeeper",
                                                  "HubRtrRegisterNotifyOnExitPost logkeeper"}));
    EXPECT_EQ(toLogKeeper(), QStringList({"LogKeeperWriteLog:direct", "start", "buffered:between1,between2",
                                          "finish", "LogKeeperWriteLog:after"}));
}

TEST_F(HubLoggerTest, UnreachableMasterForgetsItsLogKeeperUntilReachableAgain)
{
    logKeeperReady();
    masterState(QStringLiteral("Unavailable"), QString());
    record("held");
    // The old log keeper's notices no longer count.
    ready(logKeeper(), true);
    exited(logKeeper());
    masterState(QStringLiteral("Connected"), MASTER.fullName());
    ready(logKeeper(), true);
    runLogger();
    EXPECT_EQ(routerRegistrations(), QStringList({"HubRtrRegisterNotifyOnReadyPost nodewarden",
                                                  "HubRtrRegisterNotifyOnReadyPost logkeeper",
                                                  "HubRtrRegisterNotifyOnExitPost logkeeper",
                                                  "HubRtrRegisterNotifyOnReadyPost logkeeper",
                                                  "HubRtrRegisterNotifyOnExitPost logkeeper"}));
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:held", "finish"}));
}

TEST_F(HubLoggerTest, RecordsSurviveALoggerRestart)
{
    record("first");
    record("second");
    runLogger();
    EXPECT_TRUE(toLogKeeper().isEmpty());
    routerRegistrations();

    record("third");
    logKeeperReady();
    runLogger();
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:first,second,third", "finish"}));

    // Replayed records are gone from the queue.
    mtSent.clear();
    logKeeperReady();
    runLogger();
    EXPECT_TRUE(toLogKeeper().isEmpty());
}

TEST_F(HubLoggerTest, AFloodOfRecordsIsBufferedInBatchesAndReplayedWhole)
{
    constexpr int RECORDS = 1500;
    QStringList texts;
    for (int i = 0; i < RECORDS; ++i) {
        texts.append(QString::number(i));
        record(texts.back());
    }
    runLogger();
    EXPECT_TRUE(toLogKeeper().isEmpty());
    {
        // A few queue records (each written with one sync), not one a record.
        PagedQueue queue(HubLogger::bufferPath(), 10485760, 0);
        ASSERT_TRUE(static_cast<bool>(queue));
        std::uint64_t count = 0;
        ASSERT_EQ(queue.available(count), PagedQueue::eOk);
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, 4u);
    }
    routerRegistrations();
    logKeeperReady();
    runLogger();
    EXPECT_EQ(toLogKeeper(),
              QStringList({"start", QStringLiteral("buffered:") + texts.join(QLatin1Char(',')), "finish"}));
}

TEST_F(HubLoggerTest, AFullLogQueueDropsRecordsAndTheLoggerSaysHowMany)
{
    logKeeperReady();
    std::size_t const held = hubQueue(MsgAddress::Logger)->size();
    constexpr int RECORDS = 10100;
    for (int i = 0; i < RECORDS; ++i)
        record(QString::number(i));
    // The manager's exit request is queued whatever the backlog.
    std::size_t const queued = hubQueue(MsgAddress::Logger)->size();
    EXPECT_LT(queued, std::size_t(RECORDS));
    std::size_t const dropped = held + RECORDS - queued;
    EXPECT_GT(dropped, 0u);
    runLogger();
    // The drops were counted before the log keeper was known to be ready:
    // the notice is buffered, and replayed ahead of the records.
    QStringList const seen = toLogKeeper();
    QString const notice =
        QStringLiteral("buffered:The hub's log queue was full: %1 log records were dropped").arg(dropped);
    ASSERT_EQ(seen.size(), static_cast<qsizetype>(3 + RECORDS - dropped));
    EXPECT_EQ(seen.mid(0, 3), QStringList({"start", notice, "finish"}));
    EXPECT_EQ(seen.value(3), QStringLiteral("LogKeeperWriteLog:0"));
}

TEST_F(HubLoggerTest, AFullBufferDropsRecordsAndSaysHowManyOnceThereIsRoom)
{
    for (int i = 0; i < 1200; ++i)
        record(QString::number(i));
    logKeeperReady();
    runLogger(1);
    EXPECT_EQ(toLogKeeper(),
              QStringList({"LogKeeperWriteLog:The hub's log buffer was full: 1200 log records were dropped"}));
}

TEST_F(HubLoggerTest, BufferThatFailsWhileReadIsSetAsideAndItsReadableRecordsReplayed)
{
    QString const base = HubLogger::bufferPath();
    std::uint64_t brokenAt = 0;
    writeQueue(base, {"readable1", "readable2", "broken"}, &brokenAt);
    {
        QFile page(base + ".0000000000000001");
        ASSERT_TRUE(page.open(QIODevice::ReadWrite));
        ASSERT_TRUE(page.seek(static_cast<qint64>(brokenAt)));
        ASSERT_EQ(page.write(QByteArray(4, '\xff')), 4);
    }

    logKeeperReady();
    exited(logKeeper());
    record("later");
    ready(logKeeper(), true);
    runLogger();

    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:readable1,readable2", "finish", "start",
                                          "buffered:later", "finish"}));
    // The unreadable record is kept on disk under the name set aside.
    QStringList const files = bufferFiles();
    EXPECT_TRUE(files.contains("logbuffer-00000001.state")) << files.join(' ').toStdString();
    EXPECT_TRUE(files.contains("logbuffer-00000001.0000000000000001")) << files.join(' ').toStdString();
    EXPECT_TRUE(files.contains("logbuffer.state"));
}

TEST_F(HubLoggerTest, BufferThatCannotBeOpenedIsSetAsideUntouched)
{
    QString const base = HubLogger::bufferPath();
    ASSERT_TRUE(QDir().mkpath(bufferDirectory()));
    QByteArray const brokenState("short");
    QByteArray const page("records of an earlier run");
    {
        QFile state(base + ".state");
        ASSERT_TRUE(state.open(QIODevice::WriteOnly));
        state.write(brokenState);
        QFile first(base + ".0000000000000001");
        ASSERT_TRUE(first.open(QIODevice::WriteOnly));
        first.write(page);
    }

    record("new");
    logKeeperReady();
    runLogger();

    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:new", "finish"}));
    QFile state(QDir(bufferDirectory()).filePath("logbuffer-00000001.state"));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_EQ(state.readAll(), brokenState);
    QFile first(QDir(bufferDirectory()).filePath("logbuffer-00000001.0000000000000001"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), page);
}

TEST_F(HubLoggerTest, PagesWithoutTheirStateAreSetAsideNotOverwritten)
{
    QString const base = HubLogger::bufferPath();
    ASSERT_TRUE(QDir().mkpath(bufferDirectory()));
    QByteArray const page("records whose state file is gone");
    {
        QFile first(base + ".0000000000000001");
        ASSERT_TRUE(first.open(QIODevice::WriteOnly));
        first.write(page);
    }
    record("new");
    logKeeperReady();
    runLogger();
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:new", "finish"}));
    QFile first(QDir(bufferDirectory()).filePath("logbuffer-00000001.0000000000000001"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), page);
}

TEST_F(HubLoggerTest, QueuesSetAsideAreReplayedFirstAndRemovedOnceRead)
{
    QString const directory = bufferDirectory();
    writeQueue(QDir(directory).filePath("logbuffer-00000001"), {"oldest"});
    writeQueue(QDir(directory).filePath("logbuffer-00000002"), {"older1", "older2"});
    writeQueue(HubLogger::bufferPath(), {"old"});
    record("new");
    logKeeperReady();
    runLogger();
    EXPECT_EQ(toLogKeeper(), QStringList({"start", "buffered:oldest,older1,older2,old,new", "finish"}));
    for (QString const& name : bufferFiles())
        EXPECT_TRUE(name.startsWith("logbuffer.")) << name.toStdString();
}

} // namespace
