// The connection against the real search server, started by each test.
#include "baselibrary/lucenecomm.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/tests/lucenetest.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::LuceneComm;
using QuarnTest::ServerProcess;
using QuarnTest::TestWait;
using Command = Quarn::LuceneComm::Command;
using FieldOptions = Quarn::LuceneComm::FieldOptions;
using Reply = Quarn::LuceneComm::Reply;

namespace {

constexpr int kRecords = 250;
constexpr qint64 kFirstDate = 1600000000;
constexpr qint64 kDay = 86400;

#define SKIP_WITHOUT_SERVER()                                                                    \
    do {                                                                                         \
        if (!ServerProcess::available())                                                         \
            GTEST_SKIP() << "No Java or no search server in this build";                        \
    } while (0)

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

QString nameOf(int i) { return QStringLiteral("file%1").arg(i, 3, 10, QLatin1Char('0')); }

QDateTime dateOf(int i) { return QDateTime::fromSecsSinceEpoch(kFirstDate + i * kDay, Qt::UTC); }

Command indexCommand(QString const& mode, QString const& index)
{
    Command command(recordOptions());
    command.addIndexList(mode, {index});
    return command;
}

// Creates the index with `count` records through a slow connection; the
// records are queued and committed by the close.
void buildIndex(LuceneComm& comm, TestWait& wait, QString const& index, int count)
{
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    for (int i = 0; i < count; ++i) {
        Command add(recordOptions());
        ASSERT_TRUE(add.addField(QStringLiteral("Id"), static_cast<unsigned int>(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Date"), dateOf(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Name"), nameOf(i), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Dir"), QStringLiteral("Dir%1").arg(i % 5), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Path"),
                                 QStringLiteral("/data/dir%1/%2.txt").arg(i % 5).arg(nameOf(i)), QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Size"), static_cast<unsigned long long>(i) * 1000, QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Flag"), i % 2 == 0, QString()));
        ASSERT_TRUE(add.addField(QStringLiteral("Title"), QStringLiteral("Report number %1 of the day").arg(i),
                                 QString()));
        ASSERT_TRUE(comm.indexAddQueued(wait, add));
    }
    ASSERT_TRUE(comm.indexNoop(wait));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
}

// Runs the search and takes every page; the pages' sizes go to `pages`.
QList<Reply> searchAll(LuceneComm& comm, TestWait& wait, Command const& query, bool onDemand,
                       QList<int>* pages = nullptr, unsigned int* matches = nullptr)
{
    QList<Reply> results;
    if (!comm.indexSearch(wait, query))
        return results;
    Reply reply;
    if (!comm.commandReply(wait, reply) || reply.status() != LuceneComm::eStatusSuccess) {
        ADD_FAILURE() << "search failed: " << reply.clauseValue(LuceneComm::eClauseStatus, 1).toStdString();
        return results;
    }
    if (matches != nullptr)
        *matches = reply.matches();
    for (int round = 0; round < 1000 && comm.searchResultsLeft(wait, reply) > 0; ++round) {
        qsizetype const before = results.size();
        if (!comm.searchResultList(wait, results, reply, onDemand))
            break;
        if (pages != nullptr)
            pages->append(static_cast<int>(results.size() - before));
    }
    return results;
}

QStringList valuesOf(QList<Reply> const& replies, QString const& field)
{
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
    QStringList out;
    for (int i : list)
        out.append(Command::padInt32(i));
    return out;
}

QStringList idRange(int from, int to, int step = 1)
{
    QStringList out;
    for (int i = from; step > 0 ? i <= to : i >= to; i += step)
        out.append(Command::padInt32(i));
    return out;
}

} // namespace

TEST(LuceneServer, AddCommitAndPageOnDemand)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, recordOptions(), server.port(), false));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    QString const index = dir.filePath(QStringLiteral("records/"));
    buildIndex(comm, wait, index, kRecords);

    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));
    Command query(recordOptions());
    query.mustContainClauseList();
    query.addAll(QStringLiteral("Id"), QString());
    query.endClauseList();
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
    EXPECT_EQ(table.resultList()[42].value(&ok, QStringLiteral("Name")), nameOf(42));

    EXPECT_TRUE(comm.indexClose(wait, true));
    comm.disconnect(true);
    EXPECT_TRUE(server.waitForExit(30000));
}

