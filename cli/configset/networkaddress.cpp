#include "cli/configset/networkaddress.h"

#include "baselibrary/trace.h"

#include <QRegularExpression>
#include <QStringList>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

quint32 const ALL_ONES = 0xFFFFFFFFu;
unsigned const MAXIMUM_PORT = 65535;

// A dotted IPv4 host address; false for anything else.
bool readHost(QString const& text, quint32& value)
{
    QHostAddress host;
    if (text.isEmpty() || !host.setAddress(text) || host.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    value = host.toIPv4Address();
    return true;
}

} // namespace

NetworkAddress::NetworkAddress() : mbValid(false), muiAddress(0), muiMask(0) {}

NetworkAddress::NetworkAddress(QString const& text) : mbValid(false), muiAddress(0), muiMask(0)
{
    parse(text);
}

NetworkAddress::NetworkAddress(quint32 address, quint32 mask)
    : mbValid(mask != 0), muiAddress(address), muiMask(mask)
{
}

NetworkAddress::NetworkAddress(QHostAddress const& address, QHostAddress const& mask)
    : mbValid(!address.isNull() && !mask.isNull()), muiAddress(address.toIPv4Address()), muiMask(mask.toIPv4Address())
{
}

bool NetworkAddress::splitSuffix(QString const& text, QString& address, QString& suffix)
{
    QString const trimmed = text.trimmed();
    suffix.clear();
    qsizetype const blank = trimmed.indexOf(QRegularExpression(QStringLiteral("\\s")));
    if (blank < 0) {
        address = trimmed;
        return true;
    }
    address = trimmed.left(blank);
    QString const rest = trimmed.mid(blank).trimmed();
    bool number = false;
    unsigned const port = rest.toUInt(&number);
    if (!number || port == 0 || port > MAXIMUM_PORT || rest.contains(QLatin1Char('+')))
        return false;
    suffix = QLatin1Char(' ') + QString::number(port);
    return true;
}

void NetworkAddress::parse(QString const& text)
{
    QString part;
    QString suffix;
    bool const split = splitSuffix(text, part, suffix);
    static QRegularExpression const allowed(QStringLiteral("^[0-9.:]+$"));
    if (!split || part.isEmpty() || !allowed.match(part).hasMatch()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Empty/invalid network address:" << text);
        return;
    }
    msSuffix = suffix;
    qsizetype const colon = part.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        quint32 address = 0;
        quint32 mask = 0;
        if (readHost(part.left(colon), address) && readHost(part.mid(colon + 1), mask)) {
            muiAddress = address;
            muiMask = mask;
            mbValid = true;
        }
        return;
    }
    qsizetype const dots = part.count(QLatin1Char('.'));
    if (dots == 3) {
        quint32 address = 0;
        if (readHost(part, address)) {
            muiAddress = address;
            muiMask = ALL_ONES;
            mbValid = true;
        }
        return;
    }
    if (dots > 3)
        return;
    // A prefix of one to three octets; an octet above 255 would run into its
    // neighbour and name another network, so it makes the text invalid.
    quint32 address = 0;
    quint32 mask = 0;
    for (QString const& component : part.split(QLatin1Char('.'))) {
        unsigned value = 0;
        if (!component.isEmpty()) {
            bool number = false;
            value = component.toUInt(&number);
            if (!number || value > 255)
                return;
        }
        address = address * 256 + value;
        mask = mask * 256 + 255;
    }
    for (qsizetype missing = 3 - dots; missing > 0; --missing) {
        address <<= 8;
        mask <<= 8;
    }
    muiAddress = address;
    muiMask = mask;
    mbValid = true;
}

bool NetworkAddress::contains(QHostAddress const& host) const
{
    return (muiMask & muiAddress) == (muiMask & host.toIPv4Address());
}

bool NetworkAddress::contains(QString const& text) const
{
    QString part;
    QString suffix;
    splitSuffix(text, part, suffix);
    return contains(QHostAddress(part));
}

bool NetworkAddress::overlaps(NetworkAddress const& other) const
{
    return (muiMask & muiAddress) == (muiMask & other.muiAddress) ||
           (other.muiMask & muiAddress) == (other.muiMask & other.muiAddress);
}

int NetworkAddress::matchingOctets(NetworkAddress const& other) const
{
    quint32 const x = muiAddress ^ other.muiAddress;
    if ((x & 0xFFFFFF00u) == 0)
        return 3;
    if ((x & 0xFFFF0000u) == 0)
        return 2;
    return (x & 0xFF000000u) == 0 ? 1 : 0;
}

int NetworkAddress::matchingOctets(QString const& text) const
{
    return matchingOctets(NetworkAddress(text));
}

bool NetworkAddress::operator==(NetworkAddress const& other) const
{
    return mbValid == other.mbValid && muiAddress == other.muiAddress && muiMask == other.muiMask;
}

QString NetworkAddress::dotted(quint32 value)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value >> 24)
        .arg((value >> 16) & 0xFF)
        .arg((value >> 8) & 0xFF)
        .arg(value & 0xFF);
}

QString NetworkAddress::toString() const
{
    return dotted(muiAddress);
}

QString NetworkAddress::toNetString() const
{
    return dotted(muiAddress) + QLatin1Char(':') + dotted(muiMask);
}

QString NetworkAddress::toAddressText() const
{
    return dotted(muiAddress) + msSuffix;
}

QList<NetworkAddress> NetworkAddress::addressListFromXml(XmlList const& list)
{
    QList<NetworkAddress> result;
    QString const name = QStringLiteral("Address");
    for (XmlListIterator it = list.first(name); !it.isNull(); it.next(name)) {
        if (it.type() != XmlList::eTypeString)
            continue;
        NetworkAddress const value(it.getString());
        if (value.isValid())
            result.append(value);
    }
    return result;
}

QString NetworkAddress::addressListText(QList<NetworkAddress> const& list)
{
    QString text;
    for (NetworkAddress const& entry : list)
        text += entry.toNetString();
    return text;
}
