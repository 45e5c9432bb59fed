#ifndef QUARN_IPCPACKETRECEIVE_H
#define QUARN_IPCPACKETRECEIVE_H

#include "baselibrary/extent.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcresult.h"
#include "baselibrary/tcpsocketdata.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Quarn {

// Cuts the byte stream of one connection into packets by their prefix. Each
// receive() reads only what the non-blocking socket gives at once and
// completes at most one packet; the caller takes it with get() and calls
// receive() again until eIpcResultAgain or a failure.
//
// A packet is read straight into its own buffer, allocated once its announced
// length has passed the checks (more than 8 bytes, at most the maximum size,
// which never exceeds the packet size cap), so a peer cannot make it allocate
// more than that. A packet whose compressed block declares more than the
// maximum fails the receive in the same way, so that nothing received here
// ever inflates past it. Any failure (closed connection, socket error, bad magic, bad
// length) leaves the receiver failed until the next setSocket(); the bytes
// after it are never interpreted. Copies share the socket and the packet in
// progress but keep their own prefix bytes, read-ahead bytes and positions.
// Driven by one thread at a time; no locks.
//
// With read-ahead on, the receiver reads the socket in blocks of up to
// READ_AHEAD_SIZE bytes, so that a small packet costs one read whatever its
// prefix, and keeps what it read beyond the packet for the next receive().
// A read that returned less than it asked for leaves the socket drained: the
// receiver then answers eIpcResultAgain without reading until the caller
// reports, by noteReadable(), that a wait found the socket readable (or that
// it will not wait). Bytes held ahead announce no readiness, so a caller
// that stops before eIpcResultAgain asks inputHeld() before it waits. Only
// callers that keep these two rules turn it on; the socket must not be read
// by anyone else while it is on.
class IpcPacketReceive {
public:
    static constexpr unsigned int DEFAULT_MAXIMUM_SIZE = 65536;
    static constexpr unsigned int READ_AHEAD_SIZE = 16384;

    IpcPacketReceive();
    explicit IpcPacketReceive(boost::shared_ptr<TCPSocketData> const& socket);
    IpcPacketReceive(IpcPacketReceive const& other);
    IpcPacketReceive& operator=(IpcPacketReceive const& other);
    ~IpcPacketReceive();

    // Takes the socket and starts afresh (no packet in progress, default
    // maximum); valid when the socket is present and usable.
    bool setSocket(boost::shared_ptr<TCPSocketData> const& socket);
    // Starts afresh without a socket: the bytes then come from
    // receive(Extent), for callers that read the stream themselves.
    void useBytes();
    // The longest packet accepted, at most IpcPacket::sizeCap(). setSocket()
    // and useBytes() restore the default, so this is called after them.
    void setMaximumSize(unsigned int size);
    unsigned int maximumSize() const { return muiMaximumSize; }
    // Off by default; setSocket() and useBytes() keep the setting and drop
    // what was held.
    void setReadAhead(bool on);
    // The socket may have bytes: the next receive() reads it.
    void noteReadable() { mbDrained = false; }
    // Bytes read ahead and not yet taken into a packet.
    bool inputHeld() const { return muiAheadEnd > muiAheadStart; }

    IpcResult receive();
    // As receive(), reading from the available part of `bytes`, whose cursor
    // moves over what was used; eIpcResultAgain once it is used up.
    IpcResult receive(Extent const& bytes);
    bool available() const { return mbAvailable; }
    // The received packet, marked with `id`; empty when none is available.
    boost::shared_ptr<IpcPacket> get(unsigned int id);

    bool isValid() const { return mbValid; }

private:
    class Source;
    class SocketSource;
    class AheadSource;
    class BytesSource;

    IpcResult receiveFrom(Source& source);
    IpcResult readFailure(TCPError error, bool inPacket);
    void restart();
    void dropPacket();

    bool mbValid;
    boost::shared_ptr<TCPSocketData> mpoSocket;
    char matPrefix[IpcPacket::PREFIX_SIZE];
    Extent moPrefix;
    boost::shared_ptr<IpcPacket> mpoPacket;
    Extent moPacketExtent;
    unsigned int muiMaximumSize;
    bool mbAvailable;
    bool mbReadAhead;
    // Read ahead: bytes [muiAheadStart, muiAheadEnd) of mtAhead are held.
    std::vector<char> mtAhead;
    unsigned int muiAheadStart;
    unsigned int muiAheadEnd;
    bool mbDrained;
};

} // namespace Quarn

#endif
