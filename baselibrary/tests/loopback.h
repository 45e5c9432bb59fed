#ifndef QUARN_TESTS_LOOPBACK_H
#define QUARN_TESTS_LOOPBACK_H

#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"

#include <boost/shared_ptr.hpp>

namespace QuarnTest {

// A loopback connection: both ends connected, on a port the system chose.
struct LoopbackPair {
    boost::shared_ptr<Quarn::TCPSocketData> client;
    boost::shared_ptr<Quarn::TCPSocketData> server;
};

inline Quarn::NetAddress loopback(unsigned int port)
{
    return Quarn::NetAddress(QHostAddress::LocalHost, port);
}

// Connects a new client to the listener and accepts it (waiting on readiness,
// with generous limits so that a failure shows instead of hanging).
inline LoopbackPair connectPair(Quarn::TCPSocketListen& listener)
{
    LoopbackPair pair;
    pair.client.reset(new Quarn::TCPSocketData(QStringLiteral("client"), loopback(listener.localAddress().getPort())));
    if (!pair.client->complete(10000))
        return LoopbackPair();
    pair.server = listener.accept(QStringLiteral("server"), 10000);
    return pair;
}

} // namespace QuarnTest

#endif
