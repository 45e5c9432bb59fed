/*
 * Carries HTTP requests and replies over one TCP or TLS socket, in blocking style on top of
 * select. connect() tries the stored addresses in turn; after it, send() writes a request and
 * read() takes the reply's header and then its body, or leaves the body to the caller. The
 * transfer loops wait in waitRound, which also serves the message link and measures idle time with
 * the shared clock moIdle. Failures come back either as a CloudCodes value or as a thrown
 * CloudException, so callers have to handle both.
 */
#include "replication/catalogstore/webservice/cloudcomm.h"

#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/wscmd.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/tlssocketdata.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>

using Quarn::TCPSocketSelect;

namespace {

// Milliseconds a transfer may go without moving a byte; 120000 is two minutes. Shared by all
// connections and atomic, so one thread may change it while another transfers; waitRound reads it
// anew on each round.
std::atomic<long long> gIdleLimitMs{120000};

QString const SOCKET_NAME = QStringLiteral("CloudComm");

// Errors after which the connection is still usable, so the same call is repeated after a wait. An
// error not listed here ends the connection through socketFailed.
bool transient(Quarn::TCPError error)
{
    return error == Quarn::eTCPErrorWouldBlock || error == Quarn::eTCPErrorInterrupted ||
           error == Quarn::eTCPErrorResource || error == Quarn::eTCPErrorNoBuffers;
}

} // namespace

// Values below 1 are raised to 1. With 0, waitRound would find no time left and give up before its
// first select.
void CloudComm::idleLimitMs(long long limit) { gIdleLimitMs = std::max(1LL, limit); }

long long CloudComm::idleLimitMs() { return gIdleLimitMs; }

// Starts without addresses, so connect() returns false until reset() has supplied a list.
CloudComm::CloudComm(std::shared_ptr<Quarn::MsgCondition> condition) : mpoCondition(std::move(condition))
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::CloudComm");
}

// Only stores the target; the socket is created by connect(). The condition may be null, and
// handleMessages then handles messages without one.
CloudComm::CloudComm(std::shared_ptr<Quarn::MsgCondition> condition, QList<QHostAddress> const& addresses,
                     quint32 port, QString const& hostName)
    : mtAddresses(addresses), muiPort(port), msHostName(hostName), mpoCondition(std::move(condition))
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::CloudComm");
}

CloudComm::~CloudComm()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::~CloudComm");
    close();
}

// The new target is used by the next connect(). An open connection still leads to the old target,
// so it is closed here; otherwise later requests would go to the previous host.
void CloudComm::reset(QList<QHostAddress> const& addresses, quint32 port, QString const& hostName)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::reset");
    mtAddresses = addresses;
    muiPort = port;
    msHostName = hostName;
    if (connected())
        close();
}

// Leaves the object without a target: the empty list makes connect() fail until the other reset()
// is called.
void CloudComm::reset()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::reset" << "to empty addresses");
    mtAddresses.clear();
    muiPort = 0;
    msHostName.clear();
    if (connected())
        close();
}

// Closes the socket but keeps it in mpoSocket, so its state can still be asked for afterwards.
// Does nothing before the first connect().
void CloudComm::close()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::close");
    if (mpoSocket)
        mpoSocket->close();
}

bool CloudComm::connected() const
{
    return mpoSocket && mpoSocket->connected();
}

// The transfer methods test this before they touch the socket. A null socket gives false, so a
// transfer tried before connect() ends in eSocketError and not in a null dereference.
bool CloudComm::validSocket() const
{
    return mpoSocket && mpoSocket->isValid() && mpoSocket->connected();
}

// True only when the setting is present and true. A missing setting gives false, and connect()
// then uses TLS for loopback addresses too.
bool CloudComm::plainHttpOnLoopback()
{
    Quarn::ConfigLocal const config(QStringLiteral("cloud.cfg"));
    bool plain = false;
    return config.get(plain, PLAIN_HTTP_SETTING) && plain;
}

// Plain HTTP takes both conditions: with the setting on, a loopback address goes plain while an
// address of another machine still gets TLS.
bool CloudComm::needsTls(QHostAddress const& address, bool plainOnLoopback)
{
    return !(plainOnLoopback && address.isLoopback());
}

