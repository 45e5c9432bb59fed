// Records the daemon logs of its own for an open file, in this process: a
// mount served here, the logging thread writing a journal of its own, and
// the synthetic routines called on the contexts of files held open.

#include "filterdriver/fuse/qfcomms.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogitem.h"
#include "filterdriver/fuse/qflogthread.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfsynthetic.h"
#include "filterdriver/fuse/qfvolume.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t FIRST_ID = 2000;

// One rule per operation, numbered as the operation's code + 100, under
// every mount point.
std::string rulesFor(std::initializer_list<char const*> operations)
{
    static std::map<std::string, int> const CODES = {{"open", 0},      {"create", 6},   {"mkdir", 10},
                                                     {"close", 1},     {"write", 3},    {"unlink", 9},
                                                     {"rmdir", 11},    {"setattr", 15}, {"setea", 17},
                                                     {"setsecurity", 22}};
    std::string text = "$4\n";
    for (char const* operation : operations)
        text += "[" + std::to_string(100 + CODES.at(operation)) + "]\naction=log_changed_and_data\npath=*/\noperation=" +
                operation + "\n";
    return text;
}

class SyntheticLogging : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(moDirectory.path().toUtf8().constData(), resolved), nullptr);
        msRoot = resolved;
        msTree = msRoot + "/tree";
        ASSERT_EQ(mkdir(msTree.c_str(), 0755), 0);
        msRegistry = msRoot + "/registry.cfg";
        setenv("QUARN_REGISTRY", msRegistry.c_str(), 1);
        QfDriverGlobals& globals = gQfDriverGlobals;
        {
            std::lock_guard<std::mutex> lock(globals.moSettingsLock);
            globals.msLogDirectory = msRoot + "/log";
        }
        globals.muiFirstLogId = FIRST_ID;
        globals.muiCurrentLogId = FIRST_ID;
        {
            std::lock_guard<std::mutex> lock(globals.moSequenceLock);
            globals.muiLastSequence = std::uint64_t(FIRST_ID) << 32;
            globals.muiFirstSequence = globals.muiLastSequence + 1;
            globals.muiNextExpectedSequence = globals.muiLastSequence + 1;
        }
        gQfMaximumLogSize = 0;
        globals.mbForcedDataCopy = true;
        globals.muiDriverState = eQfDriverRunning;
        ASSERT_TRUE(QfLoggingStart());
        for (int i = 0; i < 1000 && QfLogThreadState() != eQfLogThreadRunning; ++i)
            usleep(1000);
        ASSERT_EQ(QfLogThreadState(), eQfLogThreadRunning);
        mbLogging = true;

        Quarn::Platform::VolumeTable::VolumeS entry;
        entry.msLetter = QStringLiteral("D");
        entry.msMountPoint = entry.msBackingDirectory = QString::fromStdString(msTree);
        std::unique_ptr<QfVolumeContext> volume;
        ASSERT_EQ(QfAttachVolume(entry, msTree, volume), STATUS_SUCCESS);
        {
            std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
            gQfDriverGlobals.mtVolumes.push_back(std::move(volume));
        }
        mbMounted = true;
        ASSERT_EQ(QfStartFiltering(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (mbMounted)
            QfDetachAllVolumes();
        if (mbLogging)
            QfLoggingShutdown();
        QfRulesSetInstall(nullptr);
        gQfMemoryFailure = false;
        unsetenv("QUARN_REGISTRY");
        gQfDriverGlobals.muiDriverState = eQfDriverLoading;
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.msLogDirectory.clear();
    }

    void install(std::string const& text)
    {
        auto set = std::make_shared<QfRuleSet>();
        std::uint32_t version = 0;
        ASSERT_TRUE(QfRuleInterpret(text, eQfCaseSensitive, {msTree}, set->mtCaseSensitive, version));
        std::uint32_t ignored = 0;
        ASSERT_TRUE(QfRuleInterpret(text, eQfCaseInsensitive, {msTree}, set->mtCaseInsensitive, ignored));
        set->muiVersion = version;
        QfRulesSetInstall(set);
    }

    // Everything logged, once the logging thread has ended.
    Journal finish()
    {
        QfDetachAllVolumes();
        mbMounted = false;
        QfLoggingShutdown();
        mbLogging = false;
        return readJournal(msRoot + "/log/" + std::to_string(FIRST_ID) + ".log");
    }

    std::string path(std::string const& relative) const { return msTree + "/" + relative; }

    QTemporaryDir moDirectory;
    std::string msRoot;
    std::string msTree;
    std::string msRegistry;
    bool mbMounted = false;
    bool mbLogging = false;
};

std::vector<JournalRecord> operations(Journal const& journal)
{
    std::vector<JournalRecord> found;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType >= 100)
            found.push_back(record);
    }
    return found;
}

} // namespace

