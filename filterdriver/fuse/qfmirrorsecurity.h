#ifndef FILTERDRIVER_FUSE_QFMIRRORSECURITY_H
#define FILTERDRIVER_FUSE_QFMIRRORSECURITY_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <vector>

// Security descriptors applied to the files of the mirror port. Security
// data travel as self-relative descriptors (owner, group, DACL) with the
// Linux account identifiers: user U is S-1-22-1-U, group G is S-1-22-2-G,
// Local System (S-1-5-18) is root, Everyone is S-1-1-0. A descriptor goes
// back to the file as its owner, its group, its mode's owner, group and
// other bits (from the allow entries of the owner, the group and Everyone),
// its set-user-id, set-group-id and sticky bits (the resource-manager
// control byte, when the control marks it valid; none otherwise)
// and a POSIX access ACL with an entry for every other user and group;
// read, write and execute come from the data bits of each entry's mask or
// its generic bits. Deny and inherit-only entries have no Linux form and
// are left out.

// Security information bits: which parts of a descriptor to apply.
constexpr std::uint32_t QF_SECURITY_OWNER = 0x1;
constexpr std::uint32_t QF_SECURITY_GROUP = 0x2;
constexpr std::uint32_t QF_SECURITY_DACL = 0x4;

// What a descriptor says, once read.
struct QfMirrorSecurity {
    struct EntryS {
        std::uint16_t muiTag = 0;  // the POSIX ACL entry tag
        std::uint32_t muiId = 0;
        unsigned muiPermissions = 0;  // read 4, write 2, execute 1
    };
    bool mbOwner = false;
    std::uint32_t muiUid = 0;
    bool mbGroup = false;
    std::uint32_t muiGid = 0;
    bool mbDacl = false;
    unsigned muiMode = 0;  // the set-id, sticky, owner, group and other bits
    std::vector<EntryS> mtNamed;
};

// Reads the parts of a descriptor that information names; every offset and
// length is checked against length. STATUS_INVALID_PARAMETER for a
// descriptor that is not one, STATUS_INVALID_SID for an owner or group that
// is no Linux account.
QfStatus QfMirrorReadSecurity(std::uint8_t const* descriptor, std::uint32_t length, std::uint32_t information,
                              QfMirrorSecurity& security);

// Applies what was read to an open file.
QfStatus QfMirrorApplySecurity(int file, QfMirrorSecurity const& security);

#endif
