// The connection against the real search server, started by each test.
#include "baselibrary/lucenecomm.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/tests/lucenetest.h"
#include "platform/filenames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

using Quarn::LuceneComm;
using QuarnTest::ServerProcess;
using QuarnTest::TestWait;
using Command = Quarn::LuceneComm::Command;
using FieldOptions = Quarn::LuceneComm::FieldOptions;
using Reply = Quarn::LuceneComm::Reply;

namespace {

// Runs a search server process in nearly every test, talks to it through LuceneComm or a raw
// socket, and compares what comes back with values computed from the same formulas that made the
// records. The usual path is: start the server, connect, select an index for writing, add records,
// close the selection to commit them, select the index again for searching, then query. Fast
// connections commit explicitly instead of closing. The helpers here build records, run a search
// to its last page and turn replies into string lists that compare with one expectation. The
// raw-socket tests check statuses, sequence numbers and bytes that LuceneComm would hide.
constexpr int kRecords = 250;
constexpr qint64 kFirstDate = 1600000000;
constexpr qint64 kDay = 86400;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body; inside a helper function it would end the helper and the test would run on. The
// do/while makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT_SERVER()                                                                    \
    do {                                                                                         \
        if (!ServerProcess::available())                                                         \
            GTEST_SKIP() << "No Java or no search server in this build";                        \
    } while (0)

// The connection and the commands are built from the same options, so that a field is encoded
// alike when it is stored and when it is searched. "Title" has no entry here although buildIndex
// writes it and the group query searches it. A change to a field's string changes what the tests
// below must expect of that field.
FieldOptions recordOptions()
{
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("Id"), QStringLiteral("A1V1"));
    options.add(QStringLiteral("Date"), QStringLiteral("A1V3"));
    options.add(QStringLiteral("Name"), QStringLiteral("A4"));
    options.add(QStringLiteral("Dir"), QStringLiteral("A8"));
    options.add(QStringLiteral("Path"), QStringLiteral("A6"));
    options.add(QStringLiteral("Size"), QStringLiteral("A1V2N"));
    options.add(QStringLiteral("Flag"), QStringLiteral("V5"));
    return options;
}

// The number is filled to three digits, so names sort as their numbers do up to 999 and a prefix
// selects a decade: "file24" covers file240 to file249, while record 24 is "file024" and stays
// out.
QString nameOf(int i) { return QStringLiteral("file%1").arg(i, 3, 10, QLatin1Char('0')); }

// One record per day, in UTC so that the result does not depend on the machine's time zone. A
// range from dateOf(10) to dateOf(19) therefore holds ten records. The product is computed in 64
// bits because kDay is a qint64.
QDateTime dateOf(int i) { return QDateTime::fromSecsSinceEpoch(kFirstDate + i * kDay, Qt::UTC); }

// The mode is passed on as it is given, so callers may use the LuceneComm constants or a literal
// such as "WU" or "ST2". One command selects one index here; the writer test builds its two-index
// selection by hand.
Command indexCommand(QString const& mode, QString const& index)
{
    Command command(recordOptions());
    command.addIndexList(mode, {index});
    return command;
}

// Selects a new index at `index` on the connection, to be written.
void createIndex(LuceneComm& comm, TestWait& wait, FieldOptions const& options, QString const& index)
{
    // The options are a parameter because several tests declare fields of their own. The
    // assertions end this helper and not the test that calls it, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    Command select(options);
    select.addIndexList(LuceneComm::OPEN_CREATE, {index});
    // The return value tells whether the exchange worked, and the status tells what the server
    // decided; a refused open still returns true. Both are checked wherever a later step depends
    // on the selection. With true as the last argument the status can be read right after the
    // call; a call made with false leaves the reply to commandReply.
    ASSERT_TRUE(comm.indexSelect(wait, select, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
}

// Creates the index with `count` records through a slow connection; the
// records are queued and committed by the close.
void buildIndex(LuceneComm& comm, TestWait& wait, QString const& index, int count)
{
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    // The later expectations rest on these formulas. Record 13, for example, has Name "file013",
    // Dir "Dir3", Path "/data/dir3/file013.txt", Size 13000, Flag false and Title "Report number
    // 13 of the day". Changing a modulus or a factor here changes the ids that the query test
    // expects.
    for (int i = 0; i < count; ++i) {
        Command add(recordOptions());
        ASSERT_TRUE(add.addField(QStringLiteral("Id"), static_cast<unsigned int>(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Date"), dateOf(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Name"), nameOf(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Dir"), QStringLiteral("Dir%1").arg(i % 5), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Path"),
                                 QStringLiteral("/data/dir%1/%2.txt").arg(i % 5).arg(nameOf(i)), QString()));
        // The cast comes before the multiplication, so the product is 64-bit and the 64-bit
        // overload of addField is chosen. The unsigned cast of "Id" above picks its overload in
        // the same way.
        ASSERT_TRUE(add.addField(QStringLiteral("Size"), static_cast<unsigned long long>(i) * 1000, QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Flag"), i % 2 == 0, QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Title"), QStringLiteral("Report number %1 of the day").arg(i),
                                 QString()));
        ASSERT_TRUE(comm.indexAddQueued(wait, add));
    }
    // The adds were queued without looking at a status for each one. The noop gives a status to
    // check after them and before the close that commits, so trouble while adding shows here and
    // not as a wrong count in a later search.
    ASSERT_TRUE(comm.indexNoop(wait));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
}

// Runs the search and takes every page; the pages' sizes go to `pages`.
QList<Reply> searchAll(LuceneComm& comm, TestWait& wait, Command const& query, bool onDemand,
                       QList<int>* pages = nullptr, unsigned int* matches = nullptr)
{
    // A search has two stages: one reply that carries the status and the number of matches, then
    // pages of match replies taken until nothing is left. This list collects the pages in the
    // order they arrive, so callers can compare it with a sorted expectation.
    QList<Reply> results;
    if (!comm.indexSearch(wait, query))
        return results;
    Reply reply;
    // A reply that arrives may still carry a refusal, so both are tested. Value 1 of the status
    // clause is the server's explanatory text. Tests that expect a refusal must not come through
    // here, because this records a failure; they call indexSearch and commandReply themselves.
    if (!comm.commandReply(wait, reply) || reply.status() != LuceneComm::eStatusSuccess) {
        ADD_FAILURE() << "search failed: " << reply.clauseValue(LuceneComm::eClauseStatus, 1).toStdString();
        return results;
    }
    // This is the count the server reports, not the number of replies returned: a search limited
    // to 120 results over 250 records still gives 250 here. It is written only after a successful
    // reply, so a caller's starting value survives a failed search.
    if (matches != nullptr)
        *matches = reply.matches();
    // One round takes one page; 250 matches at 100 per page need three rounds. The limit of 1000
    // rounds ends the loop even if the remaining count never falls, so such an error shows as a
    // failed comparison and not as a hanging test.
    for (int round = 0; round < 1000 && comm.searchResultsLeft(wait, reply) > 0; ++round) {
        qsizetype const before = results.size();
        if (!comm.searchResultList(wait, results, reply, onDemand))
            break;
        // The page size is the growth of the shared list, because searchResultList appends to it.
        // A page that fails leaves the loop before this point and is not recorded.
        if (pages != nullptr)
            pages->append(static_cast<int>(results.size() - before));
    }
    return results;
}

QStringList valuesOf(QList<Reply> const& replies, QString const& field)
{
    // A reply without the field contributes "<missing>" and is not dropped. The list therefore
    // keeps one entry per reply, in reply order, and a missing field shows at its own position in
    // the failed comparison.
    QStringList values;
    for (Reply const& reply : replies) {
        bool found = true;
        QString const value = reply.field(&found, field);
        values.append(found ? value : QStringLiteral("<missing>"));
    }
    return values;
}

QStringList ids(std::initializer_list<int> list)
{
    // The "Id" field comes back in its padded text form, so expected ids are padded by the same
    // function the client offers. Plain decimals would not match.
    QStringList out;
    for (int i : list)
        out.append(Command::padInt32(i));
    return out;
}

QStringList idRange(int from, int to, int step = 1)
{
    // Both ends belong to the range, and the sign of the step chooses the direction: idRange(19,
    // 10, -1) gives 19 down to 10. If the end already lies past the start in that direction the
    // list is empty. The step must not be zero, since the loop would then not advance.
    QStringList out;
    for (int i = from; step > 0 ? i <= to : i >= to; i += step)
        out.append(Command::padInt32(i));
    return out;
}

} // namespace

TEST(LuceneServer, AddCommitAndPageOnDemand)
{
    // The records are written, the index is reopened for searching, and one search is then paged
    // by hand. Unlike searchAll, this looks at the remaining count after each call and makes one
    // call more than there are pages.
    SKIP_WITHOUT_SERVER();
    // Locals are destroyed in reverse order: the connection first, then the server process, and
    // the directory last. The directory has to be declared before the server so that its files
    // outlive the process working in them.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, recordOptions(), server.port(), false));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    QString const index = dir.filePath(QStringLiteral("records/"));
    buildIndex(comm, wait, index, kRecords);

    // The close in buildIndex ended the writing selection, so the index is selected again, now for
    // searching. Without a selection of its own a connection's searches are refused.
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));
    Command query(recordOptions());
    // A clause list that is opened must be ended before the command is sent; the server refuses a
    // command whose lists are left open, as the malformed-command test shows.
    query.mustContainClauseList();
    query.addAll(QStringLiteral("Id"), QString());
    query.endClauseList();
    // The padded ids have equal length, so their text order is their number order. The loop
    // further down relies on this when it expects result i to be record i.
    query.addSort(QStringLiteral("Id"), QString());
    query.resultsPerPage(100);
    query.addReturn(QStringList{QStringLiteral("Id"), QStringLiteral("Name")});
    ASSERT_TRUE(comm.indexSearch(wait, query));
    Reply reply;
    ASSERT_TRUE(comm.commandReply(wait, reply));
    EXPECT_EQ(reply.response(), LuceneComm::eResponseIndexSearch);
    EXPECT_EQ(reply.status(), LuceneComm::eStatusSuccess);
    EXPECT_EQ(reply.matches(), static_cast<unsigned int>(kRecords));

    QList<Reply> results;
    QList<unsigned int> left;
    QList<qsizetype> sizes;
    // Three pages hold the 250 records. The fourth call checks the end: with nothing left it still
    // returns true, adds no result and leaves the remaining count at 0.
    for (int call = 0; call < 4; ++call) {
        qsizetype const before = results.size();
        EXPECT_TRUE(comm.searchResultList(wait, results, reply, true));
        sizes.append(results.size() - before);
        left.append(comm.searchResultsLeft(wait, reply));
    }
    EXPECT_EQ(sizes, (QList<qsizetype>{100, 100, 50, 0}));
    EXPECT_EQ(left, (QList<unsigned int>{150, 50, 0, 0}));
    ASSERT_EQ(results.size(), kRecords);
    for (int i = 0; i < kRecords; ++i) {
        bool found = true;
        EXPECT_EQ(results[i].response(), LuceneComm::eResponseSearchMatch);
        EXPECT_EQ(results[i].field(&found, QStringLiteral("Id")), Command::padInt32(i));
        EXPECT_EQ(results[i].field(&found, QStringLiteral("Name")), nameOf(i));
        // Just the two fields named in addReturn come back, although the record was stored with
        // eight.
        EXPECT_EQ(results[i].fieldCount(), 2u);
        EXPECT_TRUE(found);
    }

    // The same page packs into a result table as the console reads it.
    Quarn::PackBuffer packed;
    Quarn::Results::pack(packed, results.mid(0, 100));
    Quarn::UnpackBuffer reader;
    reader.fromRawData(packed.extentWithoutSize());
    Quarn::Results table;
    ASSERT_TRUE(table.unpack(reader));
    ASSERT_EQ(table.resultCount(), 100u);
    bool ok = true;
    // Row 42 of the unpacked table is record 42, "file042", so packing and unpacking have kept the
    // order of the rows as well as their number.
    EXPECT_EQ(table.resultList()[42].value(&ok, QStringLiteral("Name")), nameOf(42));

    // The close ends the selection, and disconnect with true also tells the server to quit. The
    // process must then end by itself within 30 seconds.
    EXPECT_TRUE(comm.indexClose(wait, true));
    comm.disconnect(true);
    EXPECT_TRUE(server.waitForExit(30000));
}

// Two servers told to quit one after the other and waited for after: each
// ends on its own command, before anything waits for its connection.
TEST(LuceneServer, ServersToldToQuitTogetherEndWithoutWaitingForEachOther)
{
    SKIP_WITHOUT_SERVER();
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess first;
    ServerProcess second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    TestWait wait;
    LuceneComm one;
    LuceneComm two;
    ASSERT_TRUE(one.connect(wait, recordOptions(), first.port(), false));
    ASSERT_TRUE(two.connect(wait, recordOptions(), second.port(), false));
    // Sending the quit and waiting for the connection to end are separate steps here. Both quits
    // go out before either wait; a single disconnect call per server would finish the first before
    // the second was told anything.
    one.sendDisconnect(true);
    two.sendDisconnect(true);
    // The server told last is waited for first. If its exit depended on the first connection being
    // waited for, this would time out, because awaitDisconnect has not been called for either
    // connection yet.
    EXPECT_TRUE(second.waitForExit(30000)) << "the second server did not act on its quit";
    EXPECT_TRUE(first.waitForExit(30000)) << "the first server did not act on its quit";
    one.awaitDisconnect();
    two.awaitDisconnect();
    EXPECT_FALSE(one.validConnection());
    EXPECT_FALSE(two.validConnection());
}

