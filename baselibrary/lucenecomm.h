#ifndef QUARN_LUCENECOMM_H
#define QUARN_LUCENECOMM_H

#include "baselibrary/buffer.h"
#include "baselibrary/msgpending.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketselect.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVarLengthArray>

#include <boost/shared_ptr.hpp>

namespace Quarn {

class MsgCondition;
class XmlList;

// One client connection to the search server, a program of its own that holds
// search indexes and listens on a loopback port. Every request is one text
// command: a code, a sequence number, a clause list and a return clause
// (built by Command); every command gets one reply text carrying its sequence
// number, and a search is followed by one reply per match (read into Reply).
//
// A connection first has the server prove that it holds the token of the
// port (the file that SpawnLucene made for it): it sends a fresh random
// challenge ("TK" with a "Challenge" field) and takes only the HMAC-SHA256 of
// it under the token as the answer, within PROOF_LIMIT_MS. Only then does it
// present the token (the "TK" command with a "Token" field; the token is
// never traced) and the field options. Any other listener on the port, which
// cannot prove the token, is never sent it, and connect() says so
// (eConnectUnproven). A server that refuses the token ends the connection.
//
// The connection numbers its commands from 1 and never reuses a number, also
// across reconnects. Replies are queued in arrival order; a wait for the reply
// to the last command drops replies of older numbers and closes the connection
// on a newer one (replies were lost). Any failure closes the socket, after
// which every operation returns false at once until the next connect.
// Queued adds and deletes go out without a wait for their replies: a batch
// of them costs one write to the socket each, not one round trip each (a
// command waits for the socket only when it is full, and then reads the
// replies that have come).
//
// All waiting runs on the calling thread in a select loop over the socket and
// the thread's messaging (MsgPending): messages for the thread are handled
// inside every wait, and the wait ends early when the caller's condition is
// done. Only a context attached to a hub connects. A connection belongs to
// one thread and is not re-entrant (a handler run inside its wait does not
// use it); copies share the socket, and the last copy to go closes it.
class LuceneComm {
public:
    // How a field's values are written into clauses.
    enum Value {
        eValueString = 0,
        eValueInt32 = 1,
        eValueInt64 = 2,
        eValueDate = 3,
        eValueEnum = 4,
        eValueBoolean = 5
    };

    // The analyser number of a field's options, passed to the server as it is.
    enum Analyzer {
        eAnalyzerNone = 0,
        eAnalyzerSimple = 1,
        eAnalyzerWhitespace = 2,
        eAnalyzerStandard = 3,
        eAnalyzerKeyword = 4,
        eAnalyzerStop = 5,
        eAnalyzerUnixPath = 6,
        eAnalyzerWinPath = 7,
        eAnalyzerLowerKeyword = 8
    };

    enum Response {
        eResponseInvalid = 0,
        eResponseIndexOpen = 1,
        eResponseIndexClose = 2,
        eResponseIndexOptimise = 3,
        eResponseIndexAdd = 4,
        eResponseIndexSearch = 5,
        eResponseIndexDelete = 6,
        eResponseSearchMatch = 7,
        eResponseIndexDeleteQuery = 8,
        eResponseIndexCommit = 9,
        eResponseSearchResults = 10,
        eResponseIndexNoop = 11,
        eResponseIndexTraceLevel = 12
    };

    enum Clause { eClauseUnknown = 0, eClauseStatus = 1, eClauseHits = 2, eClauseField = 3, eClauseSequence = 4 };

    enum Status { eStatusUnset = 0, eStatusSuccess = 1, eStatusM = 2 };

    // How the last connect() ended.
    enum ConnectE {
        eConnectOk = 0,
        // No token file for the port: no server of the suite was started on it.
        eConnectNoToken = 1,
        // Nothing took the connection, or it ended before the proof.
        eConnectFailed = 2,
        // The listener did not prove that it holds the token: another
        // program holds the port.
        eConnectUnproven = 3,
        // The server proved the token, then refused it or the field options.
        eConnectRefused = 4
    };

    // The text whose HMAC-SHA256 under the token, followed by the challenge,
    // is the server's proof.
    static inline char const PROOF_CONTEXT[] = "quarn-searchserver-proof:";
    // How long the server may take to answer the challenge.
    static constexpr long long PROOF_LIMIT_MS = 10000;

