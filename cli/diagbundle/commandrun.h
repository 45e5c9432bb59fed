#ifndef QUARN_CLI_DIAGBUNDLE_COMMANDRUN_H
#define QUARN_CLI_DIAGBUNDLE_COMMANDRUN_H

#include <QString>
#include <QStringList>

namespace Quarn::Diag {

// A command line of "diagbundle.cfg" as words: split at blanks and tabs,
// double quotes group words (and are dropped), nothing else is special. No
// shell ever sees it.
QStringList splitCommandLine(QString const& commandLine);

// The program of a command's first word: an absolute path as it stands, a bare
// name looked up in PATH (else /usr/sbin:/usr/bin:/sbin:/bin); empty when no
// executable file is found. A word holding "/" that is not absolute is refused.
QString resolveProgram(QString const& word);

enum CommandEndE {
    eCommandExited = 0,    // ended by itself; exitCode holds its code
    eCommandTimedOut = 1,  // killed at its time limit
    eCommandNotRun = 2     // no program, or it could not be started
};

// Runs words (program first) without a shell, in workingDirectory, standard
// input from /dev/null, standard output and error appended to outputFile
// (created 0600 when missing, never through a link). A command still running
// after timeLimitSeconds is killed with its process group.
CommandEndE runCommand(QStringList const& words, QString const& workingDirectory, QString const& outputFile,
                       int timeLimitSeconds, int& exitCode, QString& problem);

} // namespace Quarn::Diag

#endif
