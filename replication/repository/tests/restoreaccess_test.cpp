/*
 * Checks which identities may read or search an object, given only the bytes of its security
 * descriptor. Each test makes a RestoreAccess from one SID string and asks it about descriptors
 * built from an owner, a group, an octal mode and sometimes ACL entries. The tables pair a
 * descriptor with the expected answer, and the row's text is printed when the answer differs.
 */
#include "replication/repository/restoreaccess.h"

#include "replication/common/securitydescriptor.h"

#include <gtest/gtest.h>

using Acl = QList<SecurityDescriptor::PosixAclEntryS>;
using Entry = SecurityDescriptor::PosixAclEntryS;

namespace {

// nobody (65534) is a member of nogroup (65534) alone; uid 4711 owns.
constexpr unsigned NOBODY = 65534;
constexpr unsigned NOGROUP = 65534;
constexpr unsigned OWNER = 4711;
constexpr unsigned OTHER_GROUP = 4712;

QByteArray descriptor(unsigned uid, unsigned gid, unsigned mode, Acl const& acl = {})
{
    QByteArray bytes;
    EXPECT_TRUE(SecurityDescriptor::fromOwnership(uid, gid, mode, acl, bytes));
    return bytes;
}

// The permissions are the usual bits, 4 read, 2 write and 1 execute; the mask entries below pass 0
// as their id.
Entry entry(Entry::TagE tag, unsigned id, unsigned permissions)
{
    Entry e;
    e.meTag = tag;
    e.muiId = id;
    e.muiPermissions = permissions;
    return e;
}

} // namespace

TEST(RestoreAccess, ReadIsJudgedAsTheFileSystemWould)
{
    RestoreAccess const nobody(QStringLiteral("S-1-22-1-65534"));
    ASSERT_TRUE(nobody.known());
    EXPECT_FALSE(nobody.administrator());
    // The first class that fits the user decides, and later ones are not asked: with 0044 the
    // owner has 0 and is refused though others have 4. A mask cuts named entries: 4 under mask 2
    // leaves 0, and the 4 for others in 0604 does not help.
    struct {
        char const* what;
        QByteArray security;
        bool read;
    } const cases[] = {
        {"owner with read", descriptor(NOBODY, OTHER_GROUP, 0400), true},
        {"owner without read, others may", descriptor(NOBODY, OTHER_GROUP, 0044), false},
        {"member of the owning group", descriptor(OWNER, NOGROUP, 0640), true},
        {"member of a group without read, others may", descriptor(OWNER, NOGROUP, 0604), false},
        {"other with read", descriptor(OWNER, OTHER_GROUP, 0604), true},
        {"other without read", descriptor(OWNER, OTHER_GROUP, 0660), false},
        {"named user entry", descriptor(OWNER, OTHER_GROUP, 0600, {entry(Entry::eUser, NOBODY, 4), entry(Entry::eMask, 0, 7)}), true},
        {"named user entry masked", descriptor(OWNER, OTHER_GROUP, 0604, {entry(Entry::eUser, NOBODY, 4), entry(Entry::eMask, 0, 2)}), false},
        {"named group entry", descriptor(OWNER, OTHER_GROUP, 0600, {entry(Entry::eGroup, NOGROUP, 4), entry(Entry::eMask, 0, 4)}), true},
        {"no descriptor", QByteArray(), false},
        {"cut descriptor", descriptor(OWNER, OTHER_GROUP, 0604).left(30), false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(nobody.mayRead(c.security), c.read) << c.what;
}

TEST(RestoreAccess, AdministratorsReadEverythingAndStrangersNothing)
{
    // Mode 0 grants nobody anything, so a read can be allowed here only because the identity is an
    // administrator.
    QByteArray const closed = descriptor(OWNER, OTHER_GROUP, 0);
    for (char const* identity : {"S-1-22-1-0", "S-1-5-18", "S-1-5-32-544"}) {
        RestoreAccess const access{QLatin1String(identity)};
        EXPECT_TRUE(access.administrator()) << identity;
        EXPECT_TRUE(access.mayRead(closed)) << identity;
    }
    QByteArray const open = descriptor(OWNER, OTHER_GROUP, 0644);
    // The descriptor lets others read, so a refusal comes from the identity itself. S-1-22-2-0
    // differs from uid 0 in one part, the 2 that marks a Unix group.
    for (char const* identity : {"", "root", "S-1-22-2-0", "S-1-1-0", "S-1-5-21-1-2-3-1000"}) {
        RestoreAccess const access{QLatin1String(identity)};
        EXPECT_FALSE(access.mayRead(open)) << identity;
    }
    // A uid without an account still reads what others may.
    RestoreAccess const unknown(QStringLiteral("S-1-22-1-4713"));
    EXPECT_TRUE(unknown.mayRead(open));
    EXPECT_FALSE(unknown.mayRead(descriptor(OWNER, OTHER_GROUP, 0640)));
}

// A directory is searched by its execute right, judged as a read is by its
// read right: the two rights stand apart.
TEST(RestoreAccess, SearchIsJudgedByTheExecuteRight)
{
    RestoreAccess const nobody(QStringLiteral("S-1-22-1-65534"));
    // Read and search are expected separately: an owner with 0401 reads by its own 4, and the
    // execute bit for others does not let it search.
    struct {
        char const* what;
        QByteArray security;
        bool read;
        bool search;
    } const cases[] = {
        {"owner with both", descriptor(NOBODY, OTHER_GROUP, 0700), true, true},
        {"owner with execute alone", descriptor(NOBODY, OTHER_GROUP, 0100), false, true},
        {"owner with read alone, others may search", descriptor(NOBODY, OTHER_GROUP, 0401), true, false},
        {"member of the owning group with execute", descriptor(OWNER, NOGROUP, 0710), false, true},
        {"other with execute alone", descriptor(OWNER, OTHER_GROUP, 0751), false, true},
        {"other with read alone", descriptor(OWNER, OTHER_GROUP, 0754), true, false},
        {"other with neither", descriptor(OWNER, OTHER_GROUP, 0770), false, false},
        {"named user entry with execute", descriptor(OWNER, OTHER_GROUP, 0700, {entry(Entry::eUser, NOBODY, 1), entry(Entry::eMask, 0, 7)}), false, true},
        {"no descriptor", QByteArray(), false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(nobody.mayRead(c.security), c.read) << c.what;
        EXPECT_EQ(nobody.maySearch(c.security), c.search) << c.what;
    }
    // Mode 0 has no execute bit at all, yet uid 0 may search.
    EXPECT_TRUE(RestoreAccess(QStringLiteral("S-1-22-1-0")).maySearch(descriptor(OWNER, OTHER_GROUP, 0)));
}
