// The writer link: its framing, the manager's freeze and thaw for the writer,
// and the link itself with a stand-in writer the hub starts (which puts the
// test in the writer's place) and the OS thread driving it.

#include "hub/hubmain.h"
#include "hub/hubmanager.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubos.h"
#include "hub/hubservice.h"
#include "hub/hubwriterframe.h"
#include "hub/hubwriterlink.h"

#include "hub/tests/hubtesthome.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "platform/socketapi.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

Quarn::MachineName const HERE(QStringLiteral("alpha@0001"));
int const WAIT_MS = 20000;

QByteArray utf16(char const* text)
{
    QByteArray bytes;
    for (char const* c = text; *c != 0; ++c)
        bytes.append(*c).append('\0');
    return bytes;
}

QByteArray const FREEZE = QByteArray("\x06\0\0\0", 4) + utf16("Freeze");

// The next message on the manager's queue; invalid when none came in time.
Msg nextPost(int waitMs = WAIT_MS)
{
    HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::milliseconds(waitMs);
    HubMsgQueue::PacketPointer const packet = dequeueForManager(&deadline);
    return packet ? Msg(packet) : Msg();
}

void drain(HubMsgQueue::PacketPointer (*dequeue)(HubMsgQueue::Clock::time_point const*))
{
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    while (dequeue(&now)) {
    }
}

} // namespace

// ------------------------------------------------------------------ framing

// The chunks of a message: pieces of one size, or of the sizes given in turn
// (the last piece takes what is left).
QList<QByteArray> piecesOf(QByteArray const& bytes, QList<int> const& sizes)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0, turn = 0; at < bytes.size(); ++turn) {
        int const size = sizes[qMin<qsizetype>(turn, sizes.size() - 1)];
        pieces.append(bytes.mid(at, size));
        at += size;
    }
    return pieces;
}

TEST(HubWriterFrame, FreezeInAnyChunksIsOneText)
{
    // The count and twelve bytes of UTF-16.
    ASSERT_EQ(FREEZE.size(), 16);
    for (QList<int> const& sizes : {QList<int>{1}, QList<int>{3}, QList<int>{5}, QList<int>{9}, QList<int>{16},
                                    QList<int>{1, 3, 5, 9}, QList<int>{9, 5, 3, 1}}) {
        HubWriterFrame frame;
        QStringList texts;
        qsizetype at = 0;
        for (QByteArray const& piece : piecesOf(FREEZE, sizes)) {
            EXPECT_TRUE(frame.append(piece, texts));
            at += piece.size();
            EXPECT_EQ(texts.size(), at == FREEZE.size() ? 1 : 0);
        }
        EXPECT_EQ(texts, QStringList{QStringLiteral("Freeze")});
        EXPECT_EQ(frame.missing(), 4);
    }
}

TEST(HubWriterFrame, AnswersBackToBackAndEmptyAndOverlongTexts)
{
    QByteArray const answers =
        HubWriterFrame::encode(QStringLiteral("Success")) + HubWriterFrame::encode(QStringLiteral("Failure"));
    EXPECT_EQ(answers, QByteArray("\x07\0\0\0", 4) + utf16("Success") + QByteArray("\x07\0\0\0", 4) + utf16("Failure"));
    HubWriterFrame frame;
    QStringList texts;
    EXPECT_TRUE(frame.append(answers + QByteArray(4, '\0'), texts));
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Success"), QStringLiteral("Failure"), QString()}));

    // A count beyond any text of the link is refused before anything is kept.
    HubWriterFrame refused;
    texts.clear();
    EXPECT_FALSE(refused.append(QByteArray("\x01\x10\0\0", 4) + utf16("x"), texts));
    EXPECT_TRUE(refused.failed());
    EXPECT_TRUE(texts.isEmpty());
    EXPECT_FALSE(refused.append(FREEZE, texts));
    EXPECT_TRUE(texts.isEmpty());
}

