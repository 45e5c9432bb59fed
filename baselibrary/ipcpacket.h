#ifndef QUARN_IPCPACKET_H
#define QUARN_IPCPACKET_H

#include "baselibrary/binaryaddress.h"
#include "baselibrary/buffer.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {

struct IpcPacketTestPeer;

// One packet of a hub link. Every packet starts with a little-endian 32-bit
// magic (its kind, and whether its payload is a compressed block) and the
// little-endian 32-bit length of the whole packet; then come the kind's fixed
// fields, the zero-terminated destination, source and authorization (and name
// and cookie for messages), and the payload up to the end.
//
// The authorization field may end in the sender's stamp: the byte 0xFF and
// the identity the sender's hub gave it (UTF-8, see stamp()). Authorization
// bytes are UTF-8 text, which never holds that byte, and the stamp holds no
// zero byte, so the field is still one zero-terminated string and the packet
// is laid out as before; authorization() is the part before the mark.
//
// A packet owns its bytes in one buffer; the header fields of a built or
// received packet are views into it (but for the authorization, a short copy
// that may safely outlive the packet), and a compressed payload is inflated once,
// on first use, into a copy of its own. An empty packet, and one whose header
// did not decode, converts to false. No packet is ever longer than sizeCap(),
// the process-wide cap on packets that also bounds every compressed block's
// inflated size. A packet is used by one thread at a time; packets travel
// between layers as shared pointers.
class IpcPacket {
public:
    enum IpcTypeE { eIpcTypeMsg = 1, eIpcTypeData = 2, eIpcTypeDataMsg = 3 };

    static constexpr unsigned int MAGIC_MSG = 0xDEC4EC8D;
    static constexpr unsigned int MAGIC_MSG_COMPRESSED = 0xDEECC48D;
    static constexpr unsigned int MAGIC_DATA_MSG = 0xEFD5FD9E;
    static constexpr unsigned int MAGIC_DATA_MSG_COMPRESSED = 0xEFFDD59E;
    static constexpr unsigned int MAGIC_DATA = 0x8DECC4DE;
    static constexpr unsigned int MAGIC_DATA_COMPRESSED = 0x8DC4ECDE;

    // Magic and length.
    static constexpr unsigned int PREFIX_SIZE = 8;
    // The byte that opens a sender's stamp in the authorization field.
    static constexpr char STAMP_MARK = '\xFF';
    // The longest stamp a packet may carry.
    static constexpr int STAMP_LIMIT = 256;

    // The cap on packets: its default, and the range a setting may choose.
    static constexpr unsigned int DEFAULT_SIZE_CAP = 64u * 1024 * 1024;
    static constexpr unsigned int MINIMUM_SIZE_CAP = 65536;
    static constexpr unsigned int MAXIMUM_SIZE_CAP = 0x7FFFFFFF;
    static unsigned int sizeCap();
    // Clamped to the range above.
    static void setSizeCap(unsigned int cap);

    // An empty packet of the kind `magic` names, to be received into; an
    // empty pointer for an unknown magic.
    static boost::shared_ptr<IpcPacket> create(unsigned int magic);

    // A received message packet (with or without raw data) whose stamp is
    // `identity` in place of whatever stamp it carried: the same packet when
    // it already carries exactly that stamp, and for a data packet, which
    // carries none; an empty pointer when the packet's header does not
    // decode, the identity holds a zero byte or the mark or is over
    // STAMP_LIMIT, or the stamped packet would be over the cap. The new
    // packet keeps every other byte and the id.
    static boost::shared_ptr<IpcPacket> withStamp(boost::shared_ptr<IpcPacket> const& packet,
                                                  QByteArray const& identity);

    explicit IpcPacket(unsigned int id);
    virtual ~IpcPacket();

