#ifndef QUARN_PLATFORM_SOCKETPATH_H
#define QUARN_PLATFORM_SOCKETPATH_H

#include <QByteArray>

#include <sys/socket.h>
#include <sys/un.h>

namespace Quarn::Platform {

// The address of a local socket's file, as bind() and connect() take it.
// A socket address holds a path of at most 107 bytes, and a home folder deep
// enough makes the suite's socket paths longer. Such a path is reached
// through its folder instead: the folder is opened here, and the address
// names the file through the folder's descriptor
// ("/proc/self/fd/<n>/<file name>"), which the system resolves to the same
// file. A shorter path is the address as it stands. The folder stays open,
// and the address good, for as long as the object lives.
class SocketPath {
public:
    // path as the file system takes it (QFile::encodeName of a QString).
    explicit SocketPath(QByteArray const& path);
    ~SocketPath();
    SocketPath(SocketPath const&) = delete;
    SocketPath& operator=(SocketPath const&) = delete;

    // False when the path cannot be given as an address; error() then says
    // why, as an errno value: ENAMETOOLONG for a path that can be no address
    // (empty, with a zero byte, or too long even through its folder), else
    // why its folder could not be opened.
    bool valid() const { return muiError == 0; }
    unsigned error() const { return muiError; }
    sockaddr const* address() const { return reinterpret_cast<sockaddr const*>(&moAddress); }
    socklen_t length() const { return sizeof moAddress; }
    // The path the address holds (the file's own, or the one through its folder).
    char const* addressPath() const { return moAddress.sun_path; }

private:
    sockaddr_un moAddress{};
    int miFolder = -1;
    unsigned muiError = 0;
};

} // namespace Quarn::Platform

#endif
