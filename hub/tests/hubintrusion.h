#ifndef HUB_TESTS_HUBINTRUSION_H
#define HUB_TESTS_HUBINTRUSION_H

// The packets with which the hub tests play an intruder: any local user who
// connects to the hub's loopback port without the hub's secret, or any host
// that reaches its port for other hubs before proving the suite key. They are
// laid out byte by byte, as such a user would write them.

#include "baselibrary/extent.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketblock.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QString>

namespace HubIntrusion {

// What an inflating packet's block expands to: a body of 64 MiB.
unsigned const INFLATED_BYTES = 64u * 1024 * 1024;

inline QByteArray le32(unsigned value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A message packet with the given destination and source in their text form
// ("3/1" is the hub manager as an attaching process names it; an empty
// source is the one of a process that has not attached) and an already
// encoded payload.
inline QByteArray messagePacket(unsigned magic, QByteArray const& destination, QByteArray const& source,
                                QString const& name, QByteArray const& payload)
{
    QByteArray rest = destination + '\0' + source + '\0' + '\0' + name.toUtf8() + '\0' + '\0' + payload;
    return le32(magic) + le32(static_cast<unsigned>(rest.size()) + 8) + rest;
}

// A message for the hub manager from a link that has not attached.
inline QByteArray unattached(QString const& name, Quarn::XmlList const& body = Quarn::XmlList())
{
    return messagePacket(Quarn::IpcPacket::MAGIC_MSG, "3/1", QByteArray(), name, body.toBinary());
}

// The body the intruder gives a message of that name: a create request for a
// program of the hub's table under a name of its choosing, debug tracing for
// everyone, nothing for the rest.
inline Quarn::XmlList intruderBody(QString const& name, QString const& program)
{
    Quarn::XmlList body;
    body.clear();
    if (name == QLatin1String("HubMgrCreateProcessRequest")) {
        body.set(QStringLiteral("Program"), program, Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("Name"), QStringLiteral("Intruder"), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("Group"), QStringLiteral("Intruder"), Quarn::XmlList::eSetModify);
    } else if (name == QLatin1String("HubMgrGlobalTraceLevelPost")) {
        body.set(QStringLiteral("Value"), QStringLiteral("TraceDebug"), Quarn::XmlList::eSetModify);
    }
    return body;
}

// A packet of about 64 KB whose compressed block inflates to 64 MiB, sent to
// `destination` ("1/3/<machine>" is another hub's multiplexer) from
// `source`.
inline QByteArray inflating(QByteArray const& destination, QByteArray const& source, QString const& name)
{
    QByteArray const zeros(static_cast<qsizetype>(INFLATED_BYTES), '\0');
    QByteArray block;
    Quarn::IpcPacketBlock::compress(Quarn::Extent(zeros), block);
    return messagePacket(Quarn::IpcPacket::MAGIC_MSG_COMPRESSED, destination, source, name, block);
}

} // namespace HubIntrusion

#endif