    virtual IpcTypeE type() const = 0;
    // Bytes sent or received.
    virtual unsigned int size() const = 0;
    virtual explicit operator bool() const = 0;
    // For the receiver, once the prefix is in: allocates `length` bytes (the
    // caller has checked it against the cap), copies the prefix to their start
    // and returns the window for the remaining length - 8 bytes.
    virtual Extent buffer(Extent const& header, unsigned int length) = 0;
    // The whole packet, for sending.
    virtual Extent buffer() const = 0;
    virtual void transmitted() = 0;
    // Called once all bytes are in: locates the header fields.
    virtual void received() = 0;
    // Whether the payload of a received packet is a compressed block;
    // `declared` is the count of bytes the block says it inflates to (0 when
    // the block is too short to say). Nothing is inflated.
    virtual bool compressedSize(unsigned int& declared) const = 0;

    QByteArray const& authorization() const { return mqAuthorization; }
    // The identity stamped on the packet by the sender's hub; stamped() is
    // false (and the stamp empty) for a packet that carries no mark.
    QByteArray const& stamp() const { return mqStamp; }
    bool stamped() const { return mbStamped; }
    unsigned int id() const { return muiId; }
    BinaryAddress const& destination() const { return moDestination; }
    BinaryAddress const& source() const { return moSource; }

    // The destination's current hop, moved in place in the packet's bytes.
    unsigned int currentHop() const { return moDestination.currentHop(); }
    bool increaseHop() { return moDestination.increaseHop(); }
    bool decreaseHop() { return moDestination.decreaseHop(); }
    Extent const& hopMachine() const { return moDestination.hopMachine(); }
    Extent const& machine() const { return moDestination.machine(); }

protected:
    IpcPacket(IpcPacket const& other);
    IpcPacket& operator=(IpcPacket const& other);

    // Allocates `length` bytes for receiving; an empty window when the length
    // is shorter than a prefix or over the cap.
    static Extent receiveBuffer(Buffer& bytes, Extent const& header, unsigned int length);
    // Points the address and authorization views at the given fields.
    void setHeaderFields(Extent const& destination, Extent const& source, Extent const& authorization);
    void clearHeaderFields();

    BinaryAddress moDestination;
    BinaryAddress moSource;
    QByteArray mqAuthorization;
    QByteArray mqStamp;
    bool mbStamped = false;
    unsigned int muiId;
    bool mbTransmitted;
    bool mbReceived;

private:
    friend class IpcPacketReceive;
    friend struct IpcPacketTestPeer;

    void id(unsigned int id) { muiId = id; }
    bool isTransmitted() const { return mbTransmitted; }
    bool isReceived() const { return mbReceived; }
};

// A packet carrying one message without raw data.
class MsgPacket : public IpcPacket {
public:
    // Empty, for receiving.
    MsgPacket();
    MsgPacket(MsgAddress const& destination, MsgAddress const& source, QByteArray const& authorization,
              QString const& name, QString const& cookie, XmlList const& body, unsigned int id, bool compress);
    MsgPacket(Msg const& msg, unsigned int id);
    ~MsgPacket() override;

    IpcTypeE type() const override { return eIpcTypeMsg; }
    unsigned int size() const override { return moBytes.size(); }
    explicit operator bool() const override { return moBytes.size() != 0; }
    Extent buffer(Extent const& header, unsigned int length) override;
    Extent buffer() const override { return Extent(moBytes.data(), moBytes.size()); }
    void transmitted() override { mbTransmitted = true; }
    void received() override;
    bool compressedSize(unsigned int& declared) const override;

    QString name() const { return moName.toQString(); }
    QString cookie() const { return moCookie.toQString(); }

private:
    friend class Msg;
    friend struct IpcPacketTestPeer;

    MsgPacket(MsgPacket const&);
    MsgPacket& operator=(MsgPacket const&);

    // The body; a compressed one is inflated on the first call.
    XmlList xml();
    MsgCompression compression() const;
    void toBinary(BinaryAddress const& destination, BinaryAddress const& source, QByteArray const& authorization,
                  QString const& name, QString const& cookie, XmlList const& body, bool compress);
    // Locates the header fields and the body; false (packet emptied) when a
    // terminator is missing.
    bool locate();

    bool mbDecoded;
    Buffer moBytes;
    Extent moName;
    Extent moCookie;
    Buffer moBody;
};