// ------------------------------------------------------- the manager's side

namespace {

// The manager thread's handlers with a node manager that runs (or not): the
// texts for the writer and the requests to the node manager are caught.
class HubWriterManagerTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        setHubMachineName(HERE);
        drain(&dequeueForRouter);
        drain(&dequeueForManager);
        setHubManagerContext(new HubManagerContext());
        for (unsigned slot = 1; slot <= 8; ++slot)
            hubManagerContext()->createHubProcess(slot, 4000, slot);
        mpoNodeWarden = hubManagerContext()->createProcess(HubManagerProcess::eTypeAttached, 20, 5020, 1,
                                                           QStringLiteral("Node Manager"), QStringLiteral("NodeWarden"),
                                                           QStringLiteral("NodeWarden"), 0x47);
        ASSERT_TRUE(mpoNodeWarden);
        mpoNodeWarden->setState(HubManagerProcess::eStateRunning);
        setHubWriterSend([this](QString const& text) { mtTexts.append(text); });
        mpoManager.reset(
            new HubManager(hubManagerContext()->process(hubManagerAddress().binary()), QStringLiteral("hubmanager")));
    }

    void TearDown() override
    {
        mpoManager.reset();
        setHubWriterSend(HubWriterSendFunction());
        mpoNodeWarden.reset();
        setHubManagerContext(nullptr);
        drain(&dequeueForRouter);
        HubHomeTest::TearDown();
    }

    void writer(QString const& text, MsgAddress const& source = hubOSAddress())
    {
        XmlList body;
        body.set(QStringLiteral("Text"), text, XmlList::eSetModify);
        handle(source, QStringLiteral("HubWriterPost"), body);
    }
    void reply(XmlList const& body, MsgAddress const& source = nodeWardenAddress())
    {
        handle(source, QStringLiteral("NodeMgrRepositoryFreezeReply"), body);
    }
    void success(bool value)
    {
        XmlList body;
        body.set(QStringLiteral("Success"), value, XmlList::eSetModify);
        reply(body);
    }
    void writerExit(MsgAddress const& source = hubOSAddress())
    {
        handle(source, QStringLiteral("HubWriterExitPost"), XmlList());
    }

    void handle(MsgAddress const& source, QString const& name, XmlList const& body)
    {
        Msg const message(Quarn::Authorization(), source, hubManagerAddress(), name, body);
        EXPECT_EQ(mpoManager->handle(HubMsgQueue::PacketPointer(new Quarn::MsgPacket(message, 0))), eHubResultOk);
    }

    // What went to the node manager since the last call, and the texts for
    // the writer.
    QStringList toNodeWarden()
    {
        QStringList names;
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        while (HubMsgQueue::PacketPointer const packet = dequeueForRouter(&now)) {
            Msg const message(packet);
            EXPECT_EQ(message.destination(), nodeWardenAddress());
            EXPECT_EQ(message.source(), hubManagerAddress());
            names.append(message.name().mid(QStringLiteral("NodeMgrRepository").size()));
        }
        return names;
    }
    QStringList texts()
    {
        QStringList const taken = mtTexts;
        mtTexts.clear();
        return taken;
    }

    boost::shared_ptr<HubManagerProcess> mpoNodeWarden;
    std::unique_ptr<HubManager> mpoManager;
    QStringList mtTexts;
};

} // namespace

TEST_F(HubWriterManagerTest, FreezeAnsweredByTheNodeManagerAndThawedOnce)
{
    writer(QStringLiteral("Freeze"));
    EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("FreezeRequest")});
    EXPECT_TRUE(texts().isEmpty());
    success(true);
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Success")});
    EXPECT_TRUE(toNodeWarden().isEmpty());
    writer(QStringLiteral("Thaw"));
    EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("ThawRequest")});
    writer(QStringLiteral("Thaw"));
    EXPECT_TRUE(toNodeWarden().isEmpty());
    EXPECT_TRUE(texts().isEmpty());
}

