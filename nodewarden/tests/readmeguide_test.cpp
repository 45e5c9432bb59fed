// The README's guide, as a first-time administrator follows it on one node:
// the suite is started with the guide's first command, the tools' shell is
// set up with the guide's lines, and every command of the steps "Protect"
// and "Check that it is safe" runs as written, each ending well and printing
// what the guide says it prints.

#include "runscript.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

#include <unistd.h>

namespace {

// The indented command blocks of one section ("## <title>") of the guide, in
// order, each as its lines without the indent. A block that the last
// sentence of the paragraph before it introduces as what a command prints
// ("... prints ...:") is output, not a command.
QList<QStringList> commandBlocks(QString const& guide, QString const& title)
{
    QList<QStringList> blocks;
    QStringList const lines = guide.split(QLatin1Char('\n'));
    bool inside = false;
    bool output = false;
    // The paragraph before the next block, and whether a blank line ended it.
    QString paragraph;
    bool ended = false;
    QStringList block;
    auto const close = [&] {
        if (!block.isEmpty() && !output)
            blocks.append(block);
        block.clear();
    };
    for (QString const& line : lines) {
        if (line.startsWith(QLatin1String("## "))) {
            close();
            inside = line.mid(3).trimmed() == title;
            paragraph.clear();
            continue;
        }
        if (!inside)
            continue;
        // A block is indented by four blanks (a list item's by seven).
        if (line.startsWith(QLatin1String("    ")) && !line.trimmed().isEmpty()) {
            if (block.isEmpty()) {
                // The paragraph's last sentence introduces the block.
                QString const before = paragraph.trimmed();
                QString const sentence = before.mid(before.lastIndexOf(QLatin1String(". ")) + 1);
                output = before.endsWith(QLatin1Char(':')) && sentence.contains(QLatin1String("prints"));
            }
            block.append(line.trimmed());
        } else if (line.trimmed().isEmpty()) {
            ended = true;
            if (block.isEmpty())
                continue;
            close();
            paragraph.clear();
        } else {
            close();
            if (ended)
                paragraph.clear();
            ended = false;
            paragraph += QLatin1Char(' ') + line;
        }
    }
    close();
    return blocks;
}

class ReadmeGuideTest : public RunScriptTest {
protected:
    struct ToolRunResult {
        int miCode = -1;
        QString msOut;
        QString msError;
    };

    // Runs one command line in bash from the guide's folder, after the
    // guide's set-up lines; its exit code, output and errors.
    ToolRunResult shell(QStringList const& setUp, QString const& command)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QUARN_HOME"));
        environment.remove(QStringLiteral("QUARN_REGISTRY"));
        // The one thing the test adds: its hub does not listen on the usual port.
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiHubPort));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(msCheckout);
        process.start(QStringLiteral("bash"), {QStringLiteral("-c"), (setUp + QStringList{command}).join(u'\n')});
        ToolRunResult result;
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.miCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.msOut = QString::fromUtf8(process.readAllStandardOutput());
        result.msError = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    // A stand-in checkout whose build/run/home is the test's home, so that the
    // guide's "$PWD/build/run/home" names it.
    QString msCheckout;
};

} // namespace

