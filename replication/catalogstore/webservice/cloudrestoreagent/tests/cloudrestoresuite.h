/*
 * Brings up a hub node, a cloud service and a relay once per program, and gives each test the
 * tools to write versions to the cloud and get them back. setUpSuite fills the global gSuite
 * through startSuite, and Job::begin must then succeed before a test writes anything, because it
 * makes the folders and logs in the session. From there data takes one of two ways: putVersion
 * stores a file's streams and restore hands a director the job's settings, or Client sends a batch
 * to the agent and collect sums up the records it reads. The folder written by folderOf and the
 * sequence, id and filter put in the items must agree, or the version is not found. The relay's
 * mode is shared by a whole program, so begin sets it back to forwarding.
 */
#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDRESTOREAGENT_TESTS_CLOUDRESTORESUITE_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDRESTOREAGENT_TESTS_CLOUDRESTORESUITE_H

// A one-node suite for restores from cloud copies: versions read from a tree
// by the Linux file layer and written to a real quarncloud through the cloud
// file I/O, restored through the real director, catalogue proxy, catalogue
// restore program (whose cloud agent streams them) and acceptor, with the
// test as the console. A loopback relay between the suite and the service
// can refuse connections or cut one download in the middle. Other cases talk
// to the agent directly as its client and read its records byte by byte.

#include "replication/catalogstore/locationhash/locationhash.h"
#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/fileiocloud/fileiocloud.h"
#include "replication/catalogstore/webservice/session.h"
#include "replication/catalogstore/webservice/tests/cloudservice.h"

#include "replication/resync/fileiowindows.h"
#include "replication/resync/resyncrecord.h"

#include "restorejobsuite.h"

#include "platform/backupstreams.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace CloudRestoreSuite {

using namespace RestoreJob;


// The name addCloudNode registers the cloud node under; the tests also find the node's credentials
// file by it.
inline QString const CLOUD_NODE = QStringLiteral("cloud-restore");
// The store id that versionId puts in an id by default, and so the first component of the folder
// that folderOf builds.
std::uint64_t const STORE = 77;
// Used both by folderOf for the folder and by versionItem and agentItem for the item. A change in
// one place alone would make the agent look in another folder.
unsigned const FILTER = 3;

// Forwards loopback connections to the cloud service. It can refuse every
// connection (the cloud is down) or cut one connection once that many bytes
// of the service's answers went through it (a download that breaks off).
class Relay {
public:
    // eRefuse acts on new connections only; pairs already open go on. eCutOnce lasts for one cut,
    // after which the relay thread itself sets eForward.
    enum ModeE { eForward = 0, eRefuse = 1, eCutOnce = 2 };

    // tearDownSuite has already called stop by the time the suite is deleted; the second call
    // finds no thread to join and no socket to close.
    ~Relay() { stop(); }

