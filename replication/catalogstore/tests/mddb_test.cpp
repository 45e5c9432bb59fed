// The index client against real search servers: a multi-index server without
// -m (slow connections) and a version server with -m -c 1 (fast
// connections), on ports of the test's own, as the catalogue store runs them.
#include "replication/catalogstore/mddb.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/fakeserver.h"
#include "baselibrary/tests/lucenetest.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using QuarnTest::ServerProcess;
using Command = Quarn::LuceneComm::Command;
using Reply = Quarn::LuceneComm::Reply;

namespace {

// The catalogue-store directory of the tests (a node has one only beside a
// repository), set before the home is made.
class CatalogDirectory {
public:
    CatalogDirectory()
    {
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(moDir.filePath(QStringLiteral("catalog"))));
        qputenv("QUARN_REPOSITORY", QFile::encodeName(moDir.filePath(QStringLiteral("repository"))));
    }
    // The body runs before moDir is destroyed, so both variables are out of the environment by the
    // time the directory they point into is removed.
    ~CatalogDirectory()
    {
        qunsetenv("QUARN_CATALOG_STORE");
        qunsetenv("QUARN_REPOSITORY");
    }

private:
    QTemporaryDir moDir;
};

// The servers and the attached context, made once for the program.
struct ServersS {
    // Must stay the first member. Members are built in declaration order and destroyed in reverse,
    // so the two variables are set before `attached` is made and are unset only after the servers
    // and the thread are gone.
    CatalogDirectory catalog;
    QuarnTest::AttachedThread attached;
    // Declared ahead of the servers so that it outlives them: the multi server is started with its
    // trace in this directory.
    QTemporaryDir traceDir;
    ServerProcess multi;
    ServerProcess version;
    // Turns true only when both servers run, the configuration is written and both index
    // selections were accepted. Any earlier exit from the suite's set-up leaves it false, and
    // SetUp then skips the tests.
    bool ready = false;
};

// Null outside the MdDbTest suite, and null within it too when no server is available. The suite
// makes it once because starting two servers for each test would be slow.
std::unique_ptr<ServersS> gServers;

// Each call makes a new condition, so no two clients of a test share one.
boost::shared_ptr<Quarn::MsgCondition> condition() { return boost::make_shared<Quarn::MsgCondition>(); }

// The configuration file with the given keys (numbers and texts).
bool writeConfig(QList<QPair<QString, QString>> const& texts, QList<QPair<QString, unsigned int>> const& numbers)
{
    // The old file goes first so that no key of an earlier call carries over: each call states the
    // complete set, and whatever it leaves out falls back to its default. The result is ignored
    // because on the first call there is nothing to remove.
    QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/catalogstore.cfg"));
    Quarn::ConfigLocal config(MdDbIndexConfig::CONFIG_FILE);
    for (auto const& text : texts)
        config.set(text.first, text.second, Quarn::XmlList::eSetModify);
    for (auto const& number : numbers)
        config.set(number.first, number.second, Quarn::XmlList::eSetModify);
    return config.save();
}

// The tests of this fixture share one pair of servers and one version index, which is not emptied
// between them. Each test therefore writes under object ids of its own ("page+/", "queued",
// "probed+/"), and a new test must do the same or its counts will include another's records.
class MdDbTest : public ::testing::Test {
protected:
    // The steps depend on each other: the servers must run before their ports can go into the
    // configuration, the configuration gives the index directory, and the index must be created
    // before the fast server can open it for writing. A step that fails returns early with `ready`
    // still false, so the tests are skipped rather than failed.
    static void SetUpTestSuite()
    {
        if (!ServerProcess::available())
            return;
        gServers = std::make_unique<ServersS>();
        ServersS& servers = *gServers;
        if (!servers.attached.isValid() || !QDir().mkpath(Quarn::FixedPath::config()) ||
            !QDir().mkpath(Quarn::FixedPath::catalogStoreSaves()))
            return;
        // Both servers get the same root because they work on the same index directories: what the
        // version server writes is what the multi server reads.
        servers.multi.roots({Quarn::FixedPath::catalogStoreSaves()});
        servers.version.roots({Quarn::FixedPath::catalogStoreSaves()});
        // The multi server's trace is what tracedCommands counts. The version server is given no
        // trace directory, so commands sent by fast clients never appear in those counts.
        if (!servers.multi.start({QStringLiteral("-l"), QStringLiteral("VERBOSE"), QStringLiteral("-t"),
                                  servers.traceDir.path()}) ||
            !servers.version.start({QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("1")}))
            return;
        if (!writeConfig({}, {{QStringLiteral("MultiPort"), servers.multi.port()},
                              {QStringLiteral("VersionPort"), servers.version.port()}}))
            return;
        // The store's start-up: the index is created through the slow server.
        MdDbIndexConfig const config;
        // This connection and `keeper` below are local to the set-up: they prepare the index and
        // are gone before the first test makes its clients.
        Quarn::LuceneComm opener;
        QuarnTest::TestWait wait;
        Command create;
        create.addIndexList(QStringLiteral("C"), {config.firstIndex(eMultiVersionDb)});
        // A true indexSelect is not taken as enough: lastStatus is checked as well, since the
        // server can answer a command and still turn it down.
        servers.ready = opener.connect(wait, MdDbFields().fieldOptions(eMultiVersionDb), servers.multi.port(), false) &&
                        opener.indexSelect(wait, create, true) &&
                        opener.lastStatus() == Quarn::LuceneComm::eStatusSuccess && opener.indexClose(wait, true);
        // The fast server then keeps the directory's writer.
        Command write;
        write.addIndexList(QStringLiteral("WU"), {config.firstIndex(eVersionDb)});
        Quarn::LuceneComm keeper;
        // The old value of `ready` is tested first, so if creating the index failed the keeper
        // does not even connect.
        servers.ready = servers.ready &&
                        keeper.connect(wait, MdDbFields().fieldOptions(eVersionDb), servers.version.port(), false) &&
                        keeper.indexSelect(wait, write, true) &&
                        keeper.lastStatus() == Quarn::LuceneComm::eStatusSuccess && keeper.indexClose(wait, true);
    }

