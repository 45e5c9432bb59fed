// The search program: its clause checks, and the program as a real
// catalogue store starts it on a one-node suite whose master runs the real
// catalogue proxy; the test is the requestor on the master and searches
// records it put straight into the snapshot index, and stops a search whose
// agent the held index server keeps waiting.
#include "replication/catalogstore/search/searchmanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/results.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace CatalogStoreTest;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

// Each clause list is written by a real Command rather than by hand, so groupsClosed is checked
// against the text that clauseList() produces.
TEST(CatSearch, AClauseListMustCloseTheGroupsItOpens)
{
    // A fresh Command for each case keeps the clauses of one case out of the next.
    auto const command = [](std::function<void(Quarn::LuceneComm::Command&)> const& fill) {
        Quarn::LuceneComm::Command one;
        fill(one);
        return one.clauseList();
    };
    struct CaseS {
        QString clauses;
        bool closed;
    } const cases[] = {
        {QString(), true},
        {command([](auto& c) { c.addField(QStringLiteral("FileName"), QStringLiteral("a.txt"), QString()); }), true},
        {command([](auto& c) {
             // One group opened and closed around two alternatives: the close brings the list back
             // to no open group, so a clause added after it stands outside the group.
             c.shouldContainClauseList();
             c.addField(QStringLiteral("FileName"), QStringLiteral("a.txt"), QString());
             c.addField(QStringLiteral("FileName"), QStringLiteral("b.txt"), QString());
             c.endClauseList();
         }),
         true},
        // A group left open would take the machine clause in.
        {command([](auto& c) {
             c.shouldContainClauseList();
             c.addField(QStringLiteral("FileName"), QStringLiteral("a.txt"), QString());
         }),
         false},
        {command([](auto& c) {
             // One close and one open, so a bare count of both would balance. The order decides:
             // the close comes before any group is open, and the group opened after it stays open.
             c.endClauseList();
             c.mustContainClauseList();
         }),
         false},
        // Group words inside a value are text.
        {command([](auto& c) { c.addField(QStringLiteral("FileName"), QStringLiteral(",Expr(E)"), QString()); }),
         true},
        {command([](auto& c) {
             // The value holds a quote followed by a close word. If the check took that quote for
             // the end of the value, it would count the close, match it to the open "must not"
             // group and answer true. The expected answer is false, since the group is never
             // really closed.
             c.mustNotContainClauseList();
             c.addField(QStringLiteral("FileName"), QStringLiteral("x\",Expr(E)"), QString());
         }),
         false},
    };
    // The clause text is printed with a failure, since the cases have no names.
    for (CaseS const& one : cases)
        EXPECT_EQ(SearchAgent::groupsClosed(one.clauses), one.closed) << qPrintable(one.clauses);
}

TEST(CatSearch, TheMachineClauseIsAGroupOfItsOwn)
{
    Quarn::LuceneComm::Command command;
    command.addField(QStringLiteral("FileName"), QStringLiteral("a.txt"), QString());
    // Taken before the restriction is added, so the comparison below also shows that the existing
    // clauses are kept unchanged at the front.
    QString const before = command.clauseList();
    SearchAgent::restrictToMachine(command, QStringLiteral("other@0002"));
    // The expected clause comes from a separate Command, so the test fixes only the group around
    // the machine clause and not how addField writes a field.
    Quarn::LuceneComm::Command machine;
    machine.addField(QStringLiteral("Machine"), QStringLiteral("other@0002"), QString());
    EXPECT_EQ(command.clauseList(), before + QStringLiteral(",Expr(M)") + machine.clauseList() +
                                        QStringLiteral(",Expr(E)"));
    // The added group closes itself, so a list that passed groupsClosed before the restriction
    // still passes after it.
    EXPECT_TRUE(SearchAgent::groupsClosed(command.clauseList()));
}

