// The notifier as the log keeper runs it: a child process with an event file
// and recipients, mailing through Debian's msmtp to a local SMTP sink
// (python3-aiosmtpd on a loopback port), or through stand-in clients.

#include "monitor/mailnotifier/tests/smtpsink.h"

#include "baselibrary/config.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>


using Quarn::XmlList;

namespace {

// Must match the usage text in main.cpp to the letter, since the tests compare whole outputs with
// it.
QByteArray const USAGE =
    "Usage: source address\n\tsource File containing XML log message.\n\toutput Email addresses to send to.\n";
// Twice the 30 s the notifier allows for each wait on its client, so a single stuck wait ends in
// the notifier before the test gives up.
int const WAIT_MS = 60000;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// What one run of the notifier left behind. The code stays -1 when the program did not start, did
// not finish in time or was ended by a signal.
struct Outcome {
    QByteArray out;
    QByteArray err;
    int code = -1;
};

// Gives each test a home directory of its own with the folders the notifier expects, helpers that
// put a mail client and an event file into it, and notifier() to run the program on them. A test
// sets up the client first, then the event file, then runs the notifier, which deletes the event
// file.
class MailNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mHome = mDir.filePath(QStringLiteral("home"));
        // A failed assertion in SetUp() keeps the test body from running, so no test works on a
        // half-made home.
        for (char const* sub : {"bin", "db/config/notification", "runtime/tmp/notifier/mail"})
            ASSERT_TRUE(QDir().mkpath(mHome + QLatin1Char('/') + QLatin1String(sub)));
        writeFile(mDir.filePath(QStringLiteral("registry.cfg")), QByteArray());
        // The child keeps the caller's environment apart from these three values. With TZ set to
        // UTC, a date of 0 reads 1970-01-01 00:00:00.000 wherever the tests run.
        mEnvironment = QProcessEnvironment::systemEnvironment();
        mEnvironment.insert(QStringLiteral("QUARN_HOME"), mHome);
        mEnvironment.insert(QStringLiteral("QUARN_REGISTRY"), mDir.filePath(QStringLiteral("registry.cfg")));
        mEnvironment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    }

    // Returns nothing because the ASSERT macros need a void function. A failure here leaves this
    // helper only; the calling test is marked as failed but goes on.
    static void writeFile(QString const& path, QByteArray const& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The two paths must stay the ones main.cpp builds from the home and configuration
    // directories, or the notifier would not find what the tests put there.
    QString client() const { return mHome + QStringLiteral("/bin/msmtp"); }
    QString clientConfig() const { return mHome + QStringLiteral("/db/config/notification/msmtp.cfg"); }
    // The form in which the notifier's reports name the client: both paths in double quotes, the
    // option between them bare.
    QString clientCommand() const
    {
        return QLatin1Char('"') + client() + QStringLiteral("\" -C \"") + clientConfig() + QLatin1Char('"');
    }

    // Debian's msmtp as <home>/bin/msmtp, set to deliver to the port.
    void realClient(unsigned int port)
    {
        // Fails if the client is already there, so it can be called once in a test. A test uses
        // either this or scriptClient(), because writing a script through the link would reach the
        // installed program.
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/msmtp"), client()));
        writeFile(clientConfig(), QStringLiteral("account default\nhost 127.0.0.1\nport %1\nfrom keldram@localhost\n"
                                                 "auth off\ntls off\n")
                                      .arg(port)
                                      .toUtf8());
        // Readable and writable by the owner alone, as msmtp can reject a configuration file that
        // is open to others.
        QFile::setPermissions(clientConfig(), QFile::ReadOwner | QFile::WriteOwner);
    }

    // A stand-in client made of a shell script.
    void scriptClient(QByteArray const& script)
    {
        // A later call overwrites the earlier script, which lets one test run several clients in
        // turn.
        writeFile(client(), "#!/bin/sh\n" + script);
        // A newly written file is not executable, and the notifier could not start it without
        // this.
        QFile::setPermissions(client(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // An event file as the notification handler writes it.
    QString eventFile(QList<QPair<QString, QString>> const& fields,
                      QString const& name = QStringLiteral("event1234.cfg"))
    {
        // The same name gives the same path each time. That works for repeated runs because the
        // notifier has removed the file by then.
        QString const path = mHome + QStringLiteral("/runtime/tmp/notifier/mail/") + name;
        Quarn::Config event(path, QString());
        if (!event.isValid())
            event.clear();
        XmlList details = emptyList();
        for (auto const& field : fields) {
            XmlList detail = emptyList();
            detail.set(QStringLiteral("NotificationDetailFieldName"), field.first, XmlList::eSetCreate);
            detail.set(QStringLiteral("NotificationDetailFieldValue"), field.second, XmlList::eSetCreate);
            // The entries all carry this one name. The reader does not look at it: it walks the
            // lists in turn and takes the name and value inside each.
            details.set(QStringLiteral("NotificationDetail"), detail, XmlList::eSetCreate);
        }
        event.set(QStringLiteral("NotificationDetailList"), details, XmlList::eSetModify);
        // EXPECT and not ASSERT, since this function returns a value.
        EXPECT_TRUE(event.save());
        return path;
    }

    QString exampleEvent()
    {
        return eventFile({{QStringLiteral("SequenceNumber"), QStringLiteral("1234")},
                          {QStringLiteral("Log"), QStringLiteral("Disk full")},
                          {QStringLiteral("Level"), QStringLiteral("4")},
                          {QStringLiteral("Source"), QStringLiteral("NODE1")}});
    }

    // Runs the program to its end and collects both output streams apart, because failures to mail
    // belong on standard output and command line errors on standard error.
    Outcome notifier(QStringList const& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(mEnvironment);
        process.start(QStringLiteral(QUARN_MAILNOTIFIER), arguments);
        Outcome run;
        // On a timeout the child is killed and waited for, so it does not outlive the test; the
        // Outcome returned still has its code of -1.
        if (!process.waitForStarted(WAIT_MS) || !process.waitForFinished(WAIT_MS)) {
            process.kill();
            process.waitForFinished(WAIT_MS);
            return run;
        }
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        // The exit code means something only after a normal exit; a crash must not pass for a 0.
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return run;
    }

    // Deletes the whole tree when the fixture goes. Each test has its own fixture object, so no
    // files pass from one test to the next.
    QTemporaryDir mDir;
    QString mHome;
    QProcessEnvironment mEnvironment;
};

} // namespace

// The full path with the real client: event file, notifier, msmtp, SMTP sink. The sink has to run
// first, as its port goes into the client's configuration.
TEST_F(MailNotifierTest, MailReachesTheSinkThroughMsmtp)
{
    SmtpSink sink;
    ASSERT_TRUE(sink.start());
    realClient(sink.port());
    QString const event = exampleEvent();

    // Both addresses travel in one argument. The "To" header keeps them as given, while the sink
    // must see two separate recipients.
    Outcome const run = notifier({event, QStringLiteral("a@example.com b@example.com")});
    EXPECT_EQ(run.code, 0);
    // Empty output is the sign of success; the exit code is 0 for a failed delivery too.
    EXPECT_EQ(run.out, QByteArray()) << run.out.constData();
    EXPECT_FALSE(QFileInfo::exists(event));

    QJsonObject const mail = sink.nextMail();
    EXPECT_EQ(mail.value(QStringLiteral("subject")).toString(), QStringLiteral("Keldram Notification 1234"));
    EXPECT_EQ(mail.value(QStringLiteral("to")).toString(), QStringLiteral("a@example.com b@example.com"));
    EXPECT_EQ(mail.value(QStringLiteral("mime")).toString(), QStringLiteral("1.0"));
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("rcpt"))),
              (QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")}));
    // The outer type comes first, then that of its single part.
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("types"))),
              (QStringList{QStringLiteral("multipart/mixed"), QStringLiteral("text/plain")}));
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("lines"))),
              (QStringList{QStringLiteral("Message: Disk full"), QStringLiteral("Level: Error"),
                           QStringLiteral("SequenceNumber: 1234"), QStringLiteral("Source: NODE1")}));
    sink.stop();
}

