// The node manager's freeze and thaw of the repository and the catalogue
// store, on a scripted hub: the test plays the children, the requesters and
// the messages the node manager sends itself.

#include "nodewarden/repositorymgr.h"

#include "wardentest.h"

#include "replication/common/statefile.h"

#include <QTemporaryDir>
#include <QtEndian>

using Quarn::ChildManager;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

// A node manager reduced to its child manager and its repository manager.
class Warden : public ChildManager {
public:
    // The child manager takes each message first, so moRepository acts on the child state as that
    // same message has just left it. Swapped, the last ChildMgrFreezeReply would reach
    // moRepository while the state was still CMFreezing.
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override
    {
        ChildManager::checkState(changed, result, msg);
        moRepository.checkState(changed, result, msg);
    }

    // Public, since the tests call holders(), hasRepository() and stop() on it directly.
    RepositoryMgr moRepository;
};

XmlList success(bool value)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Success"), value, XmlList::eSetModify);
    return body;
}

// Body of the router's posts about a process. The ready post is played with true, the exit post
// with false, and both name the process under "Address".
XmlList address(MsgAddress const& child, bool ready)
{
    XmlList body = success(ready);
    body.set(QStringLiteral("Address"), child.toXml(), XmlList::eSetModify);
    return body;
}

// A state-file header with these flags (version 1).
QByteArray header(quint32 flags, quint32 version = 1)
{
    // 40 bytes, zero but for three little-endian fields: a 64-bit 77 at offset 0, the version at
    // 16 and the flags at 20. header(3) thus has 03 00 00 00 in bytes 20 to 23. What belongs to
    // the owner block is appended by the caller from offset 40 on.
    QByteArray bytes(40, '\0');
    qToLittleEndian<quint64>(77, bytes.data());
    qToLittleEndian<quint32>(version, bytes.data() + 16);
    qToLittleEndian<quint32>(flags, bytes.data() + 20);
    return bytes;
}

quint32 flagsOf(QString const& path)
{
    QByteArray const bytes = readFile(path);
    // The flags end at byte 20 + 4 = 24, so a shorter file gives 0xFFFFFFFF, a value no test
    // expects, instead of a read past the end.
    return bytes.size() >= 24 ? qFromLittleEndian<quint32>(bytes.constData() + 20) : 0xFFFFFFFFu;
}

// SetUp prepares the environment and the repository directory but starts no node manager. A test
// calls make() itself, so it can first change the environment or lay out files that the start has
// to find.
class RepositoryMgrTest : public WardenHubTest {
protected:
    void SetUp() override
    {
        WardenHubTest::SetUp();
        msRepository = Quarn::FixedPath::home() + QStringLiteral("/repository");
        qputenv("QUARN_REPOSITORY", QFile::encodeName(msRepository));
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(Quarn::FixedPath::home() + QStringLiteral("/catalog")));
        // FixedPath is reset and initialized only after the two variables are set; the paths taken
        // earlier would otherwise stay in use.
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        // The directory has to exist before make(), because one test creates the marker in it by
        // hand and opening a file for writing creates no directories.
        ASSERT_TRUE(QDir().mkpath(msRepository));
    }

    void TearDown() override
    {
        // Null when the test ended before make(), for instance after a failed assertion in SetUp,
        // as TearDown runs even then.
        if (mpoWarden) {
            // The repository manager is stopped while its child manager still exists. One test has
            // already called stop() by itself, so stop() has to bear a second call.
            mpoWarden->moRepository.stop();
            mpoWarden->release();
        }
        mpoWarden.reset();
        // The variables belong to the whole process and would otherwise reach the tests that run
        // after this one.
        qunsetenv("QUARN_REPOSITORY");
        qunsetenv("QUARN_CATALOG_STORE");
        WardenHubTest::TearDown();
    }

    void make()
    {
        attach();
        // The child manager is initialized before setup() is given a reference to it. By the time
        // make() returns, a marker left in the repository directory has been dealt with, so files
        // for that case must be written before this call.
        mpoWarden.reset(new Warden());
        mpoWarden->initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
        mpoWarden->moRepository.setup(*mpoWarden);
    }

    static MsgAddress child(QString const& name) { return MsgAddress(name, name); }
    static MsgAddress self() { return Quarn::Context::address(); }

    // Both children report ready.
    void childrenReady()
    {
        // A freeze is refused while one of the two has not reported ready, so tests that want a
        // freeze to begin call this first.
        for (QString const& name : {QStringLiteral("Repository"), QStringLiteral("CatalogStore")})
            play(router(), QStringLiteral("HubRtrProcessReadyPost"), address(child(name), true));
    }

    // The next message the node manager sent with that name (what it sends
    // itself never leaves it).
    TestHub::Received take(QString const& name)
    {
        TestHub::Received found;
        // A message that does not come fails the test but does not end it: the caller goes on with
        // a default Received.
        EXPECT_TRUE(nextAtHub(name, found)) << name.toStdString();
        return found;
    }

    void freezeRequest(MsgAddress const& from)
    {
        play(from, QStringLiteral("NodeMgrRepositoryFreezeRequest"), emptyList());
    }
    void thawRequest(MsgAddress const& from)
    {
        play(from, QStringLiteral("NodeMgrRepositoryThawRequest"), emptyList());
    }

    // Freezes both children after the first freeze request.
    void freezeChildren()
    {
        // Waiting for the request first makes sure the freeze has begun before a child answers.
        // The catalogue store's reply alone leaves the state at CMFreezing; it takes the second
        // one to finish the freeze.
        take(QStringLiteral("ChildMgrFreezeRequest"));
        EXPECT_EQ(mpoWarden->state(), ChildManager::CMFreezing);
        play(child(QStringLiteral("CatalogStore")), QStringLiteral("ChildMgrFreezeReply"), success(true));
        EXPECT_EQ(mpoWarden->state(), ChildManager::CMFreezing);
        play(child(QStringLiteral("Repository")), QStringLiteral("ChildMgrFreezeReply"), success(true));
    }

    // The reply's "Success": 1 true, 0 false, -1 absent.
    static int successOf(TestHub::Received const& reply)
    {
        // Three outcomes are told apart because a request that found nothing to do is answered
        // without the field, which is not the same as a refusal.
        bool value = false;
        if (!reply.body.get(value, QStringLiteral("Success")))
            return -1;
        return value ? 1 : 0;
    }

    // The marker exists while the children are frozen and is removed by the thaw and by stop().
    // One that is still there at the next start means the repository state files have to be
    // flagged.
    QString marker() const { return msRepository + QStringLiteral("/restore"); }

    QString msRepository;
    // Null until make().
    std::unique_ptr<Warden> mpoWarden;
};

} // namespace