TEST_F(HubWriterManagerTest, RefusedOrEmptyReplyIsAFailureWithNothingToThaw)
{
    for (bool const empty : {false, true}) {
        writer(QStringLiteral("Freeze"));
        EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("FreezeRequest")});
        if (empty)
            reply(XmlList());
        else
            success(false);
        EXPECT_EQ(texts(), QStringList{QStringLiteral("Failure")});
        writer(QStringLiteral("Thaw"));
        EXPECT_TRUE(toNodeWarden().isEmpty());
    }
}

TEST_F(HubWriterManagerTest, NodeManagerNotRunningFailsAtOnce)
{
    mpoNodeWarden->setState(HubManagerProcess::eStateStarting);
    writer(QStringLiteral("Freeze"));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Failure")});
    hubManagerContext()->removeProcess(20);
    writer(QStringLiteral("Freeze"));
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Failure")});
    EXPECT_TRUE(toNodeWarden().isEmpty());
}

TEST_F(HubWriterManagerTest, TwoFreezesAnswerOnceAndTheSecondGrantIsGivenBack)
{
    writer(QStringLiteral("Freeze"));
    writer(QStringLiteral("Freeze"));
    EXPECT_EQ(toNodeWarden(), (QStringList{QStringLiteral("FreezeRequest"), QStringLiteral("FreezeRequest")}));
    success(true);
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Success")});
    // Nobody waits for the second: its freeze would outlast the writer's thaw.
    success(true);
    EXPECT_TRUE(texts().isEmpty());
    EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("ThawRequest")});
    success(false);
    EXPECT_TRUE(texts().isEmpty());
    EXPECT_TRUE(toNodeWarden().isEmpty());
    writer(QStringLiteral("Thaw"));
    EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("ThawRequest")});
}

TEST_F(HubWriterManagerTest, WriterGoneThawsWhatItHeldAndWhatIsGrantedLater)
{
    writer(QStringLiteral("Freeze"));
    success(true);
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Success")});
    toNodeWarden();
    writerExit();
    EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("ThawRequest")});
    writerExit();
    EXPECT_TRUE(toNodeWarden().isEmpty());

    mpoManager.reset(
        new HubManager(hubManagerContext()->process(hubManagerAddress().binary()), QStringLiteral("hubmanager")));
    writer(QStringLiteral("Freeze"));
    toNodeWarden();
    writerExit();
    EXPECT_TRUE(toNodeWarden().isEmpty());
    success(true);
    EXPECT_EQ(toNodeWarden(), QStringList{QStringLiteral("ThawRequest")});
    EXPECT_TRUE(texts().isEmpty());
}

TEST_F(HubWriterManagerTest, OtherTextsAndOtherSendersChangeNothing)
{
    MsgAddress const context(HERE, 150u);
    writer(QStringLiteral("freeze"));
    writer(QStringLiteral("Hello"));
    writer(QStringLiteral("Freeze"), context);
    writer(QStringLiteral("Freeze"), hubRouterAddress());
    EXPECT_TRUE(toNodeWarden().isEmpty());
    EXPECT_TRUE(texts().isEmpty());
    writer(QStringLiteral("Freeze"));
    toNodeWarden();
    XmlList body;
    body.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    reply(body, context);
    reply(body, MsgAddress(Quarn::MachineName(QStringLiteral("beta@0002")), QStringLiteral("NodeWarden"),
                           QStringLiteral("NodeWarden")));
    writerExit(context);
    EXPECT_TRUE(texts().isEmpty());
    EXPECT_TRUE(toNodeWarden().isEmpty());
    success(true);
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Success")});
}

// ------------------------------------------------------------------ the link

