#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDCOMM_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDCOMM_H

#include "replication/catalogstore/webservice/wsrsp.h"

#include "baselibrary/msgcondition.h"
#include "baselibrary/msgpending.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketselect.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <memory>

class WsCmd;

// The HTTP connection of a cloud session to one service node: connects to
// the node's addresses in turn, writes formatted commands and reads the
// replies. Every wait is a combined wait on the socket and the thread's
// message system, so messages are handled in the middle of a transfer; a
// run of handlers that says stop ends the operation with 8. A wait in which
// no byte moves for the idle limit ends it with 6.
//
// A connection is TLS with the server's certificate and name checked
// (system trust store plus "cloudca.pem" of the configuration directory).
// Plain HTTP goes only to a loopback address, and only where the
// administrator allows it: "PlainHttpOnLoopback" true in cloud.cfg.
//
// A socket failure closes the socket and throws CloudException 6. Owned and
// used by the thread of its session; no locks.
class CloudComm {
public:
    // Bodies kept in memory (strings, response buffers) may be this large.
    static constexpr quint64 BODY_CAP = 64ull * 1024 * 1024;
    static constexpr long long CONNECT_LIMIT_MS = 10000;
    static constexpr unsigned SOCKET_BUFFER_BYTES = 65536;
    static constexpr unsigned READ_BYTES = 65536;
    static constexpr unsigned HEADER_LINE_MAX = 2048;
    // A reply's whole header may hold this many bytes.
    static constexpr unsigned HEADER_MAX = 64 * 1024;

    explicit CloudComm(std::shared_ptr<Quarn::MsgCondition> condition);
    CloudComm(std::shared_ptr<Quarn::MsgCondition> condition, QList<QHostAddress> const& addresses, quint32 port,
              QString const& hostName = QString());
    ~CloudComm();
    CloudComm(CloudComm const&) = delete;
    CloudComm& operator=(CloudComm const&) = delete;

    void reset(QList<QHostAddress> const& addresses, quint32 port, QString const& hostName = QString());
    void reset();
    bool connect();
    void close();
    bool connected() const;
    bool dataAvailable();
    quint32 port() const { return muiPort; }

    // The setting of cloud.cfg that allows plain HTTP to loopback addresses.
    static inline QString const PLAIN_HTTP_SETTING = QStringLiteral("PlainHttpOnLoopback");

    static bool resolveUrl(QHostInfo& info, QString const& name);
    // Whether the administrator allows plain HTTP to loopback addresses.
    static bool plainHttpOnLoopback();
    // Whether a connection to address must be TLS.
    static bool needsTls(QHostAddress const& address, bool plainOnLoopback);

    int send(WsCmd& command, quint64 totalSize);
    int send(char const* data, unsigned length);
    int read(WsRsp& response);
    int readData(WsRsp& response);
    int readData(qint64& count, QByteArray& buffer, unsigned size);

    // The idle limit of every wait (120 s); tests lower it.
    static void idleLimitMs(long long limit);
    static long long idleLimitMs();

private:
    enum WaitE { eWaitReady, eWaitNoMask, eWaitError, eWaitExit, eWaitIdle };

    // One round of the combined wait; readable/writable tell what the socket
    // is ready for. Messages are handled inside the round.
    WaitE waitRound(bool forWrite, bool& readable, bool& writable);
    // Runs the thread's handlers; false when they say stop.
    bool handleMessages();
    bool validSocket() const;
    bool secure() const;
    // What the socket takes or gives now: 0 when it would block; throws
    // CloudException 6 on a failure.
    unsigned sendSome(char const* data, unsigned length);
    unsigned recvSome(char* buffer, unsigned size);
    [[noreturn]] void socketFailed(bool writing);
    bool readResponseHeader(HttpResponseHeader& header);
    qint64 readLine(QByteArray& line, unsigned maximum);
    // Reads and drops a body of length bytes; false when it stopped early.
    bool drain(quint64 length, QByteArray* keep);
    bool shake(long long limitMs);

    QList<QHostAddress> mtAddresses;
    quint32 muiPort = 0;
    QString msHostName;
    boost::shared_ptr<Quarn::TCPSocketData> mpoSocket;
    Quarn::MsgPending moPending;
    Quarn::TCPSocketSelect moSelect;
    std::shared_ptr<Quarn::MsgCondition> mpoCondition;
    QElapsedTimer moIdle;
};

#endif
