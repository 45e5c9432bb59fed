/*
 * Moves a packet through a connection in as many steps as the socket demands. setSocket() ties the
 * sender to a connection, set() makes a packet current, and send() is repeated while it returns
 * eIpcResultAgain. mbValid gates the writing: once a write fails it stays false, and send()
 * returns eIpcResultClosed, until setSocket() or an assignment replaces it.
 */
#include "baselibrary/ipcpacketsend.h"

#include "baselibrary/trace.h"

namespace Quarn {

IpcPacketSend::IpcPacketSend() : mbValid(false), meLastResult(eIpcResultOk) {}

IpcPacketSend::IpcPacketSend(boost::shared_ptr<TCPSocketData> const& socket) : IpcPacketSend()
{
    setSocket(socket);
}

IpcPacketSend::IpcPacketSend(IpcPacketSend const& other) : IpcPacketSend()
{
    *this = other;
}

IpcPacketSend& IpcPacketSend::operator=(IpcPacketSend const& other)
{
    if (this != &other) {
        mbValid = other.mbValid;
        mpoSocket = other.mpoSocket;
        mpoPacket = other.mpoPacket;
        moPacketExtent = other.moPacketExtent;
        // The offset is passed on explicitly so that the copy goes on at the byte the source has
        // reached.
        moPacketExtent.offset(other.moPacketExtent.offset());
        meLastResult = other.meLastResult;
    }
    return *this;
}

IpcPacketSend::~IpcPacketSend() {}

bool IpcPacketSend::setSocket(boost::shared_ptr<TCPSocketData> const& socket)
{
    QTRACE_IN(eTraceMsg, << "setSocket");
    // The rest of a half-written packet would mean nothing on another connection, so it is dropped
    // even when the new socket is null or unusable.
    mpoPacket.reset();
    moPacketExtent = Extent();
    mpoSocket = socket;
    mbValid = socket && socket->isValid();
    QTRACE_OUT(eTraceMsg, << "setSocket" << mbValid);
    return mbValid;
}

bool IpcPacketSend::set(boost::shared_ptr<IpcPacket> const& packet)
{
    if (mpoPacket) {
        QTRACE(eTraceMsg, TraceAlways, << "Already sending a packet");
        return false;
    }
    if (!packet || !*packet) {
        QTRACE(eTraceMsg, TraceAlways, << "No packet provided");
        return false;
    }
    mpoPacket = packet;
    // The extent describes the packet's own bytes, so mpoPacket must stay set while it is in use.
    moPacketExtent = packet->buffer();
    return true;
}

IpcResult IpcPacketSend::send()
{
    QTRACE_IN(eTraceMsg, << "send");
    meLastResult = eIpcResultOk;
    if (!mbValid || !mpoSocket) {
        QTRACE(eTraceMsg, TraceAlways, << "Attempt to send on a failed connection");
        meLastResult = eIpcResultClosed;
    } else if (!mpoPacket) {
        QTRACE(eTraceMsg, TraceAlways, << "Attempt to send a message when none is pending");
        meLastResult = eIpcResultPending;
    } else {
        while (mbValid && moPacketExtent.available() != 0) {
            // With 100 bytes left and 60 taken, the loop tries the other 40 at once; if that
            // returns 0 with eTCPErrorWouldBlock, the next send() starts at byte 60.
            unsigned int const sent = mpoSocket->send(moPacketExtent.at(), moPacketExtent.available());
            if (sent != 0) {
                moPacketExtent.used(sent);
                continue;
            }
            TCPError const error = mpoSocket->lastError();
            if (error == eTCPErrorWouldBlock || error == eTCPErrorInterrupted || error == eTCPErrorResource ||
                error == eTCPErrorNoBuffers) {
                meLastResult = eIpcResultAgain;
                break;
            }
            if (error == eTCPErrorClosed)
                QTRACE(eTraceMsg, TraceAlways, << "Socket has closed");
            else
                QTRACE(eTraceMsg, TraceAlways, << "Error writing socket" << error);
            mbValid = false;
            meLastResult = eIpcResultClosed;
        }
        if (mbValid && moPacketExtent.available() == 0) {
            // transmitted() needs the packet, so it comes before the reset, which may drop the
            // last reference.
            mpoPacket->transmitted();
            mpoPacket.reset();
            moPacketExtent = Extent();
        }
    }
    QTRACE_OUT(eTraceMsg, << "send" << meLastResult);
    return meLastResult;
}

} // namespace Quarn
