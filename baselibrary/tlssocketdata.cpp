/*
 * Runs TLS over a non-blocking socket by placing two byte buffers between OpenSSL and the system
 * calls. OpenSSL reads ciphertext from the input buffer, which is refilled from the socket when
 * empty, and appends its records to the output buffer, which flush() drains. Whatever OpenSSL
 * produces therefore leaves only when a method flushes, so handshake, send, recv and shutdown each
 * pair their OpenSSL call with a flush. Each of those calls needs an emptied OpenSSL error queue
 * and a zeroed muiSystemError beforehand, because failed() reads both to tell a wait from a close
 * or a fatal error.
 */
#include "baselibrary/tlssocketdata.h"

#include "baselibrary/trace.h"
#include "platform/socketapi.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QHostAddress>

#include <algorithm>
#include <cstring>

namespace Quarn {

namespace {

// Read from the socket at once: several records of the largest size.
unsigned int const INPUT_BYTES = 128 * 1024;

// TLS_AES_256_GCM_SHA384: the one suite offered and taken.
char const* const CIPHER_SUITES = "TLS_AES_256_GCM_SHA384";
// The same suite as CIPHER_SUITES, in the two-byte form SSL_CIPHER_find() takes. The two must
// change together, or the key's session would name a suite that the contexts do not negotiate.
unsigned char const CIPHER_ID[2] = {0x13, 0x02};

// Errors that leave the connection intact, so the same call can be made again later. Running out
// of buffers counts as such a wait, not as a broken socket.
bool transient(TCPError error)
{
    return error == eTCPErrorWouldBlock || error == eTCPErrorInterrupted || error == eTCPErrorNoBuffers;
}

// The reasons OpenSSL queued for the last failure, emptied.
QString openSslErrors()
{
    // ERR_get_error() removes the oldest entry each time, so the loop ends with an empty queue and
    // nothing stale is left for the next SSL_get_error(). Two queued reasons come out as "first;
    // second"; a code without a text is shown in hexadecimal.
    QString text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        char const* reason = ERR_reason_error_string(code);
        if (!text.isEmpty())
            text += QStringLiteral("; ");
        text += reason != nullptr ? QString::fromLatin1(reason) : QStringLiteral("error %1").arg(code, 0, 16);
    }
    return text;
}

} // namespace

// The glue between OpenSSL and the socket: a BIO that reads through the
// owner's input and writes into its output (the platform's socket calls on
// the owner's handle move the bytes), and the callbacks that give OpenSSL the
// owner's key. Stateless; the contexts are made once and shared by every
// connection of the process.
struct TLSSocketData::Io {
    // Both lookups return the raw pointer stored while the TLS state was set up, so the object has
    // to stay at one address for as long as its SSL exists.
    static TLSSocketData* owner(BIO* bio) { return static_cast<TLSSocketData*>(BIO_get_data(bio)); }
    static TLSSocketData* owner(SSL* ssl) { return static_cast<TLSSocketData*>(SSL_get_app_data(ssl)); }

    // Records go to the owner's output, which send(), handshake() and recv()
    // write to the socket: the records of one call leave together.
    static int write(BIO* bio, char const* data, int length)
    {
        BIO_clear_retry_flags(bio);
        if (length <= 0)
            return 0;
        // Every byte is accepted, so OpenSSL never sees a full socket here. Back pressure shows up
        // later, in flush().
        owner(bio)->mqOutput.append(data, length);
        return length;
    }

    static int read(BIO* bio, char* buffer, int size)
    {
        BIO_clear_retry_flags(bio);
        TLSSocketData* const socket = owner(bio);
        if (size <= 0)
            return 0;
        // The socket is read only when the buffer is used up, so a retry is reported to OpenSSL
        // only after all buffered bytes were handed over. For example, if 20000 bytes arrive and
        // OpenSSL asks for 5, the start moves to 5 and the other 19995 serve later calls without a
        // system call.
        if (socket->muiInputStart == socket->muiInputEnd) {
            socket->muiInputStart = socket->muiInputEnd = 0;
            if (socket->mqInput.isEmpty())
                socket->mqInput.resize(static_cast<qsizetype>(INPUT_BYTES));
            int const got = receive(bio, socket, socket->mqInput.data(), static_cast<int>(INPUT_BYTES));
            if (got <= 0)
                return got;
            socket->muiInputEnd = static_cast<unsigned>(got);
        }
        unsigned const taken = std::min(static_cast<unsigned>(size), socket->muiInputEnd - socket->muiInputStart);
        std::memcpy(buffer, socket->mqInput.constData() + socket->muiInputStart, taken);
        socket->muiInputStart += taken;
        return static_cast<int>(taken);
    }