// Traces the holder count: 555 and 556 ask before the freeze is complete, 557 after it, which
// makes 3. Two thaws leave one holder and the children frozen; the third brings the count to 0 and
// the children are asked to thaw.
TEST_F(RepositoryMgrTest, HoldersShareOneFreezeAndTheLastThawEndsIt)
{
    make();
    childrenReady();
    freezeRequest(localContext(555));
    freezeRequest(localContext(556));
    freezeChildren();
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMFrozen);
    EXPECT_TRUE(QFile::exists(marker()));
    // Neither requester could be answered before both children had frozen. The replies then come
    // in the order of the requests.
    TestHub::Received first = take(QStringLiteral("NodeMgrRepositoryFreezeReply"));
    TestHub::Received second = take(QStringLiteral("NodeMgrRepositoryFreezeReply"));
    EXPECT_EQ(first.destination, localContext(555));
    EXPECT_EQ(second.destination, localContext(556));
    EXPECT_EQ(successOf(first), 1);
    EXPECT_EQ(successOf(second), 1);
    // One more while frozen is answered at once.
    freezeRequest(localContext(557));
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryFreezeReply"))), 1);
    EXPECT_EQ(mpoWarden->moRepository.holders(), 3u);

    thawRequest(localContext(555));
    thawRequest(localContext(556));
    EXPECT_FALSE(atHub().contains(QStringLiteral("ChildMgrThawRequest")));
    thawRequest(localContext(557));
    take(QStringLiteral("ChildMgrThawRequest"));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMThawing);
    play(child(QStringLiteral("Repository")), QStringLiteral("ChildMgrThawReply"), success(true));
    play(child(QStringLiteral("CatalogStore")), QStringLiteral("ChildMgrThawReply"), success(true));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMRunning);
    EXPECT_FALSE(QFile::exists(marker()));
    for (unsigned id : {555u, 556u, 557u}) {
        TestHub::Received const reply = take(QStringLiteral("NodeMgrRepositoryThawReply"));
        EXPECT_EQ(reply.destination, localContext(id));
        EXPECT_EQ(successOf(reply), 1);
    }
    // A thaw with nothing frozen is answered without "Success".
    thawRequest(localContext(555));
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryThawReply"))), -1);
}

// The repository never reports ready here. The request is refused at once with "Success" false
// instead of waiting for the child, and the state stays CMRunning.
TEST_F(RepositoryMgrTest, ChildNotRunningRefusesTheFreeze)
{
    make();
    play(router(), QStringLiteral("HubRtrProcessReadyPost"), address(child(QStringLiteral("CatalogStore")), true));
    freezeRequest(localContext(555));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMRunning);
    TestHub::Received const reply = take(QStringLiteral("NodeMgrRepositoryFreezeReply"));
    EXPECT_EQ(reply.destination, localContext(555));
    EXPECT_EQ(successOf(reply), 0);
    // No child was asked to freeze.
    for (TestHub::Received const& seen : mtSeen)
        EXPECT_NE(seen.name, QStringLiteral("ChildMgrFreezeRequest"));
    EXPECT_FALSE(QFile::exists(marker()));
}

