#ifndef FILTERDRIVER_FUSE_BENCHMARKS_BAREPASSTHROUGH_H
#define FILTERDRIVER_FUSE_BENCHMARKS_BAREPASSTHROUGH_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

struct fuse_session;

// A bare user-space file system over a backing directory, served from this
// process: every request is passed to the backing tree and answered, with
// nothing matched, journalled or traced. It asks the kernel for what the
// capture daemon asks (the same mount options, capabilities, write size,
// name and attribute timeouts, kept pages and no flushes), so that what it
// costs is the floor a capture mount stands on, and the daemon's figures are
// measured against it.
//
// One instance serves one mount from start() to stop(). moNodeLock guards
// mtNodes and every node's lookup count; a node's descriptor does not
// change while the kernel knows the node.
class BarePassthrough {
public:
    // The kernel's requests come through /dev/fuse reads, or through FUSE
    // over io_uring: a queue per core, each served by a thread on that core
    // (the kernel's notices and interrupts still through /dev/fuse).
    enum TransportE { eDevice, eUring };

    BarePassthrough(std::string const& backing, std::string const& mountPoint, unsigned threads,
                    TransportE transport = eDevice);
    // Whether FUSE over io_uring can be had here: built with liburing and
    // the kernel's module parameter on.
    static bool uringOffered();
    // The transport the running mount uses (eDevice when the kernel would
    // not serve it over io_uring).
    TransportE transport() const { return meServing; }
    // Requests served from the io_uring queues so far.
    std::uint64_t ringRequests() const { return muiRingRequests.load(); }
    ~BarePassthrough();
    BarePassthrough(BarePassthrough const&) = delete;
    BarePassthrough& operator=(BarePassthrough const&) = delete;

    // Mounts and starts serving; false with the reason in failure.
    bool start(std::string& failure);
    // Unmounts and ends the serving threads.
    void stop();

    struct Node {
        int miFd = -1;  // O_PATH descriptor of the backing object
        dev_t muiDevice = 0;
        ino_t muiInode = 0;
        std::uint64_t muiLookups = 0;
    };
    // For the request handlers.
    Node& root() { return moRoot; }
    // The node of a backing object that a lookup gives the kernel, with one
    // lookup more; nullptr (errno set) when it cannot be had.
    Node* lookup(int parentFd, char const* name, struct stat& attributes);
    void forget(Node* node, std::uint64_t lookups);

    // For the transport's hooks.
    bool wantsUring() const { return meTransport == eUring; }
    void setUringAgreed() { mbUringAgreed = true; }

private:
    void serve();
    void serveQueue(unsigned queue);
    void startQueues();

    std::string msBacking;
    std::string msMountPoint;
    unsigned muiThreads;
    TransportE meTransport;
    TransportE meServing = eDevice;
    std::atomic<bool> mbUringAgreed{false};  // the INIT reply took io_uring on
    std::atomic<bool> mbQueuesStarted{false};
    std::atomic<unsigned> muiQueuesReady{0};
    std::atomic<std::uint64_t> muiRingRequests{0};
    std::mutex moQueueLock;  // guards mtQueueThreads
    std::vector<std::thread> mtQueueThreads;
    fuse_session* mpoSession = nullptr;
    bool mbMounted = false;
    std::vector<std::thread> mtThreads;
    std::atomic<unsigned> muiServing{0};  // device threads not ended yet
    std::mutex moNodeLock;
    std::map<std::pair<dev_t, ino_t>, Node*> mtNodes;
    Node moRoot;
};

#endif
