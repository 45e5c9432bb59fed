// Plays the distributor's controller over one journal collector, for the
// tests that start, stop and kill it as a process of its own: reads the
// resume point from a state file, runs the collector over a journal
// directory, acknowledges each entry once (up to an optional limit), prunes
// and writes the resume point after every prune, and appends what it sees to
// an output file, one line each:
//   E <sequence> <record kind> <path>   an entry, in the order read
//   R <reason>                          a resynchronisation request
//   S <message>                         any other message of the collector
// SIGTERM and SIGINT stop it in order.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/distributorstatefile.h"
#include "replication/distributor/filtercommand.h"
#include "replication/common/filterport.h"
#include "replication/distributor/logcollector.h"

#include "baselibrary/context.h"
#include "baselibrary/threadcomms.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace {

char const USAGE[] = "usage: logcollector_controller --journal DIR --state FILE --output FILE [--keep] "
                     "[--ack-limit N] [--command-port DIR]\n";

volatile std::sig_atomic_t gStop = 0;

void onSignal(int)
{
    gStop = 1;
}

struct Options {
    QString msJournal;
    QString msState;
    QString msOutput;
    QString msCommandPort;
    bool mbKeep = false;
    unsigned long long mulAckLimit = std::numeric_limits<unsigned long long>::max();
};

int invalid(char const* what)
{
    std::fprintf(stderr, "Invalid argument: %s\n%s", what, USAGE);
    return 2;
}

class Output {
public:
    explicit Output(QString const& path) : moFile(path) {}
    bool open() { return moFile.open(QIODevice::WriteOnly | QIODevice::Append); }
    // Each line reaches the file before the next step, so that a kill loses
    // nothing already done.
    void line(QString const& text)
    {
        moFile.write((text + QLatin1Char('\n')).toUtf8());
        moFile.flush();
    }

private:
    QFile moFile;
};

bool requestNewJournal(FilterPort& port)
{
    FilterCommand header;
    header.muiCommand = FilterCommand::eNewJournal;
    header.muiReplySize = 256;
    QByteArray reply;
    if (port.send(header.request(), &reply, 256, 60000) != FILTER_S_OK)
        return false;
    FilterCommand answer;
    return FilterCommand::readHeader(reply.constData(), static_cast<std::size_t>(reply.size()), answer) &&
           answer.muiStatus == FilterCommand::eSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        QString const argument = QString::fromLocal8Bit(argv[i]);
        auto value = [&](QString& into) {
            if (i + 1 >= argc)
                return false;
            into = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        if (argument == QStringLiteral("--help")) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argument == QStringLiteral("--keep")) {
            options.mbKeep = true;
        } else if (argument == QStringLiteral("--journal")) {
            if (!value(options.msJournal))
                return invalid("--journal needs a directory");
        } else if (argument == QStringLiteral("--state")) {
            if (!value(options.msState))
                return invalid("--state needs a file");
        } else if (argument == QStringLiteral("--output")) {
            if (!value(options.msOutput))
                return invalid("--output needs a file");
        } else if (argument == QStringLiteral("--command-port")) {
            if (!value(options.msCommandPort))
                return invalid("--command-port needs a directory");
        } else if (argument == QStringLiteral("--ack-limit")) {
            QString limit;
            bool ok = false;
            if (!value(limit) || (options.mulAckLimit = limit.toULongLong(&ok), !ok))
                return invalid("--ack-limit needs a number");
        } else {
            return invalid(argv[i]);
        }
    }
    if (options.msJournal.isEmpty() || options.msState.isEmpty() || options.msOutput.isEmpty())
        return invalid("--journal, --state and --output are required");

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("LogCollectorController"));
    if (!context) {
        std::fputs("no context\n", stderr);
        return 1;
    }
    Output output(options.msOutput);
    DistributorStateFile stateFile(options.msState, DistributorStateFile::eFilesystem);
    if (!output.open() || !stateFile.open()) {
        std::fputs("cannot open the output or the state file\n", stderr);
        return 1;
    }
    FileLogState state = stateFile.read(QString(), options.msJournal);
    auto list = std::make_shared<FileLogList>(state, 0, 0, options.mbKeep);

    FilterPort port;
    LogCollector collector(Quarn::ThreadComms(QStringLiteral("Distributor Collector Log")), options.msJournal, list);
    if (!options.msCommandPort.isEmpty()) {
        if (port.connect(options.msCommandPort, QStringLiteral("QFilterUserCommand")) != FILTER_S_OK) {
            std::fputs("cannot connect the command port\n", stderr);
            return 1;
        }
        collector.setNewJournalRequest([&port] { return requestNewJournal(port); });
    }
    collectorsStopping = false;
    std::thread thread([&collector] { collector.threadMain(); });
    if (!Quarn::Msg::wait(QStringLiteral("MsgConnectedPost"), 30).isValid()) {
        collectorsStopping = true;
        thread.join();
        std::fputs("the collector did not start\n", stderr);
        return 1;
    }

    QStringList const names = {QStringLiteral("CollectorGotLogs"), QStringLiteral("InternalResyncNeeded"),
                               QStringLiteral("CollectorGotStartSync"), QStringLiteral("CollectorGotStartAsync"),
                               QStringLiteral("MsgDisconnectedPost")};
    unsigned long long acked = 0;
    bool ended = false;
    auto take = [&](Quarn::Msg const& message) {
        if (!message.isValid())
            return;
        if (message.name() == QStringLiteral("MsgDisconnectedPost"))
            ended = true;
        else if (message.name() == QStringLiteral("InternalResyncNeeded"))
            output.line(QStringLiteral("R ") + message.get(QStringLiteral("InternalResyncNeededReason"), QString()));
        else if (message.name() != QStringLiteral("CollectorGotLogs"))
            output.line(QStringLiteral("S ") + message.name());
    };
    auto drain = [&] {
        LogListEntry entry;
        while (list->next(entry)) {
            DisLogEntry& logEntry = *entry.mpoDisLogEntry;
            output.line(QStringLiteral("E %1 %2 %3")
                            .arg(logEntry.sequence())
                            .arg(logEntry.packetType())
                            .arg(logEntry.logEntry().path()));
            if (acked < options.mulAckLimit) {
                logEntry.ack();
                ++acked;
            }
        }
        bool stalled = false;
        if (list->prune(stalled, false))
            stateFile.write(list->state());
    };
    while (gStop == 0 && !ended) {
        take(Quarn::Msg::wait(names, 1));
        drain();
    }
    collectorsStopping = true;
    for (int waited = 0; !ended && waited < 30; ++waited)
        take(Quarn::Msg::wait(names, 1));
    thread.join();
    drain();
    stateFile.writeFinal(list->state());
    return 0;
}
