#ifndef QUARN_IPCPACKETSEND_H
#define QUARN_IPCPACKETSEND_H

#include "baselibrary/extent.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcresult.h"
#include "baselibrary/tcpsocketdata.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

// Writes one packet at a time to a connection, from the packet's own bytes.
// Each send() writes what the non-blocking socket takes at once; a packet
// stopped by a full socket stays current and the next send() goes on after
// the last byte written. A closed connection or socket error leaves the
// sender failed until the next setSocket(). Copies share the socket and the
// packet but keep their own positions. Driven by one thread at a time.
class IpcPacketSend {
public:
    IpcPacketSend();
    explicit IpcPacketSend(boost::shared_ptr<TCPSocketData> const& socket);
    IpcPacketSend(IpcPacketSend const& other);
    IpcPacketSend& operator=(IpcPacketSend const& other);
    ~IpcPacketSend();

    // Drops any packet in progress and takes the socket; valid when the
    // socket is present and usable.
    bool setSocket(boost::shared_ptr<TCPSocketData> const& socket);
    // Makes the packet current; false when one is current already or the
    // packet is missing or empty. Writes nothing.
    bool set(boost::shared_ptr<IpcPacket> const& packet);
    IpcResult send();
    bool pending() const { return static_cast<bool>(mpoPacket); }

    bool isValid() const { return mbValid; }

private:
    bool mbValid;
    boost::shared_ptr<TCPSocketData> mpoSocket;
    boost::shared_ptr<IpcPacket> mpoPacket;
    Extent moPacketExtent;
    IpcResult meLastResult;
};

} // namespace Quarn

#endif