TEST(LuceneServer, QueriesRangesSortsAndLimits)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, recordOptions(), server.port(), false));
    QString const index = dir.filePath(QStringLiteral("records"));
    buildIndex(comm, wait, index, kRecords);
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(LuceneComm::OPEN_SEARCH, index), true));

    auto query = [] {
        Command command(recordOptions());
        command.resultsPerPage(100);
        command.addReturn(QStringLiteral("Id"));
        return command;
    };

    // A range on the padded date, sorted by id in reverse.
    Command dates = query();
    ASSERT_TRUE(dates.addRange(QStringLiteral("Date"), dateOf(10), dateOf(19), QString()));
    ASSERT_TRUE(dates.addSort(QStringLiteral("Id"), LuceneComm::SORT_REVERSE));
    EXPECT_EQ(valuesOf(searchAll(comm, wait, dates, true), QStringLiteral("Id")), idRange(19, 10, -1));

    // A range on a numeric field, and on a padded number given as text.
    Command sizes = query();
    ASSERT_TRUE(sizes.addRange(QStringLiteral("Size"), 5000ull, 9000ull, QString()));
    sizes.addSort(QStringLiteral("Size"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, sizes, true), QStringLiteral("Id")), idRange(5, 9));
    Command padded = query();
    ASSERT_TRUE(padded.addRange(QStringLiteral("Id"), "245", "", QString()));
    padded.addSort(QStringLiteral("Id"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, padded, true), QStringLiteral("Id")), idRange(245, 249));

    // Sorted by a numeric field in reverse, at most 120: pages of 100 and 20, asked for at once.
    Command limited = query();
    limited.addAll(QStringLiteral("Size"), QString());
    limited.addSort(QStringLiteral("Size"), LuceneComm::SORT_REVERSE);
    limited.maximumResults(120);
    QList<int> pages;
    unsigned int matches = 0;
    QList<Reply> const top = searchAll(comm, wait, limited, false, &pages, &matches);
    EXPECT_EQ(matches, static_cast<unsigned int>(kRecords));
    EXPECT_EQ(pages, (QList<int>{100, 20}));
    EXPECT_EQ(valuesOf(top, QStringLiteral("Id")), idRange(249, 130, -1));

    // A path phrase, a name prefix, a boolean, a lower-cased whole value.
    Command path = query();
    path.addField(QStringLiteral("Path"), QStringLiteral("dir3/file013.txt"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, path, true), QStringLiteral("Id")), ids({13}));
    Command prefix = query();
    prefix.addField(QStringLiteral("Name"), QStringLiteral("file24"), QStringLiteral("P"));
    prefix.addField(QStringLiteral("Flag"), true, QString());
    prefix.addField(QStringLiteral("Dir"), QStringLiteral("DIR1"), QString());
    prefix.addSort(QStringLiteral("Name"), QString());
    EXPECT_EQ(valuesOf(searchAll(comm, wait, prefix, true), QStringLiteral("Id")), ids({246}));

    // Groups: any of two titles, but not the one with id 7.
    Command groups = query();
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
    searchAll(comm, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 150u);
}

