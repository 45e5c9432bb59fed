#include "hub/hubmpxinstall.h"

#include "baselibrary/trace.h"

using Quarn::TCPSocketSelect;

HubMpxDelivery::HubMpxDelivery(QList<Quarn::NetAddress> const& addresses, Quarn::Msg const& message,
                               char const* checkText, char const* timeoutText)
    : moMessage(message), mpcCheckText(checkText), mpcTimeoutText(timeoutText), mbFirstPass(true), mbSent(false)
{
    setConnectList(addresses);
}

bool HubMpxDelivery::sendMessage(TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (!add(master, PacketPointer(new Quarn::MsgPacket(moMessage, 0))))
        return false;
    // Written whole at once: the far side's close is now the normal end.
    if (sendQueueSize() == 0) {
        shutdown(Quarn::eTCPShutdownSend, master, result);
        mbSent = true;
    }
    return true;
}

void HubMpxDelivery::sendOrMoveOn(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    while (!sendMessage(master, result)) {
        close(master, result);
        if (!nextAddress(now, master))
            return;
    }
}

void HubMpxDelivery::retry(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    close(master, result);
    if (nextAddress(now, master))
        sendOrMoveOn(now, master, result);
}

long long HubMpxDelivery::check(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << mpcCheckText);
    if (mbFirstPass) {
        mbFirstPass = false;
        if (firstAddress(now, master))
            sendOrMoveOn(now, master, result);
    } else if (mbSent) {
        bool gotPacket = false;
        if (timeLeft(now) == 0 || !checkReceive(gotPacket, master, result)) {
            close(master, result);
        } else if (gotPacket) {
            // A hub closes after taking the post; whatever answers instead
            // is not one.
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Other end is sending messages when it should not");
            mbSent = false;
            retry(now, master, result);
        }
    } else if (addressAvailable() && !closed()) {
        bool ready = true;
        if (!socket()->connected()) {
            bool failed = false;
            ready = checkConnect(failed, now, master);
            if (failed)
                retry(now, master, result);
        }
        if (ready) {
            bool gotPacket = false;
            bool drained = false;
            if (timeLeft(now) == 0) {
                QTRACE(Quarn::eTraceHub, TraceNormal, << mpcTimeoutText);
                retry(now, master, result);
            } else if (!checkReceive(gotPacket, master, result)) {
                retry(now, master, result);
            } else if (gotPacket) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Other end is sending messages when it should not");
                retry(now, master, result);
            } else if (!checkSend(drained, master, result)) {
                retry(now, master, result);
            } else if (drained) {
                shutdown(Quarn::eTCPShutdownSend, master, result);
                mbSent = true;
            }
        }
    }
    if (closed())
        setDeadline(NEVER);
    return waitLeft(now);
}

HubMpxInstall::HubMpxInstall(QList<Quarn::NetAddress> const& addresses, Quarn::Msg const& message)
    : HubMpxDelivery(addresses, message, "IN:check Install", "Timeout waiting to complete install request")
{
}

HubMpxProbe::HubMpxProbe(QList<Quarn::NetAddress> const& addresses, Quarn::Msg const& message)
    : HubMpxDelivery(addresses, message, "IN:check Probe", "Timeout waiting to complete probe request")
{
}
