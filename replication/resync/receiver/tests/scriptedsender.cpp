// A sender that speaks the handshake of resyncemitter and then writes the
// frames of one scripted case over the real data channels, so that the
// receiver's checks of what a sender sends are met by a real peer. The hub
// of the tests starts it under the name "resyncemitter"; the case is the
// first word of "scripted-sender.cfg" in the home directory.

#include "replication/resync/fileio.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/resyncchannel.h"
#include "replication/resync/resyncrecord.h"

#include "baselibrary/authorization.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QFile>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cstring>

#include <unistd.h>

using Quarn::Msg;
using Quarn::XmlList;

namespace {

struct Done : Quarn::MsgCondition {};

Msg awaitFromParent(QString const& name)
{
    return Msg::wait(name, Quarn::Context::parentAddress(), 60);
}

void put32(char* at, quint32 value)
{
    std::memcpy(at, &value, 4);
}

void put64(char* at, quint64 value)
{
    std::memcpy(at, &value, 8);
}

// A raw frame: marker words, number, length and the body as given.
void rawFrame(ResyncChannel& channel, quint32 low, quint32 high, quint64 number, quint32 length,
              QByteArray const& body)
{
    char header[20];
    put32(header, low);
    put32(header + 4, high);
    put64(header + 8, number);
    put32(header + 16, length);
    channel.send(header, 20);
    if (!body.isEmpty())
        channel.send(body.constData(), static_cast<unsigned>(body.size()));
    channel.flush();
}

// Writes the pid file, then waits until the test has spoken to the
// receiver and left the "go" file.
void handOver()
{
    QString const home = Quarn::FixedPath::home();
    QFile pid(home + QStringLiteral("/scripted-sender.pid"));
    if (pid.open(QIODevice::WriteOnly))
        pid.write(QByteArray::number(static_cast<qint64>(::getpid())));
    pid.close();
    for (int i = 0; i < 3000 && !QFile::exists(home + QStringLiteral("/scripted-sender.go")); ++i) {
        Msg::wait(0);
        ::usleep(10000);
    }
}

void script(QString const& kind, QString const& root, ResyncChannel& out)
{
    quint32 const low = 0xDAEDBEEFu;
    quint32 const high = 0xDEADFEEBu;
    QByteArray typeOnly(4, '\0');
    put32(typeOnly.data(), 80);
    if (kind == QStringLiteral("marker")) {
        rawFrame(out, low, 0x12345678u, 1, 4, typeOnly);
        return;
    }
    if (kind == QStringLiteral("number")) {
        rawFrame(out, low, high, 2, 4, typeOnly);
        return;
    }
    if (kind == QStringLiteral("short")) {
        rawFrame(out, low, high, 1, 3, typeOnly.left(3));
        return;
    }
    if (kind == QStringLiteral("oversized")) {
        rawFrame(out, low, high, 1, 0xFFFFFFF0u, QByteArray());
        return;
    }
    if (kind == QStringLiteral("type")) {
        QByteArray body(4, '\0');
        put32(body.data(), 90);
        rawFrame(out, low, high, 1, 4, body);
        return;
    }
    if (kind == QStringLiteral("status")) {
        handOver();
        XmlList status;
        status.set(QStringLiteral("Status"), 5u, XmlList::eSetModify);
        Msg(Quarn::Context::parentAddress(), QStringLiteral("ResyncStatusPost"), status).send(true);
        return;
    }
    ResyncRecordWriter writer(out);
    writer.sendType(ResyncRecord::ePartialPathList, false);
    writer.sendType(ResyncRecord::eEnd, false);
    writer.sendType(ResyncRecord::eDirectoryHashList, false);
    {
        Quarn::PackBuffer& record = writer.start(ResyncRecord::eDirectoryHashEntry);
        record.append(static_cast<unsigned long long>(3));
        record.append(kind == QStringLiteral("hashpath") ? root + QStringLiteral("/../outside") : root);
        writer.send();
    }
    writer.sendType(ResyncRecord::eEnd, true);
    if (kind == QStringLiteral("hashpath"))
        return;
    DirEntry file;
    file.muiType = ResyncRecord::eFile;
    file.muiObjectType = 1;
    file.muiParentId = 3;
    file.muiId = 10;
    file.moLink.muiDataSize = 2 * 1048576;
    file.moLink.muiLinkCount = 1;
    file.msPath = kind == QStringLiteral("dotdot") ? QStringLiteral("../x")
                  : kind == QStringLiteral("slash") ? QStringLiteral("a/b")
                                                     : QStringLiteral("f");
    if (kind == QStringLiteral("influx") || kind == QStringLiteral("linkfail")) {
        if (kind == QStringLiteral("linkfail")) {
            // A group whose first link is missing on the target: the link
            // asked for cannot be made.
            LinkData::Group group;
            group.moInfo.muiVolumeSerial = 1;
            group.moInfo.muiFileIndex = 2;
            group.moInfo.muiLinkCount = 2;
            for (char const* name : {"a", "b"}) {
                LinkData::LinkPathPtr const path(new LinkPath);
                path->muiParentId = 3;
                path->msName = QString::fromLatin1(name);
                group.mtPaths.append(path);
            }
            writer.sendType(ResyncRecord::eLinkDataList, false);
            LinkData::write(writer.start(ResyncRecord::eLinkData), group);
            writer.send();
            writer.sendType(ResyncRecord::eEnd, true);
            file.msPath = QStringLiteral("b");
            file.moLink.muiVolumeSerial = 1;
            file.moLink.muiFileIndex = 2;
            file.moLink.muiLinkCount = 2;
            file.muiDecision = eResyncLink;
        } else {
            file.muiDecision = eResyncSendAll;
        }
        writer.sendType(ResyncRecord::eRequestedFiles, false);
        ResyncRecordWriter::packFileDetails(writer.start(ResyncRecord::eFileDetails), file);
        writer.send();
        if (kind == QStringLiteral("influx")) {
            StreamHeader header;
            header.msLogicalName = QStringLiteral("Data");
            header.muiId = 1;
            header.muiSize = 5;
            header.pack(writer.start(ResyncRecord::eStreamHeader));
            writer.send();
            Quarn::PackBuffer& chunk = writer.start(ResyncRecord::eStreamData);
            chunk.append(static_cast<unsigned long long>(0));
            chunk.append(static_cast<unsigned long long>(5));
            writer.send();
            out.send("zeros", 5);
            writer.start(ResyncRecord::eStreamEnd).append(false);
            writer.send();
        }
        Quarn::PackBuffer& end = writer.start(ResyncRecord::eEntryDataEnd);
        end.append(false);
        end.append(kind == QStringLiteral("influx"));
        writer.send();
        writer.sendType(ResyncRecord::eEnd, false);
        ResyncEndOfData bounds;
        bounds.muiEndSequence = 9;
        bounds.muiStartSequence = 8;
        bounds.pack(writer.start(ResyncRecord::eEndOfData));
        writer.send(true);
        return;
    }
    if (kind == QStringLiteral("dotdot") || kind == QStringLiteral("slash")) {
        writer.sendType(ResyncRecord::eFileSummaries, false);
        ResyncRecordWriter::packEntry(writer.start(ResyncRecord::eFile), file, false);
        writer.send();
        writer.sendType(ResyncRecord::eEnd, true);
        return;
    }
    // A requested file whose one chunk is larger than 1 MiB: its first
    // buffer is shorter than its header, or carries more than the chunk.
    writer.sendType(ResyncRecord::eRequestedFiles, false);
    file.muiDecision = eResyncSendAll;
    ResyncRecordWriter::packFileDetails(writer.start(ResyncRecord::eFileDetails), file);
    writer.send();
    StreamHeader header;
    header.msLogicalName = QStringLiteral("Data");
    header.muiId = 1;
    header.muiSize = 2 * 1048576;
    header.pack(writer.start(ResyncRecord::eStreamHeader));
    writer.send();
    Quarn::PackBuffer& chunk = writer.start(ResyncRecord::eStreamData);
    chunk.append(static_cast<unsigned long long>(0));
    chunk.append(static_cast<unsigned long long>(1048577));
    writer.send(true);
    void* data = nullptr;
    unsigned size = 0;
    if (out.channel().getSendBufferPolled(data, size) != Quarn::Datachannel::eOk)
        return;
    char* const buffer = static_cast<char*>(data);
    if (kind == QStringLiteral("stall")) {
        // One buffer of the chunk, then nothing: the test stops this side.
        unsigned const n = std::min<unsigned>(size - 16, 65536);
        put64(buffer, 0);
        put32(buffer + 8, n);
        put32(buffer + 12, 0);
        std::memset(buffer + 16, 's', n);
        out.channel().sendBufferPolled(n + 16);
        out.flush();
        QFile pid(Quarn::FixedPath::home() + QStringLiteral("/scripted-sender.pid"));
        if (pid.open(QIODevice::WriteOnly))
            pid.write(QByteArray::number(static_cast<qint64>(::getpid())));
        pid.close();
        return;
    }
    if (kind == QStringLiteral("bufshort")) {
        std::memset(buffer, 0, 10);
        out.channel().sendBufferPolled(10);
    } else {
        // 1 048 577 bytes are due; the last buffer carries more than that.
        quint64 remaining = 1048577;
        quint64 offset = 0;
        for (;;) {
            unsigned const room = size - 16;
            bool const last = remaining < room;
            unsigned const n = last ? static_cast<unsigned>(std::min<quint64>(room, remaining + 4096)) : room;
            char* const at = static_cast<char*>(data);
            put64(at, offset);
            put32(at + 8, n);
            put32(at + 12, 0);
            std::memset(at + 16, 'x', n);
            if (out.channel().sendBufferPolled(n + 16) != Quarn::Datachannel::eOk || last)
                break;
            remaining -= n;
            offset += n;
            if (out.channel().getSendBufferPolled(data, size) != Quarn::Datachannel::eOk)
                break;
        }
    }
    out.flush();
}

void body()
{
    Quarn::ChildManager manager;
    manager.initialize(Quarn::ChildManager::CMStarting, Quarn::ChildManager::eDoNotHonorHubShutdown);
    manager.contextReady();
    QFile file(Quarn::FixedPath::home() + QStringLiteral("/scripted-sender.cfg"));
    QString kind;
    QString root;
    if (file.open(QIODevice::ReadOnly)) {
        QStringList const words = QString::fromUtf8(file.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        kind = words.value(0).trimmed();
        root = words.value(1).trimmed();
    }
    XmlList active;
    active.set(QStringLiteral("RuleSetId"), 1u, XmlList::eSetModify);
    active.set(QStringLiteral("Version"), 14u, XmlList::eSetModify);
    Msg(Quarn::Context::parentAddress(), QStringLiteral("ResyncPrivateActiveRuleSetPost"), active).send(true);
    Msg const request = awaitFromParent(QStringLiteral("ResyncPrivateRequest"));
    if (!request.isValid())
        return;
    if (kind == QStringLiteral("slowreply")) {
        handOver();
        kind = QStringLiteral("influx");
    }
    boost::shared_ptr<Quarn::MsgCondition> const done(new Done);
    Quarn::Datachannel receive(done, request.get(QStringLiteral("SendChannelDetails"), XmlList()),
                               Quarn::Authorization());
    XmlList reply;
    reply.set(QStringLiteral("SendChannelDetails"),
              Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, request.source(),
                                              Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                              Quarn::Datachannel::eCompressionDefault),
              XmlList::eSetModify);
    reply.set(QStringLiteral("ReceiveChannelDetails"), receive.receiveDetails(), XmlList::eSetModify);
    Msg(Quarn::Context::parentAddress(), QStringLiteral("ResyncPrivateReply"), reply).send(true);
    Msg const channel = awaitFromParent(QStringLiteral("ResyncPrivateReceiveChannelPost"));
    if (!channel.isValid())
        return;
    Quarn::Datachannel send(done, channel.get(QStringLiteral("Details"), XmlList()), Quarn::Authorization());
    XmlList complete;
    complete.set(QStringLiteral("Success"), true, XmlList::eSetModify);
    Msg(Quarn::Context::parentAddress(), QStringLiteral("ResyncSnapshotCompletePost"), complete).send(true);
    ResyncChannel out(send);
    ResyncChannel in(receive);
    try {
        script(kind, root, out);
    } catch (ResyncAbort const&) {
    }
    // Until the receiver has gone or asks this side to stop.
    XmlList watch;
    watch.set(QStringLiteral("Address"), Quarn::Context::parentAddress().toXml(), XmlList::eSetModify);
    Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watch)
        .send(true);
    Msg::wait(QStringList{QStringLiteral("ChildMgrShutdownPost"), QStringLiteral("HubRtrProcessExitedPost")}, 60);
    send.close();
    receive.close();
    manager.release();
}

} // namespace

int main()
{
    Quarn::Context::run(&body, Quarn::Context::eContextAttached,
                        Quarn::Context::eNotifyReady | Quarn::Context::eIdentityFromEnvironment,
                        QStringLiteral("resyncemitter"));
    return 0;
}
