// The catalogue's event path, measured on a one-node store (the services
// tests' scene: hub, node manager, the store with its search servers and
// their shipped settings, and the version service catversionsvc with its
// shipped service file listed in "mdservices.cfg"):
//  - versions per second: version events made by the repository's own event
//    object go into the repository's event channel, whose sender hands them
//    to the store; the store's event manager queues them for the version
//    service, which writes each into the version index with its retention
//    records. Timed from the first event raised until the index finds every
//    version;
//  - then queries of each kind straight to the version index (a file name,
//    everything under a directory, a modification-time range), each until
//    its last result is read (in pages of 1,000), with their p50 and p99.
//    Each result carries its sequence number, directory, name and
//    modification time; beside them the round trip of a no-op to the same
//    server, the floor under every query;
//  - the size of the version index on disk (the retention index beside it).
// The repository's queue of raised events lies in /dev/shm (RepositorySide).
// The peers, in the same run and on the same rows:
//  - SQLite: one table with indexes on path and time and an FTS5 table over
//    names and paths, loaded one transaction per 1,000 rows, and the same
//    queries, each row with the same four values (the name through FTS5,
//    the directory as a range on the path index, the time through its
//    index);
//  - a linear scan of the paths in memory, the way locate works.
// Each figure is printed beside its peers' and the ratio of the first to
// each; the results of every query are also held against the peers'. The
// whole run's time is printed at the end.
//
// The tree: directories "/année NN/sub MM" of 100 files each, names "file
// K.txt" that recur every 5,000 versions, modification times one second
// apart.
//
// usage: catalogue_bench [events [queries]]   (200000 and 1000 by default)
//        CATALOGUE_BENCH_WAIT: seconds the versions may take to be
//        searchable (14400).

#include "replication/catalogstore/store/servicemanager.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/tests/catalogtest.h"
#include "replication/repository/benchmarks/benchtools.h"

#include "replication/repository/event.h"
#include "replication/repository/eventchannel.h"
#include "replication/repository/filenode.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"

#include "baselibrary/childmanager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace CatalogStoreTest;

