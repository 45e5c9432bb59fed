#ifndef QUARN_MSGADDRESS_H
#define QUARN_MSGADDRESS_H

#include "baselibrary/binaryaddress.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/once.hpp>

namespace Quarn {

class Trace;

// What an address names and how it is reached.
enum MsgAddressType : unsigned int {
    eAddressInvalid = 0,
    // A target on one machine, reached directly.
    eAddressAttached = 1,
    // A target in this process's own messaging, by number, on no machine.
    eAddressLocal = 2,
    // A thread of the hub at the other end of this process's hub link.
    eAddressHubLink = 3,
    // A target reached along a route of two or more machines.
    eAddressAttachedRouted = 4
};

// The fields of one address; never changed once made.
struct MsgAddressData {
    MsgAddressType meType;
    unsigned int muiId;
    MsgRoute moRoute;
    QString msGroup;
    QString msName;
    BinaryAddress moBinary;
    unsigned int muiHash;
};

// The end of a message: a context or a hub thread, named by number (a context
// id or a well-known hub thread) or by name and group, placed on a machine
// reached directly or along a route of machines.
//
// An address is an immutable value: it points to shared, never-changed data,
// so copies are cheap and may be read from any thread. Every failed
// construction yields the invalid address, and all invalid addresses share one
// record made once per process. The binary form kept in the data is complete
// when the data is made (a form kept from a packet is decoded then), so no
// later read changes it.
class MsgAddress {
public:
    // The fixed numbers of the hub's threads.
    enum WellKnownE {
        Manager = 1,
        Router = 2,
        Multiplexer = 3,
        Datachannel = 4,
        RouterSelect = 5,
        MultiplexerSelect = 6,
        OS = 7,
        Logger = 8
    };

    MsgAddress();
    MsgAddress(MsgAddress const& other) = default;
    MsgAddress& operator=(MsgAddress const& other) = default;
    ~MsgAddress() = default;

    // "This machine" is the calling context's machine name as its hub
    // reported it; without one (no context, a standalone context) the forms
    // that take it give the invalid address.
    // A hub thread on this machine or on the given one.
    explicit MsgAddress(WellKnownE thread);
    MsgAddress(MachineName const& machine, WellKnownE thread);
    // Context `id` (not 0) on this machine or on the given one.
    explicit MsgAddress(unsigned int id);
    MsgAddress(MachineName const& machine, unsigned int id);
    // The context called `name` (non-empty; no "/" in name or group).
    MsgAddress(QString const& name, QString const& group);
    MsgAddress(MachineName const& machine, QString const& name, QString const& group);
    // Along a valid route: attached for one hop, routed for more.
    MsgAddress(MsgRoute const& route, QString const& name, QString const& group);
    MsgAddress(MsgRoute const& route, unsigned int id);
    // eAddressLocal or eAddressHubLink only, id not 0.
    MsgAddress(MsgAddressType type, unsigned int id);
    explicit MsgAddress(BinaryAddress const& binary);
    explicit MsgAddress(XmlList const& list);

    MsgAddressType type() const { return mpoData->meType; }
    unsigned int id() const;
    // The route's destination; empty for the types without a machine.
    MachineName const& machine() const;
    MsgRoute const& route() const;
    QString const& name() const;
    QString const& group() const;
    BinaryAddress const& binary() const { return mpoData->moBinary; }
    unsigned int hash() const { return mpoData->muiHash; }

    bool isValid() const { return mpoData->meType != eAddressInvalid; }
    explicit operator bool() const { return isValid(); }
    void clear();

    bool operator==(MsgAddress const& other) const;
    bool operator!=(MsgAddress const& other) const { return !(*this == other); }
    bool operator<(MsgAddress const& other) const;

    XmlList toXml() const;

    // Called on a message's destination: the address under which that side
    // reaches `source` (the reversed route for a routed destination).
    MsgAddress returnAddress(MsgAddress const& source, unsigned int hops) const;

private:
    friend class BinaryAddress;

    using DataPointer = boost::shared_ptr<MsgAddressData const>;

    // As the public route and type forms, keeping the received binary form.
    MsgAddress(Extent const& binary, MsgRoute const& route, QString const& name, QString const& group);
    MsgAddress(Extent const& binary, MsgRoute const& route, unsigned int id);
    MsgAddress(Extent const& binary, MsgAddressType type, unsigned int id);

    // New data of type 1 or 4 by the route's length (or the given type), with
    // the binary form built from the fields or kept from `binary` when given.
    static DataPointer make(MsgAddressType type, unsigned int id, MsgRoute const& route, QString const& name,
                            QString const& group, Extent const* binary);
    static DataPointer invalid();
    static void initialize();

    void fromRoute(MsgRoute const& route, unsigned int id, Extent const* binary);
    void fromRoute(MsgRoute const& route, QString const& name, QString const& group, Extent const* binary);
    void fromType(MsgAddressType type, unsigned int id, Extent const* binary);
    void traceFailure() const;

    DataPointer mpoData;

    static boost::once_flag moOnce;
    static MsgAddressData* mpoInvalid;
};

inline unsigned int qHash(MsgAddress const& address) { return address.hash(); }

Trace& operator<<(Trace& trace, MsgAddress const& address);

} // namespace Quarn

#endif