    // Dropped here, while the program is still running, rather than with the other globals at
    // exit, so the servers and the environment variables do not reach past this suite.
    static void TearDownTestSuite() { gServers.reset(); }

    // A skip raised in SetUp keeps the test body from running, which is why the tests use gServers
    // without checking it.
    void SetUp() override
    {
        if (!gServers || !gServers->ready)
            GTEST_SKIP() << "No Java or no search server in this build";
    }

    // A version record of object `id` in store 1, event sequence `sequence`.
    static Command versionRecord(QString const& id, unsigned long long sequence, QString const& name)
    {
        // The options of the version kind give each field added below its index code.
        Command record(MdDbFields().fieldOptions(eVersionDb));
        record.addField(QStringLiteral("RecordType"), static_cast<unsigned int>(MdDbFields::eVersion), QString());
        record.addField(QStringLiteral("StoreId"), 1u, QString());
        record.addField(QStringLiteral("ObjId"), id, QString());
        record.addField(QStringLiteral("EventSeqNum"), sequence, QString());
        // Ten times the sequence, so the family id tells which version a lookup found: sequence 70
        // gives family 700.
        record.addField(QStringLiteral("FamilyId"), sequence * 10, QString());
        record.addField(QStringLiteral("FileLocation"), QStringLiteral("/data/dir"), QString());
        record.addField(QStringLiteral("FileName"), name, QString());
        record.addField(QStringLiteral("FileLocationElements"), QStringLiteral("/data/dir"), QString());
        return record;
    }

    // The records of object `id`, read through the slow connection.
    static unsigned int countObject(MdDb& slow, QString const& id)
    {
        Command query;
        query.addField(QStringLiteral("ObjId"), id, QString());
        Reply reply;
        // A failed search counts as 0, the same as no match. A caller that polls simply tries
        // again, and one that expects a number fails on it.
        if (!slow.searchCommand(reply, query, true))
            return 0;
        // Closing after each count makes the next one open the index anew, so it sees what was
        // committed in between. The polling for "seen-by-period" depends on this.
        slow.closeIndex();
        return reply.matches();
    }

    // How many commands of the code the multi server's trace shows.
    static int tracedCommands(QString const& code)
    {
        // The server's port is part of the log's name.
        QFile trace(gServers->traceDir.filePath(QStringLiteral("searchserver-%1.log").arg(gServers->multi.port())));
        // A log that cannot be opened counts as 0 commands, so a caller may start polling before
        // the server has written anything.
        if (!trace.open(QIODevice::ReadOnly))
            return 0;
        // The space after the code ends the match, so a longer code that begins with the same
        // letters is not counted.
        return static_cast<int>(trace.readAll().count(("Command " + code + " ").toUtf8()));
    }
};

} // namespace

