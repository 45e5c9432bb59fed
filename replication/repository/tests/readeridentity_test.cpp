// Who may read what through the repository's reader: the reader in-process
// against a real hub, a scripted store whose objects carry security
// descriptors, and clients in processes of their own, attached as user 65534
// and as root (this program again, run as that user). A client reads each
// file and lists each directory and reports the error numbers it got.

#include "replication/repository/readeraccess.h"
#include "replication/repository/tests/readertest.h"

#include "replication/common/securitydescriptor.h"

#include "baselibrary/msghandlerattached.h"

#include <QDir>
#include <QFileInfo>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

using namespace ReaderTest;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

// Runs one fixed set of questions through a client under two user ids and compares the printed
// answers with a list for each. The fixture test starts the repository, opens the hub's home and
// launches this executable once per uid through clientAs. The child takes on its uid, attaches to
// the hub port handed over in the environment and runs askEverything, whose stdout is the result.
// GuardedStore, put in place by the ReaderAccess hook, supplies objects and their Security streams
// but decides nothing about access, so the refusals the clients see come from the code that calls
// it.
std::uint64_t const STORE = 0x61;
std::uint64_t const ROOT = 1;
// The parent hands the child its uid and the hub port in these two variables. An empty user tells
// the client test that clientAs did not start it, and it skips.
char const CLIENT_USER[] = "QUARN_READER_CLIENT_USER";
char const CLIENT_PORT[] = "QUARN_READER_CLIENT_PORT";
unsigned const NOBODY = 65534;
// Neither client runs with this uid or gid, so user 65534 reaches these objects only through the
// last three bits of the mode: 0644 lets it read, 0600 does not.
unsigned const OWNER = 4711;

// A failed conversion is recorded but does not stop the caller. If the bytes came back empty, the
// node would count as one without a descriptor.
QByteArray descriptor(unsigned uid, unsigned gid, unsigned mode)
{
    QByteArray bytes;
    EXPECT_TRUE(SecurityDescriptor::fromOwnership(uid, gid, mode, {}, bytes));
    return bytes;
}

// One store: a root directory and what lies in it, each object with its
// data and (unless empty) its security descriptor.
class GuardedStore : public ReaderAccess {
public:
    // Nothing here marks a directory: it is a node that others name as mulParent. The root has
    // parent 0, an id no node carries.
    struct NodeS {
        std::uint64_t mulParent = 0;
        QString msName;
        QByteArray mqData;
        QByteArray mqSecurity;
    };

    // Holds its own copy of the bytes, so it stays valid after the node it came from is gone.
    class BytesStream : public Stream {
    public:
        explicit BytesStream(QByteArray bytes) : mqBytes(std::move(bytes)) {}
        std::uint32_t read(XmlList& reply, Quarn::Extent& buffer, std::uint64_t offset) override
        {
            // With the 8 bytes of "nobody's", offset 0 and 64 bytes free, count is 8 and EOF is
            // true; with 5 bytes free, count is 5 and EOF is false.
            std::uint64_t const size = static_cast<std::uint64_t>(mqBytes.size());
            // The offset is compared first because size - offset is unsigned and would wrap to a
            // huge count for an offset past the end.
            std::uint64_t const count = offset >= size ? 0 : std::min<std::uint64_t>(buffer.available(), size - offset);
            buffer.put(mqBytes.constData() + (offset >= size ? 0 : offset), static_cast<unsigned>(count));
            // Also true for an empty stream at offset 0, since 0 + 0 >= 0, so a reader of empty
            // data ends after one call.
            reply.set(QStringLiteral("EOF"), offset + count >= size, XmlList::eSetModify);
            return 0;
        }
        QByteArray mqBytes;
    };
    class Node : public Object {
    public:
        explicit Node(NodeS node) : moNode(std::move(node)) {}
        std::shared_ptr<Stream> findStream(QString const& name) override
        {
            if (name == QLatin1String("Data"))
                return std::make_shared<BytesStream>(moNode.mqData);
            if (name == QLatin1String("Security") && !moNode.mqSecurity.isEmpty())
                return std::make_shared<BytesStream>(moNode.mqSecurity);
            return {};
        }
        NodeS moNode;
    };

