#include "baselibrary/activedirectorysearch.h"
#include "baselibrary/remotefilesystem.h"

#include <gtest/gtest.h>

using Quarn::ActiveDirectorySearch;
using Quarn::RemoteFileSystem::UncDomain;
using Quarn::RemoteFileSystem::UncServer;

TEST(UncServer, NamesAreCheckedAsHostNames)
{
    struct Case {
        char const* name;
        bool valid;
    } const cases[] = {
        {"fileserver", true},    {"files-01.example.com", true}, {"file server", false},
        {"file*server", false},  {"file_server", false},          {"", false},
        {"-fileserver", false},  {"a..b", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(UncServer(c.name).isValid(), c.valid) << c.name;
}

TEST(UncDomain, DomainsCannotBeConfirmed)
{
    EXPECT_FALSE(UncDomain("CORP").isValid());
    EXPECT_FALSE(UncDomain("bad domain").isValid());
}

TEST(UncServer, LogonIsNeverReportedUnchecked)
{
    UncServer server("fileserver");
    EXPECT_TRUE(server.lastError().isEmpty());
    EXPECT_FALSE(server.canLogon("alice", "secret"));
    EXPECT_EQ(server.lastError(), "not supported on this platform");
    EXPECT_FALSE(server.logon("alice", "secret"));
    EXPECT_EQ(server.lastError(), "not supported on this platform");
    UncDomain domain("CORP");
    EXPECT_FALSE(domain.canLogon("alice", "secret"));
    EXPECT_FALSE(domain.logon("alice", "secret"));
    EXPECT_EQ(domain.lastError(), "not supported on this platform");
    // The thread already acts as itself.
    EXPECT_TRUE(server.logoff());
}

TEST(UncServer, SharesCannotBeListedAndTheListStays)
{
    UncServer server("fileserver");
    QStringList shares{"kept"};
    EXPECT_FALSE(server.getShares(shares));
    EXPECT_EQ(shares, QStringList{"kept"});
    EXPECT_EQ(server.lastError(), "not supported on this platform");
}

TEST(UncServer, CopiesKeepTheName)
{
    UncServer server("fileserver");
    UncServer copy(server);
    EXPECT_EQ(copy.name(), "fileserver");
    UncServer other("other");
    other = server;
    EXPECT_EQ(other.name(), "fileserver");
}

TEST(ActiveDirectorySearch, NoDirectoryIsAvailable)
{
    ActiveDirectorySearch search("LDAP://");
    EXPECT_FALSE(search.isValid());
    EXPECT_FALSE(bool(search));
    EXPECT_EQ(search.searchBase(), "LDAP://");
    search.setSearchFilter("(objectClass=user)");
    search.defineSearchAttribute("cn");
    search.defineSearchAttribute(QStringList{"objectGUID", "cn"});
    EXPECT_EQ(search.searchAttributes(), (QStringList{"cn", "objectGUID", "cn"}));
    EXPECT_FALSE(search.executeSearch());
    EXPECT_FALSE(search.getRow());
    QString text = "x";
    unsigned number = 1;
    bool flag = true;
    EXPECT_FALSE(search.getColumn("cn", text));
    EXPECT_FALSE(search.getColumn("cn", number));
    EXPECT_FALSE(search.getColumn("cn", flag));

    ActiveDirectorySearch empty{QString()};
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(empty.searchBase().isEmpty());

    QString base = "LDAP://DC=example,DC=com";
    search.appendDefaultNamingContext(base);
    EXPECT_EQ(base, "LDAP://DC=example,DC=com");
}

TEST(ActiveDirectorySearch, PreferencesByNumber)
{
    ActiveDirectorySearch search("LDAP://");
    struct Case {
        unsigned preference;
        bool stored;
    } const cases[] = {
        {0, true},  {1, false}, {2, false},  {3, false},  {4, true},  {5, false}, {6, true},
        {7, true},  {8, true},  {9, true},   {10, false}, {11, true}, {12, false}, {13, true},
        {14, false}, {15, false}, {16, true}, {17, true}, {18, true}, {19, false}, {1000, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(search.setSearchPreference(c.preference, 5), c.stored) << c.preference;
    auto const& stored = search.searchPreferences();
    EXPECT_FALSE(stored.contains(ActiveDirectorySearch::eSearchPrefSizeLimit));
    EXPECT_EQ(stored.value(ActiveDirectorySearch::eSearchPrefPageSize).first, QVariant(5));
    EXPECT_EQ(stored.value(ActiveDirectorySearch::eSearchPrefPageSize).second, ActiveDirectorySearch::eKindInteger);
    EXPECT_EQ(stored.value(ActiveDirectorySearch::eSearchPrefAsynchronous).first, QVariant(true));
    EXPECT_EQ(stored.value(ActiveDirectorySearch::eSearchPrefAsynchronous).second, ActiveDirectorySearch::eKindBoolean);

    // Storing again replaces the value.
    EXPECT_TRUE(search.setSearchPreference(ActiveDirectorySearch::eSearchPrefPageSize, 1000));
    EXPECT_EQ(search.searchPreferences().value(ActiveDirectorySearch::eSearchPrefPageSize).first, QVariant(1000));
    EXPECT_EQ(search.searchPreferences().size(), 11);
}
