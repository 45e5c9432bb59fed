#ifndef CLI_COMMON_TESTS_TOOLRUN_H
#define CLI_COMMON_TESTS_TOOLRUN_H

// Runs a command-line tool program as a user runs it, for the tools' tests.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>

// What a tool printed and its exit code (-1 when it did not end in time or
// ended by a signal).
struct ToolRunS {
    int miCode = -1;
    QByteArray mqOut;
    QByteArray mqError;
};

// `childSetUp` runs in the child before the program (as a QProcess child
// process modifier); the program runs in `workingDirectory` when one is
// given.
inline ToolRunS runTool(QString const& program, QStringList const& arguments,
                        QProcessEnvironment const& environment = QProcessEnvironment::systemEnvironment(),
                        std::function<void()> const& childSetUp = std::function<void()>(), int timeoutMs = 120000,
                        QString const& workingDirectory = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    if (childSetUp)
        process.setChildProcessModifier(childSetUp);
    process.start(program, arguments);
    ToolRunS out;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return out;
    }
    out.miCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    out.mqOut = process.readAllStandardOutput();
    out.mqError = process.readAllStandardError();
    return out;
}

#endif
