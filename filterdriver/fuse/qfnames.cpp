#include "filterdriver/fuse/qfnames.h"

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qftext.h"
#include "filterdriver/fuse/qfvolume.h"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper trees than this are not walked: a loop among nodes is a fault, not
// a tree.
constexpr unsigned MAXIMUM_DEPTH = 4096;

void split(QfParsedName& parsed)
{
    std::string const& full = parsed.msFullName;
    std::size_t const separator = full.find_last_of('/');
    std::size_t const start = separator == std::string::npos ? 0 : separator + 1;
    parsed.moBaseName = {0, full.size()};
    parsed.moFinalComponent = {start, full.size() - start};
    parsed.moStream = {full.size(), 0};
}

// Frees a node that nobody holds any more, and the directories that only
// it held. The caller holds the node lock.
void freeIfUnused(QfVolumeContext& volume, QfNode* node)
{
    std::vector<QfNode*> pending{node};
    while (!pending.empty()) {
        node = pending.back();
        pending.pop_back();
        if (node == nullptr || node == &volume.moRoot || node->muiLookups != 0 || node->muiChildren != 0)
            continue;
        std::vector<QfNode*> parents{node->mpoParent};
        for (auto const& [parent, name] : node->mtOtherNames)
            parents.push_back(parent);
        volume.mtNodes.erase({node->muiDevice, node->muiInode});
        // A use that outlives the forget finds the node cut off from its
        // directories, which may go now.
        node->mpoParent = nullptr;
        node->mtOtherNames.clear();
        if (volume.moDescriptors.forget(node))
            delete node;
        // A file with several names in one directory names it more than
        // once: the directory is looked at once, or it would be freed twice.
        for (QfNode* parent : parents) {
            if (parent != nullptr) {
                --parent->muiChildren;
                if (std::find(pending.begin(), pending.end(), parent) == pending.end())
                    pending.push_back(parent);
            }
        }
    }
}