    // Translates one socket read into BIO terms: a positive count, 0 for the end of the stream, or
    // -1. The retry flag is what separates "wait" from "broken" at -1; without it OpenSSL would
    // report a would-block as a failure of the connection.
    static int receive(BIO* bio, TLSSocketData* socket, char* buffer, int size)
    {
        unsigned error = 0;
        long long const received =
            Platform::recvSocket(socket->socket(), buffer, static_cast<unsigned>(size), error);
        if (received > 0)
            return static_cast<int>(received);
        if (received == 0) {
            // Zero marks an end of stream rather than a system error; failed() turns it into
            // eTCPErrorClosed.
            socket->muiSystemError = 0;
            return 0;
        }
        if (transient(Platform::recvError(error))) {
            BIO_set_retry_read(bio);
            return -1;
        }
        socket->muiSystemError = error;
        return -1;
    }

    static long control(BIO*, int command, long, void*)
    {
        // Writes go straight to the socket: there is never anything to flush.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    // OpenSSL refuses to read or write through a BIO that is not marked initialised. The owner is
    // attached separately, by BIO_set_data().
    static int create(BIO* bio)
    {
        BIO_set_init(bio, 1);
        return 1;
    }

    static int destroy(BIO*) { return 1; }

    static BIO_METHOD* method()
    {
        // Built once, on first use; the initialisation of a local static is thread-safe. A null
        // result is kept as well, and the set-up methods check for it.
        static BIO_METHOD* const made = [] {
            BIO_METHOD* const m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Quarn socket");
            if (m != nullptr) {
                BIO_meth_set_write(m, &Io::write);
                BIO_meth_set_read(m, &Io::read);
                BIO_meth_set_ctrl(m, &Io::control);
                BIO_meth_set_create(m, &Io::create);
                BIO_meth_set_destroy(m, &Io::destroy);
            }
            return m;
        }();
        return made;
    }

    // The key as OpenSSL takes it: a session with the key as its secret, for
    // the one suite; null when it cannot be made.
    static SSL_SESSION* session(SSL* ssl, QByteArray const& key)
    {
        SSL_CIPHER const* const cipher = SSL_CIPHER_find(ssl, CIPHER_ID);
        if (cipher == nullptr || key.isEmpty())
            return nullptr;
        // The new session belongs to the caller, and the callbacks pass it on to OpenSSL, which
        // frees it. If any of the three settings fails it is freed here, so a half-filled session
        // never gets out.
        SSL_SESSION* const made = SSL_SESSION_new();
        if (made == nullptr)
            return nullptr;
        if (SSL_SESSION_set1_master_key(made, reinterpret_cast<unsigned char const*>(key.constData()),
                                        static_cast<std::size_t>(key.size())) != 1 ||
            SSL_SESSION_set_cipher(made, cipher) != 1 ||
            SSL_SESSION_set_protocol_version(made, TLS1_3_VERSION) != 1) {
            SSL_SESSION_free(made);
            return nullptr;
        }
        return made;
    }

    // Client: offers the owner's identity and key.
    static int useSession(SSL* ssl, EVP_MD const* md, unsigned char const** id, std::size_t* length,
                          SSL_SESSION** result)
    {
        *result = nullptr;
        // A return of 0 aborts the handshake, while 1 with a null result goes on without a key.
        // The identity is lent to OpenSSL, not copied, which is why mqIdentity must stay unchanged
        // during the handshake.
        TLSSocketData* const socket = owner(ssl);
        if (socket == nullptr || socket->mqKey.isEmpty())
            return 0;
        SSL_CIPHER const* const cipher = SSL_CIPHER_find(ssl, CIPHER_ID);
        // Asked again for another hash than the suite's: no key to offer.
        if (md != nullptr &&
            (cipher == nullptr || EVP_MD_get_type(md) != EVP_MD_get_type(SSL_CIPHER_get_handshake_digest(cipher))))
            return 1;
        SSL_SESSION* const made = session(ssl, socket->mqKey);
        if (made == nullptr)
            return 0;
        *id = reinterpret_cast<unsigned char const*>(socket->mqIdentity.constData());
        *length = static_cast<std::size_t>(socket->mqIdentity.size());
        *result = made;
        return 1;
    }

    // Server: takes the key offered under the owner's identity, and no other.
    static int findSession(SSL* ssl, unsigned char const* identity, std::size_t length, SSL_SESSION** result)
    {
        *result = nullptr;
        TLSSocketData* const socket = owner(ssl);
        if (socket == nullptr || socket->mqKey.isEmpty())
            return 0;
        // The peer's identity is raw bytes with a length and no terminator, so it is compared as a
        // whole byte array, including any zero bytes.
        QByteArray const offered(reinterpret_cast<char const*>(identity), static_cast<qsizetype>(length));
        if (offered != socket->mqIdentity) {
            // The handshake goes on without a key, and fails for want of one.
            QTRACE(eTraceTcpSocket, TraceNormal, << "Unknown key identity offered" << *socket);
            return 1;
        }
        SSL_SESSION* const made = session(ssl, socket->mqKey);
        if (made == nullptr)
            return 0;
        *result = made;
        return 1;
    }

    static SSL_CTX* makeContext(RoleE role)
    {
        SSL_CTX* const context = SSL_CTX_new(role == eRoleClient ? TLS_client_method() : TLS_server_method());
        if (context == nullptr)
            return nullptr;
        // Minimum and maximum are both TLS 1.3, so nothing older can be negotiated. The result is
        // checked only after the remaining settings, which leaves a single place that frees the
        // context.
        bool ok = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(context, CIPHER_SUITES) == 1;
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_num_tickets(context, 0);
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_max_early_data(context, 0);
        // Lets a repeated write come from another address. OpenSSL otherwise insists on the same
        // buffer pointer when a write is retried.
        SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (role == eRoleClient) {
            // No certificate is trusted: a server that offers one instead of
            // taking the key fails the handshake.
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_psk_use_session_callback(context, &Io::useSession);
        } else {
            SSL_CTX_set_psk_find_session_callback(context, &Io::findSession);
        }
        if (!ok) {
            SSL_CTX_free(context);
            return nullptr;
        }
        return context;
    }

    // The first call makes the contexts of both roles, and they live until the process ends. A
    // failure is remembered too: a null context makes each later set-up in that role fail.
    static SSL_CTX* context(RoleE role)
    {
        static SSL_CTX* const client = makeContext(eRoleClient);
        static SSL_CTX* const server = makeContext(eRoleServer);
        return role == eRoleClient ? client : server;
    }
};

TLSSocketData::TLSSocketData(QString const& name, NetAddress const& remote, QByteArray const& identity,
                             QByteArray const& key)
    : TCPSocketData(name, remote),
      meRole(eRoleClient),
      mqIdentity(identity),
      mqKey(key)
{
    setUp();
}

TLSSocketData::TLSSocketData(QString const& name, NetAddress const& remote, QString const& peerName,
                             QString const& authorityFile)
    : TCPSocketData(name, remote),
      meRole(eRoleClient),
      mbCertificate(true),
      msPeerName(peerName),
      msAuthorityFile(authorityFile)
{
    setUp();
}

TLSSocketData::TLSSocketData(QString const& name, SocketHandle& handle, RoleE role, QByteArray const& identity,
                             QByteArray const& key)
    : TCPSocketData(name, handle),
      meRole(role),
      mqIdentity(identity),
      mqKey(key)
{
    setUp();
}

TLSSocketData::~TLSSocketData()
{
    // SSL_free() also frees the BIO, which points back at this object, so it has to run while the
    // members still exist.
    if (mpoSsl != nullptr)
        SSL_free(mpoSsl);
    wipeKey();
}

// Called at the end of each constructor. If the TCP part is already invalid nothing is made and
// mpoSsl stays null, which the public calls check for; any failure here disables the socket.
void TLSSocketData::setUp()
{
    if (!isValid())
        return;
    if (mbCertificate) {
        if (!setUpCertificate()) {
            QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set up the secure layer" << *this << msFailure);
            disable(eTCPErrorSecure);
        }
        return;
    }
    if (mqKey.isEmpty() || mqIdentity.isEmpty()) {
        QTRACE(eTraceTcpSocket, TraceAlways, << "No key for the secure layer" << *this);
        msFailure = QStringLiteral("no key");
        disable(eTCPErrorSecure);
        return;
    }
    SSL_CTX* const context = Io::context(meRole);
    BIO_METHOD* const method = Io::method();
    BIO* const bio = method != nullptr ? BIO_new(method) : nullptr;
    mpoSsl = context != nullptr && bio != nullptr ? SSL_new(context) : nullptr;
    // Until SSL_set_bio() the BIO belongs to this function and must be freed here; after it, the
    // SSL owns the BIO. Passing the same BIO for reading and writing hands over just one
    // reference.
    if (mpoSsl == nullptr) {
        if (bio != nullptr)
            BIO_free(bio);
        msFailure = QStringLiteral("no TLS state: ") + openSslErrors();
        QTRACE(eTraceTcpSocket, TraceAlways, << "Failed to set up the secure layer" << *this << msFailure);
        disable(eTCPErrorSecure);
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(mpoSsl, bio, bio);
    SSL_set_app_data(mpoSsl, this);
    if (meRole == eRoleClient)
        SSL_set_connect_state(mpoSsl);
    else
        SSL_set_accept_state(mpoSsl);
}

bool TLSSocketData::setUpCertificate()
{
    if (msPeerName.isEmpty()) {
        msFailure = QStringLiteral("no peer name to check");
        return false;
    }
    // Each connection gets a context of its own because the authority file can differ between
    // connections, unlike the shared contexts of the key mode.
    SSL_CTX* const context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        msFailure = QStringLiteral("no TLS state: ") + openSslErrors();
        return false;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    bool ok = SSL_CTX_set_default_verify_paths(context) == 1;
    // A missing authority file is not an error, and the system's trust store then stands alone. A
    // file that exists but cannot be loaded does fail the set-up.
    if (ok && !msAuthorityFile.isEmpty() && QFile::exists(msAuthorityFile))
        ok = SSL_CTX_load_verify_locations(context, QFile::encodeName(msAuthorityFile).constData(), nullptr) == 1;
    BIO_METHOD* const method = Io::method();
    BIO* const bio = ok && method != nullptr ? BIO_new(method) : nullptr;
    mpoSsl = bio != nullptr ? SSL_new(context) : nullptr;
    // The connection keeps its own reference on the context.
    SSL_CTX_free(context);
    if (mpoSsl == nullptr) {
        if (bio != nullptr)
            BIO_free(bio);
        msFailure = QStringLiteral("no TLS state: ") + openSslErrors();
        return false;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(mpoSsl, bio, bio);
    SSL_set_app_data(mpoSsl, this);
    QByteArray const peer = msPeerName.toUtf8();
    // Text that parses as an address is matched against the certificate's IP entries. Anything
    // else is matched as a host name and also sent as the server name, an extension that does not
    // allow literal addresses.
    if (!QHostAddress(msPeerName).isNull()) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mpoSsl), peer.constData()) == 1;
    } else {
        ok = SSL_set1_host(mpoSsl, peer.constData()) == 1 && SSL_set_tlsext_host_name(mpoSsl, peer.constData()) == 1;
    }
    if (!ok) {
        // mpoSsl is already set here and is left to the destructor; setUp() disables the socket
        // when it gets false.
        msFailure = QStringLiteral("peer name not usable: ") + openSslErrors();
        return false;
    }
    SSL_set_connect_state(mpoSsl);
    return true;
}