    GuardedStore()
    {
        // Mode 0755 on the root lets user 65534 search and list it; with a closed root the lookups
        // below it could not show what each object's own descriptor does.
        mtNodes[ROOT] = {0, QString(), QByteArray(), descriptor(0, 0, 0755)};
        mtNodes[2] = {ROOT, QStringLiteral("mine.txt"), "nobody's", descriptor(NOBODY, NOBODY, 0600)};
        mtNodes[3] = {ROOT, QStringLiteral("secret.txt"), "owner's", descriptor(OWNER, OWNER, 0600)};
        mtNodes[4] = {ROOT, QStringLiteral("open.txt"), "anyone's", descriptor(OWNER, OWNER, 0644)};
        // With no descriptor, findStream offers no Security stream. The test expects 13 for user
        // 65534 and the data for root.
        mtNodes[5] = {ROOT, QStringLiteral("bare.txt"), "no one's", QByteArray()};
        mtNodes[6] = {ROOT, QStringLiteral("private"), QByteArray(), descriptor(OWNER, OWNER, 0700)};
        mtNodes[7] = {ROOT, QStringLiteral("shared"), QByteArray(), descriptor(OWNER, OWNER, 0755)};
        // Files anyone may read, one in a directory only its owner may search.
        mtNodes[8] = {6, QStringLiteral("inner.txt"), "hidden", descriptor(OWNER, OWNER, 0644)};
        // The same owner and mode as node 8. Only the parent differs, 0700 against 0755, so a
        // different answer for the two files must come from the directory.
        mtNodes[9] = {7, QStringLiteral("inner.txt"), "reachable", descriptor(OWNER, OWNER, 0644)};
    }

    // A snapshot handle means the root whatever id it carries, which is how a path starts at node
    // 1.
    static std::uint64_t idOf(FileHandle const& handle)
    {
        return handle.uiType == FileHandle::eSnapshot ? ROOT : handle.ulId;
    }
    bool isMarkedForDeletion() override { return false; }
    bool lookup(FileHandle& out, FileHandle const& directory, QString const& name) override
    {
        // The parent has to match as well as the name, because inner.txt exists twice: under 6 it
        // is node 8, under 7 it is node 9. On a miss, out is left as it was.
        for (auto const& [id, node] : mtNodes) {
            if (node.mulParent == idOf(directory) && node.msName == name) {
                // The directory's instance is passed on, so a path of several lookups stays in the
                // snapshot it started from.
                out = FileHandle(id, STORE, FileHandle::ePassive, directory.uiInstance);
                return true;
            }
        }
        return false;
    }
    std::uint32_t lookupParent(FileHandle& out, FileHandle const& handle) override
    {
        out = handle;
        return 0;
    }
    // The Node receives a copy of the entry and does not depend on the map afterwards. An unknown
    // id gives null.
    std::shared_ptr<Object> openObject(FileHandle const& handle) override
    {
        auto const found = mtNodes.find(idOf(handle));
        if (found == mtNodes.end())
            return {};
        return std::make_shared<Node>(found->second);
    }
    // Every directory lists empty.
    std::uint32_t readDir(XmlList& reply, Quarn::Buffer& buffer, FileHandle const&, std::uint64_t, std::uint32_t, bool,
                          bool) override
    {
        buffer.size(0);
        reply.set(QStringLiteral("DirEOF"), true, XmlList::eSetModify);
        return 0;
    }
    std::uint32_t metadata(AlignedPackBuffer&, FileHandle const&, std::uint32_t, bool) override { return 0; }
    std::uint32_t objectName(QString&, FileHandle const&, FileHandle const&, FileHandle const&) override
    {
        return 10004;
    }
    std::uint32_t directoryPath(QString&, FileHandle const&, FileHandle const&) override { return 10004; }

    std::map<std::uint64_t, NodeS> mtNodes;
};

FileHandle const SNAPSHOT(ROOT, STORE, FileHandle::eSnapshot, 1);

// Each request begins with this, so none depends on the current handle that an earlier, perhaps
// refused, request left behind.
Quarn::XmlList putRoot()
{
    return Client::withHandle(Client::op(24), QStringLiteral("Snapshot"), SNAPSHOT);
}

