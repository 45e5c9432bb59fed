/*
 * Makes a connected pair of loopback sockets within one thread and keeps the sending end as a
 * means of ending another thread's wait. Set-up connects the sender to a temporary listener,
 * stores it in mpoSender, then accepts until the peer turns out to be that sender, and hands the
 * accepted end to the caller. A wakeup writes one byte through mpoSender, so it returns false to
 * other threads until a set-up has stored a sender.
 */
#include "hub/hubwakeuppair.h"

#include "hub/hubmain.h"

#include "baselibrary/context.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/trace.h"

#include <QHostAddress>

using Quarn::TCPSocketData;

// The struct is copied but its strings are not: the character pointers must stay valid as long as
// the pair does.
HubWakeupPair::HubWakeupPair(Texts const& texts) : moTexts(texts), mbClosed(false) {}

boost::shared_ptr<TCPSocketData> HubWakeupPair::setup(Quarn::TCPSocketListen& listener, bool& setupFailed)
{
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(moLock);
        closed = mbClosed;
    }
    // Set before the first return, so that the early exits below need not touch it; it is cleared
    // at one place, once the sender has completed.
    setupFailed = true;
    if (closed) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << moTexts.refused);
        return boost::shared_ptr<TCPSocketData>();
    }
    if (!listener.isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid listen");
        return boost::shared_ptr<TCPSocketData>();
    }
    // The pair meets on a loopback port of its own, not on the thread's
    // listener: a client that connects to that listener while the pair is
    // made waits in its backlog for the select thread, instead of being
    // accepted here and closed.
    Quarn::NetAddress const local(QHostAddress::LocalHost, 0);
    Quarn::TCPSocketListen meeting(QStringLiteral("WakeupListen"), local, 1);
    if (!meeting.isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid listen for the wakeup pair");
        return boost::shared_ptr<TCPSocketData>();
    }
    // Port 0 above lets the system pick a free port, so the real number has to be read back from
    // the listener before the sender can aim at it.
    Quarn::NetAddress const remote(QHostAddress::LocalHost, meeting.localAddress().getPort());
    boost::shared_ptr<TCPSocketData> sender(
        new TCPSocketData(QString::fromLatin1(moTexts.senderName), remote, local));
    if (!sender->isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to connect to " << remote);
        return boost::shared_ptr<TCPSocketData>();
    }
    {
        // A close that came while the sender was being made must still
        // reach it: the flag is read again where close looks for the sender.
        std::lock_guard<std::mutex> lock(moLock);
        if (mbClosed) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << moTexts.refused);
            sender->close();
            return boost::shared_ptr<TCPSocketData>();
        }
        mpoSender = sender;
    }
    quint64 const deadline = Quarn::Context::systemTime() + SETUP_MS;
    for (;;) {
        // The deadline is tested before the subtraction below because the values are unsigned and
        // would wrap. A stray connection taken after 1200 ms leaves the next accept 3800 of the
        // 5000 ms.
        quint64 const now = Quarn::Context::systemTime();
        if (now >= deadline) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << moTexts.timedOut);
            return boost::shared_ptr<TCPSocketData>();
        }
        boost::shared_ptr<TCPSocketData> accepted =
            meeting.accept(QString::fromLatin1(moTexts.receiverName), static_cast<long long>(deadline - now));
        if (!accepted) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << moTexts.acceptFailed << remote);
            continue;
        }
        // Other local programs can reach the meeting port too. They share the loopback address, so
        // it is the port that tells the sender from a stranger; a stranger is dropped and the wait
        // goes on.
        if (!(accepted->remoteAddress() == sender->localAddress()) ||
            accepted->remoteAddress().getPort() != sender->localAddress().getPort()) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Got connection from" << accepted->remoteAddress() << "not"
                                                    << sender->localAddress() << "to" << remote);
            continue;
        }
        if (sender->complete(SETUP_MS)) {
            setupFailed = false;
            return accepted;
        }
        sender->disable(Quarn::eTCPErrorDisabled);
        {
            std::lock_guard<std::mutex> lock(moLock);
            mpoSender.reset();
        }
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to complete to" << remote);
        return boost::shared_ptr<TCPSocketData>();
    }
}

bool HubWakeupPair::wakeup()
{
    if (Quarn::Context::current() != nullptr && Quarn::Context::address().id() == moTexts.selectThreadId &&
        isHubThreadAddress(Quarn::Context::address().binary())) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << moTexts.noNeed);
        return true;
    }
    std::lock_guard<std::mutex> lock(moLock);
    if (!mpoSender)
        return false;
    char const byte = 0;
    if (mpoSender->send(&byte, 1) == 1)
        return true;
    // A full send buffer counts as success: bytes not yet read are already there to end the wait,
    // so one more would add nothing.
    Quarn::TCPError const error = mpoSender->lastError();
    if (error == Quarn::eTCPErrorNone || error == Quarn::eTCPErrorWouldBlock)
        return true;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Unexpected error sending wakeup" << Quarn::tcpErrorText(error));
    return false;
}

void HubWakeupPair::close()
{
    std::lock_guard<std::mutex> lock(moLock);
    mbClosed = true;
    if (mpoSender)
        mpoSender->close();
}