TEST(MdDbIndexConfig, KindsPortsDirectoriesAndModes)
{
    // This test brings its own directory and home instead of using gServers. The directory comes
    // first, for the same reason as in ServersS.
    CatalogDirectory catalog;
    QuarnTest::HubEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    ASSERT_FALSE(Quarn::FixedPath::catalogStoreSaves().isEmpty());
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    QString const saves = Quarn::FixedPath::catalogStoreSaves() + QLatin1Char('/');
    {
        // Defaults without a file.
        MdDbIndexConfig const config;
        // Rows 0 and 8 are kinds the configuration does not know: port 0, no directory and slow
        // mode. The fast and the slow kind of an index share a directory but not a port, which is
        // how one server writes what another reads.
        struct {
            unsigned int kind;
            unsigned int port;
            QStringList indexes;
            bool slow;
        } const table[] = {
            {0, 0, {}, true},
            {eSnapshotDb, 30309, {saves + QStringLiteral("SnapshotIndex/")}, false},
            {eMultiSnapshotDb, 30306, {saves + QStringLiteral("SnapshotIndex/")}, true},
            {eVersionDb, 30308, {saves + QStringLiteral("VersionIndex/")}, false},
            {eMultiVersionDb, 30306, {saves + QStringLiteral("VersionIndex/")}, true},
            {eMultiDb, 30306, {saves + QStringLiteral("VersionIndex/"), saves + QStringLiteral("SnapshotIndex/")}, true},
            {eFastRetentionDb, 30310, {saves + QStringLiteral("RetentionIndex/")}, false},
            {eSlowRetentionDb, 30311, {saves + QStringLiteral("RetentionIndex/")}, true},
            {8, 0, {}, true},
        };
        for (auto const& row : table) {
            EXPECT_EQ(config.port(row.kind), row.port) << row.kind;
            EXPECT_EQ(config.indexes(row.kind), row.indexes) << row.kind;
            // value(0) gives an empty string for an empty list, so the unknown kinds are expected
            // to have an empty first index. For eMultiDb, which has two, it is the version index.
            EXPECT_EQ(config.firstIndex(row.kind), row.indexes.value(0)) << row.kind;
            EXPECT_EQ(config.isSlow(row.kind), row.slow) << row.kind;
            unsigned int port = 99;
            // A successful lookup must replace the list, not append to it, so this entry has to be
            // gone when the row is compared.
            QStringList indexes{QStringLiteral("untouched")};
            EXPECT_EQ(config.lookup(row.kind, port, indexes), row.port != 0) << row.kind;
            if (row.port != 0)
                EXPECT_EQ(indexes, row.indexes);
        }
    }
    // Only three keys are set, to show that they act independently. "Versions" becomes the
    // directory saves + "Versions/", MultiPort moves both multi kinds checked below, and the
    // version server keeps its default port 30308 although its directory has changed.
    ASSERT_TRUE(writeConfig({{QStringLiteral("VersionIndex"), QStringLiteral("Versions")}},
                            {{QStringLiteral("MultiPort"), 40001u}, {QStringLiteral("SlowRetentionPort"), 40002u}}));
    MdDbIndexConfig const config;
    EXPECT_EQ(config.port(eMultiDb), 40001u);
    EXPECT_EQ(config.port(eMultiVersionDb), 40001u);
    EXPECT_EQ(config.port(eSlowRetentionDb), 40002u);
    EXPECT_EQ(config.port(eVersionDb), 30308u);
    EXPECT_EQ(config.indexes(eMultiDb),
              (QStringList{saves + QStringLiteral("Versions/"), saves + QStringLiteral("SnapshotIndex/")}));

    // An unknown kind connects nothing and holds no condition.
    QuarnTest::TestHub hub(QuarnTest::HubEnvironment::SECRET);
    MdDb db;
    EXPECT_FALSE(db.indexAndPort(condition(), config, 0));
    EXPECT_FALSE(db.indexAndPort(condition(), config, 8));
    EXPECT_FALSE(db.isConnected());
    // Without a connection each of these calls answers with false or zero, so a caller need not
    // check isConnected before it tries.
    Reply reply;
    EXPECT_FALSE(db.searchCommand(reply, Command(), true));
    EXPECT_EQ(db.searchResultsLeft(reply), 0u);
    EXPECT_FALSE(db.releaseIndex());
}

// The levels fold in pairs: 1 and 2 give 6, 3 and 4 give 4. The values just outside that range, 0
// and 5, both give 8.
TEST(MdDbIndexConfig, ServerTraceLevels)
{
    EXPECT_EQ(MdDb::serverTraceLevel(0), 8);
    EXPECT_EQ(MdDb::serverTraceLevel(5), 8);
    EXPECT_EQ(MdDb::serverTraceLevel(1), 6);
    EXPECT_EQ(MdDb::serverTraceLevel(2), 6);
    EXPECT_EQ(MdDb::serverTraceLevel(3), 4);
    EXPECT_EQ(MdDb::serverTraceLevel(4), 4);
}

