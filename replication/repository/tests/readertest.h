#ifndef REPLICATION_REPOSITORY_TESTS_READERTEST_H
#define REPLICATION_REPOSITORY_TESTS_READERTEST_H

// What the reader tests share: the repository in-process against a real
// hub, the stand-in catalogue store and the test as node manager, and a
// RepBrowser client on the test's context that sends each request and waits
// for its reply. Each test runs in a process of its own (this program
// again), since the process's timer thread stays with the first hub.

#include "replication/repository/tests/repositorytest.h"

#include "replication/common/repbrowser.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace ReaderTest {

using namespace RepositoryTest;

char const CHILD_MODE[] = "QUARN_READER_CHILD";

// A value of a list item; found (when given) says whether it was there.
template <typename T> T valueOf(Quarn::XmlList const& list, QString const& key, bool* found = nullptr)
{
    T value{};
    bool const ok = list.get(value, key);
    if (found != nullptr)
        *found = ok;
    return value;
}


// A flag of a list item, `otherwise` when it is not there.
inline bool flagOf(Quarn::XmlList const& list, QString const& key, bool otherwise)
{
    bool value = otherwise;
    return list.get(value, key) ? value : otherwise;
}

inline void runIsolated(char const* suite, char const* test)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, suite, test, 20 * WAIT_MS));
}

inline bool childMode()
{
    return !qgetenv(CHILD_MODE).isEmpty();
}

// The repository in-process against a real hub, with the log keeper and
// the stand-in catalogue store; set up only in the child process that runs
// the test (elsewhere the test is skipped). A test replaces the store layer
// by overriding installHooks and removeHooks, which run before the hub
// starts and after everything has stopped.
class ReaderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!childMode())
            GTEST_SKIP();
        mbActive = true;
        installHooks();
        ASSERT_TRUE(mHub.start(true));
        ASSERT_TRUE(mLogKeeper.start()) << mLogKeeper.failure();
        ASSERT_TRUE(mCatalogStore.start(QStringLiteral(QUARN_CATALOGSTORE_HELPER)));
        ASSERT_TRUE(mCatalogStore.waitForLine(QStringLiteral("ready")));
    }

    void TearDown() override
    {
        if (!mbActive)
            return;
        mHub.stop();
        mRepository.join();
        mLogKeeper.join();
        mCatalogStore.kill();
        removeHooks();
    }

    virtual void installHooks() {}
    virtual void removeHooks() {}

    bool startRepository() { return mRepository.startAndWait(mLogKeeper); }

    void stopRepository() { mRepository.shutdown(); }

    bool mbActive = false;
    Hub mHub;
    LogKeeper mLogKeeper;
    Program mCatalogStore;
    InProcess mRepository;
};

// The browser and the waits of one client context.
class Client {
public:
    RepBrowser moBrowser;

    // Sends and waits for the reply of that name from the reader.
    Quarn::Msg ask(Quarn::Msg const& request, QString const& replyName = RepBrowser::OP_REPLY)
    {
        if (!request.send(true))
            return Quarn::Msg();
        return Quarn::Msg::wait(replyName, moBrowser.address(), WAIT_SECONDS);
    }

    bool waitReady() { return RepositoryTest::waitReady(moBrowser.address()); }

    bool connect() { return moBrowser.connected(ask(moBrowser.connectRequest(), RepBrowser::CONNECT_REPLY)); }

    // A request built from raw "Op" items.
    Quarn::Msg request(QList<Quarn::XmlList> const& items) const
    {
        Quarn::XmlList body = emptyList();
        for (Quarn::XmlList const& item : items)
            body.set(QStringLiteral("Op"), item, Quarn::XmlList::eSetCreate);
        return Quarn::Msg(moBrowser.address(), RepBrowser::OP_REQUEST, body);
    }

