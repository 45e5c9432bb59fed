#include "platform/localsocketapi.h"

#include "platform/processapi.h"
#include "platform/socketpath.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// One end of a TCP connection as the kernel's tables name it: the family of
// the socket, its address (network order; an IPv4 address in the first
// word) and its port (network order).
struct TcpEndS {
    int miFamily = AF_INET;
    std::uint32_t mtAddress[4] = {0, 0, 0, 0};
    std::uint16_t muiPort = 0;
};

bool endOf(sockaddr_storage const& address, TcpEndS& end)
{
    end = TcpEndS();
    if (address.ss_family == AF_INET) {
        auto const& in = reinterpret_cast<sockaddr_in const&>(address);
        end.mtAddress[0] = in.sin_addr.s_addr;
        end.muiPort = in.sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        auto const& in = reinterpret_cast<sockaddr_in6 const&>(address);
        end.miFamily = AF_INET6;
        std::memcpy(end.mtAddress, in.sin6_addr.s6_addr, sizeof end.mtAddress);
        end.muiPort = in.sin6_port;
        return true;
    }
    return false;
}

// The end as an IPv4 socket would name it; false for an IPv6 address that
// is no mapped IPv4 one.
bool asInet4(TcpEndS const& end, TcpEndS& inet4)
{
    if (end.miFamily == AF_INET) {
        inet4 = end;
        return true;
    }
    if (end.mtAddress[0] != 0 || end.mtAddress[1] != 0 || end.mtAddress[2] != htonl(0xffffu))
        return false;
    inet4 = TcpEndS();
    inet4.mtAddress[0] = end.mtAddress[3];
    inet4.muiPort = end.muiPort;
    return true;
}

// An IPv4 end as an IPv6 socket names it (::ffff:a.b.c.d).
TcpEndS mappedInet6(TcpEndS const& inet4)
{
    TcpEndS end;
    end.miFamily = AF_INET6;
    end.mtAddress[2] = htonl(0xffffu);
    end.mtAddress[3] = inet4.mtAddress[0];
    end.muiPort = inet4.muiPort;
    return end;
}

// The ends of the socket at the other end of a connected socket, as the
// kernel may hold them: its local end is our remote one. A connection over
// IPv4 may have an IPv4 or an IPv6 socket at the other end (one that
// connected to a mapped address, or a dual-stack listener's), so both forms
// are given for it.
struct PeerEndsS {
    TcpEndS moLocal;
    TcpEndS moRemote;
};

QList<PeerEndsS> peerEnds(int socket)
{
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    TcpEndS ours;
    TcpEndS theirs;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || !endOf(local, ours) ||
        !endOf(remote, theirs))
        return {};
    TcpEndS ours4;
    TcpEndS theirs4;
    if (asInet4(ours, ours4) && asInet4(theirs, theirs4))
        return {PeerEndsS{theirs4, ours4}, PeerEndsS{mappedInet6(theirs4), mappedInet6(ours4)}};
    if (ours.miFamily != AF_INET6 || theirs.miFamily != AF_INET6)
        return {};
    return {PeerEndsS{theirs, ours}};
}

// An end as the tables of /proc/net print it: each address word in host
// order ("%08X"), the port after a colon.
QByteArray tableAddress(TcpEndS const& end)
{
    QByteArray text;
    int const words = end.miFamily == AF_INET ? 1 : 4;
    char word[16];
    for (int i = 0; i < words; ++i) {
        std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(end.mtAddress[i]));
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(ntohs(end.muiPort)));
    return text + word;
}