namespace {

char const USAGE[] = "usage: catalogue_bench [events [queries]]\n";
unsigned const RULE_SET = 7;
std::uint32_t const REPLAY = 1;
std::uint64_t const STORE_ID = 0x1234;
unsigned const FIRST_TIME = 1700000000;
int const PER_DIRECTORY = 100;
int const NAMES = 5000;
int const TIME_SPAN = 100;

// One version of the load, as every peer holds it.
struct RowS {
    std::uint64_t sequence = 0;
    QString directory;
    QString name;
    unsigned modified = 0;
    std::string path; // UTF-8, for the scan
};

std::vector<RowS> makeRows(int count)
{
    std::vector<RowS> rows(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        RowS& row = rows[static_cast<std::size_t>(i)];
        row.sequence = static_cast<std::uint64_t>(i) + 1;
        row.directory = QStringLiteral("/année %1/sub %2")
                            .arg(i / (PER_DIRECTORY * 100), 2, 10, QLatin1Char('0'))
                            .arg((i / PER_DIRECTORY) % 100, 2, 10, QLatin1Char('0'));
        row.name = QStringLiteral("file %1.txt").arg(i % NAMES);
        row.modified = FIRST_TIME + static_cast<unsigned>(i);
        row.path = (row.directory + QLatin1Char('/') + row.name).toStdString();
    }
    return rows;
}

// The queries of one kind: what each asks for.
struct QueryS {
    QString text;   // a name or a directory
    unsigned low = 0;
    unsigned high = 0;
};

enum KindE { eName, ePath, eTime, KINDS };
char const* const KIND_NAMES[KINDS] = {"name", "path prefix", "time range"};

std::vector<QueryS> makeQueries(KindE kind, std::vector<RowS> const& rows, int count)
{
    std::vector<QueryS> queries;
    std::uint32_t state = 17u + static_cast<std::uint32_t>(kind);
    for (int i = 0; i < count; ++i) {
        RowS const& row = rows[BenchTools::nextRandom(state) % rows.size()];
        QueryS query;
        if (kind == eName)
            query.text = row.name;
        else if (kind == ePath)
            query.text = row.directory;
        else {
            query.low = row.modified;
            query.high = row.modified + TIME_SPAN - 1;
        }
        queries.push_back(query);
    }
    return queries;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    std::size_t const at = std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

// What one peer did with the queries of one kind: the time of each (ms) and
// the sequence numbers each found.
struct AnswersS {
    std::vector<double> times;
    std::vector<QSet<std::uint64_t>> found;
};

// ---- The repository's side -------------------------------------------------

// The repository's event object over a store of its own (its node files and
// stream store in a folder of the bench's), whose events leave through the
// repository's event channel to the store. One file node stands for every
// version's object: its source modification time is set before each event.
// The persistent queue in which the event object puts each event before the
// channel takes it lies in a folder of its own: it syncs every event it is
// given one by one, a cost of the repository's (whose sink gives it its
// events together), not of the catalogue's.
class RepositorySide {
public:
    ~RepositorySide() { close(); }

    bool open(QString const& folder, QString const& queueFolder, QString const& channelPath)
    {
        Quarn::XmlList group;
        group.set(QStringLiteral("DataGrowSize"), 1ull << 20, Quarn::XmlList::eSetCreate);
        group.set(QStringLiteral("NodeGrowSize"), 256ull * 256, Quarn::XmlList::eSetCreate);
        Quarn::XmlList configuration;
        configuration.set(QStringLiteral("StreamsConfiguration"), group, Quarn::XmlList::eSetCreate);
        Streams::configuration(configuration);
        mpoStreams = boost::make_shared<Streams>(folder + QStringLiteral("/streams"), folder + QStringLiteral("/data"));
        if (!mpoStreams->isValid())
            return false;
        mpoStreams->beginThread();
        Store::initialize(Quarn::XmlList(), mpoStreams, {});
        mpoStore = Store::openNodes(STORE_ID, folder + QStringLiteral("/store"), NodeInfo::eCaseSensitive, 1, true);
        if (!mpoStore)
            return false;
        mpcRecord = mpoStore->newNode();
        if (mpcRecord == nullptr)
            return false;
        FileNode::setWord(mpcRecord, FileNode::LINK_COUNT, 1);
        FileNode::setWord(mpcRecord, FileNode::REFERENCE_COUNT, 1);
        FileNode::setWord(mpcRecord, FileNode::TYPE_WORD, 1);
        NodeInfo const info(NodeInfo::eCaseSensitive, NodeInfo::eNodeInfoNode);
        if (!mpoStore->updateNodeInfo(mpcRecord, info))
            return false;
        mpoNode = std::make_unique<FileNode>(mpoStore.get(), mpcRecord, info);
        mpoChannel = boost::make_shared<EventChannel>(
            moOwner, channelPath, Quarn::MsgAddress(QStringLiteral("CatalogStore"), QStringLiteral("CatalogStore")),
            queueFolder + QLatin1Char('/') + EventChannel::QUEUE);
        if (!mpoChannel->isValid())
            return false;
        mpoEvent = std::make_unique<Event>(mpoChannel, STORE_ID, REPLAY, 1, 0);
        return true;
    }

    bool raise(RowS const& row)
    {
        FileNode::setWord(mpcRecord, FileNode::TIME_MODIFIED_SOURCE, row.modified);
        FileNode::setWord(mpcRecord, FileNode::TIME_MODIFIED, row.modified);
        Event::Version version;
        version.mulFileNode = row.sequence;
        // The path without its leading '/', as the repository sends it.
        version.mtPath = (row.directory.mid(1) + QLatin1Char('/') + row.name).split(QLatin1Char('/'));
        version.msUser = QStringLiteral("bench");
        version.msProcess = QStringLiteral("writer");
        version.mbResync = false;
        version.muiObjectType = 1;
        version.muiRuleSet = RULE_SET;
        version.mtRules = {5};
        return mpoEvent->version(version, *mpoNode, false);
    }

    void close()
    {
        mpoEvent.reset();
        mpoChannel.reset();
        mpoNode.reset();
        mpoStore.reset();
        if (mpoStreams) {
            Store::shutdown();
            mpoStreams->endThread();
            mpoStreams.reset();
        }
    }

private:
    boost::shared_ptr<Streams> mpoStreams;
    Store::Pointer mpoStore;
    char* mpcRecord = nullptr;
    std::unique_ptr<FileNode> mpoNode;
    Quarn::ChildManager moOwner;
    boost::shared_ptr<EventChannel> mpoChannel;
    std::unique_ptr<Event> mpoEvent;
};

// ---- The catalogue ---------------------------------------------------------

// The versions of the load that the version index finds; -1 when it cannot
// be asked.
long long versionsFound(MdDb& index)
{
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eVersionDb));
    query.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersion), QString());
    query.addField(QStringLiteral("StoreId"), static_cast<unsigned>(REPLAY), QString());
    Quarn::LuceneComm::Reply reply;
    if (!index.searchCommand(reply, query, true))
        return -1;
    index.closeIndex();
    return reply.matches();
}

