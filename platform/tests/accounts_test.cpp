/*
 * Checks how users, groups and a few built-in accounts map to security identifiers and back: the
 * text form, lookup by name, lookup by identifier, and the groups of the running process. The
 * lookups go to the account database of the machine, so root must exist there both as a user and
 * as a group. The effective group of the process needs an entry too. Results and errno values come
 * back through reference arguments, which the tests reuse from one call to the next.
 */
#include "platform/accounts.h"
#include "platform/systemapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

using namespace Quarn::Platform;

TEST(Accounts, IdentifierTextRoundTrips)
{
    // Each text must parse to the identifier beside it. "S-1-5" shows that an identifier may have
    // no sub-authorities, and the hexadecimal authority 0x0000FFFFFFFF reads as 4294967295 with
    // its leading zeros ignored.
    struct Case {
        char const* text;
        SecurityId sid;
    } const cases[] = {
        {"S-1-22-1-0", sidForUser(0)},
        {"S-1-22-2-4294967294", sidForGroup(4294967294u)},
        {"S-1-1-0", sidEveryone()},
        {"S-1-5-18", sidLocalSystem()},
        {"S-1-5-32-544", sidAdministrators()},
        {"S-1-5-21-1-2-3-500", SecurityId{1, 5, {21, 1, 2, 3, 500}}},
        {"S-1-5", SecurityId{1, 5, {}}},
        {"S-1-0x0000FFFFFFFF-7", SecurityId{1, 0xFFFFFFFFull, {7}}},
        {"S-1-0x123456789ABC-1", SecurityId{1, 0x123456789ABCull, {1}}},
    };
    for (Case const& c : cases) {
        SecurityId parsed;
        ASSERT_TRUE(sidFromText(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.sid) << c.text;
        EXPECT_TRUE(sidIsValid(parsed)) << c.text;
    }
    // Writing picks one form for the authority: 0x123456789ABC needs more than 32 bits and stays
    // hexadecimal, while 0xFFFFFFFF comes out as 4294967295. A text read in the other form
    // therefore does not come back letter for letter.
    EXPECT_EQ(sidToText(SecurityId{1, 0x123456789ABCull, {1}}), "S-1-0x123456789ABC-1");
    EXPECT_EQ(sidToText(SecurityId{1, 0xFFFFFFFFull, {7}}), "S-1-4294967295-7");
    EXPECT_EQ(sidToText(sidAdministrators()), "S-1-5-32-544");
    EXPECT_EQ(sidToText(sidForUser(1000)), "S-1-22-1-1000");
}

TEST(Accounts, MalformedIdentifierTextIsRefused)
{
    // Fifteen sub-authorities are the most that fit, so the text with sixteen must fail by its
    // count alone.
    QString const sixteen = QStringLiteral("S-1-5") + QStringLiteral("-1").repeated(16);
    QString const fifteen = QStringLiteral("S-1-5") + QStringLiteral("-1").repeated(15);
    // Several entries sit one past a limit: 4294967296 is 2^32 for a sub-authority, 256 does not
    // fit a one-byte revision, and 0x1000000000000 is 2^48 for the authority. Hexadecimal is
    // refused in a sub-authority, and so are the blank and the plus sign that lenient number
    // parsers accept.
    char const* const bad[] = {"", "S", "S-1", "X-1-5", "S-1-5-", "S-1--5", "S-1-5-x", "S-1-5-4294967296",
                               "S-256-5", "S-1-0x1000000000000", "S-1-5-0x10", "S-1-5- 1", "S-1-5-+1", "Administrators"};
    SecurityId sid;
    for (char const* text : bad)
        EXPECT_FALSE(sidFromText(text, sid)) << text;
    EXPECT_FALSE(sidFromText(sixteen, sid));
    ASSERT_TRUE(sidFromText(fifteen, sid));
    EXPECT_EQ(sid.mtSubAuthorities.size(), 15);

    // A revision other than 1 reads, but is not a valid identifier.
    ASSERT_TRUE(sidFromText("S-2-5-18", sid));
    EXPECT_FALSE(sidIsValid(sid));
}

TEST(Accounts, NamesLookUpThroughNss)
{
    SecurityId sid;
    unsigned error = 0;
    // Root is both a user and a group, and a bare name must give the user. The prefixes below pick
    // one of the two explicitly.
    ASSERT_TRUE(lookupAccountName("", "root", sid, error));
    EXPECT_EQ(sid, sidForUser(0));
    ASSERT_TRUE(lookupAccountName("", "Unix Group\\root", sid, error));
    EXPECT_EQ(sid, sidForGroup(0));
    ASSERT_TRUE(lookupAccountName("", "Unix User\\root", sid, error));
    EXPECT_EQ(sid, sidForUser(0));
    ASSERT_TRUE(lookupAccountName(hostName(), hostName() + "\\root", sid, error));
    EXPECT_EQ(sid, sidForUser(0));

    // The entry lies in static storage that a later group lookup may overwrite, so its name is
    // copied into a QString before the lookup starts.
    group const* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(lookupAccountName("", QStringLiteral("Unix Group\\") + QString::fromUtf8(own->gr_name), sid, error));
    EXPECT_EQ(sid, sidForGroup(getegid()));
}

TEST(Accounts, WellKnownNamesIgnoreCase)
{
    // A leading backslash means an empty domain, which must find the same account as the bare
    // name.
    struct Case {
        char const* name;
        SecurityId sid;
    } const cases[] = {
        {"Everyone", sidEveryone()},
        {"\\everyone", sidEveryone()},
        {"Administrators", sidAdministrators()},
        {"BUILTIN\\administrators", sidAdministrators()},
        {"system", sidLocalSystem()},
        {"NT AUTHORITY\\SYSTEM", sidLocalSystem()},
    };
    for (Case const& c : cases) {
        SecurityId sid;
        unsigned error = 0;
        ASSERT_TRUE(lookupAccountName("", c.name, sid, error)) << c.name;
        EXPECT_EQ(sid, c.sid) << c.name;
    }
}

TEST(Accounts, UnknownNamesAndOtherSystemsFail)
{
    SecurityId sid;
    unsigned error = 0;
    EXPECT_FALSE(lookupAccountName("", "no-such-account-quarn", sid, error));
    EXPECT_EQ(error, unsigned(ENOENT));
    EXPECT_FALSE(lookupAccountName("", "", sid, error));
    // Root exists as a bare name, so this lookup and the next can fail only because of the domain.
    EXPECT_FALSE(lookupAccountName("", "BUILTIN\\root", sid, error));
    EXPECT_FALSE(lookupAccountName("", "SOMEDOMAIN\\root", sid, error));
    // The length is passed explicitly to keep the NUL inside the name; without it the string would
    // end after "ro".
    EXPECT_FALSE(lookupAccountName("", QString::fromUtf8("ro\0ot", 5), sid, error));
    // Cleared so that the value checked below must come from the next call.
    error = 0;
    EXPECT_FALSE(lookupAccountName("FILESERVER-NOT-HERE", "alice", sid, error));
    EXPECT_EQ(error, unsigned(ENOTSUP));
}

TEST(Accounts, IdentifiersLookUpToNames)
{
    // The domain reported for users is the host name up to its first dot: "box.lan" gives "box".
    QString const domain = hostName().section('.', 0, 0);
    QString foundDomain, account;
    unsigned error = 0;
    ASSERT_TRUE(lookupAccountSid(sidForUser(0), foundDomain, account, error));
    EXPECT_EQ(foundDomain, domain);
    EXPECT_EQ(account, "root");
    ASSERT_TRUE(lookupAccountSid(sidForGroup(getegid()), foundDomain, account, error));
    EXPECT_EQ(account, QString::fromUtf8(getgrgid(getegid())->gr_name));
    ASSERT_TRUE(lookupAccountSid(sidAdministrators(), foundDomain, account, error));
    EXPECT_EQ(foundDomain, "BUILTIN");
    EXPECT_EQ(account, "Administrators");
    ASSERT_TRUE(lookupAccountSid(sidLocalSystem(), foundDomain, account, error));
    EXPECT_EQ(foundDomain, "NT AUTHORITY");
    EXPECT_EQ(account, "SYSTEM");
    ASSERT_TRUE(lookupAccountSid(sidEveryone(), foundDomain, account, error));
    EXPECT_EQ(foundDomain, "");
    EXPECT_EQ(account, "Everyone");

    EXPECT_FALSE(lookupAccountSid(SecurityId{1, 5, {21, 1, 2, 3, 500}}, foundDomain, account, error));
    EXPECT_EQ(error, unsigned(ENOENT));
    // This is S-1-22-1-0-0, the identifier of user 0 with one sub-authority more, and it must not
    // be taken for root.
    EXPECT_FALSE(lookupAccountSid(SecurityId{1, 22, {1, 0, 0}}, foundDomain, account, error));
}

TEST(Accounts, ProcessGroups)
{
    bool member = false;
    unsigned error = 0;
    // POSIX leaves open whether getgroups() lists the effective group, but membership has to be
    // reported for it either way.
    ASSERT_TRUE(processHasGroup(getegid(), member, error));
    EXPECT_TRUE(member);
    EXPECT_EQ(effectiveUserId(), unsigned(geteuid()));

    // Starts at 1 so that the 0 expected for root must have been written by the call.
    unsigned gid = 1;
    ASSERT_TRUE(groupIdByName("root", gid, error));
    EXPECT_EQ(gid, 0u);
    EXPECT_FALSE(groupIdByName("no-such-group-quarn", gid, error));
    EXPECT_EQ(error, unsigned(ENOENT));
}
