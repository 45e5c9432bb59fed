// The standalone program answers --help on standard output, and traces any
// other arguments into its trace file.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Runs the built program as a child process three times, with its home first in a temporary
// directory and then at a path that does not exist, and judges each run by the exit code and the
// two output streams that run() collects.
struct Outcome {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// A program that does not start, crashes or runs past 60 s leaves the exit code at -1 and both
// texts empty, so the caller's exit code check fails.
Outcome run(QStringList const& arguments, QProcessEnvironment const& environment)
{
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(QUARN_STANDALONE_PROGRAM), arguments);
    Outcome result;
    // After a timeout the program still runs; the QProcess destructor kills it on return.
    if (!program.waitForFinished(60000) || program.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = program.exitCode();
    result.output = program.readAllStandardOutput();
    result.errors = program.readAllStandardError();
    return result;
}

} // namespace

TEST(StandaloneProgramTest, HelpArgumentsAndAMissingHome)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces any value inherited from the tester's environment.
    environment.insert(QStringLiteral("QUARN_REGISTRY"), dir.filePath(QStringLiteral("registry.cfg")));
    environment.insert(QStringLiteral("QUARN_HOME"), dir.path());

    Outcome const help = run({QStringLiteral("--help")}, environment);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.startsWith("Usage: standalone [argument...]\n")) << help.output.toStdString();
    EXPECT_TRUE(help.output.contains("QUARN_HOME"));
    EXPECT_TRUE(help.errors.isEmpty()) << help.errors.toStdString();

    Outcome const traced = run({QStringLiteral("one"), QStringLiteral("--two")}, environment);
    EXPECT_EQ(traced.exitCode, 0);
    EXPECT_TRUE(traced.output.startsWith("Traced to ")) << traced.output.toStdString();

    // Overwrites the earlier entry; nothing here creates "missing".
    environment.insert(QStringLiteral("QUARN_HOME"), dir.filePath(QStringLiteral("missing")));
    Outcome const homeless = run({}, environment);
    EXPECT_EQ(homeless.exitCode, 1);
    EXPECT_TRUE(homeless.output.isEmpty());
    EXPECT_TRUE(homeless.errors.startsWith("standalone: no home directory")) << homeless.errors.toStdString();
}
