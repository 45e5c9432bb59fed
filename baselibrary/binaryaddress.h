#ifndef QUARN_BINARYADDRESS_H
#define QUARN_BINARYADDRESS_H

#include "baselibrary/buffer.h"

namespace Quarn {

class MsgAddress;
struct MsgAddressData;
struct IpcPacketTestPeer;
class Trace;
enum MsgAddressType : unsigned int;

// The form in which a message address travels in packet headers: UTF-8 fields
// separated by "/", with no terminator.
//   1/{id}/{machine}            1/0/{machine}/{name}[/{group}]
//   2/{id}   3/{id}
//   4/{id}/{N}/{h}/{machines}   4/0/{N}/{h}/{machines}/{name}[/{group}]
// N is the number of route machines and h the current hop, each one letter
// "a" (1) to "z" (26); the machines are listed from the route's last (the
// destination) to its first.
//
// The bytes are owned, or a view into a received packet. The id is read
// whenever bytes are set (malformed id: the bytes are dropped); the other
// fields are located on first use, as views into the bytes, and kept with the
// hash. A decoding failure drops the bytes, after which the address is empty
// (type 0) for good. Only the hop moves change the bytes once they are set,
// and they change them in place (in a packet's own bytes for a view). Decoding
// happens inside const operations, so one object is used by one thread at a
// time; copies own their bytes and are independent.
class BinaryAddress {
public:
    BinaryAddress();
    // Copies own their bytes and decode afresh.
    BinaryAddress(BinaryAddress const& other);
    BinaryAddress& operator=(BinaryAddress const& other);
    ~BinaryAddress();

    Extent binary() const { return Extent(moBytes.data(), moBytes.size()); }
    // From the first two bytes only; nothing else is checked.
    MsgAddressType type() const;
    unsigned int id() const { return muiId; }
    Extent const& machine() const;
    Extent const& name() const;
    Extent const& group() const;
    Extent const& hopMachine() const;
    // 1 to 26 for a valid routed address, else 0.
    unsigned int currentHop() const;
    bool increaseHop();
    bool decreaseHop();
    unsigned int hash() const;

    bool operator==(BinaryAddress const& other) const;
    bool operator!=(BinaryAddress const& other) const { return !(*this == other); }

private:
    friend class MsgAddress;
    friend class IpcPacket;
    friend class MsgPacket;
    friend class DataMsgPacket;
    friend class DataPacket;
    friend struct IpcPacketTestPeer;

    // Built from an address's fields; complete when made.
    explicit BinaryAddress(MsgAddressData const& data);
    // A copy of a received form, with the current hop set back to "a".
    explicit BinaryAddress(Extent const& bytes);
    // A view of bytes owned by someone else (a packet), without copying.
    void fromRawData(char const* data, unsigned int length);
    // Sets `target` to the address this form describes; leaves it unchanged
    // when the form does not decode.
    void address(MsgAddress& target) const;

    void readId();
    // Locates the fields once; false (and the bytes dropped) when malformed.
    bool setUp() const;
    void clearFields() const;
    // Steps the current hop by +1 or -1.
    bool moveHop(int step);

    mutable Buffer moBytes;
    mutable unsigned int muiId;
    mutable bool mbSetUp;
    mutable Extent moMachine;
    mutable Extent moRoute;
    mutable Extent moName;
    mutable Extent moGroup;
    mutable Extent moHopMachine;
    mutable unsigned int muiHash;
};

inline unsigned int qHash(BinaryAddress const& address) { return address.hash(); }

Trace& operator<<(Trace& trace, BinaryAddress const& address);

} // namespace Quarn

#endif
