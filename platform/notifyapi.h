#ifndef QUARN_PLATFORM_NOTIFYAPI_H
#define QUARN_PLATFORM_NOTIFYAPI_H

#include <QByteArray>
#include <QString>

namespace Quarn::Platform {

// The notification protocol between a daemon and the supervisor that started
// it (systemd's "sd_notify" protocol, spoken without its library): the daemon
// sends datagrams of "NAME=VALUE" lines ("READY=1", "STOPPING=1",
// "EXTEND_TIMEOUT_USEC=...", "STATUS=...") to a Unix datagram socket the
// supervisor names in the environment variable NOTIFY_SOCKET. An address that
// begins with "@" is in the abstract namespace; one that begins with "/" is a
// socket file.

// The supervisor's address from the environment; empty when there is none.
QString supervisorAddress();
// Sends one datagram; false with error = errno (EAFNOSUPPORT for an address
// of another form, ENAMETOOLONG for one that does not fit).
bool notifySupervisor(QString const& address, QByteArray const& text, unsigned& error);

// The supervisor's side: a datagram socket at a fresh abstract address that
// the system chooses, which learns the process id of each sender. Used by the
// pid-file service manager to hear when the daemon it started is ready, and
// by tests. One thread uses an object at a time.
class NotifyListener {
public:
    NotifyListener();
    ~NotifyListener();

    bool isValid() const { return miSocket >= 0; }
    explicit operator bool() const { return isValid(); }
    // The address to hand to the daemon as NOTIFY_SOCKET ("@" and the name).
    QString const& address() const { return msAddress; }
    int descriptor() const { return miSocket; }

    enum ReceiveE { eReceived = 0, eTimeout = 1, eFailed = 2 };
    // The next datagram (at most 4096 bytes; a longer one is dropped), waiting
    // up to timeoutMilliseconds (negative: without limit). senderPid is the
    // sender's process id as the system vouches for it (0 when unknown).
    ReceiveE receive(int timeoutMilliseconds, QByteArray& text, unsigned& senderPid);

private:
    NotifyListener(NotifyListener const&) = delete;
    NotifyListener& operator=(NotifyListener const&) = delete;

    int miSocket;
    QString msAddress;
};

} // namespace Quarn::Platform

#endif
