// The logging ports and the commands of the command port, against the real
// daemon over a real mount: records read one per reply and acknowledged,
// what the journal receives when a reader leaves, new journal files,
// snapshot markers, re-opens and the quiesce of a volume.

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t LOGMSG = 3;
constexpr std::uint32_t REOPEN = 320;
constexpr std::uint32_t CREATE = 300;
constexpr std::uint32_t WRITE = 102;
constexpr std::uint32_t CLOSE = 100;

// Rules that capture opens, creations, writes and closes under every mount
// point in one comms mode.
std::string fileRules(std::string const& mode)
{
    std::string text = "$3\n";
    int id = 1;
    for (char const* operation : {"open", "create", "write", "close"})
        text += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=" + mode + "\n";
    return text;
}

void writeAll(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

std::string put32(std::uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

std::vector<std::uint32_t> journalIds(std::string const& directory)
{
    std::vector<std::uint32_t> ids;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return ids;
    while (dirent* entry = readdir(listing)) {
        std::string const name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            ids.push_back(static_cast<std::uint32_t>(std::stoul(name.substr(0, name.size() - 4))));
    }
    closedir(listing);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The records of a journal from the first one of type (a LOGMSG of
// messageType when type is LOGMSG) on.
std::vector<JournalRecord> from(Journal const& journal, std::uint32_t type, std::uint32_t messageType = 0)
{
    auto const at = std::find_if(journal.mtRecords.begin(), journal.mtRecords.end(), [&](JournalRecord const& r) {
        return r.muiType == type && (type != LOGMSG || r.muiMessageType == messageType);
    });
    return std::vector<JournalRecord>(at, journal.mtRecords.end());
}

// The records of a journal from its last LOGMSG of messageType on.
std::vector<JournalRecord> fromLast(Journal const& journal, std::uint32_t messageType)
{
    auto const at = std::find_if(journal.mtRecords.rbegin(), journal.mtRecords.rend(), [&](JournalRecord const& r) {
        return r.muiType == LOGMSG && r.muiMessageType == messageType;
    });
    if (at == journal.mtRecords.rend())
        return {};
    return std::vector<JournalRecord>(std::prev(at.base()), journal.mtRecords.end());
}

std::vector<std::uint32_t> typesOf(std::vector<JournalRecord> const& records)
{
    std::vector<std::uint32_t> types;
    for (JournalRecord const& record : records)
        types.push_back(record.muiType == LOGMSG ? 1000 + record.muiMessageType : record.muiType);
    return types;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        chmod(moDirectory.path().toUtf8().constData(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(moDirectory.path().toStdString());
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    }

    void start(std::string const& rules)
    {
        writeAll(mpoDaemon->home() + "/filter/rules", rules);
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
    }

    void connect(PortClient& client, char const* port)
    {
        ASSERT_EQ(client.connect(mpoDaemon->portPath(port)), 0) << port;
    }

    std::string logs() const { return mpoDaemon->home() + "/filter/log"; }
    std::string tree(std::string const& relative) const { return mpoDaemon->tree() + "/" + relative; }

    Journal journal(std::uint32_t id) const { return readJournal(logs() + "/" + std::to_string(id) + ".log"); }

    // Waits until the newest journal satisfies done.
    bool waitForJournal(std::function<bool(Journal const&)> const& done, int milliseconds = 20000)
    {
        auto const deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < deadline) {
            std::vector<std::uint32_t> const ids = journalIds(logs());
            if (!ids.empty() && done(journal(ids.back())))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    QTemporaryDir moDirectory;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
};

// One record read from the sync port, decoded.
JournalRecord decodeOne(PortClient::Reply const& reply)
{
    Journal const decoded = readJournalBytes(reply.msData);
    EXPECT_TRUE(decoded.mbWhole);
    EXPECT_EQ(decoded.mtRecords.size(), 1u);
    return decoded.mtRecords.empty() ? JournalRecord{} : decoded.mtRecords.front();
}

} // namespace

TEST_F(ChannelTest, SyncRecordsComeOnePerReplyAndWaitForTheirAcknowledgement)
{
    start(fileRules("sync"));
    PortClient sync;
    connect(sync, "QFilterSyncLogging");
    ASSERT_EQ(sync.request(15).muiStatus, 3u);

    // Each operation waits for its record's acknowledgement: the file is
    // written beside the reader.
    auto writer = std::async(std::launch::async, [this] { writeAll(tree("first"), "hello"); });

    // A 24-byte reply buffer gets the length needed and leaves the record.
    PortClient::Reply const small = sync.request(17, std::string(), 24, 10000);
    ASSERT_EQ(small.meOutcome, PortClient::eReceived);
    EXPECT_EQ(small.muiCommand, 17u);
    EXPECT_EQ(small.muiStatus, 1u);
    EXPECT_GT(small.muiLength, 24u);
    EXPECT_TRUE(small.msData.empty());

    std::vector<JournalRecord> records;
    std::vector<std::uint64_t> sequences;
    for (int i = 0; i < 3; ++i) {
        PortClient::Reply const reply = sync.request(17, std::string(), 65536, 10000);
        ASSERT_EQ(reply.muiStatus, 3u) << i;
        EXPECT_EQ(reply.muiLength, reply.msData.size());
        if (i == 0) {
            EXPECT_EQ(reply.muiLength, small.muiLength);
        }
        records.push_back(decodeOne(reply));
        EXPECT_EQ(reply.muiSequence, records.back().muiSequence);
        sequences.push_back(reply.muiSequence);
        if (i == 0) {
            // The first acknowledged; a second acknowledgement fails, with
            // and without its trace.
            EXPECT_EQ(sync.request(18, std::string(), 24, 0, sequences[0]).muiStatus, 3u);
            EXPECT_EQ(sync.request(18, std::string(), 24, 0, sequences[0]).muiStatus, 0u);
            EXPECT_EQ(sync.request(19, std::string(), 24, 0, sequences[0]).muiStatus, 0u);
        } else if (i == 1) {
            EXPECT_EQ(sync.request(19, std::string(), 24, 0, sequences[1]).muiStatus, 3u);
        }
    }
    EXPECT_EQ(typesOf(records), (std::vector<std::uint32_t>{CREATE, WRITE, CLOSE}));
    EXPECT_EQ(records[1].msData, "hello");
    EXPECT_EQ(records[0].muiFlags & 0x3, 1u);
    EXPECT_EQ(sequences[1], sequences[0] + 1);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Nothing more: the wait runs out.
    PortClient::Reply const none = sync.request(17, std::string(), 65536, 100);
    EXPECT_EQ(none.muiStatus, 2u);
    EXPECT_EQ(none.muiLength, 0u);

    // A second file: its creation is read and not acknowledged, its write
    // waits unread (a short read shows it is there and leaves it); then the
    // reader leaves, which releases the write. (The file stays open: the
    // kernel's release of a closed file may come after the reader has gone.)
    auto second = std::async(std::launch::async, [this] {
        int const fd = ::open(tree("second").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0 && ::write(fd, "again", 5) != 5) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    PortClient::Reply const created = sync.request(17, std::string(), 65536, 10000);
    ASSERT_EQ(created.muiStatus, 3u);
    EXPECT_EQ(decodeOne(created).muiType, CREATE);
    ASSERT_EQ(sync.request(17, std::string(), 24, 10000).muiStatus, 1u);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sync.close();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    int const fd = second.get();
    ASSERT_GE(fd, 0);

    // The records read but not acknowledged (the first file's close, the
    // second's creation) reach the journal before the record never read.
    std::vector<JournalRecord> tail;
    ASSERT_TRUE(waitForJournal([&](Journal const& j) {
        tail = from(j, LOGMSG, 8);
        return tail.size() >= 4;
    })) << mpoDaemon->log();
    EXPECT_EQ(typesOf(tail), (std::vector<std::uint32_t>{1008, CLOSE, CREATE, WRITE}));
    EXPECT_EQ(tail[1].muiSequence, sequences[2]);
    EXPECT_EQ(tail[2].muiSequence, created.muiSequence);
    EXPECT_GT(tail[2].muiSequence, sequences[2]);
    EXPECT_EQ(tail[3].msData, "again");
    ::close(fd);
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

TEST_F(ChannelTest, AReadWaitsWhileAcknowledgementsGoOnAndAStopEndsIt)
{
    start(fileRules("sync"));
    PortClient sync;
    connect(sync, "QFilterSyncLogging");
    ASSERT_EQ(sync.request(15).muiStatus, 3u);
    auto writer = std::async(std::launch::async, [this] { writeAll(tree("file"), "x"); });
    PortClient::Reply const first = sync.request(17, std::string(), 65536, 10000);
    ASSERT_EQ(first.muiStatus, 3u);
    // A read without time limit; an acknowledgement sent behind it (it
    // wants no reply) is served all the same.
    ASSERT_TRUE(sync.send(PortClient::header(0, 17, 0, 0, 65536)));
    ASSERT_TRUE(sync.send(PortClient::header(first.muiSequence, 18, 0, 0, 0)));
    std::string bytes;
    ASSERT_EQ(sync.receive(bytes, 10000), PortClient::eReceived);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 3u);
    JournalRecord const write = decodeOne(PortClient::Reply{PortClient::eReceived, 0, 0, 0, 0, bytes.substr(24)});
    EXPECT_EQ(write.muiType, WRITE);
    ASSERT_TRUE(sync.send(PortClient::header(write.muiSequence, 18, 0, 0, 0)));
    PortClient::Reply const close = sync.request(17, std::string(), 65536, 10000);
    ASSERT_EQ(close.muiStatus, 3u);
    EXPECT_EQ(decodeOne(close).muiType, CLOSE);
    ASSERT_TRUE(sync.send(PortClient::header(close.muiSequence, 18, 0, 0, 0)));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Every acknowledgement was taken: none of the three is awaited now.
    for (std::uint64_t sequence : {first.muiSequence, write.muiSequence, close.muiSequence})
        EXPECT_EQ(sync.request(19, std::string(), 24, 0, sequence).muiStatus, 0u);
    // A stop while a read waits ends that read with a failure; both are
    // answered.
    ASSERT_TRUE(sync.send(PortClient::header(0, 17, 0, 0, 65536)));
    ASSERT_TRUE(sync.send(PortClient::header(0, 16, 0, 0, 24)));
    std::vector<std::uint32_t> answers;
    for (int i = 0; i < 2; ++i) {
        std::string reply;
        ASSERT_EQ(sync.receive(reply, 10000), PortClient::eReceived);
        answers.push_back(static_cast<unsigned char>(reply[8]) * 100u + static_cast<unsigned char>(reply[12]));
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{1603, 1700}));
    EXPECT_EQ(sync.request(17, std::string(), 65536, 100).muiStatus, 0u);
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

TEST_F(ChannelTest, ASyncWriteWaitsForItsAcknowledgementOrTheEndOfSyncLogging)
{
    // Only writes are captured, in sync mode.
    start("$3\n[1]\naction=log_changed_and_data\npath=*/\noperation=write\nmode=sync\n");
    PortClient sync;
    connect(sync, "QFilterSyncLogging");
    ASSERT_EQ(sync.request(15).muiStatus, 3u);
    int const fd = ::open(tree("held").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto const write = [fd](char const* text) {
        return std::async(std::launch::async, [fd, text] { return ::write(fd, text, std::strlen(text)); });
    };

    // Held while its record is unread, then read and unacknowledged;
    // command 18 releases it.
    auto acknowledged = write("one");
    PortClient::Reply const one = sync.request(17, std::string(), 65536, 10000);
    ASSERT_EQ(one.muiStatus, 3u);
    EXPECT_EQ(decodeOne(one).msData, "one");
    EXPECT_EQ(acknowledged.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(sync.request(18, std::string(), 24, 0, one.muiSequence).muiStatus, 3u);
    ASSERT_EQ(acknowledged.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(acknowledged.get(), 3);

    // Read, never acknowledged: stopping sync logging hands the record to
    // the journal and releases the write.
    auto stopped = write("two");
    PortClient::Reply const two = sync.request(17, std::string(), 65536, 10000);
    ASSERT_EQ(two.muiStatus, 3u);
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_EQ(sync.request(16).muiStatus, 3u);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 3);
    std::vector<JournalRecord> tail;
    ASSERT_TRUE(waitForJournal([&](Journal const& j) {
        tail = from(j, LOGMSG, 8);
        return tail.size() >= 2;
    })) << mpoDaemon->log();
    EXPECT_EQ(tail[1].muiSequence, two.muiSequence);
    EXPECT_EQ(tail[1].msData, "two");

    // Without sync logging a sync record goes to the journal, and its write
    // waits for no reader.
    auto journaled = write("three");
    ASSERT_EQ(journaled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(journaled.get(), 5);

    // A write held when the daemon stops is released by the stop.
    ASSERT_EQ(sync.request(15).muiStatus, 3u);
    auto atStop = write("four");
    ASSERT_EQ(sync.request(17, std::string(), 65536, 10000).muiStatus, 3u);
    EXPECT_EQ(atStop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto daemonStopped = std::async(std::launch::async, [this] { return mpoDaemon->stop(SIGTERM); });
    ASSERT_EQ(atStop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ::close(fd);
    EXPECT_EQ(daemonStopped.get(), 0);
    Journal const last = journal(journalIds(logs()).back());
    tail = fromLast(last, 8);
    ASSERT_GE(tail.size(), 2u) << mpoDaemon->log();
    EXPECT_EQ(tail[1].msData, "four");
}

TEST_F(ChannelTest, AsyncRecordsNeedNoAcknowledgementAndEveryPortTakesOneClient)
{
    start(fileRules("async"));
    PortClient async;
    connect(async, "QFilterAsyncLogging");
    PortClient second;
    ASSERT_EQ(second.connect(mpoDaemon->portPath("QFilterAsyncLogging")), 0);
    // The second client is closed at once.
    std::string bytes;
    EXPECT_EQ(second.receive(bytes, 10000), PortClient::eClosed);
    ASSERT_EQ(async.request(20).muiStatus, 3u);
    writeAll(tree("file"), "data");
    std::vector<JournalRecord> records;
    for (int i = 0; i < 3; ++i) {
        PortClient::Reply const reply = async.request(22, std::string(), 65536, 10000);
        ASSERT_EQ(reply.muiStatus, 3u);
        records.push_back(decodeOne(reply));
    }
    EXPECT_EQ(typesOf(records), (std::vector<std::uint32_t>{CREATE, WRITE, CLOSE}));
    EXPECT_EQ(records[0].muiFlags & 0x3, 2u);
    // Unknown codes on each port fail.
    EXPECT_EQ(async.request(17).muiStatus, 0u);
    ASSERT_EQ(async.request(21).muiStatus, 3u);
    // Stopped: records go to the journal again. The kernel sends the
    // release after close() has returned, so wait for the CLOSE record
    // before stopping the daemon.
    writeAll(tree("later"), "more");
    std::vector<JournalRecord> tail;
    ASSERT_TRUE(waitForJournal([&](Journal const& j) {
        tail = from(j, LOGMSG, 14);
        return tail.size() >= 4;
    })) << mpoDaemon->log();
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
    ASSERT_EQ(journalIds(logs()).size(), 1u);
    EXPECT_EQ(typesOf(std::vector<JournalRecord>(tail.begin(), tail.begin() + 4)),
              (std::vector<std::uint32_t>{1014, CREATE, WRITE, CLOSE}));
}

TEST_F(ChannelTest, CommandsRollTheJournalMarkSnapshotsAndReopenOpenFiles)
{
    start(fileRules("journaled"));
    PortClient command;
    connect(command, "QFilterUserCommand");
    std::string const path = tree("open-file");
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a", 1), 1);

    // The logging thread makes its first journal when it starts, which may
    // come after the write.
    ASSERT_TRUE(waitForJournal([](Journal const&) { return true; })) << mpoDaemon->log();
    std::vector<std::uint32_t> ids = journalIds(logs());
    ASSERT_EQ(ids.size(), 1u);
    std::uint32_t const first = ids.front();

    // 5: a new journal; the old one ends with LOGMSG 5 naming it, the new
    // one starts with LOGMSG 6, and the open file's next write follows a
    // REOPEN.
    ASSERT_EQ(command.request(5).muiStatus, 3u);
    ids = journalIds(logs());
    ASSERT_EQ(ids.size(), 2u) << mpoDaemon->log();
    std::uint32_t const second = ids.back();
    Journal const old = journal(first);
    ASSERT_FALSE(old.mtRecords.empty());
    EXPECT_EQ(old.mtRecords.back().muiType, LOGMSG);
    EXPECT_EQ(old.mtRecords.back().muiMessageType, 5u);
    EXPECT_EQ(old.mtRecords.back().msText, std::to_string(second));
    PortClient::Reply const name = command.request(3);
    EXPECT_EQ(name.msData, logs() + "/" + std::to_string(second) + ".log" + std::string(1, '\0'));
    ASSERT_EQ(::write(fd, "b", 1), 1);

    // 7 and 8: the snapshot markers with their rule id and text; 7 marks
    // the open file for a REOPEN again.
    EXPECT_EQ(command.request(7, put32(42) + put32(5) + "begin").muiStatus, 3u);
    ASSERT_EQ(::write(fd, "c", 1), 1);
    EXPECT_EQ(command.request(8, put32(43) + put32(3) + "end").muiStatus, 3u);
    // Lengths beyond the data are refused.
    EXPECT_EQ(command.request(7, put32(42) + put32(6) + "begin").muiStatus, 0u);
    EXPECT_EQ(command.request(8, put32(42)).muiStatus, 0u);
    // 6: a REOPEN before the next write, and only before the next one.
    EXPECT_EQ(command.request(6).muiStatus, 3u);
    ASSERT_EQ(::write(fd, "d", 1), 1);
    ASSERT_EQ(::write(fd, "e", 1), 1);
    // 9 and 26: messages of type 3 and 16.
    EXPECT_EQ(command.request(9, "note").muiStatus, 3u);
    EXPECT_EQ(command.request(9).muiStatus, 0u);
    EXPECT_EQ(command.request(26).muiStatus, 3u);
    EXPECT_EQ(command.request(11).muiStatus, 0u);
    ::close(fd);
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);

    Journal const now = journal(second);
    std::vector<std::uint32_t> types = typesOf(now.mtRecords);
    // Header, LOGMSG 6, REOPEN, WRITE b, LOGMSG 10, REOPEN, WRITE c,
    // LOGMSG 11, REOPEN, WRITE d, WRITE e, LOGMSG 3, LOGMSG 16 (then the
    // close, when the kernel released the file before the stop).
    std::vector<std::uint32_t> const expected = {0,      1006,  REOPEN, WRITE, 1010, REOPEN, WRITE,
                                                 1011,   REOPEN, WRITE, WRITE, 1003, 1016};
    ASSERT_GE(types.size(), expected.size()) << ::testing::PrintToString(types);
    for (std::size_t i = 1; i < expected.size(); ++i)
        EXPECT_EQ(types[i], expected[i]) << i;
    EXPECT_EQ(now.mtRecords[4].mtRules, (std::vector<std::uint32_t>{42}));
    EXPECT_EQ(now.mtRecords[4].msText, "begin");
    EXPECT_EQ(now.mtRecords[7].mtRules, (std::vector<std::uint32_t>{43}));
    EXPECT_EQ(now.mtRecords[7].msText, "end");
    EXPECT_EQ(now.mtRecords[3].msData, "b");
    EXPECT_EQ(now.mtRecords[11].msText, "note");
    EXPECT_EQ(now.mtRecords[12].msText, "PING TEST");
    // Sequence numbers go on across the two files.
    EXPECT_LT(old.mtRecords.back().muiSequence, now.mtRecords[2].muiSequence);
}

TEST_F(ChannelTest, AQuiesceHoldsWritesUntilReleasedOrItsTimeRunsOut)
{
    start(fileRules("journaled"));
    PortClient command;
    connect(command, "QFilterUserCommand");
    std::string const path = tree("held");
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);

    // Bad requests: no such volume, no limit, a limit too long, a release
    // of a volume not held.
    EXPECT_EQ(command.request(27, put32(1000) + "Q").muiStatus, 0u);
    EXPECT_EQ(command.request(27, put32(0) + "D").muiStatus, 0u);
    EXPECT_EQ(command.request(27, put32(60001) + "D").muiStatus, 0u);
    EXPECT_EQ(command.request(27, put32(1000)).muiStatus, 0u);
    EXPECT_EQ(command.request(28, "D").muiStatus, 0u);

    // Held until released.
    ASSERT_EQ(command.request(27, put32(60000) + "D").muiStatus, 3u);
    auto written = std::async(std::launch::async, [fd] { return ::write(fd, "a", 1); });
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(command.request(28, "d").muiStatus, 3u);
    ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(written.get(), 1);

    // Held until the limit has passed.
    auto const began = Clock::now();
    ASSERT_EQ(command.request(27, put32(400) + "D").muiStatus, 3u);
    ASSERT_EQ(::write(fd, "b", 1), 1);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(350));
    EXPECT_EQ(command.request(28, "D").muiStatus, 0u);
    ::close(fd);
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
}

#ifdef QUARN_VOLSNAPSHOT
namespace {

int shell(std::string const& command, std::string* output = nullptr)
{
    std::string const file = output != nullptr ? "/tmp/qfchannel-shell-" + std::to_string(getpid()) : "/dev/null";
    int const status = std::system((command + " >" + file + " 2>&1").c_str());
    if (output != nullptr) {
        std::ifstream in(file);
        output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::unlink(file.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A btrfs file system on a loop device, mounted at folder/mnt, with one
// subvolume "data"; gone with the object.
class BtrfsVolume {
public:
    explicit BtrfsVolume(std::string const& folder) : msFolder(folder) {}
    ~BtrfsVolume()
    {
        if (mbMounted)
            shell("umount -l '" + mountPoint() + "'");
        if (!msDevice.empty())
            shell("losetup -d " + msDevice);
    }

    bool make(std::string& why)
    {
        std::string const image = msFolder + "/btrfs.img";
        ::mkdir(mountPoint().c_str(), 0755);
        if (shell("truncate -s 256M '" + image + "'") != 0) {
            why = "no image file";
            return false;
        }
        std::string device;
        if (shell("losetup --find --show '" + image + "'", &device) != 0) {
            why = "losetup: " + device;
            return false;
        }
        msDevice = device.substr(0, device.find('\n'));
        std::string out;
        if (shell("mkfs.btrfs -q " + msDevice, &out) != 0 || shell("mount " + msDevice + " '" + mountPoint() + "'") != 0) {
            why = "mkfs.btrfs or mount: " + out;
            return false;
        }
        mbMounted = true;
        return shell("btrfs subvolume create '" + data() + "'") == 0;
    }

    std::string mountPoint() const { return msFolder + "/mnt"; }
    std::string data() const { return mountPoint() + "/data"; }

private:
    std::string msFolder;
    std::string msDevice;
    bool mbMounted = false;
};

} // namespace

TEST_F(ChannelTest, VolsnapshotQuiescesACapturedBtrfsVolumeAroundItsSnapshot)
{
    BtrfsVolume volume(moDirectory.path().toStdString());
    std::string why;
    if (!volume.make(why))
        GTEST_SKIP() << "no btrfs on a loop device here: " << why;
    writeAll(mpoDaemon->home() + "/db/config/volumes.cfg",
             "<quarnxmllist>\n <item name=\"Volume\" argtype=\"list\">\n"
             "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">D</value></item>\n"
             "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" + volume.data() + "</value></item>\n"
             "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" + volume.data() +
             "</value></item>\n"
             "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">btrfs</value></item>\n"
             " </item>\n</quarnxmllist>\n");
    mpoDaemon->setControl("DebugLevel=VERBOSE\nDebugToFile=FALSE\n");
    start(fileRules("journaled"));
    struct Stop {
        CaptureDaemon& daemon;
        ~Stop() { daemon.stop(SIGTERM); }
    } const stop{*mpoDaemon};
    writeAll(volume.data() + "/before.txt", "before");
    PortClient debug;
    connect(debug, "QFilterDebug");

    std::string output;
    int const code = shell("printf 'D\\n' | QUARN_HOME='" + mpoDaemon->home() + "' QUARN_REGISTRY='" +
                               mpoDaemon->root() + "/registry.cfg' '" QUARN_VOLSNAPSHOT "'",
                           &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("Snapshot Created"), std::string::npos) << output;
    EXPECT_NE(output.find("BackupComplete"), std::string::npos) << output;
    std::vector<std::string> lines;
    ASSERT_TRUE(readDebugUntil(debug, "Volume D quiesced", lines));
    ASSERT_TRUE(readDebugUntil(debug, "Volume D released", lines));
    // Writes go on after the snapshot.
    writeAll(volume.data() + "/after.txt", "after");
    EXPECT_EQ(mpoDaemon->stop(SIGTERM), 0);
}
#endif

TEST_F(ChannelTest, APolicyEventIsLoggedInItsCommsModeAndIllFormedOnesAreRefused)
{
    start(fileRules("journaled"));
    PortClient command;
    connect(command, "QFilterUserCommand");
    PortClient async;
    connect(async, "QFilterAsyncLogging");
    ASSERT_EQ(async.request(20).muiStatus, 3u);
    // Rule 77, operation 4, async; policy "pol", operation name "op",
    // trigger "trig", no tag.
    std::string const strings = "pol" "op" "trig";
    auto event = [&](std::uint32_t mode, std::uint32_t triggerLength) {
        return put32(77) + put32(4) + put32(mode) + put32(3) + put32(3) + put32(2) + put32(5) + put32(triggerLength) +
               put32(0) + put32(0) + strings;
    };
    EXPECT_EQ(command.request(25, event(2, 4)).muiStatus, 3u);
    PortClient::Reply const reply = async.request(22, std::string(), 65536, 10000);
    ASSERT_EQ(reply.muiStatus, 3u);
    JournalRecord const record = decodeOne(reply);
    EXPECT_EQ(record.muiType, 5u);
    EXPECT_EQ(record.mtRules, (std::vector<std::uint32_t>{77}));
    EXPECT_EQ(record.muiFlags & 0x3, 2u);
    EXPECT_NE(reply.msData.find("trig"), std::string::npos);

    // A string beyond the data, a header cut short.
    EXPECT_EQ(command.request(25, event(2, 5)).muiStatus, 0u);
    EXPECT_EQ(command.request(25, event(2, 4).substr(0, 39)).muiStatus, 0u);
    // Journaled: the journal takes it.
    EXPECT_EQ(command.request(25, event(0, 4)).muiStatus, 3u);
    EXPECT_EQ(command.request(26).muiStatus, 3u);
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
    std::vector<std::uint32_t> const ids = journalIds(logs());
    ASSERT_EQ(ids.size(), 1u);
    std::vector<JournalRecord> const policies = from(journal(ids.front()), 5);
    ASSERT_FALSE(policies.empty());
    EXPECT_EQ(policies.front().mtRules, (std::vector<std::uint32_t>{77}));
    EXPECT_EQ(policies.front().muiFlags & 0x3, 0u);
}