// The recipients are the second argument, so the notifier's own check for options, which looks at
// the first, does not see them. For msmtp the "--" ahead of them does the work: without it,
// "--help" would print a help text and send nothing.
TEST_F(MailNotifierTest, AddressBeginningWithADashStaysARecipient)
{
    SmtpSink sink;
    ASSERT_TRUE(sink.start());
    realClient(sink.port());
    Outcome const run = notifier({exampleEvent(), QStringLiteral("--help -t@example.com")});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, QByteArray()) << run.out.constData();
    QJsonObject const mail = sink.nextMail();
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("rcpt"))),
              (QStringList{QStringLiteral("--help"), QStringLiteral("-t@example.com")}));
    sink.stop();
}

TEST_F(MailNotifierTest, StoppedSinkIsReportedOnStandardOutput)
{
    // Starting a sink and stopping it again gives a port where nothing should be listening any
    // more, so msmtp's connection is refused.
    unsigned int port = 0;
    {
        SmtpSink sink;
        ASSERT_TRUE(sink.start());
        port = sink.port();
        sink.stop();
    }
    realClient(port);
    QString const event = exampleEvent();
    Outcome const run = notifier({event, QStringLiteral("a@example.com")});
    EXPECT_EQ(run.code, 0);
    QString const out = QString::fromUtf8(run.out);
    EXPECT_TRUE(out.contains(QStringLiteral("msmtp"))) << run.out.constData();
    // The line break in front shows that the report follows msmtp's own message on a new line. The
    // code's value is left open, as it is msmtp's choice.
    EXPECT_TRUE(out.contains(QStringLiteral("\n") + clientCommand() + QStringLiteral(" ended with exit code ")))
        << run.out.constData();
    // The event file goes even when the mail could not be delivered.
    EXPECT_FALSE(QFileInfo::exists(event));
}

