#ifndef FILTERDRIVER_FUSE_QFDESCRIPTORCACHE_H
#define FILTERDRIVER_FUSE_QFDESCRIPTORCACHE_H

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <vector>

struct QfNode;

// The O_PATH descriptors of a volume's nodes. The kernel may know of far
// more files than the daemon may hold descriptors, so a node keeps a file
// handle of its backing object (name_to_handle_at) and a descriptor only
// while it is in use or among the most recently used; the others are
// closed and reopened from their handle when a request needs them again.
//
// A node whose object has no handle (its file system gives none, or the
// daemon may not open by handle) keeps its descriptor for life, as does a
// node whose object lost its last name while the kernel still knows it (a
// handle no longer opens such a file). The root keeps the volume's backing
// descriptor.
//
// A node the kernel forgets while a request still uses its descriptor
// (a request answers the kernel before it lets go of the descriptor, and the
// kernel may forget the node as soon as it has the answer) is not freed by
// the forget: forget hands it to the cache, and the last release frees it.
//
// moLock guards every node's descriptor fields (miFd, muiFdUses, mbFdKept,
// mbForgotten, moIdlePlace), mtIdle and mtMountFds. A node's handle is set
// once, before the node is shared, and read without the lock.
class QfDescriptorCache {
public:
    QfDescriptorCache() = default;
    ~QfDescriptorCache();
    QfDescriptorCache(QfDescriptorCache const&) = delete;
    QfDescriptorCache& operator=(QfDescriptorCache const&) = delete;

    // Sets the root (whose descriptor the volume owns), how many idle
    // descriptors stay open, and whether objects may be reopened by handle.
    void setRoot(QfNode* root, std::size_t idleLimit);
    bool reopensByHandle() const { return mbHandles; }
    std::size_t idleLimit() const { return muiIdleLimit; }

    // Gives a new node its descriptor fd (which the cache then owns) and
    // takes its handle.
    void adopt(QfNode* node, int fd);
    // Offers a fresh descriptor of a known node: kept when the node has none
    // open, else closed.
    void offer(QfNode* node, int fd);
    // The node's descriptor, open and held until release; -1 (errno set)
    // when its object cannot be reached any more.
    int acquire(QfNode* node);
    void release(QfNode* node);
    // The node's object lost its last name: its descriptor stays open for
    // as long as the node lives.
    void keep(QfNode* node);
    // The node goes: its descriptor is closed. True when the caller frees
    // the node now; false when a use holds it, and the last release frees
    // it (the node is then in no table and reached by its users alone).
    bool forget(QfNode* node);
    // Descriptors open now (tests and traces).
    std::size_t openCount();

private:
    void evictIdle();

    std::mutex moLock;
    std::list<QfNode*> mtIdle;        // open and unused, most recently used first
    std::map<int, int> mtMountFds;    // mount id -> a descriptor on that mount
    QfNode* mpoRoot = nullptr;
    std::size_t muiIdleLimit = 256;
    std::size_t muiOpen = 0;          // descriptors of nodes other than the root
    bool mbHandles = false;
};

// One use of a node's descriptor: held from construction to destruction.
class QfNodeFd {
public:
    QfNodeFd(QfDescriptorCache& cache, QfNode const* node);
    ~QfNodeFd();
    QfNodeFd(QfNodeFd const&) = delete;
    QfNodeFd& operator=(QfNodeFd const&) = delete;

    // -1 when the object cannot be reached; error() tells why.
    int get() const { return miFd; }
    int error() const { return miError; }

private:
    QfDescriptorCache& moCache;
    QfNode* mpoNode;
    int miFd;
    int miError;
};

#endif