TEST_F(ReadmeGuideTest, TheOneNodeStepsRunAsWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    // The guide's hub listens on the default link port.
    DefaultPortsTurn const turn;
    ASSERT_TRUE(turn.held());
    QFile readme(QStringLiteral(QUARN_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    QString const guide = QString::fromUtf8(readme.readAll());

    // "Run": the first command starts the suite; the set-up block gives the
    // tools' shell its environment.
    QList<QStringList> const run = commandBlocks(guide, QStringLiteral("Run"));
    ASSERT_GE(run.size(), 2);
    EXPECT_EQ(run[0], QStringList{QStringLiteral("scripts/run")});
    QStringList const setUp = run.last();
    ASSERT_TRUE(setUp.join(u'\n').contains(QStringLiteral("QUARN_HOME=$PWD/build/run/home"))) << setUp.join(u'\n').toStdString();
    msCheckout = mDir.filePath(QStringLiteral("checkout"));
    ASSERT_TRUE(QDir().mkpath(msCheckout + QStringLiteral("/build/run")));
    ASSERT_TRUE(QDir().mkpath(home()));
    ASSERT_TRUE(QFile::link(home(), msCheckout + QStringLiteral("/build/run/home")));
    // The registry lies beside the home, as the fixture keeps it; the
    // guide's path to it leads there.
    ASSERT_TRUE(QFile::link(registry(), home() + QStringLiteral("/registry.cfg")));
    ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
    ASSERT_NO_FATAL_FAILURE(startScript({{QStringLiteral("QUARN_RUN_WAIT"), QStringLiteral("240")}}));
    QString const up = waitForUp();
    ASSERT_TRUE(up.startsWith(QStringLiteral("Quarn is up; running: "))) << mtOutput.join(u'\n').toStdString();
    // The line the guide says to wait for.
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();

    // "Protect" and "Check that it is safe": every command, in order, with
    // the lines the guide quotes from what they print.
    QMap<QString, QStringList> const said{
        {QStringLiteral("adminstores --list-all"), {QStringLiteral(" Filesystem Active")}},
        {QStringLiteral("adminsystem -d"), {QStringLiteral("Distribution has completed")}},
        {QStringLiteral("repositorymetrics -d"), {QStringLiteral("File Count"), QStringLiteral("Need Resync")}},
        {QStringLiteral("adminnode -q $(hostname -s)"),
         {QStringLiteral("Staticstics for node "), QStringLiteral("Resync Required: 0")}},
        {QStringLiteral("systemlogview -l 1 -C dlm"), {QStringLiteral("Initial synchronization of ")}},
    };
    int ran = 0;
    for (QString const& step : {QStringLiteral("Protect"), QStringLiteral("Check that it is safe")}) {
        QList<QStringList> const blocks = commandBlocks(guide, step);
        ASSERT_FALSE(blocks.isEmpty()) << step.toStdString();
        for (QStringList const& block : blocks) {
            for (QString const& command : block) {
                // The first synchronisation is what the guide's later figures
                // count: each command gets the time the store takes to say so.
                QDeadlineTimer const deadline(WAIT_MS);
                ToolRunResult result;
                bool shown = false;
                do {
                    result = shell(setUp, command);
                    shown = result.miCode == 0;
                    for (QString const& text : said.value(command))
                        shown = shown && result.msOut.contains(text);
                    if (!shown)
                        QThread::msleep(TOOL_POLL_MS);
                } while (!shown && !deadline.hasExpired());
                EXPECT_EQ(result.miCode, 0) << command.toStdString() << ": " << result.msError.toStdString();
                EXPECT_TRUE(shown) << command.toStdString() << " printed: " << result.msOut.toStdString();
                ++ran;
            }
        }
    }
    EXPECT_GE(ran, 6);
    // The system log of a healthy start reads as what happened: no warning
    // that the default trace level is on, no doubled blank (a time with its
    // own), no attachment marks in the messages (the tools show the
    // attachments in a column of their own).
    ToolRunResult const log = shell(setUp, QStringLiteral("systemlogview -l 1 -C lm"));
    EXPECT_EQ(log.miCode, 0) << log.msError.toStdString();
    EXPECT_TRUE(log.msOut.contains(QStringLiteral("Rules distribution started at "))) << log.msOut.toStdString();
    for (QString const& line : log.msOut.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_FALSE(line.contains(QStringLiteral("Trace is turned on"))) << line.toStdString();
        EXPECT_FALSE(line.trimmed().contains(QStringLiteral("  "))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("Attachment count"))) << line.toStdString();
    }
    // What the guide wrote reached the store.
    EXPECT_TRUE(QFileInfo::exists(demo() + QStringLiteral("/notes.txt")));
    // No log text the suite wrote meanwhile lacked one of its values.
    QDir const traces(home() + QStringLiteral("/runtime/trace"));
    for (QString const& name : traces.entryList(QDir::Files)) {
        QByteArray const text = readAll(traces.filePath(name));
        EXPECT_FALSE(text.contains("not defined in formatting string")) << name.toStdString();
        EXPECT_FALSE(text.contains("not found in formatting string")) << name.toStdString();
    }

    ::kill(static_cast<pid_t>(mScript.processId()), SIGTERM);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(mScript.exitCode(), 0) << mtOutput.join(u'\n').toStdString();
    mtPids.clear();
}
