/*
 * Serves a file store over HTTP or TLS on one event loop. acceptSome takes sockets, admit finds
 * them a place, and readable feeds their bytes to handle, which parses each head and then runs a
 * form command, a download or an upload. What a connection needs between reads is in its
 * Connection; sessions, upload grants, log-in waits and signed-in peers are shared by all
 * connections. A client logs in for a session token, asks for an upload token with the size
 * announced, and then posts the file. Final replies carry HTTP status 200, and errors are told by
 * the response code in the XML.
 */
#include "quarncloud/cloudservice.h"

#include "platform/localsocketapi.h"
#include "platform/socketapi.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// One part of a multipart body before the file content.
struct FormPart {
    QByteArray name;
    QByteArray fileName;
    // Stays empty for the fileContent part, whose data goes to the store piece by piece instead of
    // being collected here.
    QByteArray content;
};

namespace {

// Bounds what an upload may hold in memory before its file data begins: the part headers and the
// text parts together.
constexpr qsizetype PREAMBLE_LIMIT = 64 * 1024;
// The most taken from the socket at once during an upload, and from the object's file during a
// download.
constexpr qint64 STREAM_PIECE = 256 * 1024;
// Counts the blank line that ends the head, so a head of exactly 16384 bytes with it still passes.
constexpr qsizetype HEAD_LIMIT = 16 * 1024;
constexpr qint64 FORM_LIMIT = 64 * 1024;
// The grant is bound to its session as well: beginUpload looks the session up again, so a session
// that ends earlier ends the grant with it.
constexpr int UPLOAD_GRANT_SECONDS = 3600;
constexpr int UPLOAD_GRANT_LIMIT = 10000;
// Log-in failures of a peer in a row that are checked at once; after them
// the peer waits before its next log-in is checked, from the first wait on,
// doubled per further failure up to the longest.
constexpr int FREE_LOGIN_FAILURES = 5;
constexpr qint64 FIRST_LOGIN_WAIT_MS = 1000;
constexpr qint64 LONGEST_LOGIN_WAIT_MS = 60000;
// A peer's failures are forgotten after this long without one.
constexpr qint64 LOGIN_FAILURE_MEMORY_MS = 15 * 60 * 1000;

// Service response codes; the README lists them.
enum ServiceCodeE {
    // These numbers go out to clients in ResponseCode, so renumbering one changes the protocol.
    eOk = 0,
    eMissingParameter = 70001,
    eUnknownCommand = 70002,
    eBadPath = 70003,
    eNotFound = 70004,
    eExists = 70005,
    eStorage = 70006,
    eTooLarge = 70007,
    eTooMany = 70008,
    eBadUploadToken = 70009,
    eUploadSize = 70010,
    eBadRequest = 70011,
    eLoginFailed = 80001,
    eBadSession = 80005,
    eSessionExpired = 80006
};

// Connections taken from the listening socket before the event loop has
// its turn again.
int const ACCEPT_BATCH = 32;
// Room for the connections that arrive between two batches: a peer that
// reconnects as fast as it is refused must not fill the queue a log-in's
// connection waits in.
int const LISTEN_BACKLOG = 4096;
// How long accepting rests when the process has no descriptor left.
int const ACCEPT_REST_MS = 100;

// Who is at the other end of an accepted socket: for a loopback peer the
// user who made its socket, else its address. Every 127.x address is one a
// local user may bind, over IPv4 or as a mapped IPv6 address: a loopback
// peer whose user cannot be told is one peer with all such peers.
QString peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QStringLiteral("an unknown peer");
    QHostAddress host(reinterpret_cast<sockaddr*>(&address));
    // An IPv4 address mapped into IPv6 is turned back into plain IPv4. A client then has the same
    // peer name over either kind of socket, and with it one connection count and one log-in wait.
    bool inet4 = false;
    quint32 const v4 = host.toIPv4Address(&inet4);
    if (inet4)
        host = QHostAddress(v4);
    if (!host.isLoopback())
        return host.toString();
    unsigned uid = 0;
    if (Quarn::Platform::loopbackPeerUid(fd, uid))
        return QStringLiteral("uid %1").arg(uid);
    return QStringLiteral("an unknown local peer");
}

// TLS 1.3's suites (every one of them authenticated encryption) and those of
// TLS 1.2 with ephemeral elliptic-curve keys and authenticated encryption.
QList<QSslCipher> strongCiphers()
{
    QList<QSslCipher> kept;
    for (QSslCipher const& cipher : QSslConfiguration::supportedCiphers()) {
        QString const name = cipher.name();
        // TLS 1.3 names use underscores, as in TLS_AES_128_GCM_SHA256, and the earlier suites use
        // dashes. ECDHE-RSA-AES128-GCM-SHA256 is kept; ECDHE-RSA-AES128-SHA256 has neither GCM nor
        // ChaCha20 in its name and is dropped.
        bool const tls13 = name.startsWith(QLatin1String("TLS_"));
        bool const ecdheAead = name.startsWith(QLatin1String("ECDHE-")) &&
                               (name.contains(QLatin1String("-GCM-")) || name.contains(QLatin1String("CHACHA20-POLY1305")));
        if (tls13 || ecdheAead)
            kept.append(cipher);
    }
    return kept;
}

// The 24 bytes become 48 hex digits, which can stand in a form or a URL path without escaping.
// Session tokens and upload tokens are both made here.
QString randomToken()
{
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char const*>(bytes), sizeof bytes).toHex());
}

QString decodeForm(QByteArray text)
{
    // The plus signs must go before the percent-decoding, or an encoded plus would become a space
    // too: "a+b%2Bc" gives "a b+c".
    text.replace('+', ' ');
    return QUrl::fromPercentEncoding(text);
}

// The first of several equal names wins, and a value runs from the first equals sign on:
// "a=1&a=2&k=x=y&b" gives a as "1", k as "x=y", and b with an empty value. A name without a value
// thus still counts as present.
QHash<QString, QString> parseForm(QByteArray const& body)
{
    QHash<QString, QString> params;
    for (QByteArray const& pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        qsizetype const equals = pair.indexOf('=');
        QString const name = decodeForm(equals < 0 ? pair : pair.left(equals));
        QString const value = equals < 0 ? QString() : decodeForm(pair.mid(equals + 1));
        if (!params.contains(name))
            params.insert(name, value);
    }
    return params;
}