    static Quarn::XmlList op(int opcode)
    {
        Quarn::XmlList item = emptyList();
        item.set(QStringLiteral("Opcode"), opcode, Quarn::XmlList::eSetModify);
        return item;
    }
    static Quarn::XmlList withHandle(Quarn::XmlList item, QString const& key, FileHandle const& handle)
    {
        item.set(key, handle.toBytes(), Quarn::XmlList::eSetModify);
        return item;
    }
    static Quarn::XmlList putFh(FileHandle const& handle) { return withHandle(op(22), QStringLiteral("FileHandle"), handle); }
    static Quarn::XmlList lookup(QString const& name)
    {
        Quarn::XmlList item = op(15);
        item.set(QStringLiteral("Name"), name, Quarn::XmlList::eSetModify);
        return item;
    }

    // The "Op" items of a reply: (opcode, error) per item, -1 when absent.
    static QList<QPair<int, int>> results(Quarn::Msg const& reply)
    {
        QList<QPair<int, int>> found;
        for (Quarn::XmlListIterator it = reply.body().first(QStringLiteral("Op")); !it.isNull();
             it.next(QStringLiteral("Op"))) {
            Quarn::XmlList const item = it.getXmlList();
            int code = -1;
            int error = -1;
            item.get(code, QStringLiteral("Opcode"));
            item.get(error, QStringLiteral("Error"));
            found.append(qMakePair(code, error));
        }
        return found;
    }

    static int replyError(Quarn::Msg const& reply) { return reply.get(QStringLiteral("ReplyError"), -1); }

    static Quarn::XmlList opOf(Quarn::Msg const& reply, int opcode)
    {
        for (Quarn::XmlListIterator it = reply.body().first(QStringLiteral("Op")); !it.isNull();
             it.next(QStringLiteral("Op"))) {
            Quarn::XmlList const item = it.getXmlList();
            int code = -1;
            if (item.get(code, QStringLiteral("Opcode")) && code == opcode)
                return item;
        }
        return emptyList();
    }

    static int rawSize(Quarn::Msg const& reply)
    {
        return reply.rawData() ? static_cast<int>(reply.rawData()->size()) : -1;
    }

    // The current handle, through GETFH.
    FileHandle current()
    {
        Quarn::Msg const reply = ask(request({op(10)}));
        return FileHandle::fromBytes(valueOf<QByteArray>(opOf(reply, 10), QStringLiteral("FileHandle")));
    }

    // Every entry of a directory, one per page.
    bool listOnePerPage(QList<RepBrowser::EntryS>& entries, FileHandle const& directory, FileHandle const& snapshot,
                        int* pages = nullptr)
    {
        bool more = false;
        if (!moBrowser.readdir(more, entries, ask(moBrowser.readDirRequest(directory, snapshot, true, true, 1))))
            return false;
        int count = 1;
        while (more) {
            if (!moBrowser.readdir(more, entries, ask(moBrowser.readDirNextRequest())))
                return false;
            ++count;
            if (count > 10000)
                return false;
        }
        if (pages != nullptr)
            *pages = count;
        return true;
    }

    // The whole "Data" stream of an object, in reads of `chunk` bytes.
    bool readAll(QByteArray& data, FileHandle const& handle, FileHandle const& snapshot, unsigned chunk = 65536)
    {
        data.clear();
        if (!moBrowser.open(ask(moBrowser.openRequest(handle, snapshot))))
            return false;
        if (!moBrowser.open(ask(moBrowser.openStreamRequest(QStringLiteral("Data")))))
            return false;
        for (;;) {
            bool end = false;
            boost::shared_ptr<Quarn::Buffer> bytes;
            if (!moBrowser.read(end, bytes, ask(moBrowser.readRequest(static_cast<std::uint64_t>(data.size()), chunk))))
                return false;
            data.append(bytes->data(), static_cast<int>(bytes->size()));
            if (end)
                break;
            if (bytes->size() == 0)
                return false;
        }
        return moBrowser.closed(ask(moBrowser.closeRequest()));
    }
};

} // namespace ReaderTest

#endif
