// A stand-in for the console's restore utility: it attaches to the hub of
// its environment (QUARN_HOME, QUARN_HUB_PORT), starts "restoredirector"
// on its own machine through the hub, sends it the settings read from a
// file (a list in its text form) with the job cookie, and reports in lines:
//   started <director address>
//   progress <bytes restored> <failed items>      each rrProgress
//   status <rrStatus>                             the final rrStatusUpdate
//   failed <reason>                               when no job could start
// A line "cancel" on its standard input sends rrCancel. It ends after the
// status, or when no status came within the time limit (seconds, 120 by
// default), with exit code 0 only when a status came.
//
//   restorerequestor_helper <settings file> [--cookie <cookie>] [--wait <seconds>]

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QString>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

using Quarn::Msg;
using Quarn::XmlList;

namespace {

char const USAGE[] = "usage: restorerequestor_helper <settings file> [--cookie <cookie>] [--wait <seconds>]\n";

std::atomic<bool> gCancel{false};

void say(QString const& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QString file;
    QString cookie = QStringLiteral("restore-job");
    int wait = 120;
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage(USAGE);
            return 0;
        }
        if (std::strcmp(argv[i], "--cookie") == 0 && i + 1 < argc) {
            cookie = QString::fromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait = std::atoi(argv[++i]);
        } else if (file.isEmpty() && argv[i][0] != '-') {
            file = QString::fromUtf8(argv[i]);
        } else {
            return Quarn::CommandLine::refuse(argv[i], USAGE);
        }
    }
    QFile input(file);
    XmlList settings;
    if (file.isEmpty() || !input.open(QIODevice::ReadOnly) || !settings.fromBinary(input.readAll())) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "cancel")
                gCancel = true;
        }
    }).detach();
    int code = 1;
    bool const ran = Quarn::Context::run(
        [&] {
            Quarn::ProcessCreate const director(Quarn::Context::machineName(), QStringLiteral("restoredirector"));
            if (!director) {
                say(QStringLiteral("failed the director could not be started"));
                return;
            }
            QString text;
            {
                XmlList address = director.address().toXml();
                text = QString::fromUtf8(address.toBinary()).simplified();
            }
            say(QStringLiteral("started ") + text);
            Msg start(director.address(), QStringLiteral("rrSettings"), settings);
            start.setCookie(cookie);
            start.send(true);
            bool cancelled = false;
            QDeadlineTimer const deadline(static_cast<qint64>(wait) * 1000);
            while (!deadline.hasExpired()) {
                if (gCancel && !cancelled) {
                    cancelled = true;
                    Msg(director.address(), QStringLiteral("rrCancel"), XmlList()).send(true);
                }
                Msg const msg = Msg::wait(QStringList{QStringLiteral("rrProgress"), QStringLiteral("rrStatusUpdate")}, 1);
                if (!msg.isValid() || msg.source() != director.address() || msg.getCookie() != cookie)
                    continue;
                if (msg.name() == QStringLiteral("rrProgress")) {
                    say(QStringLiteral("progress %1 %2")
                            .arg(msg.get(QStringLiteral("rrProgressTotalDone"), 0ull))
                            .arg(msg.get(QStringLiteral("rrProgressTotalErrors"), 0)));
                    continue;
                }
                say(QStringLiteral("status %1").arg(msg.get(QStringLiteral("rrStatus"), -1)));
                code = 0;
                return;
            }
        },
        Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Restore Requestor"));
    return ran ? code : 1;
}
