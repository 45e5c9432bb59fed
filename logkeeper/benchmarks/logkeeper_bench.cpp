// Records per second into the committed system log (run by hand; not part
// of the tests). A one-node suite (hub, node manager, log keeper with its
// search server) is started here; this process is the client that writes
// records through Quarn::Log and its hub's logger, and the time runs until
// the last of them is committed and found in the index. Beside it, in the
// same run and against the same server, the same records are added straight
// to an index of their own, each selected, added and committed on its own,
// as the log keeper writes them.
//
//   logkeeper_bench [records]      (default 2000)

#include "logkeeper/tests/logkeepernode.h"

#include "logkeeper/logcomposer.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Never : public Quarn::MsgCondition {
};

QString const CATEGORY = QStringLiteral("Bench");

// The count of the index's records of the benchmark's category; -1 when the
// index cannot be searched.
long long countRecords(unsigned int port, QString const& index)
{
    Never never;
    Quarn::LuceneComm comm;
    if (!comm.connect(never, LogFields::options(), port, false))
        return -1;
    Quarn::LuceneComm::Command select(LogFields::options());
    select.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{index});
    long long count = -1;
    if (comm.indexSelect(never, select, true) && comm.lastStatus() == Quarn::LuceneComm::eStatusSuccess) {
        Quarn::LuceneComm::Command search(LogFields::options());
        search.addField(LogFields::CATEGORY, CATEGORY, QString());
        search.resultsPerPage(1);
        search.maximumResults(1);
        search.addReturn(LogFields::SEQUENCE_NUMBER);
        Quarn::LuceneComm::Reply reply;
        if (comm.indexSearch(never, search) && comm.commandReply(never, reply) &&
            reply.status() == Quarn::LuceneComm::eStatusSuccess) {
            count = reply.matches();
            if (count > 0) {
                QList<Quarn::LuceneComm::Reply> page;
                comm.searchResultList(never, page, reply, false);
            }
        }
        comm.indexClose(never, true);
    }
    comm.disconnect(false);
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int const records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

    LogKeeperNode node;
    if (!node.start()) {
        std::fprintf(stderr, "the suite did not start\n");
        return 1;
    }
    QString const index = node.saves() + QStringLiteral("/LogMessageIndex");

    // Through the hub's logger into the committed index.
    Clock::time_point const start = Clock::now();
    for (int i = 1; i <= records; ++i)
        node.log(CATEGORY, eLogLevelInformation, QStringLiteral("%1s record %2s"),
                 {QStringLiteral("bench"), QString::number(i)});
    long long found = 0;
    while ((found = countRecords(node.lucenePort(), index)) < records) {
        if (found < 0 || seconds(start) > 3600) {
            std::fprintf(stderr, "the records did not reach the index (%lld of %d)\n", found, records);
            return 1;
        }
        QThread::msleep(20);
    }
    double const keeperSeconds = seconds(start);

    // The same records straight to the server, one commit each.
    LogComposer composer(node.saves() + QStringLiteral("/benchdirect"));
    QList<Quarn::LuceneComm::Command> commands;
    for (int i = 1; i <= records; ++i) {
        Quarn::XmlList body;
        body.set(QStringLiteral("Category"), CATEGORY, Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("Level"), 2u, Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("Arg"), QStringLiteral("%1s record %2s"), Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("%1s"), QStringLiteral("bench"), Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("%2s"), QString::number(i), Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("Source"), node.machine(), Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("LocalDate"), 1700000000u, Quarn::XmlList::eSetCreate);
        commands.append(composer.writeLog(body, Quarn::MsgAddress(Quarn::MachineName(node.machine()),
                                                                  QStringLiteral("Bench"), QString()))
                            .request.command());
    }
    QString const direct = node.saves() + QStringLiteral("/BenchDirectIndex/");
    Quarn::LuceneComm::Command select(LogFields::options());
    select.addIndexList(Quarn::LuceneComm::OPEN_CREATE, QStringList{direct});
    Never never;
    Quarn::LuceneComm comm;
    if (!comm.connect(never, LogFields::options(), node.lucenePort(), false)) {
        std::fprintf(stderr, "no connection to the search server\n");
        return 1;
    }
    Clock::time_point const directStart = Clock::now();
    for (Quarn::LuceneComm::Command const& command : commands) {
        if (!comm.indexSelect(never, select, true) || !comm.indexAdd(never, command, true) ||
            comm.lastStatus() != Quarn::LuceneComm::eStatusSuccess || !comm.indexClose(never, true) ||
            comm.lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
            std::fprintf(stderr, "a straight add failed\n");
            return 1;
        }
    }
    double const directSeconds = seconds(directStart);
    comm.disconnect(false);
    if (countRecords(node.lucenePort(), direct) != records) {
        std::fprintf(stderr, "the straight index does not hold every record\n");
        return 1;
    }

    double const keeperRate = records / keeperSeconds;
    double const directRate = records / directSeconds;
    std::printf("records: %d\n", records);
    std::printf("client -> hub logger -> log keeper -> committed index: %.0f records/s (%.2f s)\n", keeperRate,
                keeperSeconds);
    std::printf("straight to the search server, one commit each:      %.0f records/s (%.2f s)\n", directRate,
                directSeconds);
    std::printf("ratio (log keeper / straight): %.2f\n", keeperRate / directRate);
    node.stop();
    return 0;
}
