#ifndef QUARN_TCPSOCKETERROR_H
#define QUARN_TCPSOCKETERROR_H

namespace Quarn {

class Trace;

// The result of every socket operation and every wait on sockets. The values
// are exchanged in traces and kept by callers, so they never change.
enum TCPError {
    eTCPErrorNone = 0,
    eTCPErrorClosed = 1,
    eTCPErrorWouldBlock = 2,
    eTCPErrorConnectionRefused = 3,
    eTCPErrorInterrupted = 4,
    eTCPErrorInvalidArgument = 5,
    eTCPErrorAlreadyBound = 6,
    eTCPErrorNotBound = 7,
    eTCPErrorSocketInvalid = 8,
    eTCPErrorNotAllowed = 9,
    eTCPErrorUnknown = 10,
    eTCPErrorUnavailable = 11,
    eTCPErrorInternal = 12,
    eTCPErrorResource = 13,
    eTCPErrorTimeout = 14,
    eTCPErrorConnected = 15,
    eTCPErrorUnreachable = 16,
    eTCPErrorLocalAddressInUse = 17,
    eTCPErrorNoBuffers = 18,
    eTCPErrorTooManyFiles = 19,
    eTCPErrorDisabled = 20,
    // The secure layer over the connection failed: its handshake was refused
    // (the other end holds another key, or speaks no TLS) or a record did
    // not check out.
    eTCPErrorSecure = 21
};

// The enumerator's name, as trace lines show it ("eTCPErrorClosed").
char const* tcpErrorText(TCPError error);

Trace& operator<<(Trace& trace, TCPError error);

} // namespace Quarn

#endif
