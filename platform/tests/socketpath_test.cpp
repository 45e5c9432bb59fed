#include "platform/localsocketapi.h"
#include "platform/messageportapi.h"
#include "platform/socketapi.h"
#include "platform/socketpath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

// A socket address holds this many bytes of path, its terminating zero included.
std::size_t const CAPACITY = sizeof(sockaddr_un{}.sun_path);

// A folder below base whose path is at least length bytes long.
QString deepFolder(QString const& base, int length)
{
    QString path = base;
    while (QFile::encodeName(path).size() < length)
        path += QStringLiteral("/folder-of-a-deep-home");
    EXPECT_TRUE(QDir().mkpath(path)) << path.toStdString();
    return path;
}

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

// A path that fits is the address as it stands, byte for byte; a longer one
// goes through its folder's descriptor; what cannot be given says why.
TEST(SocketPath, APathThatFitsStandsAndALongerOneGoesThroughItsFolder)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QByteArray const base = QFile::encodeName(directory.path());
    // Paths of exactly the capacity less one byte, and of the capacity.
    QByteArray const folder = QFile::encodeName(deepFolder(directory.path(), static_cast<int>(CAPACITY)));
    for (std::size_t const size : {CAPACITY - 1, CAPACITY}) {
        QByteArray const path = (base + '/' + QByteArray(static_cast<qsizetype>(CAPACITY), 'n')).left(static_cast<qsizetype>(size));
        SocketPath const address(path);
        ASSERT_TRUE(address.valid()) << size;
        if (size < CAPACITY) {
            EXPECT_EQ(std::string(address.addressPath()), path.toStdString());
        } else {
            EXPECT_EQ(std::strncmp(address.addressPath(), "/proc/self/fd/", 14), 0) << address.addressPath();
        }
        EXPECT_EQ(address.length(), static_cast<socklen_t>(sizeof(sockaddr_un)));
        EXPECT_EQ(reinterpret_cast<sockaddr_un const*>(address.address())->sun_family, AF_UNIX);
    }

    struct Case {
        char const* mszWhat;
        QByteArray moPath;
        unsigned muiError;
    };
    Case const cases[] = {
        {"empty", QByteArray(), static_cast<unsigned>(ENAMETOOLONG)},
        {"a zero byte", QByteArray("/tmp/a\0b", 8), static_cast<unsigned>(ENAMETOOLONG)},
        {"a long path in a folder that is not there", folder + "/missing/control", static_cast<unsigned>(ENOENT)},
        {"a file name too long for any address", folder + '/' + QByteArray(120, 'f'), static_cast<unsigned>(ENAMETOOLONG)},
        {"a long path that ends in a slash", folder + '/', static_cast<unsigned>(ENAMETOOLONG)},
    };
    for (Case const& test : cases) {
        SocketPath const address(test.moPath);
        EXPECT_FALSE(address.valid()) << test.mszWhat;
        EXPECT_EQ(address.error(), test.muiError) << test.mszWhat;
    }
}

// A home folder deep enough puts the suite's sockets past what an address
// holds: the local sockets and the message ports still listen, connect and
// carry bytes, and the socket file is where its path says, with its rights.
TEST(SocketPath, SocketsInADeepFolderListenConnectAndCarryBytes)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const folder = deepFolder(directory.path(), static_cast<int>(CAPACITY) + 40);

    QString const control = folder + QStringLiteral("/control");
    unsigned error = 0;
    Closer const listener(listenLocalSocket(control, static_cast<long long>(::getgid()), error));
    ASSERT_GE(listener.miDescriptor, 0) << error;
    struct stat status { };
    ASSERT_EQ(::lstat(QFile::encodeName(control).constData(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    Closer const client(connectLocalSocket(control, error));
    ASSERT_GE(client.miDescriptor, 0) << error;
    unsigned signalled = 0;
    ASSERT_EQ(waitSocket(listener.miDescriptor, eSocketReadable, 10000, signalled, error), eSocketWaitReady);
    Closer const server(acceptLocalSocket(listener.miDescriptor, error));
    ASSERT_GE(server.miDescriptor, 0) << error;
    ASSERT_EQ(::write(client.miDescriptor, "x", 1), 1);
    ASSERT_EQ(waitSocket(server.miDescriptor, eSocketReadable, 10000, signalled, error), eSocketWaitReady);
    char byte = 0;
    EXPECT_EQ(::read(server.miDescriptor, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    // A message port as the capture daemon makes one, reached by its path.
    QByteArray const portPath = QFile::encodeName(folder + QStringLiteral("/port"));
    SocketPath const portAddress(portPath);
    ASSERT_TRUE(portAddress.valid()) << portAddress.error();
    Closer const portListener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_GE(portListener.miDescriptor, 0);
    ASSERT_EQ(::bind(portListener.miDescriptor, portAddress.address(), portAddress.length()), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(portListener.miDescriptor, 1), 0);
    ASSERT_EQ(::access(portPath.constData(), F_OK), 0);
    Closer const port(connectMessagePort(QFile::decodeName(portPath), error));
    ASSERT_GE(port.miDescriptor, 0) << error;
    Closer const accepted(::accept4(portListener.miDescriptor, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.miDescriptor, 0);
    ASSERT_TRUE(sendPortMessage(port.miDescriptor, "message", 7, error)) << error;
    std::size_t length = 0;
    bool truncated = false;
    char buffer[16] = {};
    ASSERT_EQ(receivePortMessage(accepted.miDescriptor, buffer, sizeof buffer, 10000, length, truncated, error),
              ePortReceived);
    EXPECT_EQ(std::string(buffer, length), "message");
}