// The value of a parameter of a header such as Content-Disposition.
QByteArray headerParameter(QByteArray const& header, QByteArray const& name)
{
    for (QByteArray piece : header.split(';')) {
        piece = piece.trimmed();
        // The name must be passed in lower case, since only the header's side is lowered; the
        // value keeps its case. Because the whole piece must start with the name, looking for
        // "name" does not hit "filename".
        if (!piece.toLower().startsWith(name + '='))
            continue;
        QByteArray value = piece.mid(name.size() + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QByteArray();
}

// The parts of a multipart/form-data body up to the start of the
// "fileContent" part's data, which must come last. 1 with dataOffset set when
// the data starts, 0 while more bytes are needed, -1 when malformed. A text
// part with empty content may stand without its line end before the next
// boundary.
int parsePreamble(QByteArray const& body, QByteArray const& boundary, QList<FormPart>& parts, qint64& dataOffset)
{
    // The caller passes the body from its start again whenever more bytes have come, so the parts
    // of the last attempt are dropped and found anew.
    parts.clear();
    QByteArray const delimiter = "--" + boundary;
    if (boundary.isEmpty() || boundary.size() > 200)
        return -1;
    // Too few bytes to decide: wait only if they can still grow into the delimiter. With boundary
    // X the delimiter is "--X", so "-" waits and "a" is malformed.
    if (body.size() < delimiter.size())
        return delimiter.startsWith(body) ? 0 : -1;
    if (!body.startsWith(delimiter))
        return -1;
    qsizetype at = delimiter.size();
    // Sixteen parts without fileContent among them make the body malformed, which bounds the work
    // done on a body of tiny parts.
    for (int guard = 0; guard < 16; ++guard) {
        if (body.size() < at + 2)
            return 0;
        // A closing boundary goes on with two dashes and fails here, so a body that ends before
        // its fileContent part is malformed.
        if (body.mid(at, 2) != "\r\n")
            return -1;
        at += 2;
        qsizetype const headEnd = body.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            return 0;
        FormPart part;
        // Splitting at the line feed leaves a carriage return at the end of each line, which
        // trimmed takes off.
        for (QByteArray const& line : body.mid(at, headEnd - at).split('\n')) {
            QByteArray const field = line.trimmed();
            if (field.toLower().startsWith("content-disposition:")) {
                // 20 is the length of "content-disposition:", so the parameters are looked for in
                // what follows the colon.
                part.name = headerParameter(field.mid(20), "name");
                part.fileName = headerParameter(field.mid(20), "filename");
            }
        }
        qsizetype const contentStart = headEnd + 4;
        // Returns without looking at the content, which may have arrived only in part or not at
        // all. The offset counts from the start of the body.
        if (part.name == "fileContent") {
            parts.append(part);
            dataOffset = contentStart;
            return 1;
        }
        // Empty content directly before a delimiter can only be told from real content once a
        // delimiter's length of bytes is there.
        if (body.size() < contentStart + delimiter.size())
            return 0;
        if (body.mid(contentStart, delimiter.size()) == delimiter) {
            at = contentStart + delimiter.size();
        } else {
            // The line end before the delimiter belongs to the boundary and not to the content,
            // hence the extra 2 when stepping over it. A part whose content is empty but whose
            // line end is present is found right at contentStart.
            qsizetype const next = body.indexOf("\r\n" + delimiter, contentStart);
            if (next < 0)
                return 0;
            part.content = body.mid(contentStart, next - contentStart);
            at = next + 2 + delimiter.size();
        }
        parts.append(part);
    }
    return -1;
}

QByteArray xmlEscape(QString const& text)
{
    return text.toHtmlEscaped().toUtf8();
}

} // namespace

// What one client connection carries from one read to the next. phase, trailer, dataLeft, dataSize
// and pending serve an upload, downloadFd and downloadLeft a download. The two do not run at the
// same time on one connection, since requests are taken strictly one after the other.
struct CloudService::Connection {
    enum UploadPhaseE { eNoUpload, ePreamble, eData, eTrailer };
    QString peer;
    // Runs from the first byte of a request until its head (and form body)
    // is in; over TLS from the accept.
    QElapsedTimer request;
    // Bytes read from the socket and not used yet. Heads, form bodies and upload data are taken
    // off its front, so what remains may be the start of the next request.
    QByteArray buffer;
    bool headParsed = false;
    UploadPhaseE phase = eNoUpload;
    QByteArray trailer;
    // Counts down as data goes to the store, while dataSize keeps the total for the log line and
    // the reply.
    quint64 dataLeft = 0;
    quint64 dataSize = 0;
    QString application;
    QString user;
    ObjectStore::Pending pending;
    // Owned by the connection; -1 when no download runs. While it is set, readable takes nothing
    // from the socket and handle starts no request.
    int downloadFd = -1;
    quint64 downloadLeft = 0;
    QElapsedTimer idle;
    QByteArray verb;
    QString path;
    bool keepAlive = true;
    // Names are in lower case. Of a repeated header the last value stays.
    QHash<QByteArray, QByteArray> headers;
    qint64 bodyLength = 0;
};

CloudService::CloudService(CloudServiceOptions options) : moOptions(std::move(options)) {}

CloudService::~CloudService()
{
    // A download's descriptor is a plain number that nothing closes when the table goes, so it is
    // closed here.
    for (std::shared_ptr<Connection> const& connection : mtConnections) {
        ObjectStore::abandon(connection->pending);
        if (connection->downloadFd >= 0)
            ::close(connection->downloadFd);
    }
}

void CloudService::logLine(QString const& text)
{
    moLog.line(text);
}

void CloudService::refuse(Connection const& connection, QString const& reason)
{
    moLog.refusal(connection.peer, reason);
}

// The table is three levels of item elements: the root holds one named "commands", its items are
// the commands, and their items are the fields. If "commands" is missing, the second loop has
// nothing to walk and the check for an empty table reports it.
bool CloudService::loadCommands(QString& error)
{
    QFile file(moOptions.commands);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file)) {
        error = QStringLiteral("cannot read the command table ") + moOptions.commands;
        return false;
    }
    QDomElement commands;
    for (QDomElement item = document.documentElement().firstChildElement(QStringLiteral("item")); !item.isNull();
         item = item.nextSiblingElement(QStringLiteral("item"))) {
        if (item.attribute(QStringLiteral("name")) == QLatin1String("commands"))
            commands = item;
    }
    for (QDomElement entry = commands.firstChildElement(QStringLiteral("item")); !entry.isNull();
         entry = entry.nextSiblingElement(QStringLiteral("item"))) {
        QHash<QString, QString> fields;
        for (QDomElement field = entry.firstChildElement(QStringLiteral("item")); !field.isNull();
             field = field.nextSiblingElement(QStringLiteral("item")))
            fields.insert(field.attribute(QStringLiteral("name")), field.text().trimmed());
        // With namespace "v1" and command "login" the path is "/v1/login", without a namespace
        // "/login".
        QString path = QStringLiteral("/") + fields.value(QStringLiteral("command"));
        if (!fields.value(QStringLiteral("namespace")).isEmpty())
            path = QStringLiteral("/") + fields.value(QStringLiteral("namespace")) + path;
        QString verb = fields.value(QStringLiteral("request")).toUpper();
        // A command without a request field is a GET. The upper case matters because handle raises
        // the client's verb to upper case before the two are compared.
        mtCommands.insert(path, Command{entry.attribute(QStringLiteral("name")), verb.isEmpty() ? QStringLiteral("GET") : verb});
    }
    if (mtCommands.isEmpty()) {
        error = QStringLiteral("the command table holds no commands");
        return false;
    }
    return true;
}