// What each result carries, on both sides.
QStringList const RETURNED = {QStringLiteral("EventSeqNum"), QStringLiteral("FileLocation"),
                              QStringLiteral("FileName"), QStringLiteral("FileModTime")};

// The bytes of the files under a directory.
long long bytesUnder(QString const& directory)
{
    long long total = 0;
    QDirIterator files(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        total += QFileInfo(files.next()).size();
    return total;
}

Quarn::LuceneComm::Command catalogueQuery(KindE kind, QueryS const& wanted)
{
    // Made once, as a client of the index makes them when it connects.
    static Quarn::LuceneComm::FieldOptions const options = MdDbFields().fieldOptions(eVersionDb);
    Quarn::LuceneComm::Command query(options);
    if (kind == eName)
        query.addField(QStringLiteral("FileName"), wanted.text, QString());
    else if (kind == ePath)
        query.addField(QStringLiteral("FileLocationElements"), wanted.text, QString());
    else
        query.addRange(QStringLiteral("FileModTime"), wanted.low, wanted.high, QString());
    query.resultsPerPage(1000);
    query.maximumResults(100000);
    query.addReturn(RETURNED);
    return query;
}

bool catalogueAnswers(MdDb& index, KindE kind, std::vector<QueryS> const& queries, AnswersS& answers)
{
    for (QueryS const& wanted : queries) {
        BenchTools::Clock::time_point const start = BenchTools::Clock::now();
        Quarn::LuceneComm::Command& command = index.command();
        command = catalogueQuery(kind, wanted);
        Quarn::LuceneComm::Reply reply;
        if (!index.searchCommand(reply, command, true))
            return false;
        QList<Quarn::LuceneComm::Reply> results;
        while (index.searchResultsLeft(reply) > 0)
            if (!index.searchResultList(results, reply, true))
                return false;
        index.closeIndex();
        answers.times.push_back(BenchTools::seconds(start) * 1000);
        QSet<std::uint64_t> found;
        for (Quarn::LuceneComm::Reply const& result : results) {
            bool ok = true;
            found.insert(result.field(&ok, QStringLiteral("EventSeqNum")).toULongLong());
        }
        answers.found.push_back(found);
    }
    return true;
}

struct CatalogueS {
    double seconds = -1;
    AnswersS answers[KINDS];
    // Round trips of a no-op to the version index's server (ms): the floor
    // under every query.
    std::vector<double> roundTrips;
    long long versionBytes = -1;
    long long retentionBytes = -1;
};

// The store with the version service, the load through the event path,
// then the queries; false when something failed (said on stderr).
bool catalogueRun(std::vector<RowS> const& rows, std::vector<QueryS> const (&queries)[KINDS], int waitSeconds,
                  CatalogueS& out)
{
    StoreNode store;
    store.setTraceLevel(QStringLiteral("TraceNormal"));
    QString const service = QStringLiteral("versionservice.cfg");
    Quarn::XmlList const shipped =
        CatalogTest::readList(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/") + service);
    Quarn::XmlList list = HubNode::emptyList();
    list.set(QStringLiteral("service"), service, Quarn::XmlList::eSetCreate);
    store.node().addConfig(service, shipped);
    store.node().addConfig(ServiceManager::LIST_FILE, list);
    store.node().addService(QStringLiteral("catversionsvc"), QStringLiteral(QUARN_CATVERSIONSVC_PROGRAM), 0);
    // The servers as the suite runs them: the store's own Java settings.
    Quarn::XmlList config = store.storeConfig();
    config.remove(QStringLiteral("JavaArguments"));
    if (!shipped.isValid() || !store.start(config, true, false) ||
        !store.waitForEntry(QStringLiteral("%1s has started"))) {
        std::fprintf(stderr, "the store did not start\n");
        return false;
    }
    bool ok = false;
    {
        NodeContext context(store.node());
        if (!context.isValid() || !CatalogTest::writeRuleSet(RULE_SET) ||
            !CatalogTest::moveMasterTo(RULE_SET, store.node().machine())) {
            std::fprintf(stderr, "no context on the node, or no rule set\n");
            store.stop();
            return false;
        }
        MdDb index;
        QTemporaryDir folder;
        // In memory where the machine has it: see RepositorySide.
        QTemporaryDir queueFolder(QFileInfo(QStringLiteral("/dev/shm")).isDir()
                                      ? QStringLiteral("/dev/shm/catalogue_bench-queue-XXXXXX")
                                      : QDir::tempPath() + QStringLiteral("/catalogue_bench-queue-XXXXXX"));
        RepositorySide repository;
        if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eVersionDb)) {
            std::fprintf(stderr, "no connection to the version index\n");
        } else if (!repository.open(folder.path(), queueFolder.path(),
                                    store.repository() + QLatin1Char('/') + EventChannel::NAME)) {
            std::fprintf(stderr, "the repository's side could not be set up\n");
        } else {
            BenchTools::Clock::time_point const start = BenchTools::Clock::now();
            ok = true;
            for (RowS const& row : rows)
                ok = ok && repository.raise(row);
            if (!ok)
                std::fprintf(stderr, "an event was refused\n");
            QDeadlineTimer const deadline(static_cast<qint64>(waitSeconds) * 1000);
            long long found = 0;
            long long reported = 0;
            while (ok && found != static_cast<long long>(rows.size())) {
                if (deadline.hasExpired()) {
                    std::fprintf(stderr, "%lld of %zu versions searchable after %d s\n", found, rows.size(),
                                 waitSeconds);
                    ok = false;
                    break;
                }
                QThread::msleep(200);
                found = versionsFound(index);
                if (found >= reported + 20000) {
                    reported = found;
                    std::fprintf(stderr, "%lld versions searchable after %.0f s\n", found, BenchTools::seconds(start));
                }
            }
            out.seconds = BenchTools::seconds(start);
            // Asked as the catalogue's search agent asks a person's searches.
            index.watchReplies(true);
            for (int kind = 0; ok && kind < KINDS; ++kind) {
                ok = catalogueAnswers(index, static_cast<KindE>(kind), queries[kind], out.answers[kind]);
                if (!ok)
                    std::fprintf(stderr, "a %s query failed\n", KIND_NAMES[kind]);
            }
            for (std::size_t i = 0; ok && i < queries[eName].size(); ++i) {
                BenchTools::Clock::time_point const trip = BenchTools::Clock::now();
                std::uint64_t sequence = 0;
                ok = index.noop(sequence);
                out.roundTrips.push_back(BenchTools::seconds(trip) * 1000);
            }
            MdDbIndexConfig const indexes;
            out.versionBytes = bytesUnder(indexes.firstIndex(eVersionDb));
            out.retentionBytes = bytesUnder(indexes.firstIndex(eFastRetentionDb));
        }
        index.disconnect();
        repository.close();
    }
    store.stop();
    return ok;
}