TEST_F(MdDbTest, AddSearchInPagesAndDeleteByQuery)
{
    MdDbIndexConfig const config;
    MdDb fast(condition(), config, eVersionDb);
    ASSERT_TRUE(fast.isConnected());
    EXPECT_TRUE(fast.isFast());
    MdDb slow(condition(), config, eMultiVersionDb);
    ASSERT_TRUE(slow.isConnected());
    EXPECT_FALSE(slow.isFast());
    // The ids contain the plus, slash and equals signs found in Base64 object ids, so the query
    // has to take them literally. The sequences run from 1000 to 1249, which fixes the order of
    // the sorted search below.
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(fast.addCommand(versionRecord(QStringLiteral("page+/%1==").arg(i), 1000 + i,
                                                  QStringLiteral("f%1").arg(i))));
    // Needed before the slow client searches: until a commit, or the server's own period, the adds
    // are not visible to a reader of the index.
    fast.commit();

    Command query;
    // With the option P the text is matched as a prefix, so "page+/" finds all of "page+/0==" to
    // "page+/249==".
    query.addField(QStringLiteral("ObjId"), QStringLiteral("page+/"), QStringLiteral("P"));
    // Sorting by sequence is what makes the first result predictable: sequence 1000 belongs to
    // "page+/0==" and file name "f0".
    query.addSort(QStringLiteral("EventSeqNum"), QString());
    query.resultsPerPage(100);
    query.addReturn(QStringList{QStringLiteral("ObjId"), QStringLiteral("FileName"),
                                QStringLiteral("FileLocationElements")});
    Reply reply;
    ASSERT_TRUE(slow.searchCommand(reply, query, true));
    EXPECT_EQ(reply.matches(), 250u);
    QList<Reply> results;
    QList<qsizetype> pages;
    // The reply keeps the position in the search from one call to the next, and each call appends
    // one page to `results`. With 250 matches at 100 a page, 250, 150 and 50 are left before the
    // three calls, and then 0 ends the loop.
    while (slow.searchResultsLeft(reply) > 0) {
        qsizetype const before = results.size();
        ASSERT_TRUE(slow.searchResultList(results, reply, true));
        pages.append(results.size() - before);
    }
    // The index stays open across the pages and is closed only once the last one is in.
    slow.closeIndex();
    EXPECT_EQ(pages, (QList<qsizetype>{100, 100, 50}));
    ASSERT_EQ(results.size(), 250);
    Quarn::XmlList xml;
    xml.clear();
    // The last argument says whether the list is kept: after true it still holds its 250 replies,
    // after the later call with false it is empty.
    MdDb::resultsToXml(xml, results, QStringLiteral("Result"), true);
    EXPECT_EQ(results.size(), 250);
    Quarn::XmlList first;
    first.clear();
    ASSERT_TRUE(xml.get(first, QStringLiteral("Result")));
    QString value;
    EXPECT_TRUE(first.get(value, QStringLiteral("ObjId")));
    EXPECT_EQ(value, QStringLiteral("page+/0=="));
    EXPECT_TRUE(first.get(value, QStringLiteral("FileName")));
    EXPECT_EQ(value, QStringLiteral("f0"));
    // Searchable, never returned.
    EXPECT_FALSE(first.get(value, QStringLiteral("FileLocationElements")));
    MdDb::resultsToXml(xml, results, QStringLiteral("Result"), false);
    EXPECT_TRUE(results.isEmpty());

    Command doomed;
    doomed.addField(QStringLiteral("ObjId"), QStringLiteral("page+/"), QStringLiteral("P"));
    ASSERT_TRUE(fast.deleteCommand(doomed));
    fast.commit();
    // The same command serves as delete and as search, so nothing that the delete addressed can be
    // left over. A search without a match still succeeds; only its count is 0.
    ASSERT_TRUE(slow.searchCommand(reply, doomed, true));
    slow.closeIndex();
    EXPECT_EQ(reply.matches(), 0u);
}

