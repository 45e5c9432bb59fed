/*
 * Turns a command line into words, finds the program for the first word and runs it with a time
 * limit, its output going to a file. runCommand takes words that are already split and resolves
 * the program itself. Each failure before the process runs fills problem and returns
 * eCommandNotRun.
 */
#include "cli/diagbundle/commandrun.h"

#include "platform/errortext.h"
#include "platform/nofollowfile.h"
#include "platform/processapi.h"

#include <QStandardPaths>

namespace Quarn::Diag {

QStringList splitCommandLine(QString const& commandLine)
{
    QStringList words;
    QString word;
    // Kept apart from word being empty, so that a pair of quotes with nothing between them still
    // counts as a word: a "" b gives three words.
    bool inWord = false;
    bool quoted = false;
    for (QChar const c : commandLine) {
        if (c == QLatin1Char('"')) {
            // Quotes may open and close inside a word: a"b c"d becomes the one word ab cd. A quote
            // left open runs to the end of the line.
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == QLatin1Char(' ') || c == QLatin1Char('\t'))) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word.append(c);
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    return words;
}

QString resolveProgram(QString const& word)
{
    if (word.isEmpty())
        return QString();
    if (word.startsWith(QLatin1Char('/')))
        return Platform::isExecutableFile(word) ? word : QString();
    if (word.contains(QLatin1Char('/')))
        return QString();
    QString found = QStandardPaths::findExecutable(word);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(
            word, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"),
                   QStringLiteral("/bin")});
    return found;
}

CommandEndE runCommand(QStringList const& words, QString const& workingDirectory, QString const& outputFile,
                       int timeLimitSeconds, int& exitCode, QString& problem)
{
    // Stays -1 unless the command ends by itself within its limit.
    exitCode = -1;
    if (words.isEmpty()) {
        problem = QStringLiteral("empty command");
        return eCommandNotRun;
    }
    QString const program = resolveProgram(words.first());
    if (program.isEmpty()) {
        problem = QStringLiteral("program not found: ") + words.first();
        return eCommandNotRun;
    }
    unsigned error = 0;
    int const output = Platform::openForWritingNoFollow(outputFile, Platform::eWriteAppend, 0600, error);
    if (output < 0) {
        problem = QStringLiteral("cannot open ") + outputFile + QStringLiteral(": ") + Platform::errorText(error);
        return eCommandNotRun;
    }
    Platform::ProcessStartS start;
    start.msProgram = program;
    start.mtArguments = words.mid(1);
    // Nothing waits for a pager or a terminal.
    start.mtEnvironment = {{QStringLiteral("PAGER"), QStringLiteral("cat")},
                           {QStringLiteral("SYSTEMD_PAGER"), QString()},
                           {QStringLiteral("SYSTEMD_COLORS"), QStringLiteral("0")}};
    start.msWorkingDirectory = workingDirectory;
    start.miStdout = output;
    // In a session of its own the process leads its own group, so its pid also names the group to
    // kill at the time limit.
    start.mbNewSession = true;
    unsigned pid = 0;
    int process = -1;
    Platform::StartResultE const started = Platform::startProcess(start, pid, process, error);
    // The started process has its own copy of the descriptor; this one is closed whether or not
    // the start worked.
    Platform::closeDescriptor(output);
    if (started != Platform::eStartOk) {
        problem = QStringLiteral("cannot start ") + program + QStringLiteral(": ") + Platform::errorText(error);
        return eCommandNotRun;
    }
    // The largest accepted limit, 1999999 seconds, gives 1999999000 ms and still fits an int.
    // Zero, negative and larger limits become 2000000000 ms, about 23 days.
    int const limitMs = timeLimitSeconds > 0 && timeLimitSeconds < 2000000 ? timeLimitSeconds * 1000 : 2000000000;
    CommandEndE end = eCommandExited;
    if (!Platform::waitForProcessEnd(process, limitMs)) {
        end = eCommandTimedOut;
        // The whole session goes, with whatever the command started.
        Platform::killProcessGroup(pid, error);
        Platform::killProcess(process, error);
        Platform::waitForProcessEnd(process, -1);
    }
    unsigned code = 0;
    // The end is tested as well, so a command killed at its limit reports no exit code even though
    // its process has ended.
    if (Platform::processState(process, code, error) == Platform::eProcessExited && end == eCommandExited)
        exitCode = int(code);
    Platform::closeDescriptor(process);
    return end;
}

} // namespace Quarn::Diag