// The client's side: connects, then reads every file and lists every
// directory, one line each: "read <name> <error> <data>", "list <name> <error>".
void askEverything()
{
    Client client;
    // clientAs keeps lines that start with "connect ", so a failure here shows up in the
    // comparison with its error number instead of as empty output.
    if (!client.connect()) {
        std::printf("connect failed %u\n", client.moBrowser.lastError());
        return;
    }
    for (char const* name : {"mine.txt", "secret.txt", "open.txt", "bare.txt"}) {
        XmlList openStream = Client::op(19);
        openStream.set(QStringLiteral("ReadStream"), QStringLiteral("Data"), XmlList::eSetModify);
        XmlList read = Client::op(41);
        read.set(QStringLiteral("ReadOffset"), 0ull, XmlList::eSetModify);
        // More than the longest content in the store, the 9 bytes of "reachable", so one read
        // fetches a whole file.
        read.set(QStringLiteral("ReadSize"), 64u, XmlList::eSetModify);
        // The operations build on one another in this order and share one reply error, so 13 says
        // that the file was refused but not at which step.
        Msg const reply = client.ask(
            client.request({putRoot(), Client::lookup(QString::fromLatin1(name)), Client::op(18), openStream, read}));
        // A refused read carries no raw data, and the pointer must be tested before use. The empty
        // array is then printed as "-", which keeps the line's fields in place.
        QByteArray const data =
            reply.rawData() ? QByteArray(reply.rawData()->data(), static_cast<qsizetype>(reply.rawData()->size()))
                            : QByteArray();
        std::printf("read %s %d %s\n", name, Client::replyError(reply), data.isEmpty() ? "-" : data.constData());
    }
    // A name inside a directory is looked up only for who may search it.
    for (char const* path : {"private/inner.txt", "shared/inner.txt"}) {
        // Each part becomes a lookup of its own, so the directory is passed through before the
        // file. Paths here must have exactly two parts.
        QStringList const names = QString::fromLatin1(path).split(QLatin1Char('/'));
        XmlList openStream = Client::op(19);
        openStream.set(QStringLiteral("ReadStream"), QStringLiteral("Data"), XmlList::eSetModify);
        XmlList read = Client::op(41);
        read.set(QStringLiteral("ReadOffset"), 0ull, XmlList::eSetModify);
        read.set(QStringLiteral("ReadSize"), 64u, XmlList::eSetModify);
        Msg const reply = client.ask(client.request(
            {putRoot(), Client::lookup(names.at(0)), Client::lookup(names.at(1)), Client::op(18), openStream, read}));
        QByteArray const data =
            reply.rawData() ? QByteArray(reply.rawData()->data(), static_cast<qsizetype>(reply.rawData()->size()))
                            : QByteArray();
        std::printf("read %s %d %s\n", path, Client::replyError(reply), data.isEmpty() ? "-" : data.constData());
    }
    for (char const* name : {".", "private", "shared"}) {
        XmlList list = Client::op(26);
        list.set(QStringLiteral("ReadDirCookie"), 0ull, XmlList::eSetModify);
        list.set(QStringLiteral("ReadDirCount"), 16u, XmlList::eSetModify);
        list.set(QStringLiteral("ReadDirMetadata"), false, XmlList::eSetModify);
        list.set(QStringLiteral("ReadDirFh"), false, XmlList::eSetModify);
        QList<XmlList> ops{putRoot()};
        // "." stands for the root itself: no lookup is added and the listing applies to the handle
        // putRoot set.
        if (std::strcmp(name, ".") != 0)
            ops.append(Client::lookup(QString::fromLatin1(name)));
        ops.append(list);
        std::printf("list %s %d\n", name, Client::replyError(client.ask(client.request(ops))));
    }
    // Stdout is a pipe to the parent and therefore buffered; flushing here gets the lines out
    // before the context is taken down.
    std::fflush(stdout);
}

// Opens the way to the hub's home and secret for every local user, as a
// member of the group that may attach would have it: only then can an
// ordinary user attach at all.
void openHome()
{
    QString const home = QString::fromLocal8Bit(qgetenv("QUARN_HOME"));
    // The directory above the home is opened too, because reaching a file takes search permission
    // on every directory along its path.
    QString const top = QFileInfo(home).path();
    for (QString const& path : {top, home, home + QStringLiteral("/db"), home + QStringLiteral("/db/config"),
                                home + QStringLiteral("/runtime")})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0) << path.toStdString();
    // chmod fails on a path that does not exist, so openHome can run only once the hub has written
    // these files.
    QStringList files{QString::fromLocal8Bit(qgetenv("QUARN_REGISTRY")), home + QStringLiteral("/runtime/hubsecret")};
    for (QFileInfo const& file : QDir(home + QStringLiteral("/db/config")).entryInfoList(QDir::Files))
        files.append(file.filePath());
    for (QString const& path : files)
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0) << path.toStdString();
}