void TLSSocketData::wipeKey()
{
    if (!mqKey.isEmpty())
        OPENSSL_cleanse(mqKey.data(), static_cast<std::size_t>(mqKey.size()));
    mqKey.clear();
}

bool TLSSocketData::established() const
{
    return mbEstablished && connected();
}

bool TLSSocketData::bufferedInput() const
{
    // Both places have to be checked: ciphertext OpenSSL has not asked for, and plaintext it has
    // decrypted but not delivered. The socket shows no readiness for either, so a caller that only
    // polled could wait forever.
    return mpoSsl != nullptr && isValid() && (muiInputStart != muiInputEnd || SSL_pending(mpoSsl) > 0);
}

bool TLSSocketData::failed(int result, bool sending)
{
    // Depends on the result of the call just made and on this thread's error queue, so no other
    // OpenSSL call may come in between. Callers of the _ex functions pass 0, as those report
    // failure that way.
    int const code = SSL_get_error(mpoSsl, result);
    switch (code) {
    // The direction OpenSSL waits for need not be the caller's own: a send can need input first,
    // and a receive can need output. The flags record that crossing for whoever polls the socket.
    case SSL_ERROR_WANT_READ:
        setLastError(eTCPErrorWouldBlock);
        if (sending)
            mbSendNeedsReadable = true;
        else
            mbRecvNeedsWritable = false;
        return true;
    case SSL_ERROR_WANT_WRITE:
        setLastError(eTCPErrorWouldBlock);
        if (sending)
            mbSendNeedsReadable = false;
        else
            mbRecvNeedsWritable = true;
        return true;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        setLastError(eTCPErrorClosed);
        return false;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (muiSystemError == 0) {
            setLastError(eTCPErrorClosed);
            return false;
        }
        {
            TCPError const mapped =
                sending ? Platform::sendError(muiSystemError) : Platform::recvError(muiSystemError);
            msFailure = QString::fromLatin1(tcpErrorText(mapped));
            QTRACE(eTraceTcpSocket, TraceAlways, << "Error on secure socket" << *this << TraceErrorCode(muiSystemError));
            // A close by the peer only sets the last error, while any other system error disables
            // the socket.
            if (mapped == eTCPErrorClosed)
                setLastError(mapped);
            else
                disable(mapped);
        }
        return false;
    default:
        // The reasons are collected before the flush and the disable, so the text describes the
        // TLS failure itself. With an empty queue the bare code is used, such as "TLS error 1".
        msFailure = openSslErrors();
        if (msFailure.isEmpty())
            msFailure = QStringLiteral("TLS error %1").arg(code);
        QTRACE(eTraceTcpSocket, TraceAlways, << "Secure layer failed" << *this << msFailure);
        // The alert that tells the other end, as far as the socket takes it.
        flush();
        disable(eTCPErrorSecure);
        return false;
    }
}

