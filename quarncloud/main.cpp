/*
 * Serves as the program's entry point, with two modes. When the first argument is "account", it
 * loads the accounts file, changes one account from the options and standard input, and saves the
 * file again. Otherwise it collects the options into a CloudServiceOptions, checks those that
 * depend on each other, sets up the stop signals, starts the service, publishes its port when
 * asked to and runs the event loop until something quits it. Argument errors end the run before
 * the service object is built, so nothing has been opened by then.
 */
#include "quarncloud/accounts.h"
#include "quarncloud/cloudservice.h"

#include "baselibrary/commandline.h"
#include "platform/stopsignal.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {

// Goes to standard output for --help and accompanies the refusals of a wrong command line, so a
// new option has to be described here as well as parsed in main.
char const* const USAGE =
    "usage: quarncloud --root DIR --accounts FILE --commands FILE [--listen ADDRESS] [--port N]\n"
    "                  [--public-address HOST:PORT] [--cert FILE --key FILE] [--log FILE]\n"
    "                  [--session-life SECONDS] [--max-request BYTES] [--max-connections N] [--idle-timeout SECONDS]\n"
    "                  [--head-timeout SECONDS] [--max-per-peer N] [--reserved-connections N]\n"
    "                  [--refusal-interval SECONDS] [--log-lines N] [--log-files N] [--port-file FILE]\n"
    "       quarncloud account --accounts FILE --application NAME --user NAME [--remove]\n"
    "         (reads the password, then the application key, one a line, from standard input)\n";

// Takes the argument after the option at i and leaves i on it, so that the caller's loop steps to
// the next option. With the arguments quarncloud account --user alice, i goes from 2 to 3, and the
// loop's own increment ends the walk at 4. Without alice, i + 1 is 4 minus 1, the list's size, and
// the result is false with i and out unchanged.
bool value(QStringList const& args, int& i, QString& out)
{
    if (i + 1 >= args.size())
        return false;
    out = args.at(++i);
    return true;
}

