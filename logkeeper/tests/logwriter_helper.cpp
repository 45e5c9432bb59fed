// A client of the system log for tests and benchmarks: it attaches to the
// hub of its environment (QUARN_HOME, QUARN_HUB_PORT) and writes records
// through Quarn::Log, which its hub's logger forwards to the master's log
// keeper.
//
//   logwriter_helper <name> <category> <level> <prefix> <count>
//
// The records have the text "%1s record %2s" with the values <prefix> and
// the record's number (from 1). Output:
//   attached <machine>
//   written <count>           once every record has left for the hub
// It then stays attached until its standard input closes.

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msg.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: logwriter_helper <name> <category> <level> <prefix> <count>\n");
        return 2;
    }
    QString const name = QString::fromUtf8(argv[1]);
    QString const category = QString::fromUtf8(argv[2]);
    bool levelOk = false;
    unsigned const level = QString::fromUtf8(argv[3]).toUInt(&levelOk);
    QString const prefix = QString::fromUtf8(argv[4]);
    bool countOk = false;
    int const count = QString::fromUtf8(argv[5]).toInt(&countOk);
    if (!levelOk || level > 4 || !countOk || count < 0) {
        std::fprintf(stderr, "logwriter_helper: bad level or count\n");
        return 2;
    }
    bool const ran = Quarn::Context::run(
        [&] {
            say(QStringLiteral("attached ") + Quarn::Context::machineName().fullName());
            for (int i = 1; i <= count; ++i) {
                Quarn::Log entry;
                entry.initialiseMessage(category, static_cast<LogLevelE>(level), Quarn::Log::Attributes());
                entry << QStringLiteral("%1s record %2s") << prefix << QString::number(i);
                entry.sendMessage();
            }
            Quarn::Msg::flush();
            say(QStringLiteral("written %1").arg(count));
            std::string line;
            while (std::getline(std::cin, line)) {
            }
        },
        Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, name, name, name);
    return ran ? 0 : 1;
}
