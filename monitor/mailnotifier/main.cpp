// mailnotifier: mails one notified system log record. The log keeper's
// notification handler starts it with the event file it wrote and the
// recipients' addresses; the record goes out through the SMTP client in
// <home>/bin, and anything printed on standard output is the failure the log
// keeper reports. The exit code is 0 once the record was handled (also when
// it could not be sent, which standard output says), 2 for a command line it
// cannot take.

#include "monitor/mailnotifier/emaillogoutput.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <iostream>

#define MAIL_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

char const USAGE[] = "Usage: source address\n"
                     "\tsource File containing XML log message.\n"
                     "\toutput Email addresses to send to.\n";

bool wantsUsage(char const* first)
{
    return Quarn::CommandLine::isHelp(first) || std::strcmp(first, "/?") == 0 || std::strcmp(first, "-help") == 0 ||
           std::strcmp(first, "-?") == 0;
}

void body(int& result, int argc, char** argv)
{
    result = 0;
    for (int i = 0; i < argc; ++i)
        MAIL_TRACE(TraceNormal, << QStringLiteral("Arg[%1] = ").arg(i) + QString::fromUtf8(argv[i]));
    QString const eventFile = QString::fromUtf8(argv[1]);
    QString const recipients = QString::fromUtf8(argv[2]);
    MAIL_TRACE(TraceNormal, << "Started notification logger.");
    EmailLogOutput output(Quarn::FixedPath::home() + QStringLiteral("/bin/msmtp"),
                          QStringList{QStringLiteral("-C"),
                                      Quarn::FixedPath::config() + QStringLiteral("/notification/msmtp.cfg")},
                          recipients);
    output.processFile(eventFile);
    MAIL_TRACE(TraceNormal, << "Completed notification logger.");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && wantsUsage(argv[1])) {
        Quarn::CommandLine::printUsage(USAGE);
        return 0;
    }
    if (argc > 1 && argv[1][0] == '-')
        return Quarn::CommandLine::refuse(argv[1], USAGE);
    if (argc < 3)
        return Quarn::CommandLine::refuseWith(argc < 2 ? "no event file and no addresses given"
                                                       : "no addresses given",
                                              USAGE);
    QCoreApplication application(argc, argv);
    int result = 0;
    if (!Quarn::Context::run(&body, result, argc, argv, Quarn::Context::eContextStandalone, 0,
                             QStringLiteral("mail-notifier"))) {
        MAIL_TRACE(TraceAlways, << "Failed to create standalone context");
        std::cerr << "Failed to create standalone context" << std::endl;
    }
    return 0;
}
