#ifndef QUARN_TESTS_IPCPACKETTESTPEER_H
#define QUARN_TESTS_IPCPACKETTESTPEER_H

#include "baselibrary/binaryaddress.h"
#include "baselibrary/ipcpacket.h"

#include <QByteArray>

namespace Quarn {

// The tests' way to the operations that only packets, messages and data
// channels use.
struct IpcPacketTestPeer {
    // A binary address over bytes held elsewhere, as a received packet makes it.
    static BinaryAddress view(QByteArray& bytes)
    {
        BinaryAddress address;
        address.fromRawData(bytes.data(), static_cast<unsigned int>(bytes.size()));
        return address;
    }

    static XmlList xml(MsgPacket& packet) { return packet.xml(); }
    static XmlList xml(DataMsgPacket& packet) { return packet.xml(); }
    static Buffer const& data(DataMsgPacket& packet) { return packet.data(); }
    static bool prepareReceive(DataMsgPacket& packet) { return packet.prepareReceive(); }
    static MsgCompression compression(MsgPacket const& packet) { return packet.compression(); }
    static MsgCompression compression(DataMsgPacket const& packet) { return packet.compression(); }

    static bool prepareSend(DataPacket& packet, unsigned int used, bool compress)
    {
        return packet.prepareSend(used, compress);
    }
    static bool prepareReceive(DataPacket& packet) { return packet.prepareReceive(); }
    static unsigned int append(DataPacket& packet, Extent const& from) { return packet.append(from); }
    static unsigned int take(DataPacket& packet, Extent& to) { return packet.take(to); }
    static Extent data(DataPacket const& packet) { return packet.data(); }
    static bool prepared(DataPacket const& packet) { return packet.prepared(); }
    static bool isCompressed(DataPacket const& packet) { return packet.isCompressed(); }
    static unsigned int control(DataPacket const& packet) { return packet.control(); }

    static bool isReceived(IpcPacket const& packet) { return packet.isReceived(); }
    static bool isTransmitted(IpcPacket const& packet) { return packet.isTransmitted(); }
};

} // namespace Quarn

#endif
