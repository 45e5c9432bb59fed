/*
 * Turns a backing file's owner, group, mode and POSIX access ACL into one flat block of bytes, a
 * self-relative security descriptor. The two reading functions differ in how they come by a file
 * descriptor: one opens the file by name and closes it again, the other borrows the caller's. Both
 * go through descriptorOf, which reads the properties and the ACL attribute, has the attribute
 * parsed and hands the entries to the builder. The builder does no input or output and keeps no
 * state, so equal input gives equal bytes.
 */
#include "filterdriver/fuse/qfsecurity.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

constexpr std::size_t HEADER_SIZE = 20;
constexpr std::size_t ACL_HEADER_SIZE = 8;
constexpr std::size_t ACE_HEADER_SIZE = 8;
constexpr std::uint16_t CONTROL_DACL_PRESENT = 0x0004;
constexpr std::uint16_t CONTROL_RM_CONTROL_VALID = 0x4000;
constexpr std::uint16_t CONTROL_SELF_RELATIVE = 0x8000;
constexpr std::uint8_t ACL_REVISION = 2;
constexpr std::uint8_t ACCESS_ALLOWED = 0;

// Rights of the read, write and execute bits; an owner's write right also
// changes permissions and ownership.
constexpr std::uint32_t RIGHT_READ = 0x120089;
constexpr std::uint32_t RIGHT_WRITE = 0x130156;
constexpr std::uint32_t RIGHT_WRITE_OWNER = 0x1F0156;
constexpr std::uint32_t RIGHT_EXECUTE = 0x120020;

constexpr std::uint32_t ACL_ATTRIBUTE_VERSION = 2;
constexpr std::size_t ACL_ATTRIBUTE_ENTRY = 8;
constexpr std::size_t ACL_ATTRIBUTE_MAX = 64 * 1024;
constexpr std::size_t ACL_SIZE_MAX = 0xFFFF;

char const ACL_ACCESS[] = "system.posix_acl_access";

using Bytes = std::vector<std::uint8_t>;

