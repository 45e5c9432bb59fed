// Searches written by the query writers, run by the real search server over
// an index of log records with the log keeper's field options: each search
// must find exactly the records it describes.
#include "ui/logquerywriter.h"
#include "ui/lucenequerywriter.h"

#include "ui/tests/querytesthelpers.h"

#include "baselibrary/lucenecomm.h"
#include "baselibrary/tests/lucenetest.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using Quarn::LuceneComm;
using QueryTest::localSeconds;
using QueryTest::term;
using Command = Quarn::LuceneComm::Command;
using Reply = Quarn::LuceneComm::Reply;

namespace {

QString q(char const* text) { return QString::fromUtf8(text); }

// One record of the index.
struct Record {
    unsigned seq;
    // Seconds since the epoch.
    qint64 date;
    char const* source;
    char const* category;
    unsigned level;
    char const* log;
    // An empty path or user means that the record lacks the field altogether: addCommand() then
    // does not add it.
    char const* path;
    char const* user;

    // The day in the time zone of the process, because the date searches cover local days too.
    QString localDay() const { return QDateTime::fromSecsSinceEpoch(date).date().toString(Qt::ISODate); }
    QStringList words() const
    {
        // The expected counterpart of a word search on the text: "Backup failed: disk full" gives
        // backup, failed, disk and full. Lower case makes the comparison ignore case.
        static QRegularExpression const nonWord(q("\\W"), QRegularExpression::UseUnicodePropertiesOption);
        return q(log).toLower().split(nonWord, Qt::SkipEmptyParts);
    }
};

// Thirty records around 2010-09-01, local time: the day's first and last
// second, the seconds just outside it, and a record at midnight UTC.
QList<Record> const& records()
{
    // Records 1 and 10 are the last seconds of 31 August and 1 September, record 2 is the first
    // second of 1 September and record 11 lies just after the next midnight. Records 4 and 12 have
    // fixed times, 00:00 and 22:30 UTC on 1 September, so their local day depends on the time
    // zone. Some texts differ in case alone, such as "WEB-01" and "audit". The sequence numbers
    // ascend from 1 to 30.
    static QList<Record> const list = {
        {1, localSeconds(2010, 8, 31, 23, 59) + 59, "web-01", "Audit", 1, "User logged in", "/data/projects/a.txt", "alice"},
        {2, localSeconds(2010, 9, 1), "web-01", "Backup", 2, "Backup started", "", ""},
        {3, localSeconds(2010, 9, 1, 1, 30), "web-02", "Backup", 3, "Disk full on volume", "", ""},
        {4, 1283299200, "db-01", "Restore", 1, "Restore finished", "/data/projects/b.txt", "bob"},
        {5, localSeconds(2010, 9, 1, 6), "db-01", "Monitor", 4, "disk failure predicted", "", ""},
        {6, localSeconds(2010, 9, 1, 9, 15), "mail", "Audit", 2, "File deleted", "/data/Projects/c.txt", "carol"},
        {7, localSeconds(2010, 9, 1, 12), "backup-srv", "Backup", 4, "Backup failed: disk full", "", ""},
        {8, localSeconds(2010, 9, 1, 15, 45), "web-01", "Monitor", 1, "Load normal", "", ""},
        {9, localSeconds(2010, 9, 1, 18), "web-02", "Audit", 3, "Permission changed", "/home/dave/notes.txt", "dave"},
        {10, localSeconds(2010, 9, 1, 23, 59) + 59, "db-01", "Backup", 2, "Backup finished", "", ""},
        {11, localSeconds(2010, 9, 2) + 1, "web-01", "Restore", 4, "Restore failed", "/data/projects/a.txt", "alice"},
        {12, 1283380200, "mail", "Monitor", 1, "Queue length 3", "", ""},
        {13, localSeconds(2010, 9, 2, 8), "web-03", "Audit", 2, "User logged out", "/data/other/x.txt", "erin"},
        {14, localSeconds(2010, 9, 2, 10), "db-02", "Backup", 3, "Backup started", "", ""},
        {15, localSeconds(2010, 8, 31, 12), "webmail", "Monitor", 1, "Mail queue empty", "", ""},
        {16, localSeconds(2010, 8, 30, 9), "web-01", "Audit", 4, "Login refused", "", "mallory"},
        {17, localSeconds(2010, 8, 30, 10), "db-01", "Restore", 2, "Restore started", "/data/projects/d.txt", "bob"},
        {18, localSeconds(2010, 8, 30, 11), "backup-srv", "Backup", 1, "Tape loaded", "", ""},
        {19, localSeconds(2010, 9, 3, 9), "web-02", "Monitor", 3, "CPU high", "", ""},
        {20, localSeconds(2010, 9, 3, 10), "mail", "Audit", 1, "Settings viewed", "", "alice"},
        {21, localSeconds(2010, 9, 3, 11), "db-01", "Backup", 4, "Disk error on backup", "", ""},
        {22, localSeconds(2010, 9, 3, 12), "web-01", "Restore", 3, "Restore finished", "/data/projects/e.txt", "carol"},
        {23, localSeconds(2010, 9, 1, 10), "WEB-01", "Monitor", 2, "Case differs", "", ""},
        {24, localSeconds(2010, 9, 1, 11), "web-01", "audit", 1, "lowercase category", "", "frank"},
        {25, localSeconds(2010, 9, 4, 9), "db-01", "Monitor", 1, "Nightly check", "", ""},
        {26, localSeconds(2010, 9, 4, 10), "web-02", "Backup", 2, "Backup verified", "", ""},
        {27, localSeconds(2010, 9, 4, 11), "mail", "Restore", 4, "Restore refused", "", "mallory"},
        {28, localSeconds(2010, 9, 4, 12), "backup-srv", "Audit", 3, "Audit trail rotated", "/data/projects/log.txt", "root"},
        {29, localSeconds(2010, 9, 4, 13), "web-01", "Monitor", 2, "Memory fine", "", ""},
        {30, localSeconds(2010, 9, 4, 14), "db-01", "Backup", 1, "Backup started", "", ""},
    };
    return list;
}

// The result is ascending because records() is, and it can therefore be compared directly with
// what search() returns.
QList<unsigned> matching(std::function<bool(Record const&)> const& predicate)
{
    QList<unsigned> out;
    for (Record const& r : records()) {
        if (predicate(r))
            out.append(r.seq);
    }
    return out;
}

Command addCommand(Record const& r)
{
    // The same field options are used for building the index and for writing the searches, so both
    // sides treat a field alike.
    Command add(QueryTest::logFieldOptions());
    add.addField(q("SequenceNumber"), static_cast<unsigned long long>(r.seq), QString());
    add.addField(q("MasterDate"), QDateTime::fromSecsSinceEpoch(r.date), QString());
    add.addField(q("Source"), q(r.source), QString());
    add.addField(q("Category"), q(r.category), QString());
    add.addField(q("Level"), r.level, QString());
    add.addField(q("Log"), q(r.log), QString());
    add.addField(q("Immutable"), false, QString());
    // Left out rather than added as empty text, so that a presence search can tell the records
    // apart.
    if (*r.path != 0)
        add.addField(q("LogTagAuditFileLocation"), q(r.path), QString());
    if (*r.user != 0)
        add.addField(q("LogTagAuditUserName"), q(r.user), QString());
    return add;
}

// Shortens the rows of the case table, which give names as plain literals.
QueryTerm t(char const* name, int dataType, QueryComparatorE comparator, QVariant const& value)
{
    return term(q(name), dataType, comparator, value);
}

QDateTime local(int year, int month, int day, int hour = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, 0));
}