// ---- SQLite ----------------------------------------------------------------

class Sqlite {
public:
    ~Sqlite()
    {
        for (sqlite3_stmt* statement : mtStatements)
            sqlite3_finalize(statement);
        if (mpoDb != nullptr)
            sqlite3_close(mpoDb);
    }

    bool open(QString const& path)
    {
        return sqlite3_open(path.toUtf8().constData(), &mpoDb) == SQLITE_OK &&
               exec("CREATE TABLE versions(seq INTEGER PRIMARY KEY, path TEXT, directory TEXT, name TEXT, "
                    "modified INTEGER)") &&
               exec("CREATE INDEX versions_path ON versions(path)") &&
               exec("CREATE INDEX versions_modified ON versions(modified)") &&
               exec("CREATE VIRTUAL TABLE names USING fts5(name, path, content='versions', content_rowid='seq')");
    }

    bool exec(char const* sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(mpoDb, sql, nullptr, nullptr, &error) == SQLITE_OK)
            return true;
        std::fprintf(stderr, "SQLite: %s: %s\n", sql, error != nullptr ? error : "?");
        sqlite3_free(error);
        return false;
    }

    sqlite3_stmt* prepare(char const* sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(mpoDb, sql, -1, &statement, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "SQLite: %s: %s\n", sql, sqlite3_errmsg(mpoDb));
            return nullptr;
        }
        mtStatements.push_back(statement);
        return statement;
    }

    // The rows, one transaction per 1,000.
    bool load(std::vector<RowS> const& rows)
    {
        sqlite3_stmt* const version =
            prepare("INSERT INTO versions(seq, path, directory, name, modified) VALUES(?1, ?2, ?3, ?4, ?5)");
        sqlite3_stmt* const name = prepare("INSERT INTO names(rowid, name, path) VALUES(?1, ?2, ?3)");
        if (version == nullptr || name == nullptr)
            return false;
        bool ok = true;
        for (std::size_t at = 0; ok && at < rows.size(); at += 1000) {
            ok = exec("BEGIN");
            for (std::size_t i = at; ok && i < std::min(rows.size(), at + 1000); ++i) {
                RowS const& row = rows[i];
                QByteArray const directory = row.directory.toUtf8();
                QByteArray const file = row.name.toUtf8();
                sqlite3_bind_int64(version, 1, static_cast<sqlite3_int64>(row.sequence));
                sqlite3_bind_text(version, 2, row.path.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(version, 3, directory.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(version, 4, file.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(version, 5, row.modified);
                ok = sqlite3_step(version) == SQLITE_DONE;
                sqlite3_reset(version);
                sqlite3_bind_int64(name, 1, static_cast<sqlite3_int64>(row.sequence));
                sqlite3_bind_text(name, 2, file.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(name, 3, row.path.c_str(), -1, SQLITE_STATIC);
                ok = ok && sqlite3_step(name) == SQLITE_DONE;
                sqlite3_reset(name);
            }
            ok = ok && exec("COMMIT");
        }
        if (!ok)
            std::fprintf(stderr, "SQLite load: %s\n", sqlite3_errmsg(mpoDb));
        return ok;
    }

    bool answers(KindE kind, std::vector<QueryS> const& queries, AnswersS& answers)
    {
        char const* const sql[KINDS] = {
            ("SELECT v.seq, v.directory, v.name, v.modified FROM names JOIN versions v ON v.seq = names.rowid "
             "WHERE names MATCH ?1 AND v.name = ?2"),
            "SELECT seq, directory, name, modified FROM versions WHERE path > ?1 AND path < ?2",
            "SELECT seq, directory, name, modified FROM versions WHERE modified BETWEEN ?1 AND ?2"};
        sqlite3_stmt* const statement = prepare(sql[kind]);
        if (statement == nullptr)
            return false;
        for (QueryS const& wanted : queries) {
            QByteArray first;
            QByteArray second;
            if (kind == eName) {
                first = QStringLiteral("name : \"%1\"").arg(wanted.text).toUtf8();
                second = wanted.text.toUtf8();
            } else if (kind == ePath) {
                // Everything under the directory: the paths from "<dir>/" up
                // to "<dir>0", '0' following '/'.
                first = (wanted.text + QLatin1Char('/')).toUtf8();
                second = (wanted.text + QLatin1Char('0')).toUtf8();
            }
            BenchTools::Clock::time_point const start = BenchTools::Clock::now();
            if (kind == eTime) {
                sqlite3_bind_int64(statement, 1, wanted.low);
                sqlite3_bind_int64(statement, 2, wanted.high);
            } else {
                sqlite3_bind_text(statement, 1, first.constData(), -1, SQLITE_STATIC);
                sqlite3_bind_text(statement, 2, second.constData(), -1, SQLITE_STATIC);
            }
            QSet<std::uint64_t> found;
            int step = SQLITE_ROW;
            std::size_t bytes = 0;
            while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
                found.insert(static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)));
                // The row's values, read as the catalogue's are.
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)) +
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)) +
                         static_cast<std::size_t>(sqlite3_column_int64(statement, 3) != 0);
            }
            mulBytes += bytes;
            sqlite3_reset(statement);
            answers.times.push_back(BenchTools::seconds(start) * 1000);
            if (step != SQLITE_DONE) {
                std::fprintf(stderr, "SQLite %s query: %s\n", KIND_NAMES[kind], sqlite3_errmsg(mpoDb));
                return false;
            }
            answers.found.push_back(found);
        }
        return true;
    }

