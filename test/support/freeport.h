#ifndef TEST_SUPPORT_FREEPORT_H
#define TEST_SUPPORT_FREEPORT_H

// Ports for the servers a test starts.

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QString>

#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuarnTestPorts {

// Test programs run side by side, each picking ports at random: a port one of
// them picked is reserved by a lock on a file named after it, held until that
// program ends, so that no other test program picks it before (or while) its
// server listens. Without the folder the reservation is skipped. The files
// stay, one per port at most: removing one that another program holds
// locked would let a third program lock a new file of the same name.
inline bool reserve(unsigned port)
{
    static std::mutex guard;
    static std::vector<int> held;
    // One place for every test program, whatever temporary folder each uses.
    QByteArray const folder = "/tmp/quarn-test-ports";
    ::mkdir(folder.constData(), 0777);
    ::chmod(folder.constData(), 01777);
    QByteArray const name = folder + '/' + QByteArray::number(port);
    int const fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> const lock(guard);
    held.push_back(fd);
    return true;
}

} // namespace QuarnTestPorts

// A loopback port no one listens on now, chosen at random below the range the
// system hands out for outgoing connections: a port the system chose would be
// free again for the system to give to another program's outgoing connection
// before the test's server binds it. The suite's default ports (the hub's link
// port 30304, the log keeper's and the search servers' next to it, the
// writer's 30330) are never chosen: a test that runs a home on its defaults
// must find them free. The port stays reserved for this test program (see
// QuarnTestPorts::reserve).
inline unsigned freeListenPort()
{
    for (int attempt = 0; attempt < 400; ++attempt) {
        auto const port = static_cast<unsigned>(QRandomGenerator::global()->bounded(20000, 32000));
        if (port >= 30300 && port < 30340)
            continue;
        {
            Quarn::TCPSocketListen probe(QStringLiteral("TestProbePort"), Quarn::NetAddress(QHostAddress::LocalHost, port), 1);
            if (!probe.isValid())
                continue;
        }
        if (QuarnTestPorts::reserve(port))
            return port;
    }
    Quarn::TCPSocketListen probe(QStringLiteral("TestProbePort"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    return probe.isValid() ? probe.localAddress().getPort() : 0;
}

#endif
