/*
 * Starts the writer process, accepts its loopback connection and moves texts both ways over it
 * without blocking. Callers queue texts with hubWriterSend, which starts a transfer itself when
 * none is under way; what the socket does not take at once is continued from hubWriterSocketReady,
 * which also reads, decodes and posts incoming texts to the manager. Failures in either direction
 * end in disconnectLocked, which posts the exit message and drops the socket. All of this shares
 * the one WriterLink, and the functions of the unnamed namespace that take it as an argument rely
 * on the caller holding its writer lock.
 */
#include "hub/hubwriterlink.h"

#include "hub/hubmain.h"
#include "hub/hubos.h"
#include "hub/hubservice.h"
#include "hub/hubwriterframe.h"

#include "baselibrary/authorization.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/spawn.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "platform/localsocketapi.h"

#include <QStringList>

#include <chrono>
#include <deque>
#include <mutex>

namespace {

unsigned const DEFAULT_PORT = 30330;
long long const ACCEPT_MS = 30000;
// The accept wait looks at the writer's process this often, so that a writer
// that ended does not keep the hub waiting.
long long const ACCEPT_SLICE_MS = 250;
unsigned const RECEIVE_SIZE = 4096;

// The texts of the link that are traced as they are; others by their length.
bool knownText(QString const& text)
{
    static QStringList const TEXTS{QStringLiteral("Hello"), QStringLiteral("Freeze"), QStringLiteral("Thaw"),
                                   QStringLiteral("Success"), QStringLiteral("Failure")};
    return TEXTS.contains(text);
}

// The socket and the process have separate lives: after the link drops, mpoSocket is empty while
// mpoProcess may still be set, so that the end of the process can still be waited for.
struct WriterLink {
    std::mutex moWriterLock;
    boost::shared_ptr<Quarn::TCPSocketData> mpoSocket;
    boost::shared_ptr<Quarn::Handle> mpoProcess;
    unsigned muiPid = 0;
    HubWriterFrame moReceive;
    bool mbFirstReceive = true;

    // Guarded by the send-list lock: the texts waiting, the head being the
    // one in transit, and the bytes of the head not yet sent.
    std::mutex moSendListLock;
    // A text stays at the head until its last byte is sent. An empty list therefore means that no
    // transfer is under way, which hubWriterSend relies on.
    std::deque<QString> mtSendList;
    QByteArray mqSendBuffer;
    qsizetype miSent = 0;

    // Guarded by the writer lock.
    HubWriterSendFunction moTestSend;
};

// Built on first use, which the language makes safe when several threads arrive together.
WriterLink& link()
{
    static WriterLink writer;
    return writer;
}

void postToManager(QString const& name, Quarn::XmlList const& body)
{
    queueToManager(Quarn::Msg(Quarn::Authorization(), hubOSAddress(), hubManagerAddress(), name, body), 0);
}

// Writer lock held.
void disconnectLocked(WriterLink& writer)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "IN:disconnectWriter");
    // The post does not depend on a socket being there, so a failed start or a send without a link
    // is reported as well, provided the service is running.
    if (serviceStatus().muiState == eServiceRunning)
        postToManager(QStringLiteral("HubWriterExitPost"), Quarn::XmlList());
    if (writer.mpoSocket) {
        // Other holders may still have a copy of the socket pointer, so dropping this one need not
        // close the descriptor. The shutdown ends the connection for them too.
        writer.mpoSocket->shutdown(Quarn::eTCPShutdownBoth);
        writer.mpoSocket.reset();
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << "OUT:disconnectWriter");
}

// Sends what it can of the texts waiting, without blocking. Writer lock held.
void continueSend(WriterLink& writer)
{
    while (writer.mpoSocket) {
        {
            std::lock_guard<std::mutex> lock(writer.moSendListLock);
            // True in two cases: nothing is loaded yet (0 == 0 with an empty buffer), or the head
            // has gone out completely. The test below tells them apart, so that a text not yet
            // sent is not popped. "Hello" loads 14 bytes, and once miSent is 14 the next pass
            // removes it.
            if (writer.miSent == writer.mqSendBuffer.size()) {
                if (!writer.mqSendBuffer.isEmpty() && !writer.mtSendList.empty())
                    writer.mtSendList.pop_front();
                writer.mqSendBuffer.clear();
                writer.miSent = 0;
                if (writer.mtSendList.empty()) {
                    QTRACE(Quarn::eTraceHub, TraceDebug, << "Sent the last message");
                    return;
                }
                writer.mqSendBuffer = HubWriterFrame::encode(writer.mtSendList.front());
            }
        }
        // The list lock is not held during the send. The buffer and the offset stay put all the
        // same, because they are changed under the writer lock, which the caller holds.
        unsigned const sent = writer.mpoSocket->send(writer.mqSendBuffer.constData() + writer.miSent,
                                                     static_cast<unsigned>(writer.mqSendBuffer.size() - writer.miSent));
        if (sent == 0) {
            Quarn::TCPError const error = writer.mpoSocket->lastError();
            // A passing shortage on a valid socket keeps the buffer and offset as they are, so a
            // later call resumes at the same byte. Other errors end the link.
            if (writer.mpoSocket->isValid() &&
                (error == Quarn::eTCPErrorWouldBlock || error == Quarn::eTCPErrorInterrupted ||
                 error == Quarn::eTCPErrorNoBuffers || error == Quarn::eTCPErrorResource))
                return;
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to send to the writer" << error);
            disconnectLocked(writer);
            return;
        }
        std::lock_guard<std::mutex> lock(writer.moSendListLock);
        // The socket may take part of the message: if 6 of 14 bytes went, the next pass offers the
        // remaining 8 from offset 6.
        writer.miSent += sent;
    }
}

