/*
 * Builds a sockaddr_un in the constructor, which ends in one of three states: the path copied as
 * it stands, the path rewritten through an open folder descriptor, or an error number. The
 * destructor closes that descriptor if one was kept.
 */
#include "platform/socketpath.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Quarn::Platform {

SocketPath::SocketPath(QByteArray const& path)
{
    moAddress.sun_family = AF_UNIX;
    if (path.isEmpty() || path.contains('\0')) {
        muiError = ENAMETOOLONG;
        return;
    }
    std::size_t const capacity = sizeof moAddress.sun_path;
    // The strict comparison leaves room for the terminating zero from the zero-initialised
    // address: with a capacity of 108, a 107-byte path is copied and a 108-byte one goes through
    // its folder.
    if (static_cast<std::size_t>(path.size()) < capacity) {
        std::memcpy(moAddress.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        return;
    }
    qsizetype const slash = path.lastIndexOf('/');
    QByteArray const name = path.mid(slash + 1);
    QByteArray const folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    if (name.isEmpty() || name == "." || name == "..") {
        muiError = ENAMETOOLONG;
        return;
    }
    int const descriptor = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        muiError = static_cast<unsigned>(errno);
        return;
    }
    QByteArray const through = "/proc/self/fd/" + QByteArray::number(descriptor) + '/' + name;
    if (static_cast<std::size_t>(through.size()) >= capacity) {
        ::close(descriptor);
        muiError = ENAMETOOLONG;
        return;
    }
    std::memcpy(moAddress.sun_path, through.constData(), static_cast<std::size_t>(through.size()));
    // Stored last, so a failed construction leaves -1 here and the destructor closes nothing.
    miFolder = descriptor;
}

SocketPath::~SocketPath()
{
    if (miFolder >= 0)
        ::close(miFolder);
}

} // namespace Quarn::Platform
