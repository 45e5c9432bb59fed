#ifndef QUARN_PLATFORM_MESSAGEPORTAPI_H
#define QUARN_PLATFORM_MESSAGEPORTAPI_H

#include <QString>

#include <cstddef>

namespace Quarn::Platform {

// Message ports: local sockets named by a path that keep the bounds of every
// message (the capture daemon's communication ports). Descriptors are
// blocking and closed on exec. A send and a receive on one port may run on
// two threads at once; two sends never interleave their bytes.

// Connects to the port at path; -1 on failure with error = errno. With
// largestMessage the socket's send buffer is raised (past the system's
// limit where the process may) so that one send carries a message of that
// many bytes; portMessageLimit says what it carries in the end.
int connectMessagePort(QString const& path, unsigned& error, std::size_t largestMessage = 0);
// The longest message one send on port carries, by its send buffer; 0 when
// the buffer cannot be read.
std::size_t portMessageLimit(int port);
// Sends one whole message; false with error = errno (EPIPE or ECONNRESET
// when the other end has gone, EMSGSIZE for one longer than
// portMessageLimit).
bool sendPortMessage(int port, void const* data, std::size_t length, unsigned& error);

enum PortReceiveE { ePortReceived, ePortTimedOut, ePortClosed, ePortFailed };

// Receives the next message into buffer, waiting at most timeoutMs (-1:
// without limit). length gives the message's size; a message longer than
// capacity is cut to capacity and truncated is set. ePortClosed when the
// other end has gone (error ECONNRESET), ePortFailed with error = errno.
PortReceiveE receivePortMessage(int port, void* buffer, std::size_t capacity, long long timeoutMs,
                                std::size_t& length, bool& truncated, unsigned& error);
void closeMessagePort(int port);

} // namespace Quarn::Platform

#endif
