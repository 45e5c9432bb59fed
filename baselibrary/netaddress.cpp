/*
 * Wraps a QHostAddress and a port, and converts them from and to text and socket addresses. Input
 * goes through the setAddress() overloads or suiteSpecial(), and validity is worked out from the
 * host's protocol on each call instead of being stored. Ports are stored unchecked except when
 * parsed from text, so hasSocketAddress() tests the range before getAddress() writes anything.
 */
#include "baselibrary/netaddress.h"

#include "baselibrary/trace.h"
#include "platform/socketapi.h"

#include <QStringList>

namespace Quarn {

namespace {

// Qt's plain any-address stands for both protocols; the suite's means IPv4.
QHostAddress::SpecialAddress suiteSpecial(QHostAddress::SpecialAddress address)
{
    return address == QHostAddress::Any ? QHostAddress::AnyIPv4 : address;
}

} // namespace

NetAddress::NetAddress() : muiPort(0)
{
}

NetAddress::NetAddress(QHostAddress::SpecialAddress address, unsigned int port)
    : moHost(suiteSpecial(address)), muiPort(port)
{
}

NetAddress::NetAddress(sockaddr const& address) : muiPort(0)
{
    setAddress(address);
}

NetAddress::NetAddress(QString const& text) : muiPort(0)
{
    setAddress(text);
}

NetAddress::NetAddress(NetAddress const& other) : moHost(other.moHost), muiPort(other.muiPort)
{
}

NetAddress& NetAddress::operator=(NetAddress const& other)
{
    moHost = other.moHost;
    muiPort = other.muiPort;
    return *this;
}

NetAddress& NetAddress::operator=(QString const& text)
{
    setAddress(text);
    return *this;
}

void NetAddress::setAddress(sockaddr const& address)
{
    QTRACE_IN(eTraceNetAddress, << "setAddress(sockaddr)");
    moHost.setAddress(&address);
    unsigned port = 0;
    Platform::socketAddressPort(address, port);
    muiPort = port;
    QTRACE_OUT(eTraceNetAddress, << "setAddress(sockaddr)" << *this);
}

void NetAddress::setAddress(QHostAddress::SpecialAddress address, unsigned int port)
{
    moHost = QHostAddress(suiteSpecial(address));
    muiPort = port;
}

bool NetAddress::setAddress(QString const& text)
{
    QTRACE_IN(eTraceNetAddress, << "setAddress" << text);
    // The old host is cleared first, so text that fails to parse leaves the address invalid
    // instead of keeping the previous host. The old port survives such a failure.
    moHost.clear();
    QStringList const parts = text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (parts.size() == 2) {
        bool ok = false;
        unsigned const port = parts[1].toUInt(&ok, 10);
        if (ok && port <= 0xFFFF) {
            moHost.setAddress(parts[0]);
            muiPort = port;
        }
    } else {
        moHost.setAddress(text);
    }
    bool const valid = isValid();
    QTRACE_OUT(eTraceNetAddress, << "setAddress" << *this << valid);
    return valid;
}

void NetAddress::setPort(unsigned int port)
{
    muiPort = port;
}

void NetAddress::setScopeId(QString const& scopeId)
{
    moHost.setScopeId(scopeId);
}

QString NetAddress::getScopeId() const
{
    return moHost.scopeId();
}

bool NetAddress::getAddress(sockaddr& address) const
{
    QTRACE_IN(eTraceNetAddress, << "getAddress" << *this);
    bool const fits = hasSocketAddress();
    // The cast loses nothing, because hasSocketAddress() has limited the port to 0xFFFF.
    if (fits)
        Platform::makeInet4Address(address, moHost.toIPv4Address(), static_cast<quint16>(muiPort));
    QTRACE_OUT(eTraceNetAddress, << "getAddress" << fits);
    return fits;
}

bool NetAddress::hasSocketAddress() const
{
    // A valid IPv6 address fails here, so isValid() does not imply that getAddress() works.
    return moHost.protocol() == QAbstractSocket::IPv4Protocol && muiPort <= 0xFFFF;
}

QString NetAddress::getHostString() const
{
    return moHost.toString();
}

// For a valid host and a port up to 65535, setAddress() can read this text back.
QString NetAddress::getAddressString() const
{
    return moHost.toString() + QLatin1Char(' ') + QString::number(muiPort);
}

QAbstractSocket::NetworkLayerProtocol NetAddress::protocol() const
{
    return moHost.protocol();
}

bool NetAddress::isValid() const
{
    // A cleared host has neither protocol. Qt's dual-protocol any-address has neither as well,
    // which is why suiteSpecial() replaces it with the IPv4 one.
    QAbstractSocket::NetworkLayerProtocol const p = moHost.protocol();
    return p == QAbstractSocket::IPv4Protocol || p == QAbstractSocket::IPv6Protocol;
}

bool NetAddress::operator==(NetAddress const& other) const
{
    return moHost == other.moHost;
}

bool NetAddress::operator==(QHostAddress::SpecialAddress address) const
{
    // Uses the same mapping as the constructor, so an address built from Any compares equal to
    // Any.
    return moHost == QHostAddress(suiteSpecial(address));
}

void NetAddress::trace(Trace& trace) const
{
    trace << "(" << moHost.toString() << muiPort << ")";
}

Trace& operator<<(Trace& trace, NetAddress const& address)
{
    address.trace(trace);
    return trace;
}

} // namespace Quarn