TEST(LuceneServer, QueriesRangesSortsAndLimits)
{
    // One index of 250 records serves all the queries below, each compared with ids worked out
    // from the formulas in buildIndex. The deletion stands last because it changes the index that
    // the other queries count on.
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, recordOptions(), server.port(), false));
    QString const index = dir.filePath(QStringLiteral("records"));
    buildIndex(comm, wait, index, kRecords);
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));

    // Each query starts from a new command, so clauses of one cannot leak into the next. Only "Id"
    // is asked for, since the ids are enough to tell which records were found and in what order.
    auto query = [] {
        Command command(recordOptions());
        command.resultsPerPage(100);
        command.addReturn(QStringLiteral("Id"));
        return command;
    };

    // A range on the padded date, sorted by id in reverse.
    Command dates = query();
    // Both bounds belong to the range, so days 10 to 19 give ten records. The reversed sort makes
    // the expected list run from 19 down to 10.
    ASSERT_TRUE(dates.addRange(QStringLiteral("Date"), dateOf(10), dateOf(19), QString()));
    ASSERT_TRUE(dates.addSort(QStringLiteral("Id"), LuceneComm::SORT_REVERSE));
    EXPECT_EQ(valuesOf(searchAll(comm, wait, dates, true), QStringLiteral("Id")), idRange(19, 10, -1));

    // A range on a numeric field, and on a padded number given as text.
    Command sizes = query();
    // Size is 1000 times the record number, so 5000 to 9000 selects records 5 to 9, both ends
    // included. The ull suffixes choose the 64-bit overload.
    ASSERT_TRUE(sizes.addRange(QStringLiteral("Size"), 5000ull, 9000ull, QString()));
    sizes.addSort(QStringLiteral("Size"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, sizes, true), QStringLiteral("Id")), idRange(5, 9));
    Command padded = query();
    // addRange encodes the bound for the field, so the short text "245" is compared as the padded
    // id; copyRange, used in later tests, sends the text as given. The empty upper bound leaves
    // the range open, and record 249 is the last one there is.
    ASSERT_TRUE(padded.addRange(QStringLiteral("Id"), "245", "", QString()));
    padded.addSort(QStringLiteral("Id"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, padded, true), QStringLiteral("Id")), idRange(245, 249));

    // A range of a text field's values as its analyser keeps them, open
    // above; a range whose bounds are crossed finds nothing.
    Command dirRange = query();
    // The stored values are "Dir0" to "Dir4" and the bound is written "DIR3". It still finds Dir3
    // and Dir4, so case does not count in the range. These are the records with i % 5 of 3 or 4,
    // 100 in all.
    ASSERT_TRUE(dirRange.addRange(QStringLiteral("Dir"), "DIR3", "", QString()));
    dirRange.addSort(QStringLiteral("Id"), QString());
    QStringList upper;
    for (int i = 0; i < kRecords; ++i)
        if (i % 5 >= 3)
            upper.append(Command::padInt32(i));
    EXPECT_EQ(valuesOf(searchAll(comm, wait, dirRange, true), QStringLiteral("Id")), upper);
    Command crossed = query();
    ASSERT_TRUE(crossed.addRange(QStringLiteral("Dir"), "dir3", "dir1", QString()));
    EXPECT_TRUE(searchAll(comm, wait, crossed, true).isEmpty());

    // Sorted by a numeric field in reverse, at most 120: pages of 100 and 20, asked for at once.
    Command limited = query();
    limited.addAll(QStringLiteral("Size"), QString());
    limited.addSort(QStringLiteral("Size"), LuceneComm::SORT_REVERSE);
    // The limit cuts the results and not the reported matches: 250 match, 120 are returned. In
    // descending order of size these are records 249 to 130.
    limited.maximumResults(120);
    QList<int> pages;
    unsigned int matches = 0;
    QList<Reply> const top = searchAll(comm, wait, limited, false, &pages, &matches);
    EXPECT_EQ(matches, static_cast<unsigned int>(kRecords));
    EXPECT_EQ(pages, (QList<int>{100, 20}));
    EXPECT_EQ(valuesOf(top, QStringLiteral("Id")), idRange(249, 130, -1));

    // A path phrase, a name prefix, a boolean, a lower-cased whole value.
    Command path = query();
    // The path is given from the middle. It must match whole elements next to each other: record
    // 13 has 13 % 5 = 3 and so lies in "dir3" under the name "file013.txt".
    path.addField(QStringLiteral("Path"), QStringLiteral("dir3/file013.txt"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, path, true), QStringLiteral("Id")), ids({13}));
    Command prefix = query();
    // The clauses all have to hold. The prefix leaves records 240 to 249, the true flag keeps the
    // even ones, and "DIR1", matched without regard to case, keeps those with i % 5 = 1, which are
    // 241 and 246. Only 246 passes all three.
    prefix.addField(QStringLiteral("Name"), QStringLiteral("file24"), QStringLiteral("P"));
    prefix.addField(QStringLiteral("Flag"), true, QString());
    prefix.addField(QStringLiteral("Dir"), QStringLiteral("DIR1"), QString());
    prefix.addSort(QStringLiteral("Name"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, prefix, true), QStringLiteral("Id")), ids({246}));

    // Groups: any of two titles, but not the one with id 7.
    Command groups = query();
    // The outer list holds two inner ones, and each endClauseList closes the innermost list still
    // open, so three ends are needed. The title phrases find records 7 and 8; "number 7" does not
    // find 70, because the phrase is matched by whole words. The excluded id then removes 7.
    groups.mustContainClauseList();
    groups.shouldContainClauseList();
    groups.addField(QStringLiteral("Title"), QStringLiteral("report number 7"), QString());
    groups.addField(QStringLiteral("Title"), QStringLiteral("Number 8 OF"), QString());
    groups.endClauseList();
    groups.mustNotContainClauseList();
    groups.addField(QStringLiteral("Id"), 7u, QString());
    groups.endClauseList();
    groups.endClauseList();
    EXPECT_EQ(valuesOf(searchAll(comm, wait, groups, true), QStringLiteral("Id")), ids({8}));

    // Distinct directories.
    Command distinct(recordOptions());
    // The query helper is not used here because it already returns "Id", and rows that contain the
    // id would all be distinct. With "Dir" alone the 250 records fall into five rows, and the
    // reported number of matches counts those rows.
    distinct.resultsPerPage(100);
    distinct.addField(QStringLiteral("Path"), QStringLiteral("data"), QString());
    distinct.returnOptions(QStringLiteral("D"));
    distinct.addReturn(QStringLiteral("Dir"));
    distinct.addSort(QStringLiteral("Dir"), QString());
    QList<Reply> const dirs = searchAll(comm, wait, distinct, true, nullptr, &matches);
    EXPECT_EQ(matches, 5u);
    EXPECT_EQ(dirs.size(), 5);

    // Delete by query, then the index holds the rest.
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_WRITE, index), true));
    Command doomed(recordOptions());
    doomed.addRange(QStringLiteral("Id"), 0u, 99u, QString());
    ASSERT_TRUE(comm.indexDeleteQuery(wait, doomed, true));
    EXPECT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));
    Command count(recordOptions());
    count.addAll(QStringLiteral("Id"), QString());
    // The returned replies are ignored; the reported number of matches is what counts here.
    searchAll(comm, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 150u);
}

TEST(LuceneServer, FastConnectionsWorkOnTheOpenIndex)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    // Fast connections write through the writer the opener left open.
    ASSERT_TRUE(server.start({QStringLiteral("-m")}));
    TestWait wait;
    QString const index = dir.filePath(QStringLiteral("fast"));
    {
        // The block ends this connection before the fast one is made. What remains is the index on
        // disk and the writer that the server, started with -m, keeps after the close.
        LuceneComm opener;
        ASSERT_TRUE(opener.connect(wait, recordOptions(), server.port(), false));
        ASSERT_TRUE(opener.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
        ASSERT_EQ(opener.lastStatus(), LuceneComm::eStatusSuccess);
        ASSERT_TRUE(opener.indexClose(wait, true));
    }
    LuceneComm fast;
    // The last argument makes this a fast connection. It then uses indexSelectOwn to select the
    // index that the slow connection opened and closed before.
    ASSERT_TRUE(fast.connect(wait, recordOptions(), server.port(), true));
    ASSERT_TRUE(fast.indexSelectOwn(wait, indexCommand(LuceneComm::OPEN_WRITE, index)));
    ASSERT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    for (unsigned int i = 0; i < 20; ++i) {
        Command add(recordOptions());
        add.addField(QStringLiteral("Id"), i, QString());
        ASSERT_TRUE(fast.indexAddQueued(wait, add));
    }
    Command count(recordOptions());
    count.addAll(QStringLiteral("Id"), QString());
    // The count starts at a value no reply here would give. searchAll writes it only on success,
    // so the expected 0 must have come from the server and not from the initial value.
    unsigned int matches = 99;
    searchAll(fast, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 0u) << "nothing is visible before the commit";
    // A fast connection commits explicitly and stays on its selection. The same search command is
    // sent before and after, so the change from 0 to 20 comes from the commit.
    ASSERT_TRUE(fast.indexCommit(wait, true));
    EXPECT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    searchAll(fast, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 20u);

    Command doomed(recordOptions());
    doomed.addRange(QStringLiteral("Id"), 10u, 19u, QString());
    // The delete is queued without a reply being awaited. The merge that follows also publishes
    // it: without a separate commit, the next search sees 10 records, ids 0 to 9.
    ASSERT_TRUE(fast.indexDeleteQueryQueued(wait, doomed));
    ASSERT_TRUE(fast.indexOptimise(wait, true));
    EXPECT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    searchAll(fast, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 10u);

    Command trace;
    trace.addField(QStringLiteral("TraceLevel"), QStringLiteral("8"), QString());
    EXPECT_TRUE(fast.indexTraceLevel(wait, trace));
    EXPECT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
}

TEST(LuceneServer, QuotesInValuesStayValues)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    TestWait wait;
    LuceneComm comm;
    // This is a copy of the common options, so the unusual field name added to it does not reach
    // other commands. Commands that use that name must be built from this copy.
    FieldOptions options = recordOptions();
    QString const other = dir.filePath(QStringLiteral("other"));
    // A name and a value that would open another index if they were written as they are.
    QString const hostile = QStringLiteral("x\"),In(C,\"") + other + QStringLiteral("\"),Fd(\"y\\");
    options.add(hostile, QStringLiteral("A4"));
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    QString const index = dir.filePath(QStringLiteral("main"));
    ASSERT_NO_FATAL_FAILURE(createIndex(comm, wait, options, index));
    Command add(options);
    // The same text serves as field name and as value, and below also as sort field and return
    // field. It holds quotes, commas, brackets and a backslash at its end, so each place where the
    // client writes a name or a value has to escape it for the search to find the record.
    add.addField(hostile, hostile, QString());
    add.addField(QStringLiteral("Name"), hostile, QString());
    ASSERT_TRUE(comm.indexAdd(wait, add, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(comm.indexClose(wait, true));

    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));
    Command query(options);
    query.addField(hostile, hostile, QString());
    query.addSort(hostile, QString());
    query.resultsPerPage(10);
    query.addReturn(QStringList{hostile, QStringLiteral("Name")});
    QList<Reply> const found = searchAll(comm, wait, query, true);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(valuesOf(found, hostile), QStringList{hostile});
    EXPECT_EQ(valuesOf(found, QStringLiteral("Name")), QStringList{hostile});
    // The text contains a clause that creates an index at this path. The missing directory shows
    // that the server read the clause as part of a value and did not carry it out.
    EXPECT_FALSE(QDir(other).exists());

    // Forwarded queries cannot carry an index clause.
    Quarn::XmlList forwarded = query.toXml();
    forwarded.set(QStringLiteral("CommandClauseList"), QStringLiteral(",In(C,\"") + other + QStringLiteral("\")"),
                  Quarn::XmlList::eSetCreate);
    Command relayed(options);
    EXPECT_FALSE(relayed.fromXml(forwarded));
}

// A raw connection to the server that has presented the token.
std::unique_ptr<Quarn::TCPSocketData> trustedSocket(ServerProcess const& server)
{
    // Builds the connection below LuceneComm, so that a test can send exact bytes and read each
    // reply itself. A failure at any step gives a null pointer, which callers must check before
    // use.
    auto raw = std::make_unique<Quarn::TCPSocketData>(QStringLiteral("raw"),
                                                      Quarn::NetAddress(QHostAddress::LocalHost, server.port()));
    // The token command is given the number 0, so callers can number their own commands from 1.
    if (!raw->complete(10000) || !QuarnTest::sendAll(*raw, QuarnTest::tokenCommand(0)))
        return nullptr;
    // The answer to the token is consumed here. Left unread, it would be taken for the reply to
    // the caller's first command.
    QList<Reply> const replies = QuarnTest::readReplies(*raw, 1);
    if (replies.size() != 1 || replies[0].status() != LuceneComm::eStatusSuccess)
        return nullptr;
    return raw;
}