// The row of the socket whose ends are those given, in the table of its
// family: its owner's uid and its inode; false when the table has none.
bool tcpRow(PeerEndsS const& ends, unsigned& uid, unsigned long long& inode)
{
    // The table's files report no size: they are read up to the first empty read.
    QFile table(ends.moLocal.miFamily == AF_INET ? QStringLiteral("/proc/net/tcp") : QStringLiteral("/proc/net/tcp6"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    QByteArray const local = tableAddress(ends.moLocal);
    QByteArray const remote = tableAddress(ends.moRemote);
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

// What the kernel said of one socket.
enum DiagE { eDiagFound, eDiagNone, eDiagUnanswered };

// Whether the kernel has answered for a TCP socket once: then its "no such
// socket" is believed (one module answers for both families, and a kernel
// without IPv6 has no such sockets). A kernel without the diagnostics says
// the same, and the table is read instead.
std::atomic<bool> gDiagnoses{false};

// The owner's uid of the one TCP socket with the ends given, asked of the
// kernel by its family and four values (one lookup, whatever the number of
// sockets).
DiagE diagOwner(PeerEndsS const& ends, unsigned& uid)
{
    int const channel = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (channel < 0)
        return eDiagUnanswered;
    struct {
        nlmsghdr mHeader;
        inet_diag_req_v2 mRequest;
    } message{};
    message.mHeader.nlmsg_len = sizeof message;
    message.mHeader.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.mHeader.nlmsg_flags = NLM_F_REQUEST;
    message.mRequest.sdiag_family = static_cast<std::uint8_t>(ends.moLocal.miFamily);
    message.mRequest.sdiag_protocol = IPPROTO_TCP;
    message.mRequest.idiag_states = ~0u;
    message.mRequest.id.idiag_sport = ends.moLocal.muiPort;
    message.mRequest.id.idiag_dport = ends.moRemote.muiPort;
    std::memcpy(message.mRequest.id.idiag_src, ends.moLocal.mtAddress, sizeof ends.moLocal.mtAddress);
    std::memcpy(message.mRequest.id.idiag_dst, ends.moRemote.mtAddress, sizeof ends.moRemote.mtAddress);
    message.mRequest.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.mRequest.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    DiagE found = eDiagUnanswered;
    if (::sendto(channel, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        pollfd ready{channel, POLLIN, 0};
        alignas(nlmsghdr) char answer[8192];
        ssize_t const length =
            ::poll(&ready, 1, 1000) == 1 ? ::recv(channel, answer, sizeof answer, MSG_DONTWAIT) : -1;
        if (length > 0) {
            auto const* header = reinterpret_cast<nlmsghdr const*>(answer);
            std::size_t const received = static_cast<std::size_t>(length);
            if (received >= sizeof(nlmsghdr) && header->nlmsg_type == NLMSG_ERROR && gDiagnoses.load())
                found = eDiagNone;
            if (received >= sizeof(nlmsghdr) && header->nlmsg_len <= received &&
                header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                gDiagnoses.store(true);
                found = eDiagNone;
                auto const* row = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
                if (row->idiag_family == ends.moLocal.miFamily && row->id.idiag_sport == ends.moLocal.muiPort &&
                    row->id.idiag_dport == ends.moRemote.muiPort &&
                    std::memcmp(row->id.idiag_src, ends.moLocal.mtAddress, sizeof ends.moLocal.mtAddress) == 0 &&
                    std::memcmp(row->id.idiag_dst, ends.moRemote.mtAddress, sizeof ends.moRemote.mtAddress) == 0 &&
                    row->idiag_inode != 0) {
                    uid = row->idiag_uid;
                    found = eDiagFound;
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
    if (pid == 0)
        return false;
    for (PeerEndsS const& ends : peerEnds(socket)) {
        unsigned uid = 0;
        unsigned long long inode = 0;
        if (tcpRow(ends, uid, inode) && inode != 0)
            return processHoldsSocket(QByteArray::number(pid), inode);
    }
    return false;
}

bool loopbackPeerUid(int socket, unsigned& uid)
{
    // A peer on another machine has no row in this machine's tables. The
    // kernel is asked for that one socket; its table, read whole, is the
    // way left when it cannot be asked (reading it for each of a flood of
    // peers that are gone would take long).
    QList<PeerEndsS> const candidates = peerEnds(socket);
    bool answered = !candidates.isEmpty();
    for (PeerEndsS const& ends : candidates) {
        DiagE const said = diagOwner(ends, uid);
        if (said == eDiagFound)
            return true;
        answered = answered && said == eDiagNone;
    }
    if (answered)
        return false;
    for (PeerEndsS const& ends : candidates) {
        unsigned long long inode = 0;
        unsigned owner = 0;
        if (tcpRow(ends, owner, inode) && inode != 0) {
            uid = owner;
            return true;
        }
    }
    return false;
}

} // namespace Quarn::Platform
