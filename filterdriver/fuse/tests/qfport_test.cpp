#include "filterdriver/fuse/qfport.h"

#include "filterdriver/fuse/qfcomms.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QfPortTexts const TEXTS = {"QfTestMessage", "Test: Invalid command length received", "Test: Failed to access command",
                           "Test: Command %d. Status 0x%x", "Test: Insufficient reply length"};

std::vector<std::uint8_t> request(std::uint64_t sequence, std::uint32_t command, std::uint32_t wait,
                                  std::vector<std::uint8_t> const& data, std::uint32_t replyLength,
                                  std::uint32_t declaredLength = 0xFFFFFFFF)
{
    std::vector<std::uint8_t> bytes;
    auto const put32 = [&bytes](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put32(static_cast<std::uint32_t>(sequence));
    put32(static_cast<std::uint32_t>(sequence >> 32));
    put32(command);
    put32(wait);
    put32(declaredLength == 0xFFFFFFFF ? static_cast<std::uint32_t>(data.size()) : declaredLength);
    put32(replyLength);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A command that answers the given status and data, remembering what it saw.
struct FakeCommand {
    QfStatus muiStatus = STATUS_SUCCESS;
    std::vector<std::uint8_t> mtReply;
    QfMessageHeader moSeen;
    std::vector<std::uint8_t> mtSeenData;
    std::size_t muiSeenCapacity = 0;
    int miCalls = 0;

    QfPortCommand command()
    {
        return [this](QfMessageHeader const& header, std::span<std::uint8_t const> data, std::size_t capacity,
                      QfReply& reply) {
            ++miCalls;
            moSeen = header;
            mtSeenData.assign(data.begin(), data.end());
            muiSeenCapacity = capacity;
            reply.mtData = mtReply;
            reply.muiLength = static_cast<std::uint32_t>(mtReply.size());
            return muiStatus;
        };
    }
};

} // namespace

TEST(QfPortMessage, ReplyHeaderIsByteExact)
{
    FakeCommand fake;
    fake.mtReply = {'o', 'k'};
    std::vector<std::uint8_t> output;
    ASSERT_EQ(QfHandlePortMessage(TEXTS, request(0x1122334455667788ull, 4, 7, {9, 8}, 64), fake.command(), output),
              STATUS_SUCCESS);
    EXPECT_EQ(fake.moSeen.muiCommand, 4u);
    EXPECT_EQ(fake.moSeen.muiWaitTime, 7u);
    EXPECT_EQ(fake.mtSeenData, (std::vector<std::uint8_t>{9, 8}));
    EXPECT_EQ(fake.muiSeenCapacity, 40u);
    std::vector<std::uint8_t> const expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 4, 0, 0, 0, 3, 0, 0, 0,
                                                2,    0,    0,    0,    0,    0,    0,    0,    'o', 'k'};
    EXPECT_EQ(output, expected);
}

TEST(QfPortMessage, CommonRules)
{
    struct {
        char const* name;
        std::vector<std::uint8_t> input;
        QfStatus commandStatus;
        std::vector<std::uint8_t> reply;
        QfStatus result;
        int calls;
        std::size_t outputSize;       // 0: no reply sent
        std::uint32_t replyStatus;
        std::uint32_t replyLength;
        char const* trace;
    } const cases[] = {
        {"23 bytes", std::vector<std::uint8_t>(23, 0), STATUS_SUCCESS, {}, STATUS_INVALID_PARAMETER, 0, 0, 0, 0,
         "Test: Invalid command length received"},
        {"data beyond the message", request(0, 4, 0, {1, 2}, 64, 3), STATUS_SUCCESS, {}, STATUS_ACCESS_VIOLATION, 0, 0,
         0, 0, "Test: Failed to access command"},
        {"no reply buffer", request(0, 4, 0, {}, 0), STATUS_SUCCESS, {1}, STATUS_SUCCESS, 1, 0, 0, 0, nullptr},
        {"reply buffer under 24 bytes", request(0, 4, 0, {}, 23), STATUS_SUCCESS, {1}, STATUS_BUFFER_TOO_SMALL, 1, 0, 0,
         0, nullptr},
        {"exactly 24 bytes, data to give", request(0, 4, 0, {}, 24), STATUS_SUCCESS, {1, 2, 3}, STATUS_SUCCESS, 1, 24, 1,
         3, "Test: Insufficient reply length"},
        {"exactly 24 bytes, nothing to give", request(0, 4, 0, {}, 24), STATUS_SUCCESS, {}, STATUS_SUCCESS, 1, 24, 3, 0,
         nullptr},
        {"time-out", request(0, 17, 5, {}, 64), STATUS_TIMEOUT, {}, STATUS_SUCCESS, 1, 24, 2, 0, nullptr},
        {"failure", request(0, 9, 0, {}, 64), STATUS_INVALID_PARAMETER, {}, STATUS_SUCCESS, 1, 24, 0, 0,
         "Test: Command 9. Status 0xc000000d"},
    };
    for (auto const& c : cases) {
        TraceCapture trace(QF_NORMAL);
        FakeCommand fake;
        fake.muiStatus = c.commandStatus;
        fake.mtReply = c.reply;
        std::vector<std::uint8_t> output = {0xEE};
        EXPECT_EQ(QfHandlePortMessage(TEXTS, c.input, fake.command(), output), c.result) << c.name;
        EXPECT_EQ(fake.miCalls, c.calls) << c.name;
        ASSERT_EQ(output.size(), c.outputSize) << c.name;
        if (c.outputSize >= QF_HEADER_SIZE) {
            EXPECT_EQ(output[12], c.replyStatus) << c.name;
            EXPECT_EQ(output[16], c.replyLength) << c.name;
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.saw(c.trace)) << c.name;
        }
    }
}