namespace {

// A raw command and the status its reply must have.
struct RawCaseS {
    // The bytes contain the sequence number as well, and it has to agree with the command's place
    // in the list passed to expectStatuses.
    QByteArray command;
    LuceneComm::Status status;
};

// Sends the commands together on a raw connection and checks that each gets
// its reply, in order, under its sequence number (1, 2, ...), with its
// status; the replies, for the caller's further checks.
QList<Reply> expectStatuses(Quarn::TCPSocketData& raw, QList<RawCaseS> const& cases)
{
    // The commands go out in one piece, without waiting for replies in between. That tests that
    // the server separates them itself and answers in order, and that a refused command does not
    // swallow the next one.
    QByteArray all;
    for (RawCaseS const& c : cases)
        all += c.command;
    EXPECT_TRUE(QuarnTest::sendAll(raw, all));
    QList<Reply> const replies = QuarnTest::readReplies(raw, static_cast<int>(cases.size()));
    EXPECT_EQ(replies.size(), cases.size());
    // Fewer replies than commands may have arrived, and that has been recorded without ending the
    // function: fatal assertions cannot be used in a function that returns a value. The shorter
    // length keeps the index within both lists.
    for (qsizetype i = 0; i < std::min(replies.size(), cases.size()); ++i) {
        SCOPED_TRACE(cases[i].command.toStdString());
        EXPECT_EQ(replies[i].sequence(), static_cast<unsigned long long>(i + 1));
        EXPECT_EQ(replies[i].status(), cases[i].status);
    }
    return replies;
}

} // namespace

// A page's matches as the server writes them, byte for byte: the fields
// asked for in the order they were first asked, each name's values in
// stored order, quotes and backslashes escaped, other text as its UTF-8;
// with no field asked, every stored field in stored order; a distinct
// search's rows alike.
TEST(LuceneServer, MatchesAreWrittenByteForByte)
{
    // One record is stored through the normal client, and a raw socket then compares the answer as
    // bytes. LuceneComm would parse the replies and hide differences in order and escaping.
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("Key"), QStringLiteral("A1V1"));
    options.add(QStringLiteral("Name"), QStringLiteral("A4"));
    options.add(QStringLiteral("Tag"), QStringLiteral("A4"));
    options.add(QStringLiteral("Blob"), QStringLiteral("B"));
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    QString const index = dir.filePath(QStringLiteral("bytes"));
    ASSERT_NO_FATAL_FAILURE(createIndex(comm, wait, options, index));
    Command add(options);
    // The order of the adds is part of the test: "Tag" is added twice with "Blob" between, so
    // stored order and order by name differ. "Key" is given as "1" and comes back padded as
    // "0000000001".
    ASSERT_TRUE(add.addField(QStringLiteral("Key"), QStringLiteral("1"), QString()));
    // The literal is split after \xa9 because a hexadecimal escape takes all following hex digits,
    // and the "e" would become part of it.
    ASSERT_TRUE(add.addField(QStringLiteral("Name"), QString::fromUtf8("a\"b\\c ann\xc3\xa9" "e \xe2\x82\xac"), QString()));
    ASSERT_TRUE(add.addField(QStringLiteral("Tag"), QStringLiteral("t1"), QString()));
    ASSERT_TRUE(add.addField(QStringLiteral("Blob"), QStringLiteral("b\\1"), QString()));
    ASSERT_TRUE(add.addField(QStringLiteral("Tag"), QStringLiteral("t2"), QString()));
    ASSERT_TRUE(comm.indexAdd(wait, add, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(comm.indexClose(wait, true));

    std::unique_ptr<Quarn::TCPSocketData> raw = trustedSocket(server);
    ASSERT_TRUE(raw);
    // A raw connection has no client to introduce its fields, so the field options are turned into
    // a command and sent first, followed by the open. The two share one send and are numbered 1
    // and 2; the searches below use 3.
    Command fieldOptions;
    options.command(fieldOptions);
    Command open(options);
    open.addIndexList(LuceneComm::OPEN_SEARCH, {index});
    ASSERT_TRUE(QuarnTest::sendAll(*raw, "FO(Seq(\"1\")" + fieldOptions.clauseList().toUtf8() + ");IO(Seq(\"2\")" +
                                             open.clauseList().toUtf8() + ");"));
    QList<Reply> const opened = QuarnTest::readReplies(*raw, 2);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1].status(), LuceneComm::eStatusSuccess);

    struct Case {
        char const* returns;
        char const* page;
    };
    // In the first case "Tag" is asked for twice but written once, at its first place, with t1 and
    // t2 together. The second names no field, so t2 follows the blob as it was stored. The third
    // asks for distinct rows in the order Name, Key.
    Case const cases[] = {
        {"Re(P10,\"Tag\",\"Name\",\"Tag\",\"Blob\")",
         "IS(Seq(\"3\"),St(\"T1\"));SM(Seq(\"3\"),Fd(\"Tag\",\"t1\"),Fd(\"Tag\",\"t2\"),"
         "Fd(\"Name\",\"a\\\"b\\\\c ann\xc3\xa9" "e \xe2\x82\xac\"),Fd(\"Blob\",\"b\\\\1\"));"},
        {"Re(P10)",
         "IS(Seq(\"3\"),St(\"T1\"));SM(Seq(\"3\"),Fd(\"Key\",\"0000000001\"),Fd(\"Name\",\"a\\\"b\\\\c ann\xc3\xa9" "e "
         "\xe2\x82\xac\"),Fd(\"Tag\",\"t1\"),Fd(\"Blob\",\"b\\\\1\"),Fd(\"Tag\",\"t2\"));"},
        {"Re(DP10,\"Name\",\"Key\")",
         "IS(Seq(\"3\"),St(\"T1\"));SM(Seq(\"3\"),Fd(\"Name\",\"a\\\"b\\\\c ann\xc3\xa9" "e \xe2\x82\xac\"),"
         "Fd(\"Key\",\"0000000001\"));"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.returns);
        QByteArray const expected(c.page);
        // The search is for "t2", the second value of the field, so the record is found by any of
        // its values. The sequence number is the same in each round because the expected bytes
        // contain it.
        ASSERT_TRUE(QuarnTest::sendAll(*raw, QByteArray("IS(Seq(\"3\"),Fd(\"Tag\",\"t2\"),") + c.returns + ");"));
        QByteArray got;
        auto const start = std::chrono::steady_clock::now();
        // Bytes can arrive in several pieces, so reading goes on until the expected length is
        // reached or 10 seconds have passed. A short answer is then compared as it stands and
        // shows what is missing.
        while (got.size() < expected.size() && QuarnTest::elapsedMs(start) < 10000) {
            Quarn::TCPSocketSelect wait;
            wait.set(*raw, Quarn::TCPSocketSelect::eSelectRead);
            if (wait.wait(1000) != Quarn::eTCPErrorNone)
                continue;
            char chunk[4096];
            unsigned int const taken = raw->recv(chunk, sizeof(chunk));
            // No bytes with "would block" means that nothing is there yet, and the loop goes on.
            // No bytes with another error means that no more will come, and waiting for the
            // deadline would be pointless.
            if (taken == 0 && raw->lastError() != Quarn::eTCPErrorWouldBlock)
                break;
            got.append(chunk, taken);
        }
        EXPECT_EQ(got.toStdString(), expected.toStdString());
    }
}

TEST(LuceneServer, MalformedCommandsAreRefused)
{
    SKIP_WITHOUT_SERVER();
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::unique_ptr<Quarn::TCPSocketData> raw = trustedSocket(server);
    ASSERT_TRUE(raw);
    // The sequence numbers run from 1 in list order, because expectStatuses expects reply i under
    // number i + 1; a case put in the middle means renumbering those after it. Case 9 is well
    // formed and fails only for want of a selected index, hence its different status. The last
    // case succeeds, so eighteen refusals have not cost the connection its service.
    QList<RawCaseS> const cases = {
        {"IS(Seq(\"1\"),Fd(\"Pa\\th\",\"x\"));", LuceneComm::eStatusM},
        {"IS(Seq(\"2\"),Fd(\"a\",\"b\"),In(W,\"/tmp/x\"));", LuceneComm::eStatusM},
        {"IS(Seq(\"3\"),Fd(\"a\",\"b\",\"c\"));", LuceneComm::eStatusM},
        {"IS(Seq(\"4\"),Fd(A O,\"a\"));", LuceneComm::eStatusM},
        {"IS(Seq(\"5\"),Expr(E));", LuceneComm::eStatusM},
        {"IA(Seq(\"6\"),Fd(\"$present\",\"x\"));", LuceneComm::eStatusM},
        {"IC(Seq(\"7\"),Fd(\"a\",\"b\"));", LuceneComm::eStatusM},
        {"Zap(Seq(\"8\"));", LuceneComm::eStatusM},
        {"IS(Seq(\"9\"),Fd(\"a\",\"b\"));", LuceneComm::eStatusUnset},
        {"IS(Seq(\"10\"),Re(P1000000));", LuceneComm::eStatusM},
        {"NP(Seq(\"11\"),ESO);", LuceneComm::eStatusM},
        // Clause lists that are never closed are refused, not run.
        {"IS(Seq(\"12\"),Expr(M),Fd(\"a\",\"b\"),Re(P10));", LuceneComm::eStatusM},
        {"IDQ(Seq(\"13\"),Expr(S),Fd(\"a\",\"b\"),Expr(N),Fd(\"a\",\"c\"),Expr(E));", LuceneComm::eStatusM},
        // A delete's return clause is read (and must be well formed), but nothing is selected.
        {"IDQ(Seq(\"14\"),Re(P1M1));", LuceneComm::eStatusM},
        {"IDQ(Seq(\"15\"),Fd(\"a\",\"b\"),Re(X1));", LuceneComm::eStatusM},
        {"IDQ(Seq(\"16\"),Fd(\"a\",\"b\"),So(\"a\"));", LuceneComm::eStatusM},
        {"TK(Seq(\"17\"),Fd(\"Token\",\"again\"));", LuceneComm::eStatusM},
        {"IS(Seq(\"18\"),Fd(\"a\",\"b\");", LuceneComm::eStatusM},
        {"NP(Seq(\"19\"));", LuceneComm::eStatusSuccess},
    };
    QList<Reply> const replies = expectStatuses(*raw, cases);
    // A refusal carries two values in its status clause, the code and a text; a success carries
    // the code alone. This holds for the missing selection of case 9 as well as for the malformed
    // commands.
    for (qsizetype i = 0; i < std::min(replies.size(), cases.size()); ++i)
        EXPECT_EQ(replies[i].clauseValueCount(LuceneComm::eClauseStatus),
                  cases[i].status == LuceneComm::eStatusSuccess ? 1u : 2u)
            << cases[i].command.toStdString();

    // Without a sequence number there is nothing to answer with: the server hangs up.
    ASSERT_TRUE(QuarnTest::sendAll(*raw, "garbage;"));
    // The flag tells an ended connection from a reply that is merely late. The server process must
    // still be running afterwards: the hang-up concerns this connection alone.
    bool closed = false;
    EXPECT_TRUE(QuarnTest::readReplies(*raw, 1, &closed).isEmpty());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.running());
}

