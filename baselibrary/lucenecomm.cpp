// The connection to the search server.
#include "baselibrary/lucenecomm.h"

#include "platform/filenames.h"

#include "baselibrary/context.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/spawnlucene.h"
#include "baselibrary/suitekey.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"
#include "platform/systemapi.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Quarn {

namespace {

// Only the starting size: receive() doubles the buffer whenever a reply fills it, and the buffer
// is not shrunk between replies.
constexpr unsigned int RECEIVE_BUFFER_BYTES = 8192;
constexpr unsigned int SOCKET_BUFFER_BYTES = 65536;
// Covers reaching the listener only. The proof that follows has its own limit, PROOF_LIMIT_MS.
constexpr long long CONNECT_LIMIT_MS = 30000;
constexpr long long DISCONNECT_LIMIT_MS = 10000;

QString const SOCKET_NAME = QStringLiteral("LuceneComm");
QString const TOKEN_CODE = QStringLiteral("TK");
QString const TOKEN_FIELD = QStringLiteral("Token");
QString const CHALLENGE_FIELD = QStringLiteral("Challenge");
QString const PROOF_FIELD = QStringLiteral("Proof");
constexpr unsigned CHALLENGE_BYTES = 32;
// Bounds the bytes read from the file, whitespace included, while TOKEN_MAXIMUM bounds what is
// left after trimming.
constexpr qint64 TOKEN_FILE_CAP = 4096;
constexpr qsizetype TOKEN_MAXIMUM = 1024;
constexpr unsigned int RESULTS_RESERVED = 1024;

// Failures after which a socket call is simply tried again later.
bool transient(TCPError error)
{
    return error == eTCPErrorWouldBlock || error == eTCPErrorInterrupted || error == eTCPErrorResource ||
           error == eTCPErrorNoBuffers;
}

} // namespace

LuceneComm::LuceneComm()
    : mpoSocket(new TCPSocketData(SOCKET_NAME)), mulSequence(0), moReceive(RECEIVE_BUFFER_BYTES), muiReceived(0),
      muiMaximumReplyBytes(MAXIMUM_REPLY_BYTES),
      muiResultsPerPage(0), muiMaximumResults(0), muiResultsDelivered(0), mbFast(false),
      meLastStatus(eStatusSuccess), meConnect(eConnectFailed), moReadDeadline(QDeadlineTimer::Forever)
{
}

// Going out of scope can block: disconnect() waits for the server to close and runs the thread's
// message handlers meanwhile.
LuceneComm::~LuceneComm()
{
    // Copies share the socket; only the last one ends the connection.
    if (mpoSocket && mpoSocket.use_count() == 1)
        disconnect(false);
}

void LuceneComm::maximumReplyBytes(unsigned int bytes) { muiMaximumReplyBytes = std::max(bytes, 1024u); }

bool LuceneComm::validConnection() const { return mpoSocket && mpoSocket->isValid(); }

// A false result does not by itself mean a lost connection, as a done condition gives it too while
// the socket stays open. Code that must tell the two apart asks validConnection() or
// condition.done().
bool LuceneComm::ok(MsgCondition& condition) const { return validConnection() && !condition.done(); }

bool LuceneComm::handleMessages(MsgCondition& condition)
{
    // A handler that meets the condition ends the run early; that is no
    // failure: the wait ends on the done condition and the socket stays open.
    return moMsgPending.handle(condition) || condition.done();
}

// True also covers a condition that a handler has just met, so the loops that wait on a caller's
// condition test condition.done() again right after this call, before they sleep.
bool LuceneComm::handleQueued(MsgCondition& condition)
{
    // Messages the endpoint took off its link together with an earlier one
    // wake no select: left there, they would wait until the server answers,
    // and a server that has stopped never does.
    if (!moMsgPending || handleMessages(condition))
        return true;
    QTRACE(eTraceLucene, TraceAlways, << "Error checking messages");
    closeSocket();
    return false;
}

// Replies already parsed stay in mtReplies, so a wait can still hand them out after the close.
// Unsent commands are dropped, so that they cannot go out on a later connection. Copies share the
// socket and lose it as well.
void LuceneComm::closeSocket()
{
    if (mpoSocket)
        mpoSocket->close();
    mqOutgoing.clear();
}

