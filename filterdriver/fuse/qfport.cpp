#include "filterdriver/fuse/qfport.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"

#include "platform/socketpath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string gsPortDirectory;
long long giAdminGroup = -1;

std::uint32_t readU32(std::uint8_t const* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void writeU32(std::uint32_t value, std::uint8_t* p)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Whether the peer of a connected socket may use the ports: root, or a
// process whose group or supplementary groups hold the administrators'
// group.
bool peerAllowed(int socket, unsigned& uid, unsigned& pid)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    uid = credentials.uid;
    pid = static_cast<unsigned>(credentials.pid);
    if (credentials.uid == 0)
        return true;
    if (giAdminGroup < 0)
        return false;
    gid_t const admin = static_cast<gid_t>(giAdminGroup);
    if (credentials.gid == admin)
        return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            break;
        }
        // The group list is bounded by the system's NGROUPS_MAX (65536).
        if (errno != ERANGE || groups.size() >= 65536)
            return false;
        groups.resize(std::max<std::size_t>(groups.size() * 2, length / sizeof(gid_t)));
    }
    return std::find(groups.begin(), groups.end(), admin) != groups.end();
}

} // namespace

// One listening socket with its accepting thread and its clients' threads.
// moLock guards mtConnections; the accepting thread alone adds to it.
class QfServerPort {
public:
    struct Connection {
        std::unique_ptr<QfClientPort> mpoClient;
        void* mpoCookie = nullptr;
        std::thread moThread;
        std::atomic<bool> mbDone{false};
        // Replies go out one at a time.
        std::mutex moSendLock;
        std::thread moApart;  // the request running beside moThread
        // Readable once moApart's request has ended (an eventfd).
        int miApartEnded = -1;
    };

    std::string msName;
    std::string msPath;
    unsigned muiMaximumConnections = 1;
    QfPortCallbacks moCallbacks;
    int miListen = -1;
    int miStop = -1;
    std::thread moAcceptThread;
    std::mutex moLock;
    std::list<std::unique_ptr<Connection>> mtConnections;

    void acceptLoop();
    void serve(Connection* connection);
    // Waits for the request running apart to end; false, leaving it
    // running, when the peer hangs up first.
    bool awaitApart(Connection* connection);
    // Joins the threads of connections that have ended and closes their
    // sockets. Lock held.
    void reap();
};