// What the log keeper's reader does with a log filter: each "SearchItem"
// becomes a term again, its value the list of its "FieldValue" texts.
QList<QueryTerm> termsFromFilter(Quarn::XmlList const& filter)
{
    QList<QueryTerm> terms;
    for (Quarn::XmlListIterator it = filter.first(QStringLiteral("SearchItem")); !it.isNull();
         it.next(QStringLiteral("SearchItem"))) {
        QueryTerm one;
        one.luceneName = it.getString(QStringLiteral("FieldName"));
        // The filter carries comparator and data type as plain numbers, which are turned back
        // here.
        one.comparator = static_cast<QueryComparatorE>(it.getUint32(QStringLiteral("Comparator")));
        one.dataType = static_cast<int>(it.getUint32(QStringLiteral("DataType")));
        // The values return as texts, whatever they were before: a number 2 is "2" and a date is
        // its seconds as digits. The reading writer has to rely on the data type to interpret
        // them.
        QStringList values;
        for (Quarn::XmlListIterator value = it.listIterator(QStringLiteral("FieldValue")); !value.isNull();
             value.next(QStringLiteral("FieldValue")))
            values.append(value.getString());
        // A presence term has no value to carry. It keeps an invalid QVariant instead of an empty
        // list.
        if (!values.isEmpty())
            one.value = values;
        terms.append(one);
    }
    return terms;
}