bool LuceneComm::readToken(unsigned int port, QByteArray& token)
{
    QString const path = SpawnLucene::tokenPath(port);
    unsigned error = 0;
    QByteArray content;
    if (path.isEmpty() || Platform::readFile(path, TOKEN_FILE_CAP, content, error) != Platform::eReadFileOk) {
        QTRACE(eTraceLucene, TraceAlways, << "No token for the search server" << path << TraceErrorCode(error));
        return false;
    }
    token = content.trimmed();
    bool valid = !token.isEmpty() && token.size() <= TOKEN_MAXIMUM;
    // Trimming removes a final line break, but a space inside the token makes it unusable. Within
    // 0x21 to 0x7e Latin-1 and UTF-8 give the same bytes, so the token sent as text equals the
    // bytes used as the HMAC key. Bytes of 0x80 and above fail whether char is signed or not.
    for (char const c : token)
        valid = valid && c >= 0x21 && c <= 0x7e;
    if (!valid) {
        QTRACE(eTraceLucene, TraceAlways, << "No usable token in" << path);
        token.clear();
    }
    return valid;
}

// Starts the connection, waits until the socket is writable or reports an error, then runs
// authenticate() inside the same loop. A failed proof or refusal closes the socket, which ends the
// loop and makes the result false; lastConnect() then tells why.
bool LuceneComm::connect(MsgCondition& condition, FieldOptions const& options, unsigned int port, bool fast)
{
    QTRACE_IN(eTraceLucene, << "connect" << port << fast);
    if (Context::type() != Context::eContextAttached) {
        QTRACE(eTraceLucene, TraceAlways, << "Can only connect in an Attached context");
        return false;
    }
    // Set first, so that a timeout, a select error or a done condition reports this value without
    // setting it. Only a more exact outcome replaces it.
    meConnect = eConnectFailed;
    QByteArray token;
    if (!readToken(port, token)) {
        meConnect = eConnectNoToken;
        return false;
    }
    moFieldOptions = options;
    mbFast = fast;
    // Replaces this object's pointer only: copies made earlier keep the former socket. The
    // sequence number and the remembered refusals carry over to the new connection.
    mpoSocket.reset(new TCPSocketData(SOCKET_NAME, NetAddress(QHostAddress::LocalHost, port)));
    // The reader's positions count from the start of the receive buffer, so its reset and
    // muiReceived = 0 belong together. Resetting one alone would make scan() resume at an offset
    // that the new stream does not have.
    moReader.reset();
    mtReplies.clear();
    mqOutgoing.clear();
    muiReceived = 0;

    QElapsedTimer timer;
    timer.start();
    while (!condition.done() && mpoSocket->isValid() && !mpoSocket->connected()) {
        if (!handleQueued(condition) || condition.done())
            break;
        // Recomputed on each round, so interruptions and handled messages do not extend the limit:
        // after 29,990 ms 10 ms are left, after 30,500 ms 0. The clamp keeps a late round from
        // passing a negative limit, the form that read() uses for a wait without end.
        long long const left = std::max(0LL, CONNECT_LIMIT_MS - timer.elapsed());
        moSelect.zero(TCPSocketSelect::eSelectAll);
        if (!moMsgPending.select(moSelect)) {
            QTRACE(eTraceLucene, TraceAlways, << "Messaging system has gone down");
            closeSocket();
            break;
        }
        moSelect.set(*mpoSocket, TCPSocketSelect::eSelectWrite);
        // Some platforms, Windows among them, report a failed non-blocking connect through the
        // exception set and not as writable. Without this the failure would show only when the
        // time limit runs out.
        moSelect.set(*mpoSocket, TCPSocketSelect::eSelectException);
        TCPError const waited = moSelect.wait(left);
        if (waited == eTCPErrorInterrupted)
            continue;
        if (waited == eTCPErrorTimeout) {
            QTRACE(eTraceLucene, TraceAlways, << "error connecting" << port);
            closeSocket();
            break;
        }
        if (waited != eTCPErrorNone) {
            QTRACE(eTraceLucene, TraceAlways, << "Error waiting on select" << waited);
            closeSocket();
            break;
        }
        // Taken before the socket is served, because authenticate() runs waits of its own that
        // clear and refill moSelect. Asked afterwards, it would describe the last nested wait and
        // not this one.
        bool const pending = moMsgPending.pending(moSelect);
        if (moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectWrite) ||
            moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectException)) {
            if (mpoSocket->complete(0)) {
                if (mpoSocket->getSendBufferSize() < SOCKET_BUFFER_BYTES)
                    mpoSocket->setSendBufferSize(SOCKET_BUFFER_BYTES);
                if (mpoSocket->getRecvBufferSize() < SOCKET_BUFFER_BYTES)
                    mpoSocket->setRecvBufferSize(SOCKET_BUFFER_BYTES);
                QTRACE(eTraceLucene, TraceNormal, << "Connected" << port);
                authenticate(condition, token, port);
            } else {
                QTRACE(eTraceLucene, TraceNormal, << "error connecting" << port << mpoSocket->lastError());
                closeSocket();
            }
        }
        if (pending && mpoSocket->isValid() && !handleMessages(condition)) {
            QTRACE(eTraceLucene, TraceAlways, << "Error checking messages");
            closeSocket();
        }
    }
    // Reached when the condition became done, or message handling failed, before the connection
    // was complete. A half-open socket must not be reported as a connection.
    if (mpoSocket->isValid() && !mpoSocket->connected())
        closeSocket();
    QTRACE_OUT(eTraceLucene, << "connect" << mpoSocket->isValid());
    return mpoSocket->isValid();
}

