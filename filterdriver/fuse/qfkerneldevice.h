#ifndef FILTERDRIVER_FUSE_QFKERNELDEVICE_H
#define FILTERDRIVER_FUSE_QFKERNELDEVICE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct fuse_session;

// A volume's traffic with the kernel's device, seen on its way through
// libfuse: every request read and every reply written pass through the
// hooks this installs on the session.
//
// The hooks count requests by kind, and keep for the serving thread what a
// request says that libfuse does not hand on: the kernel's ask that the
// file system clear set-id bits as it writes, truncates or changes an
// owner. When the kernel offers it, they also take that clearing (and the
// dropping of a file's capabilities) over from the kernel, which then no
// longer asks the daemon for a file's capability attribute before each
// write. libfuse of this release cannot ask for it itself.
//
// A serving thread about to read the next request first watches the device
// for up to SPIN_LONGEST, and only then sleeps in the read. A caller's
// request then finds a thread awake: waking a sleeping one means waking its
// idle processor, which costs a virtual machine about as much as the rest of
// the round trip, and a stream of small operations pays it for each request.
// The watch does not yield: a watcher that yielded on a busy processor was
// not running when the request came, and the request waited for its turn.
// One thread of a volume watches at a time (mbWatching); the others sleep in
// the read. A process allowed on one processor only never watches
// (mbMayWatch).
//
// The volume gains a serving thread for a request left waiting only when
// BACKLOG_REQUESTS requests in a row that callers wait for were each read
// with another one waiting, and no release or forget was read between
// them (muiBacklogRun counts them). A single caller leaves one waiting now
// and then: a release or a forget the kernel sends on its own, beside the
// caller's next request, which the thread in hand answers within
// microseconds. A thread started for it would sleep in the read from then
// on, and the kernel would wake it, on an idle processor, for every later
// request of that caller while the watching thread looked for the same
// request. Callers who keep the thread busy leave one waiting at every
// request.
//
// One per volume, installed before its session serves, used until the
// session is destroyed. The session's user data must be the volume. The
// counters are relaxed atomics; mbKillsPrivileges is set once, by the
// thread that answers the kernel's first request, before any other request
// is read.
class QfKernelDevice {
public:
    static constexpr unsigned OPCODES = 64;
    static constexpr std::chrono::microseconds SPIN_LONGEST{100};
    static constexpr unsigned BACKLOG_REQUESTS = 3;

    // Puts the hooks on session, whose user data is volume; false (the
    // session unchanged) when libfuse refuses them.
    bool install(fuse_session* session);

    // Whether the kernel left clearing set-id bits and capabilities to the
    // daemon.
    bool killsPrivileges() const { return mbKillsPrivileges.load(std::memory_order_acquire); }

    // Requests of the kernel's kind opcode read so far.
    std::uint64_t requests(unsigned opcode) const;
    // "lookup 12, getattr 3, ..." for every kind read at least once.
    std::string requestCounts() const;

    // Returns once fd has a request to read, or SPIN_LONGEST after it was
    // called, or at once when another thread watches or this one may not.
    void awaitRequest(int fd);
    // For the tests: whether a thread may watch at all.
    void setMayWatch(bool may) { mbMayWatch = may; }

    // Whether a caller waits for the answer to a request of kind opcode
    // (not for a release or a forget).
    static bool callerWaits(unsigned opcode);
    // Notes a request of kind opcode just read, and whether another one
    // waited in the kernel then (waiting, looked at only for requests that
    // callers wait for); true when that makes a backlog that wants one more
    // serving thread.
    bool backlogWantsThread(unsigned opcode, bool waiting);

    // For the hooks.
    void countRequest(unsigned opcode);
    void setKillsPrivileges() { mbKillsPrivileges.store(true, std::memory_order_release); }
    void clearKillsPrivileges() { mbKillsPrivileges.store(false, std::memory_order_release); }

private:
    std::array<std::atomic<std::uint64_t>, OPCODES> mtRequests{};
    std::atomic<bool> mbKillsPrivileges{false};
    std::atomic<bool> mbWatching{false};
    std::atomic<unsigned> muiBacklogRun{0};
    bool mbMayWatch = mayWatch();

    static bool mayWatch();
};

// Whether the request the calling serving thread read last asks that the
// file system clear set-id bits as it carries it out (a write, a truncating
// open or an attribute change by a caller without the privilege to keep
// them).
bool QfRequestKillsSetId();
// The kind (opcode) of the request the calling serving thread read last; 0
// before its first.
unsigned QfRequestOpcode();

#endif
