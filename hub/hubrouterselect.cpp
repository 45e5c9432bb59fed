#include "hub/hubrouterselect.h"

#include "hub/hubmain.h"
#include "hub/hubrouterconnection.h"
#include "hub/hubroutercontext.h"
#include "hub/hubservice.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/trace.h"

#include <QHostAddress>

#include <algorithm>
#include <chrono>
#include <list>

using Quarn::TCPSocketSelect;

namespace {

unsigned const WAKEUP_READ = 128;

// How long a wait after a pass that found traffic polls before it sleeps. A
// request routed to a context is usually answered within this time, and a
// context sends its next request as soon as it has the reply: polling
// catches both without a sleep and a wake-up of this thread, which cost more
// than the polls. An idle hub sleeps after one such period.
std::chrono::microseconds const SPIN_PERIOD(100);

// Waits like TCPSocketSelect::wait on a copy of master, polling without a
// time-out for SPIN_PERIOD before the wait that may sleep.
Quarn::TCPError spinThenWait(TCPSocketSelect const& master, TCPSocketSelect& result, long long timeout)
{
    auto const end = std::chrono::steady_clock::now() + SPIN_PERIOD;
    do {
        master.clone(result);
        Quarn::TCPError const error = result.wait(0);
        if (error != Quarn::eTCPErrorTimeout)
            return error;
    } while (std::chrono::steady_clock::now() < end);
    master.clone(result);
    return result.wait(timeout);
}

Quarn::Msg post(Quarn::MsgAddress const& destination, QString const& name)
{
    return Quarn::Msg(Quarn::Authorization(), hubRouterSelectAddress(), destination, name, Quarn::XmlList());
}

// The links of one user that have not attached.
template <typename Links> unsigned unattachedOf(Links const& links, QByteArray const& identity)
{
    unsigned count = 0;
    for (auto const& link : links) {
        if (link->identity() == identity && !link->closed() && !link->attached())
            ++count;
    }
    return count;
}

} // namespace

HubRouterSelect::HubRouterSelect(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name), muiLastId(FIRST_ID_BEFORE)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Contruct a HUBRouterSelect");
}