// Three exchanges in a fixed order: challenge and proof, token, field options. The token must not
// move ahead of the proof check, since until then the listener may be any program on the port.
void LuceneComm::authenticate(MsgCondition& condition, QByteArray const& token, unsigned int port)
{
    QString const challenge = SuiteKey::randomHex(CHALLENGE_BYTES);
    if (challenge.isEmpty()) {
        QTRACE(eTraceLucene, TraceAlways, << "No random challenge for the search server" << port);
        closeSocket();
        return;
    }
    Command challengeCommand;
    challengeCommand.copyField(CHALLENGE_FIELD, challenge, QString());
    // One absolute end for the whole wait, however many reads it takes: a listener that sends a
    // few bytes at a time does not gain time with each of them.
    moReadDeadline.setRemainingTime(PROOF_LIMIT_MS);
    Reply proofReply;
    // Sent without a wait and then read with commandReply(), because the built-in wait of
    // sendCommand() keeps only the status, and the proof is in the reply's fields.
    bool const answered = sendCommand(condition, TOKEN_CODE, challengeCommand, eEndingNormal, false) &&
                          commandReply(condition, proofReply);
    // Must be undone on both outcomes before the next wait. Left in place, the deadline would
    // close the connection during a later slow search; from here on blocking reads have no time
    // limit.
    moReadDeadline = QDeadlineTimer(QDeadlineTimer::Forever);
    if (!answered) {
        // When the caller's condition ended the wait, the listener was not shown to be wrong, so
        // meConnect keeps eConnectFailed.
        if (!condition.done()) {
            // A listener that takes the connection and never answers, or
            // closes it, is not the server either.
            QTRACE(eTraceLucene, TraceAlways, << "No proof of the token from the listener on" << port);
            meConnect = eConnectUnproven;
        }
        closeSocket();
        return;
    }
    bool found = true;
    QString const proof = proofReply.field(&found, PROOF_FIELD);
    // The hashed message is the context text followed directly by the challenge as hex text, the
    // same letters that were sent and not the bytes they stand for. Both ends must build it
    // identically.
    QString const expected =
        SuiteKey::hmacSha256(token, QByteArray(PROOF_CONTEXT) + challenge.toLatin1());
    if (proofReply.status() != eStatusSuccess || !found || !SuiteKey::matches(expected, proof)) {
        QTRACE(eTraceLucene, TraceAlways, << "The listener on" << port
                                         << "did not prove the search server's token: not our server");
        meConnect = eConnectUnproven;
        closeSocket();
        return;
    }
    Command tokenCommand;
    tokenCommand.copyField(TOKEN_FIELD, QString::fromLatin1(token), QString());
    sendCommand(condition, TOKEN_CODE, tokenCommand, eEndingNormal, true);
    // The listener proved the token: from here on a failure is our server's
    // refusal (which closes the connection).
    meConnect = eConnectRefused;
    if (!ok(condition)) {
        QTRACE(eTraceLucene, TraceAlways, << "No answer to the token" << port);
        closeSocket();
        return;
    }
    // Read only after ok() held: a wait that fails leaves meLastStatus as an earlier command set
    // it, so an old success could be taken for the answer.
    if (meLastStatus != eStatusSuccess) {
        QTRACE(eTraceLucene, TraceAlways, << "The search server refused the token" << port);
        meConnect = eConnectRefused;
        closeSocket();
        return;
    }
    Command fieldOptionsCommand;
    moFieldOptions.command(fieldOptionsCommand);
    sendCommand(condition, QStringLiteral("FO"), fieldOptionsCommand, eEndingNormal, true);
    if (!ok(condition) || meLastStatus != eStatusSuccess) {
        QTRACE(eTraceLucene, TraceAlways, << "The search server refused the field options" << port);
        meConnect = eConnectRefused;
        closeSocket();
        return;
    }
    QTRACE(eTraceLucene, TraceNormal, << "Field Options set");
    // The only place that reports success, after all three exchanges.
    meConnect = eConnectOk;
}

