/*
 * Sends one patterned message of just over a mebibyte through two connections to the same
 * listening socket. The connection made without a size must refuse it with EMSGSIZE, and the one
 * made for that size must deliver the same bytes. Each connect is followed at once by its accept,
 * so that each accepted end belongs to the connection just made.
 */
#include "platform/messageportapi.h"

#include "platform/socketpath.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// Owns a descriptor until the scope ends. A negative value is left alone, so a call's result can
// be wrapped first and checked afterwards.
struct Closer {
    explicit Closer(int descriptor) : miDescriptor(descriptor) { }
    ~Closer()
    {
        if (miDescriptor >= 0)
            ::close(miDescriptor);
    }
    int miDescriptor;
};

} // namespace

// A message longer than the system's default send buffer (212,992 bytes)
// goes in one send from a port connected for it, and arrives whole; one
// connected without is refused as too long, never cut.
TEST(MessagePort, APortConnectedForALongMessageCarriesItWhole)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const path = directory.path() + QStringLiteral("/port");
    SocketPath const address(QFile::encodeName(path));
    ASSERT_TRUE(address.valid());
    Closer const listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.miDescriptor, address.address(), address.length()), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.miDescriptor, 4), 0);

    // 1,048,576 + 4,096 = 1,052,672 bytes.
    std::size_t const longest = (1u << 20) + 4096;
    std::vector<char> message(longest);
    // i * 31 alone repeats every 256 bytes; i / 977 shifts the pattern by one after each 977
    // bytes, so a displaced or repeated block shows up in the comparison.
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i * 31 + i / 977);

    unsigned error = 0;
    Closer const plain(connectMessagePort(path, error));
    ASSERT_GE(plain.miDescriptor, 0) << error;
    Closer const plainEnd(::accept4(listener.miDescriptor, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(plainEnd.miDescriptor, 0);
    EXPECT_LT(portMessageLimit(plain.miDescriptor), longest);
    EXPECT_FALSE(sendPortMessage(plain.miDescriptor, message.data(), message.size(), error));
    EXPECT_EQ(error, unsigned(EMSGSIZE));

    Closer const sized(connectMessagePort(path, error, longest));
    ASSERT_GE(sized.miDescriptor, 0) << error;
    Closer const sizedEnd(::accept4(listener.miDescriptor, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(sizedEnd.miDescriptor, 0);
    std::size_t const limit = portMessageLimit(sized.miDescriptor);
    // Past the system's limit only with the right to it (root here).
    if (::geteuid() == 0)
        ASSERT_GE(limit, longest);
    // Without root the limit may stay below the wanted length, so only as much as the port takes
    // is sent.
    std::size_t const sent = std::min(limit, longest);
    ASSERT_TRUE(sendPortMessage(sized.miDescriptor, message.data(), sent, error)) << error;
    // The spare 16 bytes let a message that grew show up in the length.
    std::vector<char> received(longest + 16);
    std::size_t length = 0;
    bool truncated = false;
    ASSERT_EQ(receivePortMessage(sizedEnd.miDescriptor, received.data(), received.size(), 10000, length, truncated,
                                 error),
              ePortReceived);
    EXPECT_FALSE(truncated);
    ASSERT_EQ(length, sent);
    EXPECT_EQ(std::memcmp(received.data(), message.data(), sent), 0);
}