TEST_F(MdDbTest, FastAddsReachSlowReadersByCommitOrPeriod)
{
    MdDbIndexConfig const config;
    MdDb fast(condition(), config, eVersionDb);
    MdDb slow(condition(), config, eMultiVersionDb);
    ASSERT_TRUE(fast.isConnected() && slow.isConnected());

    // Queued adds are matched to their replies by sequence number.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    // This form returns as soon as the add is queued and hands back its sequence number. Numbers
    // are given out per connection without gaps, and a no-op takes one as well: if the first add
    // gets n, the second gets n + 1 and the no-op n + 2.
    ASSERT_TRUE(fast.addCommand(first, versionRecord(QStringLiteral("seen-by-commit"), 1, QStringLiteral("a"))));
    ASSERT_TRUE(fast.addCommand(second, versionRecord(QStringLiteral("seen-by-commit"), 2, QStringLiteral("b"))));
    EXPECT_EQ(second, first + 1);
    std::uint64_t noop = 0;
    ASSERT_TRUE(fast.noop(noop));
    EXPECT_EQ(noop, second + 1);
    EXPECT_TRUE(fast.commit());
    EXPECT_EQ(countObject(slow, QStringLiteral("seen-by-commit")), 2u);

    // Without a commit the server's period publishes the add (-c 1).
    ASSERT_TRUE(fast.addCommand(first, versionRecord(QStringLiteral("seen-by-period"), 3, QStringLiteral("c"))));
    // Twenty seconds is a limit for a slow machine, not the expected wait: the loop ends at the
    // first count that is not 0. The last count is kept in `seen`, so a timeout shows up as 0 in
    // the check after it.
    QDeadlineTimer const deadline(20000);
    unsigned int seen = 0;
    while ((seen = countObject(slow, QStringLiteral("seen-by-period"))) == 0 && !deadline.hasExpired())
        continue;
    EXPECT_EQ(seen, 1u);

    // The slow connection queues nothing and commits nothing.
    EXPECT_FALSE(slow.addCommand(first, versionRecord(QStringLiteral("slow"), 4, QStringLiteral("d"))));
    EXPECT_FALSE(slow.deleteCommand(first, Command()));
    // A no-op is the exception here: it goes through on a slow connection too.
    EXPECT_TRUE(slow.noop(noop));
    EXPECT_FALSE(slow.commit());
}

TEST_F(MdDbTest, QueuedRepliesArriveInOrder)
{
    MdDbIndexConfig const config;
    MdDb fast(condition(), config, eVersionDb);
    ASSERT_TRUE(fast.isConnected());
    QList<std::uint64_t> sent;
    for (int i = 0; i < 5; ++i) {
        std::uint64_t sequence = 0;
        ASSERT_TRUE(fast.addCommand(sequence, versionRecord(QStringLiteral("queued"), 100 + i, QStringLiteral("q"))));
        sent.append(sequence);
    }
    // Replies of earlier commands (the connection's own) come first.
    QList<std::uint64_t> answered;
    Reply reply;
    // The size is tested before reply is called, so once all five answers are in the loop does not
    // ask for another reply that nobody will send.
    while (answered.size() < sent.size() && fast.reply(reply)) {
        if (reply.sequence() < sent.first())
            continue;
        EXPECT_EQ(reply.status(), Quarn::LuceneComm::eStatusSuccess);
        answered.append(reply.sequence());
    }
    EXPECT_EQ(answered, sent);
}

TEST_F(MdDbTest, PreviousObjectInfoFindsTheNewestVersion)
{
    MdDbIndexConfig const config;
    MdDb fast(condition(), config, eVersionDb);
    MdDb slow(condition(), config, eMultiVersionDb);
    ASSERT_TRUE(fast.isConnected() && slow.isConnected());
    // The newest version is written neither first nor last, so taking either end of the list would
    // fail. The numbers also tell numeric from text order: as text "9" sorts after "70", and the
    // lookup would then return 9 instead of 70.
    for (unsigned long long sequence : {5ull, 70ull, 9ull})
        ASSERT_TRUE(fast.addCommand(versionRecord(QStringLiteral("Obj+/prev=="), sequence,
                                                  QStringLiteral("v%1").arg(sequence))));
    Command resynced = versionRecord(QStringLiteral("Obj+/resynced=="), 3, QStringLiteral("r"));
    resynced.addField(QStringLiteral("VersionResynced"), true, QString());
    ASSERT_TRUE(fast.addCommand(resynced));
    // Built by hand because versionRecord always adds a FileName. This record has a location but
    // no name, so no full path can be made from it.
    Command nameless(MdDbFields().fieldOptions(eVersionDb));
    nameless.addField(QStringLiteral("RecordType"), static_cast<unsigned int>(MdDbFields::eVersion), QString());
    nameless.addField(QStringLiteral("StoreId"), 1u, QString());
    nameless.addField(QStringLiteral("ObjId"), QStringLiteral("Obj+/nameless=="), QString());
    nameless.addField(QStringLiteral("EventSeqNum"), 4ull, QString());
    nameless.addField(QStringLiteral("FamilyId"), 40ull, QString());
    nameless.addField(QStringLiteral("FileLocation"), QStringLiteral("/data"), QString());
    ASSERT_TRUE(fast.addCommand(nameless));
    fast.commit();

    for (MdDb* db : {&slow, &fast}) {
        std::uint64_t family = 0;
        std::uint64_t sequence = 0;
        // Starts as true so that the check for false below proves the call wrote it.
        bool wasResynced = true;
        QString path;
        ASSERT_TRUE(db->previousObjectInfo(family, wasResynced, sequence, path, 1, QStringLiteral("Obj+/prev==")));
        EXPECT_EQ(sequence, 70u);
        EXPECT_EQ(family, 700u);
        EXPECT_FALSE(wasResynced);
        EXPECT_EQ(path, QStringLiteral("/data/dir/v70"));
        // The flag as the client writes a boolean.
        ASSERT_TRUE(db->previousObjectInfo(family, wasResynced, sequence, path, 1, QStringLiteral("Obj+/resynced==")));
        EXPECT_TRUE(wasResynced);
        // Another store, another object, a record without its name: nothing.
        family = 1;
        path = QStringLiteral("kept");
        // A lookup that finds nothing must leave its outputs alone, so the values 1 and "kept" are
        // still there after three failed calls. The second call also shows that object ids are
        // compared with regard to case, as Base64 needs.
        EXPECT_FALSE(db->previousObjectInfo(family, wasResynced, sequence, path, 2, QStringLiteral("Obj+/prev==")));
        EXPECT_FALSE(db->previousObjectInfo(family, wasResynced, sequence, path, 1, QStringLiteral("Obj+/PREV==")));
        EXPECT_FALSE(db->previousObjectInfo(family, wasResynced, sequence, path, 1, QStringLiteral("Obj+/nameless==")));
        EXPECT_EQ(family, 1u);
        EXPECT_EQ(path, QStringLiteral("kept"));
    }
}