bool CloudService::loadTls(QString& error)
{
    QFile certificateFile(moOptions.certificate);
    QFile keyFile(moOptions.key);
    if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the certificate or the key");
        return false;
    }
    // The file may hold a whole chain; the server's own certificate must come first in it.
    QList<QSslCertificate> const chain = QSslCertificate::fromData(certificateFile.readAll(), QSsl::Pem);
    // A key of another kind, such as an elliptic-curve one, gives a null key and is reported
    // below.
    QSslKey const key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        error = QStringLiteral("the certificate or the key does not parse (PEM, RSA key)");
        return false;
    }
    QList<QSslCipher> const ciphers = strongCiphers();
    if (ciphers.isEmpty()) {
        error = QStringLiteral("the TLS library offers no suite of TLS 1.3 or ECDHE with AEAD");
        return false;
    }
    moTls = QSslConfiguration::defaultConfiguration();
    moTls.setLocalCertificateChain(chain);
    moTls.setPrivateKey(key);
    // Clients are not asked for a certificate; users prove themselves by logging in.
    moTls.setPeerVerifyMode(QSslSocket::VerifyNone);
    moTls.setProtocol(QSsl::TlsV1_2OrLater);
    moTls.setCiphers(ciphers);
    // Set last, so admit makes TLS sockets only from a complete configuration.
    mbTls = true;
    return true;
}

// The accounts, the command table, the store and the TLS material are loaded before the port is
// bound, so no client can reach a service that lacks one of them.
bool CloudService::start(QString& error)
{
    moLog.setRefusalInterval(qint64(moOptions.refusalInterval) * 1000);
    if (!moOptions.log.isEmpty() && !moLog.open(moOptions.log, moOptions.logLines, moOptions.logFiles, error))
        return false;
    // A negative setting asks for the default, a quarter of the places: 25 of 100.
    if (moOptions.reservedConnections < 0)
        moOptions.reservedConnections = moOptions.maxConnections / 4;
    // At least one place stays open to peers not signed in. With every place reserved nobody could
    // connect to log in, and so nobody would ever count as signed in.
    moOptions.reservedConnections = std::min(moOptions.reservedConnections, moOptions.maxConnections - 1);
    if (!moAccounts.load(moOptions.accounts, false, error))
        return false;
    if (!loadCommands(error))
        return false;
    mpoStore = std::make_unique<ObjectStore>(moOptions.root);
    if (!mpoStore->isValid()) {
        error = QStringLiteral("the storage directory cannot be opened: ") + moOptions.root;
        return false;
    }
    QHostAddress const address(moOptions.listen);
    if (address.isNull()) {
        error = QStringLiteral("the listen address is not an IP address: ") + moOptions.listen;
        return false;
    }
    // Passwords and tokens travel in requests: in clear only on loopback.
    if (moOptions.certificate.isEmpty() && !address.isLoopback()) {
        error = QStringLiteral("plain HTTP is served on a loopback address only; give --cert and --key");
        return false;
    }
    // Giving only one of the two options also leads to loadTls, which cannot read the other file
    // and fails, so the service does not quietly fall back to plain HTTP.
    if ((!moOptions.certificate.isEmpty() || !moOptions.key.isEmpty()) && !loadTls(error))
        return false;
    // The server binds and listens; the service accepts, a batch at a time.
    mpoServer = new QTcpServer(this);
    mpoServer->setListenBacklogSize(LISTEN_BACKLOG);
    if (!mpoServer->listen(address, moOptions.port)) {
        error = QStringLiteral("cannot listen on ") + moOptions.listen + QLatin1Char(':') +
                QString::number(moOptions.port) + QStringLiteral(": ") + mpoServer->errorString();
        return false;
    }
    // Stops the server's own accepting. Otherwise it would take connections from the same queue as
    // the notifier below, past acceptSome and its checks.
    mpoServer->pauseAccepting();
    mpoAccepting = new QSocketNotifier(mpoServer->socketDescriptor(), QSocketNotifier::Read, this);
    connect(mpoAccepting, &QSocketNotifier::activated, this, &CloudService::acceptSome);
    // Done after listening, because port 0 lets the system choose one, and only the bound server
    // knows which.
    if (moOptions.publicAddress.isEmpty())
        moOptions.publicAddress = moOptions.listen + QLatin1Char(':') + QString::number(mpoServer->serverPort());
    mpoIdleSweep = new QTimer(this);
    connect(mpoIdleSweep, &QTimer::timeout, this, &CloudService::sweepIdle);
    // The timeouts are in seconds, so 250 times one is a quarter of it in milliseconds: a shortest
    // limit of 10 s is swept every 2500 ms, one of 60 s every 5000 ms. A connection therefore
    // outlives its limit by up to one sweep interval.
    int const shortest = std::min({moOptions.idleTimeout, moOptions.headTimeout, moOptions.refusalInterval});
    mpoIdleSweep->start(std::clamp(shortest * 250, 250, 5000));
    logLine(QStringLiteral("listening on %1:%2%3, %4 accounts")
                .arg(moOptions.listen)
                .arg(mpoServer->serverPort())
                .arg(moOptions.certificate.isEmpty() ? QString() : QStringLiteral(" with TLS"))
                .arg(moAccounts.size()));
    return true;
}

quint16 CloudService::port() const
{
    return mpoServer ? mpoServer->serverPort() : 0;
}

bool CloudService::signedIn(QString const& peer) const
{
    auto const found = mtSignedIn.constFind(peer);
    // Being in the table is not enough: an entry whose time has run out stays until the next
    // sweep.
    return found != mtSignedIn.constEnd() && !found->hasExpired();
}

// Tells why a new connection of this peer gets no place, or returns an empty string when it gets
// one. The total limit binds everyone; a peer that is signed in skips the two limits after it.
QString CloudService::placeRefusal(QString const& peer) const
{
    if (mtConnections.size() >= moOptions.maxConnections)
        return QStringLiteral("every connection place taken");
    if (signedIn(peer))
        return QString();
    // The new connection is not in the table yet, hence the comparisons with >=. With 100 places
    // and 25 reserved, a guest is refused once 75 guest connections are open. Whether a connection
    // is a guest's is asked anew each time, so it stops counting as one when its peer logs in.
    int ofPeer = 0;
    int ofGuests = 0;
    for (std::shared_ptr<Connection> const& connection : mtConnections) {
        ofPeer += connection->peer == peer ? 1 : 0;
        ofGuests += signedIn(connection->peer) ? 0 : 1;
    }
    if (ofPeer >= moOptions.maxPerPeer)
        return QStringLiteral("too many connections of one peer");
    if (ofGuests >= moOptions.maxConnections - moOptions.reservedConnections)
        return QStringLiteral("the places left are kept for peers that logged in");
    return QString();
}