TEST(LuceneServer, UnterminatedQuoteIsRefusedWhileOthersAreServed)
{
    SKIP_WITHOUT_SERVER();
    ServerProcess server;
    ASSERT_TRUE(server.start());
    // One connection sends the broken commands, the other asks for service at the same time. Both
    // have presented the token before the timing starts.
    std::unique_ptr<Quarn::TCPSocketData> broken = trustedSocket(server);
    std::unique_ptr<Quarn::TCPSocketData> other = trustedSocket(server);
    ASSERT_TRUE(broken && other);

    struct Case {
        char const* command;
        unsigned long long sequence;
    };
    // The value's closing quote is missing (or escaped): the command's ";" stands inside it.
    Case const cases[] = {
        {"IS(Seq(\"21\"),Fd(\"a\",\"b);", 21},
        {"IA(Seq(\"22\"),Fd(\"a\",\"b\\\");", 22},
        {"NP(Seq(\"23\"),Fd(\"a;", 23},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.command);
        // The server ends the connection after refusing an unclosed quote, and the pointer is
        // reset at the end of each round. The second and third cases therefore connect again.
        if (!broken)
            broken = trustedSocket(server);
        ASSERT_TRUE(broken);
        auto const start = std::chrono::steady_clock::now();
        ASSERT_TRUE(QuarnTest::sendAll(*broken, c.command));
        // Meanwhile another connection is served at once.
        ASSERT_TRUE(QuarnTest::sendAll(*other, "NP(Seq(\"1\"));"));
        QList<Reply> const served = QuarnTest::readReplies(*other, 1);
        ASSERT_EQ(served.size(), 1);
        EXPECT_EQ(served[0].status(), LuceneComm::eStatusSuccess);

        bool closed = false;
        // Two replies are asked for although one is expected. Reading thus goes on past the first
        // reply, which shows both that no second one follows and that the connection is closed.
        QList<Reply> const refused = QuarnTest::readReplies(*broken, 2, &closed);
        // The time runs from before the broken command was sent and includes serving the other
        // connection. The refusal must come in under five seconds, without more input from this
        // side.
        EXPECT_LT(QuarnTest::elapsedMs(start), 5000);
        ASSERT_EQ(refused.size(), 1);
        EXPECT_EQ(refused[0].sequence(), c.sequence);
        EXPECT_EQ(refused[0].status(), LuceneComm::eStatusM);
        EXPECT_EQ(refused[0].clauseValue(LuceneComm::eClauseStatus, 1), QStringLiteral("quoted text is not closed"));
        EXPECT_TRUE(closed);
        broken.reset();
    }
    // A value that holds ";" and arrives in two parts is no such command.
    std::unique_ptr<Quarn::TCPSocketData> split = trustedSocket(server);
    ASSERT_TRUE(split);
    // The first part ends with a semicolon inside an open quote, just as the broken commands do.
    // The second part closes the quote, and the two together must be read as one command.
    ASSERT_TRUE(QuarnTest::sendAll(*split, "IS(Seq(\"31\"),Fd(\"a\",\"x;"));
    ASSERT_TRUE(QuarnTest::sendAll(*split, "y\"));"));
    QList<Reply> const whole = QuarnTest::readReplies(*split, 1);
    ASSERT_EQ(whole.size(), 1);
    EXPECT_EQ(whole[0].sequence(), 31u);
    // This connection has selected no index, so this text is the proper answer to a well-formed
    // search. It shows that the split command was read to its end and was not refused for its
    // quote.
    EXPECT_EQ(whole[0].clauseValue(LuceneComm::eClauseStatus, 1), QStringLiteral("no index selected"));
}

// One document per class of field, as the catalogue and the system log
// declare them, searched as their callers search them.
TEST(LuceneServer, FieldsMatchAsTheirCallersSearchThem)
{
    // Three records hold values chosen to lie close together, and a table lists which of them each
    // search must find. The fields differ in their option strings, so a change in how one kind is
    // split or compared fails the rows of that field.
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("Key"), QStringLiteral("A1V1N"));
    options.add(QStringLiteral("ObjId"), QStringLiteral("A1"));
    options.add(QStringLiteral("Machine"), QStringLiteral("A1"));
    options.add(QStringLiteral("Source"), QStringLiteral("A1"));
    options.add(QStringLiteral("Category"), QStringLiteral("A2"));
    options.add(QStringLiteral("Log"), QStringLiteral("A4"));
    options.add(QStringLiteral("StoreName"), QStringLiteral("A4"));
    options.add(QStringLiteral("Reason"), QStringLiteral("A5"));
    options.add(QStringLiteral("Elements"), QStringLiteral("A6U"));
    options.add(QStringLiteral("WinPath"), QStringLiteral("A7"));
    options.add(QStringLiteral("FileName"), QStringLiteral("A8"));
    options.add(QStringLiteral("Flag"), QStringLiteral("A1V5"));
    options.add(QStringLiteral("Plain"), QString());
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    QString const index = dir.filePath(QStringLiteral("fields"));
    // Fields without an analyser of their own take the index's: whitespace here.
    Command select(options);
    // The mode used here and the "ST2" of the later search selection both end in the same "T2", so
    // that the field without an analyser is split alike when stored and when searched.
    select.addIndexList(QStringLiteral("CT2"), {index});
    ASSERT_TRUE(comm.indexSelect(wait, select, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);

    struct Record {
        char const* objId;
        char const* machine;
        char const* source;
        char const* category;
        char const* log;
        char const* storeName;
        char const* reason;
        char const* elements;
        char const* winPath;
        char const* fileName;
        char const* plain;
    };
    // The values differ by small things on purpose: "AbCd+/01==" and "abcd" by case, "web" and
    // "web-01" by a suffix, "/Data/Sub Dir" and "relative/Data" by being absolute or relative. The
    // texts are plain ASCII, which is why fromLatin1 is enough below.
    Record const records[] = {
        {"AbCd+/01==", "m1", "\"", "Audit", "Disk full on /data: write failed", "web", "the disk was full",
         "/Data/Sub Dir/File.TXT", "C:\\Data\\Sub\\File.TXT", "Report.DOC", "alpha-beta gamma"},
        {"AbCd+/02==", "m2", "node-1", "Audit Extra", "Backup of web-01 started", "web-01", "quota reached",
         "/Other/Data/Sub Dir", "D:\\Other", "report.doc.bak", "delta"},
        {"abcd", "m3", "node-1.example", "Backup", "Started", "Main Store", "nothing",
         "relative/Data", "C:\\DATA", "Notes", "epsilon"},
    };
    for (unsigned int i = 0; i < std::size(records); ++i) {
        Record const& r = records[i];
        Command add(options);
        // Keys count from 1, so key 1 in the case table is the first record above.
        ASSERT_TRUE(add.addField(QStringLiteral("Key"), i + 1, QString()));
        add.addField(QStringLiteral("ObjId"), QString::fromLatin1(r.objId), QString());
        add.addField(QStringLiteral("Machine"), QString::fromLatin1(r.machine), QString());
        add.addField(QStringLiteral("Source"), QString::fromLatin1(r.source), QString());
        add.addField(QStringLiteral("Category"), QString::fromLatin1(r.category), QString());
        add.addField(QStringLiteral("Log"), QString::fromLatin1(r.log), QString());
        add.addField(QStringLiteral("StoreName"), QString::fromLatin1(r.storeName), QString());
        add.addField(QStringLiteral("Reason"), QString::fromLatin1(r.reason), QString());
        add.addField(QStringLiteral("Elements"), QString::fromLatin1(r.elements), QString());
        add.addField(QStringLiteral("WinPath"), QString::fromLatin1(r.winPath), QString());
        add.addField(QStringLiteral("FileName"), QString::fromLatin1(r.fileName), QString());
        add.addField(QStringLiteral("Flag"), i == 0, QString());
        add.addField(QStringLiteral("Plain"), QString::fromLatin1(r.plain), QString());
        ASSERT_TRUE(comm.indexAdd(wait, add, true));
        ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    }
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(QStringLiteral("ST2"), index), true));

    struct Case {
        char const* field;
        char const* value;
        char const* options;
        // The keys must be listed in ascending order, because the search sorts by "Key" and the
        // lists are compared in order. An empty list means that nothing may be found.
        QList<int> keys;
    };
    // Rows that look alike mark the borders between kinds. "web" finds log 2, whose text contains
    // web-01, but does not find the store named "web-01", which is a single name; with "P" it
    // finds both stores. "/Data" finds path 1 alone, while "Data" without the slash finds the
    // element anywhere, in paths 1, 2 and 3.
    Case const cases[] = {
        // Identifiers, machine names, labels: the exact value, digits, case and punctuation count.
        {"ObjId", "AbCd+/01==", "", {1}},
        {"ObjId", "abcd", "", {3}},
        {"ObjId", "ABCD", "", {}},
        {"ObjId", "AbCd+/0", "P", {1, 2}},
        {"Machine", "m2", "", {2}},
        {"Machine", "M2", "", {}},
        {"Machine", "m", "P", {1, 2, 3}},
        {"Source", "\"", "", {1}},
        {"Source", "node-1", "", {2}},
        {"Source", "node", "", {}},
        // Names and labels: the whole value, case ignored.
        {"Category", "audit", "", {1}},
        {"Category", "AUDIT extra", "", {2}},
        {"Category", "Extra", "", {}},
        {"Category", "aud", "P", {1, 2}},
        // Names and message texts: the whole value, case ignored, or one word of a text.
        {"Log", "disk", "", {1}},
        {"Log", "FAILED", "", {1}},
        {"Log", "data", "", {1}},
        {"Log", "disk.", "", {1}},
        {"Log", "web", "", {2}},
        {"Log", "started", "", {2, 3}},
        {"Log", "disk write", "", {}},
        {"Log", "disk full on /DATA: write failed", "", {1}},
        {"Log", "disk full", "P", {1}},
        {"StoreName", "web", "", {1}},
        {"StoreName", "WEB-01", "", {2}},
        {"StoreName", "web", "P", {1, 2}},
        {"StoreName", "main", "", {3}},
        {"StoreName", "main store", "", {3}},
        // Text: its words, case ignored (without English stop words for A5).
        {"Reason", "DISK", "", {1}},
        {"Reason", "disk was full", "", {1}},
        {"Reason", "the", "", {}},
        {"Reason", "quo", "P", {2}},
        // Unix path elements: case kept, an absolute path from the root, a relative one anywhere.
        {"Elements", "Sub Dir/File.TXT", "", {1}},
        {"Elements", "sub dir", "", {}},
        {"Elements", "/Data/Sub", "P", {1}},
        {"Elements", "Data/Sub Dir", "", {1, 2}},
        {"Elements", "/Data", "", {1}},
        {"Elements", "Data", "", {1, 2, 3}},
        {"Elements", "/", "", {1, 2}},
        // Windows path elements, case ignored.
        {"WinPath", "data/SUB/file.txt", "", {1}},
        {"WinPath", "C:", "", {1, 3}},
        {"WinPath", "c:\\data", "", {1, 3}},
        {"WinPath", "sub\\file", "P", {1}},
        // File names and locations: the whole value, case ignored.
        {"FileName", "report.doc", "", {1}},
        {"FileName", "REPORT.DOC", "P", {1, 2}},
        {"FileName", "report", "", {}},
        // The index's default for fields that name no analyser: whitespace.
        {"Plain", "gamma", "", {1}},
        {"Plain", "alpha", "", {}},
        {"Plain", "alpha-beta", "", {1}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value + " " + c.options);
        Command query(options);
        ASSERT_TRUE(query.addField(QString::fromLatin1(c.field), QString::fromLatin1(c.value),
                                   QString::fromLatin1(c.options)));
        query.addSort(QStringLiteral("Key"), QString());
        query.resultsPerPage(10);
        query.addReturn(QStringLiteral("Key"));
        // The key is a numeric field here and comes back as a plain decimal, so the expected keys
        // are not padded as the ids of the other tests are.
        QStringList expected;
        for (int key : c.keys)
            expected.append(QString::number(key));
        EXPECT_EQ(valuesOf(searchAll(comm, wait, query, true), QStringLiteral("Key")), expected);
    }

    // Exact, whole-value and name-or-text fields sort by their value; texts and paths do not.
    for (char const* field : {"ObjId", "Category", "Log", "FileName"}) {
        SCOPED_TRACE(field);
        Command sorted(options);
        sorted.addAll(QStringLiteral("Key"), QString());
        sorted.addSort(QString::fromLatin1(field), LuceneComm::SORT_REVERSE);
        sorted.resultsPerPage(10);
        unsigned int matches = 0;
        // The order is not checked, only that the server accepts the sort and returns all three
        // records. A refused sort would give an empty list and a recorded failure.
        EXPECT_EQ(searchAll(comm, wait, sorted, true, nullptr, &matches).size(), 3);
    }
    // The refusal is what is expected here, so the search and its reply are taken directly.
    // searchAll would count the refusal as a test failure.
    for (char const* field : {"Reason", "Elements"}) {
        SCOPED_TRACE(field);
        Command sorted(options);
        sorted.addAll(QStringLiteral("Key"), QString());
        sorted.addSort(QString::fromLatin1(field), QString());
        Reply reply;
        ASSERT_TRUE(comm.indexSearch(wait, sorted));
        ASSERT_TRUE(comm.commandReply(wait, reply));
        EXPECT_EQ(reply.status(), LuceneComm::eStatusM);
    }
}