TEST_F(MdDbTest, OpenAndCloseOnlyInSlowMode)
{
    MdDbIndexConfig const config;
    MdDb slow(condition(), config, eMultiVersionDb);
    ASSERT_TRUE(slow.isConnected());
    Command query;
    query.addField(QStringLiteral("ObjId"), QStringLiteral("none"), QString());
    // The trace holds the commands of earlier tests too, so opens and closes are compared as
    // differences from these counts.
    int const opens = tracedCommands(QStringLiteral("IO"));
    int const closes = tracedCommands(QStringLiteral("IC"));
    Reply reply;
    ASSERT_TRUE(slow.searchCommand(reply, query, true));
    ASSERT_TRUE(slow.searchCommand(reply, query, false));
    slow.closeIndex();
    slow.closeIndex();
    // Serves as a marker: it is sent after the opens and closes on the same connection, so once TL
    // appears in the trace they are there as well and can be counted.
    EXPECT_TRUE(slow.traceLevel(3));
    // The second open closed the first; the second close found nothing open.
    QDeadlineTimer const deadline(10000);
    while (tracedCommands(QStringLiteral("TL")) == 0 && !deadline.hasExpired())
        continue;
    EXPECT_EQ(tracedCommands(QStringLiteral("IO")) - opens, 2);
    EXPECT_EQ(tracedCommands(QStringLiteral("IC")) - closes, 2);
    // An absolute count, not a difference: no test has brought the multi server to a commit, and a
    // slow client's commit sends it nothing.
    EXPECT_EQ(tracedCommands(QStringLiteral("CM")), 0);
    slow.commit();

    // A fast client sends neither, nor do its commits go to the multi server.
    MdDb fast(condition(), config, eVersionDb);
    ASSERT_TRUE(fast.searchCommand(reply, query, true));
    fast.closeIndex();
    EXPECT_TRUE(fast.releaseIndex());
    EXPECT_TRUE(fast.traceLevel(0));
    EXPECT_EQ(tracedCommands(QStringLiteral("IO")) - opens, 2);
    EXPECT_EQ(tracedCommands(QStringLiteral("IC")) - closes, 2);
}

TEST_F(MdDbTest, UnreachableServerLeavesNoCondition)
{
    // The file is written from scratch each time, so the ports of the running servers have to be
    // repeated here next to the new one. freePort gives a port where no server is expected to
    // listen.
    ASSERT_TRUE(writeConfig({}, {{QStringLiteral("MultiPort"), gServers->multi.port()},
                                 {QStringLiteral("VersionPort"), gServers->version.port()},
                                 {QStringLiteral("SnapshotPort"), QuarnTest::freePort()}}));
    MdDbIndexConfig const config;
    MdDb db(condition(), config, eSnapshotDb);
    EXPECT_FALSE(db.isConnected());
    std::uint64_t sequence = 0;
    EXPECT_FALSE(db.addCommand(Command()));
    EXPECT_FALSE(db.noop(sequence));
    // A failed attempt does not use the object up: the same client can then connect to the version
    // server. Only after a success does it turn down a further indexAndPort.
    MdDb later;
    EXPECT_FALSE(later.indexAndPort(condition(), config, eSnapshotDb));
    EXPECT_TRUE(later.indexAndPort(condition(), config, eVersionDb));
    EXPECT_FALSE(later.indexAndPort(condition(), config, eVersionDb)) << "a connection is never re-aimed";
    EXPECT_EQ(later.port(), gServers->version.port());
}