TEST_F(RepositoryMgrTest, RequestsTakenTogetherShareOneFreeze)
{
    make();
    childrenReady();
    // The second request comes before the child manager took up the freeze
    // the first one asked for.
    Quarn::Msg::requeue({Quarn::Msg(Quarn::Authorization(), localContext(555), self(),
                                    QStringLiteral("NodeMgrRepositoryFreezeRequest"), emptyList()),
                         Quarn::Msg(Quarn::Authorization(), localContext(556), self(),
                                    QStringLiteral("NodeMgrRepositoryFreezeRequest"), emptyList())});
    // Both queued requests are taken up here, before a child has replied. A second freeze started
    // by the later request would upset the single pair of child replies played next.
    Quarn::Msg::wait(0);
    play(child(QStringLiteral("CatalogStore")), QStringLiteral("ChildMgrFreezeReply"), success(true));
    play(child(QStringLiteral("Repository")), QStringLiteral("ChildMgrFreezeReply"), success(true));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMFrozen);
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryFreezeReply"))), 1);
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryFreezeReply"))), 1);
    EXPECT_EQ(mpoWarden->moRepository.holders(), 2u);
}

// A freeze holds for both children or for neither. When the repository refuses, the catalogue
// store, already frozen, has to be thawed before the manager is back at CMRunning.
TEST_F(RepositoryMgrTest, ChildThatCannotFreezeThawsTheOtherAndFailsTheRequest)
{
    make();
    childrenReady();
    freezeRequest(localContext(555));
    take(QStringLiteral("ChildMgrFreezeRequest"));
    play(child(QStringLiteral("CatalogStore")), QStringLiteral("ChildMgrFreezeReply"), success(true));
    play(child(QStringLiteral("Repository")), QStringLiteral("ChildMgrFreezeReply"), success(false));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMThawing);
    // Just this one thaw reply is played: the repository never froze, so nothing is awaited from
    // it.
    play(child(QStringLiteral("CatalogStore")), QStringLiteral("ChildMgrThawReply"), success(true));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMRunning);
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryFreezeReply"))), 0);
    EXPECT_FALSE(QFile::exists(marker()));
}

TEST_F(RepositoryMgrTest, RequesterThatEndedIsNotAnsweredAndHoldsNothing)
{
    make();
    childrenReady();
    freezeRequest(localContext(555));
    // The requester exits between its request and the children's replies. The freeze already under
    // way still runs to its end and is undone only then.
    play(router(), QStringLiteral("HubRtrProcessExitedPost"), address(localContext(555), false));
    freezeChildren();
    // Nobody holds the freeze: it is thawed at once.
    take(QStringLiteral("ChildMgrThawRequest"));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMThawing);
    EXPECT_FALSE(atHub().contains(QStringLiteral("NodeMgrRepositoryFreezeReply")));
    EXPECT_EQ(mpoWarden->moRepository.holders(), 0u);
    // Once the thaw has begun a thaw request is in the wrong state.
    thawRequest(localContext(556));
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryThawReply"))), -1);
    play(child(QStringLiteral("Repository")), QStringLiteral("ChildMgrThawReply"), success(true));
    play(child(QStringLiteral("CatalogStore")), QStringLiteral("ChildMgrThawReply"), success(true));
    EXPECT_EQ(mpoWarden->state(), ChildManager::CMRunning);
    EXPECT_FALSE(QFile::exists(marker()));
}