void CloudService::acceptSome()
{
    // If more connections wait after a full batch, the notifier fires again, and the open
    // connections get their turn in between.
    for (int taken = 0; taken < ACCEPT_BATCH; ++taken) {
        unsigned error = 0;
        Quarn::Platform::SocketHandle const handle =
            Quarn::Platform::acceptSocket(static_cast<Quarn::Platform::SocketHandle>(mpoServer->socketDescriptor()), error);
        if (handle != Quarn::Platform::INVALID_SOCKET_HANDLE) {
            admit(handle);
            continue;
        }
        if (Quarn::Platform::acceptOutOfResources(error)) {
            // The queue stays ready: rest rather than spin until places free.
            mpoAccepting->setEnabled(false);
            QTimer::singleShot(ACCEPT_REST_MS, this, [this] { mpoAccepting->setEnabled(true); });
        }
        // A failed accept ends the batch. Unless accepting rests, the notifier calls again once a
        // connection is ready.
        return;
    }
}

// Takes over the accepted descriptor: each way out either closes it or leaves it with the socket
// object.
void CloudService::admit(qintptr handle)
{
    auto connection = std::make_shared<Connection>();
    connection->peer = peerOf(static_cast<int>(handle));
    // Asked before a socket object or any TLS state is made, so a refusal costs little and leaves
    // nothing in the table.
    QString const refusal = placeRefusal(connection->peer);
    if (!refusal.isEmpty()) {
        refuse(*connection, QStringLiteral("connection refused, ") + refusal);
        ::close(static_cast<int>(handle));
        return;
    }
    QTcpSocket* socket = nullptr;
    QSslSocket* secure = nullptr;
    if (mbTls) {
        secure = new QSslSocket(this);
        secure->setSslConfiguration(moTls);
        socket = secure;
    } else {
        socket = new QTcpSocket(this);
    }
    // The socket owns the descriptor only once this has succeeded; on failure it is still ours to
    // close.
    if (!socket->setSocketDescriptor(handle)) {
        ::close(static_cast<int>(handle));
        delete socket;
        return;
    }
    connection->idle.start();
    // Over TLS the time for the handshake counts against the head limit. On a plain connection the
    // timer waits for the first byte, and until then only the idle limit applies.
    if (secure)
        connection->request.start();
    // Must come before the handlers can run: readable and pump look the socket up here and do
    // nothing for one they do not find.
    mtConnections.insert(socket, connection);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readable(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { endConnection(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
    if (secure) {
        // A handshake that fails ends the connection; nothing was asked yet.
        connect(secure, &QSslSocket::errorOccurred, this, [this, secure](QAbstractSocket::SocketError) {
            if (secure->isEncrypted())
                return;
            auto found = mtConnections.constFind(secure);
            if (found != mtConnections.constEnd())
                refuse(*found.value(), QStringLiteral("TLS handshake failed"));
            secure->abort();
            endConnection(secure);
        });
        secure->startServerEncryption();
    } else {
        readable(socket);
    }
}

// May run twice for one socket: abort emits disconnected, which leads here, and the callers of
// abort then call it themselves. The second time there is no entry left, and a repeated
// deleteLater does nothing more.
void CloudService::endConnection(QTcpSocket* socket)
{
    auto found = mtConnections.find(socket);
    if (found != mtConnections.end()) {
        // An upload cut off leaves no object behind.
        if (found.value()->pending.file >= 0) {
            ObjectStore::abandon(found.value()->pending);
            logLine(QStringLiteral("upload of %1/%2 cut off, nothing stored")
                        .arg(found.value()->application, found.value()->user));
        }
        if (found.value()->downloadFd >= 0)
            ::close(found.value()->downloadFd);
        found.value()->downloadFd = -1;
        // Drops only the table's share of the Connection. readable and pump hold their own, so
        // theirs stays valid if the socket ends while they work.
        mtConnections.erase(found);
    }
    socket->deleteLater();
}

void CloudService::sweepIdle()
{
    // The sockets are collected first and closed afterwards, because closing one removes its entry
    // from the table being walked.
    QList<QPair<QTcpSocket*, QString>> closing;
    for (auto it = mtConnections.constBegin(); it != mtConnections.constEnd(); ++it) {
        Connection const& connection = *it.value();
        // A download being written is not idle: the client is reading.
        if (connection.downloadFd < 0 && connection.idle.hasExpired(qint64(moOptions.idleTimeout) * 1000))
            closing.append({it.key(), QStringLiteral("connection closed when idle")});
        else if (connection.downloadFd < 0 && connection.request.isValid() &&
                 connection.request.hasExpired(qint64(moOptions.headTimeout) * 1000))
            closing.append({it.key(), QStringLiteral("connection closed, request head late")});
    }
    for (auto const& [socket, reason] : closing) {
        // The refusal is logged before the abort, since the abort already removes the entry that
        // this line looks up.
        refuse(*mtConnections.value(socket), reason);
        socket->abort();
        endConnection(socket);
    }
    for (auto it = mtSignedIn.begin(); it != mtSignedIn.end();)
        it = it->hasExpired() ? mtSignedIn.erase(it) : std::next(it);
    // A record is judged by its last failure. The longest wait is 60 s, far below the 15 minutes
    // here, so no record is dropped while its wait still runs.
    for (auto it = mtLoginWaits.begin(); it != mtLoginWaits.end();)
        it = it->last.hasExpired(LOGIN_FAILURE_MEMORY_MS) ? mtLoginWaits.erase(it) : std::next(it);
    moLog.flushRefusals();
}

// Closing goes through disconnectFromHost, which first writes out what is queued, so the client
// still gets the reply. From then on the socket is no longer in the connected state, which is how
// readable and handle learn to stop.
void CloudService::send(QTcpSocket* socket, Reply const& reply, bool close)
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    socket->write(head);
    socket->write(reply.body);
    if (close)
        socket->disconnectFromHost();
}

void CloudService::readable(QTcpSocket* socket)
{
    auto found = mtConnections.find(socket);
    if (found == mtConnections.end())
        return;
    // Holds a share of its own: handle can end the connection, which takes it out of the table
    // while this loop still uses it.
    std::shared_ptr<Connection> const connection = found.value();
    // During a download unread bytes stay in the socket. No new signal announces them later, so
    // pump calls this method again when the file is out.
    while (socket->bytesAvailable() > 0 && socket->state() == QAbstractSocket::ConnectedState &&
           connection->downloadFd < 0) {
        // Before the head is in, one byte over the limit may be read, so that a head too long can
        // be told from one just full. An upload takes a piece at a time, a form body exactly what
        // is missing. The minimum of 1 below keeps the loop moving when the difference is zero or
        // negative.
        qint64 const want = !connection->headParsed             ? HEAD_LIMIT + 1 - connection->buffer.size()
                            : connection->phase != Connection::eNoUpload ? STREAM_PIECE
                                                                     : connection->bodyLength - connection->buffer.size();
        if (!connection->headParsed && connection->buffer.isEmpty() && !connection->request.isValid())
            connection->request.start();
        connection->buffer += socket->read(std::max<qint64>(want, 1));
        connection->idle.restart();
        handle(socket, *connection);
    }
}

// Works through the buffer until it needs more bytes, the connection is to close, or a download
// takes over. Progress is kept in the Connection, so the next call goes on where this one stopped,
// and requests sent back to back are answered in order.
void CloudService::handle(QTcpSocket* socket, Connection& connection)
{
    for (;;) {
        if (connection.downloadFd >= 0)
            return;
        if (!connection.headParsed) {
            qsizetype const end = connection.buffer.indexOf("\r\n\r\n");
            // A blank line found beyond the limit is treated like none: the buffer is then over
            // the limit as well, so the request is refused and does not wait for more.
            if (end < 0 || end + 4 > HEAD_LIMIT) {
                if (connection.buffer.size() > HEAD_LIMIT) {
                    refuse(connection, QStringLiteral("request head over the limit"));
                    send(socket, xml(eTooLarge, QStringLiteral("Request too large")), true);
                }
                return;
            }
            QList<QByteArray> const lines = connection.buffer.left(end).split('\n');
            QList<QByteArray> const requestLine = lines.first().trimmed().split(' ');
            // What stays is the body, or its beginning, and perhaps further requests behind it.
            connection.buffer.remove(0, end + 4);
            connection.headers.clear();
            if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
                refuse(connection, QStringLiteral("malformed request"));
                send(socket, xml(eBadRequest, QStringLiteral("Malformed request")), true);
                return;
            }
            bool conflicting = false;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                qsizetype const colon = lines[i].indexOf(':');
                if (colon <= 0)
                    continue;
                QByteArray const name = lines[i].left(colon).trimmed().toLower();
                QByteArray const value = lines[i].mid(colon + 1).trimmed();
                // Two lengths that differ leave the body's end in doubt.
                if (name == "content-length" && connection.headers.contains(name) &&
                    connection.headers.value(name) != value)
                    conflicting = true;
                // Equal lengths given twice pass. They are compared as text, so "5" and "05"
                // conflict.
                connection.headers.insert(name, value);
            }
            if (conflicting) {
                refuse(connection, QStringLiteral("malformed request"));
                send(socket, xml(eBadRequest, QStringLiteral("Conflicting Content-Length")), true);
                return;
            }
            connection.verb = requestLine[0].toUpper();
            // Decoded before commands are matched and download splits it, so an encoded slash
            // separates parts like a plain one.
            connection.path = QUrl::fromPercentEncoding(requestLine[1]);
            // A request of HTTP/1.0 is always followed by a close.
            connection.keepAlive = requestLine[2] == "HTTP/1.1" &&
                                   connection.headers.value("connection").toLower() != "close";
            bool ok = true;
            // No length means no body. A body with a transfer encoding does not tell its size
            // beforehand, which the limits below need, so it is refused.
            QByteArray const length = connection.headers.value("content-length", "0");
            connection.bodyLength = length.toLongLong(&ok);
            if (!ok || connection.bodyLength < 0 || connection.headers.contains("transfer-encoding")) {
                refuse(connection, QStringLiteral("malformed request"));
                send(socket, xml(eBadRequest, QStringLiteral("A body needs a Content-Length")), true);
                return;
            }
            // Must be known from the head alone, because it decides both the size limit and
            // whether the body is streamed or collected. A path with something in front of the
            // command matches too: "/a/upload" ends with "/upload".
            bool isUpload = false;
            for (auto it = mtCommands.constBegin(); it != mtCommands.constEnd(); ++it) {
                if (it->name == QLatin1String("upload") && it->verb.toUtf8() == connection.verb &&
                    (connection.path == it.key() || connection.path.endsWith(it.key())))
                    isUpload = true;
            }
            qint64 const cap = isUpload ? moOptions.maxRequest : FORM_LIMIT;
            if (connection.bodyLength > cap) {
                refuse(connection, QStringLiteral("request body over the limit"));
                send(socket, xml(eTooLarge, QStringLiteral("Request too large")), true);
                return;
            }
            connection.headParsed = true;
            // A client that sends this header holds its body back until answered. The answer comes
            // after the size check, so a body too large is refused before it is sent.
            if (connection.headers.value("expect").toLower() == "100-continue" && connection.bodyLength > 0)
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            connection.phase = isUpload ? Connection::ePreamble : Connection::eNoUpload;
            // An upload's data may take its time: the idle limit watches it.
            if (isUpload)
                connection.request.invalidate();
        }
        if (connection.phase != Connection::eNoUpload) {
            // False means more bytes are needed. True means the upload has been answered, whether
            // it was stored or refused.
            if (!upload(socket, connection))
                return;
            connection.headParsed = false;
            connection.phase = Connection::eNoUpload;
            if (connection.buffer.isEmpty())
                connection.request.invalidate();
            else
                connection.request.start();
            // A refused upload has begun to close the connection while the rest of its body may
            // still sit in the buffer. Without the check of the state, those bytes would be parsed
            // as a new request.
            if (!connection.keepAlive || socket->state() != QAbstractSocket::ConnectedState)
                return;
            continue;
        }
        if (connection.buffer.size() < connection.bodyLength)
            return;
        QByteArray const body = connection.buffer.left(connection.bodyLength);
        connection.buffer.remove(0, connection.bodyLength);
        connection.headParsed = false;
        // A request sent right behind this one has begun already.
        if (connection.buffer.isEmpty())
            connection.request.invalidate();
        else
            connection.request.start();
        Reply const reply = dispatch(connection, connection.verb, connection.path, body);
        bool const close = reply.close || !connection.keepAlive;
        // Only download sets a descriptor, and a reply with one has its content in the file
        // instead of in body.
        if (reply.fd >= 0) {
            // Later requests wait until the download has been written.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType + "\r\nContent-Length: " +
                          QByteArray::number(reply.size) +
                          (close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n"));
            // The descriptor passes from the reply to the connection here. pump closes it at the
            // end of the file, endConnection or the destructor if the connection goes first.
            connection.downloadFd = reply.fd;
            connection.downloadLeft = reply.size;
            // When the file is out, pump itself calls handle for the requests in the buffer, so
            // this loop must not go on.
            pump(socket);
            return;
        }
        send(socket, reply, close);
        if (close)
            return;
    }
}

// Runs once when a download starts and then whenever the socket has written something, refilling
// the socket's queue from the file. Calls without a download do nothing.
void CloudService::pump(QTcpSocket* socket)
{
    auto found = mtConnections.find(socket);
    if (found == mtConnections.end())
        return;
    std::shared_ptr<Connection> const connection = found.value();
    if (connection->downloadFd < 0)
        return;
    QByteArray piece;
    // Reading stops once four pieces, 1 MiB, are queued, so a slow client does not draw a large
    // object into memory. An object of 600 KiB goes out as pieces of 256, 256 and 88 KiB.
    while (connection->downloadLeft > 0 && socket->bytesToWrite() < 4 * STREAM_PIECE) {
        piece.resize(static_cast<qsizetype>(std::min<quint64>(connection->downloadLeft, STREAM_PIECE)));
        ssize_t const n = ::read(connection->downloadFd, piece.data(), static_cast<size_t>(piece.size()));
        if (n <= 0) {
            // The header is out: a short object can only end the connection.
            logLine(QStringLiteral("download cut off: the object could not be read"));
            ::close(connection->downloadFd);
            // Cleared before the abort, which leads to endConnection; that would otherwise close
            // the same number a second time.
            connection->downloadFd = -1;
            socket->abort();
            return;
        }
        socket->write(piece.constData(), n);
        connection->downloadLeft -= static_cast<quint64>(n);
    }
    if (connection->downloadLeft > 0)
        return;
    ::close(connection->downloadFd);
    connection->downloadFd = -1;
    if (!connection->keepAlive) {
        // The pieces still queued in the socket are written before it closes.
        socket->disconnectFromHost();
        return;
    }
    // A request that came in behind the download starts its time now, so the time the file took is
    // not held against it.
    if (!connection->buffer.isEmpty())
        connection->request.start();
    // The buffer goes first because its bytes came before those still in the socket, which
    // readable then fetches.
    handle(socket, *connection);
    readable(socket);
}

// Values and the message are escaped, but field names are written as tags just as they are, so
// callers must pass valid element names.
CloudService::Reply CloudService::xml(int code, QString const& message, QList<QPair<QString, QString>> const& fields)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Response><ResponseCode>" + QByteArray::number(code) +
                      "</ResponseCode>";
    if (code != eOk)
        body += "<ErrorMessage>" + xmlEscape(message) + "</ErrorMessage>";
    for (QPair<QString, QString> const& field : fields)
        body += '<' + field.first.toUtf8() + '>' + xmlEscape(field.second) + "</" + field.first.toUtf8() + '>';
    body += "</Response>\n";
    Reply reply;
    reply.body = body;
    return reply;
}