    // Option letters for the options texts of clauses.
    static inline QString const AND = QStringLiteral("A");
    static inline QString const OR = QStringLiteral("O");
    static inline QString const NOT = QStringLiteral("N");
    static inline QString const OPEN_READ = QStringLiteral("R");
    static inline QString const OPEN_WRITE = QStringLiteral("W");
    static inline QString const OPEN_CREATE = QStringLiteral("C");
    static inline QString const OPEN_SEARCH = QStringLiteral("S");
    static inline QString const OPEN_UNLOCK = QStringLiteral("U");
    static inline QString const STORED = QStringLiteral("S");
    static inline QString const INDEXED = QStringLiteral("I");
    static inline QString const COMPRESSED = QStringLiteral("C");
    static inline QString const SORT_REVERSE = QStringLiteral("R");
    static inline QString const SORT_DOC = QStringLiteral("D");
    static inline QString const SORT_SCORE = QStringLiteral("S");
    static inline QString const SORT_INT = QStringLiteral("I");
    static inline QString const SORT_FLOAT = QStringLiteral("F");
    static inline QString const SORT_STRING = QStringLiteral("C");
    static inline QString const SIMPLE_ANALYZER = QStringLiteral("T1");
    static inline QString const WHITESPACE_ANALYZER = QStringLiteral("T2");
    static inline QString const STANDARD_ANALYZER = QStringLiteral("T3");
    static inline QString const KEYWORD_ANALYZER = QStringLiteral("T4");
    static inline QString const STOP_ANALYZER = QStringLiteral("T5");
    static inline QString const UNIX_PATH_ANALYZER = QStringLiteral("T6");
    static inline QString const WIN_PATH_ANALYZER = QStringLiteral("T7");

    // A reply longer than the connection's cap closes the connection; this is
    // the cap a connection starts with.
    static constexpr unsigned MAXIMUM_REPLY_BYTES = 64u * 1024u * 1024u;
    // The most refused queued commands a connection remembers.
    static constexpr qsizetype REFUSALS_KEPT = 65536;

    // One field's option string and what it says: "V<digits>" value kind,
    // "A<digits>" analyser, "B" binary, "N" numeric, "U" not stored. Only the
    // first V and the first A count; a number out of range counts as 0.
    class Options {
    public:
        Options();
        explicit Options(QString const& options);

        QString const& options() const { return msOptions; }
        Analyzer analyzer() const { return meAnalyzer; }
        Value value() const { return meValue; }
        bool binary() const { return mbBinary; }
        bool numeric() const { return mbNumeric; }

    private:
        QString msOptions;
        Analyzer meAnalyzer;
        Value meValue;
        bool mbBinary;
        bool mbNumeric;
        bool mbStored;
    };

    class Command;

    // The options of every field of an index: an entry per named field, and
    // default options for every other field.
    class FieldOptions : public Options {
    public:
        FieldOptions();
        explicit FieldOptions(QString const& defaultOptions);

        void add(QString const& field, QString const& options);
        // add() for the field "LogTag" followed by the tag.
        void addTag(QString const& tag, QString const& options);
        Options options(QString const& field) const;
        // Clears the command and fills it with a default clause holding the
        // default option string and one field clause per entry.
        void command(Command& command) const;
        void display() const;

    private:
        QHash<QString, Options> mtFields;
    };

    // One command's clause list and return clause. Values are encoded by the
    // field options: numbers and dates of fields that are not numeric become
    // fixed-width zero-padded text, so that text order is number order.
    //
    // Every quoted text of a clause is escaped (backslashes doubled, then
    // quotes preceded by a backslash), and an options text must be letters
    // and digits only, so that no value can end its clause or add another.
    // Every add operation returns true when a clause was appended; a refusal
    // appends nothing. The return clause is rebuilt by each setter of its
    // parts.
    class Command {
    public:
        Command();
        explicit Command(FieldOptions const& fieldOptions);

        void fieldOptions(FieldOptions const& fieldOptions);
        Options options(QString const& field) const;

        void clear();
        QString toString() const;
        QString const& clauseList() const { return msClauseList; }
        QString const& returnClause() const { return msReturnClause; }

        bool addDefault(QString const& text);
        bool copyField(QString const& name, QString const& value, QString const& options);
        bool copyRange(QString const& name, QString const& low, QString const& high, QString const& options);

        bool addField(QString const& name, QString const& value, QString const& options);
        // A literal text is a text, not a bool.
        bool addField(QString const& name, char const* value, QString const& options);
        bool addField(QString const& name, unsigned int value, QString const& options);
        bool addField(QString const& name, unsigned long long value, QString const& options);
        bool addField(QString const& name, QDateTime const& value, QString const& options);
        bool addField(QString const& name, bool value, QString const& options);

