/*
 * Checks the translation between account names and SID strings in both directions, using the
 * accounts of the machine the tests run on. A uid becomes the last part of S-1-22-1-, a gid that
 * of S-1-22-2-, and names come back prefixed with two backslashes and a domain. Failed lookups
 * give S-0 for an identifier and an empty text for a name. The running process needs entries for
 * its effective user and group.
 */
#include "baselibrary/userids.h"
#include "platform/systemapi.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

using Quarn::UserIds;

namespace {

// Cuts the host name at its first dot: alpha.lan gives alpha, and a name without a dot stays
// whole.
QString localDomain()
{
    return Quarn::Platform::hostName().section('.', 0, 0);
}

} // namespace

TEST(UserIds, RootRoundTripsThroughItsIdentifier)
{
    UserIds ids;
    EXPECT_EQ(ids.getUserId("root"), "S-1-22-1-0");
    QString const name = ids.getUserName("S-1-22-1-0");
    EXPECT_EQ(name, "\\\\" + localDomain() + "\\root");
    // The name as answered looks up again, on this machine named as a server.
    EXPECT_EQ(ids.getUserId(name), "S-1-22-1-0");
}

TEST(UserIds, CurrentUserRoundTrips)
{
    passwd const* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    // getpwuid returns storage that a later account lookup may overwrite, so the name is copied
    // before UserIds is used.
    QString const user = QString::fromUtf8(self->pw_name);
    QString const sid = QStringLiteral("S-1-22-1-%1").arg(geteuid());
    UserIds ids;
    EXPECT_EQ(ids.getUserId(user), sid);
    EXPECT_EQ(ids.getUserName(sid), "\\\\" + localDomain() + "\\" + user);
}

TEST(UserIds, GroupsAndWellKnownIdentifiers)
{
    group const* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    QString const sid = QStringLiteral("S-1-22-2-%1").arg(getegid());
    UserIds ids;
    EXPECT_EQ(ids.getGroupName(sid), "\\\\" + localDomain() + "\\" + QString::fromUtf8(own->gr_name));
    EXPECT_EQ(ids.getGroupId("Unix Group\\" + QString::fromUtf8(own->gr_name)), sid);

    EXPECT_EQ(ids.getGroupId("Administrators"), "S-1-5-32-544");
    EXPECT_EQ(ids.getGroupName("S-1-5-32-544"), "\\\\BUILTIN\\Administrators");
    EXPECT_EQ(ids.getUserName("S-1-5-18"), "\\\\NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(ids.getGroupId("Everyone"), "S-1-1-0");
    // Everyone has an empty domain, so the two leading backslashes and the separator stand
    // together as three.
    EXPECT_EQ(ids.getGroupName("S-1-1-0"), "\\\\\\Everyone");
}

TEST(UserIds, EmptyAndUnknownNames)
{
    UserIds ids;
    EXPECT_EQ(UserIds::nullUserId(), "S-0");
    EXPECT_EQ(ids.getUserId(""), "S-0");
    EXPECT_EQ(ids.getGroupId(""), "S-0");
    EXPECT_EQ(ids.getUserName(""), "");
    EXPECT_EQ(ids.getGroupName(""), "");

    EXPECT_EQ(ids.getUserId("no-such-account-quarn"), "S-0");
    // The repeat checks that a second lookup of a failed name answers like the first.
    EXPECT_EQ(ids.getUserId("no-such-account-quarn"), "S-0");
    EXPECT_EQ(ids.getGroupId("no-such-account-quarn"), "S-0");
    // The number still fits 32 bits, so this is a well-formed identifier that should have no
    // account.
    EXPECT_EQ(ids.getUserName("S-1-22-1-4294967290"), "");
    EXPECT_EQ(ids.getUserName("S-1-5-21-1-2-3-500"), "");
}

TEST(UserIds, ServerNamesAreSplitOff)
{
    UserIds ids;
    // Another machine cannot be asked.
    EXPECT_EQ(ids.getUserId("\\\\FILESERVER\\alice"), "S-0");
    // root exists locally, so S-0 shows that a foreign server part is not simply dropped.
    EXPECT_EQ(ids.getUserId("\\\\FILESERVER\\root"), "S-0");
    // A server with no account names nothing.
    EXPECT_EQ(ids.getUserId("\\\\" + Quarn::Platform::hostName()), "S-0");
    EXPECT_EQ(ids.getUserId("\\\\" + Quarn::Platform::hostName() + "\\"), "S-0");
    EXPECT_EQ(ids.getUserId("\\\\\\root"), "S-0");
    // This machine, named in any letter case, is asked locally.
    EXPECT_EQ(ids.getUserId("\\\\" + Quarn::Platform::hostName().toUpper() + "\\root"), "S-1-22-1-0");
    EXPECT_EQ(ids.getUserId(localDomain() + "\\root"), "S-1-22-1-0");
}

TEST(UserIds, TextsThatAreNotIdentifiersGiveNoName)
{
    UserIds ids;
    // In turn: a plain name, too few parts, a part that is no number, another revision, and
    // 4294967296, which is 2^32 and one too large for 32 bits.
    for (char const* text : {"root", "S-1", "S-1-22-1-x", "S-2-22-1-0", "S-1-5-4294967296"})
        EXPECT_EQ(ids.getUserName(text), "") << text;
}

TEST(UserIds, CopiesKeepTheCaches)
{
    UserIds ids;
    EXPECT_EQ(ids.getUserId("root"), "S-1-22-1-0");
    UserIds copy(ids);
    EXPECT_EQ(copy.getUserId("root"), "S-1-22-1-0");
    UserIds assigned;
    assigned = copy;
    EXPECT_EQ(assigned.getUserName("S-1-22-1-0"), ids.getUserName("S-1-22-1-0"));
}