// A file name's bytes that are not UTF-8 are stored and found as they are:
// the name is neither another name with a question mark nor the name those
// bytes would spell in Latin-1, and a valid UTF-8 name goes as it did.
TEST(LuceneServer, NamesThatAreNotUtf8ComeBackAsTheyWent)
{
    // Each name is stored with its own number and then searched in two fields. A name that had
    // been changed on the way would either not be found, come back different, or be found together
    // with one of its lookalikes.
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("Key"), QStringLiteral("A1V1N"));
    options.add(QStringLiteral("Path"), QStringLiteral("A1"));
    options.add(QStringLiteral("FileName"), QStringLiteral("A8"));
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    QString const index = dir.filePath(QStringLiteral("names"));
    ASSERT_NO_FATAL_FAILURE(createIndex(comm, wait, options, index));
    // U+FDD0 is a Unicode noncharacter, so ordinary names do not contain it. Two of the names
    // below use it directly, once after a converted byte and once before a Latin-1 letter, to
    // check that such names survive too.
    QChar const mark(0xFDD0);
    // The first three belong together. The bytes e9 and e0 are not valid UTF-8 in the first name;
    // replaced by question marks they would give the second, and read as Latin-1 they would give
    // the third. If any of these were treated as equal, a search would return more than one key.
    QStringList const names{
        Quarn::Platform::fileNameFromBytes(QByteArrayView("d\xe9j\xe0.txt")),
        QStringLiteral("d?j?.txt"),
        QString::fromUtf8("d\xc3\xa9j\xc3\xa0.txt"),
        Quarn::Platform::fileNameFromBytes(QByteArrayView("\xff")) + mark + QStringLiteral("x"),
        QString(mark) + QChar(0xE9),
        // A name may begin with what would be a byte order mark.
        QString(QChar(0xFEFF)) + QStringLiteral("x.txt"),
    };
    for (int i = 0; i < names.size(); ++i) {
        Command add(options);
        ASSERT_TRUE(add.addField(QStringLiteral("Key"), static_cast<unsigned int>(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Path"), QStringLiteral("/data/") + names[i], QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("FileName"), names[i], QString()));
        ASSERT_TRUE(comm.indexAdd(wait, add, true));
        ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    }
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        for (QString const& field : {QStringLiteral("Path"), QStringLiteral("FileName")}) {
            Command query(options);
            // Both fields are searched by their whole value, so the path needs the same prefix it
            // was stored with.
            ASSERT_TRUE(query.addField(field, field == QStringLiteral("Path") ? QStringLiteral("/data/") + names[i]
                                                                              : names[i],
                                       QString()));
            query.resultsPerPage(10);
            query.addReturn(QStringList{QStringLiteral("Key"), QStringLiteral("Path"), QStringLiteral("FileName")});
            QList<Reply> const found = searchAll(comm, wait, query, true);
            // The list must hold this one key. That covers both errors at once: a name that is not
            // found gives an empty list, and one mixed up with another gives two keys.
            EXPECT_EQ(valuesOf(found, QStringLiteral("Key")), QStringList{QString::number(i)})
                << field.toStdString();
            EXPECT_EQ(valuesOf(found, QStringLiteral("Path")), QStringList{QStringLiteral("/data/") + names[i]});
            EXPECT_EQ(valuesOf(found, QStringLiteral("FileName")), QStringList{names[i]});
        }
    }
}

// A record looked up by a command with a return clause is deleted with the
// same command.
TEST(LuceneServer, DeleteByTheLookUpCommand)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("SequenceNumber"), QStringLiteral("A1V2N"));
    options.add(QStringLiteral("Source"), QStringLiteral("A1"));
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    QString const index = dir.filePath(QStringLiteral("log"));
    // The two selection commands are used several times, since the test moves between writing and
    // searching. "create" is used again for the delete, when the index already holds records;
    // those not deleted are found at the end, so this mode keeps what an existing index contains.
    Command create(options);
    create.addIndexList(LuceneComm::OPEN_CREATE, {index});
    Command search(options);
    search.addIndexList(LuceneComm::OPEN_SEARCH, {index});
    ASSERT_TRUE(comm.indexSelect(wait, create, true));
    for (unsigned long long sequence : {40ull, 41ull, 42ull}) {
        Command add(options);
        add.addField(QStringLiteral("SequenceNumber"), sequence, QString());
        add.addField(QStringLiteral("Source"), QStringLiteral("m2"), QString());
        ASSERT_TRUE(comm.indexAdd(wait, add, true));
    }
    ASSERT_TRUE(comm.indexClose(wait, true));

    Command lookup(options);
    lookup.addField(QStringLiteral("SequenceNumber"), 41ull, QString());
    lookup.resultsPerPage(1);
    lookup.maximumResults(1);
    // The page size and the maximum have given the command a return clause. This is checked first,
    // because otherwise the delete below would not test what it is meant to.
    ASSERT_FALSE(lookup.returnClause().isEmpty());
    ASSERT_TRUE(comm.indexSelect(wait, search, true));
    EXPECT_EQ(searchAll(comm, wait, lookup, true).size(), 1);
    ASSERT_TRUE(comm.indexClose(wait, true));

    ASSERT_TRUE(comm.indexSelect(wait, create, true));
    // The call is made without taking the reply, so that commandReply can fetch it and a refusal
    // is printed with the server's text.
    ASSERT_TRUE(comm.indexDeleteQuery(wait, lookup, false));
    Reply deleted;
    ASSERT_TRUE(comm.commandReply(wait, deleted));
    EXPECT_EQ(deleted.status(), LuceneComm::eStatusSuccess)
        << deleted.clauseValue(LuceneComm::eClauseStatus, 1).toStdString();
    ASSERT_TRUE(comm.indexClose(wait, true));

    ASSERT_TRUE(comm.indexSelect(wait, search, true));
    Command all(options);
    all.addAll(QStringLiteral("SequenceNumber"), QString());
    all.addSort(QStringLiteral("SequenceNumber"), QString());
    all.resultsPerPage(10);
    all.addReturn(QStringLiteral("SequenceNumber"));
    // Record 41 is gone and its neighbours remain. The sequence number is a numeric field, so the
    // values come back as plain decimals.
    EXPECT_EQ(valuesOf(searchAll(comm, wait, all, true), QStringLiteral("SequenceNumber")),
              (QStringList{QStringLiteral("40"), QStringLiteral("42")}));
}

namespace {

// Adds one record with the given id on a connection, without waiting.
void addRecord(LuceneComm& comm, TestWait& wait, unsigned int id)
{
    // Nothing about the server's answer is checked here. A caller that needs to know looks at a
    // later noop, commit, count or takeRefused.
    Command add(recordOptions());
    add.addField(QStringLiteral("Id"), id, QString());
    ASSERT_TRUE(comm.indexAddQueued(wait, add));
}

// The number of records the index holds, read by a slow connection that
// opens it for searching and closes it again.
unsigned int countRecords(LuceneComm& comm, TestWait& wait, QString const& index)
{
    // The connection must be free to change its selection, because this replaces it and leaves the
    // connection with none. The count covers what was committed before this open. If the open
    // fails, a failure is recorded and 0 is returned.
    if (!comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true) ||
        comm.lastStatus() != LuceneComm::eStatusSuccess) {
        ADD_FAILURE() << "cannot open " << index.toStdString() << " for searching";
        return 0;
    }
    Command count(recordOptions());
    count.addAll(QStringLiteral("Id"), QString());
    // The count keeps this 0 if the search fails. searchAll records a failure when the server
    // refuses the search, so a refusal is not mistaken for an empty index.
    unsigned int matches = 0;
    searchAll(comm, wait, count, true, nullptr, &matches);
    comm.indexClose(wait, true);
    return matches;
}

} // namespace

// Two servers on one index directory, as the catalogue runs them: a server
// without -m holds a writer only while the selection that opened it lasts, so
// that the server with -m can then keep the directory's one writer.
TEST(LuceneServer, WriterLivesForItsSelectionWithoutKeepOption)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    // The two servers share one directory and differ in the -m option alone. The connections
    // "slow" and "second" belong to the first server, "opener" and "fast" to the keeping one.
    ServerProcess shared;
    ServerProcess keeper;
    ASSERT_TRUE(shared.start());
    ASSERT_TRUE(keeper.start({QStringLiteral("-m")}));
    TestWait wait;
    QString const index = dir.filePath(QStringLiteral("shared/"));

    LuceneComm slow;
    ASSERT_TRUE(slow.connect(wait, recordOptions(), shared.port(), false));
    ASSERT_TRUE(slow.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
    ASSERT_EQ(slow.lastStatus(), LuceneComm::eStatusSuccess);

    // While the selection lasts, the other server cannot write.
    LuceneComm opener;
    ASSERT_TRUE(opener.connect(wait, recordOptions(), keeper.port(), false));
    ASSERT_TRUE(opener.indexSelect(wait, indexCommand(QStringLiteral("WU"), index), true));
    // The select call itself succeeded, since the server answered; the refusal is in the status.
    // The first server's open selection still holds the writer.
    EXPECT_NE(opener.lastStatus(), LuceneComm::eStatusSuccess);

    // The close gives the writer back (as do the next open and the end of
    // the connection).
    ASSERT_TRUE(slow.indexClose(wait, true));
    // The same command that was refused a moment ago now succeeds, and nothing but the close on
    // the other server has happened in between. The close that follows leaves the writer with the
    // keeping server.
    ASSERT_TRUE(opener.indexSelect(wait, indexCommand(QStringLiteral("WU"), index), true));
    ASSERT_EQ(opener.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(opener.indexClose(wait, true));

    // The keeping server's writer stays after the close: fast connections
    // write through it, and the first server cannot open a writer now.
    LuceneComm fast;
    ASSERT_TRUE(fast.connect(wait, recordOptions(), keeper.port(), true));
    ASSERT_TRUE(fast.indexSelectOwn(wait, indexCommand(LuceneComm::OPEN_WRITE, index)));
    ASSERT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    for (unsigned int i = 0; i < 5; ++i)
        addRecord(fast, wait, i);
    ASSERT_TRUE(fast.indexCommit(wait, true));
    ASSERT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(slow.indexSelect(wait, indexCommand(LuceneComm::OPEN_WRITE, index), true));
    EXPECT_NE(slow.lastStatus(), LuceneComm::eStatusSuccess);
    // Searching needs no writer, so the server that was just refused one can still open the index
    // and see the five committed records.
    EXPECT_EQ(countRecords(slow, wait, index), 5u);

    // A failed open gives back the writers it had already taken.
    QString const other = dir.filePath(QStringLiteral("other/"));
    // The first index can be created and the second does not exist, so the command fails after
    // part of it could have been done. If the first server still held a writer for "other", the
    // keeping server's open below would be refused.
    Command both(recordOptions());
    both.addIndexList(LuceneComm::OPEN_CREATE, {other});
    both.addIndexList(LuceneComm::OPEN_WRITE, {dir.filePath(QStringLiteral("missing/"))});
    ASSERT_TRUE(slow.indexSelect(wait, both, true));
    EXPECT_NE(slow.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(opener.indexSelect(wait, indexCommand(LuceneComm::OPEN_WRITE, other), true));
    EXPECT_EQ(opener.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(opener.indexClose(wait, true));

    // Two selections of one server share its writer until the last ends.
    QString const third = dir.filePath(QStringLiteral("third/"));
    LuceneComm second;
    ASSERT_TRUE(second.connect(wait, recordOptions(), shared.port(), false));
    ASSERT_TRUE(slow.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, third), true));
    ASSERT_EQ(slow.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(second.indexSelect(wait, indexCommand(LuceneComm::OPEN_WRITE, third), true));
    ASSERT_EQ(second.lastStatus(), LuceneComm::eStatusSuccess);
    // The connection that opened the writer closes first, while the second still has the index
    // selected. The second one's add and noop must still succeed.
    ASSERT_TRUE(slow.indexClose(wait, true));
    addRecord(second, wait, 7);
    ASSERT_TRUE(second.indexNoop(wait));
    EXPECT_EQ(second.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(second.indexClose(wait, true));
    // The second connection has closed by now, which commits its add. The record is counted
    // through the first connection, which selects the index anew.
    EXPECT_EQ(countRecords(slow, wait, third), 1u);
}

// "-c N" commits what the keeping server holds open every N seconds.
TEST(LuceneServer, PeriodicCommitMakesAddsVisible)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    // The keeper does the writing and the periodic commits; the other server reads the directory
    // by itself. What the reader sees must have been committed to disk, and not merely be known to
    // the process that holds the writer.
    ServerProcess keeper;
    ServerProcess reader;
    ASSERT_TRUE(keeper.start({QStringLiteral("-m"), QStringLiteral("-c"), QStringLiteral("1")}));
    ASSERT_TRUE(reader.start());
    TestWait wait;
    QString const index = dir.filePath(QStringLiteral("periodic/"));
    LuceneComm opener;
    ASSERT_TRUE(opener.connect(wait, recordOptions(), keeper.port(), false));
    ASSERT_TRUE(opener.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
    ASSERT_TRUE(opener.indexClose(wait, true));
    LuceneComm fast;
    ASSERT_TRUE(fast.connect(wait, recordOptions(), keeper.port(), true));
    ASSERT_TRUE(fast.indexSelectOwn(wait, indexCommand(LuceneComm::OPEN_WRITE, index)));
    ASSERT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    addRecord(fast, wait, 1);
    addRecord(fast, wait, 2);
    // This checks that the queued adds went through without asking for a commit. No commit is
    // requested by any client here, so the records can become visible only through the server's
    // own period.
    ASSERT_TRUE(fast.indexNoop(wait));

    LuceneComm slow;
    ASSERT_TRUE(slow.connect(wait, recordOptions(), reader.port(), false));
    auto const start = std::chrono::steady_clock::now();
    unsigned int seen = 0;
    // Each count opens the index again and so sees the newest commit. A commit may fall between
    // the two adds, so a count of 1 just means another round. The 20 seconds are generous for a
    // period of one second.
    while ((seen = countRecords(slow, wait, index)) < 2u && QuarnTest::elapsedMs(start) < 20000)
        continue;
    EXPECT_EQ(seen, 2u) << "the periodic commit published the adds";
}

// The keep and commit options are read strictly.
TEST(LuceneServer, BadCommitPeriodIsRefused)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // With a proper token file, port and directory, the commit period is the one thing wrong with
    // the command line, and the exit can be put down to it.
    ASSERT_TRUE(QuarnTest::writeTokenFile(dir.filePath(QStringLiteral("token"))));
    // The values are a text without digits, a negative number, an empty argument and a number too
    // large for 32 bits.
    for (QString const& period : {QStringLiteral("x"), QStringLiteral("-1"), QStringLiteral(""),
                                  QStringLiteral("9999999999")}) {
        QProcess process;
        QStringList arguments = ServerProcess::javaArguments();
        arguments << QStringLiteral("-p") << QString::number(QuarnTest::freePort()) << QStringLiteral("-k")
                  << dir.filePath(QStringLiteral("token")) << QStringLiteral("-r") << dir.path()
                  << QStringLiteral("-m") << QStringLiteral("-c") << period;
        process.start(ServerProcess::java(), arguments);
        // A server that accepted the period would go on running, and the wait would fail after 30
        // seconds. The exit code and the message are checked together, so an exit for some other
        // reason does not pass.
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 2) << period.toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("bad commit period")) << period.toStdString();
    }
}