// Stores the low 16 bits, low byte first, whatever the machine's byte order: 0x8004 becomes 04 80.
// The buffer must already reach at + 1; nothing grows here.
void put16(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A Unix account identifier: S-1-22-kind-id.
Bytes accountSid(std::uint32_t kind, std::uint32_t id)
{
    // 16 bytes: revision 1, a count of two sub-authorities, the six-byte authority 22 with its
    // high byte first, then kind and id with their low bytes first. The count in byte 1 must match
    // the values that follow.
    Bytes sid = {1, 2, 0, 0, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 0};
    put32(sid, 8, kind);
    put32(sid, 12, id);
    return sid;
}

Bytes everyoneSid()
{
    // One sub-authority makes this 12 bytes instead of 16, so entry sizes have to be summed from
    // the SIDs and not taken as fixed.
    return {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
}

// Each permission bit adds its own mask: 6 for a named user gives 0x120089 | 0x130156 = 0x1301DF.
// No bits give 0, and the builder still writes that entry.
std::uint32_t rights(std::uint32_t permissions, bool owner)
{
    std::uint32_t mask = 0;
    if ((permissions & 4) != 0)
        mask |= RIGHT_READ;
    if ((permissions & 2) != 0)
        mask |= owner ? RIGHT_WRITE_OWNER : RIGHT_WRITE;
    if ((permissions & 1) != 0)
        mask |= RIGHT_EXECUTE;
    return mask;
}

struct Ace {
    Bytes mtSid;
    std::uint32_t muiMask;
};

} // namespace

void QfSecurityDescriptorFrom(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode,
                              std::vector<QfAclEntry> const& acl, std::vector<std::uint8_t>& descriptor)
{
    // The mode supplies the starting values, 0640 splitting into 6, 4 and 0. ACL entries of the
    // same classes replace them below.
    std::uint32_t ownerPermissions = (mode >> 6) & 7u;
    std::uint32_t groupPermissions = (mode >> 3) & 7u;
    std::uint32_t otherPermissions = mode & 7u;
    // Stays 7, which limits nothing, when the ACL has no mask entry.
    std::uint32_t classMask = 7u;
    std::vector<QfAclEntry> users;
    std::vector<QfAclEntry> groups;
    for (QfAclEntry const& entry : acl) {
        std::uint32_t const permissions = entry.muiPermissions & 7u;
        switch (entry.muiTag) {
        case QfAclEntry::eUserObj:
            ownerPermissions = permissions;
            break;
        case QfAclEntry::eGroupObj:
            // When an ACL has a mask, Linux shows the mask in the mode's group bits, so the owning
            // group's own permissions have to come from this entry.
            groupPermissions = permissions;
            break;
        case QfAclEntry::eOther:
            otherPermissions = permissions;
            break;
        case QfAclEntry::eMask:
            classMask = permissions;
            break;
        case QfAclEntry::eUser:
            // Kept aside because the mask may come later in the list, and because the output has
            // an order of its own.
            users.push_back(entry);
            break;
        case QfAclEntry::eGroup:
            groups.push_back(entry);
            break;
        default:
            break;
        }
    }
    Bytes const owner = accountSid(1, uid);
    Bytes const group = accountSid(2, gid);
    std::vector<Ace> aces;
    // A group entry with 6 under a mask of 4 comes out as 4. Named users are masked as well;
    // everyone and the owner are not.
    aces.push_back({group, rights(groupPermissions & classMask, false)});
    for (QfAclEntry const& entry : groups)
        aces.push_back({accountSid(2, entry.muiId), rights(entry.muiPermissions & classMask, false)});
    aces.push_back({everyoneSid(), rights(otherPermissions, false)});
    for (QfAclEntry const& entry : users)
        aces.push_back({accountSid(1, entry.muiId), rights(entry.muiPermissions & classMask, false)});
    aces.push_back({owner, rights(ownerPermissions, true)});

    // With a mode alone the entries take 24 + 20 + 24 bytes, so the ACL is 76 bytes with its
    // header and the descriptor 20 + 16 + 16 + 76 = 128.
    std::size_t aclSize = ACL_HEADER_SIZE;
    for (Ace const& ace : aces)
        aclSize += ACE_HEADER_SIZE + ace.mtSid.size();
    // An ACL too long for its size field keeps the entries that fit, the
    // owner's last one always among them.
    while (aclSize > ACL_SIZE_MAX && aces.size() > 1) {
        // Dropping the second-last entry removes named users first, from the end. Next to the 76
        // fixed bytes, 2,727 named entries of 24 bytes fit (65,524 in all); an attribute within
        // ACL_ATTRIBUTE_MAX can hold more.
        aclSize -= ACE_HEADER_SIZE + aces[aces.size() - 2].mtSid.size();
        aces.erase(aces.end() - 2);
    }
    std::size_t const daclOffset = HEADER_SIZE + owner.size() + group.size();
    // The zero fill also supplies the ACL header bytes that nothing below writes.
    descriptor.assign(daclOffset + aclSize, 0);
    descriptor[0] = 1;
    // The set-id and sticky bits ride in the resource-manager control byte.
    std::uint8_t const special = static_cast<std::uint8_t>((mode >> 9) & 7u);
    descriptor[1] = special;
    // Mode 0755 gives control 0x8004; mode 04755 has special 4 and gives 0xC004.
    put16(descriptor, 2,
          CONTROL_DACL_PRESENT | CONTROL_SELF_RELATIVE | (special != 0 ? CONTROL_RM_CONTROL_VALID : 0u));
    put32(descriptor, 4, static_cast<std::uint32_t>(HEADER_SIZE));
    put32(descriptor, 8, static_cast<std::uint32_t>(HEADER_SIZE + owner.size()));
    // An offset of 0 means that there is no SACL.
    put32(descriptor, 12, 0);
    put32(descriptor, 16, static_cast<std::uint32_t>(daclOffset));
    std::copy(owner.begin(), owner.end(), descriptor.begin() + HEADER_SIZE);
    std::copy(group.begin(), group.end(), descriptor.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE + owner.size()));
    descriptor[daclOffset] = ACL_REVISION;
    // The loop above keeps aclSize within 16 bits, so nothing is cut off here.
    put16(descriptor, daclOffset + 2, static_cast<std::uint32_t>(aclSize));
    put16(descriptor, daclOffset + 4, static_cast<std::uint32_t>(aces.size()));
    std::size_t position = daclOffset + ACL_HEADER_SIZE;
    for (Ace const& ace : aces) {
        std::size_t const size = ACE_HEADER_SIZE + ace.mtSid.size();
        descriptor[position] = ACCESS_ALLOWED;
        descriptor[position + 1] = 0;
        put16(descriptor, position + 2, static_cast<std::uint32_t>(size));
        put32(descriptor, position + 4, ace.muiMask);
        std::copy(ace.mtSid.begin(), ace.mtSid.end(),
                  descriptor.begin() + static_cast<std::ptrdiff_t>(position + ACE_HEADER_SIZE));
        position += size;
    }
}

