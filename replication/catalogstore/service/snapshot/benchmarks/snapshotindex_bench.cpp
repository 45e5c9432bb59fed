// The snapshot index, measured on the store's own search servers:
//  - objects per second that the snapshot writer indexes for one snapshot of
//    a tree of new files, from the closing of the snapshot's event file
//    until the file is gone (its records committed), beside the same born
//    records added straight to the snapshot index server by this program in
//    the same run, in the writer's batches of 100 (queued adds, one no-op
//    waited for per batch) and one commit;
//  - the p50 of a name search by a requestor on the master through the real
//    catalogue proxy and catsearch, until the proxy reports the search
//    finished, beside the same query sent straight to the multi-index server
//    over one open connection (select, search, every page, close).
// The last column is the first figure over its peer's.
//
// The scene is the snapshot service tests' own (snapshotscene.h): the
// objects' metadata comes from this program standing in for the repository
// reader, not from a real repository, whose tree of 100,000 files would take
// longer to write than the measurement itself.
//
// usage: snapshotindex_bench [objects [searches]]   (100000 and 200 by
//        default)
//        SNAPSHOTINDEX_BENCH_WAIT: seconds the snapshot may take (3600).

#include "replication/catalogstore/service/snapshot/tests/snapshotscene.h"
#include "replication/repository/benchmarks/benchtools.h"

#include "replication/catalogstore/service/snapshot/snapshotwriter.h"

#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/mdrules.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace snapshotscene;

namespace {

char const USAGE[] = "usage: snapshotindex_bench [objects [searches]]\n";
std::uint64_t const FIRST_OBJECT = 0x100000;
std::size_t const BATCH = static_cast<std::size_t>(SnapshotWriter::BATCH_SIZE);

bool closedEventFiles()
{
    return !QDir(Quarn::FixedPath::catalogStoreSnap())
                .entryList({QStringLiteral("snaptmp_*")}, QDir::Files)
                .isEmpty();
}

// Serves the reader's requests until `done` holds; false when `seconds`
// ran out first.
bool serveUntil(std::function<bool()> const& done, int seconds)
{
    QDeadlineTimer const deadline(static_cast<qint64>(seconds) * 1000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        Msg::wait(0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

QString fileName(int i)
{
    return QStringLiteral("f%1.txt").arg(i);
}

QByteArray newFile(int i)
{
    return fileEvent(MdEvent::eNewFile, static_cast<std::uint64_t>(i), FIRST_OBJECT + static_cast<unsigned>(i), 1,
                     QStringLiteral("bench/d%1/").arg(i / 1000) + fileName(i));
}

// Seconds for the writer to index the snapshot of `objects` new files; -1
// when it did not.
double writerRun(SnapshotScene& scene, int objects, int seconds)
{
    QList<QByteArray> events;
    for (int i = 1; i <= objects; ++i)
        events.append(newFile(i));
    events.append(snapshotEvent(static_cast<std::uint64_t>(objects) + 1, 1));
    if (!scene.send(events)) {
        std::fprintf(stderr, "the events could not be sent\n");
        return -1;
    }
    if (!serveUntil(closedEventFiles, seconds)) {
        std::fprintf(stderr, "the snapshot's event file was never closed\n");
        return -1;
    }
    BenchTools::Clock::time_point const start = BenchTools::Clock::now();
    if (!serveUntil([] { return !closedEventFiles(); }, seconds)) {
        std::fprintf(stderr, "the snapshot was not indexed in %d s\n", seconds);
        return -1;
    }
    double const elapsed = BenchTools::seconds(start);
    int const born = countRecords(MdDbFields::eFileBorn);
    if (born != objects) {
        std::fprintf(stderr, "%d born records for %d objects\n", born, objects);
        return -1;
    }
    return elapsed;
}

// Seconds to add the writer's born records straight to the snapshot index
// server; -1 when that failed.
double straightAdds(int objects)
{
    MdRules rules;
    bool reload = false;
    if (!rules.loadRules(RULE_SET, reload) || !rules.loadMachine(STORE, reload)) {
        std::fprintf(stderr, "the rules could not be loaded\n");
        return -1;
    }
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eSnapshotDb)) {
        std::fprintf(stderr, "no connection to the snapshot index server\n");
        return -1;
    }
    QString const machine = rules.sourceMachine(STORE);
    QString const store = rules.storeName(STORE);
    RepMetadata const metadata = CatalogTest::fileMetadata();
    std::vector<FileEvent> events;
    events.reserve(static_cast<std::size_t>(objects));
    QList<QByteArray> records;
    for (int i = 1; i <= objects; ++i)
        records.append(newFile(i));
    for (QByteArray const& record : records)
        events.emplace_back(record.constData(), static_cast<unsigned>(record.size()));
    BenchTools::Clock::time_point const start = BenchTools::Clock::now();
    bool ok = true;
    for (std::size_t at = 0; ok && at < events.size(); at += BATCH) {
        std::size_t const end = std::min(events.size(), at + BATCH);
        for (std::size_t i = at; ok && i < end; ++i) {
            Quarn::LuceneComm::Command command = index.command();
            FileDbRecord born(command, events[i], rules, metadata, 1, 0, machine, store, MdDbFields::eFileBorn);
            born.compose();
            std::uint64_t sequence = 0;
            ok = index.addCommand(sequence, command);
        }
        std::uint64_t target = 0;
        ok = ok && index.noop(target);
        for (;;) {
            Quarn::LuceneComm::Reply reply;
            if (!ok || !index.reply(reply) || reply.sequence() >= target)
                break;
        }
        ok = ok && index.isValid();
    }
    ok = ok && index.commit();
    double const elapsed = BenchTools::seconds(start);
    index.disconnect();
    if (!ok) {
        std::fprintf(stderr, "the straight adds failed\n");
        return -1;
    }
    return elapsed;
}

Quarn::LuceneComm::Command nameQuery(QString const& name)
{
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
    query.addField(QStringLiteral("FileName"), name, QString());
    query.maximumResults(1000);
    query.addReturn();
    return query;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds of each search for `name` through the proxy and catsearch;
// empty when one did not finish or found nothing.
std::vector<double> proxySearches(QString const& name, int searches)
{
    std::vector<double> times;
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("command"), nameQuery(name).toXml(), Quarn::XmlList::eSetModify);
    QStringList const answers = {QStringLiteral("MetadataSearchReply"), QStringLiteral("RequestorSearchFinished")};
    for (int i = 0; i < searches; ++i) {
        QString const cookie = QStringLiteral("q%1").arg(i);
        Msg request(Quarn::MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
                    QStringLiteral("MetadataSearchReq"), body);
        request.setCookie(cookie);
        BenchTools::Clock::time_point const start = BenchTools::Clock::now();
        if (!request.send(true))
            return {};
        int pages = 0;
        bool finished = false;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!finished && !deadline.hasExpired()) {
            Msg const reply = Msg::wait(answers, 1);
            if (!reply.isValid() || reply.getCookie() != cookie)
                continue;
            if (reply.name() == answers[1])
                finished = true;
            else
                ++pages;
        }
        if (!finished || pages == 0)
            return {};
        times.push_back(BenchTools::seconds(start) * 1000);
    }
    return times;
}

// The same search straight to the multi-index server.
std::vector<double> straightSearches(QString const& name, int searches)
{
    std::vector<double> times;
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), eMultiDb))
        return {};
    for (int i = 0; i < searches; ++i) {
        BenchTools::Clock::time_point const start = BenchTools::Clock::now();
        Quarn::LuceneComm::Command& command = index.command();
        command = nameQuery(name);
        command.resultsPerPage(100);
        Quarn::LuceneComm::Reply reply;
        if (!index.searchCommand(reply, command, true) || reply.matches() == 0)
            return {};
        QList<Quarn::LuceneComm::Reply> records;
        while (index.searchResultsLeft(reply) > 0)
            if (!index.searchResultList(records, reply, true))
                return {};
        index.closeIndex();
        if (records.isEmpty())
            return {};
        times.push_back(BenchTools::seconds(start) * 1000);
    }
    index.disconnect();
    return times;
}