// message is left alone on success. A directory that is not empty shares the code of an item that
// exists. A result without a case of its own ends as a storage error.
int CloudService::storeCode(ObjectStore::ResultE result, QString& message)
{
    switch (result) {
    case ObjectStore::eOk:
        return eOk;
    case ObjectStore::eBadPath:
        message = QStringLiteral("Invalid path");
        return eBadPath;
    case ObjectStore::eNotFound:
        message = QStringLiteral("Item not found");
        return eNotFound;
    case ObjectStore::eNotEmpty:
    case ObjectStore::eExists:
        message = QStringLiteral("Item exists");
        return eExists;
    case ObjectStore::eIoError:
        break;
    }
    message = QStringLiteral("Storage error");
    return eStorage;
}

// The pointer leads into mtSessions and holds only until that table changes. An expired session is
// erased when it is met: its token gets eSessionExpired the first time and eBadSession after that.
CloudService::Session const* CloudService::session(QString const& token, Reply& refusal)
{
    auto found = mtSessions.find(token);
    if (found == mtSessions.end()) {
        refusal = xml(eBadSession, QStringLiteral("Invalid session token"));
        return nullptr;
    }
    if (found->expiry.hasExpired()) {
        mtSessions.erase(found);
        refusal = xml(eSessionExpired, QStringLiteral("Session has expired"));
        return nullptr;
    }
    return &found.value();
}