namespace {

// A hub whose OS thread runs, on a machine with a repository: the writer it
// starts is the relay stand-in, which hands its place to the test.
class HubWriterLinkTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        qputenv("QUARN_REPOSITORY", QFile::encodeName(mDir.filePath(QStringLiteral("repository"))));
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(mDir.filePath(QStringLiteral("catalog"))));
        qputenv("QUARN_WRITER_PORT", "0");
        qputenv("QUARN_WRITER_RELAY_PORT", QByteArray::number(moRelay.localAddress().getPort()));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        ASSERT_FALSE(Quarn::FixedPath::repository().isEmpty());
        useWriter(QStringLiteral(QUARN_HUB_WRITER_RELAY));
        setHubMachineName(HERE);
        resetServiceStatus(QString());
        drain(&dequeueForManager);
        setHubManagerContext(new HubManagerContext());
        for (unsigned slot = 1; slot <= 8; ++slot)
            hubManagerContext()->createHubProcess(slot, Quarn::Context::OSPid(), slot);
    }

    void TearDown() override
    {
        if (moThread.joinable()) {
            setHubStopEvent();
            moThread.join();
        }
        disconnectHubWriter();
        endHubOS(0);
        drain(&dequeueForManager);
        setHubManagerContext(nullptr);
        resetServiceStatus(QString());
        for (char const* name :
             {"QUARN_REPOSITORY", "QUARN_CATALOG_STORE", "QUARN_WRITER_PORT", "QUARN_WRITER_RELAY_PORT"})
            qunsetenv(name);
        HubHomeTest::TearDown();
    }

    void useWriter(QString const& program)
    {
        QString const bin = mHome + QStringLiteral("/bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        QFile::remove(bin + QStringLiteral("/shadowwriter"));
        ASSERT_TRUE(QFile::link(program, bin + QStringLiteral("/shadowwriter")));
    }

    void startThread()
    {
        boost::shared_ptr<HubManagerProcess> const entry = hubManagerContext()->process(hubOSAddress().binary());
        moThread = std::thread([entry] { HubOS(entry, QStringLiteral("hubos")).run(); });
    }

    static bool readBytes(Quarn::TCPSocketData& socket, QByteArray& into, qsizetype size)
    {
        QDeadlineTimer const deadline(WAIT_MS);
        while (into.size() < size) {
            char buffer[64];
            unsigned const got =
                socket.recv(buffer, static_cast<unsigned>(qMin<qsizetype>(sizeof buffer, size - into.size())));
            if (got > 0) {
                into.append(buffer, got);
                continue;
            }
            if (socket.lastError() != Quarn::eTCPErrorWouldBlock || deadline.hasExpired())
                return false;
            unsigned signalled = 0;
            unsigned error = 0;
            Quarn::Platform::waitSocket(socket.socket(), Quarn::Platform::eSocketReadable, deadline.remainingTime(),
                                        signalled, error);
        }
        return true;
    }

    static void writeBytes(Quarn::TCPSocketData& socket, QByteArray const& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            unsigned const done = socket.send(bytes.constData() + sent, static_cast<unsigned>(bytes.size() - sent));
            ASSERT_GT(done, 0u);
            sent += done;
        }
    }

    Quarn::TCPSocketListen moRelay{QStringLiteral("Relay"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1};
    std::thread moThread;
};

} // namespace