TLSSocketData::FlushE TLSSocketData::flush()
{
    // Continues after partial writes: with 70000 bytes waiting and 40000 accepted, the start moves
    // to 40000 and the next call offers 30000. On a wait the offset is kept, and records appended
    // meanwhile go out behind the older ones in order.
    while (outputWaiting()) {
        unsigned error = 0;
        long long const sent = Platform::sendSocket(socket(), mqOutput.constData() + muiOutputStart,
                                                    static_cast<unsigned>(mqOutput.size()) - muiOutputStart, error);
        if (sent > 0) {
            muiOutputStart += static_cast<unsigned>(sent);
            continue;
        }
        if (sent < 0 && transient(Platform::sendError(error)))
            return eFlushWaiting;
        muiSystemError = error;
        return eFlushFailed;
    }
    // Emptied, it keeps its room for the next records.
    mqOutput.resize(0);
    muiOutputStart = 0;
    return eFlushDone;
}

// False covers both a wait and a failure. Callers tell them apart with isValid(), because a
// failure disables the socket and a wait does not.
bool TLSSocketData::flushOrFail()
{
    switch (flush()) {
    case eFlushDone:
        return true;
    case eFlushWaiting:
        setLastError(eTCPErrorWouldBlock);
        return false;
    case eFlushFailed:
        break;
    }
    writeFailed();
    return false;
}