    // Opening the port is kept apart from start because each side needs the other's port: the
    // cloud service is started with the relay's port in its arguments, and the relay learns the
    // service's port only once that runs. Clients that connect in between wait in the listen
    // queue.
    bool listen()
    {
        miListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(miListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed structure leaves the port at 0, so the kernel picks a free one and
        // getsockname below reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(miListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(miListen, 64) != 0)
            return false;
        socklen_t length = sizeof address;
        ::getsockname(miListen, reinterpret_cast<sockaddr*>(&address), &length);
        muiPort = ntohs(address.sin_port);
        return true;
    }

    void start(quint16 target)
    {
        // Stored before the thread exists, so the thread sees it without a lock; it must not
        // change afterwards.
        muiTarget = target;
        mThread = std::thread([this] { run(); });
    }

    // Ends the relay thread and then frees the listener. The thread looks at the flag after each
    // poll, which lasts at most 50 ms.
    void stop()
    {
        // The order matters: were the listener closed before the join, the thread could still poll
        // or accept on a descriptor number that something else has taken over.
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
        if (miListen >= 0)
            ::close(miListen);
        miListen = -1;
    }

    quint16 port() const { return muiPort; }
    // Called from the test's thread while run is working; cutAfter has a meaning only with
    // eCutOnce.
    void mode(ModeE mode, std::uint64_t cutAfter = 0)
    {
        // The limit goes in before the mode, so a relay thread that sees eCutOnce also sees the
        // limit that belongs to it.
        mulCutAfter = cutAfter;
        meMode = mode;
    }
    // Counts over the relay's whole life and is not reset by mode, so a test compares it with the
    // value it read before arming the cut.
    int cuts() const { return miCuts; }

private:
    // One forwarded connection: the accepted socket and the socket to the service. The relay
    // thread owns both and closes them together.
    struct PairS {
        int client;
        int server;
        // Bytes sent from the service to the client since the connection opened, counted in every
        // mode. Bytes that passed before eCutOnce was set therefore count towards its limit too.
        std::uint64_t down = 0;
    };

    // Moves one buffer of bytes at most, and returns false when the sender has closed or either
    // socket fails, which ends the pair. A limit of 0 means no limit; the way up to the service
    // passes no counter at all.
    static bool pass(int from, int to, std::uint64_t limit, std::uint64_t* counted)
    {
        char buffer[65536];
        std::uint64_t want = sizeof buffer;
        // Reads no further than the limit, so the cut falls on an exact byte. With a limit of
        // 1048576 and 1000000 bytes already counted, at most 48576 are read, and the count can
        // reach the limit but not pass it.
        if (counted != nullptr && limit != 0)
            want = std::min<std::uint64_t>(want, limit - *counted);
        ssize_t const n = ::recv(from, buffer, want, 0);
        if (n <= 0)
            return false;
        // send may take only part of the buffer, so it is repeated until all n bytes are out.
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
        // whole test program.
        for (ssize_t at = 0; at < n;) {
            ssize_t const sent = ::send(to, buffer + at, n - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += sent;
        }
        if (counted != nullptr)
            *counted += static_cast<std::uint64_t>(n);
        return true;
    }

    // The relay thread: one poll loop serves the listener and all pairs, and it alone touches the
    // list of pairs, which therefore needs no lock.
    void run()
    {
        std::vector<PairS> pairs;
        while (!mbStop) {
            // The descriptor list is rebuilt in each round with a fixed layout: the listener at 0,
            // then the client of pair i at 1 + 2 * i and its server at 2 + 2 * i. For the second
            // pair (i = 1) those are 3 and 4.
            std::vector<pollfd> fds{{miListen, POLLIN, 0}};
            for (PairS const& pair : pairs) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            // The 50 ms timeout is what lets the loop notice mbStop when no traffic arrives.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            // Taken before a new connection is added, because a pair accepted in this round has no
            // entry in fds; indexing fds for it would read past the end.
            std::size_t const polled = pairs.size();
            if (fds[0].revents & POLLIN) {
                int const client = ::accept4(miListen, nullptr, nullptr, SOCK_CLOEXEC);
                // Refusing means accepting and closing at once, so the client's connect can
                // succeed and the connection then ends without an answer.
                if (client >= 0 && meMode == eRefuse) {
                    ::close(client);
                } else if (client >= 0) {
                    int const server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(muiTarget);
                    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                        pairs.push_back({client, server});
                    } else {
                        ::close(client);
                        ::close(server);
                    }
                }
            }
            // Starts with the pair accepted in this round, if there is one, which is polled for
            // the first time in the next round. The changed order does no harm, since fds is
            // rebuilt from the list.
            std::vector<PairS> kept(pairs.begin() + static_cast<std::ptrdiff_t>(polled), pairs.end());
            for (std::size_t i = 0; i < polled; ++i) {
                PairS pair = pairs[i];
                short const up = fds[1 + 2 * i].revents;
                short const down = fds[2 + 2 * i].revents;
                bool open = true;
                // A hang-up or error is also handed to pass, whose recv then reports it and so
                // closes the pair. If they were ignored, poll would return at once in every round.
                if (up & (POLLIN | POLLHUP | POLLERR))
                    open = pass(pair.client, pair.server, 0, nullptr);
                // The mode is loaded again for each pair, so once one pair has been cut the pairs
                // after it in the same round are forwarded as usual.
                bool const cutting = meMode == eCutOnce;
                std::uint64_t const limit = cutting ? mulCutAfter.load() : 0;
                if (open && (down & (POLLIN | POLLHUP | POLLERR)))
                    open = pass(pair.server, pair.client, limit, &pair.down);
                // The limit applies to each connection by itself, not to their sum: the first pair
                // found at the limit is cut. Going back to eForward here keeps it to one cut, so a
                // retry or the next file's download gets through.
                if (open && cutting && pair.down >= limit) {
                    meMode = eForward;
                    ++miCuts;
                    open = false;
                }
                // The end of either direction closes both sockets; a client that closes only its
                // sending side would lose the rest of the answer.
                if (open) {
                    kept.push_back(pair);
                } else {
                    ::close(pair.client);
                    ::close(pair.server);
                }
            }
            pairs = kept;
        }
        // Connections still open when stop is called are closed here, by the thread that owns
        // them.
        for (PairS const& pair : pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
    }

    int miListen = -1;
    quint16 muiPort = 0;
    quint16 muiTarget = 0;
    std::thread mThread;
    // This and the next three are shared by the test's thread and the relay thread, hence atomic.
    std::atomic<bool> mbStop{false};
    std::atomic<int> meMode{eForward};
    std::atomic<std::uint64_t> mulCutAfter{0};
    std::atomic<int> miCuts{0};
};

// The same size and seed give the same bytes on each call, so a test can build the expected
// content again. Different seeds keep files apart, so that mixed-up contents show in a comparison.
inline QByteArray pattern(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.generate());
    return bytes;
}

// True only if the file opened and took all the bytes; an empty array writes nothing, gives 0 == 0
// and leaves an empty file.
inline bool writeBytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives the same empty array as an empty file, so callers that must
// tell them apart also check that the file exists.
inline QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits up to 60 seconds and returns standard output followed by standard error; the exit code is
// not part of the result. Callers compare with an empty string where the command should have
// nothing to say.
inline QString run(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// One line for each file with its hash and its path below root, so the lists of two trees in
// different places can be compared as text. Folders do not appear. There is no newline at the end:
// six files give five newlines, and an empty tree gives an empty string.
inline QString sha1List(QString const& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        lines << QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha1).toHex()) +
                     QStringLiteral("  ") + path.mid(root.size());
    }
    // QDirIterator promises no order, so without the sort two equal trees could give different
    // lists.
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

// A 32-byte version id: object id, store id, kind.
inline QByteArray versionId(std::uint64_t object, std::uint64_t store = STORE, std::uint32_t kind = 1)
{
    // The fields lie little-endian at offsets 0, 8 and 16, and the last twelve bytes stay zero.
    // folderOf reads the store id back from offset 8, so the two must change together.
    QByteArray id(32, '\0');
    qToLittleEndian<quint64>(object, id.data());
    qToLittleEndian<quint64>(store, id.data() + 8);
    qToLittleEndian<quint32>(kind, id.data() + 16);
    return id;
}

// The standard Base64 alphabet, so the text may hold a '/'. The 32 bytes give 44 characters, the
// last of them a '='.
inline QString idText(QByteArray const& id) { return QString::fromLatin1(id.toBase64()); }