        bool addRange(QString const& name, QString const& low, QString const& high, QString const& options);
        bool addRange(QString const& name, char const* low, char const* high, QString const& options);
        bool addRange(QString const& name, unsigned int low, unsigned int high, QString const& options);
        bool addRange(QString const& name, unsigned long long low, unsigned long long high,
                      QString const& options);
        bool addRange(QString const& name, QDateTime const& low, QDateTime const& high, QString const& options);
        bool addAll(QString const& name, QString const& options);
        bool addSort(QString const& name, QString const& options);
        bool addIndexList(QString const& options, QStringList const& names);

        bool mustContainClauseList();
        bool shouldContainClauseList();
        bool mustNotContainClauseList();
        bool endClauseList();

        bool isDistinct() const;
        unsigned int resultsPerPage() const { return muiResultsPerPage; }
        unsigned int maximumResults() const { return muiMaximumResults; }
        QString const& returnOptions() const { return msReturnOptions; }
        QStringList const& returnFields() const { return mqReturnClauseList; }
        void resultsPerPage(unsigned int count);
        void maximumResults(unsigned int count);
        // Return options are letters only; false (nothing changed) otherwise.
        bool returnOptions(QString const& options);
        bool addReturn();
        bool addReturn(QStringList const& names);
        bool addReturn(QString const& name);

        XmlList toXml() const;
        // Clears the command, then takes the list. A clause list that is not
        // a sequence of well-formed query clauses (default, field, range,
        // sort and group markers; index clauses do not travel) or return
        // options that are not letters are refused: the command stays clear
        // and the result is false.
        bool fromXml(XmlList const& list);
        void display() const;

        // Padded forms of numbers (exposed for the tests and for callers that
        // compare stored texts).
        static QString padBoolean(bool value);
        static QString padEnum(unsigned int value);
        static QString padInt32(int value);
        static QString padDate(int seconds);
        static QString padInt64(long long value);
        // A text as it stands between quotes in a clause.
        static QString escape(QString const& text);
        // Whether a text may stand as the options of a clause.
        static bool validOptions(QString const& options);
        // Whether a text is a clause list that may travel between processes.
        static bool validClauseList(QString const& clauses);

    private:
        void appendField(QString const& name, QString const& value, QString const& options);
        void appendRange(QString const& name, QString const& low, QString const& high, QString const& options);
        bool checkOptions(QString const& options) const;
        void rebuildReturnClause();

        FieldOptions moFieldOptions;
        QString msClauseList;
        QString msReturnOptions;
        QStringList mqReturnClauseList;
        unsigned int muiResultsPerPage;
        unsigned int muiMaximumResults;
        QString msReturnClause;
    };

    // One parsed reply: its code, sequence number, status, match count and
    // the clauses kept (status, hits and field clauses), with a cursor for
    // walking them. A value. The values of all clauses stand in one text,
    // each followed by a NUL, which copies share: every value handed out is
    // a string sharing that text, so that reading one costs no allocation,
    // and the string ends in a NUL as every string does. Each clause names
    // its first value and how many it has; up to INLINE_CLAUSES clauses and
    // INLINE_VALUES values are listed in the reply itself, without an
    // allocation of their own.
    class Reply {
    public:
        Reply();
        explicit Reply(Response response);

        Response response() const { return meResponse; }
        Status status() const { return meStatus; }
        unsigned long long sequence() const { return mulSequence; }
        unsigned int matches() const { return muiMatches; }
        QString responseName() const;
        QString clauseName(Clause clause) const;

        unsigned int clauseCount() const { return static_cast<unsigned int>(mtClauses.size()); }
        bool hasClause(Clause clause) const;
        unsigned int clauseValueCount(Clause clause) const;
        QString clauseValue(Clause clause, unsigned int index) const;
        QString field(bool* found, QString const& name) const;
        unsigned int fieldCount() const;

        bool firstClause() const;
        bool nextClause() const;
        bool firstField() const;
        bool nextField() const;
        Clause clauseType() const;
        unsigned int clauseValueCount() const;
        QString clauseValue(unsigned int index) const;

    private:
        friend class LuceneComm;

        // Room for a search match of eight fields, a name and a value each.
        static constexpr qsizetype INLINE_CLAUSES = 8;
        static constexpr qsizetype INLINE_VALUES = 2 * INLINE_CLAUSES;

        struct ClauseEntry {
            Clause type;
            quint32 first;
            quint32 count;
        };

        bool isField(qsizetype index) const;
        // The text of a value, by its number among all the reply's values.
        QStringView valueText(qsizetype value) const;
        QString valueOf(ClauseEntry const& entry, qsizetype index) const;