// On false the list is empty, since every check comes before the first entry is added.
bool QfParseAclAttribute(void const* value, std::size_t length, std::vector<QfAclEntry>& acl)
{
    acl.clear();
    auto const* bytes = static_cast<std::uint8_t const*>(value);
    // Testing for less than 4 first keeps the unsigned subtraction from wrapping. Three entries
    // make 4 + 3 * 8 = 28 bytes; 30 is refused, and exactly 4 is a valid list without entries.
    if (bytes == nullptr || length < 4 || (length - 4) % ACL_ATTRIBUTE_ENTRY != 0)
        return false;
    auto const get32 = [bytes](std::size_t at) {
        return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
               std::uint32_t(bytes[at + 3]) << 24;
    };
    if (get32(0) != ACL_ATTRIBUTE_VERSION)
        return false;
    for (std::size_t at = 4; at < length; at += ACL_ATTRIBUTE_ENTRY) {
        QfAclEntry entry;
        entry.muiTag = static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
        entry.muiPermissions = static_cast<std::uint16_t>(bytes[at + 2] | bytes[at + 3] << 8);
        entry.muiId = get32(at + 4);
        acl.push_back(entry);
    }
    return true;
}

namespace {

// The descriptor of the file open as fd; through, when set, names the
// file for its attributes (a descriptor of properties only reads them
// through its path).
QfStatus descriptorOf(int fd, char const* through, std::string const& name, std::vector<std::uint8_t>& descriptor)
{
    struct stat properties {};
    if (fstat(fd, &properties) != 0) {
        QfStatus const status = QfStatusFromErrno(errno);
        QF_TRACE(QF_NORMAL, "Failed to read security for '%s', 0x%x", name.c_str(), status);
        return status;
    }
    std::vector<QfAclEntry> acl;
    // Linux keeps no access ACL on symbolic links, so the mode alone describes them.
    if (!S_ISLNK(properties.st_mode)) {
        auto const read = [fd, through](void* value, std::size_t size) {
            return through != nullptr ? getxattr(through, ACL_ACCESS, value, size)
                                      : fgetxattr(fd, ACL_ACCESS, value, size);
        };
        // Room for 32 entries (260 bytes) lets lists up to that length be read in one call; ERANGE
        // reports a longer one.
        std::vector<std::uint8_t> value(4 + 32 * ACL_ATTRIBUTE_ENTRY);
        ssize_t length = read(value.data(), value.size());
        if (length < 0 && errno == ERANGE) {
            length = read(nullptr, 0);
            if (length > 0 && static_cast<std::size_t>(length) <= ACL_ATTRIBUTE_MAX) {
                value.resize(static_cast<std::size_t>(length));
                length = read(value.data(), value.size());
            } else {
                // A list above the limit, or one that is gone by now, counts as no list.
                length = -1;
            }
        }
        // A negative length, as for a file without an ACL or a list that grew between the two
        // calls, skips the parse. The entries stay empty and the mode alone is used.
        if (length > 0 && !QfParseAclAttribute(value.data(), static_cast<std::size_t>(length), acl)) {
            QF_TRACE(QF_NORMAL, "Unreadable access list of '%s'", name.c_str());
            acl.clear();
        }
    }
    // 07777 strips the file type but keeps the set-id and sticky bits, which the builder puts into
    // byte 1.
    QfSecurityDescriptorFrom(properties.st_uid, properties.st_gid, properties.st_mode & 07777, acl, descriptor);
    return STATUS_SUCCESS;
}

} // namespace

QfStatus QfReadSecurityDescriptor(std::string const& name, QfVolumeContext* volume,
                                  std::vector<std::uint8_t>& descriptor)
{
    descriptor.clear();
    QfFile file;
    QfStatus const status = QFilterFileOpenEx(name, eQfOpenAttributes, 0, volume, file);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to read security size for '%s', 0x%x", name.c_str(), status);
        return status;
    }
    // Handle 7 gives "/proc/self/fd/7". The link leads to the file already open, so the ACL and
    // the properties belong to the same file even if its name moves meanwhile. It works only while
    // the handle is open, so the close comes after the read.
    std::string const path = "/proc/self/fd/" + std::to_string(file.miHandle);
    QfStatus const read = descriptorOf(file.miHandle, path.c_str(), name, descriptor);
    QFilterFileClose(file);
    return read;
}

// The descriptor fd stays open and remains the caller's. On failure the output is empty.
QfStatus QfReadSecurityDescriptorOf(int fd, std::string const& name, std::vector<std::uint8_t>& descriptor)
{
    descriptor.clear();
    return descriptorOf(fd, nullptr, name, descriptor);
}