CloudService::Reply CloudService::dispatch(Connection& connection, QByteArray const& verb, QString const& path,
                                           QByteArray const& body)
{
    for (auto it = mtCommands.constBegin(); it != mtCommands.constEnd(); ++it) {
        if (it->verb.toUtf8() != verb || !(path == it.key() || path.endsWith(it.key())))
            continue;
        if (it->name == QLatin1String("upload"))
            continue;
        // A download has the token, the account and the object in its path. It is served below, as
        // a GET that matched no other command.
        if (it->name == QLatin1String("download"))
            continue;
        // Parameters come from the body alone, even for a GET. A query string remains part of the
        // path and keeps it from matching.
        return command(connection, it->name, parseForm(body));
    }
    if (verb == "GET")
        return download(connection, path);
    refuse(connection, QStringLiteral("unknown command"));
    return xml(eUnknownCommand, QStringLiteral("Unknown command"));
}

CloudService::Reply CloudService::login(Connection& connection, QHash<QString, QString> const& params)
{
    for (QString const& name : {QStringLiteral("appKey"), QStringLiteral("userName"), QStringLiteral("password")}) {
        if (!params.contains(name))
            return xml(eMissingParameter, QStringLiteral("Missing parameter ") + name);
    }
    auto waiting = mtLoginWaits.find(connection.peer);
    // Asked before the secrets are hashed, so a peer that must wait costs no hashing. During the
    // wait even the right password is turned away.
    if (waiting != mtLoginWaits.end() && !waiting->until.hasExpired()) {
        refuse(connection, QStringLiteral("log-in not checked, failed too often"));
        return xml(eLoginFailed, QStringLiteral("Login failed too often; try again later"));
    }
    QString const user = params.value(QStringLiteral("userName"));
    QString const application = moAccounts.check(params.value(QStringLiteral("appKey")).toUtf8(), user,
                                                 params.value(QStringLiteral("password")).toUtf8());
    if (application.isEmpty()) {
        LoginWait& wait = mtLoginWaits[connection.peer];
        ++wait.failures;
        wait.last.start();
        if (wait.failures >= FREE_LOGIN_FAILURES) {
            // The fifth failure in a row brings a wait of 1000 ms, the sixth 2000, the tenth
            // 32000. The eleventh would give 64000 and is cut to 60000, and further ones stay
            // there, since at most 6 doublings are applied.
            int const doublings = std::min(wait.failures - FREE_LOGIN_FAILURES, 6);
            wait.until.setRemainingTime(std::min(FIRST_LOGIN_WAIT_MS << doublings, LONGEST_LOGIN_WAIT_MS));
        }
        refuse(connection, QStringLiteral("log-in failed"));
        return xml(eLoginFailed, QStringLiteral("Login failed"));
    }
    // One success wipes the peer's failures, so only failures in a row add up.
    mtLoginWaits.remove(connection.peer);
    for (auto it = mtSessions.begin(); it != mtSessions.end();)
        it = it->expiry.hasExpired() ? mtSessions.erase(it) : std::next(it);
    // Expired sessions were dropped just above, so they do not take up places.
    if (mtSessions.size() >= moOptions.maxSessions)
        return xml(eTooMany, QStringLiteral("Too many sessions"));
    QString const token = randomToken();
    QDeadlineTimer const expiry(qint64(moOptions.sessionLife) * 1000);
    mtSessions.insert(token, Session{application, user, expiry});
    // The peer counts as signed in until its longest session runs out; a new log-in can move that
    // time later but not earlier. placeRefusal relies on it.
    QDeadlineTimer& known = mtSignedIn[connection.peer];
    if (known.hasExpired() || known.deadline() < expiry.deadline())
        known = expiry;
    logLine(QStringLiteral("login of %1/%2 from %3").arg(application, user, connection.peer));
    return xml(eOk, QString(), {{QStringLiteral("SessionToken"), token}});
}

