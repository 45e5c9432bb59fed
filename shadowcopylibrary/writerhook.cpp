/*
 * Talks to a writer over a local socket, one text line for each request and one for its answer.
 * After connect(), the calls freeze(), hold(), thaw() and thawHeld() each pass their line to
 * request() and compare the answer with the word they expect; another answer goes to refusal(),
 * which extracts the writer's reason. The calls share miSocket and mqBuffer, where bytes received
 * beyond the current line wait for the next read. A failed request leaves the socket open; close()
 * or a new connect() resets both.
 */
#include "shadowcopylibrary/writerhook.h"

#include "baselibrary/fixedpath.h"
#include "platform/errortext.h"
#include "platform/localsocketapi.h"
#include "platform/socketapi.h"

#include <QDeadlineTimer>

namespace Platform = Quarn::Platform;

QString const WriterHook::SOCKET_NAME = QStringLiteral("shadowwriter");
QString const WriterHook::FROZEN = QStringLiteral("frozen");
QString const WriterHook::HELD = QStringLiteral("held");
QString const WriterHook::THAWED = QStringLiteral("thawed");
QString const WriterHook::FAILED = QStringLiteral("failed");
QString const WriterHook::ABORTED = QStringLiteral("aborted");

WriterHook::WriterHook() : miSocket(-1)
{
}

WriterHook::~WriterHook()
{
    close();
}

QString WriterHook::socketPath()
{
    QString const runtime = Quarn::FixedPath::runtime();
    // An unknown runtime folder gives an empty path, which connect() reports as a reason of its
    // own.
    return runtime.isEmpty() ? QString() : runtime + QLatin1Char('/') + SOCKET_NAME;
}

bool WriterHook::connect(QString& why)
{
    // Drops an earlier connection first, so connect() can be called again; if it then fails,
    // requests are refused as not connected.
    close();
    QString const path = socketPath();
    if (path.isEmpty()) {
        why = QStringLiteral("the suite's home directory is not known");
        return false;
    }
    unsigned error = 0;
    miSocket = Platform::connectLocalSocket(path, error);
    if (miSocket < 0) {
        why = QStringLiteral("the writer is not running (%1: %2)").arg(path, Platform::errorText(error));
        return false;
    }
    return true;
}

void WriterHook::close()
{
    if (miSocket >= 0)
        Platform::closeSocket(miSocket);
    miSocket = -1;
    // Otherwise bytes left from the old connection would be read as an answer on the next one.
    mqBuffer.clear();
}

bool WriterHook::freeze(int seconds, QString& why)
{
    QString answer;
    // The writer gives up after the time-out; its answer may take that long.
    if (!request(QStringLiteral("freeze %1").arg(seconds), seconds * 1000 + ANSWER_MS, answer, why))
        return false;
    // The whole answer must match; "frozen" with anything behind it counts as unexpected.
    if (answer == FROZEN)
        return true;
    if (!refusal(answer, why))
        why = QStringLiteral("unexpected answer from the writer");
    return false;
}

bool WriterHook::hold(QString& why)
{
    QString answer;
    if (!request(QStringLiteral("hold"), ANSWER_MS, answer, why))
        return false;
    if (answer == HELD)
        return true;
    if (!refusal(answer, why))
        why = QStringLiteral("unexpected answer from the writer");
    return false;
}

bool WriterHook::thaw(QString& why)
{
    QString answer;
    if (!request(QStringLiteral("thaw"), ANSWER_MS, answer, why))
        return false;
    if (answer == THAWED)
        return true;
    if (!refusal(answer, why))
        why = QStringLiteral("unexpected answer from the writer");
    return false;
}

// Sends the same line as thaw() but needs a number in the answer: "thawed 3" sets count to 3,
// while a bare "thawed" is unexpected here. Use count only after true, as a number that does not
// parse sets it to 0.
bool WriterHook::thawHeld(int& count, QString& why)
{
    QString answer;
    if (!request(QStringLiteral("thaw"), ANSWER_MS, answer, why))
        return false;
    if (answer.startsWith(THAWED + QLatin1Char(' '))) {
        bool ok = false;
        count = answer.mid(THAWED.size() + 1).toInt(&ok);
        if (ok)
            return true;
    }
    if (!refusal(answer, why))
        why = QStringLiteral("unexpected answer from the writer");
    return false;
}

