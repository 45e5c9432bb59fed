#include "replication/common/filterport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A port served as the capture daemon serves its command port: to one
// client at a time. A connection that comes while another is open is
// closed at once; the client it holds has each request echoed back.
class OneClientPort {
public:
    explicit OneClientPort(QString const& path)
    {
        miListen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QByteArray const bytes = path.toLocal8Bit();
        std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        mbListening = miListen >= 0 && ::bind(miListen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(miListen, 16) == 0;
        miStop = ::eventfd(0, EFD_CLOEXEC);
        moThread = std::thread([this] { serve(); });
    }

    ~OneClientPort()
    {
        std::uint64_t const one = 1;
        if (::write(miStop, &one, sizeof one) < 0)
            ADD_FAILURE() << "cannot stop the port";
        moThread.join();
        if (miClient >= 0)
            ::close(miClient);
        ::close(miListen);
        ::close(miStop);
    }

    bool listening() const { return mbListening; }
    // Whether a client holds the port now.
    bool held() const { return mbHeld.load(); }
    int refused() const { return miRefused.load(); }

private:
    void serve()
    {
        for (;;) {
            std::vector<pollfd> entries{{miStop, POLLIN, 0}, {miListen, POLLIN, 0}};
            if (miClient >= 0)
                entries.push_back({miClient, POLLIN | POLLRDHUP, 0});
            if (::poll(entries.data(), entries.size(), -1) < 0)
                continue;
            if (entries[0].revents != 0)
                return;
            if (miClient >= 0 && entries[2].revents != 0) {
                char buffer[512];
                ssize_t const size = ::recv(miClient, buffer, sizeof buffer, MSG_DONTWAIT);
                if (size > 0) {
                    ::send(miClient, buffer, static_cast<std::size_t>(size), MSG_NOSIGNAL);
                } else if (size == 0 || (entries[2].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
                    ::close(miClient);
                    miClient = -1;
                    mbHeld = false;
                }
            }
            if ((entries[1].revents & POLLIN) != 0) {
                int const socket = ::accept4(miListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (socket >= 0 && miClient >= 0) {
                    ::close(socket);
                    ++miRefused;
                } else if (socket >= 0) {
                    miClient = socket;
                    mbHeld = true;
                }
            }
        }
    }

    int miListen = -1;
    int miStop = -1;
    int miClient = -1;
    bool mbListening = false;
    std::atomic<bool> mbHeld{false};
    std::atomic<int> miRefused{0};
    std::thread moThread;
};

bool waitUntil(auto const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// Threads of one client connecting its port at once (the distributor's
// collector thread and a command that found the port closed) leave it one
// connection: none is left open beside it to hold the daemon's only place,
// so a close lets the next connect in, and requests are answered.
TEST(FilterPortTest, ConnectsAtOnceLeaveNoConnectionBehindThatHoldsTheDaemonsPlace)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    OneClientPort server(directory.path() + QStringLiteral("/QFilterUserCommand"));
    ASSERT_TRUE(server.listening());
    FilterPort port;
    for (int round = 0; round < 300; ++round) {
        constexpr int THREADS = 4;
        std::latch start(THREADS);
        std::array<std::uint32_t, THREADS> results;
        results.fill(FILTER_E_FAIL);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = port.connect(directory.path(), QStringLiteral("QFilterUserCommand"));
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (std::uint32_t const result : results)
            ASSERT_EQ(result, FILTER_S_OK) << "round " << round;
        ASSERT_TRUE(port.isOpen());
        port.close();
        ASSERT_TRUE(waitUntil([&] { return !server.held(); }))
            << "round " << round << ": a connection outlived the port's close";
    }
    // The port serves the next client.
    ASSERT_EQ(port.connect(directory.path(), QStringLiteral("QFilterUserCommand")), FILTER_S_OK);
    ASSERT_TRUE(waitUntil([&] { return server.held(); }));
    QByteArray reply;
    ASSERT_EQ(port.send(QByteArray("ping"), &reply, 64, 10000), FILTER_S_OK);
    EXPECT_EQ(reply, QByteArray("ping"));
}
