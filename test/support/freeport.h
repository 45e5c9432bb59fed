#ifndef TEST_SUPPORT_FREEPORT_H
#define TEST_SUPPORT_FREEPORT_H

// Ports for the servers a test starts.

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QString>

// A loopback port no one listens on now, chosen at random below the range the
// system hands out for outgoing connections: a port the system chose would be
// free again for the system to give to another program's outgoing connection
// before the test's server binds it.
inline unsigned freeListenPort()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto const port = static_cast<unsigned>(QRandomGenerator::global()->bounded(20000, 32000));
        Quarn::TCPSocketListen probe(QStringLiteral("TestProbePort"), Quarn::NetAddress(QHostAddress::LocalHost, port), 1);
        if (probe.isValid())
            return port;
    }
    Quarn::TCPSocketListen probe(QStringLiteral("TestProbePort"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 1);
    return probe.isValid() ? probe.localAddress().getPort() : 0;
}

#endif
