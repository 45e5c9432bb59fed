/*
 * Checks how an agentless node's secrets are split from its details and joined to them again.
 * Small builders make details with an account inside, separate() moves the secrets to a file of
 * the node's own and leaves a reference to it, and withSecrets() puts them back from that file.
 * The tests read the result through accountOf() and compare it with what went in. The file's path
 * follows from the node's name alone, so the same name has to be used for storing, reading and
 * forgetting.
 */
#include "nodewarden/credentials.h"

#include "wardentest.h"

#include <QFileInfo>

using Quarn::XmlList;

namespace {

// Provider is an ordinary setting next to the account, so the details hold more than what is to be
// moved.
XmlList details(QString const& name, XmlList const& account)
{
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("Provider"), QStringLiteral("nirvanix"), XmlList::eSetModify);
    configuration.set(QStringLiteral("Authorization"), account, XmlList::eSetModify);
    XmlList out = emptyList();
    out.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    out.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    return out;
}

// A missing Configuration or Authorization gives an empty list, so callers see an absent key
// rather than a failure.
XmlList accountOf(XmlList const& details)
{
    XmlList configuration = emptyList();
    details.get(configuration, QStringLiteral("Configuration"));
    XmlList account = emptyList();
    configuration.get(account, QStringLiteral("Authorization"));
    return account;
}

// One entry that stays in the details, Username, and two that must move to the file, Password and
// AppKey.
XmlList account(QString const& password)
{
    XmlList out = emptyList();
    out.set(QStringLiteral("Username"), QStringLiteral("backup"), XmlList::eSetModify);
    out.set(QStringLiteral("Password"), password, XmlList::eSetModify);
    out.set(QStringLiteral("AppKey"), QStringLiteral("key-9"), XmlList::eSetModify);
    return out;
}

class CredentialsTest : public WardenHubTest {};

} // namespace

TEST_F(CredentialsTest, SecretsMoveToAnOwnerOnlyFileAndComeBackFromIt)
{
    XmlList stored;
    ASSERT_TRUE(AgentlessCredentials::separate(QStringLiteral("cloud"), details(QStringLiteral("cloud"),
                                                                                  account(QStringLiteral("pw-1"))),
                                               stored));
    // The positive case gives the negative one below its meaning: holdsSecrets() does recognize
    // the same kind of details before they are separated.
    EXPECT_TRUE(AgentlessCredentials::holdsSecrets(details(QStringLiteral("cloud"), account(QStringLiteral("x")))));
    EXPECT_FALSE(AgentlessCredentials::holdsSecrets(stored));
    XmlList const kept = accountOf(stored);
    EXPECT_EQ(stringsOf(kept, QStringLiteral("Username")), QStringList{QStringLiteral("backup")});
    EXPECT_EQ(stringsOf(kept, QStringLiteral("CredentialsFile")),
              QStringList{AgentlessCredentials::pathFor(QStringLiteral("cloud"))});
    EXPECT_FALSE(stored.toBinary().contains("pw-1"));
    EXPECT_FALSE(stored.toBinary().contains("key-9"));
    QFileInfo const file(AgentlessCredentials::pathFor(QStringLiteral("cloud")));
    // Qt reports the rights of the file's owner and, separately, those of the current user. The
    // process owns the file, so mode 0600 shows up as both pairs of flags. The directory's 0700
    // adds the execute flags, needed to enter it.
    EXPECT_EQ(file.permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFileInfo(AgentlessCredentials::directory()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser);

    XmlList const full = AgentlessCredentials::withSecrets(QStringLiteral("cloud"), stored);
    EXPECT_EQ(stringsOf(accountOf(full), QStringLiteral("Password")), QStringList{QStringLiteral("pw-1")});
    EXPECT_EQ(stringsOf(accountOf(full), QStringLiteral("AppKey")), QStringList{QStringLiteral("key-9")});

    // Stored details again: nothing changes; new secrets replace the old.
    XmlList again;
    // Details that already hold only the reference come back byte for byte the same, so saving a
    // node again does not lose its secrets or alter the stored form.
    ASSERT_TRUE(AgentlessCredentials::separate(QStringLiteral("cloud"), stored, again));
    EXPECT_EQ(again.toBinary(), stored.toBinary());
    // New secrets go to the same file, as the name is the same, and reading back gives pw-2
    // instead of pw-1.
    ASSERT_TRUE(AgentlessCredentials::separate(QStringLiteral("cloud"),
                                               details(QStringLiteral("cloud"), account(QStringLiteral("pw-2"))), again));
    EXPECT_EQ(stringsOf(accountOf(AgentlessCredentials::withSecrets(QStringLiteral("cloud"), again)),
                        QStringLiteral("Password")),
              QStringList{QStringLiteral("pw-2")});

    AgentlessCredentials::forget(QStringLiteral("cloud"));
    EXPECT_FALSE(QFileInfo::exists(AgentlessCredentials::pathFor(QStringLiteral("cloud"))));
}

TEST_F(CredentialsTest, NoNameOrGivenPathReachesOutsideTheDirectory)
{
    QString const odd = QStringLiteral("../../etc/x");
    // absolutePath() is the directory part of the path, so the check fails if "../" or a slash in
    // the name survives as a step to another directory.
    EXPECT_EQ(QFileInfo(AgentlessCredentials::pathFor(odd)).absolutePath(),
              QFileInfo(AgentlessCredentials::directory()).absoluteFilePath());
    // A reference that names another file is replaced by the node's own.
    XmlList forged = emptyList();
    forged.set(QStringLiteral("Username"), QStringLiteral("backup"), XmlList::eSetModify);
    forged.set(QStringLiteral("CredentialsFile"), QStringLiteral("/etc/shadow"), XmlList::eSetModify);
    XmlList stored;
    // These details hold no secret, only a foreign reference, and still the reference is rewritten
    // from the node's name.
    ASSERT_TRUE(AgentlessCredentials::separate(QStringLiteral("share"), details(QStringLiteral("share"), forged), stored));
    EXPECT_EQ(stringsOf(accountOf(stored), QStringLiteral("CredentialsFile")),
              QStringList{AgentlessCredentials::pathFor(QStringLiteral("share"))});
    // Reading back looks only at the node's own file (there is none here).
    XmlList const read = AgentlessCredentials::withSecrets(QStringLiteral("share"), details(QStringLiteral("share"), forged));
    EXPECT_TRUE(accountOf(read).first(QStringLiteral("Password")).isNull());
}
