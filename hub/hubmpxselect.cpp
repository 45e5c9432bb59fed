#include "hub/hubmpxselect.h"

#include "hub/hubconfig.h"
#include "hub/hubmain.h"
#include "hub/hubmpxaccept.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubservice.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/trace.h"

#include <QHostAddress>

#include <algorithm>
#include <atomic>

using Quarn::TCPSocketSelect;

namespace {

unsigned const WAKEUP_READ = 128;

std::atomic<unsigned> gListeningPort(0);

void postToManager(QString const& name)
{
    queueToManager(Quarn::Msg(Quarn::Authorization(), hubMpxSelectAddress(), hubManagerAddress(), name,
                              Quarn::XmlList()),
                   0);
}

} // namespace

HubMpxSelect::HubMpxSelect(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name), muiAcceptLimitMs(HubMpxAccept::ACCEPT_MS)
{
}

unsigned HubMpxSelect::listeningPort()
{
    return gListeningPort.load();
}

void HubMpxSelect::getConnectionRequests()
{
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!context)
        return;
    for (;;) {
        boost::shared_ptr<HubMpxConnection> const link = context->takeConnectRequest();
        if (!link)
            return;
        mtConnections.push_back(link);
    }
}

long long HubMpxSelect::checkConnections(quint64 now, TCPSocketSelect* result)
{
    long long next = LONGEST_WAIT_MS;
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "Check" << static_cast<unsigned>(mtConnections.size()) << "connections");
    for (auto it = mtConnections.begin(); it != mtConnections.end();) {
        long long const wait = (*it)->check(now, moSelect, result);
        // Taken as unsigned, "none" (-1) never shortens the wait.
        if (static_cast<quint64>(wait) < static_cast<quint64>(next))
            next = wait;
        if ((*it)->closed())
            it = mtConnections.erase(it);
        else
            ++it;
    }
    return next;
}

void HubMpxSelect::loop()
{
    process()->setState(HubManagerProcess::eStateRunning);
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    unsigned const port = HubConfig::portId();
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Use port" << port);
    Quarn::NetAddress const listenAddress(QHostAddress::Any, port);
    Quarn::TCPSocketListen listener(QStringLiteral("MpxListen"), listenAddress, LISTEN_BACKLOG);
    boost::shared_ptr<Quarn::TCPSocketData> wake;
    if (context)
        wake = context->wakeupSetup(listener);
    if (!listener.isValid()) {
        reportListenFailure(QStringLiteral("the link port; \"Port Id\" of hub.cfg chooses another"), listenAddress,
                            Quarn::tcpErrorText(listener.lastError()));
        postToManager(QStringLiteral("HubExitPost"));
    } else if (!wake) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to setup wakeup sockets on" << listenAddress);
        postToManager(QStringLiteral("HubExitPost"));
    } else {
        moSelect.set(listener.socket(), TCPSocketSelect::eSelectRead);
        moSelect.set(*wake, TCPSocketSelect::eSelectRead);
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Listening on" << listener.localAddress());
        gListeningPort.store(listener.localAddress().getPort());
        postToManager(QStringLiteral("HubMpxReadyPost"));
        getConnectionRequests();
        Quarn::Trace::setLevel(TraceAlways, static_cast<unsigned>(Quarn::eTraceMsg));
        long long wait = 0;
        bool listening = true;
        for (;;) {
            // A listener that ran out of descriptors rests out of the set,
            // which would report its waiting connections at once.
            if (!listening && listener.restLeft() == 0) {
                moSelect.set(listener.socket(), TCPSocketSelect::eSelectRead);
                listening = true;
            }
            if (!listening)
                wait = std::min(wait, std::max(1LL, listener.restLeft()));
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Wait" << wait << "msec");
            moSelect.clone(moResult);
            Quarn::TCPError const waited = moResult.wait(wait);
            wait = LONGEST_WAIT_MS;
            if (waited == Quarn::eTCPErrorInterrupted) {
                QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait has been interrupted");
                continue;
            }
            if (waited != Quarn::eTCPErrorNone && waited != Quarn::eTCPErrorTimeout) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Unexpected return from select wait");
                moSelect.debug(TraceAlways, QStringLiteral("HubMpxSelect moSelect"));
                moResult.debug(TraceAlways, QStringLiteral("HubMpxSelect pSelectResult"));
                postToManager(QStringLiteral("HubExitPost"));
                break;
            }
            TCPSocketSelect* const result = waited == Quarn::eTCPErrorNone ? &moResult : nullptr;
            QTRACE(Quarn::eTraceHub, TraceDebug, << "poSelectResult" << (result != nullptr) << "eResult"
                                                   << Quarn::tcpErrorText(waited));
            quint64 const now = Quarn::Context::systemTime();
            char bytes[WAKEUP_READ];
            // The wake-up socket is read only when the wait found it
            // readable: bytes left in it make the next wait return at once.
            if (result != nullptr && result->isSet(*wake, TCPSocketSelect::eSelectRead)) {
                if (wake->recv(bytes, sizeof bytes) != 0) {
                    QTRACE(Quarn::eTraceHub, TraceDebug, << "Wakeup bytes received need to check for new connections");
                    getConnectionRequests();
                } else {
                    Quarn::TCPError const error = wake->lastError();
                    if (error == Quarn::eTCPErrorClosed) {
                        QTRACE(Quarn::eTraceHub, TraceAlways, << "Wakup socket has closed, time to exit");
                        break;
                    }
                    if (error != Quarn::eTCPErrorNone && error != Quarn::eTCPErrorWouldBlock &&
                        error != Quarn::eTCPErrorInterrupted) {
                        QTRACE(Quarn::eTraceHub, TraceAlways, << "Unexpected error reading wakup socket"
                                                                << Quarn::tcpErrorText(error));
                        postToManager(QStringLiteral("HubExitPost"));
                        break;
                    }
                }
            }
            if (result != nullptr && result->isSet(listener.socket(), TCPSocketSelect::eSelectRead)) {
                // Anyone may connect, as often as they like: the lines of a
                // link that has not proved itself are for detailed traces.
                QTRACE(Quarn::eTraceHub, TraceVerbose, << "Check if a machine has connected");
                boost::shared_ptr<Quarn::TCPSocketData> accepted;
                {
                    Quarn::TraceQuiet const quiet(Quarn::eTraceTcpSocket, TraceAlways, TraceVerbose);
                    accepted = listener.accept(QStringLiteral("MpxAccept"), 0);
                }
                // While shutting down the accepted socket goes with this
                // pointer, which closes it.
                if (accepted && !context->isShutdown()) {
                    moSelect.set(*accepted, TCPSocketSelect::eSelectRead);
                    mtConnections.push_back(boost::shared_ptr<HubMpxConnection>(new HubMpxAccept(now, accepted, muiAcceptLimitMs)));
                }
                if (listener.restLeft() > 0) {
                    moSelect.clear(listener.socket(), TCPSocketSelect::eSelectRead);
                    listening = false;
                }
            }
            wait = checkConnections(now, result);
        }
    }
    gListeningPort.store(0);
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "shutdown" << static_cast<unsigned>(mtConnections.size())
                                             << "connections");
    for (boost::shared_ptr<HubMpxConnection> const& link : mtConnections)
        link->shutdown(Quarn::eTCPShutdownBoth, moSelect, nullptr);
    mtConnections.clear();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Hub multiplexer select thread exiting");
}