// The names under which streams are stored in the cloud and listed in the metadata; the tests look
// for "Data" by this spelling. An id without a name of its own gets one with its number, so two
// such streams stay apart.
inline QString streamName(unsigned id)
{
    switch (id) {
    case Quarn::Platform::eStreamData:
        return QStringLiteral("Data");
    case Quarn::Platform::eStreamEa:
        return QStringLiteral("Ea");
    case Quarn::Platform::eStreamSecurity:
        return QStringLiteral("Security");
    case Quarn::Platform::eStreamReparse:
        return QStringLiteral("Reparse");
    default:
        return QStringLiteral("Stream%1").arg(id);
    }
}

// A stream held whole in memory, between reading it from a file and writing it to the cloud.
struct StoredStreamS {
    QString msName;
    unsigned muiId = 0;
    QByteArray mqBytes;
};

// A file as the Linux file layer reads it for a backup: its streams, the
// Security stream being the descriptor of its owner, group, mode and ACL.
inline bool backupStreams(QString const& path, std::vector<StoredStreamS>& streams, Quarn::Platform::FileStatusS& status)
{
    Quarn::Platform::BackupStreamReader reader;
    unsigned error = 0;
    if (!reader.open(path, error))
        return false;
    // Can only come after open, since the descriptor is built from the opened file's status and
    // access ACL, and it comes before the first next so that the Security stream is there to be
    // read.
    reader.setSecurity(FileIOWindows::fileDescriptor(reader.status(), reader.accessAcl()));
    status = reader.status();
    Quarn::Platform::BackupStreamS stream;
    while (reader.next(stream, error)) {
        StoredStreamS stored;
        stored.muiId = stream.muiId;
        stored.msName = streamName(stream.muiId);
        char buffer[65536];
        std::int64_t n = 0;
        // Zero is the end of this stream and a negative value a failed read. On failure the
        // streams already gathered stay in the caller's vector, so the vector is of use only when
        // the result is true.
        while ((n = reader.read(buffer, sizeof buffer, error)) > 0)
            stored.mqBytes.append(buffer, static_cast<qsizetype>(n));
        if (n < 0)
            return false;
        streams.push_back(stored);
    }
    // next returns false at the end of the file and on an error alike; the error code tells which
    // it was.
    return error == 0;
}

// All that lives for the whole program run. startSuite fills it step by step, so after a failed
// start some of the pointers are still null.
struct SuiteS {
    // Declared first and so destroyed last: the folder that holds the node's, the cloud's and the
    // jobs' files is removed after the other members are gone.
    QTemporaryDir moDir;
    std::unique_ptr<HubNode> mpoNode;
    LogKeeper moLogKeeper;
    HubLineProgram moReader;
    HubLineProgram moRetirement;
    std::unique_ptr<Quarn::Context> mpoContext;
    Relay moRelay;
    std::unique_ptr<cloudtest::CloudService> mpoCloud;
    std::unique_ptr<Cloud> mpoCloudConfig;
    MsgAddress moCatRestore;
    // The location's index in the cloud location map. Requests and items carry it as converted by
    // cloudLocationId, see Job::location.
    unsigned muiLocation = 0;
    // True only after startSuite went through to its end; Job::begin refuses to run a test
    // otherwise.
    bool mbUp = false;
};

// Null before setUpSuite and from the start of tearDownSuite on. Job and Client reach the suite
// through it.
inline SuiteS* gSuite = nullptr;

// Registers the cloud service as a node with the node warden. The port decides which way the
// product's traffic takes: startSuite passes the relay's, so that faults can be put in its path.
inline bool addCloudNode(quint16 port)
{
    XmlList address = emptyList();
    address.set(QStringLiteral("Application"), cloudtest::APPLICATION, XmlList::eSetModify);
    address.set(QStringLiteral("Url"), QStringLiteral("127.0.0.1"), XmlList::eSetModify);
    address.set(QStringLiteral("Port"), QString::number(port), XmlList::eSetModify);
    address.set(QStringLiteral("BasePath"), QStringLiteral("base"), XmlList::eSetModify);
    XmlList authorization = emptyList();
    authorization.set(QStringLiteral("Username"), cloudtest::USER, XmlList::eSetModify);
    authorization.set(QStringLiteral("Password"), cloudtest::PASSWORD, XmlList::eSetModify);
    authorization.set(QStringLiteral("AppKey"), cloudtest::APP_KEY, XmlList::eSetModify);
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("Provider"), QStringLiteral("nirvanix"), XmlList::eSetModify);
    configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    configuration.set(QStringLiteral("Authorization"), authorization, XmlList::eSetModify);
    XmlList details = emptyList();
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), CLOUD_NODE, XmlList::eSetModify);
    body.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
    // The warden may not be ready when the first request goes out, so a failed send, a missing
    // reply or a reply without a true Result is tried again every 200 ms until the deadline.
    QDeadlineTimer const deadline(cloudtest::WAIT_MS);
    while (!deadline.hasExpired()) {
        MsgAddress const warden(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
        if (Msg(warden, QStringLiteral("NodeMgrAddAgentlessNodeRequest"), body).send(true)) {
            Msg const reply = Msg::wait(QStringLiteral("NodeMgrAddAgentlessNodeReply"), 10);
            bool result = false;
            if (reply.isValid() && reply.body().get(result, QStringLiteral("Result")) && result)
                return true;
        }
        QThread::msleep(200);
    }
    return false;
}