namespace {

// The documents of the index in tests/data/oldsearchindex, which a server
// wrote before it derived fields from paths and padded numbers, and the
// documents added to it here: number i has the path
// "/top/d<i%4>/s<i%3>/f<i>.txt" ("rel/d<i%4>/f<i>.txt" when i%10 is 9),
// its directory in "Dir", the padded date 1600000000 + i days, the padded
// 32-bit number 7i - 50 (negative ones are padded with their sign inside)
// and its padded number i as "Id".
FieldOptions oldIndexOptions()
{
    FieldOptions options(QStringLiteral("A3"));
    options.add(QStringLiteral("Path"), QStringLiteral("A6"));
    options.add(QStringLiteral("Dir"), QStringLiteral("A8"));
    options.add(QStringLiteral("Date"), QStringLiteral("A1V3"));
    options.add(QStringLiteral("Num"), QStringLiteral("A1V1"));
    options.add(QStringLiteral("Id"), QStringLiteral("A1V1"));
    return options;
}

// This must be the number of documents in the stored index. The first check expects results for
// the numbers 0 to 39, and the documents added later continue at 40.
int const OLD_DOCUMENTS = 40;

// Number 7 gives "/top/d3/s1/f7.txt", since 7 % 4 = 3 and 7 % 3 = 1; number 9 gives the relative
// "rel/d1/f9.txt". The expected results are derived from the same remainders, and the order by
// depth calls this function, so the pattern cannot be changed without also changing the stored
// index.
QString oldPath(int i)
{
    return i % 10 != 9 ? QStringLiteral("/top/d%1/s%2/f%3.txt").arg(i % 4).arg(i % 3).arg(i)
                       : QStringLiteral("rel/d%1/f%2.txt").arg(i % 4).arg(i);
}

void addFixtureDocument(LuceneComm& comm, TestWait& wait, int i)
{
    QString const path = oldPath(i);
    Command add(oldIndexOptions());
    ASSERT_TRUE(add.addField(QStringLiteral("Path"), path, QString()));
    // The directory is the path up to its last slash, without that slash: "/top/d3/s1" for number
    // 7.
    ASSERT_TRUE(add.addField(QStringLiteral("Dir"), path.left(path.lastIndexOf(QLatin1Char('/'))), QString()));
    ASSERT_TRUE(add.addField(QStringLiteral("Date"), QDateTime::fromSecsSinceEpoch(1600000000 + i * 86400ll, Qt::UTC),
                             QString()));
    // The number is already padded, so copyField passes the text as it is. The values start at -50
    // and turn positive at number 8, so the field holds negative and positive numbers.
    ASSERT_TRUE(add.copyField(QStringLiteral("Num"), Command::padInt32(i * 7 - 50), QString()));
    ASSERT_TRUE(add.addField(QStringLiteral("Id"), static_cast<unsigned int>(i), QString()));
    ASSERT_TRUE(comm.indexAddQueued(wait, add));
}

} // namespace