// A fast client's writes go to the index it selected as it connected,
// whatever another client of the version server selects: a read-only
// selection of the version index (a diagnostic, a probe) left open, made
// before and after the client connected, turns none of them away.
TEST_F(MdDbTest, AnotherClientsReadOnlySelectionTurnsNoWriteAway)
{
    MdDbIndexConfig const config;
    // `before` has its index selected when the probe makes its own selection, while `after`
    // connects with the probe's selection already open, so both orders are covered. The probe is
    // left open until the test ends.
    MdDb before(condition(), config, eVersionDb);
    ASSERT_TRUE(before.isValid());
    Quarn::LuceneComm probe;
    QuarnTest::TestWait wait;
    ASSERT_TRUE(probe.connect(wait, MdDbFields().fieldOptions(eVersionDb), gServers->version.port(), false));
    Command readOnly;
    readOnly.addIndexList(QStringLiteral("S"), {config.firstIndex(eVersionDb)});
    ASSERT_TRUE(probe.indexSelect(wait, readOnly, true));
    ASSERT_EQ(probe.lastStatus(), Quarn::LuceneComm::eStatusSuccess);
    MdDb after(condition(), config, eVersionDb);
    ASSERT_TRUE(after.isValid());
    MdDb slow(condition(), config, eMultiVersionDb);
    ASSERT_TRUE(slow.isValid());

    // One counter runs through both clients so that no two records share an event sequence: 5001
    // to 5011 for the first, 5012 to 5022 for the second.
    int sequence = 5000;
    for (MdDb* fast : {&before, &after}) {
        QString const object = fast == &before ? QStringLiteral("probed+/before==") : QStringLiteral("probed+/after==");
        for (int i = 0; i < 10; ++i) {
            std::uint64_t queued = 0;
            ASSERT_TRUE(fast->addCommand(queued, versionRecord(object, ++sequence, QStringLiteral("q%1").arg(i))));
        }
        // The ten adds above are only queued, and a refusal of one of them would show in
        // takeRefused or in the commit. This one waits for its answer, so both ways of writing are
        // tried; together they make the 11 records counted below.
        ASSERT_TRUE(fast->addCommand(versionRecord(object, ++sequence, QStringLiteral("waited"))));
        EXPECT_TRUE(fast->commit());
        EXPECT_TRUE(fast->takeRefused().isEmpty());
        EXPECT_TRUE(fast->isValid());
        EXPECT_EQ(countObject(slow, object), 11u);
    }
}

