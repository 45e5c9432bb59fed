// An intruder for the hub tests: started as root, it first becomes another
// user for good (setresuid), as any local account would be, and then sends
// one packet to a hub port and reports on its standard output what the hub
// did with the connection:
//
//   hubintruder <uid> unattached <port> <message name> [<program>]
//       a message for the hub manager from a link that has not attached
//       (a create request names <program>)
//   hubintruder <uid> inflating <port> <destination> <source> <message name>
//       a 64 KB packet whose compressed block inflates to 64 MiB
//
// Output: "uid <real> <effective> <saved>", then "closed" when the hub closed
// the connection without a word, "answered" when it sent anything, "open"
// when it did neither within 20 seconds, or "failed <reason>".

#include "hubintrusion.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int const WAIT_MS = 20000;

int fail(char const* reason)
{
    std::printf("failed %s %s\n", reason, std::strerror(errno));
    return 1;
}

// Becomes the user for good: groups, real, effective and saved ids.
bool becomeUser(uid_t uid)
{
    gid_t const gid = static_cast<gid_t>(uid);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

int connectTo(unsigned port)
{
    int const socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Sends the bytes (as far as the hub takes them) and waits for its answer.
int attack(unsigned port, QByteArray const& bytes)
{
    int const socket = connectTo(port);
    if (socket < 0)
        return fail("connect");
    qsizetype at = 0;
    while (at < bytes.size()) {
        ssize_t const sent = ::send(socket, bytes.constData() + at, static_cast<size_t>(bytes.size() - at), MSG_NOSIGNAL);
        if (sent <= 0)
            break; // The hub closed while we were still sending.
        at += sent;
    }
    pollfd wait{socket, POLLIN, 0};
    int const ready = ::poll(&wait, 1, WAIT_MS);
    if (ready == 0) {
        std::printf("open\n");
        ::close(socket);
        return 0;
    }
    char byte = 0;
    ssize_t const got = ::recv(socket, &byte, 1, 0);
    std::printf(got > 0 ? "answered\n" : "closed\n");
    ::close(socket);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return fail("usage");
    uid_t const uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (!becomeUser(uid))
        return fail("setresuid");
    uid_t real = 0, effective = 0, saved = 0;
    ::getresuid(&real, &effective, &saved);
    std::printf("uid %u %u %u\n", static_cast<unsigned>(real), static_cast<unsigned>(effective),
                static_cast<unsigned>(saved));
    std::fflush(stdout);
    QByteArray const command(argv[2]);
    unsigned const port = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (command == "unattached" && argc >= 5) {
        QString const name = QString::fromUtf8(argv[4]);
        QString const program = argc >= 6 ? QString::fromUtf8(argv[5]) : QString();
        return attack(port, HubIntrusion::unattached(name, HubIntrusion::intruderBody(name, program)));
    }
    if (command == "inflating" && argc >= 7)
        return attack(port, HubIntrusion::inflating(argv[4], argv[5], QString::fromUtf8(argv[6])));
    return fail("usage");
}