// The fields a server derives (the directories of a path, padded numbers as
// numbers) answer directory and range searches with the results, and the
// order, of the searches they stand for: in an index written before they
// existed, in the documents added to it since, and in the two together; the
// old documents still answer.
TEST(LuceneServer, DerivedFieldsAnswerAsTheSearchesTheyStandFor)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const index = dir.filePath(QStringLiteral("old/"));
    // The test works on a copy, because it adds documents to the index and merges it, and the
    // stored files have to stay as they were. The index path ends with a slash, since the file
    // names are appended to it directly.
    ASSERT_TRUE(QDir().mkpath(index));
    QDir const fixture(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/baselibrary/tests/data/oldsearchindex"));
    // Without this check an absent or empty fixture would show up later as a puzzling failure to
    // open the index.
    ASSERT_FALSE(fixture.entryList(QDir::Files).isEmpty());
    for (QString const& name : fixture.entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(fixture.filePath(name), index + name));
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    server.roots({dir.path()});
    ASSERT_TRUE(server.start({QStringLiteral("-m")}));
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, oldIndexOptions(), server.port(), false));
    Command open(oldIndexOptions());
    open.addIndexList(QStringLiteral("W"), {index});
    ASSERT_TRUE(comm.indexSelect(wait, open, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);

    // A case describes one search twice: as the clause sent to the server and as a predicate on
    // the document number. The predicate uses the formulas of the paths and numbers and never asks
    // the server, so the two are independent of each other.
    struct CaseS {
        char const* what;
        std::function<void(Command&)> query;
        // Whether document i is found.
        std::function<bool(int)> matches;
        // Whether the results come deepest path last (a phrase's scores),
        // else in the order the documents were added.
        bool byDepth;
    };
    // The bounds are written exactly as the stored values are, because copyRange sends them
    // without encoding them. Document 12 has the number 34.
    auto const numText = [](int i) { return Command::padInt32(i * 7 - 50).toUtf8(); };
    auto const dateText = [](int i) { return Command::padDate(1600000000 + i * 86400); };
    // The directory cases leave out numbers ending in 9, whose paths are relative. "/top/d1" thus
    // finds 1, 5, 13, 17 and so on, but not 9 or 29, while the relative "d1" finds those as well.
    // The crossed range and the absent directory must be empty and not an error.
    CaseS const cases[] = {
        {"a directory", [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("/top/d1"), QString()); },
         [](int i) { return i % 10 != 9 && i % 4 == 1; }, true},
        {"a directory and its subdirectory",
         [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("/top/d2/s0"), QString()); },
         [](int i) { return i % 10 != 9 && i % 4 == 2 && i % 3 == 0; }, true},
        {"a file itself", [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("/top/d3/s1/f7.txt"), QString()); },
         [](int i) { return i == 7; }, true},
        {"doubled separators are no element",
         [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("//top//d0/"), QString()); },
         [](int i) { return i % 10 != 9 && i % 4 == 0; }, true},
        {"the root itself", [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("/"), QString()); },
         [](int i) { return i % 10 != 9; }, true},
        {"elements anywhere", [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("d1"), QString()); },
         [](int i) { return i % 4 == 1; }, true},
        {"no such directory", [](Command& q) { q.addField(QStringLiteral("Path"), QStringLiteral("/rel"), QString()); },
         [](int) { return false; }, true},
        {"a date range",
         [&](Command& q) { q.copyRange(QStringLiteral("Date"), dateText(5), dateText(12), QString()); },
         [](int i) { return i >= 5 && i <= 12; }, false},
        {"a date range whose bounds are crossed",
         [&](Command& q) { q.copyRange(QStringLiteral("Date"), dateText(12), dateText(5), QString()); },
         [](int) { return false; }, false},
        {"an open date range", [&](Command& q) { q.copyRange(QStringLiteral("Date"), dateText(30), QString(), QString()); },
         [](int i) { return i >= 30; }, false},
        {"a range of numbers around the odd ones",
         [&](Command& q) { q.copyRange(QStringLiteral("Num"), QStringLiteral("00000000-3"), numText(12), QString()); },
         [&](int i) {
             // Padded values are compared as text, and a minus sign sorts before the digits. The
             // bound stands for -3, yet document 6 with -8 falls inside the range and document 7
             // with -1 outside. A comparison by number would give the opposite, so the expectation
             // has to compare bytes.
             QByteArray const value = numText(i);
             return value >= QByteArray("00000000-3") && value <= numText(12);
         },
         false},
        {"bounds that are no padded number",
         [](Command& q) { q.copyRange(QStringLiteral("Num"), QStringLiteral("00000001"), QStringLiteral("000000019z"), QString()); },
         [&](int i) {
             // Neither bound has the form of a padded number, but as text they still have a place
             // in the order. They enclose the ten-digit values from 100 to 199, which belong to
             // documents 22 (104) to 35 (195).
             QByteArray const value = numText(i);
             return value >= QByteArray("00000001") && value <= QByteArray("000000019z");
         },
         false},
        {"the whole kind's range", [](Command& q) { q.addAll(QStringLiteral("Id"), QString()); }, [](int) { return true; },
         false},
    };
    // merged: the index is one merged segment, whose documents stand in the
    // order the merge gave them: the results are held as a set.
    auto const check = [&](int documents, bool merged) {
        for (CaseS const& item : cases) {
            SCOPED_TRACE(std::string(item.what) + ", " + std::to_string(documents) + " documents" +
                         (merged ? ", merged" : ""));
            Command query(oldIndexOptions());
            item.query(query);
            query.resultsPerPage(1000);
            query.addReturn(QStringLiteral("Id"));
            // The numbers are gathered in ascending order, which is the order in which the
            // documents were added. Results that all score alike are expected in this order.
            QList<int> wanted;
            for (int i = 0; i < documents; ++i)
                if (item.matches(i))
                    wanted.append(i);
            // The slashes stand for depth: "rel/d1/f9.txt" has two and "/top/d1/s1/f1.txt" four. A
            // search for "d1" over 40 documents is thus expected to give 9 and 29 first and then
            // 1, 5, 13 and so on. The sort must be stable, so that paths of equal depth keep the
            // order of adding.
            if (item.byDepth)
                std::stable_sort(wanted.begin(), wanted.end(), [](int a, int b) {
                    return oldPath(a).count(QLatin1Char('/')) < oldPath(b).count(QLatin1Char('/'));
                });
            QStringList expected;
            for (int i : wanted)
                expected.append(Command::padInt32(i));
            QStringList found = valuesOf(searchAll(comm, wait, query, true), QStringLiteral("Id"));
            if (merged) {
                found.sort();
                expected.sort();
            }
            EXPECT_EQ(found.join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
        }
    };
    // The old index is checked first on its own, before anything is written to it. Later failures
    // can then be told apart: in the old documents, in the mixture, or in the merged segment.
    check(OLD_DOCUMENTS, false);
    for (int i = OLD_DOCUMENTS; i < 2 * OLD_DOCUMENTS; ++i)
        ASSERT_NO_FATAL_FAILURE(addFixtureDocument(comm, wait, i));
    // A slow connection commits by closing and opening its selection.
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_TRUE(comm.indexSelect(wait, open, true));
    check(2 * OLD_DOCUMENTS, false);
    // Merged into one segment with them, the old documents still answer.
    ASSERT_TRUE(comm.indexOptimise(wait, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    check(2 * OLD_DOCUMENTS, true);
    ASSERT_TRUE(comm.indexClose(wait, true));
}

namespace {

// A server (-m) with a new index of oldIndexOptions() under a directory of
// its own, written through a slow connection: each batch of adds that
// commit() ends (by closing the selection and opening it again) is a
// segment of its own.
class SegmentedIndex {
public:
    // The selection command is prepared here without an index, because the path is known only once
    // start is given a name.
    SegmentedIndex() : mOpen(oldIndexOptions()) {}

    // Must be called once and before anything else: it starts the server, connects, creates the
    // index and completes the command that commit uses. The new index stays selected for writing,
    // so adds can follow at once. Its assertions end only this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void start(QString const& name)
    {
        ASSERT_TRUE(mDir.isValid());
        ASSERT_TRUE(mAttached.isValid());
        QString const index = mDir.filePath(name);
        mServer.roots({mDir.path()});
        ASSERT_TRUE(mServer.start({QStringLiteral("-m")}));
        ASSERT_TRUE(comm.connect(wait, oldIndexOptions(), mServer.port(), false));
        ASSERT_NO_FATAL_FAILURE(createIndex(comm, wait, oldIndexOptions(), index));
        // The index is named only after it has been created. commit reopens it in this mode, and a
        // second call of start would add a second index to the command.
        mOpen.addIndexList(QStringLiteral("W"), {index});
    }

    // After this the connection is again ready for adds. It relies on the mOpen that start has
    // completed, and the batches of a test stay separate segments until indexOptimise merges them.
    void commit()
    {
        ASSERT_TRUE(comm.indexClose(wait, true));
        ASSERT_TRUE(comm.indexSelect(wait, mOpen, true));
    }

    TestWait wait;
    LuceneComm comm;

private:
    QTemporaryDir mDir;
    QuarnTest::AttachedThread mAttached;
    ServerProcess mServer;
    Command mOpen;
};

} // namespace

// A directory search is scored as the phrase of the directory's elements
// from the root: a document with two paths under the directory counts the
// phrase twice, and a segment holding such a document is searched by the
// phrase itself, beside segments answered from the directory's derived term
// alone. The order of the results is the phrase's scores' across them all.
TEST(LuceneServer, ADirectorySearchOrdersAsItsPhraseScoresAcrossSegments)
{
    SKIP_WITHOUT_SERVER();
    SegmentedIndex index;
    ASSERT_NO_FATAL_FAILURE(index.start(QStringLiteral("paths/")));
    LuceneComm& comm = index.comm;
    TestWait& wait = index.wait;

    // A document may be given several paths, each added as another value of the same field. The
    // assertions inside return from the lambda and not from the test.
    auto const add = [&](unsigned int id, QStringList const& paths) {
        Command document(oldIndexOptions());
        for (QString const& path : paths)
            ASSERT_TRUE(document.addField(QStringLiteral("Path"), path, QString()));
        ASSERT_TRUE(document.addField(QStringLiteral("Id"), id, QString()));
        ASSERT_TRUE(comm.indexAddQueued(wait, document));
    };
    // Two segments. Lengths in path elements, the root counted: 5, 8 (two
    // paths), 3; then 4 and 6.
    add(1, {QStringLiteral("/top/d1/s/f1")});
    add(2, {QStringLiteral("/top/d1/a"), QStringLiteral("/top/d1/b")});
    add(3, {QStringLiteral("/other/q")});
    ASSERT_NO_FATAL_FAILURE(index.commit());
    add(4, {QStringLiteral("/top/d1/g")});
    add(5, {QStringLiteral("/top/d1/s/t/u")});
    ASSERT_NO_FATAL_FAILURE(index.commit());

    // With the similarity's defaults (k1 1.2, b 0.75) over an average length
    // of 5.2, the phrase twice in 8 elements outscores it once in 4, 5 and
    // 6; counted once, document 2 would come last.
    QString const expected =
        QStringList{Command::padInt32(2), Command::padInt32(4), Command::padInt32(1), Command::padInt32(5)}.join(
            QLatin1Char(' '));
    // The ids come back as one string, so that a wrong order is printed whole. No sort is asked
    // for, which leaves the order to the scores.
    auto const search = [&](QString const& path) {
        Command query(oldIndexOptions());
        query.addField(QStringLiteral("Path"), path, QString());
        query.resultsPerPage(1000);
        query.addReturn(QStringLiteral("Id"));
        return valuesOf(searchAll(comm, wait, query, true), QStringLiteral("Id")).join(QLatin1Char(' '));
    };
    // The frequency part of the score is f / (f + 1.2 * (0.25 + 0.75 * length / 5.2)). Document 2,
    // with the phrase twice in 8 elements, gets about 0.54; documents 4, 1 and 5, with it once in
    // 4, 5 and 6, get about 0.50, 0.46 and 0.43. Counted once, document 2 would drop to about 0.37
    // and come last.
    EXPECT_EQ(search(QStringLiteral("/top/d1")).toStdString(), expected.toStdString());
    // Documents 1 and 5 lie in different segments and both contain the phrase once. The shorter
    // path of document 1 puts it first.
    EXPECT_EQ(search(QStringLiteral("/top/d1/s")).toStdString(),
              QStringList({Command::padInt32(1), Command::padInt32(5)}).join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(search(QStringLiteral("/top/d1/s/t/u")).toStdString(), Command::padInt32(5).toStdString());
    EXPECT_EQ(search(QStringLiteral("/top/d2")).toStdString(), std::string());
    // Merged into one segment, which holds the document of two paths.
    ASSERT_TRUE(comm.indexOptimise(wait, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    EXPECT_EQ(search(QStringLiteral("/top/d1")).toStdString(), expected.toStdString());
    ASSERT_TRUE(comm.indexClose(wait, true));
}

// A range of a padded number passes over the segments whose numbers all lie
// outside it: each bound may touch a segment's least or greatest number, and
// what a range finds is what it would find in one segment.
TEST(LuceneServer, ANumberRangeFindsAtTheBoundsOfEverySegment)
{
    SKIP_WITHOUT_SERVER();
    SegmentedIndex index;
    ASSERT_NO_FATAL_FAILURE(index.start(QStringLiteral("numbers/")));
    LuceneComm& comm = index.comm;
    TestWait& wait = index.wait;
    // Three segments: 10-19, 30-39 and 20-29.
    for (int first : {10, 30, 20}) {
        for (int i = first; i < first + 10; ++i) {
            Command document(oldIndexOptions());
            ASSERT_TRUE(document.addField(QStringLiteral("Id"), static_cast<unsigned int>(i), QString()));
            ASSERT_TRUE(comm.indexAddQueued(wait, document));
        }
        ASSERT_NO_FATAL_FAILURE(index.commit());
    }
    // The first pair is the range asked for, the second the ids expected. An end below its start,
    // as in 0 to -1, stands for no result.
    struct CaseS {
        int low;
        int high;
        int from;
        int to;
    };
    // The bounds are placed at the edges of the batches. 19 to 20 takes the greatest number of one
    // segment and the least of another, 39 to 45 and 0 to 10 touch a single edge, and 0 to 9 and
    // 40 to 99 miss them all. 15 to 35 covers one segment whole and two in part.
    CaseS const cases[] = {
        {19, 20, 19, 20}, {20, 20, 20, 20}, {29, 30, 29, 30}, {39, 45, 39, 39}, {0, 10, 10, 10},
        {0, 9, 0, -1},    {40, 99, 0, -1},  {15, 35, 15, 35}, {0, 99, 10, 39},
    };
    for (CaseS const& item : cases) {
        SCOPED_TRACE(std::to_string(item.low) + " to " + std::to_string(item.high));
        Command query(oldIndexOptions());
        query.copyRange(QStringLiteral("Id"), Command::padInt32(item.low), Command::padInt32(item.high), QString());
        // Without the sort the results would not be sure to come in numeric order, since the
        // segments do not stand in that order.
        query.addSort(QStringLiteral("Id"), QString());
        query.resultsPerPage(1000);
        query.addReturn(QStringLiteral("Id"));
        EXPECT_EQ(valuesOf(searchAll(comm, wait, query, true), QStringLiteral("Id")),
                  item.to < item.from ? QStringList() : idRange(item.from, item.to));
    }
    ASSERT_TRUE(comm.indexClose(wait, true));
}

// A connection works on the selection it made itself: what other
// connections of the server select afterwards (the same index read-only,
// another index for writing) changes nothing of where its adds go or what
// its searches and commits see. A connection that selected nothing is
// refused every search, write, commit and merge, and may still set its
// options, wait and set the trace level.
TEST(LuceneServer, AConnectionWorksOnlyOnTheSelectionItMade)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start({QStringLiteral("-m")}));
    TestWait wait;
    QString const mine = dir.filePath(QStringLiteral("mine"));
    QString const other = dir.filePath(QStringLiteral("other"));
    LuceneComm opener;
    ASSERT_TRUE(opener.connect(wait, recordOptions(), server.port(), false));
    // Both indexes must exist before the fast connection selects one of them. The opener closes
    // each selection, so it holds none when the counts at the end ask it to open them again.
    for (QString const& index : {mine, other}) {
        ASSERT_TRUE(opener.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
        ASSERT_EQ(opener.lastStatus(), LuceneComm::eStatusSuccess);
        ASSERT_TRUE(opener.indexClose(wait, true));
    }

    LuceneComm fast;
    ASSERT_TRUE(fast.connect(wait, recordOptions(), server.port(), true));
    ASSERT_TRUE(fast.indexSelectOwn(wait, indexCommand(LuceneComm::OPEN_WRITE, mine)));
    ASSERT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    // Later selections of other connections, left open.
    LuceneComm reader;
    ASSERT_TRUE(reader.connect(wait, recordOptions(), server.port(), false));
    ASSERT_TRUE(reader.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, mine), true));
    ASSERT_EQ(reader.lastStatus(), LuceneComm::eStatusSuccess);
    LuceneComm writer;
    ASSERT_TRUE(writer.connect(wait, recordOptions(), server.port(), false));
    ASSERT_TRUE(writer.indexSelect(wait, indexCommand(LuceneComm::OPEN_WRITE, other), true));
    ASSERT_EQ(writer.lastStatus(), LuceneComm::eStatusSuccess);
    // The reader selects the same index once more, so the server's latest selection is now a
    // read-only one of "mine", and the one before it was for writing "other". If the fast
    // connection used the latest selection, its adds would be refused or go astray.
    ASSERT_TRUE(reader.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, mine), true));

    for (unsigned int i = 0; i < 20; ++i)
        addRecord(fast, wait, i);
    ASSERT_TRUE(fast.indexCommit(wait, true));
    EXPECT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    // addRecord does not look at the answers, so a refused add would go unnoticed there. The list
    // of refused commands must be empty before the count is worth checking.
    EXPECT_TRUE(fast.takeRefused().isEmpty());
    Command count(recordOptions());
    count.addAll(QStringLiteral("Id"), QString());
    unsigned int matches = 0;
    searchAll(fast, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 20u);
    // The opener looks at both indexes: the 20 records are where they belong, and none has ended
    // up in the index selected by the other connection.
    EXPECT_EQ(countRecords(opener, wait, mine), 20u);
    EXPECT_EQ(countRecords(opener, wait, other), 0u);

    // A connection without a selection of its own.
    std::unique_ptr<Quarn::TCPSocketData> raw = trustedSocket(server);
    ASSERT_TRUE(raw);
    // The commands that need a selection are refused, while those for options, noop and trace
    // level succeed between them. Commands 10 to 12 then open, close and search: having once had a
    // selection is not enough. The numbers follow the list order, as expectStatuses requires.
    QList<RawCaseS> const cases = {
        {"FO(Seq(\"1\"),De(\"A3\"),Fd(\"Id\",\"A1V1\"));", LuceneComm::eStatusSuccess},
        {"IA(Seq(\"2\"),Fd(\"Id\",\"0000000099\"));", LuceneComm::eStatusUnset},
        {"IA(Seq(\"3\"),Fd(\"Id\",\"0000000098\"),ESO);", LuceneComm::eStatusUnset},
        {"IS(Seq(\"4\"),Fi(\"Id\",\"\",\"\"),Re(P10));", LuceneComm::eStatusUnset},
        {"IDQ(Seq(\"5\"),Fi(\"Id\",\"\",\"\"));", LuceneComm::eStatusUnset},
        {"CM(Seq(\"6\"));", LuceneComm::eStatusUnset},
        {"IZ(Seq(\"7\"));", LuceneComm::eStatusUnset},
        {"NP(Seq(\"8\"));", LuceneComm::eStatusSuccess},
        {"TL(Seq(\"9\"),Fd(\"TraceLevel\",\"8\"));", LuceneComm::eStatusSuccess},
        // Its own selection, once closed, is gone too.
        {"IO(Seq(\"10\"),In(S,\"" + mine.toUtf8() + "\"));", LuceneComm::eStatusSuccess},
        {"IC(Seq(\"11\"));", LuceneComm::eStatusSuccess},
        {"IS(Seq(\"12\"),Fi(\"Id\",\"\",\"\"),Re(P10));", LuceneComm::eStatusUnset},
    };
    QList<Reply> const replies = expectStatuses(*raw, cases);
    for (qsizetype i = 0; i < std::min(replies.size(), cases.size()); ++i)
        if (cases[i].status != LuceneComm::eStatusSuccess)
            EXPECT_EQ(replies[i].clauseValue(LuceneComm::eClauseStatus, 1), QStringLiteral("no index selected"))
                << cases[i].command.toStdString();
    // The two adds sent over the raw connection were refused, and the unchanged counts show that
    // they were not written to either index.
    EXPECT_EQ(countRecords(opener, wait, mine), 20u);
    EXPECT_EQ(countRecords(opener, wait, other), 0u);
}

namespace {

// A raw connection that has presented the token, with a reader that keeps
// what it has not yet handed out: searches a test sends as bytes, answered
// within a deadline.
class RawClient {
public:
    // The constructor cannot report a failure, so it leaves the socket null if connecting or
    // presenting the token fails. A test must check isValid before send or take, because both
    // dereference the socket.
    explicit RawClient(ServerProcess const& server) : mpoSocket(trustedSocket(server)) {}

    bool isValid() const { return static_cast<bool>(mpoSocket); }
    bool send(QByteArray const& bytes) { return QuarnTest::sendAll(*mpoSocket, bytes); }