        Response meResponse;
        unsigned long long mulSequence;
        unsigned int muiMatches;
        Status meStatus;
        QString msText;
        QVarLengthArray<ClauseEntry, INLINE_CLAUSES> mtClauses;
        // Where each value ends in the text; the next begins after its NUL.
        // A reply's text is never longer than its bytes, which the reader
        // counts in unsigned int.
        QVarLengthArray<quint32, INLINE_VALUES> mtValueEnds;
        mutable qsizetype miCursor;
    };

    // The incremental reader of the reply stream: it is given the received
    // bytes from the start of the reply being read, resumes where it stopped,
    // and appends each completed reply to a queue. Malformed text is skipped
    // by the reader's rules; it never fails. While a reply is read the
    // reader notes where each of its values lies, from the reply's first
    // byte; as the caller keeps every byte of the reply until it is
    // complete, the values are decoded once it is, all together into the
    // one text of the reply.
    class ReplyReader {
    public:
        ReplyReader();

        // data holds size bytes, beginning with the reply being read. Returns
        // how many leading bytes belong to completed replies: the caller drops
        // them before the next call, and the reader's positions follow.
        unsigned int scan(char const* data, unsigned int size, QList<Reply>& queue);
        void reset();

    private:
        // The bytes [begin, end) of a value, from the reply's first byte.
        struct ValueBytes {
            quint32 begin;
            quint32 end;
            bool quoted;
            bool escaped;
        };

        void takeValue(char const* data, unsigned int begin, unsigned int end, bool quoted, bool escaped);
        void startClause(QByteArrayView name);
        // Decodes the values of the reply that begins at reply and queues it.
        void finishReply(char const* reply, QList<Reply>& queue);

        unsigned int muiState;
        bool mbQuoted;
        bool mbPending;
        bool mbEscaped;
        unsigned int muiPosition;
        unsigned int muiTokenStart;
        unsigned int muiReplyStart;
        Clause meClause;
        Reply moReply;
        // The values of moReply's clauses, in order.
        QVarLengthArray<ValueBytes, Reply::INLINE_VALUES> mtValues;
    };

    LuceneComm();
    LuceneComm(LuceneComm const& other) = default;
    LuceneComm& operator=(LuceneComm const& other) = default;
    ~LuceneComm();

    bool connect(MsgCondition& condition, FieldOptions const& options, unsigned int port, bool fast);
    void disconnect(bool quit);
    // disconnect() in two halves, so that several servers can be told at
    // once and then waited for together: the first sends "Close" (or "Quit",
    // which stops the server), the second waits for the server to close the
    // connection, at most DISCONNECT_LIMIT_MS after the first.
    void sendDisconnect(bool quit);
    void awaitDisconnect();
    bool validConnection() const;
    ConnectE lastConnect() const { return meConnect; }
    bool isFast() const { return mbFast; }
    Status lastStatus() const { return meLastStatus; }
    unsigned long long sequence() const { return mulSequence; }
    // The longest reply taken, in bytes (at least 1024).
    void maximumReplyBytes(unsigned int bytes);

    bool indexSelect(MsgCondition& condition, Command const& command, bool waitForReply);
    // "IO" in either mode, waiting for its reply: the selection the
    // connection works on until it selects again or ends. A fast connection,
    // whose indexSelect sends nothing, makes it once after connecting; the
    // server runs no search or write of a connection that has selected
    // nothing.
    bool indexSelectOwn(MsgCondition& condition, Command const& command);
    bool indexClose(MsgCondition& condition, bool waitForReply);
    bool indexCommit(MsgCondition& condition, bool waitForReply);
    bool indexOptimise(MsgCondition& condition, bool waitForReply);
    bool indexSearch(MsgCondition& condition, Command const& command);
    bool indexAdd(MsgCondition& condition, Command const& command, bool waitForReply);
    bool indexAddQueued(MsgCondition& condition, Command const& command);
    bool indexDeleteQuery(MsgCondition& condition, Command const& command, bool waitForReply);
    bool indexDeleteQueryQueued(MsgCondition& condition, Command const& command);
    bool indexNoop(MsgCondition& condition);
    bool indexTraceLevel(MsgCondition& condition, Command const& command);

