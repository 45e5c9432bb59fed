#ifndef QUARNCLOUD_CLOUDSERVICE_H
#define QUARNCLOUD_CLOUDSERVICE_H

#include "quarncloud/accounts.h"
#include "quarncloud/objectstore.h"
#include "quarncloud/servicelog.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <memory>

struct FormPart;
class QSocketNotifier;
class QTcpServer;
class QTimer;
class QTcpSocket;

// What the service is told at start.
struct CloudServiceOptions {
    QString root;
    QString accounts;
    QString commands;
    QString listen = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QString publicAddress;
    QString certificate;
    QString key;
    QString log;
    int sessionLife = 3600;
    qint64 maxRequest = 64 * 1024 * 1024;
    int maxConnections = 256;
    int maxSessions = 10000;
    int idleTimeout = 120;
    // A request's head (and a form body) must arrive within this many
    // seconds of its first byte; over TLS, the handshake and the first head
    // within this many seconds of the accept.
    int headTimeout = 10;
    // Connections at once of one peer that holds no session.
    int maxPerPeer = 32;
    // Places only peers holding a session may take; -1: a quarter.
    int reservedConnections = -1;
    int refusalInterval = 60;
    qint64 logLines = 50000;
    int logFiles = 4;
};

// The cloud storage service: one event-loop thread serves every connection,
// so the session and upload tables need no lock. Replies are status 200 with
// an XML body carrying "ResponseCode", or a download's bytes. A request whose
// head or announced body exceeds its cap is refused before its body is read.
// Nothing logged holds a password, key or token.
//
// Each connection belongs to a peer: for a loopback peer the user who made
// its socket ("uid N", over IPv4 or IPv6; all loopback peers whose user
// cannot be told are one peer), else its address. Places, log-in waits and
// the counts of refusals are kept per peer, so per local user. A connection is admitted at the
// accept, before any byte of it is read: within the total, a peer that
// holds no session may have maxPerPeer at once, and such peers together
// leave the reserved places to peers that have logged in. Refusals are
// counted per peer and logged at most once per interval; a peer whose
// log-ins fail five times in a row waits, doubling from a second up to a
// minute, before a log-in of it is checked again.
class CloudService : public QObject {
public:
    explicit CloudService(CloudServiceOptions options);
    ~CloudService() override;

    // Loads the accounts and commands and listens; false with error set.
    bool start(QString& error);
    quint16 port() const;

private:
    struct Connection;
    struct Session {
        QString application;
        QString user;
        QDeadlineTimer expiry;
    };
    struct UploadGrant {
        QByteArray session;
        quint64 size;
        QDeadlineTimer expiry;
    };
    struct Command {
        QString name;
        QString verb;
    };
    struct Reply {
        QByteArray body;
        QByteArray contentType = "text/xml; charset=utf-8";
        bool close = false;
        // A download: the object's descriptor and size, sent in pieces.
        int fd = -1;
        quint64 size = 0;
    };

    struct LoginWait {
        int failures = 0;
        QDeadlineTimer until;
        QElapsedTimer last;
    };

    // Accepts what waits on the listening socket, a bounded batch per turn of
    // the event loop: a peer that reconnects as fast as it is refused keeps
    // the queue full, and an accept loop run until the queue is empty would
    // never let the admitted connections, the sweep or the log be served.
    void acceptSome();
    // Admits or refuses a connection the listener accepted.
    void admit(qintptr handle);
    // Why a new connection of peer is refused, or an empty string.
    QString placeRefusal(QString const& peer) const;
    bool signedIn(QString const& peer) const;
    void refuse(Connection const& connection, QString const& reason);
    void readable(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Connection& connection);
    void send(QTcpSocket* socket, Reply const& reply, bool close);
    Reply dispatch(Connection& connection, QByteArray const& verb, QString const& path, QByteArray const& body);
    Reply command(Connection& connection, QString const& name, QHash<QString, QString> const& params);
    Reply login(Connection& connection, QHash<QString, QString> const& params);
    // Streams an upload body into its object; false while more bytes are
    // needed, true once the reply has been sent.
    bool upload(QTcpSocket* socket, Connection& connection);
    // Checks the parts before the file content and opens the object.
    Reply beginUpload(Connection& connection, QList<FormPart> const& parts, qint64 dataOffset);
    void endConnection(QTcpSocket* socket);
    // Closes connections that sent nothing for the idle time or whose
    // request head is late; writes the refusal counts that are due.
    void sweepIdle();
    // Writes the next pieces of a download while little is queued.
    void pump(QTcpSocket* socket);
    Reply download(Connection& connection, QString const& path);
    // The session of a token, or the reply that refuses it.
    Session const* session(QString const& token, Reply& refusal);
    bool loadCommands(QString& error);
    bool loadTls(QString& error);
    void logLine(QString const& text);

    static Reply xml(int code, QString const& message, QList<QPair<QString, QString>> const& fields = {});
    static int storeCode(ObjectStore::ResultE result, QString& message);

    CloudServiceOptions moOptions;
    Accounts moAccounts;
    std::unique_ptr<ObjectStore> mpoStore;
    QTcpServer* mpoServer = nullptr;
    QSocketNotifier* mpoAccepting = nullptr;
    bool mbTls = false;
    QSslConfiguration moTls;
    ServiceLog moLog;
    QHash<QString, Command> mtCommands;
    QHash<QString, Session> mtSessions;
    QHash<QString, UploadGrant> mtUploads;
    QHash<QTcpSocket*, std::shared_ptr<Connection>> mtConnections;
    // Peers that logged in, until their last session's end.
    QHash<QString, QDeadlineTimer> mtSignedIn;
    QHash<QString, LoginWait> mtLoginWaits;
    QTimer* mpoIdleSweep = nullptr;
};

#endif