CloudService::Reply CloudService::command(Connection& connection, QString const& name,
                                          QHash<QString, QString> const& params)
{
    // Reports the first name that is missing. Only presence is tested: a parameter with an empty
    // value passes.
    auto need = [&](QStringList const& names, Reply& refusal) {
        for (QString const& n : names) {
            if (!params.contains(n)) {
                refusal = xml(eMissingParameter, QStringLiteral("Missing parameter ") + n);
                return false;
            }
        }
        return true;
    };
    Reply refusal;
    if (name == QLatin1String("login"))
        return login(connection, params);
    if (!need({QStringLiteral("sessionToken")}, refusal))
        return refusal;
    Session const* current = session(params.value(QStringLiteral("sessionToken")), refusal);
    if (!current) {
        refuse(connection, QStringLiteral("session not valid"));
        return refusal;
    }
    // A copy, so the account stays usable whatever happens to the session table afterwards.
    Session const account = *current;
    QString message;
    int code = eOk;
    Reply reply;
    if (name == QLatin1String("getstoragenode")) {
        if (!need({QStringLiteral("sizeBytes")}, refusal))
            return refusal;
        bool ok = false;
        quint64 const size = params.value(QStringLiteral("sizeBytes")).toULongLong(&ok);
        if (!ok)
            return xml(eMissingParameter, QStringLiteral("Invalid sizeBytes"));
        // Compares the file's size alone. The whole request, with its part headers and boundaries,
        // must meet the same limit in handle, so a file just under it can still be refused there.
        if (size > static_cast<quint64>(moOptions.maxRequest))
            return xml(eTooLarge, QStringLiteral("Request too large"));
        for (auto it = mtUploads.begin(); it != mtUploads.end();)
            it = it->expiry.hasExpired() ? mtUploads.erase(it) : std::next(it);
        if (mtUploads.size() >= UPLOAD_GRANT_LIMIT)
            return xml(eTooMany, QStringLiteral("Too many uploads"));
        QString const token = randomToken();
        // The grant fixes the session and the exact size; beginUpload holds the upload to both.
        mtUploads.insert(token, UploadGrant{params.value(QStringLiteral("sessionToken")).toUtf8(), size,
                                            QDeadlineTimer(qint64(UPLOAD_GRANT_SECONDS) * 1000)});
        reply = xml(eOk, QString(), {{QStringLiteral("UploadHost"), moOptions.publicAddress},
                                     {QStringLiteral("UploadToken"), token}});
    } else if (name == QLatin1String("getdownloadnode")) {
        if (!need({QStringLiteral("filePath")}, refusal))
            return refusal;
        // The path must be given but is not looked up, so a missing object shows only when it is
        // downloaded.
        reply = xml(eOk, QString(), {{QStringLiteral("DownloadNode"), moOptions.publicAddress}});
    } else if (name == QLatin1String("createDir") || name == QLatin1String("deleteDir")) {
        if (!need({QStringLiteral("folderPath")}, refusal))
            return refusal;
        QString const folder = params.value(QStringLiteral("folderPath"));
        ObjectStore::ResultE const result = name == QLatin1String("createDir")
                                                ? mpoStore->createDir(account.application, account.user, folder)
                                                : mpoStore->deleteDir(account.application, account.user, folder);
        code = storeCode(result, message);
        reply = xml(code, message);
    } else if (name == QLatin1String("deleteFile")) {
        if (!need({QStringLiteral("filePath")}, refusal))
            return refusal;
        code = storeCode(mpoStore->deleteFile(account.application, account.user, params.value(QStringLiteral("filePath"))),
                         message);
        reply = xml(code, message);
    } else if (name == QLatin1String("fileInfo")) {
        if (!need({QStringLiteral("itemPath")}, refusal))
            return refusal;
        bool isFile = false;
        quint64 size = 0;
        QString item;
        code = storeCode(mpoStore->info(account.application, account.user, params.value(QStringLiteral("itemPath")),
                                        isFile, size, item),
                         message);
        if (code == eOk) {
            QList<QPair<QString, QString>> fields{{QStringLiteral("ItemName"), item},
                                                  {QStringLiteral("IsFile"), isFile ? QStringLiteral("true") : QStringLiteral("false")}};
            if (isFile)
                fields.append({QStringLiteral("SizeBytes"), QString::number(size)});
            reply = xml(eOk, QString(), fields);
        } else {
            reply = xml(code, message);
        }
    } else {
        reply = xml(eUnknownCommand, QStringLiteral("Unknown command"));
        code = eUnknownCommand;
    }
    // Only commands that got as far as a result are logged here; a missing parameter or an
    // oversized request returns before.
    logLine(QStringLiteral("%1 of %2/%3: %4").arg(name, account.application, account.user).arg(code));
    return reply;
}