// A packet carrying one message with its raw data; the raw data count R goes
// at byte 8 and the raw data precedes the body (in one compressed block when
// compressed).
class DataMsgPacket : public IpcPacket {
public:
    DataMsgPacket();
    DataMsgPacket(MsgAddress const& destination, MsgAddress const& source, QByteArray const& authorization,
                  QString const& name, QString const& cookie, XmlList const& body,
                  boost::shared_ptr<Buffer> const& rawData, unsigned int id, bool compress);
    DataMsgPacket(Msg const& msg, unsigned int id);
    ~DataMsgPacket() override;

    IpcTypeE type() const override { return eIpcTypeDataMsg; }
    unsigned int size() const override { return moBytes.size(); }
    explicit operator bool() const override { return moBytes.size() != 0; }
    Extent buffer(Extent const& header, unsigned int length) override;
    Extent buffer() const override { return Extent(moBytes.data(), moBytes.size()); }
    void transmitted() override { mbTransmitted = true; }
    void received() override;
    bool compressedSize(unsigned int& declared) const override;

    QString name() const { return moName.toQString(); }
    QString cookie() const { return moCookie.toQString(); }

private:
    friend class Msg;
    friend struct IpcPacketTestPeer;

    static constexpr unsigned int FIXED_SIZE = 12;

    DataMsgPacket(DataMsgPacket const&);
    DataMsgPacket& operator=(DataMsgPacket const&);

    XmlList xml();
    Buffer const& data();
    MsgCompression compression() const;
    // Inflates a compressed payload once and splits it at R; false (packet
    // emptied) when it does not inflate or holds fewer than R bytes.
    bool prepareReceive();
    void toBinary(BinaryAddress const& destination, BinaryAddress const& source, QByteArray const& authorization,
                  QString const& name, QString const& cookie, XmlList const& body, Extent const& rawData,
                  bool compress);
    bool locate();
    void makeEmpty();

    bool mbPrepared;
    Buffer moBytes;
    Extent moName;
    Extent moCookie;
    Buffer moRawData;
    Buffer moBody;
    unsigned int muiRawLength;
};

// A packet carrying one buffer of a data channel. The sending side reuses one
// packet for every buffer: fill (append), prepareSend, write, transmitted. The
// bytes are allocated once for the header and the capacity.
class DataPacket : public IpcPacket {
public:
    // Empty, for receiving.
    DataPacket();
    DataPacket(BinaryAddress const& destination, BinaryAddress const& source, QByteArray const& authorization,
               unsigned int capacity, unsigned int channelId, unsigned int control);
    ~DataPacket() override;

    IpcTypeE type() const override { return eIpcTypeData; }
    unsigned int size() const override { return moWire.size(); }
    explicit operator bool() const override { return moBytes.size() != 0; }
    Extent buffer(Extent const& header, unsigned int length) override;
    Extent buffer() const override { return Extent(moWire.data(), moWire.size()); }
    void transmitted() override;
    void received() override;
    bool compressedSize(unsigned int& declared) const override;

    unsigned int channelId() const { return muiChannelId; }

private:
    friend class Datachannel;
    friend struct IpcPacketTestPeer;

    static constexpr unsigned int FIXED_SIZE = 16;

    DataPacket(DataPacket const&);
    DataPacket& operator=(DataPacket const&);

    bool prepareSend(unsigned int used, bool compress);
    bool prepareReceive();
    unsigned int append(Extent const& from);
    unsigned int take(Extent& to);
    Extent data() const { return Extent(moData.data(), moData.size()); }
    unsigned int available() const { return moData.available(); }
    Extent availableExtent() const { return moData.availableExtent(); }
    unsigned int used(unsigned int n);
    bool prepared() const { return mbPrepared; }
    bool isCompressed() const;
    unsigned int control() const { return muiControl; }
    void display() const;
    void makeEmpty();
    // The data area as the full capacity after the header, position 0.
    void resetDataArea();

    unsigned int muiHeaderLength;
    Buffer moBytes;
    Extent moWire;
    Buffer moData;
    unsigned int muiChannelId;
    unsigned int muiControl;
    bool mbPrepared;
};

} // namespace Quarn

#endif
