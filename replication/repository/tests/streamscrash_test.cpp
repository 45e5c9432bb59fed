/*
 * Drives a separate program that works on the stream store, kills it or runs it into a file size
 * limit, and then checks what is left on disk. Child starts that program and reads its standard
 * output through a pipe, so that a test can wait for a line before it acts. After a kill the order
 * matters: the checker program looks first, then the store is opened and settled, and the check
 * inside the test follows close().
 */
#include "streamstest.h"

#include <QProcess>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// A child program with its standard output on a pipe.
class Child {
public:
    explicit Child(QStringList const& arguments)
    {
        int pipes[2];
        // O_CLOEXEC keeps both pipe ends out of the child; only the copy that dup2 makes as
        // descriptor 1 stays open there. With the parent's write end closed below, a read finds
        // the end of the pipe once the child is gone.
        if (::pipe2(pipes, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
        // Owns the bytes that argv points to, so it is filled before the pointers are taken and
        // must outlive the spawn call.
        std::vector<QByteArray> storage;
        storage.push_back(QByteArray(QUARN_STREAMS_CHILD));
        for (QString const& argument : arguments)
            storage.push_back(argument.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& argument : storage)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipes[1]);
        mOutput = pipes[0];
    }

    ~Child()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            wait();
        }
        if (mOutput >= 0)
            ::close(mOutput);
    }

    bool started() const { return mPid > 0; }

    // Waits up to the time for a line of output.
    QByteArray line(std::chrono::milliseconds time)
    {
        // Takes one byte per read, so that whatever follows the newline stays in the pipe for the
        // next call. Timeout, error and end of output return what came so far, so a cut line looks
        // like a whole one.
        QByteArray text;
        auto const until = std::chrono::steady_clock::now() + time;
        while (!text.endsWith('\n')) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd fd{mOutput, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                break;
            char c = 0;
            if (::read(mOutput, &c, 1) != 1)
                break;
            text.append(c);
        }
        return text.trimmed();
    }

    void kill() { ::kill(mPid, SIGKILL); }

    // The exit status, or -signal.
    int wait()
    {
        int status = 0;
        // -1000 lies outside both result ranges, 0 to 255 for an exit and small negative numbers
        // for a signal.
        if (mPid <= 0 || ::waitpid(mPid, &status, 0) != mPid)
            return -1000;
        // Forgets the reaped process, so that the destructor cannot signal a number the system may
        // have given to another one.
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    pid_t mPid = -1;
    int mOutput = -1;
};

class StreamsCrashTest : public StreamsTest {
protected:
    // The checker program over the store as the crash left it.
    int runChecker(QString& output)
    {
        QProcess checker;
        checker.start(QStringLiteral(QUARN_REPOSITORYCHECK),
                      {QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData});
        if (!checker.waitForFinished(120000))
            return -1;
        output = QString::fromLocal8Bit(checker.readAllStandardOutput() + checker.readAllStandardError());
        return checker.exitStatus() == QProcess::NormalExit ? checker.exitCode() : -1;
    }
};

TEST_F(StreamsCrashTest, KilledAtRandomMomentsTheStoreOnlyEverLeaks)
{
    std::mt19937_64 random(4242);
    unsigned const rounds = 12;
    for (unsigned round = 0; round < rounds; ++round) {
        {
            Child child({QStringLiteral("work"), msStreams, msData, QString::number(round)});
            ASSERT_TRUE(child.started());
            ASSERT_EQ(QByteArray("ready"), child.line(std::chrono::seconds(60))) << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
            child.kill();
            // -SIGKILL shows that the child was still running when the signal came; had it ended
            // by itself, the round would have tested no crash.
            ASSERT_EQ(-SIGKILL, child.wait()) << round;
        }
        QString output;
        ASSERT_EQ(0, runChecker(output)) << round << "\n" << output.toStdString();
        {
            Streams& streams = open();
            ASSERT_TRUE(streams) << round;
            settle(streams);
        }
        close();
        StreamsCheck::ReportS const report = check();
        ASSERT_TRUE(report.ok()) << round << "\n" << describe(report).toStdString();
    }
    // The work of all rounds adds up to something worth checking.
    StreamsCheck::ReportS const report = check();
    EXPECT_GT(report.mulStreams, 10u);
    EXPECT_GT(report.mulDataBlocks, 100u);
}

TEST_F(StreamsCrashTest, AFileSizeLimitMakesWritesFail)
{
    Child child({QStringLiteral("fsize"), msStreams, msData, QString::number(96u << 20)});
    ASSERT_TRUE(child.started());
    QByteArray const line = child.line(std::chrono::seconds(120));
    EXPECT_TRUE(line.startsWith("written ") && line.endsWith(" failed 1")) << line.toStdString();
    // An exit of 0 also shows that SIGXFSZ did not end the child, since that would come back as a
    // negative number.
    ASSERT_EQ(0, child.wait()) << line.toStdString();
    StreamsCheck::ReportS const report = check();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    Streams& streams = open();
    ASSERT_TRUE(streams);
}

} // namespace
