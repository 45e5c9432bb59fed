#ifndef FILTERDRIVER_FUSE_QFSECURITY_H
#define FILTERDRIVER_FUSE_QFSECURITY_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <string>
#include <vector>

struct QfVolumeContext;

// The security data records carry for a file: a self-relative security
// descriptor (revision 1, control "DACL present, self-relative", owner,
// group, no SACL, a revision-2 DACL of allow entries) built from the file's
// owner, group, mode and POSIX access ACL with the Unix account identifiers
// (S-1-22-1-uid, S-1-22-2-gid, Everyone S-1-1-0). Allow entries come in the
// order owning group, named groups, everyone, named users, owner; entries
// of the group class are limited by the ACL's mask; the owner's write right
// includes changing permissions and ownership. Set-user-id (4),
// set-group-id (2) and sticky (1) bits, when the mode has any, are the
// resource-manager control byte (byte 1) with the control's
// "resource-manager control valid" bit (0x4000); a mode without them gives
// the bytes it always gave. These are the bytes the replication side builds
// for the same file, so that both read alike.

// One entry of a POSIX access ACL (the tags of the kernel's ACL attribute).
struct QfAclEntry {
    enum TagE : std::uint16_t { eUserObj = 1, eUser = 2, eGroupObj = 4, eGroup = 8, eMask = 16, eOther = 32 };
    std::uint16_t muiTag = eUserObj;
    std::uint16_t muiPermissions = 0;
    std::uint32_t muiId = 0;
};

// The descriptor of owner, group, mode and acl (empty: the mode alone).
void QfSecurityDescriptorFrom(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode,
                              std::vector<QfAclEntry> const& acl, std::vector<std::uint8_t>& descriptor);

// The entries of the kernel's ACL attribute value; false for a value that
// is not one.
bool QfParseAclAttribute(void const* value, std::size_t length, std::vector<QfAclEntry>& acl);

// The descriptor of the backing file of a drive-form name on a volume.
QfStatus QfReadSecurityDescriptor(std::string const& name, QfVolumeContext* volume,
                                  std::vector<std::uint8_t>& descriptor);
// The same of the backing file open as fd (a descriptor that reads
// attributes: not an O_PATH one); name is for the traces.
QfStatus QfReadSecurityDescriptorOf(int fd, std::string const& name, std::vector<std::uint8_t>& descriptor);

#endif