void LuceneComm::disconnect(bool quit)
{
    sendDisconnect(quit);
    awaitDisconnect();
}

void LuceneComm::sendDisconnect(bool quit)
{
    if (!validConnection())
        return;
    // A condition of its own that is never done: the close is waited for
    // whatever the caller's condition says.
    MsgCondition never;
    // Passes through the same outgoing buffer as other commands, so queued adds and deletes still
    // held go out ahead of it.
    sendCommand(never, quit ? QStringLiteral("Quit") : QStringLiteral("Close"), moEmptyCommand, eEndingNormal, false);
    moDisconnectSent.start();
}

void LuceneComm::awaitDisconnect()
{
    if (!validConnection())
        return;
    // Messages are still handled meanwhile.
    MsgCondition never;
    // The clock normally starts in sendDisconnect(), so servers told together share their waiting
    // time: if waiting for the first took 4,000 ms, the second has about 6,000 of its 10,000 left.
    // Called without that first half, the wait starts its own clock.
    if (!moDisconnectSent.isValid())
        moDisconnectSent.start();
    QElapsedTimer const& timer = moDisconnectSent;
    while (validConnection()) {
        long long const left = DISCONNECT_LIMIT_MS - timer.elapsed();
        if (left <= 0) {
            QTRACE(eTraceLucene, TraceAlways, << "Taking too long to close");
            closeSocket();
            break;
        }
        if (!handleQueued(never))
            break;
        moSelect.zero(TCPSocketSelect::eSelectAll);
        if (!moMsgPending.select(moSelect)) {
            QTRACE(eTraceLucene, TraceAlways, << "Messaging system has gone down");
            closeSocket();
            break;
        }
        moSelect.set(*mpoSocket, TCPSocketSelect::eSelectRead);
        TCPError const waited = moSelect.wait(left);
        if (waited == eTCPErrorInterrupted)
            continue;
        if (waited == eTCPErrorTimeout) {
            QTRACE(eTraceLucene, TraceAlways, << "Taking too long to close");
            closeSocket();
            break;
        }
        if (waited != eTCPErrorNone) {
            QTRACE(eTraceLucene, TraceAlways, << "Error waiting on select" << waited);
            closeSocket();
            break;
        }
        bool const pending = moMsgPending.pending(moSelect);
        // The server's close makes the socket readable too; receive() then gets no bytes and an
        // error, closes this side, and the loop ends. That is the normal way out.
        if (moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectRead)) {
            read(never, false);
            // Nobody will ask for these replies any more. They are read so that the server can
            // finish writing and reach its close.
            mtReplies.clear();
        }
        if (pending && validConnection() && !handleMessages(never)) {
            QTRACE(eTraceLucene, TraceAlways, << "Error checking messages");
            closeSocket();
        }
    }
    moReader.reset();
    mtReplies.clear();
    muiReceived = 0;
    moDisconnectSent.invalidate();
}

// Builds the command, adds it to the outgoing buffer and sends the buffer unless the command may
// be held. True means only that the connection stands and the condition is not done: a held
// command may not have left yet, and a refusal by the server shows in lastStatus() or refusals(),
// not here.
bool LuceneComm::sendCommand(MsgCondition& condition, QString const& code, Command const& command, EndingE ending,
                             bool waitForReply)
{
    // The number is spent even when nothing can be sent. A gap does no harm, because waits compare
    // for older, equal or newer and do not expect consecutive numbers.
    ++mulSequence;
    // With code IA and number 7 the text begins IA(Seq("7"), then come the clauses and the return
    // clause; a normal command ends in ); and a queued one in ,ESO);.
    msSendText = code + QLatin1String("(Seq(\"") + QString::number(mulSequence) + QLatin1String("\")") +
                 command.clauseList() + command.returnClause() +
                 (ending == eEndingQueued ? QLatin1String(",ESO);") : QLatin1String(");"));
    if (!ok(condition)) {
        QTRACE(eTraceLucene, TraceAlways, << "socket is invalid" << code);
        msSendText.clear();
        return false;
    }
    // A file name's bytes that are not UTF-8 go in the names' text form.
    QByteArray const bytes = Platform::fileNamesToTextForm(msSendText).toUtf8();
    msSendText.clear();
    if (bytes.isEmpty()) {
        QTRACE(eTraceLucene, TraceAlways, << "No command to send");
        closeSocket();
        return false;
    }
    // Commands carry paths, texts and the token: only their code and size are traced.
    QTRACE(eTraceLucene, TraceDebug, << "Send" << code << mulSequence << bytes.size());
    mqOutgoing += bytes;
    // A command stays behind only if holding is on, it is queued, nobody waits for it and the
    // buffer is below 64 KiB. With 40 KiB held, a further 30 KiB sends all 70 at once. As
    // everything is appended to one buffer, the order of numbers is kept.
    if (!mbHoldQueued || ending != eEndingQueued || waitForReply || mqOutgoing.size() >= QUEUED_BYTES_HELD)
        flushOutgoing(condition);
    if (waitForReply && validConnection())
        commandComplete(condition);
    return ok(condition);
}