TEST(LuceneServer, FastConnectionsWorkOnTheOpenIndex)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    TestWait wait;
    QString const index = dir.filePath(QStringLiteral("fast"));
    {
        LuceneComm opener;
        ASSERT_TRUE(opener.connect(wait, recordOptions(), server.port(), false));
        ASSERT_TRUE(opener.indexSelect(wait, indexCommand(LuceneComm::OPEN_CREATE, index), true));
        ASSERT_EQ(opener.lastStatus(), LuceneComm::eStatusSuccess);
        ASSERT_TRUE(opener.indexClose(wait, true));
    }
    LuceneComm fast;
    ASSERT_TRUE(fast.connect(wait, recordOptions(), server.port(), true));
    for (unsigned int i = 0; i < 20; ++i) {
        Command add(recordOptions());
        add.addField(QStringLiteral("Id"), i, QString());
        ASSERT_TRUE(fast.indexAddQueued(wait, add));
    }
    Command count(recordOptions());
    count.addAll(QStringLiteral("Id"), QString());
    unsigned int matches = 99;
    searchAll(fast, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 0u) << "nothing is visible before the commit";
    ASSERT_TRUE(fast.indexCommit(wait, true));
    EXPECT_EQ(fast.lastStatus(), LuceneComm::eStatusSuccess);
    searchAll(fast, wait, count, true, nullptr, &matches);
    EXPECT_EQ(matches, 20u);

    Command doomed(recordOptions());
    doomed.addRange(QStringLiteral("Id"), 10u, 19u, QString());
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
    ServerProcess server;
    ASSERT_TRUE(server.start());
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    TestWait wait;
    LuceneComm comm;
    FieldOptions options = recordOptions();
    QString const other = dir.filePath(QStringLiteral("other"));
    // A name and a value that would open another index if they were written as they are.
    QString const hostile = QStringLiteral("x\"),In(C,\"") + other + QStringLiteral("\"),Fd(\"y\\");
    options.add(hostile, QStringLiteral("A4"));
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    QString const index = dir.filePath(QStringLiteral("main"));
    Command select(options);
    select.addIndexList(LuceneComm::OPEN_CREATE, {index});
    ASSERT_TRUE(comm.indexSelect(wait, select, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    Command add(options);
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
    EXPECT_FALSE(QDir(other).exists());

    // Forwarded queries cannot carry an index clause.
    Quarn::XmlList forwarded = query.toXml();
    forwarded.set(QStringLiteral("CommandClauseList"), QStringLiteral(",In(C,\"") + other + QStringLiteral("\")"),
                  Quarn::XmlList::eSetCreate);
    Command relayed(options);
    EXPECT_FALSE(relayed.fromXml(forwarded));
}

TEST(LuceneServer, MalformedCommandsAreRefused)
{
    SKIP_WITHOUT_SERVER();
    ServerProcess server;
    ASSERT_TRUE(server.start());
    Quarn::TCPSocketData raw(QStringLiteral("raw"), Quarn::NetAddress(QHostAddress::LocalHost, server.port()));
    ASSERT_TRUE(raw.complete(10000));
    struct Case {
        char const* command;
        char const* code;
        LuceneComm::Status status;
    };
    Case const cases[] = {
        {"IS(Seq(\"1\"),Fd(\"Pa\\th\",\"x\"));", "IS", LuceneComm::eStatusM},
        {"IS(Seq(\"2\"),Fd(\"a\",\"b\"),In(W,\"/tmp/x\"));", "IS", LuceneComm::eStatusM},
        {"IS(Seq(\"3\"),Fd(\"a\",\"b\",\"c\"));", "IS", LuceneComm::eStatusM},
        {"IS(Seq(\"4\"),Fd(A O,\"a\"));", "IS", LuceneComm::eStatusM},
        {"IS(Seq(\"5\"),Expr(E));", "IS", LuceneComm::eStatusM},
        {"IA(Seq(\"6\"),Fd(\"$present\",\"x\"));", "IA", LuceneComm::eStatusM},
        {"IC(Seq(\"7\"),Fd(\"a\",\"b\"));", "IC", LuceneComm::eStatusM},
        {"Zap(Seq(\"8\"));", "Zap", LuceneComm::eStatusM},
        {"IS(Seq(\"9\"),Fd(\"a\",\"b\"));", "IS", LuceneComm::eStatusUnset},
        {"IS(Seq(\"10\"),Re(P1000000));", "IS", LuceneComm::eStatusM},
        {"NP(Seq(\"11\"),ESO);", "NP", LuceneComm::eStatusM},
        {"NP(Seq(\"12\"));", "NP", LuceneComm::eStatusSuccess},
    };
    QByteArray all;
    for (Case const& c : cases)
        all += c.command;
    ASSERT_TRUE(QuarnTest::sendAll(raw, all));
    QList<Reply> const replies = QuarnTest::readReplies(raw, static_cast<int>(std::size(cases)));
    ASSERT_EQ(replies.size(), static_cast<qsizetype>(std::size(cases)));
    for (qsizetype i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        EXPECT_EQ(replies[i].sequence(), static_cast<unsigned long long>(i + 1));
        EXPECT_EQ(replies[i].status(), cases[i].status);
        EXPECT_EQ(replies[i].clauseValueCount(LuceneComm::eClauseStatus), cases[i].status == LuceneComm::eStatusSuccess ? 1u : 2u);
    }

    // Without a sequence number there is nothing to answer with: the server hangs up.
    ASSERT_TRUE(QuarnTest::sendAll(raw, "garbage;"));
    bool closed = false;
    EXPECT_TRUE(QuarnTest::readReplies(raw, 1, &closed).isEmpty());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.running());
}