TEST_F(HubWriterLinkTest, OnlyTheStartedWriterIsLinkedAndItsBytesAreExact)
{
    std::future<bool> linked = std::async(std::launch::async, [] { return startHubWriter(); });
    boost::shared_ptr<Quarn::TCPSocketData> const writer = moRelay.accept(QStringLiteral("RelayControl"), WAIT_MS);
    ASSERT_TRUE(writer && writer->isValid());
    QByteArray greeting;
    while (!greeting.endsWith('\n')) {
        QByteArray one;
        ASSERT_TRUE(readBytes(*writer, one, 1));
        greeting += one;
    }
    ASSERT_TRUE(greeting.startsWith("port "));
    unsigned const port = greeting.mid(5).trimmed().toUInt();
    ASSERT_NE(port, 0u);

    // Another process reaches the listener while the hub waits for its
    // writer: it is let in by the system and closed by the hub, which may
    // happen before the intruder has seen its connection complete.
    Quarn::TCPSocketData intruder(QStringLiteral("Intruder"), Quarn::NetAddress(QHostAddress::LocalHost, port));
    if (intruder.complete(WAIT_MS)) {
        QByteArray nothing;
        EXPECT_FALSE(readBytes(intruder, nothing, 1));
        EXPECT_TRUE(nothing.isEmpty());
        EXPECT_EQ(intruder.lastError(), Quarn::eTCPErrorClosed);
    } else {
        EXPECT_NE(intruder.lastError(), Quarn::eTCPErrorConnectionRefused);
        EXPECT_NE(intruder.lastError(), Quarn::eTCPErrorTimeout);
    }

    writeBytes(*writer, "g");
    ASSERT_TRUE(linked.get());
    EXPECT_TRUE(hubWriterConnected());
    // The listener is gone with the set-up.
    Quarn::TCPSocketData late(QStringLiteral("Late"), Quarn::NetAddress(QHostAddress::LocalHost, port));
    EXPECT_FALSE(late.complete(WAIT_MS));

    startThread();
    QByteArray hello;
    ASSERT_TRUE(readBytes(*writer, hello, 14));
    EXPECT_EQ(hello, QByteArray("\x05\0\0\0", 4) + utf16("Hello"));

    for (QByteArray const& piece : piecesOf(FREEZE, {1, 3, 5, 9}))
        writeBytes(*writer, piece);
    Msg const post = nextPost();
    ASSERT_TRUE(post.isValid());
    EXPECT_EQ(post.name(), QStringLiteral("HubWriterPost"));
    EXPECT_EQ(post.source(), hubOSAddress());
    EXPECT_EQ(post.destination(), hubManagerAddress());
    EXPECT_EQ(post.get(QStringLiteral("Text"), QString()), QStringLiteral("Freeze"));
    EXPECT_FALSE(nextPost(300).isValid());

    hubWriterSend(QStringLiteral("Success"));
    hubWriterSend(QStringLiteral("Failure"));
    QByteArray answers;
    ASSERT_TRUE(readBytes(*writer, answers, 36));
    EXPECT_EQ(answers, QByteArray("\x07\0\0\0", 4) + utf16("Success") + QByteArray("\x07\0\0\0", 4) + utf16("Failure"));

    // The writer goes: the manager hears of it once; a text for it then
    // reports the end again.
    writer->shutdown(Quarn::eTCPShutdownBoth);
    Msg const gone = nextPost();
    EXPECT_EQ(gone.name(), QStringLiteral("HubWriterExitPost"));
    EXPECT_EQ(gone.source(), hubOSAddress());
    EXPECT_FALSE(nextPost(500).isValid());
    EXPECT_FALSE(hubWriterConnected());
    hubWriterSend(QStringLiteral("Success"));
    EXPECT_EQ(nextPost().name(), QStringLiteral("HubWriterExitPost"));
}

TEST_F(HubWriterLinkTest, WriterThatEndsBeforeConnectingLeavesNoLink)
{
    useWriter(QStringLiteral("/bin/true"));
    EXPECT_FALSE(startHubWriter());
    EXPECT_FALSE(hubWriterConnected());
    // Nothing is reported while the service does not run.
    EXPECT_FALSE(nextPost(0).isValid());
}

TEST_F(HubWriterLinkTest, NoRepositoryNoWriter)
{
    qunsetenv("QUARN_REPOSITORY");
    Quarn::FixedPath::reset();
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    EXPECT_FALSE(startHubWriter());
    EXPECT_EQ(hubChildCount(), 0u);
    EXPECT_FALSE(hubWriterConnected());
}