TEST(QfCommsMessage, CommandsThatNeedNoDaemon)
{
    gQfDriverGlobals.reset();
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.msRulesFile = "/srv/rules";
    }
    gQfDriverGlobals.muiFirstLogId = 0x12345678;
    std::vector<std::uint8_t> output;

    // Command 4 answers the rules path with its NUL.
    QfCommsMessage(eQfPortCommand, request(7, 4, 0, {}, 256), output);
    ASSERT_EQ(output.size(), QF_HEADER_SIZE + 11);
    EXPECT_EQ(output[12], eQfReplySuccess);
    EXPECT_EQ(output[16], 11u);
    EXPECT_EQ(std::string(output.begin() + 24, output.end()), std::string("/srv/rules\0", 11));
    // One byte short: the length needed.
    QfCommsMessage(eQfPortCommand, request(7, 4, 0, {}, 24 + 10), output);
    ASSERT_EQ(output.size(), QF_HEADER_SIZE);
    EXPECT_EQ(output[12], eQfReplyTooSmall);
    EXPECT_EQ(output[16], 11u);
    // Command 2 gives the run id in the sequence field.
    QfCommsMessage(eQfPortCommand, request(7, 2, 0, {}, 24), output);
    ASSERT_EQ(output.size(), QF_HEADER_SIZE);
    EXPECT_EQ(output[0], 0x78);
    EXPECT_EQ(output[3], 0x12);
    EXPECT_EQ(output[4], 0);
    // Command 3 fails while no journal is open.
    QfCommsMessage(eQfPortCommand, request(7, 3, 0, {}, 256), output);
    ASSERT_EQ(output.size(), QF_HEADER_SIZE);
    EXPECT_EQ(output[12], eQfReplyFailure);
    // Command 12 takes at most 15 bytes of the level name.
    QfCommsMessage(eQfPortCommand, request(7, 12, 0, {'I', 'N', 'F', 'O', 'R', 'M'}, 24), output);
    EXPECT_EQ(output[12], eQfReplySuccess);
    EXPECT_EQ(gQfTraceThreshold, QF_INFORM);
    QfCommsMessage(eQfPortCommand, request(7, 12, 0, {'n', 'o', 'r', 'm', 'a', 'l'}, 24), output);
    EXPECT_EQ(output[12], eQfReplyFailure);
    EXPECT_EQ(gQfTraceThreshold, QF_INFORM);
    // Unknown commands fail, on every port.
    for (unsigned port : {eQfPortCommand, eQfPortSyncLogging, eQfPortAsyncLogging}) {
        QfCommsMessage(port, request(7, 11, 0, {}, 24), output);
        ASSERT_EQ(output.size(), QF_HEADER_SIZE);
        EXPECT_EQ(output[12], eQfReplyFailure);
    }
    gQfTraceThreshold = QF_NONE + 1;
    gQfDriverGlobals.reset();
}