bool QfClientPort::peerGone() const
{
    struct pollfd entry = {miSocket, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void QfServerPort::reap()
{
    for (auto it = mtConnections.begin(); it != mtConnections.end();) {
        if ((*it)->mbDone) {
            if ((*it)->moThread.joinable())
                (*it)->moThread.join();
            close((*it)->mpoClient->miSocket);
            if ((*it)->miApartEnded >= 0)
                close((*it)->miApartEnded);
            it = mtConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void QfServerPort::acceptLoop()
{
    for (;;) {
        struct pollfd entries[2] = {{miListen, POLLIN, 0}, {miStop, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            QF_TRACE(QF_NORMAL, "Port %s stops accepting: %s", msName.c_str(), std::strerror(errno));
            return;
        }
        if ((entries[1].revents & POLLIN) != 0)
            return;
        if ((entries[0].revents & POLLIN) == 0)
            continue;
        int const socket = accept4(miListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        unsigned uid = 0;
        unsigned pid = 0;
        if (!peerAllowed(socket, uid, pid)) {
            QF_TRACE(QF_NORMAL, "Refused a client of %s: uid %u is neither root nor in the administrators' group",
                     msName.c_str(), uid);
            close(socket);
            continue;
        }
        std::lock_guard<std::mutex> lock(moLock);
        reap();
        if (mtConnections.size() >= muiMaximumConnections) {
            // A client that has just hung up may not have been seen off yet:
            // its thread ends within one wait of its command.
            for (auto const& existing : mtConnections) {
                if (existing->mpoClient->peerGone())
                    existing->moThread.join();
            }
            reap();
        }
        if (mtConnections.size() >= muiMaximumConnections) {
            QF_TRACE(QF_NORMAL, "Refused a client of %s: it has %u already", msName.c_str(), muiMaximumConnections);
            close(socket);
            continue;
        }
        // A reply carries a whole record: room for the largest one.
        int const sendBuffer = static_cast<int>(moCallbacks.muiMaximumReply);
        if (sendBuffer > 0 && setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
            setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto connection = std::make_unique<Connection>();
        connection->mpoClient = std::make_unique<QfClientPort>();
        connection->mpoClient->miSocket = socket;
        connection->mpoClient->muiUid = uid;
        connection->mpoClient->muiPid = pid;
        QfStatus const status = moCallbacks.moConnect(connection->mpoClient.get(), &connection->mpoCookie);
        if (!QfSuccess(status)) {
            QF_TRACE(QF_VERBOSE, "Client of %s refused: 0x%x", msName.c_str(), status);
            close(socket);
            continue;
        }
        Connection* const raw = connection.get();
        try {
            raw->moThread = std::thread([this, raw] { serve(raw); });
        } catch (std::exception const&) {
            moCallbacks.moDisconnect(raw->mpoCookie);
            close(socket);
            continue;
        }
        mtConnections.push_back(std::move(connection));
    }
}

void QfServerPort::serve(Connection* connection)
{
    int const socket = connection->mpoClient->miSocket;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    auto reply = [this, connection, socket](std::vector<std::uint8_t> const& bytes) {
        if (bytes.empty())
            return;
        std::lock_guard<std::mutex> lock(connection->moSendLock);
        if (send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            QF_TRACE(QF_NORMAL, "%s", moCallbacks.mszCopyFailure);
    };
    for (;;) {
        struct pollfd entry = {socket, POLLIN | POLLRDHUP, 0};
        if (poll(&entry, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        ssize_t const size = recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (size == 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
            break;
        if (static_cast<std::size_t>(size) > moCallbacks.muiMaximumMessage) {
            std::uint8_t discard = 0;
            recv(socket, &discard, 1, MSG_TRUNC | MSG_DONTWAIT);
            QF_TRACE(QF_NORMAL, "Message of %zd bytes on %s exceeds %zu bytes, dropped", size, msName.c_str(),
                     moCallbacks.muiMaximumMessage);
            continue;
        }
        input.resize(static_cast<std::size_t>(size));
        ssize_t const received = recv(socket, input.data(), input.size(), MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        input.resize(static_cast<std::size_t>(received));
        if (moCallbacks.moRunsApart && moCallbacks.moRunsApart(input)) {
            // One such request at a time; a peer that hangs up meanwhile ends
            // the one that runs (below), whether or not it has a time limit.
            if (connection->moApart.joinable() && !awaitApart(connection))
                break;
            if (connection->miApartEnded < 0)
                connection->miApartEnded = eventfd(0, EFD_CLOEXEC);
            try {
                if (connection->miApartEnded >= 0) {
                    connection->moApart = std::thread([this, connection, reply, request = input] {
                        std::vector<std::uint8_t> answer;
                        moCallbacks.moMessage(connection->mpoCookie, request, answer);
                        reply(answer);
                        std::uint64_t const one = 1;
                        if (write(connection->miApartEnded, &one, sizeof one) < 0)
                            QF_TRACE(QF_NORMAL, "Port %s lost the end of a request", msName.c_str());
                    });
                    continue;
                }
            } catch (std::exception const&) {
                // No thread: the request runs here.
            }
        }
        output.clear();
        moCallbacks.moMessage(connection->mpoCookie, input, output);
        reply(output);
    }
    if (connection->moApart.joinable()) {
        if (moCallbacks.moCancel)
            moCallbacks.moCancel(connection->mpoCookie);
        connection->moApart.join();
    }
    moCallbacks.moDisconnect(connection->mpoCookie);
    shutdown(socket, SHUT_RDWR);
    connection->mbDone = true;
}

bool QfServerPort::awaitApart(Connection* connection)
{
    int const socket = connection->mpoClient->miSocket;
    for (;;) {
        struct pollfd entries[2] = {{connection->miApartEnded, POLLIN, 0}, {socket, POLLRDHUP, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            if (read(connection->miApartEnded, &count, sizeof count) < 0)
                QF_TRACE(QF_VERBOSE, "Port %s: %s", msName.c_str(), std::strerror(errno));
            connection->moApart.join();
            return true;
        }
        if ((entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
            return false;
    }
}

bool QfReadMessageHeader(std::span<std::uint8_t const> input, QfMessageHeader& header)
{
    if (input.size() < QF_HEADER_SIZE)
        return false;
    std::uint8_t const* p = input.data();
    header.muiSequence = std::uint64_t(readU32(p)) | std::uint64_t(readU32(p + 4)) << 32;
    header.muiCommand = readU32(p + 8);
    header.muiWaitTime = readU32(p + 12);
    header.muiLength = readU32(p + 16);
    header.muiReplyLength = readU32(p + 20);
    return true;
}

void QfWriteReplyHeader(std::uint64_t sequence, std::uint32_t command, std::uint32_t status, std::uint32_t length,
                        std::uint8_t* out)
{
    writeU32(static_cast<std::uint32_t>(sequence), out);
    writeU32(static_cast<std::uint32_t>(sequence >> 32), out + 4);
    writeU32(command, out + 8);
    writeU32(status, out + 12);
    writeU32(length, out + 16);
    writeU32(0, out + 20);
}

QfStatus QfHandlePortMessage(QfPortTexts const& texts, std::vector<std::uint8_t> const& input,
                             QfPortCommand const& command, std::vector<std::uint8_t>& output)
{
    output.clear();
    QfMessageHeader header;
    if (!QfReadMessageHeader(input, header)) {
        QfTraceWrite(QF_NORMAL, texts.mszRoutine, __LINE__, "%s", texts.mszInvalidLength);
        return STATUS_INVALID_PARAMETER;
    }
    // The data must lie within the message.
    if (header.muiLength > input.size() - QF_HEADER_SIZE) {
        QfTraceWrite(QF_NORMAL, texts.mszRoutine, __LINE__, "%s", texts.mszAccessFailure);
        return STATUS_ACCESS_VIOLATION;
    }
    std::span<std::uint8_t const> const data(input.data() + QF_HEADER_SIZE, header.muiLength);
    std::size_t const capacity = header.muiReplyLength > QF_HEADER_SIZE ? header.muiReplyLength - QF_HEADER_SIZE : 0;
    QfReply reply;
    reply.muiSequence = header.muiSequence;
    QfStatus const status = command(header, data, capacity, reply);
    std::uint32_t replyStatus = eQfReplySuccess;
    if (status == STATUS_TIMEOUT) {
        replyStatus = eQfReplyTimeout;
    } else if (!QfSuccess(status)) {
        replyStatus = eQfReplyFailure;
        if (texts.mszCommandFailed != nullptr)
            QfTraceWrite(QF_NORMAL, texts.mszRoutine, __LINE__, texts.mszCommandFailed,
                         static_cast<int>(header.muiCommand), status);
    }
    if (header.muiReplyLength == 0)
        return STATUS_SUCCESS;
    if (header.muiReplyLength < QF_HEADER_SIZE)
        return STATUS_BUFFER_TOO_SMALL;
    std::uint32_t length = reply.muiLength;
    bool withData = true;
    if (std::uint64_t(length) + QF_HEADER_SIZE > header.muiReplyLength) {
        QfTraceWrite(QF_NORMAL, texts.mszRoutine, __LINE__, "%s", texts.mszInsufficientLength);
        replyStatus = eQfReplyTooSmall;
        withData = false;
    }
    std::size_t const dataBytes = withData ? std::min<std::size_t>(length, reply.mtData.size()) : 0;
    if (withData)
        length = static_cast<std::uint32_t>(dataBytes);
    output.resize(QF_HEADER_SIZE + dataBytes);
    QfWriteReplyHeader(reply.muiSequence, header.muiCommand, replyStatus, length, output.data());
    std::copy_n(reply.mtData.begin(), dataBytes, output.begin() + QF_HEADER_SIZE);
    return STATUS_SUCCESS;
}

void QfSetPortDirectory(std::string const& directory, long long adminGroup)
{
    gsPortDirectory = directory;
    giAdminGroup = adminGroup;
}

std::string const& QfPortDirectory()
{
    return gsPortDirectory;
}

QfStatus QfPreparePortDirectory()
{
    std::string const& directory = gsPortDirectory;
    if (directory.empty())
        return STATUS_INVALID_PARAMETER;
    if (mkdir(directory.c_str(), QF_DIRECTORY_MODE) != 0 && errno != EEXIST) {
        QF_TRACE(QF_NORMAL, "Failed to create port directory %s: %s", directory.c_str(), std::strerror(errno));
        return QfStatusFromErrno(errno);
    }
    struct stat status {};
    if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 022) != 0) {
        QF_TRACE(QF_NORMAL, "Port directory %s is not a directory of ours closed to others", directory.c_str());
        return STATUS_ACCESS_DENIED;
    }
    gid_t const group = giAdminGroup >= 0 ? static_cast<gid_t>(giAdminGroup) : status.st_gid;
    if ((group != status.st_gid && chown(directory.c_str(), static_cast<uid_t>(-1), group) != 0) ||
        chmod(directory.c_str(), QF_DIRECTORY_MODE) != 0) {
        QF_TRACE(QF_NORMAL, "Failed to secure port directory %s: %s", directory.c_str(), std::strerror(errno));
        return QfStatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

std::string QfPortPath(std::string const& name)
{
    std::string const file = !name.empty() && name[0] == '\\' ? name.substr(1) : name;
    return gsPortDirectory + "/" + file;
}

QfStatus QfCreateUserCommsPort(std::string const& name, unsigned maxConnections, QfPortCallbacks const& callbacks,
                               QfServerPort*& port)
{
    port = nullptr;
    std::string const path = QfPortPath(name);
    if (gsPortDirectory.empty())
        return STATUS_OBJECT_NAME_INVALID;
    Quarn::Platform::SocketPath const address(QByteArray::fromStdString(path));
    if (!address.valid()) {
        QF_TRACE(QF_NORMAL, "Cannot create port %s at %s: error %u", name.c_str(), path.c_str(), address.error());
        return QfStatusFromErrno(static_cast<int>(address.error()));
    }

    // A socket left by an earlier run goes; anything else in its place stays.
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            QF_TRACE(QF_NORMAL, "Cannot create port %s: %s is in the way", name.c_str(), path.c_str());
            return STATUS_OBJECT_NAME_COLLISION;
        }
        unlink(path.c_str());
    }
    int const listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return QfStatusFromErrno(errno);
    if (bind(listener, address.address(), address.length()) != 0) {
        int const error = errno;
        close(listener);
        return QfStatusFromErrno(error);
    }
    gid_t const group = giAdminGroup >= 0 ? static_cast<gid_t>(giAdminGroup) : static_cast<gid_t>(-1);
    if (chmod(path.c_str(), 0660) != 0 || (giAdminGroup >= 0 && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)) {
        QF_TRACE(QF_NORMAL, "Failed to build security descriptor for sync port");
        int const error = errno;
        close(listener);
        unlink(path.c_str());
        return QfStatusFromErrno(error);
    }
    if (listen(listener, 16) != 0) {
        int const error = errno;
        close(listener);
        unlink(path.c_str());
        return QfStatusFromErrno(error);
    }
    auto server = std::make_unique<QfServerPort>();
    server->msName = name;
    server->msPath = path;
    server->muiMaximumConnections = maxConnections;
    server->moCallbacks = callbacks;
    server->miListen = listener;
    server->miStop = eventfd(0, EFD_CLOEXEC);
    if (server->miStop < 0) {
        int const error = errno;
        close(listener);
        unlink(path.c_str());
        return QfStatusFromErrno(error);
    }
    QfServerPort* const raw = server.get();
    try {
        server->moAcceptThread = std::thread([raw] { raw->acceptLoop(); });
    } catch (std::exception const&) {
        close(server->miStop);
        close(listener);
        unlink(path.c_str());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port = server.release();
    return STATUS_SUCCESS;
}

void QfCloseCommsPort(QfServerPort*& port)
{
    if (port == nullptr)
        return;
    std::unique_ptr<QfServerPort> server(port);
    port = nullptr;
    std::uint64_t const one = 1;
    if (write(server->miStop, &one, sizeof one) < 0)
        QF_TRACE(QF_NORMAL, "Failed to stop port %s: %s", server->msName.c_str(), std::strerror(errno));
    server->moAcceptThread.join();
    close(server->miListen);
    unlink(server->msPath.c_str());
    std::list<std::unique_ptr<QfServerPort::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(server->moLock);
        connections.swap(server->mtConnections);
    }
    for (auto& connection : connections)
        shutdown(connection->mpoClient->miSocket, SHUT_RDWR);
    for (auto& connection : connections) {
        connection->moThread.join();
        close(connection->mpoClient->miSocket);
        if (connection->miApartEnded >= 0)
            close(connection->miApartEnded);
    }
    close(server->miStop);
}