// Returns nothing: callers learn of a failure from the closed socket. When it returns, mqOutgoing
// is empty whatever happened.
void LuceneComm::flushOutgoing(MsgCondition& condition)
{
    qsizetype sent = 0;
    while (sent < mqOutgoing.size() && validConnection() && !condition.done()) {
        // The socket most often takes the bytes at once; a wait only when
        // it is full, in which the replies are read.
        unsigned int const taken =
            mpoSocket->send(mqOutgoing.constData() + sent, static_cast<unsigned int>(mqOutgoing.size() - sent));
        if (taken != 0) {
            sent += taken;
            continue;
        }
        // Would-block and the other passing errors lead to a wait below; any other error ends the
        // connection.
        if (!transient(mpoSocket->lastError())) {
            QTRACE(eTraceLucene, TraceAlways, << "Send Error" << mpoSocket->lastError());
            closeSocket();
            break;
        }
        if (!handleQueued(condition) || condition.done())
            break;
        moSelect.zero(TCPSocketSelect::eSelectAll);
        if (!moMsgPending.select(moSelect)) {
            QTRACE(eTraceLucene, TraceAlways, << "Messaging has exited");
            closeSocket();
            break;
        }
        // Watches for reading as well as writing. If the server is itself stuck sending replies
        // that nobody takes, it stops reading commands, and both sides would wait for each other
        // without end.
        moSelect.set(*mpoSocket, TCPSocketSelect::eSelectReadWrite);
        TCPError const waited = moSelect.wait(-1);
        if (waited == eTCPErrorInterrupted)
            continue;
        if (waited != eTCPErrorNone) {
            QTRACE(eTraceLucene, TraceAlways, << "Select wait failed" << waited);
            closeSocket();
            break;
        }
        bool const pending = moMsgPending.pending(moSelect);
        // Must be the non-blocking form: a blocking read() first flushes mqOutgoing and would send
        // the same bytes again from the start.
        if (moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectRead))
            read(condition, false);
        if (pending && validConnection() && !handleMessages(condition)) {
            QTRACE(eTraceLucene, TraceAlways, << "Error checking messages");
            closeSocket();
        }
    }
    // A command cut short would run into the next one on the server.
    if (sent < mqOutgoing.size() && validConnection()) {
        // A condition that becomes done before the last byte is taken ends here too, even with
        // nothing sent: the buffer is cleared next, and its commands would otherwise vanish from a
        // connection that looks intact.
        QTRACE(eTraceLucene, TraceAlways, << "Commands only partly sent" << sent << mqOutgoing.size());
        closeSocket();
    }
    mqOutgoing.clear();
}

// Reads until the socket has nothing more or the buffer is full at its largest size. True does not
// promise new bytes, only that the connection still stands; false means that the socket was
// closed.
bool LuceneComm::receive()
{
    for (;;) {
        if (muiReceived >= moReceive.size()) {
            // Let the reader release completed replies before growing further.
            if (moReceive.size() > muiMaximumReplyBytes)
                return true;
            QTRACE(eTraceLucene, TraceDebug, << "Need a bigger buffer" << moReceive.size());
            // Grows to at most one byte above the cap, so that an overlong reply can be noticed in
            // read(). With the default cap of 67,108,864 bytes, doubling from 8,192 arrives
            // exactly at the cap, and the next step adds a single byte. The 64-bit arithmetic
            // keeps the doubling from wrapping.
            moReceive.size(static_cast<unsigned int>(
                std::min(static_cast<unsigned long long>(muiMaximumReplyBytes) + 1, 2ull * moReceive.size())));
        }
        unsigned int const got = mpoSocket->recv(moReceive.data() + muiReceived, moReceive.size() - muiReceived);
        if (got == 0) {
            TCPError const error = mpoSocket->lastError();
            if (error == eTCPErrorWouldBlock)
                return true;
            if (transient(error))
                continue;
            QTRACE(eTraceLucene, TraceAlways, << "Error while reading" << error);
            closeSocket();
            return false;
        }
        muiReceived += got;
    }
}