    // The next `count` replies; fewer when they do not come within 10 s.
    QList<Reply> take(qsizetype count)
    {
        // The deadline covers the whole call and not each read. Replies parsed during an earlier
        // call count at once, so enough of them are handed out without touching the socket.
        auto const start = std::chrono::steady_clock::now();
        while (mtReplies.size() < count && QuarnTest::elapsedMs(start) < 10000) {
            Quarn::TCPSocketSelect select;
            select.set(*mpoSocket, Quarn::TCPSocketSelect::eSelectRead);
            if (select.wait(200) != Quarn::eTCPErrorNone)
                continue;
            char chunk[16384];
            unsigned int const got = mpoSocket->recv(chunk, sizeof(chunk));
            // Zero bytes are an end only if the socket does not say "would block". At a real end
            // the loop stops, and what has been parsed so far is returned.
            if (got == 0) {
                if (mpoSocket->lastError() == Quarn::eTCPErrorWouldBlock)
                    continue;
                break;
            }
            mqHeld.append(chunk, got);
            // scan appends the complete replies it finds to the list and returns the number of
            // bytes it has used. Those are removed, and an unfinished reply stays at the front of
            // the buffer until the next bytes complete it.
            mqHeld.remove(0, moReader.scan(mqHeld.constData(), static_cast<unsigned int>(mqHeld.size()), mtReplies));
        }
        // More replies may have been parsed than were asked for, since one read can hold many. The
        // surplus stays in the list for the next call.
        QList<Reply> taken = mtReplies.mid(0, std::min(count, mtReplies.size()));
        mtReplies.remove(0, taken.size());
        return taken;
    }

private:
    std::unique_ptr<Quarn::TCPSocketData> mpoSocket;
    LuceneComm::ReplyReader moReader;
    // Received bytes that do not yet form a complete reply. They have to survive from one call to
    // the next, or a reply cut by the end of a read would be lost.
    QByteArray mqHeld;
    // Replies parsed but not yet asked for, oldest first.
    QList<Reply> mtReplies;
};

// One field kind of the range table: its option string, whether it is
// numeric, its domain, the values stored, and the texts the client stores
// them as.
struct KindS {
    char const* options;
    bool numeric;
    long long least;
    long long most;
    QList<long long> values;
    // The padding function for the padded kinds and the plain decimal for the numeric ones. The
    // expectation compares these same texts, so this must be what is written to the index.
    std::function<QString(long long)> stored;
};

// The two bounds of the range clause in a command's clause list.
bool rangeBounds(QString const& clauses, QString& low, QString& high)
{
    // From ,Fi("FA1V1","a","b") this takes a and b; the field name is matched but not kept. The
    // expression is static and so compiled once. Without a range clause both bounds come back
    // empty and the result is false, which callers must check, as empty bounds are also valid in a
    // clause.
    static QRegularExpression const range(QStringLiteral(",Fi\\(\"[^\"]*\",\"([^\"]*)\",\"([^\"]*)\"\\)"));
    QRegularExpressionMatch const match = range.match(clauses);
    low = match.captured(1);
    high = match.captured(2);
    return match.hasMatch();
}

} // namespace

// Every form of range on every numeric and padded field kind, as the
// client writes it (empty bounds, zero, the largest value, equal bounds,
// from one to the largest value as "is bigger than" asks) and as text
// beyond the kind's domain, answers at once with what the kind's order says:
// numbers by value, padded values by their text.
TEST(LuceneServer, EveryRangeFormOfEveryNumberKindAnswers)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    long long const int32Least = std::numeric_limits<int>::min();
    long long const int32Most = std::numeric_limits<int>::max();
    long long const int64Least = std::numeric_limits<long long>::min();
    long long const int64Most = std::numeric_limits<long long>::max();
    // The lists contain the ends of the domain, their neighbours, zero and, where the kind allows
    // it, a negative number. A range that is off by one at a bound therefore gains or loses a
    // document.
    QList<long long> const int32Values{int32Least, -5, 0, 1, 7, 1000, int32Most - 1, int32Most};
    QList<long long> const int64Values{int64Least, -5, 0, 1, 7, 1000, 4294967296ll, int64Most - 1, int64Most};
    QList<long long> const dateValues{0, 1, 7, 1000, 1600000000, int32Most - 1, int32Most};
    QList<long long> const enumValues{0, 1, 7, 42, 98, 99};
    QList<long long> const booleanValues{0, 1};
    auto const decimal = [](long long v) { return QString::number(v); };
    // The five padded kinds come first, then the same five as numeric fields. A pair differs in
    // how its bounds are compared: by the text of the padded form or by value.
    KindS const kinds[] = {
        {"A1V1", false, int32Least, int32Most, int32Values, [](long long v) { return Command::padInt32(int(v)); }},
        {"A1V2", false, int64Least, int64Most, int64Values, [](long long v) { return Command::padInt64(v); }},
        {"A1V3", false, 0, int32Most, dateValues, [](long long v) { return Command::padDate(int(v)); }},
        {"A1V4", false, 0, 99, enumValues, [](long long v) { return Command::padEnum(unsigned(v)); }},
        {"A1V5", false, 0, 1, booleanValues, [](long long v) { return Command::padBoolean(v != 0); }},
        {"A1V1N", true, int32Least, int32Most, int32Values, decimal},
        {"A1V2N", true, int64Least, int64Most, int64Values, decimal},
        {"A1V3N", true, 0, int32Most, dateValues, decimal},
        {"A1V4N", true, 0, 99, enumValues, decimal},
        {"A1V5N", true, 0, 1, booleanValues, decimal},
    };
    // Each kind has a field named after its option string, such as "FA1V1". All kinds live in one
    // index, so a range that strayed into another field would return ids with a foreign prefix.
    FieldOptions options(QStringLiteral("A1"));
    for (KindS const& kind : kinds)
        options.add(QStringLiteral("F") + QLatin1String(kind.options), QLatin1String(kind.options));

    // One document per kind and value: "Id" names both.
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    QString const index = dir.filePath(QStringLiteral("ranges"));
    ASSERT_NO_FATAL_FAILURE(createIndex(comm, wait, options, index));
    for (KindS const& kind : kinds) {
        QString const field = QStringLiteral("F") + QLatin1String(kind.options);
        for (long long const value : kind.values) {
            Command add(options);
            ASSERT_TRUE(add.copyField(field, kind.stored(value), QString()));
            // The id for the value 7 of the first kind is "FA1V1:7". It is made from the unpadded
            // number, so the expected ids can be built without knowing how the kind stores it.
            ASSERT_TRUE(add.copyField(QStringLiteral("Id"), field + QLatin1Char(':') + QString::number(value), QString()));
            ASSERT_TRUE(comm.indexAddQueued(wait, add));
        }
    }
    // The adds were queued, and the noop gives their replies time to come in. An empty list of
    // refused commands then shows that the documents were accepted before the index is closed.
    ASSERT_TRUE(comm.indexNoop(wait));
    ASSERT_TRUE(comm.takeRefused().isEmpty());
    ASSERT_TRUE(comm.indexClose(wait, true));

    RawClient raw(server);
    ASSERT_TRUE(raw.isValid());
    // The searches go through a raw client, so their bounds reach the server as they stand and
    // their refusals can be read. The connection has to send its own field options and open its
    // own selection first.
    Command fieldOptions;
    options.command(fieldOptions);
    Command open(options);
    open.addIndexList(LuceneComm::OPEN_SEARCH, {index});
    ASSERT_TRUE(raw.send("FO(Seq(\"1\")" + fieldOptions.clauseList().toUtf8() + ");IO(Seq(\"2\")" +
                         open.clauseList().toUtf8() + ");"));
    QList<Reply> const opened = raw.take(2);
    ASSERT_EQ(opened.size(), 2);
    ASSERT_EQ(opened[1].status(), LuceneComm::eStatusSuccess);

    // The forms, as numbers the client encodes (null: an empty bound) or
    // as the text the server is sent.
    struct FormS {
        char const* what;
        std::function<bool(Command&, QString const&, KindS const&)> range;
    };
    // A missing value becomes an empty bound, which leaves that side open. This is different from
    // 0, which is a bound like any other.
    auto const numbers = [](std::optional<long long> low, std::optional<long long> high) {
        return [low, high](Command& command, QString const& field, KindS const&) {
            return command.addRange(field, low ? QString::number(*low) : QString(),
                                    high ? QString::number(*high) : QString(), QString());
        };
    };
    auto const ofKind = [](std::function<std::pair<long long, long long>(KindS const&)> bounds) {
        return [bounds](Command& command, QString const& field, KindS const& kind) {
            std::pair<long long, long long> const pair = bounds(kind);
            return command.addRange(field, QString::number(pair.first), QString::number(pair.second), QString());
        };
    };
    // copyRange passes the texts on unchanged. Bounds outside the domain, too long or not numeric
    // thus reach the server, where addRange would have encoded them first.
    auto const texts = [](QString const& low, QString const& high) {
        return [low, high](Command& command, QString const& field, KindS const&) {
            return command.copyRange(field, low, high, QString());
        };
    };
    FormS const forms[] = {
        {"both bounds empty", numbers({}, {})},
        {"empty low bound", numbers({}, 1000)},
        {"empty high bound", numbers(7, {})},
        {"zero", numbers(0, 0)},
        {"the largest value", ofKind([](KindS const& k) { return std::make_pair(k.most, k.most); })},
        {"from one to the largest value", ofKind([](KindS const& k) { return std::make_pair(1ll, k.most); })},
        {"the whole domain", ofKind([](KindS const& k) { return std::make_pair(k.least, k.most); })},
        {"equal bounds", numbers(1, 1)},
        {"crossed bounds", ofKind([](KindS const& k) { return std::make_pair(k.most, 0ll); })},
        {"empty bounds as sent", texts(QString(), QString())},
        {"below the domain", texts(QString(), QStringLiteral("-9223372036854775807"))},
        {"around the domain", texts(QStringLiteral("-9223372036854775807"), QStringLiteral("9223372036854775806"))},
        {"above the domain", texts(QStringLiteral("99999999999"), QString())},
        {"longer than any padded form", texts(QStringLiteral("1"), QStringLiteral("99999999999999999999999"))},
        {"no number", texts(QStringLiteral("0"), QStringLiteral("1x"))},
    };
    // The open used the numbers 1 and 2. The counter is raised before each search, so the searches
    // start at 11, and each reply is checked against its own number.
    unsigned long long sequence = 10;
    for (KindS const& kind : kinds) {
        QString const field = QStringLiteral("F") + QLatin1String(kind.options);
        for (FormS const& form : forms) {
            SCOPED_TRACE(field.toStdString() + ", " + form.what);
            Command query(options);
            ASSERT_TRUE(form.range(query, field, kind));
            QString low;
            QString high;
            // The bounds are read back from the clause that will be sent. The expectation is based
            // on these and not on the numbers the form asked for, so it takes account of how the
            // client has encoded them.
            ASSERT_TRUE(rangeBounds(query.clauseList(), low, high));
            SCOPED_TRACE(("from \"" + low + "\" to \"" + high + "\"").toStdString());
            // What the kind's order says; a numeric bound that is no 64-bit
            // number is refused as malformed.
            bool lowRead = true;
            bool highRead = true;
            // An empty bound stands for the end of the 64-bit range and leaves its flag true. A
            // text such as "1x", or a number with 23 digits, sets the flag to false.
            long long const lowNumber = low.isEmpty() ? int64Least : low.toLongLong(&lowRead);
            long long const highNumber = high.isEmpty() ? int64Most : high.toLongLong(&highRead);
            // The refusal concerns the numeric kinds alone. "0" to "1x" is refused for "A1V1N",
            // but for "A1V1" it is an ordinary range of text and must be answered.
            bool const refused = kind.numeric && !(lowRead && highRead);
            QStringList expected;
            for (long long const value : kind.values) {
                // The padded kinds are compared by the bytes of their stored text, as the server's
                // text order does. A low bound of "99999999999" thus shuts out a value stored as
                // "0000001000" because of its first character and not because of its size.
                QByteArray const text = kind.stored(value).toUtf8();
                bool const in = kind.numeric ? value >= lowNumber && value <= highNumber
                                             : (low.isEmpty() || text >= low.toUtf8()) &&
                                                   (high.isEmpty() || text <= high.toUtf8());
                if (in)
                    expected.append(field + QLatin1Char(':') + QString::number(value));
            }
            ++sequence;
            ASSERT_TRUE(raw.send("IS(Seq(\"" + QByteArray::number(sequence) + "\")" + query.clauseList().toUtf8() +
                                 ",Re(P1000,\"Id\"));"));
            QList<Reply> const answer = raw.take(1);
            ASSERT_EQ(answer.size(), 1) << "the search answers";
            EXPECT_EQ(answer[0].sequence(), sequence);
            // A refused search sends no matches after its reply, so there is nothing more to take
            // and the next form can follow.
            if (refused) {
                EXPECT_EQ(answer[0].status(), LuceneComm::eStatusM);
                continue;
            }
            ASSERT_EQ(answer[0].status(), LuceneComm::eStatusSuccess);
            // The first reply names the number of matches, and as many replies follow it. They
            // must all be taken here, or those left over would be read as the answer to the next
            // search. With no match, take(0) returns at once.
            QList<Reply> const page = raw.take(answer[0].matches());
            ASSERT_EQ(page.size(), static_cast<qsizetype>(answer[0].matches()));
            QStringList found = valuesOf(page, QStringLiteral("Id"));
            // The search asks for no sort, so only the set of ids is compared. Both lists are
            // sorted as text, which need not be the order of the numbers.
            found.sort();
            expected.sort();
            EXPECT_EQ(found.join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
        }
    }
}