// Takes name in parent from the node's names, leaving the directory's count
// to the caller; false when it was not one of them. A node that loses its
// only known name keeps none (it is cut off until the kernel reaches it
// again).
bool dropName(QfNode* node, QfNode const* parent, std::string_view name)
{
    if (node->mpoParent == parent && node->msName == name) {
        if (node->mtOtherNames.empty()) {
            node->mpoParent = nullptr;
            node->msName.clear();
        } else {
            node->mpoParent = node->mtOtherNames.back().first;
            node->msName = std::move(node->mtOtherNames.back().second);
            node->mtOtherNames.pop_back();
        }
        return true;
    }
    for (auto it = node->mtOtherNames.begin(); it != node->mtOtherNames.end(); ++it) {
        if (it->first == parent && it->second == name) {
            node->mtOtherNames.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

bool QfNodeIsSpecial(QfNode const& node)
{
    mode_t const type = node.muiType;
    return type != 0 && !S_ISREG(type) && !S_ISDIR(type) && !S_ISLNK(type);
}

QfStatus QfParseName(std::string_view name, bool caseSensitive, QfParsedName& parsed)
{
    parsed = QfParsedName();
    // A name is bytes: one that is not UTF-8 is carried as it is, and only
    // lowering needs it to be text.
    if (name.empty() || name.front() != '/' || name.find('\0') != std::string_view::npos ||
        (!caseSensitive && !QfUtf8IsValid(name)))
        return STATUS_OBJECT_NAME_INVALID;
    parsed.mbCaseSensitive = caseSensitive;
    if (caseSensitive) {
        parsed.msFullName.assign(name);
    } else {
        std::size_t const separator = name.find_last_of('/');
        parsed.msOriginalFinal.assign(name.substr(separator + 1));
        parsed.moOriginalFinalName = {0, parsed.msOriginalFinal.size()};
        parsed.moOriginalStream = {parsed.msOriginalFinal.size(), 0};
        if (!QfSuccess(QfLowerUtf8(name, parsed.msFullName))) {
            parsed = QfParsedName();
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    split(parsed);
    return STATUS_SUCCESS;
}

QfStatus QfNameMovedUnder(QfParsedName& moved, QfParsedName const& name, std::string_view oldPrefix,
                          std::string_view newPrefix)
{
    std::string_view const full = name.msFullName;
    if (full.substr(0, oldPrefix.size()) != oldPrefix) {
        moved = QfParsedName();
        return STATUS_OBJECT_NAME_INVALID;
    }
    QfParsedName result;
    result.mbCaseSensitive = name.mbCaseSensitive;
    result.msFullName = std::string(newPrefix) + std::string(full.substr(oldPrefix.size()));
    split(result);
    result.msOriginalFinal = name.msOriginalFinal;
    result.moOriginalFinalName = name.moOriginalFinalName;
    result.moOriginalStream = name.moOriginalStream;
    moved = std::move(result);
    return STATUS_SUCCESS;
}

std::string QfDriveFormName(QfVolumeContext const& volume, std::string_view relative)
{
    std::string const& mount = volume.msMountPoint;
    if (relative.empty())
        return mount;
    std::string name = mount == "/" ? std::string() : mount;
    name += '/';
    name += relative;
    return name;
}

bool QfNodeRelativePath(QfVolumeContext& volume, QfNode const* node, std::string& relative)
{
    std::vector<std::string_view> components;
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    unsigned depth = 0;
    for (QfNode const* at = node; at != &volume.moRoot; at = at->mpoParent) {
        if (at == nullptr || ++depth > MAXIMUM_DEPTH)
            return false;
        components.push_back(at->msName);
    }
    relative.clear();
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        if (!relative.empty())
            relative += '/';
        relative += *it;
    }
    return true;
}

QfStatus QfNodeName(QfVolumeContext& volume, QfNode const* node, std::string& name)
{
    std::string relative;
    if (!QfNodeRelativePath(volume, node, relative)) {
        QF_TRACE(QF_INFORM, "QfNodeName failed. Node %p is cut off from %s", static_cast<void const*>(node),
                 volume.msMountPoint.c_str());
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    name = QfDriveFormName(volume, relative);
    return STATUS_SUCCESS;
}

QfStatus QfChildName(QfVolumeContext& volume, QfNode const* parent, std::string_view child, std::string& name)
{
    std::string relative;
    if (!QfNodeRelativePath(volume, parent, relative)) {
        QF_TRACE(QF_INFORM, "QfChildName failed. Node %p is cut off from %s", static_cast<void const*>(parent),
                 volume.msMountPoint.c_str());
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!relative.empty())
        relative += '/';
    relative += child;
    name = QfDriveFormName(volume, relative);
    return STATUS_SUCCESS;
}

QfNode* QfFindNode(QfVolumeContext& volume, dev_t device, ino_t inode)
{
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    if (device == volume.moRoot.muiDevice && inode == volume.moRoot.muiInode)
        return &volume.moRoot;
    auto const found = volume.mtNodes.find({device, inode});
    return found == volume.mtNodes.end() ? nullptr : found->second;
}

QfNode* QfFindChild(QfVolumeContext& volume, QfNode const* parent, char const* name)
{
    struct stat status {};
    {
        QfNodeFd const directory(volume.moDescriptors, parent);
        if (fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return nullptr;
    }
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    auto const found = volume.mtNodes.find({status.st_dev, status.st_ino});
    if (found == volume.mtNodes.end())
        return nullptr;
    ++found->second->muiLookups;
    return found->second;
}

void QfNodeSetName(QfNode* node, QfNode* parent, std::string_view name)
{
    if (node->mpoParent == parent && node->msName == name)
        return;
    // An other name that becomes the name keeps its directory's count.
    bool counted = false;
    for (auto it = node->mtOtherNames.begin(); it != node->mtOtherNames.end(); ++it) {
        if (it->first == parent && it->second == name) {
            node->mtOtherNames.erase(it);
            counted = true;
            break;
        }
    }
    if (parent != nullptr && !counted)
        ++parent->muiChildren;
    if (node->mpoParent != nullptr) {
        // A directory has one name; a file may have several.
        if (S_ISDIR(node->muiType))
            --node->mpoParent->muiChildren;
        else
            node->mtOtherNames.emplace_back(node->mpoParent, std::move(node->msName));
    }
    node->mpoParent = parent;
    node->msName.assign(name);
}

void QfNodeForget(QfVolumeContext& volume, QfNode* node, std::uint64_t lookups)
{
    if (node == &volume.moRoot)
        return;
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    node->muiLookups = lookups >= node->muiLookups ? 0 : node->muiLookups - lookups;
    if (node->muiLookups == 0) {
        // The context goes with the kernel's interest; children keep the
        // node only as a name.
        node->mpoContext.reset();
        freeIfUnused(volume, node);
    }
}

void QfNodeRenamed(QfVolumeContext& volume, QfNode* node, QfNode* oldParent, std::string_view oldName,
                   QfNode* parent, std::string_view name)
{
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    bool const dropped = dropName(node, oldParent, oldName);
    QfNodeSetName(node, parent, name);
    if (dropped && oldParent != nullptr) {
        --oldParent->muiChildren;
        freeIfUnused(volume, oldParent);
    }
    // Contexts kept for callers without an open hold the old names of the
    // node and of everything below it.
    ++volume.muiNameGeneration;
}

void QfNodeUnlinked(QfVolumeContext& volume, QfNode* node, QfNode const* parent, std::string_view name)
{
    std::lock_guard<std::mutex> lock(volume.moNodeLock);
    if (!dropName(node, parent, name) || parent == nullptr)
        return;
    QfNode* const directory = const_cast<QfNode*>(parent);
    --directory->muiChildren;
    freeIfUnused(volume, directory);
}