// Receives what the socket holds, posting each text completed. Writer lock held.
void continueReceive(WriterLink& writer)
{
    if (writer.mbFirstReceive) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Setup first receive");
        writer.mbFirstReceive = false;
    }
    char buffer[RECEIVE_SIZE];
    while (writer.mpoSocket) {
        unsigned const received = writer.mpoSocket->recv(buffer, sizeof buffer);
        if (received == 0) {
            Quarn::TCPError const error = writer.mpoSocket->lastError();
            if (writer.mpoSocket->isValid() &&
                (error == Quarn::eTCPErrorWouldBlock || error == Quarn::eTCPErrorInterrupted ||
                 error == Quarn::eTCPErrorNoBuffers))
                return;
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Error receiving message" << error);
            disconnectLocked(writer);
            return;
        }
        QStringList texts;
        bool const framed = writer.moReceive.append(buffer, received, texts);
        // Texts completed ahead of a refused count are still posted, before the link is dropped
        // for it below.
        for (QString const& text : texts) {
            if (knownText(text))
                QTRACE(Quarn::eTraceHub, TraceDebug, << "Got message" << text);
            else
                QTRACE(Quarn::eTraceHub, TraceDebug, << "Got a message of" << text.size() << "characters");
            Quarn::XmlList body;
            body.set(QStringLiteral("Text"), text, Quarn::XmlList::eSetModify);
            postToManager(QStringLiteral("HubWriterPost"), body);
        }
        if (!framed) {
            QTRACE(Quarn::eTraceHub, TraceAlways,
                   << "The writer sent a message longer than" << HubWriterFrame::MAXIMUM_UNITS << "characters");
            disconnectLocked(writer);
            return;
        }
    }
}

} // namespace

// An unset, non-numeric or too large value, such as 70000, gives the default.
unsigned hubWriterPort()
{
    QByteArray const text = qgetenv("QUARN_WRITER_PORT");
    bool ok = false;
    unsigned const port = text.toUInt(&ok);
    return ok && port <= 65535 ? port : DEFAULT_PORT;
}

bool startHubWriter()
{
    using Quarn::FixedPath;
    if (FixedPath::repository().isEmpty() || FixedPath::catalogStoreSaves().isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "No repository here, no writer link");
        return false;
    }
    WriterLink& writer = link();
    {
        std::lock_guard<std::mutex> lock(writer.moWriterLock);
        std::lock_guard<std::mutex> sendLock(writer.moSendListLock);
        // Remains of an earlier link must go: half a message left in either buffer would put the
        // framing of the new connection out of step.
        writer.mtSendList.clear();
        writer.mqSendBuffer.clear();
        writer.miSent = 0;
        writer.moReceive = HubWriterFrame();
        writer.mbFirstReceive = true;
    }
    // Listening starts before the process does, so the writer can connect as soon as it runs.
    Quarn::TCPSocketListen listener(QStringLiteral("VazListen"),
                                    Quarn::NetAddress(QHostAddress::LocalHost, hubWriterPort()), 1);
    if (!listener.isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create listen socket" << listener.lastError());
        return false;
    }
    QString const program = FixedPath::home() + QStringLiteral("/bin/shadowwriter");
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Command line" << program);
    Quarn::Spawn spawn;
    bool ready = spawn.setProgram(program);
    // Like every child of the hub, out of reach of its terminal's interrupt.
    spawn.setOwnProcessGroup();
    // The call stands before "&& ready" so that it runs even after an earlier failure, while that
    // failure still counts.
    ready = spawn.setWorkingDirectory(FixedPath::home() + QStringLiteral("/bin")) && ready;
    // The port is taken from the listener, not from hubWriterPort, since a configured 0 makes the
    // system choose one.
    ready = spawn.addEnvironment(QStringLiteral("QUARN_WRITER_PORT"), listener.localAddress().getPort()) && ready;
    if (!ready || !spawn.spawn() || spawn.getOSPid() == 0) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create process" << program << "error" << spawn.error());
        return false;
    }
    unsigned const pid = spawn.getOSPid();
    boost::shared_ptr<Quarn::Handle> const process = spawn.getOSHandle();
    // The hub collects the writer when it ends; its end is reported through
    // the link, not as a child's.
    registerChild(spawn);
    unregisterChild(pid);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Wait for the writer" << pid << "to connect");

    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the 30 seconds true when the system time is changed.
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(ACCEPT_MS);
    boost::shared_ptr<Quarn::TCPSocketData> accepted;
    while (!accepted) {
        long long const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // With 30000 ms left the accept below waits 250 ms, with 100 ms left it waits 100; between
        // the slices this looks whether the process has ended.
        if (left <= 0 || process->waitForExit(0))
            break;
        boost::shared_ptr<Quarn::TCPSocketData> const candidate =
            listener.accept(QStringLiteral("VazPipe"), qMin(left, ACCEPT_SLICE_MS));
        if (!candidate || !candidate->isValid())
            continue;
        // Local programs other than the writer can connect to the port, so the peer is matched
        // against the process id just started. A refused connection does not end the wait; the
        // writer still has the rest of the time.
        if (Quarn::Platform::loopbackPeerIsProcess(candidate->socket(), pid)) {
            accepted = candidate;
        } else {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Refused a writer connection from another process"
                                                  << candidate->remoteAddress().getAddressString());
        }
    }
    {
        std::lock_guard<std::mutex> lock(writer.moWriterLock);
        if (!accepted) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "The writer did not connect, no writer link this run");
            disconnectLocked(writer);
            writer.mpoProcess.reset();
            writer.muiPid = 0;
            return false;
        }
        writer.mpoSocket = accepted;
        writer.mpoProcess = process;
        writer.muiPid = pid;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "The writer" << pid << "is linked");
    // Sent after the block above has released the writer lock: hubWriterSend takes it again, and a
    // std::mutex must not be locked twice by one thread.
    hubWriterSend(QStringLiteral("Hello"));
    return true;
}

