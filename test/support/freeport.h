#ifndef TEST_SUPPORT_FREEPORT_H
#define TEST_SUPPORT_FREEPORT_H

// Ports for the servers a test starts.

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"

#include <QDir>
#include <QHostAddress>
#include <QLockFile>
#include <QRandomGenerator>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace QuarnTestPorts {

// Test programs run side by side, each picking ports at random: a port one of
// them picked is claimed through a lock file named after it, held until that
// program ends (a later claim takes it over once its owner has died, as the
// catalogue store tests' port claims do), so that no other test program
// picks it before (or while) its server listens. A lock that cannot be made
// at all (no folder) does not keep the port from the test.
inline bool reserve(unsigned port)
{
    static std::mutex guard;
    static std::vector<std::unique_ptr<QLockFile>> held;
    // One place for every test program, whatever temporary folder each uses.
    QString const folder = QStringLiteral("/tmp/quarn-test-ports");
    QDir().mkpath(folder);
    auto lock = std::make_unique<QLockFile>(folder + QStringLiteral("/%1.lock").arg(port));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return lock->error() != QLockFile::LockFailedError;
    std::lock_guard<std::mutex> const hold(guard);
    held.push_back(std::move(lock));
    return true;
}

} // namespace QuarnTestPorts

// A loopback port no one listens on now, chosen at random below the range the
// system hands out for outgoing connections: a port the system chose would be
// free again for the system to give to another program's outgoing connection
// before the test's server binds it. The port stays reserved for this test
// program (see QuarnTestPorts::reserve).
inline unsigned freeListenPort()
{
    for (int attempt = 0; attempt < 400; ++attempt) {
        auto const port = static_cast<unsigned>(QRandomGenerator::global()->bounded(20000, 32000));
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