// Drives the TLS handshake step by step until it is done, fails or has used up limitMs. A plain
// socket has nothing to negotiate and passes at once. Messages from the link are not handled
// meanwhile, so limitMs also bounds how long they are held up here.
bool CloudComm::shake(long long limitMs)
{
    auto* const secure = dynamic_cast<Quarn::TLSSocketData*>(mpoSocket.get());
    if (secure == nullptr)
        return true;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        Quarn::TLSSocketData::HandshakeE const step = secure->handshake();
        if (step == Quarn::TLSSocketData::eHandshakeDone)
            return true;
        if (step == Quarn::TLSSocketData::eHandshakeFailed) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "TLS handshake failed:" << secure->failure());
            return false;
        }
        // The limit covers the whole handshake and not one step: with limitMs 5000 and 1200 ms
        // gone, this wait may last 3800 ms.
        long long const left = limitMs - timer.elapsed();
        if (left <= 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "TLS handshake timed out");
            return false;
        }
        // Filled anew for each step, since the handshake may change between needing input and
        // needing room for output.
        TCPSocketSelect set;
        set.set(*mpoSocket, step == Quarn::TLSSocketData::eHandshakeWantWrite ? TCPSocketSelect::eSelectWrite
                                                                                : TCPSocketSelect::eSelectRead);
        // A timeout or an interruption is not final here: the next round steps the handshake once
        // more and then checks the time left.
        Quarn::TCPError const waited = set.wait(left);
        if (waited != Quarn::eTCPErrorNone && waited != Quarn::eTCPErrorTimeout &&
            waited != Quarn::eTCPErrorInterrupted)
            return false;
    }
}

// Tries the addresses in list order and stops at the first that connects and, where TLS is used,
// completes its handshake. Each address gets its own CONNECT_LIMIT_MS, so three dead addresses can
// take about three times that long. After a failure mpoSocket still holds the last socket tried,
// disabled.
bool CloudComm::connect()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::connect");
    if (mtAddresses.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unable to connect, empty address list");
        return false;
    }
    // An empty configuration directory gives an empty path; appending the file name to it would
    // point to the file system's root.
    QString const authority = Quarn::FixedPath::config().isEmpty()
                                  ? QString()
                                  : Quarn::FixedPath::config() + QStringLiteral("/cloudca.pem");
    // Read once before the loop, so that all addresses of this attempt follow the same setting.
    bool const plainOnLoopback = plainHttpOnLoopback();
    for (QHostAddress const& address : mtAddresses) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Connecting to address" << address.toString() << ":"
                                                      << muiPort);
        Quarn::NetAddress const remote(address.toString() + QLatin1Char(' ') + QString::number(muiPort));
        bool const tls = needsTls(address, plainOnLoopback);
        // Replaces the socket of an earlier attempt. Without a host name the TLS socket is given
        // the address text in its place.
        if (tls)
            mpoSocket.reset(new Quarn::TLSSocketData(SOCKET_NAME, remote,
                                                     msHostName.isEmpty() ? address.toString() : msHostName,
                                                     authority));
        else
            mpoSocket.reset(new Quarn::TCPSocketData(SOCKET_NAME, remote));
        // The TCP connect and the handshake share one limit: after a connect of t ms the handshake
        // has CONNECT_LIMIT_MS - t left, but at least 1 ms.
        QElapsedTimer timer;
        timer.start();
        if (mpoSocket->isValid() && mpoSocket->complete(CONNECT_LIMIT_MS) &&
            shake(std::max(1LL, CONNECT_LIMIT_MS - timer.elapsed()))) {
            mpoSocket->setSendBufferSize(SOCKET_BUFFER_BYTES);
            mpoSocket->setRecvBufferSize(SOCKET_BUFFER_BYTES);
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Connected to address" << address.toString()
                                                          << (tls ? "over TLS" : "plain"));
            return true;
        }
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to connect to address" << address.toString());
        mpoSocket->disable(Quarn::eTCPErrorDisabled);
    }
    return false;
}

