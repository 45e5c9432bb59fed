// A stand-in for the suite's writer in the hub's tests: the hub starts it as
// its writer, and it puts the test in its place. It connects to the test
// (127.0.0.1, port QUARN_WRITER_RELAY_PORT), tells it the hub's writer port
// ("port <n>\n"), waits for one byte from the test, connects to the hub
// (127.0.0.1, port QUARN_WRITER_PORT) and then passes every byte between the
// two connections, as it comes, until either ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int connectTo(char const* variable)
{
    char const* const text = std::getenv(variable);
    int const port = text != nullptr ? std::atoi(text) : 0;
    if (port <= 0 || port > 65535)
        return -1;
    int const socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    int const one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

bool writeAll(int socket, char const* data, ssize_t size)
{
    while (size > 0) {
        ssize_t const done = ::send(socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (done <= 0)
            return false;
        data += done;
        size -= done;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        bool const help = std::strcmp(argv[1], "--help") == 0;
        std::fputs("usage: hubwriterrelay (started by the hub as its writer)\n", help ? stdout : stderr);
        return help ? 0 : 2;
    }
    int const test = connectTo("QUARN_WRITER_RELAY_PORT");
    if (test < 0)
        return 1;
    char line[32];
    int const length = std::snprintf(line, sizeof line, "port %s\n", std::getenv("QUARN_WRITER_PORT"));
    char go = 0;
    if (!writeAll(test, line, length) || ::recv(test, &go, 1, 0) != 1)
        return 1;
    int const hub = connectTo("QUARN_WRITER_PORT");
    if (hub < 0)
        return 1;
    pollfd ends[2] = {{test, POLLIN, 0}, {hub, POLLIN, 0}};
    for (;;) {
        if (::poll(ends, 2, -1) < 0)
            return 1;
        for (int i = 0; i < 2; ++i) {
            if (ends[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t const got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !writeAll(ends[1 - i].fd, buffer, got))
                return 0;
        }
    }
}