void HubRouterSelect::loop()
{
    using Connection = boost::shared_ptr<HubRouterConnection>;
    process()->setState(HubManagerProcess::eStateRunning);
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    Quarn::NetAddress const listenAddress(QHostAddress::LocalHost, hubRouterPort());
    Quarn::TCPSocketListen listener(QStringLiteral("RouterListen"), listenAddress, LISTEN_BACKLOG);
    boost::shared_ptr<Quarn::TCPSocketData> wake;
    if (router)
        wake = router->wakupSetup(listener);
    std::list<Connection> links;
    if (!listener.isValid()) {
        reportListenFailure(QStringLiteral("the local port; QUARN_HUB_PORT chooses another"), listenAddress,
                            Quarn::tcpErrorText(listener.lastError()));
    } else if (!wake) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to setup wakeup sockets on" << listenAddress);
    } else {
        moMaster.set(listener.socket(), TCPSocketSelect::eSelectRead);
        moMaster.set(*wake, TCPSocketSelect::eSelectRead);
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Listening on" << listener.localAddress());
        queueToManager(post(hubManagerAddress(), QStringLiteral("HubRouterReadyPost")), 0);
        setHubListenerPort(listener.localAddress().getPort());
        long long timeout = -1;
        bool running = true;
        bool skippedWait = false;
        bool busy = false;
        bool listening = true;
        while (running) {
            if (!listening && listener.restLeft() == 0) {
                moMaster.set(listener.socket(), TCPSocketSelect::eSelectRead);
                listening = true;
            }
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Wait" << timeout);
            TCPSocketSelect* ready = &moResult;
            Quarn::TCPError error = Quarn::eTCPErrorTimeout;
            // A pass that asked for another at once (a packet routed to a
            // link checked earlier in the pass) is served without a wait;
            // the one after it waits again, so no link waits for long.
            // After a wait that a socket or the wake-up pair ended, rather
            // than its time-out, the next wait polls before it sleeps.
            if (timeout == 0 && !skippedWait) {
                skippedWait = true;
            } else {
                skippedWait = false;
                if (busy && timeout != 0) {
                    error = spinThenWait(moMaster, moResult, timeout);
                } else {
                    moMaster.clone(moResult);
                    error = moResult.wait(timeout);
                }
                busy = error == Quarn::eTCPErrorNone;
            }
            timeout = -1;
            if (error == Quarn::eTCPErrorTimeout) {
                ready = nullptr;
            } else if (error == Quarn::eTCPErrorInterrupted) {
                QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait has been interrupted");
                continue;
            } else if (error != Quarn::eTCPErrorNone) {
                moMaster.debug(TraceAlways, QStringLiteral("HubRouterSelect moSelect"));
                moResult.debug(TraceAlways, QStringLiteral("HubRouterSelect moClone"));
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Unexpected return from select wait");
                break;
            }
            quint64 const now = Quarn::Context::systemTime();
            char bytes[WAKEUP_READ];
            // The wake-up socket is read only when the wait found it
            // readable: bytes left in it make the next wait return at once.
            if (ready != nullptr && ready->isSet(*wake, TCPSocketSelect::eSelectRead) &&
                wake->recv(bytes, sizeof bytes) == 0) {
                Quarn::TCPError const wakeError = wake->lastError();
                if (wakeError == Quarn::eTCPErrorClosed) {
                    QTRACE(Quarn::eTraceHub, TraceAlways, << "Wakup socket has closed, time to exit");
                    break;
                }
                if (wakeError != Quarn::eTCPErrorNone && wakeError != Quarn::eTCPErrorWouldBlock &&
                    wakeError != Quarn::eTCPErrorInterrupted) {
                    QTRACE(Quarn::eTraceHub, TraceAlways, << "Unexpected error reading wakup socket" << wakeError);
                    break;
                }
            }
            if (ready != nullptr && ready->isSet(listener.socket(), TCPSocketSelect::eSelectRead)) {
                QTRACE(Quarn::eTraceHub, TraceNormal, << "check for connect request");
                for (;;) {
                    boost::shared_ptr<Quarn::TCPSocketData> const socket =
                        listener.accept(QStringLiteral("RouteConn ") + QString::number(muiLastId), 0);
                    if (!socket)
                        break;
                    if (!(socket->remoteAddress() == QHostAddress::LocalHost)) {
                        QTRACE(Quarn::eTraceHub, TraceDebug, << "Connection is not from the local machine"
                                                               << socket->remoteAddress());
                        continue;
                    }
                    ++muiLastId;
                    Connection const link(new HubRouterConnection(socket, muiLastId));
                    // Closed with the link when it goes out of scope here.
                    if (unattachedOf(links, link->identity()) >= UNATTACHED_PER_USER) {
                        if (mulRefused++ % 1000 == 0)
                            QTRACE(Quarn::eTraceHub, TraceAlways,
                                   << "Closed a new connection of" << link->identity().constData() << "which holds"
                                   << UNATTACHED_PER_USER << "that have not attached;" << mulRefused
                                   << "closed so");
                        continue;
                    }
                    socket->setSendBufferSize(SOCKET_BUFFER_SIZE);
                    socket->setRecvBufferSize(SOCKET_BUFFER_SIZE);
                    // A link the router refuses (its shut-down has begun) is
                    // dropped before its socket enters the set.
                    if (!router->add(link))
                        continue;
                    moMaster.set(*socket, TCPSocketSelect::eSelectRead);
                    links.push_back(link);
                }
                if (listener.restLeft() > 0) {
                    moMaster.clear(listener.socket(), TCPSocketSelect::eSelectRead);
                    listening = false;
                }
            }
            for (auto it = links.begin(); it != links.end();) {
                long long const next = (*it)->check(now, moMaster, ready);
                if (next >= 0 && (timeout < 0 || next < timeout))
                    timeout = next;
                if ((*it)->closed()) {
                    queueToRouter(post(hubRouterAddress(), QStringLiteral("HubConnectionClosedPost")), (*it)->id());
                    it = links.erase(it);
                } else {
                    ++it;
                }
            }
            if (!listening) {
                long long const rest = std::max(1LL, listener.restLeft());
                timeout = timeout < 0 ? rest : std::min(timeout, rest);
            }
        }
    }
    setHubListenerPort(0);
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "shutdown" << links.size() << "connections");
    for (Connection const& link : links)
        link->shutdown(Quarn::eTCPShutdownBoth, moMaster, nullptr);
    links.clear();
    queueToManager(post(hubManagerAddress(), QStringLiteral("HubExitPost")), 0);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Hub router select thread exiting");
}
