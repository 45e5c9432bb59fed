// A session of this process, attached to a real hub, against a real
// quarncloud child over loopback and against scripted services that fail on
// purpose; the configuration read from a real node manager holding a cloud
// node; TLS to quarncloud with a test authority. Nothing secret may reach a
// trace file.

#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/cloudcomm.h"
#include "replication/catalogstore/webservice/commands.h"
#include "replication/catalogstore/webservice/session.h"
#include "replication/catalogstore/webservice/wscmd.h"
#include "replication/catalogstore/webservice/tests/cloudservice.h"

#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/trace.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defined only where the compiler offers __has_feature and reports the address sanitizer. The two
// tests are nested because a compiler without __has_feature could not parse the inner one. Without
// the macro the allocation hooks are left out and the probe reads -1.
#define CLOUD_ALLOCATION_PROBE 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using Quarn::XmlList;

namespace {

using cloudtest::APP_KEY;
using cloudtest::APPLICATION;
using cloudtest::CloudService;
using cloudtest::emptyList;
using cloudtest::PASSWORD;
using cloudtest::USER;
using cloudtest::WAIT_MS;

// Unlike cloudtest::configuration, the third parameter here is the address, not the provider. The
// TLS test passes "localhost" through it to reach the same service under a name its certificate
// lacks. The cloudtest function is not among the using-declarations, so plain calls in these tests
// mean this one.
XmlList configuration(quint16 port, QString const& password = PASSWORD, QString const& url = QStringLiteral("127.0.0.1"))
{
    XmlList address = emptyList();
    address.set(QStringLiteral("Application"), APPLICATION, XmlList::eSetModify);
    address.set(QStringLiteral("Url"), url, XmlList::eSetModify);
    address.set(QStringLiteral("Port"), QString::number(port), XmlList::eSetModify);
    address.set(QStringLiteral("BasePath"), QStringLiteral("base"), XmlList::eSetModify);
    XmlList authorization = emptyList();
    authorization.set(QStringLiteral("Username"), USER, XmlList::eSetModify);
    authorization.set(QStringLiteral("Password"), password, XmlList::eSetModify);
    authorization.set(QStringLiteral("AppKey"), APP_KEY, XmlList::eSetModify);
    XmlList config = emptyList();
    config.set(QStringLiteral("Provider"), QStringLiteral("nirvanix"), XmlList::eSetModify);
    config.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    config.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
    return config;
}

// Gives bytes that depend only on size and seed, so a failure can be repeated. Uploads in one test
// use different seeds, so an object returned in place of another would show.
QByteArray pattern(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    // Fills size / 4 whole words; the loop below sets the 0 to 3 bytes left over, so that no
    // uninitialised byte remains. For 100003 bytes, 25000 words cover 100000, and indexes 100000
    // to 100002 get 0xA0, 0xA1 and 0xA2, the low bytes of their index.
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    for (qsizetype i = (size / 4) * 4; i < size; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

// A scripted service on loopback: every request head goes to the script,
// which answers with bytes to send, or closes, or stalls. Requests of one
// connection are served in turn; connections one after another.
class FakeService {
public:
    // What a script sees of one request. The body is never handed over: it is drained, or left
    // unread, after the script has answered.
    struct Request {
        QByteArray head;
        QByteArray path;
        // Counted from 1 in the order the connections were accepted.
        int connection = 0;
    };
    // Scripts fill this by position, so the order of the fields matters: {QByteArray(), false,
    // true} means close without a reply, and a fourth true means stall. serveOne() looks at close
    // first, then stall, then readBody; with close or stall set, neither the body is read nor the
    // bytes sent.
    struct Answer {
        QByteArray bytes;
        // Draining the body keeps the connection usable: the next search for the end of a head
        // then starts at a new request and not inside old upload data.
        bool readBody = true;
        bool close = false;
        // Holds the connection open without reading or answering until the service is destroyed. A
        // client sees no error, only silence, and its sends stop once the socket buffers are full.
        bool stall = false;
        // The connection ends once the bytes are sent.
        bool closeAfter = false;
    };
    using Script = std::function<Answer(Request const&)>;

    // The zeroed sin_port lets the system pick a free port, which getsockname() then reads back.
    // The socket listens before the constructor returns, so a client may connect at once, even
    // before the thread reaches accept().
    explicit FakeService(Script script) : mScript(std::move(script))
    {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(mListener, 8);
        socklen_t length = sizeof address;
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    // A worker waiting in recv() ends only when its client closes the connection. Sessions and
    // connections must therefore be declared after the service, so that they are destroyed first;
    // otherwise the join below would wait on a client that is still connected.
    ~FakeService()
    {
        // Set before anything is joined, since a stalled worker leaves its loop only on this flag.
        // The shutdown then wakes the thread blocked in accept().
        mStop = true;
        ::shutdown(mListener, SHUT_RDWR);
        ::close(mListener);
        // The accept thread must be gone before mWorkers is walked, because serve() appends to
        // that vector without a lock.
        mThread.join();
        for (std::thread& worker : mWorkers)
            worker.join();
    }
    quint16 port() const { return mPort; }
    // Host with port, as the scripts return it for upload and download nodes, so that the
    // sub-command connection comes back to this same service.
    QString node() const { return QStringLiteral("127.0.0.1:%1").arg(mPort); }

    // Wraps fields in a whole reply. The HTTP status stays 200 even for a service error such as
    // 80006, which travels in ResponseCode. Content-Length lets the client find the end while the
    // connection stays open: with no fields and code 0 the body is 72 bytes.
    static QByteArray xml(QByteArray const& fields, int code = 0)
    {
        QByteArray const body = "<?xml version=\"1.0\"?><Response><ResponseCode>" + QByteArray::number(code) +
                                "</ResponseCode>" + fields + "</Response>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body;
    }

private:
    // Gives each connection its own worker, because a session keeps its main connection open while
    // the sub-command connection carries data. With a single thread the second connection would
    // wait until the first had closed.
    void serve()
    {
        int connection = 0;
        while (!mStop) {
            int const client = ::accept(mListener, nullptr, nullptr);
            // The destructor's shutdown of the listener ends up here; any other accept failure
            // ends the service's intake too.
            if (client < 0)
                return;
            ++connection;
            // The socket and the number are captured by value, as both change or go out of scope
            // on the next pass.
            mWorkers.emplace_back([this, client, connection] { serveOne(client, connection); });
        }
    }

    // Serves the requests of one connection until the client closes, the script ends it or the
    // service stops. Each pass cuts a head off data, asks the script, drains the body and sends
    // the answer; bytes read beyond the request stay in data for the next pass.
    void serveOne(int client, int connection)
    {
        {
            QByteArray data;
            bool open = true;
            while (open && !mStop) {
                qsizetype end = -1;
                // A head may arrive in several pieces, or together with the start of its body, so
                // bytes are gathered until the blank line shows up. A request already held in data
                // is served without another recv().
                while ((end = data.indexOf("\r\n\r\n")) < 0) {
                    char buffer[65536];
                    ssize_t const got = ::recv(client, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        open = false;
                        break;
                    }
                    data.append(buffer, got);
                }
                if (!open)
                    break;
                Request request;
                // The 4 keeps the blank line in the head and leaves data starting at the first
                // body byte.
                request.head = data.left(end + 4);
                data.remove(0, end + 4);
                // Takes what stands between the first two spaces of the request line: "POST
                // /upload HTTP/1.1" gives "/upload".
                request.path = request.head.mid(request.head.indexOf(' ') + 1);
                request.path = request.path.left(request.path.indexOf(' '));
                request.connection = connection;
                // Header names are case-insensitive in HTTP, so the search runs on a lowered copy.
                // Lowering bytes keeps their positions, and the index also holds for the original
                // head.
                qsizetype const at = request.head.toLower().indexOf("content-length: ");
                // The 16 is the length of "content-length: ". For "Content-Length: 9" the text
                // taken runs from at + 16 up to the carriage return, one character, giving 9. A
                // request without the header counts as having no body.
                quint64 const length =
                    at < 0 ? 0 : request.head.mid(at + 16, request.head.indexOf('\r', at) - at - 16).toULongLong();
                Answer answer;
                {
                    // Scripts change variables of the test from several workers. The lock is
                    // dropped before a stall, a body or a send, so one slow connection does not
                    // keep the script from answering another.
                    std::lock_guard<std::mutex> const lock(mLock);
                    answer = mScript(request);
                }
                if (answer.close)
                    break;
                if (answer.stall) {
                    while (!mStop)
                        QThread::msleep(10);
                    break;
                }
                if (answer.readBody) {
                    quint64 remaining = length;
                    // Part of the body may have come in with the head. With a body of 10 bytes and
                    // 4 of them in data, those 4 are dropped and 6 remain to be received. Anything
                    // in data beyond the body belongs to the next request and is kept.
                    quint64 const held = std::min<quint64>(remaining, static_cast<quint64>(data.size()));
                    data.remove(0, static_cast<qsizetype>(held));
                    remaining -= held;
                    while (remaining > 0) {
                        char buffer[65536];
                        // Asking for no more than the rest of the body keeps recv() from
                        // swallowing the start of a following request.
                        ssize_t const got = ::recv(client, buffer, std::min<quint64>(sizeof buffer, remaining), 0);
                        if (got <= 0) {
                            // Ends the connection only after the answer below has been tried.
                            // MSG_NOSIGNAL makes that send fail with an error if the client is
                            // gone, where a SIGPIPE would end the test program.
                            open = false;
                            break;
                        }
                        remaining -= static_cast<quint64>(got);
                    }
                }
                ::send(client, answer.bytes.constData(), static_cast<size_t>(answer.bytes.size()), MSG_NOSIGNAL);
                if (answer.closeAfter)
                    break;
            }
            ::close(client);
        }
    }

    // Touched by the accept thread while it runs and by the destructor after joining it, which is
    // why it needs no lock.
    std::vector<std::thread> mWorkers;
    // The script runs for one connection at a time.
    std::mutex mLock;
    // The closures refer to locals of the test, so those must be declared before the service and
    // outlive its threads.
    Script mScript;
    int mListener = -1;
    quint16 mPort = 0;
    // Atomic because the test's thread sets it while the accept thread and the workers poll it.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The answers every scripted service gives alike.
FakeService::Answer common(FakeService::Request const& request, QString const& node)
{
    // The token is a fixed, distinctive text, so that a test can search the trace files for it
    // afterwards.
    if (request.path.endsWith("/Login"))
        return {FakeService::xml("<SessionToken>tok-9f8e7d6c5b4a</SessionToken>")};
    if (request.path.endsWith("/GetStorageNode"))
        return {FakeService::xml("<UploadHost>" + node.toLatin1() + "</UploadHost><UploadToken>up-1a2b3c</UploadToken>")};
    if (request.path.endsWith("/GetDownloadNode"))
        return {FakeService::xml("<DownloadNode>" + node.toLatin1() + "</DownloadNode>")};
    // Any other command, such as CreateFolders, gets a bare success with ResponseCode 0. A script
    // that wants something else for a path must handle it before calling common().
    return {FakeService::xml(QByteArray())};
}

// The largest single allocation since the last reset, as the sanitizer's
// allocator reports it; -1 where no sanitizer reports.
std::atomic<qint64> gLargestAllocation{0};

#ifdef CLOUD_ALLOCATION_PROBE
// Runs inside the allocator, on whichever thread allocates, so it must neither allocate nor lock.
// It raises the maximum with a compare-and-swap. If 300 meets a seen value of 100 while another
// thread stores 500, the exchange fails, seen becomes 500 and the loop ends with the larger value
// kept.
void onMalloc(void const volatile*, std::size_t size)
{
    qint64 seen = gLargestAllocation.load();
    while (static_cast<qint64>(size) > seen && !gLargestAllocation.compare_exchange_weak(seen, static_cast<qint64>(size))) {
    }
}
// The sanitizer installs its hooks as a pair, so a free hook is needed although frees do not
// matter here.
void onFree(void const volatile*) {}
#endif

// Starts a new measurement. Call it directly before the operation to be measured, since
// allocations of every thread in the process count, those of a scripted service included.
void resetAllocationProbe()
{
#ifdef CLOUD_ALLOCATION_PROBE
    // A static local, so the hooks go in once however often the probe is reset; they stay for the
    // life of the process.
    static bool const installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    (void)installed;
    gLargestAllocation = 0;
#else
    // With -1 the upper bounds checked by the tests hold by themselves, so the same test also runs
    // without the sanitizer.
    gLargestAllocation = -1;
#endif
}

// A condition the test meets from a message handler.
class StopCondition : public Quarn::MsgCondition {
public:
    // Opens the base class's state to a message handler. The session was given the same object, so
    // a handler that calls this during one of its waits makes the running operation stop.
    void stop()
    {
        mbDone = true;
        meResult = Quarn::eMsgResultExit;
    }
};

// Trace lines of this process's trace files that hold text.
QStringList traceLinesWith(QString const& text)
{
    // Collects the names of the matching files, each one once however often the text occurs in it.
    // The trace directory serves the whole suite, so text written by earlier tests is found as
    // well, and a check for secrets covers everything traced so far.
    QStringList found;
    QDirIterator it(Quarn::FixedPath::trace(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // A file that cannot be opened is passed over, as if it did not hold the text.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray const bytes = file.readAll();
        if (bytes.contains(text.toUtf8()))
            found.append(file.fileName());
    }
    return found;
}

bool tracesContain(QString const& text)
{
    return !traceLinesWith(text).isEmpty();
}

} // namespace

// The hub, the node and the attached context are shared by all tests of the suite, while the
// condition and the temporary directory are new for each one. Settings kept in the shared home or
// in statics of CloudComm therefore carry over, and SetUp() puts them back.
class CloudSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sDir = new QTemporaryDir();
        sNode = new HubNode(QStringLiteral("cloudq@0001"), sDir->path(), QByteArray(64, 'c'));
        XmlList network = HubNode::emptyList();
        network.set(QStringLiteral("Master"), sNode->machine(), XmlList::eSetModify);
        network.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        // The network entry, the warden service and the command table are all put in place before
        // the hub starts.
        sNode->profile().set(QStringLiteral("Quarn"), network, XmlList::eSetModify);
        sNode->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        Quarn::Config commands(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString());
        sNode->addConfig(QStringLiteral("nvnxcommands.cfg"), commands);
        ASSERT_TRUE(sNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        // This process takes on the node's environment, so that its own configuration and trace
        // directories are those of the node. The variables must be set before FixedPath is
        // initialised again, and the context is created only after that.
        QProcessEnvironment const environment = sNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        Quarn::MsgHandlerAttached::setHubPort(sNode->routerPort());
        // The hub may not take an attachment right after its start, so up to 100 attempts are made
        // with 100 ms between them. A failed context is deleted and the pointer cleared, which
        // both keeps the loop going and leaves null for the check after it.
        for (int attempt = 0; attempt < 100 && !sContext; ++attempt) {
            sContext = new Quarn::Context(Quarn::Context::eContextAttached, 0, QStringLiteral("Cloud Session Test"),
                                          QStringLiteral("CloudSessionTest"), QStringLiteral("CloudSessionTest"));
            if (!*sContext) {
                delete sContext;
                sContext = nullptr;
                QThread::msleep(100);
            }
        }
        ASSERT_TRUE(sContext);
        // Traces are as detailed as they get here, which gives the later searches for passwords
        // and tokens their weight.
        Quarn::Trace::setLevel(TraceDebug, Quarn::eTraceApplication);
    }

    // Goes in reverse order of creation: the context leaves the hub while the node still runs, and
    // the directory goes last because the node was created in it. Deleting null is harmless, so
    // this also works after a set-up that stopped half way.
    static void TearDownTestSuite()
    {
        delete sContext;
        sContext = nullptr;
        delete sNode;
        sNode = nullptr;
        delete sDir;
        sDir = nullptr;
    }

    void SetUp() override
    {
        // A failure in the suite's set-up can leave no context; each test then stops here and does
        // not run against nothing.
        ASSERT_TRUE(sContext);
        ASSERT_TRUE(mDir.isValid());
        // The limit is static in CloudComm, and the tests for idling and for the exit message
        // lower it. Without this line their value would apply to whichever test runs next.
        CloudComm::idleLimitMs(120000);
        // The plain services of these tests are reached as an administrator
        // who allows plain HTTP on loopback has it.
        ASSERT_TRUE(cloudtest::allowPlainHttp(true));
    }

    // A fresh condition for each test, so a stop requested in one does not end the operations of
    // the next. It is shared because the session and a message handler hold it too.
    std::shared_ptr<StopCondition> mCondition = std::make_shared<StopCondition>();
    QTemporaryDir mDir;
    // Pointers, so that these objects live exactly from the suite's set-up to its tear-down and do
    // not depend on the order in which statics are destroyed at exit.
    static inline QTemporaryDir* sDir = nullptr;
    static inline HubNode* sNode = nullptr;
    static inline Quarn::Context* sContext = nullptr;
};

// Takes one session through its modes in turn: upload in one request, from a file and streamed,
// then file details, downloads whole and in pieces, then deletes. The trace checks come last so
// that they cover every call before them.
TEST_F(CloudSessionTest, ARunAgainstQuarncloudStoresListsFetchesAndDeletes)
{
    CloudService service(mDir.path());
    ASSERT_NE(service.port(), 0);
    Cloud const cloud(configuration(service.port()));
    ASSERT_TRUE(cloud.isValid());
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_TRUE(session.isValid());
    ASSERT_EQ(session.login(), 0u);
    EXPECT_EQ(session.createDirectory(QStringLiteral("/set")), 0u);

    QByteArray const small = pattern(100003, 1);
    EXPECT_EQ(session.upload(Quarn::Extent(small), QStringLiteral("buffer.bin"), QStringLiteral("/set")), 0u);
    EXPECT_FALSE(session.subCommandConnected());
    // 3145745 bytes, 17 more than three pieces of 1 MiB, so the download in pieces further down
    // has to end with a short one.
    QByteArray const middle = pattern(3 * 1024 * 1024 + 17, 2);
    QString const local = mDir.filePath(QStringLiteral("local.bin"));
    {
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(middle);
    }
    EXPECT_EQ(session.upload(local, QStringLiteral("file.bin"), QStringLiteral("/set")), 0u);
    EXPECT_EQ(session.upload(mDir.filePath(QStringLiteral("missing")), QStringLiteral("x"), QStringLiteral("/set")), 10u);

    QByteArray const streamed = pattern(7 * 300001, 3);
    // Only announces the size and opens the transfer. The pieces written next must add up to it,
    // here 7 times 300001 or 2100007 bytes, before uploadReply() fetches the result.
    ASSERT_EQ(session.upload(static_cast<quint64>(streamed.size()), QStringLiteral("stream.bin"), QStringLiteral("/set")), 0u);
    EXPECT_TRUE(session.subCommandConnected());
    for (int piece = 0; piece < 7; ++piece)
        ASSERT_EQ(session.writeFile(Quarn::Extent(streamed.constData() + piece * 300001, 300001)), 0u) << piece;
    EXPECT_EQ(session.uploadReply(), 0u);
    EXPECT_FALSE(session.subCommandConnected());
    // uploadReply() has ended the upload mode, so a further piece and a second request for the
    // reply are both refused with 13.
    EXPECT_EQ(session.writeFile(Quarn::Extent(small)), 13u);
    EXPECT_EQ(session.uploadReply(), 13u);

    bool exists = false, isFile = false;
    quint64 size = 0;
    EXPECT_EQ(session.fileInfo(QStringLiteral("/set/file.bin"), exists, isFile, size), 0u);
    EXPECT_TRUE(exists);
    EXPECT_TRUE(isFile);
    EXPECT_EQ(size, static_cast<quint64>(middle.size()));
    exists = isFile = false;
    // An arbitrary mark: for a directory fileInfo() must leave size as it was, and the 77 shows
    // that it did.
    size = 77;
    EXPECT_EQ(session.fileInfo(QStringLiteral("/set"), exists, isFile, size), 0u);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(isFile);
    EXPECT_EQ(size, 77u);

    std::shared_ptr<QByteArray> whole;
    size = 0;
    ASSERT_EQ(session.download(size, whole, QStringLiteral("stream.bin"), QStringLiteral("/set")), 0u);
    ASSERT_TRUE(whole);
    EXPECT_EQ(size, static_cast<quint64>(streamed.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both buffers, some two megabytes
    // each, on a mismatch.
    EXPECT_TRUE(*whole == streamed);
    EXPECT_FALSE(session.subCommandConnected());

    size = 0;
    ASSERT_EQ(session.download(size, QStringLiteral("file.bin"), QStringLiteral("/set")), 0u);
    ASSERT_EQ(size, static_cast<quint64>(middle.size()));
    EXPECT_TRUE(session.subCommandConnected());
    QByteArray collected;
    int got = 0;
    QByteArray piece;
    // got is the running total that readFile() advances, not the length of one piece. If it goes
    // from 1048576 to 2097152, the piece holds the difference, and just that many bytes are
    // appended. The check that got grew keeps a reply without data from looping for ever.
    while (static_cast<quint64>(got) < size) {
        int const before = got;
        ASSERT_EQ(session.readFile(got, piece, 1024 * 1024, size), 0u);
        ASSERT_GT(got, before);
        collected.append(piece.constData(), got - before);
    }
    EXPECT_TRUE(collected == middle);
    // Reading the last byte closes the connection and ends the download mode, so the next
    // readFile() gives 14.
    EXPECT_FALSE(session.subCommandConnected());
    EXPECT_EQ(session.readFile(got, piece, 10, size), 14u);
    std::shared_ptr<QByteArray> unused;
    EXPECT_EQ(session.download(size, unused, QString(), QStringLiteral("/set")), 9u);

    // A login from the details of a message (the catalogue store's form).
    EXPECT_EQ(session.login(configuration(service.port())), 0u);
    EXPECT_EQ(session.deleteFile(QStringLiteral("/set/buffer.bin")), 0u);
    // Looks straight at the service's directory, so the delete is proved by the file being gone
    // and not just by the result code.
    EXPECT_FALSE(QFile::exists(service.root() + QStringLiteral("/set/buffer.bin")));
    EXPECT_EQ(session.deleteDirectory(QStringLiteral("/set")), 0u);
    EXPECT_FALSE(QFileInfo::exists(service.root() + QStringLiteral("/set")));

    // Every trace at the highest level: no account value, no token.
    for (QString const& secret : {PASSWORD, APP_KEY, QString::fromLatin1(QUrl::toPercentEncoding(PASSWORD))})
        EXPECT_FALSE(tracesContain(secret)) << secret.toStdString();
    QFile log(mDir.filePath(QStringLiteral("cloud.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QRegularExpression const token(QStringLiteral("[0-9a-f]{48}"));
    EXPECT_FALSE(token.match(QString::fromLatin1(log.readAll())).hasMatch());
    // Shows that the search really reaches this session's traces. Without a text that must be
    // found, the checks for absent secrets would also pass on an empty directory.
    EXPECT_TRUE(tracesContain(QStringLiteral("Successful deleteDirectory:")));
    // No session or upload token of the service (48 hexadecimal digits).
    QDirIterator files(Quarn::FixedPath::trace(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile trace(files.next());
        ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
        EXPECT_FALSE(token.match(QString::fromLatin1(trace.readAll())).hasMatch()) << trace.fileName().toStdString();
    }
}

TEST_F(CloudSessionTest, AWrongPasswordGivesOneWithTheServicesMessage)
{
    CloudService service(mDir.path());
    Cloud const cloud(configuration(service.port(), QStringLiteral("not-the-password")));
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_TRUE(session.isValid());
    EXPECT_EQ(session.login(), 1u);
    EXPECT_TRUE(tracesContain(QStringLiteral("Nirvanix error:")));
    bool exists = false, isFile = false;
    quint64 size = 0;
    // The failed login left no session token, so a command on the same object is refused with 4.
    EXPECT_EQ(session.fileInfo(QStringLiteral("/"), exists, isFile, size), 4u);
}

// An unknown provider does not make the Cloud invalid; the Session is what turns it down. The
// trace text is checked because an invalid session could also come from a failed connection, and
// nothing is served here on port 1.
TEST_F(CloudSessionTest, OtherProvidersGetNoApi)
{
    XmlList config = configuration(1);
    config.set(QStringLiteral("Provider"), QStringLiteral("elsewhere"), XmlList::eSetModify);
    Cloud const cloud(config);
    ASSERT_TRUE(cloud.isValid());
    Session session(mCondition, cloud, APPLICATION);
    EXPECT_FALSE(session.isValid());
    EXPECT_TRUE(tracesContain(QStringLiteral("Unable to create api object for unknown cloud")));
}

// The first folder meets one expiry: logins is 1, so the script answers 80006, the session logs in
// again, and with logins at 2 the second try succeeds. Once twice is set every try expires, so the
// second folder costs one more login, the third, and then gives 11.
TEST_F(CloudSessionTest, AnExpiredSessionLogsInOnceMore)
{
    std::atomic<int> logins{0};
    std::atomic<int> expiries{0};
    bool twice = false;
    FakeService* self = nullptr;
    FakeService service([&](FakeService::Request const& request) {
        if (request.path.endsWith("/Login"))
            ++logins;
        if (request.path.endsWith("/CreateFolders")) {
            bool const fresh = logins >= 2 && !twice;
            if (!fresh) {
                ++expiries;
                return FakeService::Answer{FakeService::xml("<ErrorMessage>expired</ErrorMessage>", 80006)};
            }
        }
        return common(request, self->node());
    });
    // The scripts need the service's own port for node addresses, which is known only after
    // construction. The pointer is set before any session connects, so no script runs while it is
    // null.
    self = &service;
    Cloud const cloud(configuration(service.port()));
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_EQ(session.login(), 0u);
    EXPECT_EQ(session.createDirectory(QStringLiteral("/a")), 0u);
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(expiries, 1);
    twice = true;
    EXPECT_EQ(session.createDirectory(QStringLiteral("/b")), 11u);
    EXPECT_EQ(logins, 3);
}

// With one close, the first attempt is cut and the second is answered, so the upload succeeds.
// With two, both attempts are cut and the exception comes out. seen is 2 in both cases, which
// proves that there is no third attempt.
TEST_F(CloudSessionTest, AConnectionClosedInAnUploadIsSentOnceMoreThenRaises)
{
    for (int closes : {1, 2}) {
        std::atomic<int> seen{0};
        FakeService* self = nullptr;
        FakeService service([&](FakeService::Request const& request) {
            if (request.path == "/upload") {
                if (++seen <= closes)
                    return FakeService::Answer{QByteArray(), false, true};
                // The byte count must agree with the data sent: 4 times 1024 times 1024 is
                // 4194304.
                return FakeService::Answer{FakeService::xml("<FilesUploaded>1</FilesUploaded><BytesUploaded>4194304</BytesUploaded>")};
            }
            return common(request, self->node());
        });
        self = &service;
        Cloud const cloud(configuration(service.port()));
        Session session(mCondition, cloud, APPLICATION);
        ASSERT_EQ(session.login(), 0u);
        QByteArray const data = pattern(4 * 1024 * 1024, 5);
        if (closes == 1) {
            EXPECT_EQ(session.upload(Quarn::Extent(data), QStringLiteral("f"), QStringLiteral("/d")), 0u);
            EXPECT_EQ(seen, 2);
        } else {
            EXPECT_THROW(session.upload(Quarn::Extent(data), QStringLiteral("f"), QStringLiteral("/d")), CloudException);
            EXPECT_EQ(seen, 2);
        }
    }
    EXPECT_FALSE(tracesContain(QStringLiteral("tok-9f8e7d6c5b4a")));
    EXPECT_FALSE(tracesContain(QStringLiteral("up-1a2b3c")));
}

TEST_F(CloudSessionTest, AServiceThatStopsAnsweringGivesSixAfterTheIdleLimit)
{
    CloudComm::idleLimitMs(1500);
    FakeService* self = nullptr;
    FakeService service([&](FakeService::Request const& request) {
        if (request.path.endsWith("/CreateFolders"))
            return FakeService::Answer{QByteArray(), true, false, true};
        return common(request, self->node());
    });
    self = &service;
    Cloud const cloud(configuration(service.port()));
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_EQ(session.login(), 0u);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(session.createDirectory(QStringLiteral("/a")), 6u);
    // The lower bound leaves 100 ms of slack under the limit of 1500 ms. It shows that the result
    // came from waiting and not from an immediate failure.
    EXPECT_GE(timer.elapsed(), 1400);
    EXPECT_LT(timer.elapsed(), 30000);
}

TEST_F(CloudSessionTest, AnExitMessageInAnUploadGivesEight)
{
    // Long enough that the stop message is handled well before the idle limit; otherwise the write
    // could end with 6 in place of 8.
    CloudComm::idleLimitMs(20000);
    FakeService* self = nullptr;
    FakeService service([&](FakeService::Request const& request) {
        if (request.path == "/upload")
            return FakeService::Answer{QByteArray(), false, false, true};
        return common(request, self->node());
    });
    self = &service;
    Cloud const cloud(configuration(service.port()));
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_EQ(session.login(), 0u);
    ASSERT_EQ(session.upload(quint64(64) * 1024 * 1024, QStringLiteral("f"), QStringLiteral("/d")), 0u);
    // A message to this context whose handler says stop; it arrives while
    // the upload waits on a service that no longer reads.
    std::shared_ptr<StopCondition> condition = mCondition;
    // The closure holds its own reference to the condition, so it stays valid for as long as the
    // handler is registered.
    Quarn::MsgHandlerPointer handler(new Quarn::MsgHandlerFunction([condition](Quarn::Msg const&) {
        condition->stop();
        return Quarn::eMsgResultHandled;
    }));
    Quarn::Msg::addHandler(QStringLiteral("CloudTestStop"), handler);
    ASSERT_TRUE(Quarn::Msg(Quarn::Context::address(), QStringLiteral("CloudTestStop"), emptyList()).send(true));
    // The data must exceed what the socket buffers take in, or writeFile() would finish without
    // ever waiting. It also stays below the 64 MiB announced, so the upload is still incomplete
    // when the stop arrives.
    QByteArray const data = pattern(16 * 1024 * 1024, 6);
    EXPECT_EQ(session.writeFile(Quarn::Extent(data)), 8u);
    // The registration belongs to the process and not to the test, so it would outlast this one if
    // left in place.
    Quarn::Msg::removeHandler(QStringLiteral("CloudTestStop"), handler);
}

TEST_F(CloudSessionTest, FailedDownloadsLeaveNoTraceInMemoryOrOnDisk)
{
    struct Row {
        char const* name;
        QByteArray reply;
        unsigned code;
    };
    // The probe sees a large allocation when there is one.
    resetAllocationProbe();
    {
        // Proves the probe before it is relied on: either it reports -1, or it must have seen
        // these 9 MiB. A hook that never fired would let every limit below pass.
        QByteArray const large(9 * 1024 * 1024, 'x');
        EXPECT_TRUE(gLargestAllocation.load() < 0 || gLargestAllocation.load() >= large.size());
    }
    // Announces 1 TiB and sends two bytes. The client has to refuse on the announced length alone,
    // before making room for it. The shift is done in 64 bits, as 1 << 40 does not fit an int.
    QByteArray const huge = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(qint64(1) << 40) + "\r\n\r\nxx";
    // A header that never reaches its blank line. Each filler line has 1012 bytes, so 203 of them
    // bring the 17 bytes of the status line past 204800.
    QByteArray endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 200 * 1024)
        endless += "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
    // Two results are told apart: 5 for an HTTP error status, and 7 for a 200 whose length is
    // missing or too large or whose header does not end. The error row with the huge length shows
    // that the status decides first.
    Row const rows[] = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 5u},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nbytes", 7u},
        {"over the cap", huge, 7u},
        {"error over the cap", "HTTP/1.1 500 Oops\r\nContent-Length: " + QByteArray::number(qint64(1) << 40) + "\r\n\r\nxx", 5u},
        {"endless header", endless, 7u},
    };
    for (Row const& row : rows) {
        FakeService* self = nullptr;
        FakeService service([&](FakeService::Request const& request) {
            // Only the request for the data gets the row's reply. The login and the query for the
            // download node must succeed through common(), or the download would fail before
            // reaching the case under test.
            if (request.head.startsWith("GET "))
                return FakeService::Answer{row.reply};
            return common(request, self->node());
        });
        self = &service;
        Cloud const cloud(configuration(service.port()));
        Session session(mCondition, cloud, APPLICATION);
        ASSERT_EQ(session.login(), 0u);
        std::shared_ptr<QByteArray> buffer;
        quint64 size = 0;
        // Reset as late as possible, so that neither the login nor the building of the replies
        // counts towards the limit of 8 MiB.
        resetAllocationProbe();
        EXPECT_EQ(session.download(size, buffer, QStringLiteral("f"), QStringLiteral("/d")), row.code) << row.name;
        EXPECT_LT(gLargestAllocation.load(), qint64(8) * 1024 * 1024) << row.name;
        EXPECT_FALSE(buffer) << row.name;
        EXPECT_FALSE(session.subCommandConnected()) << row.name;
    }
}

namespace {

// Builds the node details that the node manager stores for a cloud. The host lies under the
// reserved domain "invalid", which never resolves; the tests using it read the configuration and
// open no session.
XmlList cloudDetails(QString const& provider, QString const& application, XmlList const& authorization)
{
    XmlList address = emptyList();
    address.set(QStringLiteral("Application"), application, XmlList::eSetModify);
    address.set(QStringLiteral("Url"), QStringLiteral("cloud.invalid"), XmlList::eSetModify);
    address.set(QStringLiteral("Port"), QStringLiteral("8443"), XmlList::eSetModify);
    address.set(QStringLiteral("BasePath"), QStringLiteral("base"), XmlList::eSetModify);
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("Provider"), provider, XmlList::eSetModify);
    configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    // An empty list leaves the item out altogether, which is how a node without an account is
    // made.
    if (!authorization.isEmpty())
        configuration.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
    XmlList details = emptyList();
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    return details;
}

XmlList account(QString const& password, QString const& key)
{
    XmlList authorization = emptyList();
    authorization.set(QStringLiteral("Username"), USER, XmlList::eSetModify);
    authorization.set(QStringLiteral("Password"), password, XmlList::eSetModify);
    // An empty key likewise leaves AppKey out, so the reader meets a missing item and not an empty
    // one.
    if (!key.isEmpty())
        authorization.set(QStringLiteral("AppKey"), key, XmlList::eSetModify);
    return authorization;
}

// Repeats the request every 200 ms until the warden confirms it or WAIT_MS has passed, because the
// service may not yet be up when the first test asks. A send that fails, a reply that does not
// come and a Result of false all lead to another attempt.
bool addNode(QString const& name, XmlList const& details)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
    QDeadlineTimer const deadline(WAIT_MS);
    while (!deadline.hasExpired()) {
        Quarn::MsgAddress const warden(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
        if (Quarn::Msg(warden, QStringLiteral("NodeMgrAddAgentlessNodeRequest"), body).send(true)) {
            Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("NodeMgrAddAgentlessNodeReply"), 10);
            bool result = false;
            if (reply.isValid() && reply.body().get(result, QStringLiteral("Result")) && result)
                return true;
        }
        QThread::msleep(200);
    }
    return false;
}

} // namespace

TEST_F(CloudSessionTest, TheConfigurationComesFromTheNodeManagerWithTheAccountFromItsFile)
{
    // Two nodes of the provider and application; the one without an account
    // is passed over, wherever the node list puts it.
    ASSERT_TRUE(addNode(QStringLiteral("cloud-a"), cloudDetails(QStringLiteral("NIRVANIX"), QStringLiteral("BACKUP"), emptyList())));
    ASSERT_TRUE(addNode(QStringLiteral("cloud-b"), cloudDetails(QStringLiteral("NIRVANIX"), QStringLiteral("BACKUP"),
                                                                account(PASSWORD, APP_KEY))));
    // Has a password but no application key. It stands under its own application name, so that it
    // does not disturb the lookup of the two nodes above.
    ASSERT_TRUE(addNode(QStringLiteral("cloud-d"), cloudDetails(QStringLiteral("nirvanix"), QStringLiteral("keyless"),
                                                                account(PASSWORD, QString()))));

    Cloud const cloud(QStringLiteral("nirvanix"), QStringLiteral("backup"));
    ASSERT_TRUE(cloud.isValid());
    std::shared_ptr<Cloud::Application> const application = cloud.application(QStringLiteral("backup"));
    ASSERT_TRUE(application);
    // Choosing the node ignores case, as "backup" found "BACKUP" above. The lookup inside the
    // Cloud does not: it is keyed by the lower-case name.
    EXPECT_FALSE(cloud.application(QStringLiteral("BACKUP")));
    EXPECT_EQ(application->login().password(), PASSWORD);
    EXPECT_EQ(application->login().appKey(), APP_KEY);
    EXPECT_EQ(application->login().username(), USER);
    EXPECT_EQ(application->port(), 8443u);

    Cloud const keyless(QStringLiteral("nirvanix"), QStringLiteral("Keyless"));
    EXPECT_FALSE(keyless.isValid());
    // One missing key has to show at each level: the login, the application and the load of the
    // cloud as a whole.
    for (char const* text : {"Failed to get login application key", "Error creating application",
                             "Failed to load applications, cloud"})
        EXPECT_TRUE(tracesContain(QString::fromLatin1(text))) << text;
    Cloud const unknown(QStringLiteral("nirvanix"), QStringLiteral("nowhere"));
    EXPECT_FALSE(unknown.isValid());
    EXPECT_TRUE(tracesContain(QStringLiteral("Failed to get cloud configuration from node manager")));

    for (QString const& secret : {PASSWORD, APP_KEY})
        EXPECT_FALSE(tracesContain(secret)) << secret.toStdString();
}

// Every address is reached over TLS; a loopback one in plain HTTP only where
// the administrator allows it, any other never.
TEST(CloudComm, LoopbackMayBePlainOnlyWhereAllowedAnyOtherAddressMustBeTls)
{
    struct Row {
        char const* address;
        bool tlsWhenAllowed;
    };
    Row const rows[] = {{"127.0.0.1", false}, {"127.8.9.10", false}, {"::1", false}, {"10.0.0.5", true},
                        {"192.168.1.20", true}, {"8.8.8.8", true}, {"0.0.0.0", true}, {"::ffff:10.1.2.3", true}};
    for (Row const& row : rows) {
        QHostAddress const address(QString::fromLatin1(row.address));
        EXPECT_TRUE(CloudComm::needsTls(address, false)) << row.address;
        EXPECT_EQ(CloudComm::needsTls(address, true), row.tlsWhenAllowed) << row.address;
    }
}

// Without the administrator's setting, a session never speaks plain HTTP,
// not even to loopback: a listener there that is not the suite's own cloud
// gets a TLS hello it cannot answer, and never the account.
TEST_F(CloudSessionTest, WithoutTheSettingNothingSecretGoesToAPlainListenerOnLoopback)
{
    // A listener that is not the suite's cloud: whatever it hears, it answers
    // as a cloud would a log-in, with a made-up token.
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::mutex lock;
    QByteArray heard;
    // Takes one read from each connection, answers and closes, until the shutdown of the listener
    // makes accept() fail. The answer is a valid log-in reply, so a client that did speak plain
    // HTTP would get result 0 and be noticed.
    std::thread squatter([&] {
        for (;;) {
            int const client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[65536];
            ssize_t const got = ::recv(client, buffer, sizeof buffer, 0);
            if (got > 0) {
                std::lock_guard<std::mutex> const hold(lock);
                heard.append(buffer, got);
            }
            QByteArray const answer = FakeService::xml("<SessionToken>made-up-token</SessionToken>");
            ::send(client, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
            ::close(client);
        }
    });
    // Kept in a variable and asserted only after the join. An ASSERT that returned from the test
    // here would destroy a running std::thread, which ends the program.
    bool const forbidden = cloudtest::allowPlainHttp(false);
    // A session that cannot make its connection is not valid.
    unsigned result = 0;
    bool valid = false;
    {
        Cloud const cloud(configuration(ntohs(address.sin_port)));
        Session session(mCondition, cloud, APPLICATION);
        valid = session.isValid();
        result = session.login();
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // Once the thread is joined, heard can be read below without the lock.
    squatter.join();
    ASSERT_TRUE(forbidden);
    EXPECT_FALSE(valid);
    EXPECT_NE(result, 0u) << "the made-up token was taken";
    // Without this, the absence of secrets would also hold if the client had never connected at
    // all.
    EXPECT_FALSE(heard.isEmpty()) << "nothing reached the listener";
    for (QString const& secret : {PASSWORD, APP_KEY, USER})
        EXPECT_FALSE(heard.contains(secret.toUtf8())) << secret.toStdString();
    // A plain request would be readable and start with its verb. On failure the first 64 bytes are
    // shown in hexadecimal, since a TLS hello is not text.
    EXPECT_FALSE(heard.contains("POST")) << heard.left(64).toHex().toStdString();
}

TEST_F(CloudSessionTest, TlsToQuarncloudIsTrustedOnlyThroughItsAuthorityAndName)
{
    QString const script = QStringLiteral(
        "set -e; cd \"$1\"; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=quarn-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext 2>/dev/null");
    QProcess make;
    // After -c and the script, the next argument becomes $0 and the directory $1, which is why
    // "sh" appears a second time.
    make.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), mDir.path()});
    ASSERT_TRUE(make.waitForFinished(WAIT_MS));
    ASSERT_EQ(make.exitCode(), 0);
    CloudService service(mDir.path(), {QStringLiteral("--cert"), mDir.filePath(QStringLiteral("server.pem")),
                                       QStringLiteral("--key"), mDir.filePath(QStringLiteral("server.key"))});
    ASSERT_NE(service.port(), 0);
    QString const authority = Quarn::FixedPath::config() + QStringLiteral("/cloudca.pem");
    QFile::remove(authority);
    // Removes the authority on every way out, a failed ASSERT included. The configuration
    // directory belongs to the whole suite, and a file left there would still be trusted in later
    // tests.
    struct Restore {
        QString path;
        ~Restore() { QFile::remove(path); }
    } restore{authority};

    {
        // No authority vouches for the certificate.
        Cloud const cloud(configuration(service.port()));
        Session session(mCondition, cloud, APPLICATION);
        EXPECT_FALSE(session.isValid());
        EXPECT_EQ(session.login(), 11u);
    }
    ASSERT_TRUE(QFile::copy(mDir.filePath(QStringLiteral("ca.pem")), authority));
    {
        // A name the certificate does not carry.
        Cloud const cloud(configuration(service.port(), PASSWORD, QStringLiteral("localhost")));
        // The authority is in place now, so only the name can fail: "localhost" leads to the same
        // service, but the certificate carries just the IP address.
        Session session(mCondition, cloud, APPLICATION);
        EXPECT_FALSE(session.isValid());
        EXPECT_EQ(session.login(), 11u);
    }
    QFile log(mDir.filePath(QStringLiteral("cloud.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Both refusals must happen in the TLS handshake, before any account data is sent. The
    // service's own log confirms that no login request got through.
    EXPECT_FALSE(log.readAll().contains("login")) << "a request reached the service";
    log.close();

    Cloud const cloud(configuration(service.port()));
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_TRUE(session.isValid());
    ASSERT_EQ(session.login(), 0u);
    QByteArray const data = pattern(2 * 1024 * 1024 + 5, 9);
    EXPECT_EQ(session.upload(Quarn::Extent(data), QStringLiteral("tls.bin"), QStringLiteral("/secure")), 0u);
    // The same data goes up a second time as a stream, so both ways of uploading run over TLS; the
    // download then checks the streamed object.
    ASSERT_EQ(session.upload(static_cast<quint64>(data.size()), QStringLiteral("tls2.bin"), QStringLiteral("/secure")), 0u);
    EXPECT_EQ(session.writeFile(Quarn::Extent(data)), 0u);
    EXPECT_EQ(session.uploadReply(), 0u);
    std::shared_ptr<QByteArray> back;
    quint64 size = 0;
    ASSERT_EQ(session.download(size, back, QStringLiteral("tls2.bin"), QStringLiteral("/secure")), 0u);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
    EXPECT_TRUE(tracesContain(QStringLiteral("over TLS")));
    for (QString const& secret : {PASSWORD, APP_KEY})
        EXPECT_FALSE(tracesContain(secret)) << secret.toStdString();
}

// Works on CloudComm directly, without a session, because what matters is how a reply is written
// to its target file. Apart from the complete reply, each row must leave the old content
// untouched.
TEST_F(CloudSessionTest, ADownloadReplacesItsFileOnlyAfterACompleteReply)
{
    struct Row {
        char const* name;
        QByteArray reply;
        // The result expected of read(); -1 stands for a CloudException, as for the reply that
        // promises 100 bytes, sends 7 and ends.
        int code;
        QByteArray after;
    };
    Row const rows[] = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\nerror body!", 5, "original content"},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nnew", 7, "original content"},
        {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", -1, "original content"},
        {"complete", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nreplaced", 0, "replaced"},
    };
    for (Row const& row : rows) {
        FakeService service([&](FakeService::Request const&) {
            FakeService::Answer answer{row.reply};
            // Ending the connection is what makes the short body a broken one; on an open
            // connection the client would go on waiting for the other 93 bytes.
            answer.closeAfter = true;
            return answer;
        });
        QString const target = mDir.filePath(QStringLiteral("target.bin"));
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Written anew for each row, so a row does not start from what the one before it left
            // behind.
            file.write("original content");
        }
        CloudComm comms(mCondition, {QHostAddress(QHostAddress::LocalHost)}, service.port());
        ASSERT_TRUE(comms.connect());
        WsCmd command;
        command.request(QStringLiteral("GET"));
        command.url(service.node());
        command.method(QStringLiteral("f"));
        command.standardHeaders(false);
        quint64 size = 0;
        ASSERT_TRUE(command.format(size));
        ASSERT_EQ(comms.send(command, size), 0);
        WsRsp reply(target, WsRsp::eDataDestFile);
        if (row.code < 0) {
            // The service ends the connection half way through the body.
            EXPECT_THROW(comms.read(reply), CloudException) << row.name;
        } else {
            EXPECT_EQ(comms.read(reply), row.code) << row.name;
        }
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), row.after) << row.name;
        // The directory must hold the target and nothing else. Hidden files are listed too, so a
        // partial download left under a dotted name would also fail the test.
        EXPECT_EQ(QDir(mDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("target.bin")})
            << row.name;
    }
}

namespace {

// Puts a command table into the node's configuration directory and returns the bare name, which is
// what Commands is given. If the file cannot be written the name is returned all the same, and the
// test then fails at isValid().
QString writeConfig(QString const& name, QByteArray const& commands)
{
    QFile file(Quarn::FixedPath::config() + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("<quarnxmllist>\n <item name=\"commands\" argtype=\"list\">\n" + commands + " </item>\n</quarnxmllist>\n");
    return name;
}

QByteArray entry(char const* name, QByteArray const& items)
{
    return QByteArray("  <item name=\"") + name + "\" argtype=\"list\">\n" + items + "  </item>\n";
}

// The value goes in unescaped, so it must not contain characters with a meaning in XML.
QByteArray item(char const* name, char const* value)
{
    return QByteArray("   <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" + value +
           "</value></item>\n";
}

} // namespace

TEST_F(CloudSessionTest, TheCommandTableFollowsItsFileExactly)
{
    Commands const table(writeConfig(QStringLiteral("cmdtest-a.cfg"),
                                     entry("getstoragenode", item("namespace", "ws/IMFS") + item("command", "Get") +
                                                                 item("request", "post")) +
                                         entry("plain", item("namespace", "n") + item("command", "m")) +
                                         entry("onlyverb", item("request", "put"))),
                         QStringLiteral("app"));
    ASSERT_TRUE(table.isValid());
    EXPECT_EQ(table.request(QStringLiteral("getstoragenode")), QStringLiteral("POST"));
    EXPECT_EQ(table.nameSpace(QStringLiteral("getstoragenode")), QStringLiteral("ws/IMFS"));
    EXPECT_EQ(table.method(QStringLiteral("getstoragenode")), QStringLiteral("Get"));
    // An entry without a verb counts as GET, while a verb that is given is turned to upper case,
    // as "post" was above.
    EXPECT_EQ(table.request(QStringLiteral("plain")), QStringLiteral("GET"));
    EXPECT_TRUE(table.definition(QStringLiteral("onlyverb")).isValid());
    EXPECT_TRUE(table.definition(QStringLiteral("onlyverb")).method().isEmpty());
    EXPECT_FALSE(table.definition(QStringLiteral("GetStorageNode")).isValid());
    // Names of commands are matched with their case. An unknown one gives an empty verb and not
    // the GET default, so the two cases can be told apart.
    EXPECT_TRUE(table.request(QStringLiteral("GETSTORAGENODE")).isEmpty());

    // One empty entry makes the whole table invalid, yet the entry read before it can still be
    // looked up.
    Commands const broken(writeConfig(QStringLiteral("cmdtest-b.cfg"),
                                      entry("login", item("command", "Login")) + "  <item name=\"empty\" argtype=\"list\"/>\n"),
                          QStringLiteral("app"));
    EXPECT_FALSE(broken.isValid());
    EXPECT_EQ(broken.method(QStringLiteral("login")), QStringLiteral("Login"));

    Commands const missing(QStringLiteral("cmdtest-none.cfg"), QStringLiteral("app"));
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(tracesContain(QStringLiteral("cmdtest-none.cfg")));
}

TEST_F(CloudSessionTest, AConfigurationIsValidOnlyWithEveryItem)
{
    // The nested address is read out, changed and then set again, so that the change reaches the
    // configuration. The cases below follow the same pattern.
    XmlList noPort = configuration(1);
    XmlList address;
    noPort.get(address, QStringLiteral("Address"));
    address.remove(QStringLiteral("Port"));
    noPort.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    EXPECT_FALSE(Cloud(noPort).isValid());
    EXPECT_TRUE(tracesContain(QStringLiteral("Failed to get application port,")));

    XmlList oddPort = configuration(1);
    oddPort.get(address, QStringLiteral("Address"));
    address.set(QStringLiteral("Port"), QStringLiteral("eighty"), XmlList::eSetModify);
    oddPort.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    Cloud const odd(oddPort);
    ASSERT_TRUE(odd.isValid());
    // A port that is not a number does not invalidate the cloud; it becomes 0. Only a missing item
    // does. The application configured as "Backup" is found under its lower-case name alone.
    EXPECT_EQ(odd.application(QStringLiteral("backup"))->port(), 0u);
    EXPECT_FALSE(odd.application(APPLICATION));

    XmlList noKey = configuration(1);
    XmlList authorization;
    noKey.get(authorization, QStringLiteral("Authorization"));
    authorization.remove(QStringLiteral("AppKey"));
    noKey.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
    EXPECT_FALSE(Cloud(noKey).isValid());
    // A cloud built from nothing is invalid as well.
    EXPECT_FALSE(Cloud().isValid());
}

TEST_F(CloudSessionTest, ABareUploadHostIsReachedOnTheApplicationsPort)
{
    std::atomic<int> uploads{0};
    FakeService service([&](FakeService::Request const& request) {
        if (request.path == "/upload") {
            ++uploads;
            return FakeService::Answer{FakeService::xml("<FilesUploaded>1</FilesUploaded><BytesUploaded>3</BytesUploaded>")};
        }
        // Names the node without a port. The service listens on a port chosen by the system, so
        // the upload can reach it only if the client falls back to the application's port; uploads
        // being 1 shows that it did.
        return common(request, QStringLiteral("127.0.0.1"));
    });
    Cloud const cloud(configuration(service.port()));
    Session session(mCondition, cloud, APPLICATION);
    ASSERT_EQ(session.login(), 0u);
    EXPECT_EQ(session.upload(Quarn::Extent(QByteArray("abc")), QStringLiteral("f"), QStringLiteral("/d")), 0u);
    EXPECT_EQ(uploads, 1);
    EXPECT_FALSE(session.subCommandConnected());
}