    bool commandReply(MsgCondition& condition, Reply& reply);
    bool commandComplete(MsgCondition& condition);
    // A command sent without a wait whose reply a later wait passed over
    // with a status other than success: its sequence number and that status
    // (eStatusM: the command is malformed, and would be refused again
    // whatever the server's state).
    struct Refusal {
        unsigned long long sequence = 0;
        Status status = eStatusUnset;
        bool operator==(Refusal const& other) const = default;
    };
    // The refusals seen so far (oldest first, at most REFUSALS_KEPT), which
    // it then forgets: how a caller that queues its adds learns which the
    // server refused, and why.
    QList<Refusal> takeRefused();
    // The same, left in place.
    QList<Refusal> const& refusals() const { return mtRefused; }
    // While held, queued adds and deletes gather in the connection and go to
    // the socket together, once QUEUED_BYTES_HELD of them wait or with the
    // next command that is not queued or the next wait for a reply: a batch
    // costs a write of the socket (and a wake-up of the server) for many of
    // them, not one each. For a caller that always ends its queued commands
    // with a commit or another command it waits for; off by default.
    void holdQueued(bool hold) { mbHoldQueued = hold; }
    // While on, a wait for a reply watches the socket for up to
    // REPLY_WATCH_NS before it sleeps: a search's reply comes within a few
    // hundred microseconds, and on a virtual machine waking the thread that
    // sleeps means waking its idle processor, which cost a fifth of a search
    // again. For the searches a person waits for; a background writer keeps
    // it off, as the watch holds a processor that the work it catalogues may
    // need. Off by default.
    void watchReplies(bool watch) { mbWatchReplies = watch; }
    static constexpr qsizetype QUEUED_BYTES_HELD = 64 * 1024;
    bool reply(MsgCondition& condition, Reply& reply);
    bool searchResultList(MsgCondition& condition, QList<Reply>& results, Reply const& searchReply,
                          bool requestOnDemand);
    unsigned int searchResultsLeft(MsgCondition& condition, Reply const& searchReply);

private:
    enum EndingE { eEndingNormal = 0, eEndingQueued = 1 };

    bool sendCommand(MsgCondition& condition, QString const& code, Command const& command, EndingE ending,
                     bool waitForReply);
    // Sends the command built (`mqOutgoing`); the socket is closed when it
    // cannot all go.
    void flushOutgoing(MsgCondition& condition);
    bool waitReply(MsgCondition& condition, Reply* reply);
    void read(MsgCondition& condition, bool blocking);
    bool receive();
    // The watch of watchReplies(); true when bytes came or the connection
    // failed. No watch with one processor, where the server could not
    // answer meanwhile.
    bool watchForReply();
    static constexpr long long REPLY_WATCH_NS = 200'000;
    // Handles the thread's waiting messages; false when that failed for any
    // reason but the caller's condition becoming done.
    bool handleMessages(MsgCondition& condition);
    // Handles the messages the endpoint already holds before a wait on the
    // socket; false (the socket closed) when that failed.
    bool handleQueued(MsgCondition& condition);
    // The token of the server on port, from its token file; false (traced)
    // when there is none or it is not a token.
    static bool readToken(unsigned int port, QByteArray& token);
    // Has the server prove the token, then presents it and the field
    // options; sets meConnect, and closes the socket on any failure.
    void authenticate(MsgCondition& condition, QByteArray const& token, unsigned int port);
    void closeSocket();
    bool ok(MsgCondition& condition) const;
    unsigned int searchTotal(Reply const& searchReply) const;

    FieldOptions moFieldOptions;
    boost::shared_ptr<TCPSocketData> mpoSocket;
    unsigned long long mulSequence;
    // The command whose reply commandComplete() took and left queued: a
    // command waited for, which is no refusal of one sent without a wait.
    unsigned long long mulCompleted = 0;
    QString msSendText;
    // The command being sent.
    QByteArray mqOutgoing;
    QList<Reply> mtReplies;
    ReplyReader moReader;
    TCPSocketSelect moSelect;
    // Received bytes: [0, muiReceived) from the start of the reply being read.
    Buffer moReceive;
    unsigned int muiReceived;
    unsigned int muiMaximumReplyBytes;
    unsigned int muiResultsPerPage;
    unsigned int muiMaximumResults;
    unsigned int muiResultsDelivered;
    bool mbFast;
    Command moEmptyCommand;
    Status meLastStatus;
    ConnectE meConnect;
    // When sendDisconnect() sent its command; invalid otherwise.
    QElapsedTimer moDisconnectSent;
    QList<Refusal> mtRefused;
    bool mbHoldQueued = false;
    bool mbWatchReplies = false;
    // While valid, a blocking read that gets nothing by then closes the
    // socket (the proof of a listener that may not be the server).
    QDeadlineTimer moReadDeadline;
    MsgPending moMsgPending;
};

} // namespace Quarn

#endif