namespace {

// What one reply said. The status starts at -1, which is none of the StatusE values, and records
// stays 0 when the reply has no raw data or its data cannot be unpacked.
struct PageS {
    int status = -1;
    unsigned hits = 0;
    int records = 0;
};

// A store on a one-node suite whose master (this node) runs the real
// catalogue proxy, with catsearch registered there.
bool startWithProxy(StoreNode& store)
{
    // Both services are added before the store starts. The function returns true only after the
    // registration entry has appeared, so a caller can send a search at once and find a handler
    // behind the proxy.
    store.node().addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
    store.node().addService(QStringLiteral("catsearch"), QStringLiteral(QUARN_CATSEARCH_PROGRAM), 0);
    return store.start(store.storeConfig()) &&
           store.waitForEntry(QStringLiteral("%1m has registered to handle search requests"));
}

// Born records of store 1 put straight into the snapshot index: `needles`
// named "needle.txt", then `hay` named "hay.txt".
bool addRecords(StoreNode& store, unsigned needles, unsigned hay)
{
    // Declared before the database connection and so destroyed after it. Every failure on the way
    // returns false before the commit.
    StoreIndexes indexes(store);
    if (!indexes.isValid())
        return false;
    MdDb db(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eSnapshotDb);
    if (!db.isConnected())
        return false;
    // One counter gives both the ids and the names: with 250 needles and 10 hay, obj1 to obj250
    // are "needle.txt" and obj251 to obj260 are "hay.txt". The ids start at obj1 on each call, so
    // a second call on the same store would use the same ids again.
    for (unsigned i = 1; i <= needles + hay; ++i) {
        MdDb::Command record(MdDbFields().fieldOptions(eSnapshotDb));
        record.addField(QStringLiteral("RecordType"), 4u, QString());
        record.addField(QStringLiteral("StoreId"), 1u, QString());
        record.addField(QStringLiteral("ObjId"), QStringLiteral("obj%1").arg(i), QString());
        record.addField(QStringLiteral("FileName"),
                        i <= needles ? QStringLiteral("needle.txt") : QStringLiteral("hay.txt"), QString());
        record.addField(QStringLiteral("Machine"), store.node().machine(), QString());
        if (!db.addCommand(record))
            return false;
    }
    // The records become visible to searches with the commit, so it has to come before the first
    // query.
    return db.commit();
}

// A requestor's search body: the records named `name`.
XmlList searchBody(QString const& name)
{
    // The query takes the field options of the multi-index database, while addRecords writes with
    // those of the snapshot index.
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
    query.addField(QStringLiteral("FileName"), name, QString());
    // Well above the 250 records that the tests look for, so the limit does not shorten the result
    // and the page counts depend on the page size alone.
    query.maximumResults(1000);
    query.addReturn();
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("command"), query.toXml(), XmlList::eSetModify);
    return body;
}

} // namespace

TEST(CatSearch, ANameSearchThroughTheProxyComesInPagesOfAHundred)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    ASSERT_TRUE(startWithProxy(store));
    ASSERT_TRUE(addRecords(store, 250, 10));
    NodeContext context(store.node());
    ASSERT_TRUE(context.isValid());
    // The cookie marks the search: the replies carry it back, and collect uses it to pick out its
    // own.
    auto const search = [&](QString const& name, QString const& cookie) {
        Msg request(MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
                    QStringLiteral("MetadataSearchReq"), searchBody(name));
        request.setCookie(cookie);
        return request.send(true);
    };
    // Gathers the pages of one search in the order they arrive. When the deadline passes first, it
    // returns the pages so far, and the size check on the result then fails instead of the test
    // hanging.
    auto const collect = [](QString const& cookie) {
        QList<PageS> pages;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Msg const reply = Msg::wait(QStringLiteral("MetadataSearchReply"), 1);
            // An empty wait and a reply to another search are both passed over, and the loop goes
            // on until the deadline.
            if (!reply.isValid() || reply.getCookie() != cookie)
                continue;
            PageS page;
            reply.body().get(page.status, QStringLiteral("status"));
            reply.body().get(page.hits, QStringLiteral("MetadataSearchHits"));
            Quarn::Results results;
            if (reply.rawData() && reply.rawData()->size() != 0 && results.unpack(reply.rawData()))
                page.records = static_cast<int>(results.resultCount());
            pages.append(page);
            // Status 2 means that more pages follow. Any other value ends the search, including 5
            // for a failure and the initial -1.
            if (page.status != 2)
                break;
        }
        return pages;
    };
    ASSERT_TRUE(search(QStringLiteral("needle.txt"), QStringLiteral("s1")));
    QList<PageS> const pages = collect(QStringLiteral("s1"));
    // 250 hits at 100 a page make pages of 100, 100 and 50. The first two have status 2 and the
    // last has status 6.
    ASSERT_EQ(pages.size(), 3);
    int const statuses[] = {2, 2, 6};
    int const sizes[] = {100, 100, 50};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i].status, statuses[i]) << i;
        EXPECT_EQ(pages[i].records, sizes[i]) << i;
        // The hit count is the total of the search and is the same on every page. It would be 260
        // if the ten hay records were matched too.
        EXPECT_EQ(pages[i].hits, 250u) << i;
    }
    // The master's own search is logged with its query.
    EXPECT_TRUE(store.waitForEntry(QStringLiteral("Search request received from main ui %1p")));

    // A forwarded search or stop that does not come from the proxy is
    // refused: its requestor address would decide the machine restriction.
    for (QString const& name : {QStringLiteral("CatalogProxySearch"), QStringLiteral("CatalogProxyStopSearch")}) {
        // The body has the same three entries as a search forwarded by the proxy, so what sets
        // this message apart is its sender.
        Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
        query.addField(QStringLiteral("FileName"), QStringLiteral("needle.txt"), QString());
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("command"), query.toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("RequestorId"), 77u, XmlList::eSetModify);
        body.set(QStringLiteral("RequestorAddr"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        ASSERT_TRUE(Msg(MsgAddress(SearchManager::CONTEXT_NAME, SearchManager::GROUP), name, body).send(true));
        // Waiting for each refusal by name makes sure that the program has dealt with the message
        // before the next one is sent and before the check for replies below.
        ASSERT_TRUE(waitForTrace(store, QStringLiteral("Refused '") + name + QLatin1Char('\'')));
    }
    // The requestor address in both messages is this context, and both refusals are already
    // traced, so a result would have come here.
    EXPECT_FALSE(Msg::wait(QStringLiteral("CatalogProxyResult"), 1).isValid());
}