// Asks the catalogue proxy about a store until any reply comes. Only the arrival counts, not what
// the reply says of store 1; the one-second wait for it also sets the pace of the loop.
inline bool waitForProxy()
{
    MsgAddress const proxy(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"));
    QDeadlineTimer const deadline(cloudtest::WAIT_MS * 2);
    while (!deadline.hasExpired()) {
        XmlList body;
        body.set(QStringLiteral("StoreId"), 1u, XmlList::eSetModify);
        Msg(proxy, QStringLiteral("CatalogProxyStoreReq"), body).send(true);
        if (Msg::wait(QStringLiteral("CatalogProxyStoreReply"), 1).isValid())
            return true;
    }
    return false;
}

// For functions that return bool: googletest's ASSERT macros return without a value and would not
// compile there. It records the condition's text as a failure and leaves with false. It is
// undefined after startSuite so that the name does not reach files that include this header.
#define CHECK(condition)                                                                                               \
    if (!(condition)) {                                                                                                \
        ADD_FAILURE() << #condition;                                                                                   \
        return false;                                                                                                  \
    }

// The order of the steps carries the dependencies: configuration and services before the hub
// starts, the hub before any attach, the relay's port before the cloud service, and the cloud node
// before the location map. The first failing step ends it, and tearDownSuite clears up what had
// been started.
inline bool startSuite(SuiteS& suite)
{
    CHECK(suite.moDir.isValid());
    QString const base = suite.moDir.path();
    suite.mpoNode = std::make_unique<HubNode>(MACHINE, base, QByteArray(64, 'r'));
    HubNode& node = *suite.mpoNode;
    node.reservePorts();
    node.setMasterProfile(MACHINE);
    XmlList restore = emptyList();
    restore.set(QStringLiteral("RestoreTimeout"), 30u, XmlList::eSetModify);
    node.addConfig(QStringLiteral("restore.cfg"), restore);
    Quarn::Config const commands(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString());
    node.addConfig(QStringLiteral("nvnxcommands.cfg"), commands);
    node.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
    node.addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
    node.addService(QStringLiteral("restoredirector"), QStringLiteral(QUARN_RESTOREDIRECTOR_PROGRAM), 0);
    node.addService(QStringLiteral("restoreacceptor"), QStringLiteral(QUARN_RESTOREACCEPTOR_PROGRAM), 0);
    node.addService(QStringLiteral("catrestore"), QStringLiteral(QUARN_CATRESTORE_PROGRAM), 0);
    node.addRegistryValue(QStringLiteral("CatalogStore"), base + QStringLiteral("/catalog"));
    // Without both a catalogue store and a repository a node keeps neither.
    node.addRegistryValue(QStringLiteral("Repository"), base + QStringLiteral("/repository"));
    QDir().mkpath(base + QStringLiteral("/catalog"));
    QDir().mkpath(base + QStringLiteral("/repository"));
    CHECK(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    CHECK(node.waitForLinkListener());
    QProcessEnvironment const environment = node.environment();
    // This process takes over the node's environment, so that its own paths and messages lead to
    // the node under test and not to an installation on the machine.
    for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
        qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
    // Comes after the variables are set: reset drops the paths held so far and initialize works
    // them out again for the new environment.
    Quarn::FixedPath::reset();
    CHECK(Quarn::FixedPath::initialize());
    Quarn::MsgHandlerAttached::setHubPort(node.routerPort());
    CHECK(suite.moLogKeeper.start());
    // Two helper programs attach under fixed names and groups. The start goes on only when each
    // has printed its "attached" line, since being started is not yet being reachable.
    CHECK(node.attach(suite.moReader, QStringLiteral(QUARN_MSG_HELPER),
                      {"--name", "RepositoryReader", "--group", "Repository", "--ready"}));
    CHECK(suite.moReader.waitFor([](QString const& line) { return line.startsWith("attached"); }, cloudtest::WAIT_MS) >=
          0);
    CHECK(node.attach(suite.moRetirement, QStringLiteral(QUARN_MSG_HELPER),
                      {"--name", "Metadata Store Retirement", "--group", "CatalogStore", "--ready"}));
    CHECK(suite.moRetirement.waitFor([](QString const& line) { return line.startsWith("attached"); },
                                     cloudtest::WAIT_MS) >= 0);
    for (int attempt = 0; attempt < 100 && !suite.mpoContext; ++attempt) {
        suite.mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                            Quarn::Context::eDoNotWaitAtStartOfDay,
                                                            QStringLiteral("Test Console"));
        // A context that did not attach is thrown away, so the loop goes on and a pointer that is
        // not null means an attached context. There are up to 100 tries, 100 ms apart.
        if (!*suite.mpoContext) {
            suite.mpoContext.reset();
            QThread::msleep(100);
        }
    }
    CHECK(suite.mpoContext);
    // Everything reaches the service through the relay, downloads too.
    CHECK(suite.moRelay.listen());
    // Needs the relay's port, which listen has just fixed; only after this is the service's own
    // port known, and start can hand it to the relay.
    suite.mpoCloud = std::make_unique<cloudtest::CloudService>(
        base + QStringLiteral("/cloud"),
        QStringList{QStringLiteral("--public-address"), QStringLiteral("127.0.0.1:%1").arg(suite.moRelay.port())});
    CHECK(suite.mpoCloud->port() != 0);
    suite.moRelay.start(suite.mpoCloud->port());
    CHECK(addCloudNode(suite.moRelay.port()));
    // The test's own session is configured with the service's port itself, while the node
    // registered above has the relay's.
    suite.mpoCloudConfig = std::make_unique<Cloud>(cloudtest::configuration(suite.mpoCloud->port()));
    CHECK(suite.mpoCloudConfig->isValid());
    // The catalogue store gives the cloud its location index once it has
    // logged in to it; a second location stays without a cloud.
    CHECK(QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()));
    CloudLocationHash locations(CLOUD_LOCATION_MAP);
    // Kept for the tests: location builds valid items from it, and adding 1000 to it gives them an
    // index the map does not have.
    suite.muiLocation = locations.create(CloudLocation(QStringLiteral("nirvanix"), cloudtest::APPLICATION), false);
    CHECK(suite.muiLocation != 0);
    Quarn::ProcessCreate const catrestore(Quarn::Context::machineName(), QStringLiteral("catrestore"));
    CHECK(bool(catrestore));
    // Only the address outlives this function; Client::request sends its requests there.
    suite.moCatRestore = catrestore.address();
    CHECK(waitForProxy());
    return true;
}

