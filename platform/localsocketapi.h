#ifndef QUARN_PLATFORM_LOCALSOCKETAPI_H
#define QUARN_PLATFORM_LOCALSOCKETAPI_H

#include <QList>
#include <QString>

namespace Quarn::Platform {

// Local control sockets (Unix-domain stream sockets named by a path) with the
// credentials of the process at the other end, and the owner of a loopback TCP
// connection. Every descriptor made here is non-blocking and closed on exec;
// the socket functions of socketapi.h (sendSocket, recvSocket, waitSocket,
// closeSocket) work on them.

// The process at the other end of a local socket, as the system saw it at the
// connect: its user, its group and supplementary groups, and its process id.
struct LocalPeerS {
    unsigned muiUid = 0;
    unsigned muiGid = 0;
    unsigned muiPid = 0;
    QList<unsigned> mtGroups;
};

// Listens at path (backlog 16). An earlier socket at that path is replaced;
// anything else in the way is left alone and refused (EEXIST). The socket
// file gets mode 0660, and the group gid when gid is not negative. -1 on
// failure with error = errno.
int listenLocalSocket(QString const& path, long long gid, unsigned& error);
// The next waiting connection; -1 with error EAGAIN when none waits.
int acceptLocalSocket(int listener, unsigned& error);
// Connects to the socket at path; -1 on failure with error = errno.
int connectLocalSocket(QString const& path, unsigned& error);
// Removes the socket file at path (nothing else).
void removeLocalSocket(QString const& path);

bool localSocketPeer(int socket, LocalPeerS& peer, unsigned& error);
// Root, or a process whose group or supplementary groups hold gid (a negative
// gid: root only).
bool localPeerIsAdministrator(LocalPeerS const& peer, long long gid);

// Whether the other end of a connected loopback TCP socket is held by the
// process pid; false when it cannot be told.
bool loopbackPeerIsProcess(int socket, unsigned pid);
// The user who made the socket at the other end of a connected loopback TCP
// socket, as the system records it when the socket is made (a later change
// of the holder's ids does not change it); false when it cannot be told.
// Either end may be an IPv4 or an IPv6 socket: a connection over IPv4 is
// looked up in both forms (127.0.0.1 and ::ffff:127.0.0.1), one over IPv6
// as it is.
bool loopbackPeerUid(int socket, unsigned& uid);

// The process that listens on a TCP port where a bind of 127.0.0.1 to it
// would meet it (127.0.0.1, the IPv4 wildcard, the IPv6 wildcard or
// ::ffff:127.0.0.1): the socket's user as the system records it, and the
// process that holds it with its program, where this process may see them.
struct LoopbackListenerS {
    unsigned muiUid = 0;
    // 0 when the holding process could not be found.
    unsigned muiPid = 0;
    QString msProgram;

    // "program (pid N, uid U)", or "a process of uid U" without a pid.
    QString describe() const;
};

// Whether something listens on the port as said above; false when nothing
// does, or the system's tables cannot be read.
bool loopbackListener(unsigned port, LoopbackListenerS& listener);

} // namespace Quarn::Platform

#endif