bool LuceneComm::watchForReply()
{
    // Asked once, at the first watch in the process; a later change of the allowed processors is
    // not noticed.
    static bool const mayWatch = Platform::processorsAllowed() > 1;
    if (!mayWatch)
        return false;
    QElapsedTimer watch;
    watch.start();
    unsigned int const before = muiReceived;
    do {
        // A failed receive counts as an end of the watch as well; the caller's loop then stops on
        // the closed socket. The thread's messages are not handled during the watch, which is one
        // reason to keep it short.
        if (!receive() || muiReceived != before)
            return true;
        Platform::pauseBriefly();
    } while (watch.nsecsElapsed() < REPLY_WATCH_NS);
    return false;
}

// One call brings in bytes and parses whatever replies they complete, which may be none, so
// callers loop until mtReplies has what they need. Without blocking it polls once and returns.
void LuceneComm::read(MsgCondition& condition, bool blocking)
{
    // A wait for a reply first sends the queued commands still held.
    if (blocking && !mqOutgoing.isEmpty())
        flushOutgoing(condition);
    bool received = false;
    // The watch is made at most once per call; later rounds of the loop go straight to the select.
    bool watched = !blocking || !mbWatchReplies;
    while (!received && !condition.done() && validConnection()) {
        if (!handleQueued(condition) || condition.done())
            break;
        if (!watched) {
            watched = true;
            if (watchForReply()) {
                received = true;
                continue;
            }
        }
        moSelect.zero(TCPSocketSelect::eSelectAll);
        if (!moMsgPending.select(moSelect)) {
            QTRACE(eTraceLucene, TraceAlways, << "Messaging has shutdown");
            closeSocket();
            break;
        }
        moSelect.set(*mpoSocket, TCPSocketSelect::eSelectRead);
        // Limit 0 polls, -1 waits until something happens, and a positive value is the time left
        // to the deadline. An expired deadline gives 0, so the next timeout closes the socket.
        long long const limit = !blocking ? 0 : moReadDeadline.isForever() ? -1 : moReadDeadline.remainingTime();
        TCPError const waited = moSelect.wait(limit);
        if (waited == eTCPErrorInterrupted)
            continue;
        if (waited == eTCPErrorTimeout && !blocking)
            break;
        if (waited == eTCPErrorTimeout && !moReadDeadline.isForever() && moReadDeadline.hasExpired()) {
            QTRACE(eTraceLucene, TraceAlways, << "No answer in time");
            closeSocket();
            break;
        }
        // A timeout reported slightly before the deadline has expired is not yet a failure: the
        // loop waits for the rest.
        if (waited == eTCPErrorTimeout)
            continue;
        if (waited != eTCPErrorNone) {
            QTRACE(eTraceLucene, TraceAlways, << "Error waiting for data" << waited);
            closeSocket();
            break;
        }
        bool const pending = moMsgPending.pending(moSelect);
        if (moSelect.isSet(*mpoSocket, TCPSocketSelect::eSelectRead))
            received = receive();
        if (pending && validConnection() && !handleMessages(condition)) {
            QTRACE(eTraceLucene, TraceAlways, << "Error checking messages");
            closeSocket();
        }
    }
    if (condition.done() || !validConnection() || muiReceived == 0)
        return;
    qsizetype const before = mtReplies.size();
    // The reader remembers positions from the buffer's start, so the unfinished rest must move
    // there. If 500 bytes are held and the completed replies take 420, the last 80 move to the
    // front and muiReceived becomes 80. The ranges may overlap, hence memmove.
    unsigned int const consumed = moReader.scan(moReceive.data(), muiReceived, mtReplies);
    if (consumed != 0) {
        std::memmove(moReceive.data(), moReceive.data() + consumed, muiReceived - consumed);
        muiReceived -= consumed;
    }
    for (qsizetype i = before; i < mtReplies.size(); ++i)
        QTRACE(eTraceLucene, TraceDebug,
               << "Reply:" << mtReplies[i].responseName() << mtReplies[i].sequence() << mtReplies[i].clauseCount());
    // Tested after completed replies were removed, so the cap applies to one unfinished reply and
    // not to many short ones that arrived together.
    if (muiReceived > muiMaximumReplyBytes) {
        QTRACE(eTraceLucene, TraceAlways, << "Reply too long" << muiReceived);
        closeSocket();
    }
}

