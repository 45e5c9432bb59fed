#include "platform/localsocketapi.h"

#include "platform/processapi.h"
#include "platform/socketpath.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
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

// The owner's uid of the one TCP socket whose local end is `local` and
// remote end `remote`, asked of the kernel by its four values (one lookup,
// whatever the number of sockets); false when the kernel does not answer.
bool diagOwner(sockaddr_in const& local, sockaddr_in const& remote, unsigned& uid)
{
    int const channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0)
        return false;
    struct {
        nlmsghdr mHeader;
        inet_diag_req_v2 mRequest;
    } message{};
    message.mHeader.nlmsg_len = sizeof message;
    message.mHeader.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.mHeader.nlmsg_flags = NLM_F_REQUEST;
    message.mRequest.sdiag_family = AF_INET;
    message.mRequest.sdiag_protocol = IPPROTO_TCP;
    message.mRequest.idiag_states = ~0u;
    message.mRequest.id.idiag_sport = local.sin_port;
    message.mRequest.id.idiag_dport = remote.sin_port;
    message.mRequest.id.idiag_src[0] = local.sin_addr.s_addr;
    message.mRequest.id.idiag_dst[0] = remote.sin_addr.s_addr;
    message.mRequest.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.mRequest.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (::sendto(channel, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        pollfd ready{channel, POLLIN, 0};
        alignas(nlmsghdr) char answer[8192];
        ssize_t const length =
            ::poll(&ready, 1, 1000) == 1 ? ::recv(channel, answer, sizeof answer, MSG_DONTWAIT) : -1;
        if (length > 0) {
            auto const* header = reinterpret_cast<nlmsghdr const*>(answer);
            std::size_t const received = static_cast<std::size_t>(length);
            if (received >= sizeof(nlmsghdr) && header->nlmsg_len <= received &&
                header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                auto const* row = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
                if (row->id.idiag_sport == local.sin_port && row->id.idiag_dport == remote.sin_port &&
                    row->id.idiag_src[0] == local.sin_addr.s_addr && row->id.idiag_dst[0] == remote.sin_addr.s_addr &&
                    row->idiag_inode != 0) {
                    uid = row->idiag_uid;
                    found = true;
                }
            }
        }
    }
    closeKeepingErrno(channel);
    return found;
}

// Whether one of the process's descriptors is the socket with that inode.
bool processHoldsSocket(QByteArray const& pid, unsigned long long inode)
{
    QByteArray const wanted = QByteArray("socket:[") + QByteArray::number(inode) + ']';
    QByteArray const folder = "/proc/" + pid + "/fd";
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

// The process among all of /proc whose descriptors hold the socket inode; 0
// when none is found.
unsigned socketHolder(unsigned long long inode)
{
    DIR* const processes = ::opendir("/proc");
    if (processes == nullptr)
        return 0;
    unsigned holder = 0;
    while (holder == 0) {
        dirent* const process = ::readdir(processes);
        if (process == nullptr)
            break;
        char* end = nullptr;
        unsigned long const pid = std::strtoul(process->d_name, &end, 10);
        if (pid != 0 && end != nullptr && *end == '\0' && processHoldsSocket(QByteArray(process->d_name), inode))
            holder = static_cast<unsigned>(pid);
    }
    ::closedir(processes);
    return holder;
}

// The listening row of the table on the port at one of the addresses: its
// owner's uid and inode.
bool listeningRow(char const* tablePath, unsigned port, std::initializer_list<char const*> addresses,
                  unsigned& uid, unsigned long long& inode)
{
    QFile table(QString::fromLatin1(tablePath));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", port & 0xffffu);
    qint64 read = 0;
    while (read < MAXIMUM_TABLE_BYTES) {
        QByteArray const line = table.readLine(4096);
        if (line.isEmpty())
            break;
        read += line.size();
        QList<QByteArray> const fields = line.simplified().split(' ');
        // The state "0A" is a listening socket.
        if (fields.size() < 10 || fields[3] != "0A" || !fields[1].endsWith(portText))
            continue;
        QByteArray const address = fields[1].left(fields[1].size() - 5);
        bool wanted = false;
        for (char const* each : addresses)
            wanted = wanted || address == each;
        if (!wanted)
            continue;
        bool uidOk = false;
        bool inodeOk = false;
        uid = fields[7].toUInt(&uidOk);
        inode = fields[9].toULongLong(&inodeOk);
        if (uidOk && inodeOk)
            return true;
    }
    return false;
}

} // namespace

QString LoopbackListenerS::describe() const
{
    if (muiPid == 0)
        return QStringLiteral("a process of uid %1").arg(muiUid);
    return QStringLiteral("%1 (pid %2, uid %3)").arg(msProgram.isEmpty() ? QStringLiteral("?") : msProgram)
        .arg(muiPid)
        .arg(muiUid);
}

bool loopbackListener(unsigned port, LoopbackListenerS& listener)
{
    unsigned uid = 0;
    unsigned long long inode = 0;
    if (!listeningRow("/proc/net/tcp", port, {"0100007F", "00000000"}, uid, inode) &&
        !listeningRow("/proc/net/tcp6", port,
                      {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F"}, uid, inode))
        return false;
    listener = LoopbackListenerS();
    listener.muiUid = uid;
    listener.muiPid = inode == 0 ? 0 : socketHolder(inode);
    if (listener.muiPid != 0) {
        listener.msProgram = processProgram(listener.muiPid);
        if (listener.msProgram.isEmpty()) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(listener.muiPid));
            if (comm.open(QIODevice::ReadOnly))
                listener.msProgram = QString::fromUtf8(comm.read(64).trimmed());
        }
    }
    return true;
}

int listenLocalSocket(QString const& path, long long gid, unsigned& error)
{
    QByteArray const file = QFile::encodeName(path);
    SocketPath const address(file);
    if (!address.valid()) {
        error = address.error();
        return -1;
    }
    struct stat existing { };
    if (::lstat(file.constData(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = EEXIST;
            return -1;
        }
        ::unlink(file.constData());
    }
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    if (::bind(listener, address.address(), address.length()) != 0) {
        error = static_cast<unsigned>(errno);
        ::close(listener);
        return -1;
    }
    if ((gid >= 0 && ::chown(file.constData(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) ||
        ::chmod(file.constData(), 0660) != 0 || ::listen(listener, BACKLOG) != 0) {
        error = static_cast<unsigned>(errno);
        ::unlink(file.constData());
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
    SocketPath const address(QFile::encodeName(path));
    if (!address.valid()) {
        error = address.error();
        return -1;
    }
    int const socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        error = static_cast<unsigned>(errno);
        return -1;
    }
    int result;
    do {
        result = ::connect(socket, address.address(), address.length());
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
    return inode != 0 && processHoldsSocket(QByteArray::number(pid), inode);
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
    // peer on another machine has no row in this machine's tables. The
    // kernel is asked for that one socket; its table, read whole, is the
    // way left when it cannot be asked.
    if (diagOwner(remote, local, uid))
        return true;
    unsigned long long inode = 0;
    unsigned owner = 0;
    if (!tcpRow(tableAddress(remote), tableAddress(local), owner, inode) || inode == 0)
        return false;
    uid = owner;
    return true;
}

} // namespace Quarn::Platform