// The lookup is synchronous, so the calling thread blocks until it ends. info is written only on
// success; a failed lookup leaves the caller's value as it was.
bool CloudComm::resolveUrl(QHostInfo& info, QString const& name)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "CloudComm::resolveUrl" << "resolve '" << name << "'");
    QHostInfo const found = QHostInfo::fromName(name);
    // An answer without an error but also without addresses counts as host not found.
    if (found.error() == QHostInfo::HostNotFound || (found.error() == QHostInfo::NoError && found.addresses().isEmpty())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Host not found, url:" << name
                                                       << "debug: Qt looked up hostname = " << found.hostName());
        return false;
    }
    if (found.error() != QHostInfo::NoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unknown error, url:" << name);
        return false;
    }
    // Only IPv4 addresses are kept, in the order found: the base library's
    // sockets connect to IPv4 addresses only (an IPv6 one has no socket
    // address there), so each IPv6 address would cost a failed attempt.
    QList<QHostAddress> addresses;
    for (QHostAddress const& address : found.addresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses.append(address);
    if (addresses.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Host not found, url:" << name
                                                       << "debug: Qt looked up hostname = " << found.hostName());
        return false;
    }
    // The copy keeps the other lookup data, such as the host name; only the address list is
    // replaced by the filtered one.
    info = found;
    info.setAddresses(addresses);
    return true;
}

// Decided by the socket's type. Before the first connect() the pointer is null, the cast yields
// null and the answer is false.
bool CloudComm::secure() const
{
    return dynamic_cast<Quarn::TLSSocketData const*>(mpoSocket.get()) != nullptr;
}

// A poll that does not block, as the wait is given 0 ms. False is no proof of silence on a TLS
// connection, where the socket is not looked at.
bool CloudComm::dataAvailable()
{
    // Over TLS a readable socket may only carry the secure layer's own
    // records; an early reply then shows when the reply is read.
    if (!validSocket() || secure())
        return false;
    TCPSocketSelect set;
    set.set(*mpoSocket, TCPSocketSelect::eSelectRead);
    if (set.wait(0) == Quarn::eTCPErrorNone && set.isSet(*mpoSocket, TCPSocketSelect::eSelectRead)) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "data available on socket");
        return true;
    }
    return false;
}

// Waits until the socket can go on, the link asks for a stop or the idle limit runs out. moIdle
// must have been started by the caller. The flags are meaningful only with eWaitReady. Timeouts,
// interruptions and handled messages just lead to another round.
CloudComm::WaitE CloudComm::waitRound(bool forWrite, bool& readable, bool& writable)
{
    readable = writable = false;
    for (;;) {
        // Bytes the secure layer already holds are read without waiting.
        if (!forWrite && mpoSocket->bufferedInput()) {
            readable = true;
            return eWaitReady;
        }
        // Messages already taken from the link wake no select: handle them
        // first.
        if (moPending && !handleMessages())
            return eWaitExit;
        // After a wait the set holds that wait's results, so each round clears it and enters first
        // the link's needs and then the socket's.
        moSelect.zero(TCPSocketSelect::eSelectAll);
        if (!moPending.select(moSelect)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get message system select mask");
            return eWaitNoMask;
        }
        // While sending over TLS only the secure layer's own needs count as
        // reading: records such as session tickets are no early reply.
        bool const wantRead = !forWrite || !secure() || mpoSocket->sendNeedsReadable();
        // A TLS read may have to write first, and a TLS write may have to read first. Waiting only
        // for the transfer's own direction could then last until the idle limit.
        bool const wantWrite = forWrite || mpoSocket->recvNeedsWritable();
        if (wantRead)
            moSelect.set(*mpoSocket, TCPSocketSelect::eSelectRead);
        if (wantWrite)
            moSelect.set(*mpoSocket, TCPSocketSelect::eSelectWrite);
        // Counted from the last byte moved or the transfer's start, not from this round: with a
        // limit of 120000 ms and 50000 ms gone, the wait may last 70000 ms. Handling messages does
        // not restart the clock, so a busy link cannot keep a silent connection open.
        long long const left = idleLimitMs() - moIdle.elapsed();
        if (left <= 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "No data moved on the cloud socket for"
                                                           << idleLimitMs() << "ms");
            return eWaitIdle;
        }
        Quarn::TCPError const waited = moSelect.wait(left);
        if (waited == Quarn::eTCPErrorTimeout || waited == Quarn::eTCPErrorInterrupted)
            continue;
        if (waited != Quarn::eTCPErrorNone)
            return eWaitError;
        readable = moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectRead);
        writable = moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectWrite);
        // A stop goes before a ready socket: the caller gets eWaitExit even when data could have
        // been moved.
        if (moPending.pending(moSelect) && !handleMessages())
            return eWaitExit;
        // If only messages arrived, neither flag is set and the loop waits again.
        if (readable || writable)
            return eWaitReady;
    }
}