TEST_F(SyntheticLogging, EachRoutineLogsUnderTheRulesOfItsOperation)
{
    install(rulesFor({"create", "mkdir", "open", "close", "write", "unlink", "rmdir", "setattr", "setea",
                      "setsecurity"}));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    int const fd = ::open(path("file").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    DIR* const directory = opendir(path("dir").c_str());
    ASSERT_NE(directory, nullptr);
    QfContextPtr const file = QfFindContextByName(path("file"));
    QfContextPtr const folder = QfFindContextByName(path("dir"));
    ASSERT_NE(file, nullptr);
    ASSERT_NE(folder, nullptr);

    EXPECT_EQ(QFilterLogFileWrite(*file, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    std::uint8_t const bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(QFilterLogFileWrite(*file, bytes, 3, 10), STATUS_SUCCESS);
    struct timespec const times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    EXPECT_EQ(QFilterLogFileSetAttributes(*file, times), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileSetEa(*file, "user.note", "value", 5), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileSetSecurity(*file), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileDelete(*folder), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileDelete(*file), STATUS_SUCCESS);
    std::uint32_t const fileId = file->muiFileId.load();
    EXPECT_EQ(QFilterLogFileClose(*file), STATUS_SUCCESS);
    closedir(directory);
    ::close(fd);

    std::vector<JournalRecord> const records = operations(finish());
    // The creations through the mount, then the synthetic records in
    // order (the close of the directory is the kernel's).
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> found;
    for (JournalRecord const& record : records)
        found.emplace_back(record.muiType, record.mtRules);
    auto const at = std::find_if(records.begin(), records.end(), [](JournalRecord const& r) { return r.muiType == 102; });
    ASSERT_NE(at, records.end());
    std::size_t const first = static_cast<std::size_t>(at - records.begin());
    ASSERT_GE(records.size(), first + 7);
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> const expected = {
        {102, {103}}, {305, {115}}, {303, {117}}, {311, {122}}, {308, {111}}, {308, {109}}, {100, {101}}};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(found[first + i], expected[i]) << i;
    EXPECT_EQ(records[first].muiOffset, 10u);
    EXPECT_EQ(records[first].msData, "abc");
    EXPECT_EQ(records[first].muiFileId, fileId);
    EXPECT_NE(records[first + 2].msData.find("user.note"), std::string::npos);
    EXPECT_EQ(records[first + 6].muiFileId, fileId);
}

TEST_F(SyntheticLogging, WithoutAMatchingRuleNothingIsLogged)
{
    install(rulesFor({"create", "mkdir"}));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    int const fd = ::open(path("file").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    DIR* const directory = opendir(path("dir").c_str());
    ASSERT_NE(directory, nullptr);
    QfContextPtr const file = QfFindContextByName(path("file"));
    QfContextPtr const folder = QfFindContextByName(path("dir"));
    ASSERT_NE(file, nullptr);
    ASSERT_NE(folder, nullptr);
    std::uint8_t const bytes[] = {'x'};
    struct timespec const times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    EXPECT_EQ(QFilterLogFileWrite(*file, bytes, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileSetAttributes(*file, times), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileSetEa(*file, "user.a", "b", 1), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileSetSecurity(*file), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileDelete(*folder), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileDelete(*file), STATUS_SUCCESS);
    EXPECT_EQ(QFilterLogFileClose(*file), STATUS_SUCCESS);
    closedir(directory);
    ::close(fd);
    for (JournalRecord const& record : operations(finish()))
        EXPECT_TRUE(record.muiType == 300) << record.muiType;
}

TEST_F(SyntheticLogging, ASnapshotStartEndsTheMemoryFailureState)
{
    install(rulesFor({"create"}));
    QfAllocationFailed();
    // The logging thread reports the failure when it next wakes, and drops
    // what comes meanwhile.
    QfLogItemPtr item = QfAllocateLogItem(eQfItemMessage, nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    item->msText = "dropped";
    QfFillMessageRecord(*item, 3);
    ASSERT_EQ(QfQueueLogItem(std::move(item), true), STATUS_SUCCESS);

    auto command7 = [](std::string const& text) {
        std::vector<std::uint8_t> request(24, 0);
        request[8] = 7;
        std::vector<std::uint8_t> const data = {5, 0, 0, 0, static_cast<std::uint8_t>(text.size()), 0, 0, 0};
        request[16] = static_cast<std::uint8_t>(data.size() + text.size());
        request[20] = 24;
        request.insert(request.end(), data.begin(), data.end());
        request.insert(request.end(), text.begin(), text.end());
        std::vector<std::uint8_t> reply;
        QfCommsMessage(eQfPortCommand, request, reply);
        return reply.size() >= 24 ? reply[12] : 99;
    };
    // Until the queue has drained and the failure was reported the command
    // fails; then it recovers.
    std::uint8_t status = 0;
    for (int i = 0; i < 2000 && (status = command7("snap")) != 3; ++i)
        usleep(1000);
    EXPECT_EQ(status, 3);
    EXPECT_FALSE(gQfMemoryFailure.load());
    EXPECT_EQ(gQfDriverGlobals.muiDriverState.load(), eQfDriverRunning);

    Journal const journal = finish();
    std::vector<std::pair<std::uint32_t, std::string>> messages;
    for (JournalRecord const& record : journal.mtRecords) {
        if (record.muiType == ePacketLogMsg)
            messages.emplace_back(record.muiMessageType, record.msText);
    }
    auto const failure = std::find(messages.begin(), messages.end(), std::make_pair(99u, std::string("MemFailure")));
    auto const snapshot = std::find(messages.begin(), messages.end(), std::make_pair(10u, std::string("snap")));
    ASSERT_NE(failure, messages.end());
    ASSERT_NE(snapshot, messages.end());
    EXPECT_LT(failure - messages.begin(), snapshot - messages.begin());
    EXPECT_EQ(std::find(messages.begin(), messages.end(), std::make_pair(3u, std::string("dropped"))), messages.end());
}
