#ifndef QUARN_TESTS_FAKESERVER_H
#define QUARN_TESTS_FAKESERVER_H

// A scripted stand-in for the search server, for tests of its clients that
// need answers the real server does not give on cue.
#include "baselibrary/spawnlucene.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tests/lucenetest.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace QuarnTest {

// The usual answer: the command's code and sequence with a success status.
inline QByteArray success(QByteArray const& command)
{
    static QRegularExpression const envelope(QStringLiteral("^(\\w+)\\(Seq\\(\"(\\d+)\"\\)"));
    QRegularExpressionMatch const match = envelope.match(QString::fromUtf8(command));
    if (!match.hasMatch())
        return QByteArray();
    return match.captured(1).toUtf8() + "(Seq(\"" + match.captured(2).toUtf8() + "\"),St(\"T\"));";
}

// A stand-in for the search server on a loopback port, served on a thread of
// its own, one connection after another. It writes the test token to the
// port's token file (the test's run-time directory), records each command it
// reads (a command ends at a ";" outside quotes; a challenge as
// challengeRecord) and sends what the script answers; the token commands it
// answers itself: a challenge with the proof of the test token (or, as a
// listener that does not hold it, with the proof of another), the token with
// success when it carries the test token and the server takes tokens, else
// with a refusal after which it closes the connection, as it does after
// "Close" and "Quit". The mutex guards the record.
class FakeServer {
public:
    using Script = std::function<QByteArray(QByteArray const&)>;
    // Proof tokens of listeners that are not the server: one that answers a
    // challenge with success and no proof, and one that never answers it.
    static inline QByteArray const NO_PROOF;
    static inline QByteArray const SILENT = QByteArrayLiteral("-silent-");
    // What a script answers for the server to close the connection unanswered.
    static inline QByteArray const HANG_UP = QByteArrayLiteral("-hang-up-");

    explicit FakeServer(Script script = success, bool takeToken = true,
                        QByteArray proofToken = TEST_TOKEN)
        : moListener(QStringLiteral("fake"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 4),
          moScript(std::move(script)), mbTakeToken(takeToken), mqProofToken(std::move(proofToken)),
          mbTokenWritten(writeTokenFile(Quarn::SpawnLucene::tokenPath(port()))),
          moThread([this] { run(); })
    {
    }

    bool tokenWritten() const { return mbTokenWritten; }

    ~FakeServer()
    {
        mbStop = true;
        moThread.join();
    }

    unsigned int port() const { return moListener.localAddress().getPort(); }

    QList<QByteArray> commands()
    {
        std::lock_guard<std::mutex> lock(moMutex);
        return mtCommands;
    }

    // Waits until at least count commands have come (10 s at most).
    QList<QByteArray> waitFor(qsizetype count)
    {
        std::unique_lock<std::mutex> lock(moMutex);
        moCondition.wait_for(lock, std::chrono::seconds(10), [&] { return mtCommands.size() >= count; });
        return mtCommands;
    }

private:
    void run()
    {
        while (!mbStop) {
            boost::shared_ptr<Quarn::TCPSocketData> connection = moListener.accept(QStringLiteral("served"), 100);
            if (connection)
                serve(*connection);
        }
    }

    void serve(Quarn::TCPSocketData& connection)
    {
        QByteArray held;
        while (!mbStop) {
            Quarn::TCPSocketSelect select;
            select.set(connection, Quarn::TCPSocketSelect::eSelectRead);
            if (select.wait(100) != Quarn::eTCPErrorNone)
                continue;
            char chunk[8192];
            unsigned int const got = connection.recv(chunk, sizeof(chunk));
            if (got == 0) {
                if (connection.lastError() == Quarn::eTCPErrorWouldBlock)
                    continue;
                return;
            }
            held.append(chunk, got);
            bool quoted = false;
            qsizetype start = 0;
            for (qsizetype i = 0; i < held.size(); ++i) {
                char const c = held[i];
                if (quoted) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        quoted = false;
                } else if (c == '"') {
                    quoted = true;
                } else if (c == ';') {
                    QByteArray const command = held.mid(start, i + 1 - start);
                    start = i + 1;
                    QByteArray const challenge = challengeOf(command);
                    {
                        std::lock_guard<std::mutex> lock(moMutex);
                        mtCommands.append(challenge.isEmpty()
                                              ? command
                                              : challengeRecord(
                                                    command.mid(8, command.indexOf('"', 8) - 8).toULongLong()));
                    }
                    moCondition.notify_all();
                    if (!challenge.isEmpty()) {
                        if (mqProofToken == SILENT)
                            continue;
                        sendAll(connection, mqProofToken.isEmpty()
                                                           ? success(command)
                                                           : proofReply(command, mqProofToken));
                        continue;
                    }
                    if (command.startsWith("TK(")) {
                        bool const taken = mbTakeToken && command.contains("\"" + TEST_TOKEN + "\"");
                        QByteArray reply = success(command);
                        if (!taken)
                            reply.replace("St(\"T\")", "St(\"FA\",\"token required\")");
                        sendAll(connection, reply);
                        if (!taken)
                            return;
                        continue;
                    }
                    QByteArray const reply = moScript(command);
                    if (reply == HANG_UP)
                        return;
                    sendAll(connection, reply);
                    if (command.startsWith("Close(") || command.startsWith("Quit("))
                        return;
                }
            }
            held.remove(0, start);
        }
    }

    Quarn::TCPSocketListen moListener;
    Script moScript;
    bool mbTakeToken;
    QByteArray mqProofToken;
    bool mbTokenWritten;
    std::mutex moMutex;
    std::condition_variable moCondition;
    QList<QByteArray> mtCommands;
    std::atomic<bool> mbStop{false};
    std::thread moThread;
};

} // namespace QuarnTest

#endif