// This program again, as the client of user uid; its lines.
QStringList clientAs(unsigned uid)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QLatin1String(CHILD_MODE));
    environment.insert(QLatin1String(CLIENT_USER), QString::number(uid));
    environment.insert(QLatin1String(CLIENT_PORT), QString::number(Quarn::MsgHandlerAttached::hubPort()));
    child.setProcessEnvironment(environment);
    // Keeps stderr out of the compared lines; it is shown only when the exit code is not 0.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    dieWithTest(child);
    // The filter selects the client test alone, and the second flag is needed because gtest passes
    // over names that begin with DISABLED_.
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QStringLiteral("--gtest_filter=ReaderIdentityClient.DISABLED_AsksForEverything"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    EXPECT_TRUE(child.waitForStarted(WAIT_MS));
    EXPECT_TRUE(child.waitForFinished(4 * WAIT_MS));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    QStringList lines;
    for (QByteArray const& line : child.readAllStandardOutput().split('\n')) {
        // gtest writes its own progress to the same stdout, such as "[ RUN      ]" lines; only the
        // prefixes askEverything prints are kept.
        if (line.startsWith("read ") || line.startsWith("list ") || line.startsWith("connect "))
            lines.append(QString::fromUtf8(line));
    }
    return lines;
}

class ReaderIdentity : public ReaderFixture {
protected:
    void installHooks() override
    {
        // Each opening builds a new GuardedStore, so nothing carries over from one to the next.
        // Other store ids get null.
        ReaderAccess::setHook([](std::uint64_t id) -> std::shared_ptr<ReaderAccess> {
            if (id != STORE)
                return {};
            return std::make_shared<GuardedStore>();
        });
    }
    void removeHooks() override { ReaderAccess::setHook(ReaderAccess::Opener()); }
};

} // namespace

TEST_F(ReaderIdentity, DISABLED_EachClientReadsWhatItsUserMayRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a client must become another user";
    ASSERT_TRUE(asNodeManager([&] {
        NodeManager node;
        node.install();
        ASSERT_TRUE(startRepository());
        Client local;
        ASSERT_TRUE(local.waitReady());
        openHome();
        // The expected lines stand in the order askEverything prints them, so a question added
        // there needs a line in both cases.
        struct CaseS {
            unsigned uid;
            QStringList expected;
        };
        // 13 is EACCES. User 65534 reads mine.txt as its owner and open.txt through the bits for
        // others, but is stopped at private although inner.txt itself is 0644.
        CaseS const cases[] = {
            {NOBODY,
             {"read mine.txt 0 nobody's", "read secret.txt 13 -", "read open.txt 0 anyone's", "read bare.txt 13 -",
              "read private/inner.txt 13 -", "read shared/inner.txt 0 reachable", "list . 0", "list private 13",
              "list shared 0"}},
            {0,
             {"read mine.txt 0 nobody's", "read secret.txt 0 owner's", "read open.txt 0 anyone's",
              "read bare.txt 0 no one's", "read private/inner.txt 0 hidden", "read shared/inner.txt 0 reachable",
              "list . 0", "list private 0", "list shared 0"}},
        };
        // Joined into one string, so a missing, extra or reordered line fails the comparison as
        // well as a wrong one.
        for (CaseS const& c : cases)
            EXPECT_EQ(clientAs(c.uid).join(QLatin1Char('|')).toStdString(),
                      c.expected.join(QLatin1Char('|')).toStdString())
                << "uid " << c.uid;
        stopRepository();
    }));
}

// Run only as the client of EachClientReadsWhatItsUserMayRead: it becomes
// its user before anything else runs.
TEST(ReaderIdentityClient, DISABLED_AsksForEverything)
{
    QByteArray const user = qgetenv(CLIENT_USER);
    if (user.isEmpty())
        GTEST_SKIP();
    auto const uid = static_cast<uid_t>(user.toUInt());
    auto const gid = static_cast<gid_t>(uid);
    // The order matters: once the uid is no longer 0 the process may not change its groups or gid.
    // Clearing the supplementary groups keeps root's memberships from counting, and setting real,
    // effective and saved ids leaves no way back to root.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(gid, gid, gid), 0);
    ASSERT_EQ(::setresuid(uid, uid, uid), 0);
    // Must come before Context::run, which attaches to the hub on this port.
    Quarn::MsgHandlerAttached::setHubPort(qgetenv(CLIENT_PORT).toUInt());
    bool const ran = Quarn::Context::run(askEverything, Quarn::Context::eContextAttached,
                                         Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Reader Test Client"),
                                         QStringLiteral("ReaderTestClient"), QStringLiteral("ReaderTestClient"));
    // A failure here makes the exit code nonzero, and clientAs then reports it together with the
    // child's stderr.
    EXPECT_TRUE(ran);
}

// The enabled way into the fixture test, whose DISABLED_ prefix keeps it out of a plain run; the
// name is passed without that prefix.
TEST(ReaderIsolated, EachClientReadsWhatItsUserMayRead)
{
    runIsolated("ReaderIdentity", "EachClientReadsWhatItsUserMayRead");
}
