#include "filterdriver/fuse/qfkerneldevice.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffuse.h"
#include "filterdriver/fuse/qfvolume.h"
#include "platform/systemapi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <linux/fuse.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// What the serving thread's last request asked that libfuse drops, and the
// kernel's first request while its answer is under way.
thread_local bool tKillsSetId = false;
thread_local unsigned tOpcode = 0;
thread_local std::uint64_t tInitUnique = 0;
thread_local bool tInitOffersKillPrivileges = false;

// Names of the request kinds the traces show; the others go by number.
char const* opcodeName(unsigned opcode)
{
    switch (opcode) {
    case FUSE_LOOKUP: return "lookup";
    case FUSE_FORGET: return "forget";
    case FUSE_GETATTR: return "getattr";
    case FUSE_SETATTR: return "setattr";
    case FUSE_READLINK: return "readlink";
    case FUSE_SYMLINK: return "symlink";
    case FUSE_MKNOD: return "mknod";
    case FUSE_MKDIR: return "mkdir";
    case FUSE_UNLINK: return "unlink";
    case FUSE_RMDIR: return "rmdir";
    case FUSE_RENAME: return "rename";
    case FUSE_LINK: return "link";
    case FUSE_OPEN: return "open";
    case FUSE_READ: return "read";
    case FUSE_WRITE: return "write";
    case FUSE_STATFS: return "statfs";
    case FUSE_RELEASE: return "release";
    case FUSE_FSYNC: return "fsync";
    case FUSE_SETXATTR: return "setxattr";
    case FUSE_GETXATTR: return "getxattr";
    case FUSE_LISTXATTR: return "listxattr";
    case FUSE_REMOVEXATTR: return "removexattr";
    case FUSE_FLUSH: return "flush";
    case FUSE_INIT: return "init";
    case FUSE_OPENDIR: return "opendir";
    case FUSE_READDIR: return "readdir";
    case FUSE_RELEASEDIR: return "releasedir";
    case FUSE_FSYNCDIR: return "fsyncdir";
    case FUSE_ACCESS: return "access";
    case FUSE_CREATE: return "create";
    case FUSE_INTERRUPT: return "interrupt";
    case FUSE_DESTROY: return "destroy";
    case FUSE_BATCH_FORGET: return "batch forget";
    case FUSE_FALLOCATE: return "fallocate";
    case FUSE_READDIRPLUS: return "readdirplus";
    case FUSE_RENAME2: return "rename2";
    case FUSE_LSEEK: return "lseek";
    case FUSE_COPY_FILE_RANGE: return "copy file range";
    default: return nullptr;
    }
}

// The request's argument of type T right after its header, when the read
// holds all of it.
template <typename T>
T const* argumentOf(void const* request, std::size_t length)
{
    if (length < sizeof(fuse_in_header) + sizeof(T))
        return nullptr;
    return reinterpret_cast<T const*>(static_cast<char const*>(request) + sizeof(fuse_in_header));
}

// Notes what the request just read asks beyond what libfuse hands on.
void noteRequest(QfKernelDevice& device, void const* request, std::size_t length)
{
    tKillsSetId = false;
    if (length < sizeof(fuse_in_header))
        return;
    fuse_in_header header;
    std::memcpy(&header, request, sizeof header);
    device.countRequest(header.opcode);
    tOpcode = header.opcode;
    switch (header.opcode) {
    case FUSE_INIT:
        if (auto const* init = argumentOf<fuse_init_in>(request, length)) {
            tInitUnique = header.unique;
            tInitOffersKillPrivileges = (init->flags & FUSE_HANDLE_KILLPRIV_V2) != 0;
        }
        break;
    case FUSE_WRITE:
        if (auto const* write = argumentOf<fuse_write_in>(request, length))
            tKillsSetId = (write->write_flags & FUSE_WRITE_KILL_SUIDGID) != 0;
        break;
    case FUSE_OPEN:
        if (auto const* open = argumentOf<fuse_open_in>(request, length))
            tKillsSetId = (open->open_flags & FUSE_OPEN_KILL_SUIDGID) != 0;
        break;
    case FUSE_CREATE:
        if (auto const* create = argumentOf<fuse_create_in>(request, length))
            tKillsSetId = (create->open_flags & FUSE_OPEN_KILL_SUIDGID) != 0;
        break;
    case FUSE_SETATTR:
        if (auto const* setattr = argumentOf<fuse_setattr_in>(request, length))
            tKillsSetId = (setattr->valid & FATTR_KILL_SUIDGID) != 0;
        break;
    default:
        break;
    }
}

ssize_t readRequest(int fd, void* buffer, std::size_t length, void* userdata)
{
    QfKernelDevice& device = static_cast<QfVolumeContext*>(userdata)->moKernelDevice;
    device.awaitRequest(fd);
    ssize_t const got = ::read(fd, buffer, length);
    if (got > 0)
        noteRequest(device, buffer, static_cast<std::size_t>(got));
    return got;
}

