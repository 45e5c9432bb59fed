#ifndef QUARN_TCPSOCKETDATA_H
#define QUARN_TCPSOCKETDATA_H

#include "baselibrary/tcpsocket.h"

namespace Quarn {

// Which direction shutdown() closes; other values close nothing.
enum TCPShutdownType : int { eTCPShutdownReceive = 1, eTCPShutdownSend = 2, eTCPShutdownBoth = 3 };

// One TCP connection. It connects without blocking (complete() finishes the
// connect), and send() and recv() each make one non-blocking call and take or
// give what the system has room or data for at the moment. A return of 0
// means: read lastError() — eTCPErrorClosed ends the connection;
// eTCPErrorWouldBlock, eTCPErrorInterrupted, eTCPErrorResource and
// eTCPErrorNoBuffers mean wait and try again; anything else is a failure.
// Framing and retries belong to the caller.
//
// A secure layer (TLSSocketData) derives from this class and carries its
// bytes through send() and recv() in the same way; callers that wait on
// readiness ask established(), bufferedInput(), recvNeedsWritable() and
// sendNeedsReadable(), which for plain TCP say what readiness always says.
//
// Connections are shared by boost::shared_ptr and used by one thread at a time.
class TCPSocketData : public TCPSocket {
public:
    TCPSocketData();
    // An unconnected placeholder: no handle, invalid.
    explicit TCPSocketData(QString const& name);
    // Bound to the any-address with a port the system chooses, then connecting
    // to `remote`: lastError() is eTCPErrorWouldBlock while that goes on.
    TCPSocketData(QString const& name, NetAddress const& remote);
    TCPSocketData(QString const& name, NetAddress const& remote, NetAddress const& local);
    // Takes over an accepted handle (the caller's variable becomes
    // INVALID_SOCKET); connected when its peer can be read.
    TCPSocketData(QString const& name, SocketHandle& handle);
    virtual ~TCPSocketData();

    // Finishes a connect, waiting up to timeoutMs (negative: no limit). False
    // with the reason in lastError(); the socket stays valid, so a time-out or
    // interruption may be followed by another call.
    bool complete(long long timeoutMs);
    bool connected() const { return isValid() && mbConnected; }
    // Connected, and ready to carry data: for a secure layer, once its
    // handshake is done.
    virtual bool established() const { return connected(); }

    // Bytes taken or received; 0 on any failure or at the end of the stream.
    virtual unsigned int send(void const* data, unsigned int length);
    virtual unsigned int recv(void* buffer, unsigned int size);
    virtual bool shutdown(TCPShutdownType type);
    // As TCPSocketData::recv, but the bytes stay to be received again: what
    // a connection starts with, before deciding how to read it.
    unsigned int peek(void* buffer, unsigned int size);

    // Received bytes held inside the object, which no readiness of the
    // socket announces: the caller reads them without waiting.
    virtual bool bufferedInput() const { return false; }
    // Whether the last recv() that would block waits for the socket to be
    // writable, and the last send() that would block for it to be readable,
    // instead of the other way round (a secure layer may need to write to
    // read on, and to read to write on).
    virtual bool recvNeedsWritable() const { return false; }
    virtual bool sendNeedsReadable() const { return false; }

    NetAddress const& remoteAddress() const { return moRemoteAddress; }

    // SO_SNDBUF and SO_RCVBUF; the getters answer 0 on failure. The setters
    // refuse less than 1024 bytes.
    // Data the other end has not acknowledged is sent again after pauses that
    // double up to ceilingMs (Platform::setRetransmitCeiling).
    bool setRetransmitCeiling(unsigned ceilingMs);
    unsigned int getSendBufferSize();
    unsigned int getRecvBufferSize();
    bool setSendBufferSize(unsigned int size);
    bool setRecvBufferSize(unsigned int size);

    static unsigned int toHostUint32(unsigned int value);
    static unsigned int fromHostUint32(unsigned int value);

private:
    void connect();
    unsigned int receive(void* buffer, unsigned int size, bool peek);
    bool usableForOption();
    unsigned int getBufferSize(bool sendBuffer);
    bool setBufferSize(bool sendBuffer, unsigned int size);

    NetAddress moRemoteAddress;
    bool mbConnected;
    // Why the connect failed, once complete() has seen it fail.
    TCPError meConnectFailure;
};

} // namespace Quarn

#endif