#undef CHECK

// One data-channel record as the agent wrote it.
struct RecordS {
    // The first four fields are the head that each record has; the others are filled only for the
    // types that carry them and otherwise keep their zeros.
    std::uint32_t muiType = 0;
    std::uint64_t mulFile = 0;
    std::uint32_t muiJob = 0;
    std::uint32_t muiRestoreId = 0;
    // For a data record this holds its offset and count but not the stream's bytes, which follow
    // the record and go to mqData.
    QByteArray mqBody;  // after the head
    QByteArray mqData;  // a data record's bytes
    QString msText;     // an error record's text, a stream header's name
    std::uint64_t mulSize = 0; // a stream header's size, a data record's offset
    std::uint32_t muiStatus = 0;
    std::uint32_t muiCount = 0;
};

// The test as the agent's client: asks the catalogue restore program for a
// restore, sets up the channel, sends batches and reads the records.
class Client {
public:
    Client() : moDone(boost::make_shared<Never>()) {}

    // Sends the request and waits for MetaDataRestoreReply; its status.
    int request(unsigned locationId, XmlList const& items, bool withLocation = true)
    {
        // Both addresses are the test's own, so the replies come to this context. Without
        // withLocation the locationId key is left out altogether, which is not the same as sending
        // 0.
        XmlList body;
        if (withLocation)
            body.set(QStringLiteral("locationId"), locationId, XmlList::eSetModify);
        body.set(QStringLiteral("rec_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("req_address"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("restore_file_list"), items, XmlList::eSetModify);
        Msg(gSuite->moCatRestore, QStringLiteral("MetaDataRestoreReq"), body).send(true);
        moReply = Msg::wait(QStringLiteral("MetaDataRestoreReply"), 60);
        // -1 stands for no reply within 60 seconds as well as for a reply without a status.
        if (!moReply.isValid())
            return -1;
        // The reply comes from the agent, not from the program that was asked; all later messages
        // go to this address.
        moAgent = moReply.source();
        return moReply.get(QStringLiteral("status"), -1);
    }

    // Must follow a successful request, as it builds the channel from the Details in that reply.
    // The agent is then sent this end's receive details, and only its answer shows that records
    // can be read.
    bool channel()
    {
        moChannel = Quarn::Datachannel(moDone, moReply.getXmlList(nullptr, QStringLiteral("Details")),
                                       Quarn::Authorization());
        if (!moChannel.isValid())
            return false;
        XmlList details;
        details.set(QStringLiteral("Details"), moChannel.receiveDetails(), XmlList::eSetModify);
        Msg(moAgent, QStringLiteral("MdsRestoreChannelReq"), details).send(true);
        return Msg::wait(QStringLiteral("MdsRestoreChannelReply"), 60).isValid();
    }

    // Sends the batch and does not wait: the answer is the records on the channel, to be read with
    // records. Several batches may follow each other on one channel.
    void batch(std::uint32_t job, XmlList const& items, QString const& delimiter = QStringLiteral("/"),
               QString const& user = QStringLiteral("S-1-5-32-544"))
    {
        XmlList body;
        body.set(QStringLiteral("restore_job_id"), job, XmlList::eSetModify);
        body.set(QStringLiteral("restore_file_list"), items, XmlList::eSetModify);
        body.set(QStringLiteral("restore_user_id"), user, XmlList::eSetModify);
        body.set(QStringLiteral("delimiter"), delimiter, XmlList::eSetModify);
        Msg(moAgent, QStringLiteral("MetaDataRestoreBatchReq"), body).send(true);
    }

    // The records up to and including the next restore-finished record;
    // with positions, where each record began in the channel's byte stream.
    bool records(std::vector<RecordS>& out, std::vector<std::uint64_t>* positions = nullptr)
    {
        // Appends to out without clearing it, so a caller that reads a second batch clears the
        // vector first. After a false result, out still holds the records that were read whole.
        for (;;) {
            RecordS record;
            // Taken before next, which moves the count past the record's length field, head and
            // data. The position modulo bufferSize is then the place in the channel's buffer where
            // the record began.
            std::uint64_t const at = mulReceived;
            if (!next(record))
                return false;
            out.push_back(record);
            if (positions != nullptr)
                positions->push_back(at);
            if (record.muiType == RestoreWriter::eRecordFinished)
                return true;
        }
    }

    void stop() { Msg(moAgent, QStringLiteral("MetaDataRestoreStop"), XmlList()).send(true); }
    // Of use only after channel has succeeded, since the channel is set up there.
    unsigned bufferSize() const { return moChannel.bufferSize(); }

    MsgAddress const& agent() const { return moAgent; }

private:
    // Reads a text stored as a four-byte length and that many UTF-8 bytes, and moves at behind it:
    // "Data" takes 4 + 4 bytes, so at goes from 20 to 28.
    static QString text(QByteArray const& bytes, int& at)
    {
        quint32 const n = qFromLittleEndian<quint32>(bytes.constData() + at);
        at += 4;
        QString const out = QString::fromUtf8(bytes.constData() + at, static_cast<qsizetype>(n));
        at += static_cast<int>(n);
        return out;
    }

    bool read(QByteArray& bytes, unsigned n)
    {
        bytes.resize(static_cast<qsizetype>(n));
        // Every byte taken from the channel must come through here, or the positions that records
        // reports would be wrong from then on.
        mulReceived += n;
        // A length of zero succeeds without touching the channel, as for a data record with no
        // bytes.
        return n == 0 || moChannel.receivePolled(bytes.data(), n) == Quarn::Datachannel::eOk;
    }

    // Reads one record: a four-byte length that does not count itself, then the 20-byte head with
    // type at 0, file number at 4, job at 12 and restore id at 16, then what the type adds. All
    // numbers are little-endian.
    bool next(RecordS& record)
    {
        QByteArray size;
        if (!read(size, 4))
            return false;
        quint32 const length = qFromLittleEndian<quint32>(size.constData());
        // Less than 20 bytes cannot hold the head, and more than 16 MiB is taken as a sign that
        // the reader is out of step with the stream. There is no way to find the next record after
        // that, so reading ends.
        if (length < 20 || length > (1u << 24))
            return false;
        QByteArray bytes;
        if (!read(bytes, length))
            return false;
        char const* p = bytes.constData();
        record.muiType = qFromLittleEndian<quint32>(p);
        record.mulFile = qFromLittleEndian<quint64>(p + 4);
        record.muiJob = qFromLittleEndian<quint32>(p + 12);
        record.muiRestoreId = qFromLittleEndian<quint32>(p + 16);
        record.mqBody = bytes.mid(20);
        int at = 20;
        switch (record.muiType) {
        case RestoreWriter::eRecordError:
            // Passes over a four-byte field that stands before the text.
            at += 4;
            record.msText = text(bytes, at);
            break;
        case RestoreWriter::eRecordStreamHeader:
            record.msText = text(bytes, at);
            // Eight bytes lie between the name and the size. For "Data" the name ends at 28, so
            // the size is read at 36.
            record.mulSize = qFromLittleEndian<quint64>(p + at + 8);
            break;
        case RestoreWriter::eRecordData: {
            record.mulSize = qFromLittleEndian<quint64>(p + 20);
            // The record's length leaves the stream's bytes out, so they are fetched with a second
            // read. If they were left unread, the next call would take them for a record's length.
            quint32 const n = qFromLittleEndian<quint32>(p + 28);
            if (!read(record.mqData, n))
                return false;
            break;
        }
        case RestoreWriter::eRecordFinished:
            record.muiStatus = qFromLittleEndian<quint32>(p + 20);
            record.muiCount = qFromLittleEndian<quint32>(p + 24);
            break;
        // Other types, the metadata record among them, keep only the head's fields and the raw
        // body.
        default:
            break;
        }
        return true;
    }

    boost::shared_ptr<Never> moDone;
    Msg moReply;
    MsgAddress moAgent;
    Quarn::Datachannel moChannel;
    // Counts from the opening of the channel over all batches and is not reset, so positions are
    // places in the whole byte stream.
    std::uint64_t mulReceived = 0;
};

// The bytes of each stream the records carry, by stream name, and the texts
// of the error records.
struct ReceivedS {
    // Keyed by stream name alone: if several files carry a stream of the same name, the last one
    // stays. Tests that need the bytes of each file gather them by restore id.
    QHash<QString, QByteArray> mtStreams;
    // The size from the stream's header, to be compared with the bytes that really came.
    QHash<QString, std::uint64_t> mtAnnounced;
    QStringList mtErrors;
    int miMetadata = 0;
    int miData = 0;
};

inline ReceivedS collect(std::vector<RecordS> const& records)
{
    ReceivedS out;
    // A data record does not name its stream; it belongs to the stream header read last.
    QString current;
    for (RecordS const& record : records) {
        if (record.muiType == RestoreWriter::eRecordMetadata) {
            ++out.miMetadata;
        } else if (record.muiType == RestoreWriter::eRecordStreamHeader) {
            current = record.msText;
            out.mtAnnounced.insert(current, record.mulSize);
            // Starts the stream afresh, so the next file's offsets are checked from 0. When a file
            // with 200000 bytes of Data is followed by an empty one, Data ends up empty with an
            // announced size of 0.
            out.mtStreams.insert(current, QByteArray());
        } else if (record.muiType == RestoreWriter::eRecordData) {
            ++out.miData;
            QByteArray& bytes = out.mtStreams[current];
            // A data record's offset must equal the number of bytes gathered before it, so a gap,
            // a repeat or a wrong order shows at the record where it happens.
            EXPECT_EQ(record.mulSize, static_cast<std::uint64_t>(bytes.size())) << current.toStdString();
            bytes += record.mqData;
        } else if (record.muiType == RestoreWriter::eRecordError) {
            out.mtErrors << record.msText;
        }
    }
    return out;
}


// Starts the suite once for a program; false (with a failure) when it did not
// come up.
inline bool setUpSuite()
{
    // The pointer is set before the start, so that after a failed start tearDownSuite still finds
    // the suite and can stop its half-started programs.
    gSuite = new SuiteS;
    gSuite->mbUp = startSuite(*gSuite);
    return gSuite->mbUp;
}

inline void tearDownSuite()
{
    SuiteS* const suite = gSuite;
    // Cleared first, so a second call returns at once and nothing reaches a suite that is being
    // taken down.
    gSuite = nullptr;
    if (suite == nullptr)
        return;
    // The test's own context, the log keeper and the helpers go while the hub still runs; the
    // relay stops before the service it forwards to, and the node comes last. Each step also has
    // to cope with parts that a failed start left out.
    suite->mpoContext.reset();
    suite->moLogKeeper.stop();
    suite->moReader.kill();
    suite->moRetirement.kill();
    suite->moRelay.stop();
    suite->mpoCloudConfig.reset();
    suite->mpoCloud.reset();
    if (suite->mpoNode)
        suite->mpoNode->stop();
    delete suite;
}

// One job's folders and the session that writes its versions to the cloud.
class Job {
public:
    // Fresh folders for the next job; false when the suite is not up.
    bool begin()
    {
        if (gSuite == nullptr || !gSuite->mbUp)
            return false;
        // Static, so the numbers go on over all tests of the program and no job meets the files of
        // an earlier one.
        static int job = 0;
        msRoot = gSuite->moDir.path() + QStringLiteral("/test%1").arg(++job);
        msBase = msRoot + QStringLiteral("/base");
        // The sources lie one level below msBase, which settings gives as the source map. A file
        // base/tree/kept therefore comes back as tree/kept below the destination.
        msSource = msBase + QStringLiteral("/tree");
        if (!QDir().mkpath(msSource))
            return false;
        // Entries and a relay mode left by an earlier test would otherwise satisfy logged or
        // disturb the login below.
        gSuite->moLogKeeper.clear();
        gSuite->moRelay.mode(Relay::eForward);
        // Each job gets its own session, and the login must return 0 before putVersion or
        // putStreams can write through it.
        mpoSession = std::make_shared<Session>(std::make_shared<Quarn::MsgCondition>(), *gSuite->mpoCloudConfig,
                                               cloudtest::APPLICATION);
        return mpoSession->login() == 0;
    }

    static unsigned location() { return cloudLocationId(gSuite->muiLocation); }

    // The version's folder below the cloud root, as the cloud copy names it.
    static QString folderOf(QByteArray const& id, std::uint64_t sequence, unsigned filter = FILTER)
    {
        // The store id comes out of the id itself. With the default store and filter and sequence
        // 601, the folder begins with "77/3/version/601/" and ends with the id's Base64 text.
        return QStringLiteral("%1/%2/version/%3/%4")
            .arg(QString::number(qFromLittleEndian<quint64>(id.constData() + 8)), QString::number(filter),
                 QString::number(sequence), idText(id));
    }

    // Writes the file's backup streams as the version (id, sequence) to the
    // cloud; with emptyData an empty file keeps an empty Data stream.
    void putVersion(QString const& file, QByteArray const& id, std::uint64_t sequence, bool emptyData = false)
    {
        std::vector<StoredStreamS> streams;
        Quarn::Platform::FileStatusS status;
        // A failed ASSERT leaves only this helper: the calling test has the failure recorded but
        // goes on with its next line.
        ASSERT_TRUE(backupStreams(file, streams, status)) << file.toStdString();
        // Adds the Data stream only where the reader gave none, so the version never gets two of
        // them.
        if (emptyData && std::none_of(streams.begin(), streams.end(),
                                      [](StoredStreamS const& s) { return s.msName == QStringLiteral("Data"); }))
            streams.insert(streams.begin(), StoredStreamS{QStringLiteral("Data"), 1, QByteArray()});
        putStreams(streams, status, id, sequence);
    }

    // Writes the given streams as they are, so a test can also store content that no real file
    // has. The metadata's list and the uploads come from the same vector and so agree in names,
    // sizes and order.
    void putStreams(std::vector<StoredStreamS> const& streams, Quarn::Platform::FileStatusS const& status,
                    QByteArray const& id, std::uint64_t sequence)
    {
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(1);
        metadata.setModTime(static_cast<std::uint32_t>(status.miModified));
        QList<RepMetadata::Stream> list;
        std::uint64_t id64 = 0;
        for (StoredStreamS const& stream : streams) {
            RepMetadata::Stream entry;
            entry.msName = stream.msName;
            // In the metadata the streams are numbered 1, 2, 3 in list order, whereas the stream
            // header further down carries the stream's own id.
            entry.mulId = ++id64;
            entry.mulSize = static_cast<std::uint64_t>(stream.mqBytes.size());
            list << entry;
            if (stream.msName == QStringLiteral("Data"))
                metadata.setDataSize(entry.mulSize);
        }
        metadata.setStreams(list);
        FileIOCloud io(mpoSession);
        io.setTargetPath(QStringLiteral("/"));
        io.openFileWrite(folderOf(id, sequence), DirEntry(), false);
        for (StoredStreamS const& stream : streams) {
            StreamHeader header;
            header.msLogicalName = stream.msName;
            header.muiId = stream.muiId;
            header.muiAttributes = stream.msName == QStringLiteral("Security") ? 2 : 0;
            header.muiSize = static_cast<quint64>(stream.mqBytes.size());
            io.writeStreamHeader(header);
            // Uploads in pieces of at most 1 MiB: 3 MiB and 17 bytes go out as three full pieces
            // and one of 17 bytes. An empty stream gets its header and no piece. Each piece must
            // be taken whole, or the helper stops there.
            for (qsizetype at = 0; at < stream.mqBytes.size(); at += 1 << 20) {
                Quarn::Extent piece(stream.mqBytes.constData() + at,
                                    static_cast<unsigned>(std::min<qsizetype>(1 << 20, stream.mqBytes.size() - at)));
                ASSERT_EQ(io.writeFile(piece), piece.size());
            }
        }
        // The header's data upload closes with the next header or the metadata.
        io.writeStreamHeader(StreamHeader());
        io.writeMetadata(metadata);
        io.closeFileWrite();
    }

    // An item as the director takes it, for one version of a file. object is the id's Base64 text;
    // together with sequence and filter it has to match what putVersion wrote.
    static XmlList versionItem(QString const& path, QString const& object, std::uint64_t sequence,
                               unsigned locationId, unsigned filter = FILTER)
    {
        XmlList item;
        item.set(QStringLiteral("rrItemType"), 1u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemId"), object, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemDiff"), QStringLiteral("OLD"), XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), MACHINE, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), locationId, XmlList::eSetModify);
        item.set(QStringLiteral("rrSequence"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
        item.set(QStringLiteral("rrFilter"), filter, XmlList::eSetModify);
        return item;
    }

    // A snapshot item names a snapshot id in place of a version's id, sequence and filter.
    static XmlList snapshotItem(QString const& path, QString const& snapshot, unsigned locationId)
    {
        XmlList item;
        item.set(QStringLiteral("rrItemType"), 2u, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemSnapshotId"), snapshot, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemOrigPath"), path, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemStoreMachineName"), MACHINE, XmlList::eSetModify);
        item.set(QStringLiteral("rrItemLocationId"), locationId, XmlList::eSetModify);
        return item;
    }

    XmlList settings(QString const& destination, QList<XmlList> const& items, QString const& user = QString())
    {
        XmlList list = emptyList();
        // eSetCreate, unlike the eSetModify used elsewhere, adds another entry under the same
        // name; the list needs one rrItem for each file.
        for (XmlList const& item : items)
            list.set(QStringLiteral("rrItem"), item, XmlList::eSetCreate);
        XmlList out;
        out.set(QStringLiteral("rrMachine"), MACHINE, XmlList::eSetModify);
        out.set(QStringLiteral("rrMaster"), MACHINE, XmlList::eSetModify);
        out.set(QStringLiteral("rrSourceMap"), msBase, XmlList::eSetModify);
        out.set(QStringLiteral("rrDestination"), destination, XmlList::eSetModify);
        out.set(QStringLiteral("rrCollisionMode"), 2, XmlList::eSetModify);
        out.set(QStringLiteral("rrItemList"), list, XmlList::eSetModify);
        out.set(QStringLiteral("rrTotalSize"), 0ull, XmlList::eSetModify);
        out.set(QStringLiteral("rrSnapMode"), true, XmlList::eSetModify);
        // Without a user the key is left out, so the restore runs with no identity named in its
        // settings.
        if (!user.isEmpty())
            out.set(QStringLiteral("rrUserId"), user, XmlList::eSetModify);
        return out;
    }

    // Starts a director, hands it the settings and follows the job to its
    // final status.
    int restore(XmlList const& body)
    {
        // Starts a director for this one job. The result is the job's final rrStatus, or -1 if the
        // director did not start or sent no status within 180 seconds.
        Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
        EXPECT_TRUE(bool(director));
        if (!director)
            return -1;
        Msg settings(director.address(), QStringLiteral("rrSettings"), body);
        settings.setCookie(QStringLiteral("job-1"));
        settings.send(true);
        QDeadlineTimer const deadline(180000);
        while (!deadline.hasExpired()) {
            Msg const msg = Msg::wait(QStringList{QStringLiteral("rrProgress"), QStringLiteral("rrStatusUpdate")}, 1);
            // The cookie is the same for each job, so it is the source address that keeps late
            // messages of an earlier job's director from being taken for this one's.
            if (!msg.isValid() || msg.source() != director.address() || msg.getCookie() != QStringLiteral("job-1"))
                continue;
            // Progress messages are taken from the queue and dropped; the first status update ends
            // the wait.
            if (msg.name() == QStringLiteral("rrStatusUpdate"))
                return msg.get(QStringLiteral("rrStatus"), -1);
        }
        return -1;
    }

    bool logged(QString const& text, QString const& mark = QString(), QString const& category = QStringLiteral("Restore"))
    {
        // Entries reach the log keeper from other processes and may come after the job's status,
        // so the search is repeated until the deadline. The entries are looked at before the time
        // is, so there is always at least one full pass.
        QDeadlineTimer const deadline(cloudtest::WAIT_MS);
        for (;;) {
            for (LogEntryS const& entry : gSuite->moLogKeeper.entries(category)) {
                QString const all = entry.msText + QString::fromUtf8(entry.moBody.toBinary());
                // The text may be just a part of the entry's text. A mark that is given must be in
                // the entry's body: one found only in the text passes this line but not the next.
                if (entry.msText == text || (entry.msText.contains(text) && (mark.isEmpty() || all.contains(mark))))
                    if (mark.isEmpty() || entry.moBody.toBinary().contains(mark.toUtf8()))
                        return true;
            }
            if (deadline.hasExpired())
                return false;
            Msg::wait(0);
            QThread::msleep(20);
        }
    }

    // An item list of the agent's own form, as the acceptor sends it.
    static XmlList agentItems(QList<XmlList> const& items)
    {
        XmlList list = emptyList();
        for (XmlList const& item : items)
            list.set(QStringLiteral("restore_item"), item, XmlList::eSetCreate);
        return list;
    }

    static XmlList agentItem(std::uint32_t restoreId, QString const& object, std::uint64_t sequence,
                             QString const& path, unsigned type = 1)
    {
        // The restore id comes back in the head of each record for the item, and the path appears
        // in its error texts. The location is not part of the item; it goes with the client's
        // request.
        XmlList item;
        item.set(QStringLiteral("ItemType"), type, XmlList::eSetModify);
        item.set(QStringLiteral("RestoreId"), restoreId, XmlList::eSetModify);
        item.set(QStringLiteral("obj_id"), object, XmlList::eSetModify);
        item.set(QStringLiteral("sequence"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
        item.set(QStringLiteral("restore_file_path"), path, XmlList::eSetModify);
        item.set(QStringLiteral("filterType"), FILTER, XmlList::eSetModify);
        return item;
    }

protected:
    QString msRoot;
    QString msBase;
    QString msSource;
    std::shared_ptr<Session> mpoSession;
};

// Gives all entries below root, and root itself, one fixed access and modification time, so that a
// restored tree can be compared by time. It has to run after the last write to the tree and before
// the versions are stored, since they take their times from the files.
inline void settleTimes(QString const& root, long seconds)
{
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // The paths are collected first and the times set afterwards, because reading the folders
    // while walking them can change their access times.
    QStringList paths;
    while (it.hasNext())
        paths << it.next();
    paths << root;
    for (QString const& path : paths) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // Without AT_SYMLINK_NOFOLLOW a link's target would get the time, even one outside the
        // tree, and the link itself would keep its own.
        utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
    }
}


} // namespace CloudRestoreSuite

#endif