void hubWriterSend(QString const& text)
{
    WriterLink& writer = link();
    std::unique_lock<std::mutex> lock(writer.moWriterLock);
    if (writer.moTestSend) {
        // Copied and called with the lock released, so the function may itself call into the link
        // without a deadlock.
        HubWriterSendFunction const send = writer.moTestSend;
        lock.unlock();
        send(text);
        return;
    }
    if (text.isEmpty())
        return;
    if (!writer.mpoSocket) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No writer link to send to");
        disconnectLocked(writer);
        return;
    }
    bool start = false;
    {
        std::lock_guard<std::mutex> sendLock(writer.moSendListLock);
        writer.mtSendList.push_back(text);
        // A size of 1 means the list was empty and this call must start the transfer. With
        // "Freeze" half sent, adding "Thaw" makes the size 2: the call returns, and the text goes
        // out after the head.
        start = writer.mtSendList.size() == 1;
    }
    if (!start)
        return;
    continueSend(writer);
    bool waiting = false;
    {
        std::lock_guard<std::mutex> sendLock(writer.moSendListLock);
        // The socket is tested again because continueSend may have dropped the link and left texts
        // in the list; there is then nothing to watch for.
        waiting = writer.mpoSocket && !writer.mtSendList.empty();
    }
    // The rest goes when the socket has room: the OS thread must watch for it.
    if (waiting)
        wakeupHubOS();
}

bool hubWriterConnected()
{
    WriterLink& writer = link();
    std::lock_guard<std::mutex> lock(writer.moWriterLock);
    return static_cast<bool>(writer.mpoSocket);
}

HubWriterWaitS hubWriterWait()
{
    WriterLink& writer = link();
    std::lock_guard<std::mutex> lock(writer.moWriterLock);
    HubWriterWaitS wait;
    wait.mpoProcess = writer.mpoProcess;
    wait.mpoSocket = writer.mpoSocket;
    if (writer.mpoSocket) {
        std::lock_guard<std::mutex> sendLock(writer.moSendListLock);
        // Writability is asked for just while texts wait. An idle socket nearly always has room,
        // so asking for it all the time would make the wait return at once, over and over.
        wait.mbWritable = !writer.mtSendList.empty();
    }
    return wait;
}

void hubWriterProcessEnded()
{
    WriterLink& writer = link();
    std::lock_guard<std::mutex> lock(writer.moWriterLock);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "The writer" << writer.muiPid << "has ended");
    // Its end is reported once: by the link's end when that came first.
    if (writer.mpoSocket)
        disconnectLocked(writer);
    writer.mpoProcess.reset();
    writer.muiPid = 0;
}

void hubWriterSocketReady()
{
    WriterLink& writer = link();
    std::lock_guard<std::mutex> lock(writer.moWriterLock);
    // Both directions are tried whichever one became ready. If sending drops the link, receiving
    // finds no socket and does nothing.
    continueSend(writer);
    continueReceive(writer);
}

// Leaves the process handle in place, so hubWriterWait goes on offering it until
// hubWriterProcessEnded clears it.
void disconnectHubWriter()
{
    WriterLink& writer = link();
    std::lock_guard<std::mutex> lock(writer.moWriterLock);
    disconnectLocked(writer);
}

// A send that copied the previous function before the swap may still call it after this returns.
void setHubWriterSend(HubWriterSendFunction const& send)
{
    WriterLink& writer = link();
    std::lock_guard<std::mutex> lock(writer.moWriterLock);
    writer.moTestSend = send;
}