// Server, connection and index are made once and shared by the tests, which just search. Setup is
// a chain in which each step needs the one before it, and sbReady is set at its end.
class QuerySearch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Nothing has been made at this point, so the pointers stay null; SetUp() then skips the
        // tests.
        if (!QuarnTest::ServerProcess::available())
            return;
        // From here on an early return leaves sbReady false, and TearDownTestSuite() frees
        // whatever was made.
        spoWait = new QuarnTest::TestWait;
        spoAttached = new QuarnTest::AttachedThread;
        spoServer = new QuarnTest::ServerProcess;
        spoDir = new QTemporaryDir;
        spoComm = new LuceneComm;
        // The order of the conditions matters: the port is asked for once the server has started.
        if (!spoAttached->isValid() || !spoServer->start() ||
            !spoComm->connect(*spoWait, QueryTest::logFieldOptions(), spoServer->port(), false))
            return;
        QString const index = spoDir->filePath(QStringLiteral("LogMessageIndex"));
        Command create(QueryTest::logFieldOptions());
        create.addIndexList(LuceneComm::OPEN_CREATE, {index});
        // A true return is not enough; the status has to be a success as well.
        if (!spoComm->indexSelect(*spoWait, create, true) || spoComm->lastStatus() != LuceneComm::eStatusSuccess)
            return;
        for (Record const& r : records()) {
            if (!spoComm->indexAddQueued(*spoWait, addCommand(r)))
                return;
        }
        // The records were added through a queue. The no-op and the close come after them, before
        // the index is opened again for searching.
        if (!spoComm->indexNoop(*spoWait) || !spoComm->indexClose(*spoWait, true))
            return;
        Command search(QueryTest::logFieldOptions());
        search.addIndexList(LuceneComm::OPEN_SEARCH, {index});
        // The index now stays open for searching until the suite is torn down.
        sbReady = spoComm->indexSelect(*spoWait, search, true) && spoComm->lastStatus() == LuceneComm::eStatusSuccess;
    }

    static void TearDownTestSuite()
    {
        // The connection is closed while the server object still exists. There is no connection if
        // setup returned before making one.
        if (spoComm != nullptr)
            spoComm->disconnect(true);
        // Connection first, then the server, and its directory after that. The wait object, which
        // the calls on the connection use, goes last.
        delete spoComm;
        delete spoServer;
        delete spoDir;
        delete spoAttached;
        delete spoWait;
        // Back to null, so that no deleted object is left behind if the suite is run again in the
        // same process.
        spoWait = nullptr;
        spoComm = nullptr;
        spoServer = nullptr;
        spoDir = nullptr;
        spoAttached = nullptr;
    }

    void SetUp() override
    {
        // A machine that lacks the server skips the tests, whereas a server that is there but
        // yields no index fails them.
        if (!QuarnTest::ServerProcess::available())
            GTEST_SKIP() << "No Java or no search server in this build";
        ASSERT_TRUE(sbReady) << "the index of log records could not be built";
    }

    // The sequence numbers of every record the command finds, ascending.
    static QList<unsigned> search(Command const& command)
    {
        QList<unsigned> found;
        // The function returns a value, so it cannot use the ASSERT macros. It records the failure
        // and returns the empty list, as it does for a failed reply.
        if (!spoComm->indexSearch(*spoWait, command)) {
            ADD_FAILURE() << "search not sent";
            return found;
        }
        Reply reply;
        // This reply belongs to the search as a whole and must be read first; the loop below uses
        // it to learn how many results are still to come.
        if (!spoComm->commandReply(*spoWait, reply) || reply.status() != LuceneComm::eStatusSuccess) {
            ADD_FAILURE() << "search failed: " << reply.clauseValue(LuceneComm::eClauseStatus, 1).toStdString()
                          << " for " << command.toString().toStdString();
            return found;
        }
        QList<Reply> results;
        // Results come in portions, so they are fetched until none is left. The limit of 100
        // rounds ends the test even if the count does not go down.
        for (int round = 0; round < 100 && spoComm->searchResultsLeft(*spoWait, reply) > 0; ++round) {
            if (!spoComm->searchResultList(*spoWait, results, reply, false))
                break;
        }
        for (Reply const& result : results) {
            bool ok = true;
            found.append(result.field(&ok, QStringLiteral("SequenceNumber")).toUInt());
        }
        // The server may return the records in another order, while matching() gives them
        // ascending.
        std::sort(found.begin(), found.end());
        return found;
    }

    // Writes the terms as the restore search and the log keeper's reader do.
    static Command written(QList<QueryTerm> const& terms, FieldDataPtr const& fields)
    {
        // Options and reset come first, then the terms, and writeTerms() turns them into the
        // search. It is given the field data because a compulsory field without a term of its own
        // adds a presence test.
        LuceneQueryWriter writer;
        writer.setFieldOptions(QueryTest::logFieldOptions());
        writer.reset();
        for (QueryTerm const& one : terms)
            writer.addTerm(one);
        // The one field that search() reads from a result.
        writer.setReturnFields({QStringLiteral("SequenceNumber")});
        writer.writeTerms(fields);
        writer.createCommand();
        return writer.command();
    }

    // The same terms sent through a log filter and rebuilt on the other side.
    static Command throughFilter(QList<QueryTerm> const& terms)
    {
        // Sends the terms the long way: viewer, filter, bytes, filter again, terms and reader.
        // What gets lost on the way shows as a different set of records.
        LogQueryWriter viewer;
        viewer.reset();
        for (QueryTerm const& one : terms)
            viewer.addTerm(one);
        // More than the thirty records of the index, so the limit cuts off nothing.
        viewer.setMaximumResults(100);
        viewer.writeTerms(noFields());
        viewer.createCommand();
        Quarn::XmlList sent;
        // Passes through the binary form, so the reader works from the bytes alone and not from
        // the viewer's list.
        EXPECT_TRUE(sent.fromBinary(viewer.toXml().toBinary()));

        LuceneQueryWriter reader;
        reader.setFieldOptions(QueryTest::logFieldOptions());
        reader.reset();
        for (QueryTerm const& one : termsFromFilter(sent))
            reader.addTerm(one);
        reader.setReturnFields({QStringLiteral("SequenceNumber")});
        // Does not affect the comparison, since search() sorts the numbers itself.
        reader.setSort(QStringLiteral("SequenceNumber"), QStringLiteral("R"));
        // The limit is taken from the filter, so it too has to survive the transfer.
        reader.maximumResults(sent.first(QStringLiteral("MaxResults")).getUint32());
        // This side has no field data, and findMatchingTerms() stands where written() calls
        // writeTerms().
        reader.findMatchingTerms();
        reader.createCommand();
        return reader.command();
    }

    // Nothing can be loaded from this path, which gives field data without fields. No compulsory
    // field then adds to the search, and the terms alone decide what is found.
    static FieldDataPtr noFields()
    {
        return FieldDataPtr(new QueryBuilderFieldData(QStringLiteral("/nonexistent/none.cfg")));
    }

    // Pointers, so that nothing is started when the server is unavailable and the order of
    // destruction can be chosen.
    static QuarnTest::AttachedThread* spoAttached;
    static QuarnTest::ServerProcess* spoServer;
    static QTemporaryDir* spoDir;
    static LuceneComm* spoComm;
    static QuarnTest::TestWait* spoWait;
    // True once the index has been filled and opened for searching.
    static bool sbReady;
};

