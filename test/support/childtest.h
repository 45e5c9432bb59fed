#ifndef TEST_SUPPORT_CHILDTEST_H
#define TEST_SUPPORT_CHILDTEST_H

// Running one test of the test program in a child process of its own: for
// tests that need a process of their own (its timers after another hub ran
// in this one, or its own network namespace).

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/prctl.h>

// A child of the test that dies with it.
inline void dieWithTest(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Runs the disabled test `suite`.DISABLED_`test` of this program in a child
// process that has `childMode` set, its output forwarded. Success only when
// the child finished in time with success and its own report says that it ran
// exactly that test to the end: a renamed test or a child that skipped it
// fails. Tests that need the process's timers after another hub ran in this
// process go this way.
inline ::testing::AssertionResult runTestInChild(char const* childMode, char const* suite, char const* test,
                                                 int timeoutMs)
{
    QTemporaryDir reportDir;
    if (!reportDir.isValid())
        return ::testing::AssertionFailure() << "no folder for the child's report";
    QString const report = reportDir.filePath(QStringLiteral("report.json"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(childMode), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    dieWithTest(child);
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QStringLiteral("--gtest_filter=%1.DISABLED_%2").arg(QString::fromLatin1(suite), QString::fromLatin1(test)),
                 QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_output=json:") + report});
    if (!child.waitForStarted(timeoutMs))
        return ::testing::AssertionFailure() << "the child did not start";
    if (!child.waitForFinished(timeoutMs))
        return ::testing::AssertionFailure() << "the child did not end within " << timeoutMs << " ms";
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return ::testing::AssertionFailure() << "the child failed (exit status " << child.exitStatus() << ", code "
                                             << child.exitCode() << ")";
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly))
        return ::testing::AssertionFailure() << "the child wrote no report";
    QJsonObject const all = QJsonDocument::fromJson(file.readAll()).object();
    QJsonArray ran;
    for (QJsonValue const& group : all.value(QStringLiteral("testsuites")).toArray()) {
        for (QJsonValue const& one : group.toObject().value(QStringLiteral("testsuite")).toArray())
            ran.append(group.toObject().value(QStringLiteral("name")).toString() + QLatin1Char('.') +
                       one.toObject().value(QStringLiteral("name")).toString() + QLatin1Char(' ') +
                       one.toObject().value(QStringLiteral("result")).toString());
    }
    QString const expected =
        QStringLiteral("%1.DISABLED_%2 COMPLETED").arg(QString::fromLatin1(suite), QString::fromLatin1(test));
    if (ran.size() != 1 || ran.first().toString() != expected) {
        QStringList said;
        for (QJsonValue const& one : ran)
            said.append(one.toString());
        return ::testing::AssertionFailure() << "the child did not run " << expected.toStdString() << " to its end; it ran ["
                                             << said.join(QStringLiteral(", ")).toStdString() << "]";
    }
    return ::testing::AssertionSuccess();
}

#endif