// The answer to the kernel's first request, with the clearing of set-id
// bits and capabilities taken on when the kernel offered it. libfuse
// never claims the older form of it, which leaves the clearing half to the
// kernel.
ssize_t writeInitReply(int fd, iovec* pieces, int count, QfVolumeContext& volume)
{
    if (count != 2 || pieces[0].iov_len != sizeof(fuse_out_header) ||
        pieces[1].iov_len < offsetof(fuse_init_out, flags) + sizeof(std::uint32_t) || !tInitOffersKillPrivileges)
        return ::writev(fd, pieces, count);
    fuse_out_header header;
    std::memcpy(&header, pieces[0].iov_base, sizeof header);
    if (header.error != 0)
        return ::writev(fd, pieces, count);
    fuse_init_out reply;
    std::memset(&reply, 0, sizeof reply);
    std::size_t const length = std::min(pieces[1].iov_len, sizeof reply);
    std::memcpy(&reply, pieces[1].iov_base, length);
    reply.flags = (reply.flags | FUSE_HANDLE_KILLPRIV_V2) & ~FUSE_HANDLE_KILLPRIV;
    iovec patched[2] = {pieces[0], {&reply, length}};
    // Set before the kernel can send a request that depends on it.
    volume.moKernelDevice.setKillsPrivileges();
    ssize_t const written = ::writev(fd, patched, 2);
    if (written < 0)
        volume.moKernelDevice.clearKillsPrivileges();
    else
        QF_TRACE(QF_INFORM, "Volume '%s': the daemon clears set-id bits and capabilities", volume.msDosName.c_str());
    return written;
}

ssize_t writeReply(int fd, iovec* pieces, int count, void* userdata)
{
    if (tInitUnique != 0 && count > 0 && pieces[0].iov_len >= sizeof(fuse_out_header)) {
        fuse_out_header header;
        std::memcpy(&header, pieces[0].iov_base, sizeof header);
        if (header.unique == tInitUnique) {
            tInitUnique = 0;
            return writeInitReply(fd, pieces, count, *static_cast<QfVolumeContext*>(userdata));
        }
    }
    return ::writev(fd, pieces, count);
}

} // namespace

bool QfKernelDevice::mayWatch()
{
    return Quarn::Platform::processorsAllowed() > 1;
}

void QfKernelDevice::awaitRequest(int fd)
{
    bool expected = false;
    if (!mbMayWatch || !mbWatching.compare_exchange_strong(expected, true, std::memory_order_acquire))
        return;
    auto const until = std::chrono::steady_clock::now() + SPIN_LONGEST;
    pollfd device{fd, POLLIN, 0};
    // Every look takes the lock the kernel queues requests under, so the
    // watch looks about every half microsecond.
    while (::poll(&device, 1, 0) == 0 && std::chrono::steady_clock::now() < until)
        Quarn::Platform::pauseBriefly();
    mbWatching.store(false, std::memory_order_release);
}

bool QfKernelDevice::install(fuse_session* session)
{
    fuse_custom_io io;
    std::memset(&io, 0, sizeof io);
    io.read = readRequest;
    io.writev = writeReply;
    return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

std::uint64_t QfKernelDevice::requests(unsigned opcode) const
{
    return opcode < OPCODES ? mtRequests[opcode].load(std::memory_order_relaxed) : 0;
}

bool QfKernelDevice::callerWaits(unsigned opcode)
{
    switch (opcode) {
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
        return false;
    default:
        return true;
    }
}

bool QfKernelDevice::backlogWantsThread(unsigned opcode, bool waiting)
{
    if (!callerWaits(opcode) || !waiting) {
        muiBacklogRun.store(0, std::memory_order_relaxed);
        return false;
    }
    if (muiBacklogRun.fetch_add(1, std::memory_order_relaxed) + 1 < BACKLOG_REQUESTS)
        return false;
    muiBacklogRun.store(0, std::memory_order_relaxed);
    return true;
}

void QfKernelDevice::countRequest(unsigned opcode)
{
    if (opcode < OPCODES)
        mtRequests[opcode].fetch_add(1, std::memory_order_relaxed);
}

std::string QfKernelDevice::requestCounts() const
{
    std::string text;
    for (unsigned opcode = 0; opcode < OPCODES; ++opcode) {
        std::uint64_t const count = requests(opcode);
        if (count == 0)
            continue;
        if (!text.empty())
            text += ", ";
        char const* name = opcodeName(opcode);
        text += name != nullptr ? std::string(name) : "request " + std::to_string(opcode);
        text += " " + std::to_string(count);
    }
    return text;
}

bool QfRequestKillsSetId()
{
    return tKillsSetId;
}

unsigned QfRequestOpcode()
{
    return tOpcode;
}