QuarnTest::AttachedThread* QuerySearch::spoAttached = nullptr;
QuarnTest::ServerProcess* QuerySearch::spoServer = nullptr;
QTemporaryDir* QuerySearch::spoDir = nullptr;
LuceneComm* QuerySearch::spoComm = nullptr;
QuarnTest::TestWait* QuerySearch::spoWait = nullptr;
bool QuerySearch::sbReady = false;

struct SearchCase {
    // Names the case in the message of a failed comparison.
    char const* what;
    QList<QueryTerm> terms;
    // Works out the expected records from the table alone, without the query writers, so an error
    // of theirs cannot hide in the expectation.
    std::function<bool(Record const&)> predicate;
};

// Category searches ignore case, so record 24 with "audit" belongs here too.
bool isAudit(Record const& r) { return q(r.category).toLower() == q("audit"); }

// Equal or not-equal terms on one field are alternatives, terms on different fields must hold
// together, and a greater and a less on one field form a range. So not Audit and not Backup as two
// terms find everything, while one not-equal term with a list excludes all the values in it.
QList<SearchCase> searchCases()
{
    // For equality just the local day of this moment counts, not the hour. The same moment given
    // as seconds must find the same records.
    QDateTime const noon = local(2010, 9, 1, 12);
    // Whether the limit itself is found depends on the data type. Above 2, a number gives the
    // levels 3 and 4, but an ordered value list gives 2, 3 and 4. Sizes and dates include their
    // limit as well: smaller than 3 finds 1, 2 and 3. Dates before 1970 and far in the future must
    // work as limits too.
    return {
        {"everything", {}, [](Record const&) { return true; }},
        {"alternatives",
         {t("Source", eDataTypeMachine, eComparatorEqual, q("web-01")),
          t("Source", eDataTypeMachine, eComparatorEqual, q("web-02"))},
         [](Record const& r) { return q(r.source) == q("web-01") || q(r.source) == q("web-02"); }},
        {"an exclusion, case ignored", {t("Category", eDataTypeString, eComparatorNotEqual, q("Audit"))},
         [](Record const& r) { return !isAudit(r); }},
        {"alternatives beside an exclusion",
         {t("Source", eDataTypeMachine, eComparatorEqual, q("web-01")),
          t("Source", eDataTypeMachine, eComparatorEqual, q("web-02")),
          t("Category", eDataTypeString, eComparatorNotEqual, q("Audit"))},
         [](Record const& r) {
             // Finds 2, 3, 8, 11, 19, 22, 26 and 29. Record 23 is missing because the case of a
             // machine name counts ("WEB-01"), and record 24 because that of a category does not
             // ("audit").
             return (q(r.source) == q("web-01") || q(r.source) == q("web-02")) && !isAudit(r);
         }},
        {"two exclusions on one field leave what is neither... or either",
         {t("Category", eDataTypeString, eComparatorNotEqual, q("Audit")),
          t("Category", eDataTypeString, eComparatorNotEqual, q("Backup"))},
         // A group of alternatives: not Audit, or not Backup.
         [](Record const&) { return true; }},
        {"a list of values",
         {t("Source", eDataTypeMachine, eComparatorEqual, QStringList{q("mail"), q("db-01"), q("db-02")})},
         [](Record const& r) { return QStringList{q("mail"), q("db-01"), q("db-02")}.contains(q(r.source)); }},
        {"a list of excluded values",
         {t("Source", eDataTypeMachine, eComparatorNotEqual, QStringList{q("mail"), q("db-01"), q("db-02")})},
         [](Record const& r) { return !QStringList{q("mail"), q("db-01"), q("db-02")}.contains(q(r.source)); }},
        {"level is more than 2", {t("Level", eDataTypeNumber, eComparatorGreater, 2u)},
         [](Record const& r) { return r.level > 2; }},
        {"level is at least 2", {t("Level", eDataTypeOrderedValueList, eComparatorGreater, 2u)},
         [](Record const& r) { return r.level >= 2; }},
        {"level is less than 2", {t("Level", eDataTypeNumber, eComparatorLess, 2u)},
         [](Record const& r) { return r.level < 2; }},
        {"level is at most 2", {t("Level", eDataTypeOrderedValueList, eComparatorLess, 2u)},
         [](Record const& r) { return r.level <= 2; }},
        {"level is 2 or 4", {t("Level", eDataTypeValueList, eComparatorEqual, QStringList{q("2"), q("4")})},
         [](Record const& r) { return r.level == 2 || r.level == 4; }},
        {"level between 2 and 4, both excluded",
         {t("Level", eDataTypeNumber, eComparatorGreater, 2u), t("Level", eDataTypeNumber, eComparatorLess, 4u)},
         [](Record const& r) { return r.level == 3; }},
        {"a number is more than 28", {t("SequenceNumber", eDataTypeNumber, eComparatorGreater, 28u)},
         [](Record const& r) { return r.seq > 28; }},
        {"a size is bigger than 28", {t("SequenceNumber", eDataTypeSize, eComparatorGreater, 28ull)},
         [](Record const& r) { return r.seq >= 28; }},
        {"a size is smaller than 3", {t("SequenceNumber", eDataTypeSize, eComparatorLess, 3ull)},
         [](Record const& r) { return r.seq <= 3; }},
        {"a machine that is called web, case kept",
         {t("Source", eDataTypeMachine, eComparatorStartsWith, q("web"))},
         [](Record const& r) { return q(r.source).startsWith(q("web")); }},
        {"a category that starts with back, case ignored",
         {t("Category", eDataTypeString, eComparatorStartsWith, q("back"))},
         [](Record const& r) { return q(r.category).toLower().startsWith(q("back")); }},
        {"a path prefix, case ignored",
         {t("LogTagAuditFileLocation", eDataTypePath, eComparatorStartsWith, q("/data/projects/"))},
         [](Record const& r) { return q(r.path).toLower().startsWith(q("/data/projects/")); }},
        {"a path with backslashes",
         {t("LogTagAuditFileLocation", eDataTypePath, eComparatorEqual, q("\\data\\projects\\a.txt"))},
         [](Record const& r) { return q(r.path) == q("/data/projects/a.txt"); }},
        {"a word of the text", {t("Log", eDataTypeText, eComparatorEqual, q("DISK"))},
         [](Record const& r) { return r.words().contains(q("disk")); }},
        {"two words of the text are alternatives", {t("Log", eDataTypeText, eComparatorEqual, q("disk loaded"))},
         [](Record const& r) { return r.words().contains(q("disk")) || r.words().contains(q("loaded")); }},
        {"a word that is not there", {t("Log", eDataTypeText, eComparatorNotEqual, q("backup"))},
         [](Record const& r) { return !r.words().contains(q("backup")); }},
        {"presence of a field", {t("LogTagAuditUserName", eDataTypeString, eComparatorPresent, QVariant())},
         [](Record const& r) { return *r.user != 0; }},
        {"the dates of one local day", {t("MasterDate", eDataTypeDate, eComparatorEqual, noon)},
         [](Record const& r) { return r.localDay() == q("2010-09-01"); }},
        {"the dates of one local day, given as seconds",
         {t("MasterDate", eDataTypeDate, eComparatorEqual, QString::number(noon.toSecsSinceEpoch()))},
         [](Record const& r) { return r.localDay() == q("2010-09-01"); }},
        {"every date but one local day", {t("MasterDate", eDataTypeDate, eComparatorNotEqual, noon)},
         [](Record const& r) { return r.localDay() != q("2010-09-01"); }},
        {"two local days", {t("MasterDate", eDataTypeDate, eComparatorEqual, QVariantList{noon, local(2010, 9, 3, 8)})},
         [](Record const& r) { return r.localDay() == q("2010-09-01") || r.localDay() == q("2010-09-03"); }},
        {"after a local midnight", {t("MasterDate", eDataTypeDate, eComparatorGreater, local(2010, 9, 3))},
         [](Record const& r) { return r.date >= localSeconds(2010, 9, 3); }},
        {"before a local midnight", {t("MasterDate", eDataTypeDate, eComparatorLess, local(2010, 8, 31))},
         [](Record const& r) { return r.date <= localSeconds(2010, 8, 31); }},
        {"after a day of 1969", {t("MasterDate", eDataTypeDate, eComparatorGreater, local(1969, 7, 20))},
         [](Record const&) { return true; }},
        {"before a day of 2200", {t("MasterDate", eDataTypeDate, eComparatorLess, local(2200, 1, 1))},
         [](Record const&) { return true; }},
        {"before a day of 1969", {t("MasterDate", eDataTypeDate, eComparatorLess, local(1969, 7, 20))},
         [](Record const&) { return false; }},
        {"a day, a machine prefix, an excluded category and a level",
         {t("MasterDate", eDataTypeDate, eComparatorEqual, noon), t("Source", eDataTypeMachine, eComparatorStartsWith, q("web")),
          t("Category", eDataTypeString, eComparatorNotEqual, q("Monitor")),
          t("Level", eDataTypeOrderedValueList, eComparatorLess, 2u)},
         [](Record const& r) {
             // Leaves the records 2 and 24. Of the others from that day whose machine starts with
             // "web", 3 and 9 have level 3 and 8 is a Monitor record.
             return r.localDay() == q("2010-09-01") && q(r.source).startsWith(q("web")) &&
                    q(r.category).toLower() != q("monitor") && r.level <= 2;
         }},
    };
}

} // namespace