TEST(QfCommsPort, OneClientPerPort)
{
    gQfDriverGlobals.reset();
    QfClientPort* first = reinterpret_cast<QfClientPort*>(0x1000);
    QfClientPort* second = reinterpret_cast<QfClientPort*>(0x2000);
    void* cookie = nullptr;
    EXPECT_EQ(QfCommsPortConnect(eQfPortSyncLogging, first, &cookie), STATUS_SUCCESS);
    void* other = nullptr;
    EXPECT_EQ(QfCommsPortConnect(eQfPortSyncLogging, second, &other), STATUS_DEVICE_BUSY);
    EXPECT_EQ(QfCommsPortConnect(eQfPortAsyncLogging, second, &other), STATUS_SUCCESS);
    EXPECT_EQ(QfCommsPortConnect(9, second, &other), STATUS_INVALID_PARAMETER);
    QfCommsPortDisconnect(cookie);
    EXPECT_EQ(QfCommsPortConnect(eQfPortSyncLogging, second, &cookie), STATUS_SUCCESS);
    gQfDriverGlobals.reset();
}

namespace {

// A loopback client of a port: one SOCK_SEQPACKET connection.
class PortClient {
public:
    explicit PortClient(std::string const& path)
    {
        miSocket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        mbConnected = miSocket >= 0 && connect(miSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortClient() { hangUp(); }
    bool connected() const { return mbConnected; }
    bool send(std::vector<std::uint8_t> const& bytes) const
    {
        return ::send(miSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One reply within the time; empty when none came.
    std::vector<std::uint8_t> receive(int milliseconds) const
    {
        pollfd entry{miSocket, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) <= 0)
            return {};
        std::vector<std::uint8_t> bytes(4096);
        ssize_t const got = recv(miSocket, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return bytes;
    }
    void hangUp()
    {
        if (miSocket >= 0)
            close(miSocket);
        miSocket = -1;
    }

private:
    int miSocket = -1;
    bool mbConnected = false;
};

} // namespace

// A reader that asks for a record without a time limit, asks again and hangs
// up leaves the port free: the next client is answered.
TEST(QfServerPort, HangUpDuringWaitingReadsFreesThePort)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the ports admit root and the administrators' group only";
    char directory[] = "/tmp/qfporttestXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    QfSetPortDirectory(std::string(directory) + "/ports", -1);
    ASSERT_EQ(QfPreparePortDirectory(), STATUS_SUCCESS);

    // Reads (command 22) wait until they are cancelled (or, so that the test
    // ends even when no cancel comes, 30 seconds); anything else is answered.
    std::mutex lock;
    std::condition_variable changed;
    unsigned cancels = 0;
    unsigned waiting = 0;
    QfPortCallbacks callbacks;
    callbacks.moConnect = [](QfClientPort*, void** cookie) {
        *cookie = nullptr;
        return STATUS_SUCCESS;
    };
    callbacks.moDisconnect = [](void*) {};
    callbacks.moRunsApart = [](std::vector<std::uint8_t> const& input) {
        QfMessageHeader header;
        return QfReadMessageHeader(input, header) && header.muiCommand == 22;
    };
    callbacks.moCancel = [&](void*) {
        std::lock_guard<std::mutex> guard(lock);
        ++cancels;
        changed.notify_all();
    };
    callbacks.moMessage = [&](void*, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output) {
        QfMessageHeader header;
        QfReadMessageHeader(input, header);
        if (header.muiCommand == 22) {
            std::unique_lock<std::mutex> guard(lock);
            unsigned const seen = cancels;
            ++waiting;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return cancels != seen; });
            --waiting;
        }
        output.resize(QF_HEADER_SIZE);
        QfWriteReplyHeader(header.muiSequence, header.muiCommand, eQfReplySuccess, 0, output.data());
        return STATUS_SUCCESS;
    };
    QfServerPort* port = nullptr;
    ASSERT_EQ(QfCreateUserCommsPort("\\QfTestLogging", 1, callbacks, port), STATUS_SUCCESS);
    std::string const path = std::string(directory) + "/ports/QfTestLogging";

    {
        PortClient reader(path);
        ASSERT_TRUE(reader.connected());
        ASSERT_TRUE(reader.send(request(1, 22, 0, {}, 4096)));
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return waiting == 1; }));
        }
        ASSERT_TRUE(reader.send(request(2, 22, 0, {}, 4096)));
        reader.hangUp();
    }
    PortClient next(path);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.send(request(3, 1, 0, {}, 4096)));
    std::vector<std::uint8_t> const reply = next.receive(10000);
    ASSERT_EQ(reply.size(), QF_HEADER_SIZE) << "the port did not serve the next client";
    EXPECT_EQ(reply[0], 3);
    next.hangUp();

    QfCloseCommsPort(port);
    EXPECT_EQ(port, nullptr);
    std::filesystem::remove_all(directory);
}