void TLSSocketData::writeFailed()
{
    TCPError const mapped = Platform::sendError(muiSystemError);
    msFailure = QString::fromLatin1(tcpErrorText(mapped));
    QTRACE(eTraceTcpSocket, TraceAlways, << "Error sending over secure socket" << *this
                                         << TraceErrorCode(muiSystemError));
    disable(mapped);
}

TLSSocketData::HandshakeE TLSSocketData::handshake()
{
    if (!isValid() || mpoSsl == nullptr)
        return eHandshakeFailed;
    if (mbEstablished)
        return eHandshakeDone;
    // The completion of a TCP connect is signalled by writability.
    if (!connected())
        return eHandshakeWantWrite;
    if (!mbHandshaken) {
        ERR_clear_error();
        muiSystemError = 0;
        int const result = SSL_do_handshake(mpoSsl);
        if (result != 1) {
            if (!failed(result, false)) {
                if (lastError() == eTCPErrorClosed && msFailure.isEmpty())
                    msFailure = QStringLiteral("connection closed during the handshake");
                return eHandshakeFailed;
            }
            // The flush is needed even when OpenSSL wants to read: its hello may still sit in
            // mqOutput, and the peer would never answer a message it was not sent. A flush that
            // cannot finish takes precedence, so the caller waits for writability first.
            if (!flushOrFail())
                return isValid() ? eHandshakeWantWrite : eHandshakeFailed;
            return mbRecvNeedsWritable ? eHandshakeWantWrite : eHandshakeWantRead;
        }
        // Only a handshake keyed by the shared key counts (a checked
        // certificate in the certificate mode, which OpenSSL enforced).
        if (!mbCertificate && (SSL_session_reused(mpoSsl) != 1 || SSL_version(mpoSsl) != TLS1_3_VERSION)) {
            msFailure = QStringLiteral("handshake without the shared key");
            QTRACE(eTraceTcpSocket, TraceAlways, << "Secure layer failed" << *this << msFailure);
            disable(eTCPErrorSecure);
            return eHandshakeFailed;
        }
        // Recorded before the last flush so that, if the final flight gets stuck, the next call
        // resumes at the flush below and does not run the handshake again.
        mbHandshaken = true;
        wipeKey();
    }
    if (!flushOrFail())
        return isValid() ? eHandshakeWantWrite : eHandshakeFailed;
    mbEstablished = true;
    QTRACE(eTraceTcpSocket, TraceNormal, << "Secure layer established" << *this << SSL_get_cipher_name(mpoSsl));
    return eHandshakeDone;
}