private:
    sqlite3* mpoDb = nullptr;
    std::vector<sqlite3_stmt*> mtStatements;
    std::size_t mulBytes = 0;
};

struct SqliteS {
    double seconds = -1;
    AnswersS answers[KINDS];
    long long bytes = -1;
};

bool sqliteRun(std::vector<RowS> const& rows, std::vector<QueryS> const (&queries)[KINDS], SqliteS& out)
{
    QTemporaryDir folder;
    Sqlite db;
    QString const path = folder.filePath(QStringLiteral("versions.db"));
    if (!db.open(path))
        return false;
    BenchTools::Clock::time_point const start = BenchTools::Clock::now();
    if (!db.load(rows))
        return false;
    out.seconds = BenchTools::seconds(start);
    out.bytes = QFileInfo(path).size();
    for (int kind = 0; kind < KINDS; ++kind)
        if (!db.answers(static_cast<KindE>(kind), queries[kind], out.answers[kind]))
            return false;
    return true;
}

// ---- The scan --------------------------------------------------------------

// Every path held against the query, as locate reads its list: a name
// matches the last element without regard to letter case, a directory the
// start of the path.
void scanAnswers(std::vector<RowS> const& rows, KindE kind, std::vector<QueryS> const& queries, AnswersS& answers)
{
    for (QueryS const& wanted : queries) {
        std::string const text =
            kind == eName ? (QLatin1Char('/') + wanted.text).toStdString() : (wanted.text + QLatin1Char('/')).toStdString();
        BenchTools::Clock::time_point const start = BenchTools::Clock::now();
        QSet<std::uint64_t> found;
        for (RowS const& row : rows) {
            bool match = false;
            if (kind == eName)
                match = row.path.size() >= text.size() &&
                        strncasecmp(row.path.c_str() + row.path.size() - text.size(), text.c_str(), text.size()) == 0;
            else if (kind == ePath)
                match = row.path.compare(0, text.size(), text) == 0;
            else
                match = row.modified >= wanted.low && row.modified <= wanted.high;
            if (match)
                found.insert(row.sequence);
        }
        answers.times.push_back(BenchTools::seconds(start) * 1000);
        answers.found.push_back(found);
    }
}

