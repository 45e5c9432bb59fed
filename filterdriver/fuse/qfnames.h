#ifndef FILTERDRIVER_FUSE_QFNAMES_H
#define FILTERDRIVER_FUSE_QFNAMES_H

#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct QfVolumeContext;
struct QfStreamHandleContext;

// Names of files as rules and records speak of them: the path users see,
// the volume's mount point followed by the path below it ("drive form").
// The kernel names files by node; each node remembers the directory and
// the name under which the kernel last reached it, so that a node's drive-
// form name is its directory's name, "/" and its own. Names compare
// case-sensitively; there are no short names and no streams.

// A file or directory of a volume that the kernel knows: the file handle of
// the backing object and, while in use or recently used, an O_PATH
// descriptor of it (qfdescriptorcache.h), the kernel's lookups on it and its
// place in the tree. Its address is the node id the kernel uses (the root's
// is 1).
//
// The descriptor fields are guarded by the volume's descriptor cache; all
// the others but the identity by the volume's node lock. A node lives while
// the kernel holds a lookup on it or a node names it as its directory
// (muiChildren).
struct QfNode {
    int miFd = -1;
    unsigned muiFdUses = 0;
    bool mbFdKept = false;  // never closed while the node lives
    bool mbIdle = false;    // open and unused: listed at moIdlePlace
    bool mbForgotten = false;  // out of the volume's tables, freed by its last release
    std::list<QfNode*>::iterator moIdlePlace;
    std::vector<unsigned char> mtHandle;  // set before the node is shared; empty when none
    int miMountId = 0;
    dev_t muiDevice = 0;
    ino_t muiInode = 0;
    mode_t muiType = 0;  // the file type bits of the backing object
    std::uint64_t muiLookups = 0;
    QfNode* mpoParent = nullptr;  // null for the root
    std::string msName;           // the last component; empty for the root
    // The other names (hard links) under which the kernel reached a file and
    // which no unlink or rename took away; each directory here counts in
    // its muiChildren as mpoParent does.
    std::vector<std::pair<QfNode*, std::string>> mtOtherNames;
    unsigned muiChildren = 0;
    // The context of the last caller that reached the node without an open
    // (getattr, chmod, unlink ...), kept while the same caller goes on.
    std::shared_ptr<QfStreamHandleContext> mpoContext;
};

// Whether a node is a device node, FIFO or socket, which are not
// protected: nothing done to one is observed.
bool QfNodeIsSpecial(QfNode const& node);

// A name split into the parts matching and logging use. The inner parts
// are ranges of msFullName. With mbCaseSensitive false the full name was
// lowered and the last component is kept in its original case as well.
struct QfParsedName {
    bool mbCaseSensitive = true;
    std::string msFullName;
    QfTextPart moBaseName;        // the full name less its stream part
    QfTextPart moFinalComponent;  // the last component less its stream part
    QfTextPart moStream;          // empty, at the end of the name
    std::string msOriginalFinal;  // only when not case-sensitive
    QfTextPart moOriginalFinalName;
    QfTextPart moOriginalStream;

    std::string_view part(QfTextPart const& range) const
    {
        return std::string_view(msFullName).substr(range.muiOffset, range.muiLength);
    }
    std::string_view finalComponent() const { return part(moFinalComponent); }
    // The name up to and including its last "/".
    std::string_view directory() const
    {
        return std::string_view(msFullName).substr(0, moFinalComponent.muiOffset);
    }
};

// Parses a drive-form name (absolute, "/"-separated). A name is the bytes
// the file system has, UTF-8 or not, and records carry them as they are.
// Without caseSensitive the name is lowered, which needs it to be UTF-8.
// STATUS_OBJECT_NAME_INVALID for a name that is empty, relative or holds a
// NUL, or, to be lowered, is not UTF-8; the record is then empty.
QfStatus QfParseName(std::string_view name, bool caseSensitive, QfParsedName& parsed);

// The name moved from under oldPrefix to under newPrefix (a rename of a
// directory above it); STATUS_OBJECT_NAME_INVALID when the name does not
// begin with oldPrefix.
QfStatus QfNameMovedUnder(QfParsedName& moved, QfParsedName const& name, std::string_view oldPrefix,
                          std::string_view newPrefix);

// The drive-form name of a path below a volume's mount point ("" for the
// mount point itself).
std::string QfDriveFormName(QfVolumeContext const& volume, std::string_view relative);

// The path of a node below its volume's mount point; false when the walk
// up does not reach the root (a node cut off from its directories).
bool QfNodeRelativePath(QfVolumeContext& volume, QfNode const* node, std::string& relative);
// Drive-form names of a node and of a name in a directory node.
QfStatus QfNodeName(QfVolumeContext& volume, QfNode const* node, std::string& name);
QfStatus QfChildName(QfVolumeContext& volume, QfNode const* parent, std::string_view child, std::string& name);

// The volume's node for a backing object; null when the kernel holds none.
// Takes the node lock.
QfNode* QfFindNode(QfVolumeContext& volume, dev_t device, ino_t inode);
// The node of a name in a directory node, when the kernel holds one,
// pinned by one lookup of its own so that it outlives the request: the
// caller lets it go with QfNodeForget(volume, node, 1).
QfNode* QfFindChild(QfVolumeContext& volume, QfNode const* parent, char const* name);

// Records that the kernel reached node as name in parent: its name from now
// on (a file's earlier name stays one of its other names). The caller holds
// the node lock.
void QfNodeSetName(QfNode* node, QfNode* parent, std::string_view name);
// The kernel forgets lookups on a node; a node nobody holds any more is
// freed (and with it, perhaps, its directories). Takes the node lock.
void QfNodeForget(QfVolumeContext& volume, QfNode* node, std::uint64_t lookups);
// A rename moved node from oldName in oldParent to name in parent: the node
// and everything below it take the new name. Takes the node lock.
void QfNodeRenamed(QfVolumeContext& volume, QfNode* node, QfNode* oldParent, std::string_view oldName,
                   QfNode* parent, std::string_view name);
// An unlink or a rename over it took name in parent away from node: another
// name of the node that the kernel reached becomes its name. Takes the node
// lock.
void QfNodeUnlinked(QfVolumeContext& volume, QfNode* node, QfNode const* parent, std::string_view name);

#endif
