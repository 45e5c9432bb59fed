#ifndef QUARN_TLSSOCKETDATA_H
#define QUARN_TLSSOCKETDATA_H

#include "baselibrary/tcpsocketdata.h"

#include <QByteArray>
#include <QString>

struct ssl_st;

namespace Quarn {

// One TCP connection carried inside TLS 1.3, keyed by a pre-shared key that
// both ends hold beforehand: no certificates. The client offers the key
// under an identity; the server knows the same identity and key, and a
// handshake succeeds only when both ends hold the same key. Records are
// encrypted and authenticated with TLS_AES_256_GCM_SHA384, and a fresh
// (EC)DHE exchange in each handshake keeps earlier traffic secret should the
// key become known later. No session tickets, no resumption, no early data.
//
// Everything is non-blocking, as TCPSocketData is. handshake() takes one
// step and says which readiness it waits for; send() and recv() keep the
// meaning of TCPSocketData (a 0 with eTCPErrorWouldBlock means try again,
// with recvNeedsWritable() and sendNeedsReadable() telling the readiness to
// wait for), and drive a handshake that was not finished first. After a
// send() that would block, the next send() offers at least the same bytes
// again, as the packet sender does. A failed handshake or a record that does
// not check out disables the socket with eTCPErrorSecure; failure() then
// names the reason in OpenSSL's words. An orderly end (the peer's
// close_notify, or its TCP end) reads as eTCPErrorClosed. shutdown() with the
// sending direction sends close_notify first.
//
// Bytes are read from the socket as many as are there, and handed to OpenSSL
// as it asks for them; bufferedInput() is true while some wait, read or
// decrypted, so that a caller reads on without waiting for readiness. The
// records of one send() (up to SEND_CHUNK bytes) leave together, in as few
// system calls as the socket allows; bytes send() reports taken have all
// been written to the socket (after a send() that would block, the bytes
// the next one reports are those the earlier one encrypted).
//
// A client may instead check the server's certificate (the certificate
// mode): TLS 1.2 or later, the chain checked against the system's trust
// store plus an optional authority file, and the certificate's name checked
// against the host name or address the caller meant to reach. No key is
// involved then; a certificate that does not check out fails the handshake
// as a refused key does.
//
// The socket owns its TLS state and the copy of the key, which is wiped once
// the handshake is over. The system calls go through the platform layer, as
// those of every socket do. Used by one thread at a time; connections are
// shared by boost::shared_ptr as TCPSocketData ones are.
class TLSSocketData : public TCPSocketData {
public:
    enum RoleE : int { eRoleClient = 0, eRoleServer = 1 };
    enum HandshakeE : int { eHandshakeDone = 0, eHandshakeWantRead = 1, eHandshakeWantWrite = 2, eHandshakeFailed = 3 };

    // The most one send() takes.
    static constexpr unsigned int SEND_CHUNK = 64 * 1024;

    // A client connecting to `remote` as TCPSocketData does; the handshake
    // follows once the connect is complete.
    TLSSocketData(QString const& name, NetAddress const& remote, QByteArray const& identity, QByteArray const& key);
    // A client in the certificate mode: the server must show a certificate
    // for peerName (a host name, or an address in its text form) that the
    // system's trust store or the PEM file authorityFile (when it exists)
    // vouches for.
    TLSSocketData(QString const& name, NetAddress const& remote, QString const& peerName,
                  QString const& authorityFile);
    // Takes over a connected handle in the given role (the caller's variable
    // becomes INVALID_SOCKET), for example one accepted by TCPSocketListen and
    // then given up with release().
    TLSSocketData(QString const& name, SocketHandle& handle, RoleE role, QByteArray const& identity,
                  QByteArray const& key);
    ~TLSSocketData() override;

    // One step of the handshake, without blocking. A client whose connect is
    // not complete yet waits for writability. eHandshakeFailed leaves the
    // reason in lastError() (eTCPErrorSecure when the other end was refused,
    // eTCPErrorClosed when it went) and failure().
    HandshakeE handshake();
    bool established() const override;
    RoleE role() const { return meRole; }
    // Why the secure layer failed; empty while nothing failed. It never
    // holds key material.
    QString const& failure() const { return msFailure; }

    unsigned int send(void const* data, unsigned int length) override;
    unsigned int recv(void* buffer, unsigned int size) override;
    bool shutdown(TCPShutdownType type) override;

    bool bufferedInput() const override;
    bool recvNeedsWritable() const override { return mbRecvNeedsWritable; }
    bool sendNeedsReadable() const override { return mbSendNeedsReadable; }

    // HKDF-SHA256 of `secret` (no salt) with `label` as its info: `length`
    // bytes for keying a connection, so that the key of a connection is never
    // the secret itself. Empty on failure.
    static QByteArray deriveKey(QByteArray const& secret, QByteArray const& label, unsigned int length);

private:
    struct Io;

    TLSSocketData(TLSSocketData const&);
    TLSSocketData& operator=(TLSSocketData const&);

    void setUp();
    // The certificate mode's TLS state; false with msFailure set when it
    // cannot be made.
    bool setUpCertificate();
    enum FlushE { eFlushDone, eFlushWaiting, eFlushFailed };

    // The outcome of a failed OpenSSL call on this connection: a result to
    // wait for (true), or the socket closed or disabled (false).
    bool failed(int result, bool sending);
    // Writes what waits in the output; eFlushFailed leaves the system's
    // error in muiSystemError and changes nothing else.
    FlushE flush();
    // As flush(), disabling the socket on a failure; true once nothing waits.
    bool flushOrFail();
    void writeFailed();
    bool outputWaiting() const { return muiOutputStart < static_cast<unsigned int>(mqOutput.size()); }
    void wipeKey();

    RoleE const meRole;
    bool const mbCertificate = false;
    QString const msPeerName;
    QString const msAuthorityFile;
    ssl_st* mpoSsl = nullptr;
    QByteArray mqIdentity;
    QByteArray mqKey;
    QString msFailure;
    // OpenSSL finished the handshake; established once its last flight left.
    bool mbHandshaken = false;
    bool mbEstablished = false;
    bool mbCloseNotifySent = false;
    bool mbRecvNeedsWritable = false;
    bool mbSendNeedsReadable = false;
    // What the last failed system call on the handle said (0: nothing, or
    // the peer ended the stream).
    unsigned int muiSystemError = 0;
    // Bytes read from the socket ahead of OpenSSL's asking, so that one
    // system call takes many records: mqInput[muiInputStart, muiInputEnd).
    QByteArray mqInput;
    unsigned int muiInputStart = 0;
    unsigned int muiInputEnd = 0;
    // Records written by OpenSSL and not yet by the socket:
    // mqOutput[muiOutputStart, end). muiTaken is what the send() that made
    // them took, reported once they are out.
    QByteArray mqOutput;
    unsigned int muiOutputStart = 0;
    unsigned int muiTaken = 0;
};

} // namespace Quarn

#endif