namespace {

// A stand-in for the search program's main thread: it starts agents as the
// program does and is their requestor.
class AgentHost : public Quarn::ChildManager {
public:
    AgentHost() { initialize(CMRunning, eDoNotHonorHubShutdown); }
    ~AgentHost() override { release(); }

    // Runs an agent for a search from this context (as if through the
    // proxy), not from the master; the replies that reach the requestor.
    QList<Msg> run(Quarn::LuceneComm::Command const& query, std::uint32_t requestId)
    {
        // The entries that the proxy's forwarded search carries. The requestor address is this
        // context, which lets the agent's replies be collected below.
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("command"), query.toXml(), XmlList::eSetModify);
        body.set(QStringLiteral("RequestorId"), static_cast<unsigned>(requestId), XmlList::eSetModify);
        body.set(QStringLiteral("RequestorAddr"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        QList<Msg> replies;
        // The message is sent to this same context and received again, because the agent needs a
        // delivered message to reply to and not one that was just built. An empty list comes back
        // when this fails, and the callers' size checks catch it.
        if (!Msg(Quarn::Context::address(), QStringLiteral("CatalogProxySearch"), body).send(true))
            return replies;
        Msg const forwarded = Msg::wait(QStringLiteral("CatalogProxySearch"), 10);
        if (!forwarded.isValid())
            return replies;
        QString const name = QStringLiteral("mds-searchagent-test-%1").arg(requestId);
        // The last argument says that the requestor is not on the master, which makes the agent
        // check the groups and add the machine clause.
        auto const agent = boost::make_shared<SearchAgent>(forwarded, name, false);
        // The lambda holds its own shared pointer, so the agent lives as long as the thread's
        // function needs it.
        auto const thread = boost::make_shared<boost::thread>([agent] { (*agent)(); });
        addChild(boost::make_shared<SearchManager::AgentInfo>(requestId, thread, name));
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Msg const reply = Msg::wait(QStringLiteral("CatalogProxyResult"), 1);
            if (!reply.isValid())
                continue;
            replies.append(reply);
            int status = 0;
            reply.body().get(status, QStringLiteral("status"));
            // The bit with value 4 marks a last reply: 2 & 4 is 0, so the loop goes on, while 6
            // (110 in binary), 5 (101) and 68 (1000100) all have it set.
            if ((status & 4) != 0 || status == 5)
                break;
        }
        // The agent's thread has ended before run returns, also when the deadline has passed, so
        // two runs on one host never overlap.
        thread->join();
        return replies;
    }
};

} // namespace