TEST_F(RepositoryMgrTest, MarkerFoundAtStartFlagsTheRepositoryStateFiles)
{
    QString const runtime = Quarn::FixedPath::runtime();
    // "flags" is the value expected after the start. Bit 2 is added and the others are kept: 0
    // becomes 2, 1 becomes 3, and 2 stays 2. The mirror file keeps its 0, as only names that begin
    // with "repository-" are touched.
    struct File {
        char const* name;
        QByteArray bytes;
        quint32 flags;
    } const files[] = {{"repository-1", header(0), 2},
                       {"repository-2", header(1), 3},
                       {"repository-3", header(2), 2},
                       {"mirror-1", header(0), 0}};
    // A version-0 file is upgraded when opened, so it is flagged too; one that
    // cannot be read as a state file is removed.
    QByteArray const old = header(0, 0) + QByteArray("owner block");
    // 24 + 11 = 35 bytes, less than the 40 of a header, whereas the version-0 file has a whole
    // header and 51 bytes.
    QByteArray const unreadable = QByteArray(24, '\0') + QByteArray("owner block");
    for (auto const& [name, bytes] : {std::pair{"repository-old", old}, std::pair{"repository-short", unreadable}}) {
        QFile out(runtime + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    for (File const& file : files) {
        QFile out(runtime + QLatin1Char('/') + QLatin1String(file.name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes + QByteArray("owner block"));
    }
    // An empty file is enough, since its presence is the signal. The temporary QFile closes at the
    // end of the statement, so the marker is there before make() looks for it.
    QFile(marker()).open(QIODevice::WriteOnly);
    make();
    // The start uses the marker up, so a further start does not flag the files again.
    EXPECT_FALSE(QFile::exists(marker()));
    for (File const& file : files) {
        QString const path = runtime + QLatin1Char('/') + QLatin1String(file.name);
        QByteArray const bytes = readFile(path);
        SCOPED_TRACE(file.name);
        EXPECT_EQ(flagsOf(path), file.flags);
        // Everything but the flags is as it was.
        EXPECT_EQ(bytes.size(), file.bytes.size() + 11);
        // Comparing bytes 0 to 19 and those from 24 on leaves out just the four flag bytes. The 11
        // in the size check is the length of "owner block".
        EXPECT_EQ(bytes.left(20), file.bytes.left(20));
        EXPECT_EQ(bytes.mid(24), (file.bytes + QByteArray("owner block")).mid(24));
    }
    QString const upgraded = runtime + QStringLiteral("/repository-old");
    EXPECT_EQ(qFromLittleEndian<quint32>(readFile(upgraded).constData() + 16), 1u);
    EXPECT_EQ(flagsOf(upgraded), 2u);
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/repository-short")));
}

TEST_F(RepositoryMgrTest, StopRemovesTheMarkerAndTheHandlers)
{
    make();
    childrenReady();
    freezeRequest(localContext(555));
    freezeChildren();
    take(QStringLiteral("NodeMgrRepositoryFreezeReply"));
    ASSERT_TRUE(QFile::exists(marker()));
    // Stopped while 555 still holds the freeze: the marker goes although no thaw took place, and
    // later requests meet no handler.
    mpoWarden->moRepository.stop();
    EXPECT_FALSE(QFile::exists(marker()));
    freezeRequest(localContext(556));
    EXPECT_FALSE(atHub().contains(QStringLiteral("NodeMgrRepositoryFreezeReply")));
}

TEST_F(RepositoryMgrTest, WithoutARepositoryEveryRequestIsAnswered)
{
    // SetUp has already read the variables, so FixedPath is reset and initialized once more.
    // Lacking the catalogue store alone is enough to have no repository and no children, even
    // though the repository directory exists.
    qunsetenv("QUARN_CATALOG_STORE");
    Quarn::FixedPath::reset();
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    make();
    EXPECT_FALSE(mpoWarden->moRepository.hasRepository());
    EXPECT_EQ(mpoWarden->childCount(), 0u);
    freezeRequest(localContext(555));
    // Answered without "Success", so a requester is not left waiting for a freeze that cannot
    // come.
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryFreezeReply"))), -1);
    thawRequest(localContext(555));
    EXPECT_EQ(successOf(take(QStringLiteral("NodeMgrRepositoryThawReply"))), -1);
}

TEST(StateFile, FlagsAreSetAndClearedInPlace)
{
    QTemporaryDir directory;
    QString const path = directory.filePath(QStringLiteral("repository-x"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(header(1) + "target");
    // Closed first, so that the written bytes are in the file when StateFile opens it.
    out.close();
    StateFile file(path);
    ASSERT_TRUE(file.open(Quarn::RawFile::eReadOnly));
    EXPECT_EQ(file.flags(), 1u);
    // The file was opened for reading only, yet the change reaches the disk. From 1, setting
    // RESTORED gives 1 + 2 = 3, and clearing RESYNC_REQUIRED then leaves 2.
    EXPECT_TRUE(file.flag(StateFile::RESTORED, true));
    EXPECT_EQ(flagsOf(path), 3u);
    EXPECT_TRUE(file.flag(StateFile::RESYNC_REQUIRED, false));
    EXPECT_EQ(flagsOf(path), 2u);
    EXPECT_EQ(readFile(path).mid(40), QByteArray("target"));

    StateFile missing(directory.filePath(QStringLiteral("none")));
    // Setting a flag on a file that does not exist fails and must not create one.
    EXPECT_FALSE(missing.flag(StateFile::RESTORED, true));
    EXPECT_FALSE(QFile::exists(directory.filePath(QStringLiteral("none"))));
}
