// The journal collector behind the real capture daemon with journaled rules,
// driven by a stand-in controller process: records arrive in sequence, a
// rollover asks for nothing and its finished file goes, a full journal asks
// once and capture goes on, and a controller killed mid-stream resumes right
// after its last acknowledged record.

#include "replication/distributor/filelogstate.h"

#include "baselibrary/tests/testhub.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"
#include "test/support/msgwait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

int const LIMIT_SECONDS = 30;

std::string const JOURNALED_RULES = [] {
    std::string text = "$3\n";
    int id = 1;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}();

// One line of the controller's output.
struct Line {
    char kind = 0;
    std::uint64_t sequence = 0;
    unsigned type = 0;
    std::string text;  // the path of an entry, the reason of a request
};

std::vector<Line> readOutput(std::string const& path)
{
    std::vector<Line> lines;
    std::ifstream file(path);
    std::string text;
    while (std::getline(file, text)) {
        if (text.size() < 2)
            continue;
        Line line;
        line.kind = text[0];
        if (line.kind == 'E') {
            std::size_t const first = text.find(' ', 2);
            std::size_t const second = text.find(' ', first + 1);
            line.sequence = std::stoull(text.substr(2, first - 2));
            line.type = static_cast<unsigned>(std::stoul(text.substr(first + 1, second - first - 1)));
            line.text = second == std::string::npos ? std::string() : text.substr(second + 1);
        } else {
            line.text = text.substr(2);
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<Line> entries(std::vector<Line> const& lines)
{
    std::vector<Line> out;
    for (Line const& line : lines) {
        if (line.kind == 'E')
            out.push_back(line);
    }
    return out;
}

int count(std::vector<Line> const& lines, char kind, std::string const& text)
{
    int n = 0;
    for (Line const& line : lines)
        n += line.kind == kind && line.text == text ? 1 : 0;
    return n;
}

bool hasEntry(std::vector<Line> const& lines, unsigned type, std::string const& pathEnd)
{
    for (Line const& line : lines) {
        if (line.kind == 'E' && line.type == type && line.text.size() >= pathEnd.size() &&
            line.text.compare(line.text.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0)
            return true;
    }
    return false;
}

bool waitFor(std::function<bool()> const& condition)
{
    return pollUntil(condition, LIMIT_SECONDS * 1000);
}

QStringList journalNames(std::string const& directory)
{
    QStringList names = QDir(QString::fromStdString(directory))
                            .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    return names;
}

// The entries the collector makes of the journals' records, in order: every
// record but the files' headers and the LOGMSG records that steer reading.
std::vector<std::pair<std::uint64_t, unsigned>> expectedEntries(std::string const& directory)
{
    std::vector<std::pair<std::uint64_t, unsigned>> out;
    for (QString const& name : journalNames(directory)) {
        for (JournalRecord const& record : readJournal(directory + "/" + name.toStdString()).mtRecords) {
            if (record.muiType == ePacketLogHeader)
                continue;
            if (record.muiType == ePacketLogMsg) {
                std::uint32_t const code = record.muiMessageType;
                if (code != 1 && code != 3 && code != 9 && code != 10 && code != 11 && code != 16)
                    continue;
            }
            out.emplace_back(record.muiSequence, record.muiType);
        }
    }
    return out;
}

// The stand-in controller as a child process.
class Controller {
public:
    ~Controller() { stop(SIGKILL); }

    bool start(std::vector<std::string> const& arguments)
    {
        std::vector<std::string> all{QUARN_LOGCOLLECTOR_CONTROLLER};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        return posix_spawn(&miPid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }

    // The exit code, 128 + the signal for a death by signal.
    int stop(int signal)
    {
        if (miPid <= 0)
            return -1;
        ::kill(miPid, signal);
        int status = 0;
        waitpid(miPid, &status, 0);
        miPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t miPid = -1;
};

class LogCollectorDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        ASSERT_TRUE(moEnvironment.isValid());
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        ASSERT_TRUE(QDir().mkpath(moDirectory.path() + QStringLiteral("/root")));
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString() + "/root");
        msWork = moDirectory.path().toStdString() + "/work";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(msWork)));
    }

    void TearDown() override
    {
        moController.stop(SIGKILL);
        if (mpoDaemon != nullptr && mpoDaemon->running())
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    void startDaemon(std::string const& extraControl = std::string())
    {
        std::ofstream(mpoDaemon->home() + "/filter/rules") << JOURNALED_RULES;
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n" + extraControl);
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        ASSERT_TRUE(waitFor([this] { return !journalNames(journal()).isEmpty(); }));
    }

    std::string journal() const { return mpoDaemon->home() + "/filter/log"; }
    std::string state() const { return msWork + "/dis-state"; }
    std::string output(int run) const { return msWork + "/output" + std::to_string(run); }

    std::vector<std::string> arguments(int run) const
    {
        return {"--journal", journal(), "--state", state(), "--output", output(run)};
    }

    void writeFile(std::string const& name, std::string const& content) const
    {
        std::ofstream(mpoDaemon->tree() + "/" + name, std::ios::binary) << content;
    }

    FileLogState savedState() const
    {
        QFile file(QString::fromStdString(state()));
        FileLogState saved;
        if (file.open(QIODevice::ReadOnly))
            saved.decode(file.readAll(), QString::fromStdString(journal()));
        return saved;
    }

    QuarnTest::HubEnvironment moEnvironment;
    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::string msWork;
    Controller moController;
};

} // namespace

TEST_F(LogCollectorDaemonTest, RecordsArriveInSequenceAndARolloverAsksNothing)
{
    startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    QStringList const first = journalNames(journal());
    ASSERT_EQ(first.size(), 1);
    ASSERT_TRUE(moController.start(arguments(1)));
    writeFile("f1", "one");
    ASSERT_TRUE(waitFor([&] { return hasEntry(readOutput(output(1)), ePacketClose, ""); }));

    PortClient command;
    ASSERT_EQ(command.connect(mpoDaemon->portPath("QFilterUserCommand")), 0);
    EXPECT_EQ(command.request(5).muiStatus, 3u);
    command.close();
    writeFile("f2", "two");
    ASSERT_TRUE(waitFor([&] {
        int closes = 0;
        for (Line const& line : entries(readOutput(output(1))))
            closes += line.type == ePacketClose ? 1 : 0;
        return closes == 2;
    }));
    // The first file is finished and acknowledged: the controller's prune
    // deletes it.
    ASSERT_TRUE(waitFor([&] { return !journalNames(journal()).contains(first.front()); }))
        << journalNames(journal()).join(QLatin1Char(',')).toStdString();

    std::vector<Line> const lines = readOutput(output(1));
    EXPECT_EQ(count(lines, 'R', "Filter log discontinuity"), 0);
    std::uint64_t last = 0;
    int records = 0;
    for (Line const& line : entries(lines)) {
        if (line.type < 100)
            continue;
        EXPECT_GT(line.sequence, last);
        last = line.sequence;
        ++records;
    }
    EXPECT_GE(records, 6);
    EXPECT_EQ(moController.stop(SIGTERM), 0);
    EXPECT_EQ(QFileInfo(savedState().msCurrentFile).fileName(), journalNames(journal()).front());
}

TEST_F(LogCollectorDaemonTest, AFullJournalAsksOnceAndCaptureGoesOn)
{
    startDaemon("LogfileMaxMeg=1\n");
    ASSERT_FALSE(HasFatalFailure());
    QStringList const first = journalNames(journal());
    std::vector<std::string> withPort = arguments(1);
    withPort.insert(withPort.end(), {"--command-port", mpoDaemon->home() + "/runtime/capturefilter"});
    ASSERT_TRUE(moController.start(withPort));
    {
        std::ofstream big(mpoDaemon->tree() + "/big", std::ios::binary);
        std::string const chunk(65536, 'b');
        for (int i = 0; i < 24; ++i)
            big << chunk;
    }
    ASSERT_TRUE(waitFor([&] { return count(readOutput(output(1)), 'R', "Filter log full") == 1; }));
    // The collector asked for a new journal file.
    ASSERT_TRUE(waitFor([&] {
        QStringList const names = journalNames(journal());
        return !names.isEmpty() && names.last() != first.front();
    }));
    writeFile("after", "later");
    ASSERT_TRUE(waitFor([&] { return hasEntry(readOutput(output(1)), ePacketCreateWin, "/after"); }));
    std::vector<Line> const lines = readOutput(output(1));
    EXPECT_EQ(count(lines, 'R', "Filter log full"), 1);
    EXPECT_EQ(count(lines, 'R', "Filter log discontinuity"), 0);
    EXPECT_EQ(moController.stop(SIGTERM), 0);
}

TEST_F(LogCollectorDaemonTest, KilledMidStreamResumesRightAfterTheLastAcknowledgedRecord)
{
    startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> first = arguments(1);
    first.insert(first.end(), {"--keep", "--ack-limit", "30"});
    ASSERT_TRUE(moController.start(first));
    for (int i = 0; i < 20; ++i)
        writeFile("f" + std::to_string(i), "x");
    ASSERT_TRUE(waitFor([&] { return entries(readOutput(output(1))).size() >= 40 && savedState().mulCurrentAck != 0; }));
    EXPECT_EQ(moController.stop(SIGKILL), 128 + SIGKILL);

    // The record round-trips byte for byte.
    QFile file(QString::fromStdString(state()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const record = file.readAll();
    ASSERT_EQ(record.size(), static_cast<qsizetype>(FileLogState::SIZE));
    FileLogState const saved = savedState();
    EXPECT_EQ(saved.encode(), record);

    std::vector<std::string> second = arguments(2);
    second.push_back("--keep");
    ASSERT_TRUE(moController.start(second));
    for (int i = 0; i < 5; ++i)
        writeFile("g" + std::to_string(i), "y");
    ASSERT_TRUE(waitFor([&] {
        std::vector<Line> const lines = entries(readOutput(output(2)));
        return !lines.empty() && lines.back().type == ePacketClose && hasEntry(lines, ePacketCreateWin, "/g4");
    }));
    EXPECT_EQ(moController.stop(SIGTERM), 0);

    auto const expected = expectedEntries(journal());
    std::vector<Line> const run1 = entries(readOutput(output(1)));
    std::vector<Line> const run2 = entries(readOutput(output(2)));
    ASSERT_LE(run1.size(), expected.size());
    for (std::size_t i = 0; i < run1.size(); ++i) {
        EXPECT_EQ(run1[i].sequence, expected[i].first) << i;
        EXPECT_EQ(run1[i].type, expected[i].second) << i;
    }
    // The last acknowledged record, then everything after it once.
    std::size_t acked = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].first == saved.mulCurrentAck)
            acked = i;
    }
    ASSERT_LT(acked, run1.size());
    ASSERT_EQ(run2.size(), expected.size() - acked - 1);
    for (std::size_t i = 0; i < run2.size(); ++i) {
        EXPECT_EQ(run2[i].sequence, expected[acked + 1 + i].first) << i;
        EXPECT_EQ(run2[i].type, expected[acked + 1 + i].second) << i;
    }
    EXPECT_EQ(count(readOutput(output(2)), 'R', "Filter log discontinuity"), 0);
}
