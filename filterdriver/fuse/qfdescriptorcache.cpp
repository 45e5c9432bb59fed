#include "filterdriver/fuse/qfdescriptorcache.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfnames.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The handle of the object fd refers to and the id of its mount; false when
// its file system gives none.
bool handleOf(int fd, std::vector<unsigned char>& handle, int& mountId)
{
    handle.assign(sizeof(file_handle) + MAX_HANDLE_SZ, 0);
    auto* header = reinterpret_cast<file_handle*>(handle.data());
    header->handle_bytes = MAX_HANDLE_SZ;
    if (name_to_handle_at(fd, "", header, &mountId, AT_EMPTY_PATH) != 0) {
        handle.clear();
        return false;
    }
    handle.resize(sizeof(file_handle) + header->handle_bytes);
    return true;
}

// A descriptor of the mount a directory lies on, as opening by handle wants
// it: a real open, not an O_PATH one; -1 for anything but a directory.
int mountDescriptor(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode))
        return -1;
    return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int openHandle(int mountFd, std::vector<unsigned char> const& handle)
{
    auto* header = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(handle.data()));
    return open_by_handle_at(mountFd, header, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

QfDescriptorCache::~QfDescriptorCache()
{
    for (auto& [mount, fd] : mtMountFds)
        close(fd);
}

void QfDescriptorCache::setRoot(QfNode* root, std::size_t idleLimit)
{
    std::lock_guard<std::mutex> lock(moLock);
    mpoRoot = root;
    root->mbFdKept = true;
    muiIdleLimit = idleLimit == 0 ? 1 : idleLimit;
    // Opening by handle asks for a right root has and others lack; without
    // it every node keeps its descriptor.
    std::vector<unsigned char> handle;
    int mountId = 0;
    mbHandles = false;
    int const mountFd = handleOf(root->miFd, handle, mountId) ? mountDescriptor(root->miFd) : -1;
    int const reopened = mountFd >= 0 ? openHandle(mountFd, handle) : -1;
    if (reopened >= 0) {
        close(reopened);
        mtMountFds.emplace(mountId, mountFd);
        mbHandles = true;
    } else if (mountFd >= 0) {
        close(mountFd);
    }
    if (!mbHandles)
        QF_TRACE(QF_NORMAL, "Files are not reopened by handle (%s): every known file keeps a descriptor",
                 std::strerror(errno));
}

void QfDescriptorCache::adopt(QfNode* node, int fd)
{
    std::vector<unsigned char> handle;
    int mountId = 0;
    bool const handled = mbHandles && handleOf(fd, handle, mountId);
    std::lock_guard<std::mutex> lock(moLock);
    node->miFd = fd;
    ++muiOpen;
    if (!handled) {
        node->mbFdKept = true;
        return;
    }
    if (mtMountFds.find(mountId) == mtMountFds.end()) {
        // A mount below the tree is met at its root directory first.
        int const mountFd = mountDescriptor(fd);
        if (mountFd < 0) {
            node->mbFdKept = true;
            return;
        }
        mtMountFds.emplace(mountId, mountFd);
    }
    node->mtHandle = std::move(handle);
    node->miMountId = mountId;
    node->moIdlePlace = mtIdle.insert(mtIdle.begin(), node);
    node->mbIdle = true;
    evictIdle();
}

void QfDescriptorCache::offer(QfNode* node, int fd)
{
    {
        std::lock_guard<std::mutex> lock(moLock);
        if (node->miFd < 0 && !node->mtHandle.empty()) {
            node->miFd = fd;
            ++muiOpen;
            node->moIdlePlace = mtIdle.insert(mtIdle.begin(), node);
            node->mbIdle = true;
            evictIdle();
            return;
        }
    }
    close(fd);
}

int QfDescriptorCache::acquire(QfNode* node)
{
    int mountFd = -1;
    {
        std::lock_guard<std::mutex> lock(moLock);
        // The use counts from here, so that a forget while the descriptor
        // is reopened leaves the node to this use.
        ++node->muiFdUses;
        if (node->miFd >= 0) {
            if (node->mbIdle) {
                mtIdle.erase(node->moIdlePlace);
                node->mbIdle = false;
            }
            return node->miFd;
        }
        auto const found = mtMountFds.find(node->miMountId);
        // The mount descriptors stay open while the cache lives.
        if (!node->mtHandle.empty() && found != mtMountFds.end())
            mountFd = found->second;
    }
    int const reopened = mountFd >= 0 ? openHandle(mountFd, node->mtHandle) : -1;
    if (reopened < 0) {
        int const error = mountFd >= 0 ? errno : ESTALE;
        release(node);
        errno = error;
        return -1;
    }
    std::lock_guard<std::mutex> lock(moLock);
    if (node->miFd >= 0) {
        // Another request reopened it meanwhile.
        close(reopened);
        if (node->mbIdle) {
            mtIdle.erase(node->moIdlePlace);
            node->mbIdle = false;
        }
    } else {
        node->miFd = reopened;
        ++muiOpen;
    }
    return node->miFd;
}

void QfDescriptorCache::release(QfNode* node)
{
    {
        std::lock_guard<std::mutex> lock(moLock);
        if (node->muiFdUses > 0)
            --node->muiFdUses;
        if (node->muiFdUses > 0)
            return;
        if (!node->mbForgotten) {
            if (node->mbFdKept || node->miFd < 0)
                return;
            node->moIdlePlace = mtIdle.insert(mtIdle.begin(), node);
            node->mbIdle = true;
            evictIdle();
            return;
        }
        if (node->miFd >= 0) {
            close(node->miFd);
            node->miFd = -1;
            --muiOpen;
        }
    }
    // The kernel forgot it while this use held it: nobody else reaches it.
    delete node;
}

void QfDescriptorCache::keep(QfNode* node)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (node->miFd < 0)
        return;
    node->mbFdKept = true;
    if (node->mbIdle) {
        mtIdle.erase(node->moIdlePlace);
        node->mbIdle = false;
    }
}

bool QfDescriptorCache::forget(QfNode* node)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (node == mpoRoot)
        return false;
    if (node->mbIdle) {
        mtIdle.erase(node->moIdlePlace);
        node->mbIdle = false;
    }
    if (node->muiFdUses > 0) {
        node->mbForgotten = true;
        return false;
    }
    if (node->miFd >= 0) {
        close(node->miFd);
        node->miFd = -1;
        --muiOpen;
    }
    return true;
}

std::size_t QfDescriptorCache::openCount()
{
    std::lock_guard<std::mutex> lock(moLock);
    return muiOpen;
}

void QfDescriptorCache::evictIdle()
{
    while (mtIdle.size() > muiIdleLimit) {
        QfNode* const node = mtIdle.back();
        mtIdle.pop_back();
        node->mbIdle = false;
        close(node->miFd);
        node->miFd = -1;
        --muiOpen;
    }
}

QfNodeFd::QfNodeFd(QfDescriptorCache& cache, QfNode const* node)
    : moCache(cache), mpoNode(const_cast<QfNode*>(node)), miFd(-1), miError(0)
{
    miFd = moCache.acquire(mpoNode);
    if (miFd < 0)
        miError = errno;
}

QfNodeFd::~QfNodeFd()
{
    if (miFd >= 0)
        moCache.release(mpoNode);
}