double perSecond(double amount, double seconds)
{
    return seconds > 0 ? amount / seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    unsigned long long counts[2] = {100000, 200};
    for (int i = 1; i < argc; ++i) {
        counts[i - 1] = argc > 3 ? 0 : BenchTools::count(argv[i]);
        if (counts[i - 1] < 1 || counts[i - 1] > 1000000) {
            std::fprintf(stderr, "Invalid argument\n%s", USAGE);
            return 2;
        }
    }
    int const objects = static_cast<int>(counts[0]);
    int const searches = static_cast<int>(counts[1]);
    char const* const wait = std::getenv("SNAPSHOTINDEX_BENCH_WAIT");
    int const seconds = wait != nullptr && std::atoi(wait) > 0 ? std::atoi(wait) : 3600;
    QCoreApplication application(argc, argv);
    if (!javaAvailable()) {
        std::fprintf(stderr, "No Java or no search server in this build\n");
        return 1;
    }
    SnapshotScene scene;
    if (!scene.start(true)) {
        std::fprintf(stderr, "The scene could not be set up: %s\n", scene.why().toUtf8().constData());
        return 1;
    }
    double const writer = writerRun(scene, objects, seconds);
    double const straight = writer < 0 ? -1 : straightAdds(objects);
    // A name of one file of the middle of the tree.
    QString const name = fileName((objects + 1) / 2);
    double const viaProxy = writer < 0 ? -1 : median(proxySearches(name, searches));
    double const direct = writer < 0 ? -1 : median(straightSearches(name, searches));
    scene.stop();

    double const indexed = perSecond(objects, writer);
    double const added = perSecond(objects, straight);
    std::printf("snapshot index on the store's search servers (negative: the run failed)\n");
    std::printf("%-44s %14s %14s %8s\n", "figure", "catalogue", "straight", "ratio");
    std::printf("%-44s %14.1f %14.1f %8.2f\n",
                QStringLiteral("objects/s indexed, snapshot of %1 objects").arg(objects).toUtf8().constData(), indexed,
                added, added > 0 ? indexed / added : 0.0);
    std::printf("%-44s %14.2f %14.2f %8.2f\n",
                QStringLiteral("name search p50 (ms), %1 searches").arg(searches).toUtf8().constData(), viaProxy,
                direct, direct > 0 ? viaProxy / direct : 0.0);
    return indexed > 0 && added > 0 && viaProxy > 0 && direct > 0 ? 0 : 1;
}
