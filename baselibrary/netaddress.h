#ifndef QUARN_NETADDRESS_H
#define QUARN_NETADDRESS_H

#include <QAbstractSocket>
#include <QHostAddress>
#include <QString>

struct sockaddr;

namespace Quarn {

class Trace;

// One TCP endpoint: a literal IPv4 or IPv6 host address and a port in host
// order. Nothing here resolves names. The address is valid when its host is
// IPv4 or IPv6. The special any-address means the IPv4 one (0.0.0.0), as it
// always has for the suite's sockets. Two addresses are equal when their hosts
// are; ports are not compared.
class NetAddress {
public:
    NetAddress();
    NetAddress(QHostAddress::SpecialAddress address, unsigned int port);
    explicit NetAddress(sockaddr const& address);
    NetAddress(QString const& text);
    NetAddress(NetAddress const& other);
    NetAddress& operator=(NetAddress const& other);
    NetAddress& operator=(QString const& text);

    // Host from the socket address; the port too for IPv4 and IPv6, else 0.
    void setAddress(sockaddr const& address);
    void setAddress(QHostAddress::SpecialAddress address, unsigned int port);
    // Parses "host port" or "host" (the port is then kept); returns validity.
    // A port above 65535 makes the text unparsable.
    bool setAddress(QString const& text);

    void setPort(unsigned int port);
    unsigned int getPort() const { return muiPort; }
    void setScopeId(QString const& scopeId);
    QString getScopeId() const;

    // The 16-byte IPv4 socket-address form; false (argument untouched) for any
    // other host, or for a port that does not fit 16 bits.
    bool getAddress(sockaddr& address) const;
    // Whether getAddress succeeds.
    bool hasSocketAddress() const;
    QString getHostString() const;
    // Host text, one blank, decimal port: "10.0.0.5 30304".
    QString getAddressString() const;
    QAbstractSocket::NetworkLayerProtocol protocol() const;
    QHostAddress const& host() const { return moHost; }

    bool isValid() const;
    explicit operator bool() const { return isValid(); }

    bool operator==(NetAddress const& other) const;
    bool operator!=(NetAddress const& other) const { return !(*this == other); }
    bool operator==(QHostAddress::SpecialAddress address) const;
    bool operator!=(QHostAddress::SpecialAddress address) const { return !(*this == address); }

    void trace(Trace& trace) const;

private:
    QHostAddress moHost;
    unsigned int muiPort;
};

Trace& operator<<(Trace& trace, NetAddress const& address);

} // namespace Quarn

#endif