// False means stop: the handling itself reported it, or the condition is done. The condition is
// asked after the handling, because the messages just handled may have completed it.
bool CloudComm::handleMessages()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Handling messages");
    if (!(mpoCondition ? moPending.handle(*mpoCondition) : moPending.handle()) ||
        (mpoCondition && mpoCondition->done())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Got exit status");
        return false;
    }
    return true;
}

// Closes the connection and throws on every path; sendSome and recvSome have no return after this
// call and rely on that. The error is fetched before close() so that the trace shows what caused
// the failure.
void CloudComm::socketFailed(bool writing)
{
    Quarn::TCPError const error = mpoSocket->lastError();
    if (writing)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error while writing to socket" << error);
    else
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error while reading from socket" << error);
    close();
    throw CloudException(CloudCodes::eSocketError);
}

// Returns the bytes accepted, possibly fewer than length, or 0 when the socket takes none just now
// and the caller has to wait. Other failures leave as an exception.
unsigned CloudComm::sendSome(char const* data, unsigned length)
{
    unsigned const sent = mpoSocket->send(data, length);
    if (sent > 0) {
        moIdle.restart();
        return sent;
    }
    if (transient(mpoSocket->lastError()))
        return 0;
    socketFailed(true);
}

// The counterpart of sendSome: 0 means that nothing can be read yet, never that the reply has
// ended. Callers find the end from the header's empty line or from the byte count.
unsigned CloudComm::recvSome(char* buffer, unsigned size)
{
    unsigned const got = mpoSocket->recv(buffer, size);
    if (got > 0) {
        moIdle.restart();
        return got;
    }
    if (transient(mpoSocket->lastError()))
        return 0;
    socketFailed(false);
}

