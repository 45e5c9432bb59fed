#ifndef QUARNCLOUD_CLOUDSERVICE_H
#define QUARNCLOUD_CLOUDSERVICE_H

#include "quarncloud/accounts.h"
#include "quarncloud/objectstore.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <memory>

struct FormPart;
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
};

// The cloud storage service: one event-loop thread serves every connection,
// so the session and upload tables need no lock. Replies are status 200 with
// an XML body carrying "ResponseCode", or a download's bytes. A request whose
// head or announced body exceeds its cap is refused before its body is read.
// Nothing logged holds a password, key or token.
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

    void accept();
    void readable(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Connection& connection);
    void send(QTcpSocket* socket, Reply const& reply, bool close);
    Reply dispatch(QByteArray const& verb, QString const& path, QByteArray const& body);
    Reply command(QString const& name, QHash<QString, QString> const& params);
    // Streams an upload body into its object; false while more bytes are
    // needed, true once the reply has been sent.
    bool upload(QTcpSocket* socket, Connection& connection);
    // Checks the parts before the file content and opens the object.
    Reply beginUpload(Connection& connection, QList<FormPart> const& parts, qint64 dataOffset);
    void endConnection(QTcpSocket* socket);
    // Closes connections that sent nothing for the idle time.
    void sweepIdle();
    // Writes the next pieces of a download while little is queued.
    void pump(QTcpSocket* socket);
    Reply download(QString const& path);
    // The session of a token, or the reply that refuses it.
    Session const* session(QString const& token, Reply& refusal);
    bool loadCommands(QString& error);
    void logLine(QString const& text);

    static Reply xml(int code, QString const& message, QList<QPair<QString, QString>> const& fields = {});
    static int storeCode(ObjectStore::ResultE result, QString& message);

    CloudServiceOptions moOptions;
    Accounts moAccounts;
    std::unique_ptr<ObjectStore> mpoStore;
    QTcpServer* mpoServer = nullptr;
    QFile moLog;
    QHash<QString, Command> mtCommands;
    QHash<QString, Session> mtSessions;
    QHash<QString, UploadGrant> mtUploads;
    QHash<QTcpSocket*, std::shared_ptr<Connection>> mtConnections;
    QTimer* mpoIdleSweep = nullptr;
};

#endif