// Looks for the reply to the last command sent, in the queue first and then on the socket. Suppose
// adds 5 and 6 were queued and commit 7 is awaited: a success for 5 is dropped, a refusal of 6 is
// remembered, and 7 ends the wait. Replies already queued are used even if the socket has closed.
bool LuceneComm::waitReply(MsgCondition& condition, Reply* reply)
{
    for (;;) {
        while (mtReplies.isEmpty() && ok(condition))
            read(condition, true);
        if (mtReplies.isEmpty())
            return false;
        unsigned long long const found = mtReplies.first().sequence();
        if (found == mulSequence) {
            if (reply != nullptr) {
                *reply = mtReplies.takeFirst();
            } else {
                // The reply stays at the head of the queue, so commandReply() can still fetch it
                // before another command is sent. mulCompleted marks it as seen; otherwise the
                // next wait would list an awaited failure among the refusals of unawaited
                // commands.
                meLastStatus = mtReplies.first().status();
                mulCompleted = found;
            }
            return true;
        }
        if (found < mulSequence) {
            if (mtReplies.first().status() != eStatusSuccess && found != mulCompleted) {
                // When the list is full the oldest refusal gives way, so after a very large
                // failing batch the earliest numbers are missing.
                if (mtRefused.size() >= REFUSALS_KEPT)
                    mtRefused.removeFirst();
                mtRefused.append(Refusal{found, mtReplies.first().status()});
            }
            mtReplies.removeFirst();
            continue;
        }
        QTRACE(eTraceLucene, TraceAlways, << "Lost reply for sequence" << mulSequence << "found" << found);
        closeSocket();
        return false;
    }
}

bool LuceneComm::commandReply(MsgCondition& condition, Reply& reply) { return waitReply(condition, &reply); }

bool LuceneComm::commandComplete(MsgCondition& condition) { return waitReply(condition, nullptr); }

QList<LuceneComm::Refusal> LuceneComm::takeRefused()
{
    QList<Refusal> taken;
    taken.swap(mtRefused);
    return taken;
}

// Takes the next reply whatever its number, unlike commandReply(). It suits the matches of a
// search, provided the search's own reply has been taken first.
bool LuceneComm::reply(MsgCondition& condition, Reply& reply)
{
    while (mtReplies.isEmpty() && ok(condition))
        read(condition, true);
    if (mtReplies.isEmpty())
        return false;
    reply = mtReplies.takeFirst();
    return true;
}

bool LuceneComm::indexSelect(MsgCondition& condition, Command const& command, bool waitForReply)
{
    // A fast connection works on what indexSelectOwn() chose. Nothing is sent then, and
    // lastStatus() still belongs to an earlier command.
    if (!mbFast)
        sendCommand(condition, QStringLiteral("IO"), command, eEndingNormal, waitForReply);
    return validConnection();
}

bool LuceneComm::indexSelectOwn(MsgCondition& condition, Command const& command)
{
    sendCommand(condition, QStringLiteral("IO"), command, eEndingNormal, true);
    // Says that the exchange took place, not that the index was selected: a refusal is found in
    // lastStatus().
    return ok(condition);
}

bool LuceneComm::indexClose(MsgCondition& condition, bool waitForReply)
{
    if (!mbFast)
        sendCommand(condition, QStringLiteral("IC"), moEmptyCommand, eEndingNormal, waitForReply);
    return ok(condition);
}

bool LuceneComm::indexCommit(MsgCondition& condition, bool waitForReply)
{
    // The opposite test to indexClose(): a caller that ends its batch with both calls sends a
    // commit on a fast connection and a close on any other.
    if (mbFast)
        sendCommand(condition, QStringLiteral("CM"), moEmptyCommand, eEndingNormal, waitForReply);
    return ok(condition);
}

bool LuceneComm::indexOptimise(MsgCondition& condition, bool waitForReply)
{
    return sendCommand(condition, QStringLiteral("IZ"), moEmptyCommand, eEndingNormal, waitForReply);
}

bool LuceneComm::indexSearch(MsgCondition& condition, Command const& command)
{
    // Paging state for one search at a time: a new search overwrites it, so the pages of the
    // former one can no longer be fetched. The caller takes the search's reply with commandReply()
    // and hands it to searchResultList().
    muiResultsPerPage = command.resultsPerPage();
    muiMaximumResults = command.maximumResults();
    muiResultsDelivered = 0;
    return sendCommand(condition, QStringLiteral("IS"), command, eEndingNormal, false);
}

bool LuceneComm::indexAdd(MsgCondition& condition, Command const& command, bool waitForReply)
{
    return sendCommand(condition, QStringLiteral("IA"), command, eEndingNormal, waitForReply);
}

bool LuceneComm::indexAddQueued(MsgCondition& condition, Command const& command)
{
    // A refusal becomes visible in refusals() only after a later wait has passed over this
    // command's reply.
    return sendCommand(condition, QStringLiteral("IA"), command, eEndingQueued, false);
}