// Makes all checks that are possible before any file data is stored, and last opens the pending
// object. The upload goes on only if connection.pending then holds a file.
CloudService::Reply CloudService::beginUpload(Connection& connection, QList<FormPart> const& parts,
                                              qint64 dataOffset)
{
    FormPart const* token = nullptr;
    FormPart const* folder = nullptr;
    FormPart const* content = nullptr;
    for (FormPart const& part : parts) {
        if (part.name == "uploadToken")
            token = &part;
        else if (part.name == "destFolderPath")
            folder = &part;
        else if (part.name == "fileContent")
            content = &part;
    }
    if (!token || !folder || !content || content->fileName.isEmpty())
        return xml(eMissingParameter, QStringLiteral("Missing upload part"));
    auto grant = mtUploads.find(QString::fromUtf8(token->content));
    if (grant == mtUploads.end() || grant->expiry.hasExpired()) {
        refuse(connection, QStringLiteral("upload token not valid"));
        return xml(eBadUploadToken, QStringLiteral("Invalid upload token"));
    }
    // Copied because erasing ends the iterator. The token is spent at this point, so an upload
    // that fails a later check needs a new one.
    UploadGrant const bound = grant.value();
    mtUploads.erase(grant);
    Reply refusal;
    Session const* current = session(QString::fromUtf8(bound.session), refusal);
    if (!current)
        return refusal;
    // The body must hold exactly the announced bytes and the closing boundary.
    QByteArray const boundary = headerParameter(connection.headers.value("content-type"), "boundary");
    connection.trailer = "\r\n--" + boundary + "--\r\n";
    quint64 const rest = static_cast<quint64>(connection.bodyLength - dataOffset);
    // With boundary X the trailer "\r\n--X--\r\n" has 9 bytes, so 100 announced bytes need exactly
    // 109 after the offset. The end of the data is then known by count, and the content itself
    // need not be searched for a boundary.
    if (rest != bound.size + static_cast<quint64>(connection.trailer.size())) {
        logLine(QStringLiteral("upload refused: %1 bytes sent, %2 announced")
                    .arg(static_cast<qint64>(rest) - connection.trailer.size())
                    .arg(bound.size));
        return xml(eUploadSize, QStringLiteral("Upload size does not match the storage node request"));
    }
    QString message;
    int const code = storeCode(mpoStore->begin(current->application, current->user, QString::fromUtf8(folder->content),
                                               QString::fromUtf8(content->fileName), connection.pending),
                               message);
    if (code != eOk) {
        logLine(QStringLiteral("upload of %1/%2 refused: %3").arg(current->application, current->user).arg(code));
        return xml(code, message);
    }
    connection.application = current->application;
    connection.user = current->user;
    connection.dataLeft = bound.size;
    connection.dataSize = bound.size;
    return xml(eOk, QString());
}

// Goes through preamble, data and trailer, falling from one phase into the next within a call, so
// a small upload that is all there finishes at once. False asks for more bytes; true means a reply
// has been sent.
bool CloudService::upload(QTcpSocket* socket, Connection& connection)
{
    if (connection.phase == Connection::ePreamble) {
        QList<FormPart> parts;
        qint64 offset = 0;
        QByteArray const boundary = headerParameter(connection.headers.value("content-type"), "boundary");
        // Cut at the body's length, so a request behind this one is not parsed as part of it, and
        // at one byte over the limit, so that going over can be seen.
        QByteArray const seen = connection.buffer.left(std::min<qint64>(connection.bodyLength, PREAMBLE_LIMIT + 1));
        int const parsed = parsePreamble(seen, boundary, parts, offset);
        // Waiting makes sense only while the preamble is within its limit and part of the body is
        // still to come. Otherwise an unfinished preamble counts as malformed.
        if (parsed == 0 && seen.size() <= PREAMBLE_LIMIT && seen.size() < connection.bodyLength)
            return false;
        if (parsed != 1) {
            refuse(connection, QStringLiteral("malformed upload"));
            send(socket, xml(eBadRequest, QStringLiteral("Malformed multipart body")), true);
            return true;
        }
        Reply const started = beginUpload(connection, parts, offset);
        if (connection.pending.file < 0) {
            // Refused before its data is read: the rest of the body is not wanted.
            send(socket, started, true);
            return true;
        }
        connection.buffer.remove(0, offset);
        connection.phase = Connection::eData;
    }
    if (connection.phase == Connection::eData) {
        // With 10 bytes of data left and 19 in the buffer, 10 are stored and 9 remain for the
        // trailer. An empty file has nothing left from the start and goes straight on to the
        // trailer.
        qsizetype const piece = static_cast<qsizetype>(std::min<quint64>(connection.dataLeft, connection.buffer.size()));
        ObjectStore::append(connection.pending, connection.buffer.constData(), piece);
        connection.buffer.remove(0, piece);
        connection.dataLeft -= static_cast<quint64>(piece);
        if (connection.dataLeft > 0)
            return false;
        connection.phase = Connection::eTrailer;
    }
    // beginUpload made sure that the body has room for exactly this many bytes after the data, so
    // waiting for them does not reach into the next request.
    if (connection.buffer.size() < connection.trailer.size())
        return false;
    bool const closed = connection.buffer.startsWith(connection.trailer);
    connection.buffer.remove(0, connection.trailer.size());
    if (!closed) {
        ObjectStore::abandon(connection.pending);
        send(socket, xml(eBadRequest, QStringLiteral("Malformed multipart body")), true);
        return true;
    }
    QString message;
    // Reached only when all announced bytes and the closing boundary have come, so a body cut
    // short is never committed.
    int const code = storeCode(ObjectStore::commit(connection.pending), message);
    logLine(QStringLiteral("upload of %1/%2, %3 bytes: %4")
                .arg(connection.application, connection.user)
                .arg(connection.dataSize)
                .arg(code));
    // The body has been read to its end, so even a failed commit leaves the connection fit for the
    // next request, unlike the refusals above.
    if (code != eOk)
        send(socket, xml(code, message), !connection.keepAlive);
    else
        send(socket, xml(eOk, QString(), {{QStringLiteral("FilesUploaded"), QStringLiteral("1")},
                                          {QStringLiteral("BytesUploaded"), QString::number(connection.dataSize)}}),
             !connection.keepAlive);
    return true;
}

CloudService::Reply CloudService::download(Connection& connection, QString const& path)
{
    // "/<session token>/<application>/<user>/<path>"
    QStringList const parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 4) {
        refuse(connection, QStringLiteral("download path not valid"));
        return xml(eBadPath, QStringLiteral("Invalid path"));
    }
    Reply refusal;
    Session const* current = session(parts.at(0), refusal);
    if (!current) {
        refuse(connection, QStringLiteral("session not valid"));
        return refusal;
    }
    // The path names the account again, and it must be the session's own. The store is then asked
    // with the names from the session, not with those from the path.
    if (parts.at(1) != current->application || parts.at(2) != current->user) {
        refuse(connection, QStringLiteral("another account's path"));
        return xml(eBadPath, QStringLiteral("Invalid path"));
    }
    int fd = -1;
    quint64 size = 0;
    QString message;
    int const code = storeCode(mpoStore->open(current->application, current->user, parts.mid(3).join(QLatin1Char('/')),
                                              fd, size),
                               message);
    // Written when the object has been opened or refused, before any of it is sent; a transfer
    // that breaks off later is not reflected in this code.
    logLine(QStringLiteral("download of %1/%2: %3").arg(current->application, current->user).arg(code));
    if (code != eOk)
        return xml(code, message);
    Reply reply;
    reply.contentType = "application/octet-stream";
    // The open descriptor goes to the caller, which must hand it to the connection or close it.
    reply.fd = fd;
    reply.size = size;
    return reply;
}
