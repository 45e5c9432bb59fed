#ifndef REPLICATION_COMMON_SECURITYDESCRIPTOR_H
#define REPLICATION_COMMON_SECURITYDESCRIPTOR_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// Writes self-relative security descriptors, the form in which security data
// travels in capture records and streams: a 20-byte header (revision 1,
// control "DACL present, self-relative", offsets of owner, group, SACL and
// DACL, little-endian), then the owner, the group and the DACL (revision 2,
// allow entries in the order added, the ACL
// declaring exactly the size they take). Identifiers are binary security
// identifiers. A file's set-user-id, set-group-id and sticky bits, when it
// has any, ride in the resource-manager control byte (byte 1: set-user-id
// 4, set-group-id 2, sticky 1) with the control's "resource-manager
// control valid" bit; a descriptor without them has the bytes it always
// had, and a descriptor without that bit states none. A builder is used by
// one thread.
class SecurityDescriptor {
public:
    static constexpr std::uint16_t CONTROL_DACL_PRESENT = 0x0004;
    static constexpr std::uint16_t CONTROL_RM_CONTROL_VALID = 0x4000;
    static constexpr std::uint16_t CONTROL_SELF_RELATIVE = 0x8000;
    static constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
    static constexpr std::uint8_t ACL_REVISION = 2;

    // One entry of a POSIX access ACL: a tag, the uid or gid of named
    // entries, and the permission bits read 4, write 2, execute 1.
    struct PosixAclEntryS {
        enum TagE { eUserObj = 1, eUser = 2, eGroupObj = 4, eGroup = 8, eMask = 16, eOther = 32 };
        TagE meTag = eUserObj;
        unsigned muiId = 0;
        unsigned muiPermissions = 0;
    };

    SecurityDescriptor();

    void setOwner(QByteArray const& sid) { mqOwner = sid; }
    void setGroup(QByteArray const& sid) { mqGroup = sid; }
    void addAllowed(QByteArray const& sid, std::uint32_t mask, std::uint8_t flags = 0);
    // The set-id and sticky bits of a mode (mode & 07000); none by default.
    void setSpecialModeBits(unsigned mode) { muiSpecialBits = static_cast<std::uint8_t>((mode >> 9) & 7u); }
    // The descriptor; false (out emptied) for an identifier that is not one,
    // or an ACL larger than its 16-bit size field holds.
    bool selfRelative(QByteArray& out) const;

    // The descriptor of a file from its owner, group, mode and POSIX access
    // ACL (empty: the mode alone), with the Linux account identifiers. Allow
    // entries in the order owning group, named groups, everyone, named users,
    // owner; entries of the group class are limited by the ACL's mask. The
    // owner's write right includes changing permissions and ownership; the
    // set-id and sticky bits of mode go into the resource-manager control.
    static bool fromOwnership(unsigned uid, unsigned gid, unsigned mode, QList<PosixAclEntryS> const& acl,
                              QByteArray& out);

    // The owner identifier of a self-relative descriptor; false when the
    // bytes are not one, or name no owner, or the owner lies outside them.
    static bool ownerOf(void const* descriptor, std::uint32_t length, QByteArray& owner);

    // The descriptor-definition text of a self-relative descriptor, as
    // Windows writes it at revision 1 with owner, group, DACL and SACL:
    // "O:" owner, "G:" group, "D:" flags and entries, "S:" likewise, each
    // only where the descriptor has it. Identifiers are their "S-1-..." form,
    // or the two-letter name of a well-known one ("WD", "SY", "BA", ...);
    // entries "(type;flags;rights;;;trustee)" with rights as "FA", "FR",
    // "FW", "FX" (or the generic "GA", "GR", "GW", "GX") where a mask is
    // exactly one of them, else "0x" and the mask in hexadecimal. False
    // (text emptied) for bytes that are no descriptor or whose parts lie
    // outside them.
    static bool sddl(void const* descriptor, std::uint32_t length, QString& text);

private:
    struct AceS {
        QByteArray mqSid;
        std::uint32_t muiMask;
        std::uint8_t muiFlags;
    };

    QByteArray mqOwner;
    QByteArray mqGroup;
    QList<AceS> mtAces;
    std::uint8_t muiSpecialBits = 0;
};

#endif