bool WriterHook::refusal(QString const& answer, QString& why)
{
    for (QString const& word : {FAILED, ABORTED}) {
        // The word must stand alone or be followed by a blank, so a longer word that merely begins
        // with it does not match. "failed disk full" gives the reason "disk full"; a bare "failed"
        // gives an empty one.
        if (answer == word || answer.startsWith(word + QLatin1Char(' '))) {
            QString const reason = answer.mid(word.size()).trimmed();
            why = word == ABORTED ? QStringLiteral("the writer gave the freeze up: ") + reason : reason;
            return true;
        }
    }
    return false;
}

bool WriterHook::request(QString const& line, int timeoutMs, QString& answer, QString& why)
{
    if (miSocket < 0) {
        why = QStringLiteral("not connected to the writer");
        return false;
    }
    // An answer the writer sent unasked (it gave the set up, and closed the
    // connection) is the answer to whatever is asked next.
    QString ignored;
    // The new line is not sent in this case. The time-out of 0 keeps the check from waiting for an
    // answer, and its failure is no error, so its reason is thrown away.
    if (readLine(0, answer, ignored))
        return true;
    // The writer may have answered and closed since the check above, so one more look is taken for
    // its last line. If there is none, why keeps the reason from writeLine().
    if (!writeLine(line, why))
        return readLine(0, answer, ignored);
    return readLine(timeoutMs, answer, why);
}

bool WriterHook::writeLine(QString const& line, QString& why)
{
    QByteArray const bytes = line.toUtf8() + '\n';
    qsizetype sent = 0;
    // One deadline covers the whole line, however many pieces it is sent in.
    QDeadlineTimer const deadline(ANSWER_MS);
    while (sent < bytes.size()) {
        unsigned error = 0;
        long long const done =
            Platform::sendSocket(miSocket, bytes.constData() + sent, static_cast<unsigned>(bytes.size() - sent), error);
        if (done > 0) {
            sent += done;
            continue;
        }
        unsigned signalled = 0;
        // Only a full send buffer is worth waiting for; other errors and an expired deadline end
        // the request.
        if (done < 0 && Platform::sendError(error) == Quarn::eTCPErrorWouldBlock && !deadline.hasExpired() &&
            Platform::waitSocket(miSocket, Platform::eSocketWritable, deadline.remainingTime(), signalled, error) ==
                Platform::eSocketWaitReady)
            continue;
        why = QStringLiteral("the writer closed the connection");
        return false;
    }
    return true;
}

bool WriterHook::readLine(int timeoutMs, QString& line, QString& why)
{
    QDeadlineTimer const deadline(timeoutMs);
    for (;;) {
        // The buffer is searched before the socket is read, so two lines that arrive together
        // serve two calls. From "ab\ncd" this call returns "ab" and leaves "cd" for the rest of
        // its line to arrive.
        qsizetype const end = mqBuffer.indexOf('\n');
        if (end >= 0) {
            line = QString::fromUtf8(mqBuffer.left(end));
            mqBuffer.remove(0, end + 1);
            return true;
        }
        // Limits an answer without a line end. As at most MAXIMUM_LINE bytes are added after this
        // test, the buffer never exceeds twice that size.
        if (mqBuffer.size() > MAXIMUM_LINE) {
            why = QStringLiteral("the writer's answer is too long");
            return false;
        }
        char buffer[MAXIMUM_LINE];
        unsigned error = 0;
        long long const got = Platform::recvSocket(miSocket, buffer, sizeof buffer, error);
        if (got > 0) {
            mqBuffer.append(buffer, static_cast<qsizetype>(got));
            continue;
        }
        if (got == 0) {
            why = QStringLiteral("the writer closed the connection");
            return false;
        }
        Quarn::TCPError const mapped = Platform::recvError(error);
        if (mapped != Quarn::eTCPErrorWouldBlock && mapped != Quarn::eTCPErrorInterrupted) {
            why = QStringLiteral("the connection to the writer failed: ") + Platform::errorText(error);
            return false;
        }
        unsigned signalled = 0;
        // Tested after the read, so even a time-out of 0 gets one try at the socket. A wait that
        // ends in anything but a time-out goes round again, and the next read shows data, the
        // close or the error. An unfinished line stays buffered after a time-out.
        if (deadline.hasExpired() || Platform::waitSocket(miSocket, Platform::eSocketReadable, deadline.remainingTime(),
                                                          signalled, error) == Platform::eSocketWaitTimeout) {
            why = QStringLiteral("no answer from the writer in time");
            return false;
        }
    }
}