unsigned int TLSSocketData::send(void const* data, unsigned int length)
{
    if (!isValid() || mpoSsl == nullptr)
        return 0;
    if (length == 0) {
        setLastError(eTCPErrorInvalidArgument);
        return 0;
    }
    if (!mbEstablished) {
        HandshakeE const step = handshake();
        // After a failed step the last error stays as it is, since eTCPErrorWouldBlock would
        // invite the caller to keep trying.
        if (step != eHandshakeDone) {
            if (step != eHandshakeFailed) {
                setLastError(eTCPErrorWouldBlock);
                mbSendNeedsReadable = step == eHandshakeWantRead;
            }
            return 0;
        }
    }
    mbSendNeedsReadable = false;
    // The records of the last call first: once they are out, what that call
    // took counts as sent.
    if (outputWaiting() || muiTaken != 0) {
        if (!flushOrFail())
            return 0;
        // Suppose send() is offered 100000 bytes, encrypts 65536 and the socket fills: it returns
        // 0 and keeps 65536 in muiTaken. The repeated call flushes, returns 65536 and encrypts
        // nothing, so no data goes out twice. muiTaken can be set with no output waiting, because
        // recv() may have flushed it in the meantime. The minimum keeps the count within what this
        // call was offered.
        unsigned int const taken = muiTaken;
        muiTaken = 0;
        if (taken != 0)
            return std::min(taken, length);
    }
    ERR_clear_error();
    muiSystemError = 0;
    std::size_t written = 0;
    if (SSL_write_ex(mpoSsl, data, std::min(length, SEND_CHUNK), &written) != 1) {
        failed(0, true);
        return 0;
    }
    if (flushOrFail())
        return static_cast<unsigned int>(written);
    // The data is already encrypted and cannot be taken back, so its length is remembered for the
    // next call. A disabled socket has no next report to make.
    if (isValid())
        muiTaken = static_cast<unsigned int>(written);
    return 0;
}