TEST(CatSearch, ARequestorOffTheMasterSeesOnlyItsMachineAndMustCloseItsGroups)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("%1s has started")));
    {
        // The block closes the database connection and the index access before the test takes its
        // own context and starts agents.
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        MdDb db(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eSnapshotDb);
        ASSERT_TRUE(db.isConnected());
        for (unsigned i = 1; i <= 5; ++i) {
            MdDb::Command record(MdDbFields().fieldOptions(eSnapshotDb));
            record.addField(QStringLiteral("RecordType"), 4u, QString());
            record.addField(QStringLiteral("StoreId"), 1u, QString());
            record.addField(QStringLiteral("ObjId"), QStringLiteral("own%1").arg(i), QString());
            record.addField(QStringLiteral("FileName"), QStringLiteral("needle.txt"), QString());
            // Records 1 to 3 belong to this node and 4 and 5 to another machine, all with the same
            // file name, so only the machine clause can bring the hits from 5 down to 3.
            record.addField(QStringLiteral("Machine"),
                            i <= 3 ? store.node().machine() : QStringLiteral("other@0002"), QString());
            ASSERT_TRUE(db.addCommand(record));
        }
        db.commit();
    }
    NodeContext context(store.node());
    ASSERT_TRUE(context.isValid());
    // Declared after the context and so destroyed before it, since the host works in that context.
    AgentHost host;

    // Only the records of the requestor's machine.
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
    query.addField(QStringLiteral("FileName"), QStringLiteral("needle.txt"), QString());
    query.maximumResults(100);
    query.addReturn();
    QList<Msg> const found = host.run(query, 1);
    // Three records fit in one page of 100, so the first reply is also the last and has status 6.
    ASSERT_EQ(found.size(), 1);
    int status = 0;
    unsigned hits = 0;
    found[0].body().get(status, QStringLiteral("status"));
    found[0].body().get(hits, QStringLiteral("MetadataSearchHits"));
    EXPECT_EQ(status, 6);
    EXPECT_EQ(hits, 3u);
    Quarn::Results results;
    ASSERT_TRUE(found[0].rawData() && results.unpack(found[0].rawData()));
    EXPECT_EQ(results.resultCount(), 3u);

    // A group left open ("should contain" the other machine) is refused
    // before the machine clause could join it.
    Quarn::LuceneComm::Command open(MdDbFields().fieldOptions(eMultiDb));
    // Without the refusal, the machine clause would be appended inside the open "should contain"
    // group and become one more alternative beside "other@0002", and no longer a condition that
    // each record must meet.
    open.addField(QStringLiteral("FileName"), QStringLiteral("needle.txt"), QString());
    open.shouldContainClauseList();
    open.addField(QStringLiteral("Machine"), QStringLiteral("other@0002"), QString());
    open.maximumResults(100);
    open.addReturn();
    QList<Msg> const refused = host.run(open, 2);
    ASSERT_EQ(refused.size(), 1);
    // Cleared so that the value checked below comes from this reply and not from the search
    // before.
    status = 0;
    refused[0].body().get(status, QStringLiteral("status"));
    EXPECT_EQ(status, 5);
    // A refused search reports no hit count at all, not even zero.
    EXPECT_FALSE(refused[0].body().get(hits, QStringLiteral("MetadataSearchHits")));
}