// These clients print nothing, so whatever appears on standard output comes from the notifier
// itself. An exit code of 3 and a signal must each give their report, and a code of 0 must give
// none.
TEST_F(MailNotifierTest, SilentClientFailuresAreReported)
{
    struct Case {
        QByteArray script;
        QString report;
    };
    // Each script first reads its input to the end, so the notifier can hand over the whole mail
    // before the client ends. In the second, "$$" is the shell's own process number, so the script
    // kills itself.
    QList<Case> const cases = {
        {"cat >/dev/null\nexit 3\n", QStringLiteral(" ended with exit code 3.\n")},
        {"cat >/dev/null\nkill -9 $$\n", QStringLiteral(" was ended by a signal.\n")},
        {"cat >/dev/null\nexit 0\n", QString()},
    };
    for (Case const& c : cases) {
        scriptClient(c.script);
        // The event file is made anew in each round, because the run before has deleted it.
        Outcome const run = notifier({exampleEvent(), QStringLiteral("a@example.com")});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(QString::fromUtf8(run.out), c.report.isEmpty() ? QString() : clientCommand() + c.report)
            << c.script.constData();
    }
}

// The client here is a recorder: it saves its arguments, one a line, and its input to two files,
// then prints a word that has to come through as failure text.
TEST_F(MailNotifierTest, ClientGetsItsArgumentsAndTheMailText)
{
    QString const arguments = mDir.filePath(QStringLiteral("arguments"));
    QString const input = mDir.filePath(QStringLiteral("input"));
    // Both paths go into one arg() call, which fills the places in a single pass, so a percent
    // sign in the first path could not be taken for a place of the second.
    scriptClient(QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\ncat > '%2'\necho queued\n")
                     .arg(arguments, input)
                     .toUtf8());
    // Without a "Level" field the body shows "?". The text comes fourth but is printed first,
    // "TokenInfo" must not appear, and the umlauts check that the text survives as UTF-8 from the
    // file to the client.
    QString const event = eventFile({{QStringLiteral("SequenceNumber"), QStringLiteral("7")},
                                     {QStringLiteral("Acked"), QStringLiteral("0")},
                                     {QStringLiteral("MasterDate"), QStringLiteral("0")},
                                     {QStringLiteral("Log"), QStringLiteral("Grüße")},
                                     {QStringLiteral("TokenInfo"), QStringLiteral("%1m:0:1")}},
                                    QStringLiteral("event7.cfg"));
    // The third argument has no effect: the notifier reads only the event file and the recipients.
    Outcome const run = notifier({event, QStringLiteral("a@example.com -x@example.com"), QStringLiteral("ignored")});
    EXPECT_EQ(run.code, 0);
    // What the client prints is the failure text, unchanged.
    EXPECT_EQ(run.out, QByteArray("queued\n"));

    QFile argumentsFile(arguments);
    ASSERT_TRUE(argumentsFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(argumentsFile.readAll()),
              QStringLiteral("-C\n") + clientConfig() + QStringLiteral("\n--\na@example.com\n-x@example.com\n"));
    QFile inputFile(input);
    ASSERT_TRUE(inputFile.open(QIODevice::ReadOnly));
    QString const text = QString::fromUtf8(inputFile.readAll());
    // The boundary is chosen by the notifier, so it is read from the header before the expected
    // text can be built. 10 is the length of the searched text with its quotation mark, which puts
    // the start on the first character of the value.
    qsizetype const boundaryAt = text.indexOf(QStringLiteral("boundary=\"")) + 10;
    QString const boundary = text.mid(boundaryAt, text.indexOf(QLatin1Char('"'), boundaryAt) - boundaryAt);
    EXPECT_TRUE(boundary.startsWith(QLatin1Char('{')) && boundary.endsWith(QLatin1Char('}'))) << boundary.toStdString();
    // arg() fills all three "%1" places: the header, the opening line and the closing line.
    EXPECT_EQ(text, QStringLiteral("MIME-Version: 1.0\nTo: a@example.com -x@example.com\n"
                                   "Subject: Keldram Notification 7\n"
                                   "Content-Type: multipart/mixed; boundary=\"%1\"\n\n"
                                   "--%1\nContent-Type: text/plain\n\n"
                                   "Message: Grüße\nLevel: ?\nSequenceNumber: 7\nAcked: false\n"
                                   "MasterDate: 1970-01-01 00:00:00.000\n--%1--")
                        .arg(boundary));
}