TEST(LuceneServer, AnalysersOfTextFields)
{
    SKIP_WITHOUT_SERVER();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ServerProcess server;
    ASSERT_TRUE(server.start());
    FieldOptions options;
    for (int n = 1; n <= 8; ++n)
        options.add(QStringLiteral("A%1").arg(n), QStringLiteral("A%1").arg(n));
    QuarnTest::AttachedThread attached;
    ASSERT_TRUE(attached.isValid());
    TestWait wait;
    LuceneComm comm;
    ASSERT_TRUE(comm.connect(wait, options, server.port(), false));
    QString const index = dir.filePath(QStringLiteral("text"));
    // Fields without an analyser of their own take the index's: whitespace here.
    Command select(options);
    select.addIndexList(QStringLiteral("CT2"), {index});
    ASSERT_TRUE(comm.indexSelect(wait, select, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    Command add(options);
    add.addField(QStringLiteral("A1"), QStringLiteral("Hello-World 42abc"), QString());
    add.addField(QStringLiteral("A2"), QStringLiteral("Hello-World 42abc"), QString());
    add.addField(QStringLiteral("A3"), QStringLiteral("The Quick brown fox"), QString());
    add.addField(QStringLiteral("A4"), QStringLiteral("Exact Value"), QString());
    add.addField(QStringLiteral("A5"), QStringLiteral("the quick fox"), QString());
    add.addField(QStringLiteral("A6"), QStringLiteral("/Data/Sub Dir/File.TXT"), QString());
    add.addField(QStringLiteral("A7"), QStringLiteral("C:\\Data\\Sub\\File.TXT"), QString());
    add.addField(QStringLiteral("A8"), QStringLiteral("MiXeD"), QString());
    add.addField(QStringLiteral("Plain"), QStringLiteral("alpha-beta gamma"), QString());
    ASSERT_TRUE(comm.indexAdd(wait, add, true));
    ASSERT_EQ(comm.lastStatus(), LuceneComm::eStatusSuccess);
    ASSERT_TRUE(comm.indexClose(wait, true));
    ASSERT_TRUE(comm.indexSelect(wait, indexCommand(QStringLiteral("ST2"), index), true));

    struct Case {
        char const* field;
        char const* value;
        char const* options;
        unsigned int matches;
    };
    Case const cases[] = {
        {"A1", "WORLD", "", 1},          {"A1", "world hello", "", 0},   {"A1", "42", "", 0},
        {"A2", "Hello-World", "", 1},    {"A2", "hello-world", "", 0},   {"A3", "quick BROWN", "", 1},
        {"A3", "quick fox", "", 0},      {"A4", "Exact Value", "", 1},   {"A4", "exact value", "", 0},
        {"A4", "Exact", "P", 1},         {"A5", "quick fox", "", 1},     {"A5", "The Quick", "", 1},
        {"A6", "Sub Dir/File.TXT", "", 1}, {"A6", "sub dir", "", 0},     {"A6", "Data/Sub", "P", 1},
        {"A7", "data/SUB/file.txt", "", 1}, {"A7", "C:", "", 1},         {"A7", "sub\\file", "P", 1},
        {"A8", "mixed", "", 1},          {"A8", "MIX", "P", 1},          {"Plain", "gamma", "", 1},
        {"Plain", "alpha", "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value);
        Command query(options);
        ASSERT_TRUE(query.addField(QString::fromLatin1(c.field), QString::fromLatin1(c.value),
                                   QString::fromLatin1(c.options)));
        unsigned int matches = 99;
        searchAll(comm, wait, query, true, nullptr, &matches);
        EXPECT_EQ(matches, c.matches);
    }
}