// A write the server could not carry out (a refusal other than of a
// malformed command) leaves the client lost until it connects again, so that
// its caller writes again rather than giving the write up: a waited add or
// delete, a queued one whose refusal a later wait saw, a commit. A malformed
// write, which any server would refuse again, leaves it as it was.
TEST_F(MdDbTest, AWriteTheServerCouldNotCarryOutLeavesTheClientLost)
{
    // Atomic because the server's handler reads it while the test body changes it.
    std::atomic<bool> commitRefused{false};
    QuarnTest::FakeServer fake([&commitRefused](QByteArray const& command) -> QByteArray {
        // Every command is answered with success unless its text carries one of the marker words;
        // then the status T is replaced by FE or FM. A commit carries no field to hold a marker,
        // so it is refused by the flag, and only commands that start with CM( look at it.
        QByteArray reply = QuarnTest::success(command);
        bool const unwritable = command.contains("\"unwritable\"") || (command.startsWith("CM(") && commitRefused);
        if (unwritable)
            reply.replace("St(\"T\")", "St(\"FE\",\"no index of the selection is open for writing\")");
        if (command.contains("\"malformed\""))
            reply.replace("St(\"T\")", "St(\"FM\",\"bad field options\")");
        return reply;
    });
    ASSERT_TRUE(fake.tokenWritten());
    // The snapshot server is the stand-in until the test ends.
    std::unique_ptr<ServersS, void (*)(ServersS*)> const restore(gServers.get(), [](ServersS* servers) {
        // The pointer owns nothing: gServers keeps the object, and this deleter only writes the
        // configuration back. That way the fake server's port is gone from it on every way out of
        // the test, a failed ASSERT included.
        writeConfig({}, {{QStringLiteral("MultiPort"), servers->multi.port()},
                         {QStringLiteral("VersionPort"), servers->version.port()}});
    });
    ASSERT_TRUE(writeConfig({}, {{QStringLiteral("MultiPort"), gServers->multi.port()},
                                 {QStringLiteral("VersionPort"), gServers->version.port()},
                                 {QStringLiteral("SnapshotPort"), fake.port()}}));
    MdDbIndexConfig const config;
    MdDb fast;
    auto const reconnect = [&] {
        // A connected client turns down another indexAndPort, so the old connection has to be
        // dropped first.
        fast.disconnect();
        return fast.indexAndPort(condition(), config, eSnapshotDb) && fast.isValid();
    };
    ASSERT_TRUE(reconnect());
    // The fast client selected its index for writing as it connected.
    QList<QByteArray> const commands = fake.waitFor(4);
    // Sequence numbers start at 1, so the command at index 3 carries number 4. Without four
    // commands the access below would run past the list.
    ASSERT_GE(commands.size(), 4);
    EXPECT_EQ(commands[3], "IO(Seq(\"4\"),In(BW,\"" + config.firstIndex(eSnapshotDb).toUtf8() + "\"));");

    // The name goes into the command as PolicyName, where the fake server's handler looks for its
    // markers.
    auto const record = [](char const* name) {
        Command add(MdDbFields().fieldOptions(eSnapshotDb));
        add.addField(QStringLiteral("PolicyName"), QString::fromLatin1(name), QString());
        return add;
    };
    std::uint64_t sequence = 0;
    std::uint64_t noop = 0;
    // Malformed, waited and queued: refused, the client as it was.
    EXPECT_FALSE(fast.addCommand(record("malformed")));
    EXPECT_TRUE(fast.isValid());
    // A queued add returns true even though it will be refused, because its answer has not been
    // read yet. Replies come in order, so once the no-op after it is answered the refusal is
    // known, and takeRefused names the add by its sequence.
    ASSERT_TRUE(fast.addCommand(sequence, record("malformed")));
    ASSERT_TRUE(fast.noop(noop));
    EXPECT_EQ(fast.takeRefused(), QList<std::uint64_t>{sequence});
    EXPECT_TRUE(fast.isValid());
    EXPECT_TRUE(fast.commit());

    // Not carried out: lost, each of them, until connected again. A queued
    // one counts once a commit or its caller has seen its refusal.
    ASSERT_TRUE(fast.addCommand(sequence, record("unwritable")));
    ASSERT_TRUE(fast.noop(noop));
    // The refusal has arrived but nobody has looked at it, so the client still counts as valid.
    // The commit below is accepted by the server, as commitRefused is false, and yet returns
    // false: it reports the queued add that was not carried out.
    EXPECT_TRUE(fast.isValid());
    EXPECT_FALSE(fast.commit());
    EXPECT_FALSE(fast.isValid());
    ASSERT_TRUE(reconnect());
    EXPECT_TRUE(fast.takeRefused().isEmpty()) << "a new connection starts without the refusals of the last";
    ASSERT_TRUE(fast.addCommand(sequence, record("unwritable")));
    ASSERT_TRUE(fast.noop(noop));
    // Here the caller sees the refusal itself, without a commit, and that alone makes the client
    // lost.
    EXPECT_EQ(fast.takeRefused(), QList<std::uint64_t>{sequence});
    EXPECT_FALSE(fast.isValid());
    ASSERT_TRUE(reconnect());
    EXPECT_FALSE(fast.addCommand(record("unwritable")));
    EXPECT_FALSE(fast.isValid());
    ASSERT_TRUE(reconnect());
    // The marker stands in the query of the delete, so the server refuses it in the same way as an
    // add.
    Command doomed(MdDbFields().fieldOptions(eSnapshotDb));
    doomed.addField(QStringLiteral("PolicyName"), QStringLiteral("unwritable"), QString());
    EXPECT_FALSE(fast.deleteCommand(doomed));
    EXPECT_FALSE(fast.isValid());
    ASSERT_TRUE(reconnect());
    // From here the commit itself is refused, with no write before it. Connecting still works
    // while the flag is set.
    commitRefused = true;
    EXPECT_FALSE(fast.commit());
    EXPECT_FALSE(fast.isValid());
    ASSERT_TRUE(reconnect());
    // startCommit only sends the command and so succeeds; the refusal comes with the answer, which
    // finishCommit reads.
    EXPECT_TRUE(fast.startCommit());
    EXPECT_FALSE(fast.finishCommit());
    EXPECT_FALSE(fast.isValid());
    commitRefused = false;
    ASSERT_TRUE(reconnect());
    // Shows that the client recovers completely after being lost so many times: once connected
    // again it writes and commits as at the start.
    EXPECT_TRUE(fast.addCommand(record("taken")));
    EXPECT_TRUE(fast.commit());
    EXPECT_TRUE(fast.isValid());
    fast.disconnect();
}
