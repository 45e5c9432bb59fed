#ifndef CLI_CONFIGSET_NETWORKADDRESS_H
#define CLI_CONFIGSET_NETWORKADDRESS_H

#include "baselibrary/xmllist.h"

#include <QHostAddress>
#include <QList>
#include <QString>

// An IPv4 address or network (a base address with a mask) as administrators
// write it into a node profile: "10.1.2.3", a prefix of one to three octets
// ("10.1" is 10.1.0.0 with mask 255.255.0.0), or "address:mask". Numbers are
// held in host order, the first octet in the top byte.
//
// Several hubs may share one machine, so an address text may end in a blank
// and a port ("127.0.0.1 40001"): the address part alone is parsed and
// compared, and the suffix is kept so that the text can be written back the
// way it came. A plain value: copyable, no sharing, no locking.
class NetworkAddress {
public:
    NetworkAddress();
    explicit NetworkAddress(QString const& text);
    NetworkAddress(quint32 address, quint32 mask);
    NetworkAddress(QHostAddress const& address, QHostAddress const& mask);

    bool isValid() const { return mbValid; }
    quint32 address() const { return muiAddress; }
    quint32 mask() const { return muiMask; }
    // " <port>" when the text carried a port, else empty.
    QString const& suffix() const { return msSuffix; }

    bool contains(QHostAddress const& host) const;
    bool contains(QString const& text) const;
    // Either network holds the other's base address.
    bool overlaps(NetworkAddress const& other) const;
    // Equal leading octets of the two base addresses, 0 to 3.
    int matchingOctets(NetworkAddress const& other) const;
    int matchingOctets(QString const& text) const;

    bool operator==(NetworkAddress const& other) const;
    bool operator!=(NetworkAddress const& other) const { return !(*this == other); }

    // The base address, dotted.
    QString toString() const;
    // The base address, ":" and the mask, both dotted.
    QString toNetString() const;
    // The base address, dotted, followed by the suffix.
    QString toAddressText() const;

    // The valid values of the "Address" string items of a list, in order.
    static QList<NetworkAddress> addressListFromXml(Quarn::XmlList const& list);
    // Every entry's toNetString run together, for traces.
    static QString addressListText(QList<NetworkAddress> const& list);
    // The dotted text of a host-order number.
    static QString dotted(quint32 value);
    // Splits "address port" into the address text and " <port>"; the suffix
    // is empty when there is none, and the text is returned trimmed. False
    // when what follows the address is not one port number.
    static bool splitSuffix(QString const& text, QString& address, QString& suffix);

private:
    void parse(QString const& text);

    bool mbValid;
    quint32 muiAddress;
    quint32 muiMask;
    QString msSuffix;
};

#endif
