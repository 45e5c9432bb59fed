#include "platform/notifyapi.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

std::size_t const MAXIMUM_DATAGRAM = 4096;

// Fills address from its text form; false with error set when it has none.
bool socketAddress(QString const& text, sockaddr_un& address, socklen_t& length, unsigned& error)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    QByteArray const name = QFile::encodeName(text);
    if (name.size() < 2 || (name[0] != '@' && name[0] != '/') || name.contains('\0')) {
        error = EAFNOSUPPORT;
        return false;
    }
    // A file name needs its terminating zero; an abstract name (its first byte
    // zero) is counted by the length alone.
    std::size_t const needed = static_cast<std::size_t>(name.size()) + (name[0] == '/' ? 1 : 0);
    if (needed > sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(name.size()));
    return true;
}

} // namespace

QString supervisorAddress()
{
    return qEnvironmentVariable("NOTIFY_SOCKET");
}

bool notifySupervisor(QString const& address, QByteArray const& text, unsigned& error)
{
    sockaddr_un target;
    socklen_t length = 0;
    if (!socketAddress(address, target, length, error))
        return false;
    int const socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    ssize_t sent;
    do {
        sent = ::sendto(socket, text.constData(), static_cast<std::size_t>(text.size()), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr const*>(&target), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        error = static_cast<unsigned>(errno);
    ::close(socket);
    return sent == text.size();
}

NotifyListener::NotifyListener() : miSocket(-1)
{
    int const socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return;
    int const on = 1;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Binding with the family alone asks the system for a free abstract name.
    if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(socket, reinterpret_cast<sockaddr const*>(&address), sizeof(sa_family_t)) != 0) {
        ::close(socket);
        return;
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) + 1 || address.sun_path[0] != '\0') {
        ::close(socket);
        return;
    }
    std::size_t const nameLength = length - offsetof(sockaddr_un, sun_path) - 1;
    msAddress = QLatin1Char('@') + QFile::decodeName(QByteArray(address.sun_path + 1, static_cast<qsizetype>(nameLength)));
    miSocket = socket;
}

NotifyListener::~NotifyListener()
{
    if (miSocket >= 0)
        ::close(miSocket);
}

NotifyListener::ReceiveE NotifyListener::receive(int timeoutMilliseconds, QByteArray& text, unsigned& senderPid)
{
    if (miSocket < 0)
        return eFailed;
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        int wait = timeoutMilliseconds;
        if (timeoutMilliseconds >= 0) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd entry{miSocket, POLLIN, 0};
        int const ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return eFailed;
        if (ready == 0)
            return eTimeout;

        char buffer[MAXIMUM_DATAGRAM];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t const got = ::recvmsg(miSocket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return eFailed;
        senderPid = 0;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level != SOL_SOCKET)
                continue;
            if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
                senderPid = static_cast<unsigned>(credentials.pid);
            } else if (item->cmsg_type == SCM_RIGHTS && item->cmsg_len >= CMSG_LEN(0)) {
                // Descriptors nobody asked for are closed at once.
                std::size_t const count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(item) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                }
            }
        }
        if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
            continue;
        text = QByteArray(buffer, static_cast<qsizetype>(got));
        return eReceived;
    }
}

} // namespace Quarn::Platform