// A broken event file must neither stop the mail nor stay behind. The record then has no fields,
// so the subject ends in a blank and the body has only its two fixed lines.
TEST_F(MailNotifierTest, UnparsableEventFileStillMailsAnEmptyRecord)
{
    QString const input = mDir.filePath(QStringLiteral("input"));
    scriptClient(QStringLiteral("cat > '%1'\n").arg(input).toUtf8());
    QString const event = mHome + QStringLiteral("/runtime/tmp/notifier/mail/event5.cfg");
    // Cut off in the middle of a tag, so it cannot be parsed.
    writeFile(event, "<quarnxmllist><item name=");
    Outcome const run = notifier({event, QStringLiteral("a@example.com")});
    EXPECT_EQ(run.code, 0);
    // The parse error goes to the trace and not to standard output, so the log keeper sees a
    // success.
    EXPECT_EQ(run.out, QByteArray());
    EXPECT_FALSE(QFileInfo::exists(event));
    QFile inputFile(input);
    ASSERT_TRUE(inputFile.open(QIODevice::ReadOnly));
    QString const text = QString::fromUtf8(inputFile.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("\nSubject: Keldram Notification \n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n\nMessage: \nLevel: ?\n--"))) << text.toStdString();
}

TEST_F(MailNotifierTest, UsageAndMissingEventFile)
{
    // A request for help gives the usage text on standard output and code 0, with or without an
    // address after it.
    for (QStringList const& arguments :
         {QStringList{QStringLiteral("--help")}, QStringList{QStringLiteral("-h")},
          QStringList{QStringLiteral("-?"), QStringLiteral("a@example.com")},
          QStringList{QStringLiteral("/?"), QStringLiteral("a@example.com")}}) {
        Outcome const run = notifier(arguments);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, USAGE) << arguments.join(QLatin1Char(' ')).toStdString();
    }
    // A command line it cannot take is a usage error, never a success.
    struct RefusalS {
        QStringList mtArguments;
        QByteArray mqLine;
    } const refusals[] = {
        {{}, "error: no event file and no addresses given\n"},
        {{QStringLiteral("only-one")}, "error: no addresses given\n"},
        {{QStringLiteral("--bogus-option")}, "error: unrecognised option '--bogus-option'\n"},
        {{QStringLiteral("--bogus-option"), QStringLiteral("a@example.com")},
         "error: unrecognised option '--bogus-option'\n"},
    };
    // Refusals go to standard error and leave standard output empty. "--bogus-option" alone also
    // lacks an address, yet it is reported as an unknown option because main() checks the leading
    // dash before it counts the arguments.
    for (RefusalS const& refusal : refusals) {
        Outcome const run = notifier(refusal.mtArguments);
        EXPECT_EQ(run.code, 2) << refusal.mtArguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
        EXPECT_EQ(run.err, refusal.mqLine + USAGE) << refusal.mtArguments.join(QLatin1Char(' ')).toStdString();
    }
    // A working client is in place, so the output can only come from the missing file. The
    // notifier stops before it mails anything and still ends with code 0.
    scriptClient("cat >/dev/null\n");
    QString const missing = mHome + QStringLiteral("/runtime/tmp/notifier/mail/event99.cfg");
    Outcome const run = notifier({missing, QStringLiteral("a@example.com")});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(QString::fromUtf8(run.out), missing + QStringLiteral(" doesn't exist!\n"));
}