// Each piece is written out completely before the next read(), so a piece need not outlive that
// call. An exception from the inner send() passes through to the caller.
int CloudComm::send(WsCmd& command, quint64 totalSize)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN: cloudcomm::send");
    if (!validSocket()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid socket");
        return CloudCodes::eSocketError;
    }
    quint64 totalSent = 0;
    for (;;) {
        unsigned length = 0;
        char const* piece = command.read(length);
        // READ_ERROR is a special value of length, so it is tested before length serves as a byte
        // count. A length of 0 marks the command's end.
        if (length == WsCmd::READ_ERROR) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error reading command");
            return CloudCodes::eSendReceive;
        }
        if (length == 0) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Finished reading command");
            break;
        }
        int const result = send(piece, length);
        if (result != CloudCodes::eNoError)
            return result;
        totalSent += length;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Total data size" << totalSize << "total sent" << totalSent);
    if (totalSize != totalSent)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `ulTotalDataSize == (uint64)uiTotalSent' failed.");
    return CloudCodes::eNoError;
}

// Returns success only when all bytes are written. A broken or idle socket is closed and reported
// by exception, whereas a stop from the link or a failed select mask comes back as a code.
int CloudComm::send(char const* data, unsigned length)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Try to write" << length << "bytes from command");
    // Tested before the socket, so an empty piece succeeds even without a connection.
    if (length == 0)
        return CloudCodes::eNoError;
    if (!validSocket()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid socket");
        return CloudCodes::eSocketError;
    }
    try {
        int result = CloudCodes::eNoError;
        unsigned written = 0;
        // Restarted for each piece, so that time spent on producing the piece does not count as
        // idle.
        moIdle.restart();
        while (written < length) {
            bool readable = false;
            bool writable = false;
            switch (waitRound(true, readable, writable)) {
            case eWaitNoMask:
                return CloudCodes::eInternalError;
            case eWaitError:
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error on cloud socket select");
                close();
                throw CloudException(CloudCodes::eSocketError);
            case eWaitIdle:
                close();
                throw CloudException(CloudCodes::eSocketError);
            case eWaitExit:
                return CloudCodes::eInterrupted;
            case eWaitReady:
                break;
            }
            // Over TLS a readable socket here means that the secure layer needs input before it
            // can send on, so control goes on to sendSome and no reply is looked for.
            if (readable && !secure()) {
                // The service answered before the request was complete.
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "UNEXPECTED read select while sending");
                WsRsp unexpected(WsRsp::eDataDestString);
                result = read(unexpected);
                if (result != CloudCodes::eNoError)
                    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error getting UNEXPECTED read data");
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "END UNEXPECTED read select");
                continue;
            }
            // Offers only what is still unsent: if 400 of 1000 bytes were accepted before, this
            // call starts at offset 400 with length 600. A result of 0 leads to another wait.
            unsigned const sent = sendSome(data + written, length - written);
            if (sent > 0) {
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Sent" << sent << "bytes");
                written += sent;
                result = CloudCodes::eNoError;
            }
        }
        return result;
    } catch (CloudException const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cloud exception in " << "CloudComm::send");
        throw;
    }
}

// Appends one line including its '\n' and returns that line's byte count; what the array held
// before is kept. 0 means that the wait ended without a ready socket, -1 that the line is too
// long. A broken socket throws.
qint64 CloudComm::readLine(QByteArray& line, unsigned maximum)
{
    try {
        qint64 count = 0;
        for (;;) {
            char byte = 0;
            // One byte at a time, so nothing past the line is taken and the body's first bytes
            // stay on the socket for drain() or readData().
            unsigned const got = recvSome(&byte, 1);
            if (got == 0) {
                bool readable = false;
                bool writable = false;
                if (waitRound(false, readable, writable) != eWaitReady)
                    return 0;
                continue;
            }
            ++count;
            // The byte is counted before the test: a line of exactly maximum bytes passes, and one
            // byte more fails without being appended.
            if (count > static_cast<qint64>(maximum)) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Header line length exceeds expected maximum");
                return -1;
            }
            line.append(byte);
            if (byte == '\n') {
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "read line" << line.size() << "bytes");
                return count;
            }
        }
    } catch (CloudException const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Comms error in" << "CloudComm::readLine");
        throw;
    }
}

// Collects lines up to the empty one and parses them together. The caller's header is assigned
// only when the parsed one is valid.
bool CloudComm::readResponseHeader(HttpResponseHeader& header)
{
    QByteArray text;
    for (;;) {
        if (readLine(text, HEADER_LINE_MAX) <= 0) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error reading response header");
            return false;
        }
        // readLine appends, so text holds the header so far, and the empty line shows as two line
        // ends in a row.
        if (text.endsWith("\r\n\r\n"))
            break;
        // Tested once per complete line, so text may pass HEADER_MAX by up to one line before it
        // is refused.
        if (static_cast<unsigned>(text.size()) >= HEADER_MAX) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Response header exceeds" << HEADER_MAX << "bytes");
            return false;
        }
    }
    HttpResponseHeader const parsed(text);
    if (!parsed.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Response header invalid");
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Got header:" << parsed.statusCode() << parsed.reasonPhrase());
    header = parsed;
    return true;
}

// Takes one reply: waits for it, reads its header and treats the body by status and destination.
// Only the body of a 200 reply reaches the destination. A socket that breaks while being read is
// reported by exception.
int CloudComm::read(WsRsp& response)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN: read");
    int result = CloudCodes::eSendReceive;
    if (!validSocket()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid cloud socket");
        return CloudCodes::eSocketError;
    }
    // Time since the previous transfer must not count as idle time of this one.
    moIdle.restart();
    bool readable = false;
    bool writable = false;
    switch (waitRound(false, readable, writable)) {
    case eWaitNoMask:
        return result;
    case eWaitError:
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error on cloud socket select");
        return CloudCodes::eSocketError;
    case eWaitIdle:
        close();
        return CloudCodes::eSocketError;
    case eWaitExit:
        return CloudCodes::eInterrupted;
    case eWaitReady:
        break;
    }
    HttpResponseHeader header;
    if (!readResponseHeader(header)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read response header");
        // The reason may have been a stop or an idle wait; the socket is no
        // longer at a reply's start either way.
        close();
        return CloudCodes::eInvalidResponse;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Got response header, content-length:" << header.contentLength()
                                                  << ", content-type" << header.value(QStringLiteral("Content-Type")));
    // Set before the status is tested, so the caller can look at the header of a failed request
    // too.
    response.setHeader(header);
    if (header.statusCode() != 200) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error http status code" << header.statusCode());
        // The error body is read and dropped (never into a destination file),
        // so that the connection stands at the next reply.
        QByteArray body;
        // A drain that ends early also closes the connection, since the rest of the body would be
        // taken for the start of the next reply.
        if (header.contentLength() > BODY_CAP) {
            // Not worth reading: the connection goes instead.
            close();
        } else if (header.contentLength() != 0 && !drain(header.contentLength(), &body)) {
            close();
        }
        // Parsed only for the trace; whatever the body holds, the result is eSendReceive.
        XmlRsp error;
        error.setContent(body);
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed command data:" << body.size() << "bytes"
                                                       << error.traceForm());
        return CloudCodes::eSendReceive;
    }
    // The announced length is the only means here of finding a body's end, so without it the start
    // of the next reply would be unknown too.
    if (!header.hasContentLength()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Reply without Content-length");
        close();
        return CloudCodes::eInvalidResponse;
    }
    // The body is still on the socket. The caller has to fetch all of it with the other readData()
    // before the connection can carry another reply.
    if (response.dataDest() == WsRsp::eDataDestBuffer) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Data must be read by caller");
        return CloudCodes::eNoError;
    }
    return readData(response);
}

// Takes exactly length bytes off the socket. keep may be null to discard them. False means that
// the wait ended with part of the body unread; a length of 0 succeeds at once.
bool CloudComm::drain(quint64 length, QByteArray* keep)
{
    QByteArray chunk(static_cast<qsizetype>(std::min<quint64>(length, READ_BYTES)), Qt::Uninitialized);
    quint64 remaining = length;
    while (remaining > 0) {
        unsigned const want = static_cast<unsigned>(std::min<quint64>(remaining, READ_BYTES));
        unsigned const got = recvSome(chunk.data(), want);
        if (got == 0) {
            bool readable = false;
            bool writable = false;
            if (waitRound(false, readable, writable) != eWaitReady)
                return false;
            continue;
        }
        // got is at most want and want at most remaining, so this unsigned subtraction cannot
        // wrap.
        remaining -= got;
        // A chunk that would pass the cap is left out whole, but reading goes on, as the socket
        // has to be emptied either way.
        if (keep != nullptr && static_cast<quint64>(keep->size()) + got <= BODY_CAP)
            keep->append(chunk.constData(), got);
    }
    return true;
}

// Reads the announced body into the response's destination, which gets it only once it is
// complete: string and buffer are set, and the file is committed, after the loop. A length of 0
// skips the loop and gives an empty string, buffer or file.
int CloudComm::readData(WsRsp& response)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "CloudComm::readData");
    int result = CloudCodes::eSendReceive;
    response.traceDest();
    if (response.dataDest() == WsRsp::eDataDestBuffer)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `WsRsp::eDataDestBuffer != roRsp.dataDest()' failed.");
    if (!validSocket()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid cloud socket in readData");
        return CloudCodes::eSocketError;
    }
    quint64 remaining = response.contentLength();
    bool const inMemory =
        response.dataDest() == WsRsp::eDataDestString || response.dataDest() == WsRsp::eDataDestRspBuffer;
    // Tested before reserve(), which would otherwise allocate whatever length the header
    // announces. A download to a file is not capped, since it passes through one chunk at a time.
    // The connection is closed because the refused body stays unread.
    if (inMemory && remaining > BODY_CAP) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Reply body of" << remaining << "bytes exceeds the cap of"
                                                       << BODY_CAP);
        close();
        return CloudCodes::eInvalidResponse;
    }
    auto body = std::make_shared<QByteArray>();
    // A download goes to a temporary file beside the destination, which
    // replaces the destination only once the whole body arrived.
    QSaveFile file(response.text());
    if (response.dataDest() == WsRsp::eDataDestFile && !file.open(QIODevice::WriteOnly)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open destination file" << response.text());
        return CloudCodes::eSendReceive;
    }
    if (inMemory)
        body->reserve(static_cast<qsizetype>(remaining));
    QByteArray chunk(static_cast<qsizetype>(READ_BYTES), Qt::Uninitialized);
    bool stopped = false;
    moIdle.restart();
    try {
        while (remaining > 0 && !stopped) {
            unsigned const want = static_cast<unsigned>(std::min<quint64>(remaining, READ_BYTES));
            unsigned const got = recvSome(chunk.data(), want);
            if (got == 0) {
                bool readable = false;
                bool writable = false;
                // continue returns to the while loop, whereas break only leaves the switch and
                // reaches stopped = true. eWaitNoMask sets no code, so the initial eSendReceive is
                // reported.
                switch (waitRound(false, readable, writable)) {
                case eWaitReady:
                    continue;
                case eWaitNoMask:
                    break;
                case eWaitError:
                    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error on cloud socket");
                    result = CloudCodes::eSocketError;
                    break;
                case eWaitIdle:
                    close();
                    result = CloudCodes::eSocketError;
                    break;
                case eWaitExit:
                    result = CloudCodes::eInterrupted;
                    break;
                }
                stopped = true;
                continue;
            }
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Received" << got << "bytes of data");
            remaining -= got;
            if (response.dataDest() == WsRsp::eDataDestFile) {
                // A short write, for instance on a full disk, ends the loop with result still at
                // eSendReceive.
                if (file.write(chunk.constData(), got) != static_cast<qint64>(got))
                    stopped = true;
            } else {
                body->append(chunk.constData(), got);
            }
        }
    } catch (CloudException const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Comms error in" << "CloudComm::readData");
        // The temporary file is given up, so a file already at the destination stays as it was.
        if (response.dataDest() == WsRsp::eDataDestFile)
            file.cancelWriting();
        throw;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Finished reading data");
    if (!stopped) {
        if (response.dataDest() == WsRsp::eDataDestString) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Setting data string");
            response.setString(*body);
        } else if (response.dataDest() == WsRsp::eDataDestRspBuffer) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Setting data buffer");
            response.setDataBuffer(body);
        }
        // Reached only after the last byte; an early end of the loop keeps its failure code.
        result = CloudCodes::eNoError;
    }
    if (response.dataDest() == WsRsp::eDataDestFile) {
        // Only commit() puts the download in place of the destination, so its failure turns the
        // result back into an error.
        if (result == CloudCodes::eNoError && !file.commit()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write destination file" << response.text());
            result = CloudCodes::eSendReceive;
        } else if (result != CloudCodes::eNoError) {
            file.cancelWriting();
        }
    }
    return result;
}