unsigned int TLSSocketData::recv(void* buffer, unsigned int size)
{
    if (!isValid() || mpoSsl == nullptr)
        return 0;
    if (size == 0) {
        setLastError(eTCPErrorInvalidArgument);
        return 0;
    }
    if (!mbEstablished) {
        HandshakeE const step = handshake();
        if (step != eHandshakeDone) {
            if (step != eHandshakeFailed)
                setLastError(eTCPErrorWouldBlock);
            return 0;
        }
    }
    // What reading makes OpenSSL say (rarely anything) goes out first.
    if (outputWaiting() && flush() == eFlushFailed) {
        writeFailed();
        return 0;
    }
    ERR_clear_error();
    muiSystemError = 0;
    std::size_t got = 0;
    if (SSL_read_ex(mpoSsl, buffer, size, &got) == 1) {
        // The plaintext is already in the caller's buffer, so it is returned whatever the flush
        // does. Output that could not leave stays queued, and the next call tries it again.
        mbRecvNeedsWritable = outputWaiting() && flush() == eFlushWaiting;
        return static_cast<unsigned int>(got);
    }
    // failed() has just set the flag from OpenSSL's point of view; output stuck in front of a full
    // socket overrides that.
    if (failed(0, false) && outputWaiting() && flush() == eFlushWaiting)
        mbRecvNeedsWritable = true;
    return 0;
}

bool TLSSocketData::shutdown(TCPShutdownType type)
{
    if (!isValid())
        return false;
    if ((type == eTCPShutdownSend || type == eTCPShutdownBoth) && mbEstablished && !mbCloseNotifySent &&
        mpoSsl != nullptr) {
        // Set before the attempt, so close_notify is tried once at most, even if it fails. It has
        // to precede the TCP shutdown below, after which the sending direction takes no more
        // bytes.
        mbCloseNotifySent = true;
        ERR_clear_error();
        muiSystemError = 0;
        // 0: written, the other end's close_notify not seen yet. A full
        // socket loses it; the TCP end that follows still ends the stream.
        if (SSL_shutdown(mpoSsl) < 0 || flush() != eFlushDone) {
            QTRACE(eTraceTcpSocket, TraceNormal, << "close_notify not sent" << *this);
            ERR_clear_error();
        }
    }
    return TCPSocketData::shutdown(type);
}

QByteArray TLSSocketData::deriveKey(QByteArray const& secret, QByteArray const& label, unsigned int length)
{
    // HKDF yields at most 255 blocks of the hash size, 32 bytes for SHA-256, so 8160 bytes is the
    // largest request accepted.
    if (secret.isEmpty() || length == 0 || length > 255 * 32)
        return QByteArray();
    EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    EVP_KDF_CTX* const context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The derivation context holds its own reference to the algorithm, and freeing a null pointer
    // does nothing.
    EVP_KDF_free(kdf);
    if (context == nullptr)
        return QByteArray();
    char digest[] = "SHA256";
    // OSSL_PARAM takes non-const pointers. Calling data() on these copies detaches them, so the
    // wipe after the derivation clears the local key bytes and leaves the caller's secret intact.
    QByteArray ikm = secret;
    QByteArray info = label;
    OSSL_PARAM const parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), static_cast<std::size_t>(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), static_cast<std::size_t>(info.size())),
        OSSL_PARAM_construct_end()};
    QByteArray out(static_cast<qsizetype>(length), '\0');
    bool const ok =
        EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(out.data()), length, parameters) == 1;
    EVP_KDF_CTX_free(context);
    OPENSSL_cleanse(ikm.data(), static_cast<std::size_t>(ikm.size()));
    if (!ok) {
        ERR_clear_error();
        return QByteArray();
    }
    return out;
}

} // namespace Quarn
