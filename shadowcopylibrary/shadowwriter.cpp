// shadowwriter: the suite's writer. Without a command it is the daemon the hub
// starts on a machine that holds a repository (keldramwriter.h); the commands
// are the hooks backup software runs around its snapshots, each a client of
// the daemon's control socket (writerhook.h).

#include "baselibrary/commandline.h"
#include "baselibrary/fixedpath.h"
#include "platform/commandapi.h"
#include "platform/errortext.h"
#include "platform/helperapi.h"
#include "shadowcopylibrary/keldramwriter.h"
#include "shadowcopylibrary/tracefile.h"
#include "shadowcopylibrary/writerhook.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: shadowwriter [freeze [--timeout N] | thaw | run [--timeout N] -- COMMAND [ARGUMENT...]]\n"
                     "  (no command)             run as the suite's writer (the hub starts it)\n"
                     "  freeze [--timeout N]     freeze the repository and the catalogue store until 'thaw',\n"
                     "                           at most N seconds (60; 1 to 3600)\n"
                     "  thaw                     thaw what 'freeze' froze\n"
                     "  run [--timeout N] -- COMMAND [ARGUMENT...]\n"
                     "                           run COMMAND with the repository and the catalogue store\n"
                     "                           frozen (at most N seconds); exit with its exit code\n"
                     "Exit code 0 on success, 1 when the freeze or the thaw failed, 2 for bad arguments.\n";

int const EXIT_FAILED = 1;
int const EXIT_USAGE = 2;
int const EXIT_NO_COMMAND = 127;

void silentMessages(QtMsgType, QMessageLogContext const&, QString const&)
{
}

// A word the command does not take.
int usageError(char const* word)
{
    return Quarn::CommandLine::refuse(word, USAGE);
}

// A command line that is wrong as a whole, `why` saying how.
int usageError(QString const& why)
{
    return Quarn::CommandLine::refuseWith(why.toStdString(), USAGE);
}

int failed(QString const& why)
{
    std::fprintf(stderr, "shadowwriter: %s\n", why.toLocal8Bit().constData());
    return EXIT_FAILED;
}

int daemon()
{
    QString const folder = TraceFile::findTraceFolder();
    if (folder.isEmpty()) {
        std::fputs("Unable to locate trace directory\n", stderr);
        return 0;
    }
    TraceFile::global().open(folder, QStringLiteral("/shadowwriter"));
    TRACEFILE(2) << "Start";
    KeldramWriter writer;
    return writer.run();
}

bool connectHook(WriterHook& hook, QString& why)
{
    if (!Quarn::FixedPath::initialize()) {
        why = QStringLiteral("the suite's home directory is not known");
        return false;
    }
    return hook.connect(why);
}

int freeze(int seconds)
{
    WriterHook hook;
    QString why;
    if (!connectHook(hook, why) || !hook.freeze(seconds, why))
        return failed(QStringLiteral("freeze failed: ") + why);
    // The writer keeps the set after this connection ends.
    if (!hook.hold(why))
        return failed(QStringLiteral("freeze failed: ") + why);
    return 0;
}

int thaw()
{
    WriterHook hook;
    QString why;
    int count = 0;
    if (!connectHook(hook, why) || !hook.thawHeld(count, why))
        return failed(QStringLiteral("thaw failed: ") + why);
    return 0;
}

int runFrozen(int seconds, QStringList const& command)
{
    WriterHook hook;
    QString why;
    if (!connectHook(hook, why) || !hook.freeze(seconds, why))
        return failed(QStringLiteral("freeze failed, %1 not run: %2").arg(command.first(), why));
    unsigned pid = 0;
    unsigned error = 0;
    int code = EXIT_NO_COMMAND;
    if (!Quarn::Platform::startCommand(command, pid, error)) {
        failed(QStringLiteral("cannot run %1: %2").arg(command.first(), Quarn::Platform::errorText(error)));
    } else if (!Quarn::Platform::waitForCommand(pid, code, error)) {
        code = EXIT_FAILED;
        failed(QStringLiteral("lost %1: %2").arg(command.first(), Quarn::Platform::errorText(error)));
    }
    if (!hook.thaw(why)) {
        failed(QStringLiteral("the freeze did not hold until %1 ended: %2").arg(command.first(), why));
        return code == 0 ? EXIT_FAILED : code;
    }
    return code;
}

// "--timeout N" at argv[i]; moves i past it.
bool timeoutOption(int argc, char** argv, int& i, int& seconds, QString& why)
{
    if (i + 1 >= argc) {
        why = QStringLiteral("--timeout needs a number of seconds");
        return false;
    }
    bool ok = false;
    seconds = QString::fromLocal8Bit(argv[i + 1]).toInt(&ok);
    if (!ok || seconds < 1 || seconds > WriterHook::MAXIMUM_TIMEOUT_SECONDS) {
        why = QStringLiteral("--timeout %1 (1 to %2 seconds)")
                  .arg(QString::fromLocal8Bit(argv[i + 1]))
                  .arg(WriterHook::MAXIMUM_TIMEOUT_SECONDS);
        return false;
    }
    i += 2;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Quarn::Platform::ignoreBrokenPipe();
    qInstallMessageHandler(silentMessages);
    if (argc == 1)
        return daemon();
    QString const command = QString::fromLocal8Bit(argv[1]);
    if (Quarn::CommandLine::isHelp(argv[1])) {
        Quarn::CommandLine::printUsage(USAGE);
        return 0;
    }
    int seconds = WriterHook::DEFAULT_TIMEOUT_SECONDS;
    QString why;
    int i = 2;
    if (command == QStringLiteral("thaw")) {
        if (argc > 2)
            return usageError(argv[2]);
        return thaw();
    }
    if (command == QStringLiteral("freeze")) {
        while (i < argc) {
            if (std::strcmp(argv[i], "--timeout") != 0)
                return usageError(argv[i]);
            if (!timeoutOption(argc, argv, i, seconds, why))
                return usageError(why);
        }
        return freeze(seconds);
    }
    if (command == QStringLiteral("run")) {
        while (i < argc && std::strcmp(argv[i], "--") != 0) {
            if (std::strcmp(argv[i], "--timeout") != 0)
                return usageError(argv[i]);
            if (!timeoutOption(argc, argv, i, seconds, why))
                return usageError(why);
        }
        if (i + 1 >= argc)
            return usageError(QStringLiteral("run needs -- and a command"));
        QStringList words;
        for (int j = i + 1; j < argc; ++j)
            words.append(QString::fromLocal8Bit(argv[j]));
        return runFrozen(seconds, words);
    }
    return usageError(argv[1]);
}