TEST_F(QuerySearch, EachSearchFindsExactlyItsRecords)
{
    for (SearchCase const& c : searchCases()) {
        QList<unsigned> const expected = matching(c.predicate);
        // Without field data the command holds just the terms of the case.
        Command const command = written(c.terms, noFields());
        // A failure does not end the loop, so one run reports each case that goes wrong, with its
        // name and the command that was sent.
        EXPECT_EQ(search(command), expected) << c.what << "\n" << command.toString().toStdString();
    }
}

TEST_F(QuerySearch, LogFiltersFindTheSameRecordsOnTheOtherSide)
{
    for (SearchCase const& c : searchCases()) {
        // The same expectation as for the direct searches: a case that fails here but not there
        // points to the filter or to reading it back.
        QList<unsigned> const expected = matching(c.predicate);
        Command const command = throughFilter(c.terms);
        EXPECT_EQ(search(command), expected) << c.what << "\n" << command.toString().toStdString();
    }
}

TEST_F(QuerySearch, CompulsoryFieldsOfTheFieldFileMustBePresent)
{
    QTemporaryDir dir;
    QueryTest::Field user;
    user.id = 12;
    user.name = q("LogTagAuditUserName");
    // Makes the written search demand that the user name is present, even when no term mentions
    // it.
    user.compulsory = true;
    QueryTest::Field category;
    // An ordinary field beside it, not marked compulsory, which must not narrow the search.
    category.id = 3;
    category.name = q("Category");
    FieldDataPtr const fields(
        new QueryBuilderFieldData(QueryTest::writeFieldFile(dir, q("auditfields.cfg"), {category, user})));

    // No terms at all, so the presence test does all the work: the thirteen records with a user
    // are found.
    EXPECT_EQ(search(written({}, fields)), matching([](Record const& r) { return *r.user != 0; }));
    // The term on another field is added to the presence test: 1, 6, 9, 13, 16, 20, 24 and 28.
    // With a term on the user name itself, the next check finds 1, 11 and 20, the records of
    // "alice".
    EXPECT_EQ(search(written({t("Category", eDataTypeString, eComparatorEqual, q("Audit"))}, fields)),
              matching([](Record const& r) { return *r.user != 0 && isAudit(r); }));
    // A term of its own on the field takes the place of the presence test.
    EXPECT_EQ(search(written({t("LogTagAuditUserName", eDataTypeString, eComparatorEqual, q("alice"))}, fields)),
              matching([](Record const& r) { return q(r.user) == q("alice"); }));
}