namespace {

// The lines of the search agents' trace files that hold `text`.
int agentTrace(StoreNode& store, char const* text)
{
    // Adds up every occurrence of the text over all agents' files. A missing directory or a file
    // that cannot be opened adds nothing, so this can be polled before the first agent has written
    // its trace.
    int count = 0;
    QDir const directory(store.node().home() + QStringLiteral("/runtime/trace"));
    for (QString const& name : directory.entryList({QStringLiteral("mds-searchagent-*.tra")}, QDir::Files)) {
        QFile file(directory.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            count += static_cast<int>(file.readAll().count(text));
    }
    return count;
}

// The condition is tested before the deadline, so it is tried at least once, and a change during
// the last 50 ms sleep still counts.
bool waitUntil(std::function<bool()> const& done)
{
    QDeadlineTimer const deadline(WAIT_MS);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Whether a requestor helper's line is `message` with `cookie`.
bool isReply(QString const& line, QString const& message, QString const& cookie)
{
    // The words are "got", the message name, one that is not looked at, and the cookie. value()
    // gives an empty string past the end, so a short line such as "got X" simply does not match
    // "s1".
    QStringList const words = line.split(QLatin1Char(' '));
    return words.value(0) == QLatin1String("got") && words.value(1) == message && words.value(3) == cookie;
}

} // namespace

TEST(CatSearch, AStoppedSearchEndsItsAgentEvenWhileTheServerKeepsItWaiting)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    ASSERT_TRUE(startWithProxy(store));
    ASSERT_TRUE(addRecords(store, 250, 0));
    // Exactly one process must be found on the store's first port, since the signals below go to
    // its process id.
    QList<ServerS> const servers = serverProcessesOn({store.ports()[0]});
    ASSERT_EQ(servers.size(), 1);
    pid_t const server = static_cast<pid_t>(servers[0].pid);
    // The multi-index server is held: an agent that connects to it waits
    // for its answer until the agent is stopped. It runs again whatever
    // becomes of the test.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // Used as a scope guard: it owns no memory, and its deleter only sends SIGCONT. Being declared
    // after the store, it runs first, also when an ASSERT leaves the test early, so the server is
    // running again when the store is torn down. A second SIGCONT to a running process changes
    // nothing.
    std::unique_ptr<pid_t const, void (*)(pid_t const*)> const resume(&server,
                                                                      [](pid_t const* pid) { ::kill(*pid, SIGCONT); });
    HubLineProgram requestor;
    ASSERT_TRUE(attachHelper(store, requestor, {QStringLiteral("--ready")}));
    // The body travels as hex so that it is a single word on the helper's command line.
    QString const search = QString::fromLatin1(searchBody(QStringLiteral("needle.txt")).toBinary().toHex());
    requestor.command(QStringLiteral("send - CatalogProxy CatalogStore MetadataSearchReq s1 ") + search);
    // The stop must meet an agent that is already running. Sent earlier, it could arrive before
    // there was an agent to shut down.
    ASSERT_TRUE(waitUntil([&] { return agentTrace(store, "Search agent linked, request id") == 1; }));

    // The requestor's stop ends the request at once, and the agent gives up
    // its wait on the held server.
    requestor.command(QStringLiteral("send - CatalogProxy CatalogStore MetadataStopSearchReq s1 -"));
    ASSERT_GE(requestor.waitFor(
                  [](QString const& line) {
                      return isReply(line, QStringLiteral("RequestorSearchFinished"), QStringLiteral("s1"));
                  },
                  WAIT_MS),
              0);
    // The server is still held during these three checks, so the agent can only have ended because
    // of the stop and not through an answer from the server.
    EXPECT_TRUE(waitForTrace(store, QStringLiteral("Sending shutdown to search agent, id")));
    EXPECT_TRUE(store.waitForEntry(QStringLiteral("Search agent failed to connect to database %1s")));
    EXPECT_TRUE(waitUntil([&] { return agentTrace(store, "Failed to connect to db") == 1; }));
    // Checked after the agent has traced its end, so no page of s1 can still be on its way from
    // it.
    for (QString const& line : requestor.lines())
        EXPECT_FALSE(isReply(line, QStringLiteral("MetadataSearchReply"), QStringLiteral("s1"))) << qPrintable(line);

    // With the server going again the program answers the next search in
    // full.
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    // The same query under a new cookie, so lines left from s1 cannot be taken for its replies.
    requestor.command(QStringLiteral("send - CatalogProxy CatalogStore MetadataSearchReq s2 ") + search);
    ASSERT_GE(requestor.waitFor(
                  [](QString const& line) {
                      return isReply(line, QStringLiteral("RequestorSearchFinished"), QStringLiteral("s2"));
                  },
                  WAIT_MS),
              0);
    // Counted once the finish message has arrived: the 250 records again make three pages, which
    // shows that the stopped search left nothing behind that shortens the next one.
    int pages = 0;
    for (QString const& line : requestor.lines())
        pages += isReply(line, QStringLiteral("MetadataSearchReply"), QStringLiteral("s2")) ? 1 : 0;
    EXPECT_EQ(pages, 3);
}
