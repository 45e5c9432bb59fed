#include "platform/localsocketapi.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace Quarn::Platform {

namespace {

int const BACKLOG = 16;
// The system bounds a group list by NGROUPS_MAX (65536).
std::size_t const MAXIMUM_GROUPS = 65536;
// /proc/net/tcp of a busy machine is large, but never this large.
qint64 const MAXIMUM_TABLE_BYTES = 64 * 1024 * 1024;

bool socketAddress(QString const& path, sockaddr_un& address, unsigned& error)
{
    QByteArray const bytes = QFile::encodeName(path);
    if (bytes.isEmpty() || bytes.contains('\0') || static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return false;
    }
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

void closeKeepingErrno(int descriptor)
{
    int const saved = errno;
    ::close(descriptor);
    errno = saved;
}

// The row of the socket whose local end is `local` and remote end `remote`
// ("%08X:%04X" as the table prints them): its owner's uid and its inode;
// false when the table has none.
bool tcpRow(QByteArray const& local, QByteArray const& remote, unsigned& uid, unsigned long long& inode)
{
    // The table's files report no size: they are read up to the first empty read.
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    qint64 read = 0;
    while (read < MAXIMUM_TABLE_BYTES) {
        QByteArray const line = table.readLine(4096);
        if (line.isEmpty())
            break;
        read += line.size();
        QList<QByteArray> const fields = line.simplified().split(' ');
        if (fields.size() < 10 || fields[1] != local || fields[2] != remote)
            continue;
        bool uidOk = false;
        bool inodeOk = false;
        uid = fields[7].toUInt(&uidOk);
        inode = fields[9].toULongLong(&inodeOk);
        return uidOk && inodeOk;
    }
    return false;
}

unsigned long long tcpInode(QByteArray const& local, QByteArray const& remote)
{
    unsigned uid = 0;
    unsigned long long inode = 0;
    return tcpRow(local, remote, uid, inode) ? inode : 0;
}

QByteArray tableAddress(sockaddr_in const& address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return QByteArray(text);
}

} // namespace

int listenLocalSocket(QString const& path, long long gid, unsigned& error)
{
    sockaddr_un address;
    if (!socketAddress(path, address, error))
        return -1;
    struct stat existing { };
    if (::lstat(address.sun_path, &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = EEXIST;
            return -1;
        }
        ::unlink(address.sun_path);
    }
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    if (::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        error = static_cast<unsigned>(errno);
        ::close(listener);
        return -1;
    }
    if ((gid >= 0 && ::chown(address.sun_path, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) ||
        ::chmod(address.sun_path, 0660) != 0 || ::listen(listener, BACKLOG) != 0) {
        error = static_cast<unsigned>(errno);
        ::unlink(address.sun_path);
        closeKeepingErrno(listener);
        return -1;
    }
    return listener;
}

int acceptLocalSocket(int listener, unsigned& error)
{
    int accepted;
    do {
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0)
        error = static_cast<unsigned>(errno == EWOULDBLOCK ? EAGAIN : errno);
    return accepted;
}

int connectLocalSocket(QString const& path, unsigned& error)
{
    sockaddr_un address;
    if (!socketAddress(path, address, error))
        return -1;
    int const socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    int result;
    do {
        result = ::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    int const flags = result == 0 ? ::fcntl(socket, F_GETFL) : -1;
    if (result != 0 || flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = static_cast<unsigned>(errno);
        ::close(socket);
        return -1;
    }
    return socket;
}

void removeLocalSocket(QString const& path)
{
    QByteArray const bytes = QFile::encodeName(path);
    struct stat existing { };
    if (!bytes.isEmpty() && ::lstat(bytes.constData(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        ::unlink(bytes.constData());
}

bool localSocketPeer(int socket, LocalPeerS& peer, unsigned& error)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || groups.size() >= MAXIMUM_GROUPS) {
            error = static_cast<unsigned>(errno);
            return false;
        }
        groups.resize(std::min(MAXIMUM_GROUPS, std::max<std::size_t>(groups.size() * 2, length / sizeof(gid_t))));
    }
    peer.muiUid = credentials.uid;
    peer.muiGid = credentials.gid;
    peer.muiPid = static_cast<unsigned>(credentials.pid);
    peer.mtGroups.clear();
    for (gid_t const group : groups)
        peer.mtGroups.append(group);
    return true;
}

bool localPeerIsAdministrator(LocalPeerS const& peer, long long gid)
{
    if (peer.muiUid == 0)
        return true;
    if (gid < 0)
        return false;
    unsigned const group = static_cast<unsigned>(gid);
    return peer.muiGid == group || peer.mtGroups.contains(group);
}

bool loopbackPeerIsProcess(int socket, unsigned pid)
{
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (pid == 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || local.sin_family != AF_INET ||
        remote.sin_family != AF_INET)
        return false;
    // The other end is the socket whose local address is our remote one.
    unsigned long long const inode = tcpInode(tableAddress(remote), tableAddress(local));
    if (inode == 0)
        return false;
    QByteArray const wanted = QByteArray("socket:[") + QByteArray::number(inode) + ']';
    QByteArray const folder = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* const directory = ::opendir(folder.constData());
    if (directory == nullptr)
        return false;
    bool found = false;
    while (dirent* const entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        ssize_t const length = ::readlinkat(::dirfd(directory), entry->d_name, target, sizeof target);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof target &&
            QByteArray(target, static_cast<qsizetype>(length)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(directory);
    return found;
}

bool loopbackPeerUid(int socket, unsigned& uid)
{
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || local.sin_family != AF_INET ||
        remote.sin_family != AF_INET)
        return false;
    // The other end is the socket whose local address is our remote one; a
    // peer on another machine has no row in this machine's table.
    unsigned long long inode = 0;
    unsigned owner = 0;
    if (!tcpRow(tableAddress(remote), tableAddress(local), owner, inode) || inode == 0)
        return false;
    uid = owner;
    return true;
}

} // namespace Quarn::Platform
