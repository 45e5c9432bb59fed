#ifndef WRITERHOOK_H
#define WRITERHOOK_H

#include <QByteArray>
#include <QString>

// One connection to the suite's writer (the shadowwriter daemon) over its
// control socket in the run-time directory, which only root and the suite's
// admin group may use. One connection is one snapshot set: "freeze" asks the
// writer to have the repository and the catalogue store frozen and answers
// once they are; "thaw" releases them; a connection that ends between the two
// is an abort, and the writer thaws for it. "hold" hands a frozen set over to
// the writer, which keeps it after the connection ends until a later
// connection's "thaw" (without a freeze of its own) or the set's time-out.
//
// The protocol is lines of text, each at most MAXIMUM_LINE bytes:
//   freeze <seconds>  ->  frozen | failed <why>
//   hold              ->  held | failed <why>
//   thaw              ->  thawed | failed <why>          (the connection's set)
//   thaw              ->  thawed <count> | failed <why>  (first line: the held sets)
// and, unasked, "aborted <why>" when the writer gave the set up (its time-out
// passed, or the writer stops); the writer then closes the connection.
//
// Used by one thread; the descriptor is closed on exec, so a command the hook
// runs does not hold the set.
class WriterHook {
public:
    static constexpr int MAXIMUM_LINE = 256;
    static constexpr int DEFAULT_TIMEOUT_SECONDS = 60;
    static constexpr int MAXIMUM_TIMEOUT_SECONDS = 3600;
    // How long an answer that needs no freeze may take.
    static constexpr int ANSWER_MS = 30000;

    static QString const SOCKET_NAME; // "shadowwriter"
    static QString const FROZEN; // "frozen"
    static QString const HELD; // "held"
    static QString const THAWED; // "thawed"
    static QString const FAILED; // "failed"
    static QString const ABORTED; // "aborted"

    WriterHook();
    ~WriterHook();

    // The control socket: SOCKET_NAME in the run-time directory (empty when
    // the directory layout is not known).
    static QString socketPath();

    // Each answers whether the request succeeded; why says what went wrong.
    bool connect(QString& why);
    bool freeze(int seconds, QString& why);
    bool hold(QString& why);
    bool thaw(QString& why);
    // Thaws the sets handed over with "hold"; count is how many.
    bool thawHeld(int& count, QString& why);
    void close();

    bool isConnected() const { return miSocket >= 0; }

private:
    WriterHook(WriterHook const&) = delete;
    WriterHook& operator=(WriterHook const&) = delete;

    bool request(QString const& line, int timeoutMs, QString& answer, QString& why);
    bool writeLine(QString const& line, QString& why);
    bool readLine(int timeoutMs, QString& line, QString& why);
    // Takes "failed <why>" and "aborted <why>" apart.
    static bool refusal(QString const& answer, QString& why);

    int miSocket;
    QByteArray mqBuffer;
};

#endif