// Reads exactly size bytes of a body that read() left on the socket. The caller must not ask for
// more than is left of it, or the call waits for bytes that do not come until the idle limit
// closes the connection.
int CloudComm::readData(qint64& count, QByteArray& buffer, unsigned size)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "CloudComm::readData");
    if (!validSocket()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid cloud socket in readData");
        return CloudCodes::eSocketError;
    }
    // The buffer has this size even when the call fails; then only its leading part is filled, and
    // the growth of count tells how far.
    buffer.resize(static_cast<qsizetype>(size));
    unsigned position = 0;
    unsigned remaining = size;
    moIdle.restart();
    try {
        while (remaining > 0) {
            unsigned const got = recvSome(buffer.data() + position, remaining);
            if (got == 0) {
                bool readable = false;
                bool writable = false;
                switch (waitRound(false, readable, writable)) {
                case eWaitReady:
                    continue;
                case eWaitNoMask:
                    return CloudCodes::eSocketError;
                case eWaitError:
                    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error on cloud socket");
                    return CloudCodes::eSocketError;
                case eWaitIdle:
                    close();
                    return CloudCodes::eSocketError;
                case eWaitExit:
                    return CloudCodes::eInterrupted;
                }
            }
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Received" << got << "bytes of data," << "requested"
                                                          << remaining);
            // Added to, not set: 1000 on entry and a full read of 500 give 1500. A caller can
            // total several calls but has to initialise count.
            count += got;
            position += got;
            remaining -= got;
        }
    } catch (CloudException const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Comms error in" << "CloudComm::readData");
        throw;
    }
    return CloudCodes::eNoError;
}