// The queries whose results differ from the reference's.
int disagreements(AnswersS const& one, AnswersS const& reference)
{
    int differ = 0;
    for (std::size_t i = 0; i < one.found.size() && i < reference.found.size(); ++i)
        if (one.found[i] != reference.found[i])
            ++differ;
    return differ + static_cast<int>(std::max(one.found.size(), reference.found.size()) -
                                     std::min(one.found.size(), reference.found.size()));
}

double ratio(double figure, double peer)
{
    return figure > 0 && peer > 0 ? figure / peer : 0.0;
}

// A ratio far from 1 keeps its digits.
void printRatio(double value)
{
    std::printf(value != 0 && (value < 0.01 || value >= 10000) ? " %8.1e" : " %8.2f", value);
}

void printRow(QString const& figure, double catalogue, double sqlite, double scan, char const* format)
{
    std::printf("%-40s", figure.toUtf8().constData());
    std::printf(format, catalogue);
    std::printf(format, sqlite);
    printRatio(ratio(catalogue, sqlite));
    if (scan < 0) {
        std::printf(" %12s %8s\n", "-", "-");
        return;
    }
    std::printf(format, scan);
    printRatio(ratio(catalogue, scan));
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    unsigned long long counts[2] = {200000, 1000};
    for (int i = 1; i < argc; ++i) {
        counts[i - 1] = argc > 3 ? 0 : BenchTools::count(argv[i]);
        if (counts[i - 1] < 1 || counts[i - 1] > 10000000) {
            std::fprintf(stderr, "Invalid argument\n%s", USAGE);
            return 2;
        }
    }
    int const events = static_cast<int>(counts[0]);
    int const queryCount = static_cast<int>(counts[1]);
    char const* const wait = std::getenv("CATALOGUE_BENCH_WAIT");
    int const waitSeconds = wait != nullptr && std::atoi(wait) > 0 ? std::atoi(wait) : 14400;
    QElapsedTimer run;
    run.start();
    QCoreApplication application(argc, argv);
    if (!javaAvailable()) {
        std::fprintf(stderr, "No Java or no search server in this build\n");
        return 1;
    }
    std::vector<RowS> const rows = makeRows(events);
    std::vector<QueryS> queries[KINDS];
    for (int kind = 0; kind < KINDS; ++kind)
        queries[kind] = makeQueries(static_cast<KindE>(kind), rows, queryCount);

    CatalogueS catalogue;
    bool const catalogued = catalogueRun(rows, queries, waitSeconds, catalogue);
    SqliteS sqlite;
    bool const loaded = sqliteRun(rows, queries, sqlite);
    AnswersS scan[KINDS];
    for (int kind = 0; kind < KINDS; ++kind)
        scanAnswers(rows, static_cast<KindE>(kind), queries[kind], scan[kind]);

    std::printf("catalogue event path: %d version events, %d queries of each kind (negative: the run failed)\n",
                events, queryCount);
    std::printf("%-40s %12s %12s %8s %12s %8s\n", "figure", "catalogue", "SQLite", "ratio", "scan", "ratio");
    printRow(QStringLiteral("versions/s until searchable"), catalogued ? events / catalogue.seconds : -1,
             loaded ? events / sqlite.seconds : -1, -1, " %12.1f");
    for (int kind = 0; kind < KINDS; ++kind) {
        for (double const share : {0.5, 0.99}) {
            printRow(QStringLiteral("%1 query p%2 (ms)").arg(QLatin1String(KIND_NAMES[kind])).arg(share * 100),
                     catalogued ? percentile(catalogue.answers[kind].times, share) : -1,
                     loaded ? percentile(sqlite.answers[kind].times, share) : -1, percentile(scan[kind].times, share),
                     " %12.3f");
        }
    }
    printRow(QStringLiteral("search-server round trip p50 (ms)"),
             catalogued ? percentile(catalogue.roundTrips, 0.5) : -1, -1, -1, " %12.3f");
    std::printf("%-40s", "index size on disk (MB)");
    std::printf(" %12.1f", catalogued ? catalogue.versionBytes / 1e6 : -1.0);
    std::printf(" %12.1f", loaded ? sqlite.bytes / 1e6 : -1.0);
    printRatio(ratio(catalogued ? catalogue.versionBytes : -1, loaded ? sqlite.bytes : -1));
    std::printf(" %12s %8s\n", "-", "-");
    std::printf("(the version index; the retention index beside it holds %.1f MB)\n",
                catalogued ? catalogue.retentionBytes / 1e6 : -1.0);
    bool agreed = catalogued && loaded;
    for (int kind = 0; kind < KINDS; ++kind) {
        int const withSqlite = catalogued && loaded ? disagreements(catalogue.answers[kind], sqlite.answers[kind]) : -1;
        int const withScan = catalogued ? disagreements(catalogue.answers[kind], scan[kind]) : -1;
        std::size_t results = 0;
        for (QSet<std::uint64_t> const& found : scan[kind].found)
            results += static_cast<std::size_t>(found.size());
        std::printf("%s queries: %.1f results each; differing from SQLite's %d, from the scan's %d\n",
                    KIND_NAMES[kind], queryCount > 0 ? static_cast<double>(results) / queryCount : 0.0, withSqlite,
                    withScan);
        agreed = agreed && withSqlite == 0 && withScan == 0;
    }
    std::printf("the run took %.0f s\n", run.elapsed() / 1000.0);
    return catalogued && loaded && agreed ? 0 : 1;
}