// Returns the process's exit code: 2 when the options or the input lines are incomplete, 1 when
// the accounts file can't be loaded or saved or the account to remove isn't there, 0 when the
// change was saved. A repeated option keeps its last value.
int account(QStringList const& args)
{
    QString file, application, user;
    bool remove = false;
    // Index 0 is the program and 1 the word "account", so the options begin at 2.
    for (int i = 2; i < args.size(); ++i) {
        QString const& a = args.at(i);
        bool ok = true;
        if (a == QLatin1String("--accounts"))
            ok = value(args, i, file);
        else if (a == QLatin1String("--application"))
            ok = value(args, i, application);
        else if (a == QLatin1String("--user"))
            ok = value(args, i, user);
        else if (a == QLatin1String("--remove"))
            remove = true;
        else
            ok = false;
        if (!ok) {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    // Catches options left out as well as those given an empty value.
    if (file.isEmpty() || application.isEmpty() || user.isEmpty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    Accounts accounts;
    QString error;
    if (!accounts.load(file, true, error)) {
        std::fprintf(stderr, "quarncloud: %s\n", qPrintable(error));
        return 1;
    }
    // Removal reads nothing from standard input, so it can run without the password or the key.
    if (remove) {
        if (!accounts.remove(application, user)) {
            std::fprintf(stderr, "quarncloud: no such account\n");
            return 1;
        }
    } else {
        QTextStream in(stdin);
        // The order of the two lines is fixed: password first, then key. At the end of the input
        // readLine gives a null string, which counts as empty, so a missing second line is refused
        // below.
        QString const password = in.readLine();
        QString const key = in.readLine();
        if (password.isEmpty() || key.isEmpty()) {
            std::fprintf(stderr, "quarncloud: the password and the application key are read from standard input\n");
            return 2;
        }
        // The key is passed before the password here, the reverse of the order in which they were
        // read.
        accounts.set(application, user, key.toUtf8(), password.toUtf8());
    }
    // Changes reach the file only here; the returns above leave it as it was.
    if (!accounts.save(file, error)) {
        std::fprintf(stderr, "quarncloud: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList const args = app.arguments();
    // Looked for anywhere in the arguments and before anything else, so help is printed even
    // beside options that would be refused.
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (args.size() > 1 && args.at(1) == QLatin1String("account"))
        return account(args);
    CloudServiceOptions options;
    QString portFile;
    for (int i = 1; i < args.size(); ++i) {
        // The reference stays on the option's name after value has moved i on, which lets the
        // messages below name both the option and its argument.
        QString const& a = args.at(i);
        QString v;
        // Checked before the argument is taken, so that an unknown last option is reported as
        // unknown and not as lacking a value. A new option needs an entry here and a branch below;
        // with the entry alone it ends in the last branch and is refused.
        bool const known = QStringList{QStringLiteral("--root"), QStringLiteral("--accounts"),
                                       QStringLiteral("--commands"), QStringLiteral("--listen"),
                                       QStringLiteral("--port"), QStringLiteral("--public-address"),
                                       QStringLiteral("--cert"), QStringLiteral("--key"), QStringLiteral("--log"),
                                       QStringLiteral("--session-life"), QStringLiteral("--max-request"),
                                       QStringLiteral("--max-connections"), QStringLiteral("--idle-timeout"),
                                       QStringLiteral("--head-timeout"), QStringLiteral("--max-per-peer"),
                                       QStringLiteral("--reserved-connections"), QStringLiteral("--refusal-interval"),
                                       QStringLiteral("--log-lines"), QStringLiteral("--log-files"),
                                       QStringLiteral("--port-file")}
                                   .contains(a);
        if (!known)
            return Quarn::CommandLine::refuse(qPrintable(a), USAGE);
        if (!value(args, i, v))
            return Quarn::CommandLine::refuseWith(Quarn::CommandLine::missingValue(qPrintable(a)), USAGE);
        bool ok = true;
        // Stays true for the text options; the numeric branches let the conversion clear it. A
        // text such as "10s" fails to convert, and the range check is then skipped by the &&.
        bool number = true;
        if (a == QLatin1String("--root")) {
            options.root = v;
        } else if (a == QLatin1String("--accounts")) {
            options.accounts = v;
        } else if (a == QLatin1String("--commands")) {
            options.commands = v;
        } else if (a == QLatin1String("--listen")) {
            options.listen = v;
        } else if (a == QLatin1String("--port")) {
            options.port = static_cast<quint16>(v.toUInt(&number));
        } else if (a == QLatin1String("--public-address")) {
            options.publicAddress = v;
        } else if (a == QLatin1String("--cert")) {
            options.certificate = v;
        } else if (a == QLatin1String("--key")) {
            options.key = v;
        } else if (a == QLatin1String("--log")) {
            options.log = v;
        } else if (a == QLatin1String("--session-life")) {
            options.sessionLife = v.toInt(&number);
            number = number && options.sessionLife > 0;
        } else if (a == QLatin1String("--max-request")) {
            options.maxRequest = v.toLongLong(&number);
            number = number && options.maxRequest > 0;
        } else if (a == QLatin1String("--max-connections")) {
            options.maxConnections = v.toInt(&number);
            number = number && options.maxConnections > 0;
        } else if (a == QLatin1String("--idle-timeout")) {
            options.idleTimeout = v.toInt(&number);
            number = number && options.idleTimeout > 0;
        } else if (a == QLatin1String("--head-timeout")) {
            options.headTimeout = v.toInt(&number);
            number = number && options.headTimeout > 0;
        } else if (a == QLatin1String("--max-per-peer")) {
            options.maxPerPeer = v.toInt(&number);
            number = number && options.maxPerPeer > 0;
        } else if (a == QLatin1String("--reserved-connections")) {
            options.reservedConnections = v.toInt(&number);
            // Zero is accepted here and for --log-lines, while the limits and times around them
            // must be above zero.
            number = number && options.reservedConnections >= 0;
        } else if (a == QLatin1String("--refusal-interval")) {
            options.refusalInterval = v.toInt(&number);
            number = number && options.refusalInterval > 0;
        } else if (a == QLatin1String("--log-lines")) {
            options.logLines = v.toLongLong(&number);
            number = number && options.logLines >= 0;
        } else if (a == QLatin1String("--log-files")) {
            options.logFiles = v.toInt(&number);
            number = number && options.logFiles > 0;
        } else if (a == QLatin1String("--port-file")) {
            portFile = v;
        } else {
            ok = false;
        }
        if (!ok || !number)
            return Quarn::CommandLine::refuseWith(
                "the argument ('" + v.toStdString() + "') for option '" + a.toStdString() + "' is invalid", USAGE);
    }
    // The pairs hold pointers to the fields, so the loop sees what the parsing stored. An empty
    // argument counts as missing too.
    for (auto const& required : {std::pair<char const*, QString const*>{"--root", &options.root},
                                 {"--accounts", &options.accounts}, {"--commands", &options.commands}}) {
        if (required.second->isEmpty())
            return Quarn::CommandLine::refuseWith(std::string("the option '") + required.first +
                                                      "' is required but missing",
                                                  USAGE);
    }
    // The two sides differ when exactly one of the options was given, for example --cert alone:
    // false != true.
    if (options.certificate.isEmpty() != options.key.isEmpty())
        return Quarn::CommandLine::refuseWith("the options '--cert' and '--key' go together", USAGE);
    // A stop signal ends the event loop, so that the service's log is
    // closed with the refusals it still counts written out.
    if (!Quarn::Platform::watchStopSignals([] {
            // Queued, so quit runs from the event loop in the application's thread. Called
            // directly before exec has begun, it would have no effect and the signal would be
            // lost.
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        })) {
        std::fputs("quarncloud: cannot watch the stop signals\n", stderr);
        return 1;
    }
    // Declared after app and therefore destroyed before it, once exec has returned and main ends.
    CloudService service(options);
    QString error;
    if (!service.start(error)) {
        std::fprintf(stderr, "quarncloud: %s\n", qPrintable(error));
        return 1;
    }
    if (!portFile.isEmpty()) {
        // Written under a temporary name and renamed afterwards, so a reader waiting for the port
        // file doesn't meet it empty or half written. This comes after start, when the service can
        // tell its port.
        QFile file(portFile + QStringLiteral(".tmp"));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(service.port()) + '\n') < 0) {
            std::fprintf(stderr, "quarncloud: cannot write the port file\n");
            return 1;
        }
        file.close();
        ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(portFile).constData());
    }
    return app.exec();
}