bool LuceneComm::indexDeleteQuery(MsgCondition& condition, Command const& command, bool waitForReply)
{
    return sendCommand(condition, QStringLiteral("IDQ"), command, eEndingNormal, waitForReply);
}

bool LuceneComm::indexDeleteQueryQueued(MsgCondition& condition, Command const& command)
{
    return sendCommand(condition, QStringLiteral("IDQ"), command, eEndingQueued, false);
}

bool LuceneComm::indexNoop(MsgCondition& condition)
{
    // Waiting for this reply passes over all older ones, so afterwards the refusals of the
    // commands queued before it are known.
    return sendCommand(condition, QStringLiteral("NP"), moEmptyCommand, eEndingNormal, true);
}

bool LuceneComm::indexTraceLevel(MsgCondition& condition, Command const& command)
{
    return sendCommand(condition, QStringLiteral("TL"), command, eEndingNormal, true);
}

unsigned int LuceneComm::searchTotal(Reply const& searchReply) const
{
    unsigned int total = searchReply.matches();
    // A maximum of 0 means no limit: 250 matches give 250, but with a maximum of 100 they give
    // 100.
    if (muiMaximumResults != 0 && total > muiMaximumResults)
        total = muiMaximumResults;
    return total;
}

// Appends one page per call; 25 matches at 10 a page come as 10, 10 and 5. With requestOnDemand
// false, a full page at once requests the next, so the server can work while the caller handles
// this one. The flag must keep its value throughout a search, and in that mode no other command
// may come between calls, because the page's reply is awaited under the last number sent.
bool LuceneComm::searchResultList(MsgCondition& condition, QList<Reply>& results, Reply const& searchReply,
                                  bool requestOnDemand)
{
    unsigned int const total = searchTotal(searchReply);
    if (total == 0 || muiResultsDelivered >= total)
        return ok(condition);
    if (muiResultsPerPage == 0) {
        // Without a page size no match is read here; the search simply counts as delivered.
        muiResultsDelivered = total;
        return ok(condition);
    }
    // The first page follows the search's reply unasked; only later pages have a request and a
    // reply of their own. If that reply does not come, the loop below reads nothing and the search
    // is ended there.
    if (muiResultsDelivered != 0) {
        if (requestOnDemand)
            sendCommand(condition, QStringLiteral("SR"), moEmptyCommand, eEndingNormal, false);
        Reply pageReply;
        if (commandReply(condition, pageReply) && pageReply.status() != eStatusSuccess) {
            QTRACE(eTraceLucene, TraceDebug, << "Failed to get next page");
            muiResultsDelivered = total;
            return ok(condition);
        }
    }
    // Cannot wrap below zero, because the check at the top returned when everything had been
    // delivered.
    unsigned int const pageSize = std::min(total - muiResultsDelivered, muiResultsPerPage);
    // Room for the page at once, grown as appending grows it; a page asked
    // of more results than are sent reserves no more than RESULTS_RESERVED.
    qsizetype const needed = results.size() + static_cast<qsizetype>(std::min(pageSize, RESULTS_RESERVED));
    if (needed > results.capacity())
        results.reserve(std::max(needed, 2 * results.capacity()));
    unsigned int got = 0;
    while (got < pageSize) {
        Reply match;
        if (!reply(condition, match))
            break;
        // Any other kind of reply ends the page early. It has already left the queue and is
        // dropped.
        if (match.response() != eResponseSearchMatch)
            break;
        results.append(std::move(match));
        ++got;
    }
    if (!ok(condition)) {
        // Counting everything as delivered makes searchResultsLeft() return 0 and further calls
        // return without reading, so a caller's paging loop ends.
        muiResultsDelivered = total;
    } else if (got == pageSize) {
        muiResultsDelivered += pageSize;
        if (!requestOnDemand && muiResultsDelivered < total)
            sendCommand(condition, QStringLiteral("SR"), moEmptyCommand, eEndingNormal, false);
    } else {
        // A short page means that the server has no more to give, whatever total it announced, so
        // no further page is requested.
        muiResultsDelivered = total;
    }
    QTRACE(eTraceLucene, TraceDebug, << "Results delivered" << muiResultsDelivered);
    return ok(condition);
}

unsigned int LuceneComm::searchResultsLeft(MsgCondition& condition, Reply const& searchReply)
{
    // A lost connection or a done condition also gives 0, so this result alone does not prove that
    // all matches were received.
    if (!ok(condition))
        return 0;
    unsigned int const total = searchTotal(searchReply);
    return total > muiResultsDelivered ? total - muiResultsDelivered : 0;
}

} // namespace Quarn
