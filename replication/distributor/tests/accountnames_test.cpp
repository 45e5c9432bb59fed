#include "replication/distributor/accountnames.h"

#include "replication/common/logentry.h"
#include "replication/common/securitydescriptor.h"
#include "replication/common/securitywindows.h"

#include "filtertools/tests/logrecordsamples.h"

#include "platform/accounts.h"

#include "baselibrary/extent.h"

#include <QHostInfo>

#include <gtest/gtest.h>

namespace {

QByteArray userSid(unsigned uid)
{
    return sidToBinary(Quarn::Platform::sidForUser(uid));
}

QByteArray descriptorOf(unsigned uid)
{
    QByteArray descriptor;
    EXPECT_TRUE(SecurityDescriptor::fromOwnership(uid, 0, 0644, {}, descriptor));
    return descriptor;
}

LogBuffer bufferOver(QByteArray const& bytes)
{
    return LogBuffer{static_cast<std::uint32_t>(bytes.size()), 0,
                     bytes.isEmpty() ? nullptr : const_cast<char*>(bytes.constData())};
}

// A packed record of the type, its security and user parts over the given
// bytes (empty: absent), read into an entry.
void makeEntry(LogEntry& entry, std::uint32_t type, QByteArray const& security, QByteArray const& user,
               std::uint32_t exists = 0)
{
    LogRecordSamples::Sample sample(type, 7, 3);
    LogRecord* const view = sample.record();
    switch (type) {
    case ePacketCreateWin:
        view->item.createWin.exists = exists;
        view->item.createWin.security = bufferOver(security);
        view->item.createWin.userSid = bufferOver(user);
        view->item.createWin.ownerName = LogBuffer{};
        view->item.createWin.userName = LogBuffer{};
        break;
    case ePacketSetSecurityWin:
        view->item.setSecurityWin.security = bufferOver(security);
        view->item.setSecurityWin.ownerName = LogBuffer{};
        break;
    case ePacketReOpenWin:
        view->item.reOpenWin.userSid = bufferOver(user);
        view->item.reOpenWin.userName = LogBuffer{};
        break;
    default:
        break;
    }
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
    Quarn::Extent cursor(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(entry.receive(cursor));
}

QByteArray packed(LogEntry const& entry)
{
    Quarn::Extent const body = entry.body();
    return QByteArray(body.data(), static_cast<int>(body.size()));
}

QString text(LogBuffer const& buffer)
{
    return QString::fromUtf8(buffer.data, static_cast<int>(buffer.length));
}

class AccountNamesTest : public ::testing::Test {
protected:
    AccountNames mNames{[this](QByteArray const& sid) {
        ++mLookups;
        Quarn::Platform::SecurityId id;
        int used = 0;
        if (!sidFromBinary(sid.constData(), sid.size(), id, used) || id.mtSubAuthorities.value(1) >= 5000)
            return QString();
        return QStringLiteral("\\\\host\\user%1").arg(id.mtSubAuthorities.value(1));
    }};
    int mLookups = 0;
};

} // namespace

TEST_F(AccountNamesTest, CreateRecordsCarryOwnerAndUserNames)
{
    LogEntry entry;
    makeEntry(entry, ePacketCreateWin, descriptorOf(1001), userSid(1002));
    ASSERT_TRUE(mNames.resolveRecordSids(entry));
    ASSERT_NE(entry.record(), nullptr);
    EXPECT_EQ(text(entry.record()->item.createWin.ownerName), QStringLiteral("\\\\host\\user1001"));
    EXPECT_EQ(text(entry.record()->item.createWin.userName), QStringLiteral("\\\\host\\user1002"));
    EXPECT_EQ(entry.sequence(), 7u);

    // A file that existed before: only the user is named.
    LogEntry existing;
    makeEntry(existing, ePacketCreateWin, descriptorOf(1003), userSid(1002), 1);
    ASSERT_TRUE(mNames.resolveRecordSids(existing));
    EXPECT_EQ(existing.record()->item.createWin.ownerName.length, 0u);
    EXPECT_EQ(text(existing.record()->item.createWin.userName), QStringLiteral("\\\\host\\user1002"));
    EXPECT_EQ(mLookups, 2);  // 1002 came from the cache

    // Neither descriptor nor user: the record's bytes stay as they were.
    LogEntry bare;
    makeEntry(bare, ePacketCreateWin, QByteArray(), QByteArray());
    QByteArray const before = packed(bare);
    EXPECT_FALSE(mNames.resolveRecordSids(bare));
    EXPECT_EQ(packed(bare), before);
}

TEST_F(AccountNamesTest, SecurityAndReopenRecordsAndOtherTypes)
{
    LogEntry security;
    makeEntry(security, ePacketSetSecurityWin, descriptorOf(1001), QByteArray());
    ASSERT_TRUE(mNames.resolveRecordSids(security));
    EXPECT_EQ(text(security.record()->item.setSecurityWin.ownerName), QStringLiteral("\\\\host\\user1001"));

    LogEntry reopen;
    makeEntry(reopen, ePacketReOpenWin, QByteArray(), userSid(1001));
    ASSERT_TRUE(mNames.resolveRecordSids(reopen));
    EXPECT_EQ(text(reopen.record()->item.reOpenWin.userName), QStringLiteral("\\\\host\\user1001"));
    EXPECT_EQ(mLookups, 1);

    // A descriptor that names no owner leaves the owner's name alone.
    LogEntry broken;
    makeEntry(broken, ePacketSetSecurityWin, QByteArray(24, '\0'), QByteArray());
    EXPECT_FALSE(mNames.resolveRecordSids(broken));

    LogEntry write;
    makeEntry(write, ePacketWritePathWin, QByteArray(), QByteArray());
    QByteArray const before = packed(write);
    EXPECT_FALSE(mNames.resolveRecordSids(write));
    EXPECT_EQ(packed(write), before);
}

TEST_F(AccountNamesTest, AnUnmappedIdentifierIsCachedWithAnEmptyName)
{
    for (int round = 0; round < 2; ++round) {
        LogEntry entry;
        makeEntry(entry, ePacketReOpenWin, QByteArray(), userSid(7000));
        ASSERT_TRUE(mNames.resolveRecordSids(entry));
        EXPECT_EQ(entry.record()->item.reOpenWin.userName.length, 0u);
    }
    EXPECT_EQ(mLookups, 1);
}

TEST(AccountNamesLookup, LocalAccountsReadAsHostAndName)
{
    QString const host = QHostInfo::localHostName().section(QLatin1Char('.'), 0, 0);
    EXPECT_EQ(AccountNames::sidToName(userSid(0)), QStringLiteral("\\\\%1\\root").arg(host));
    EXPECT_TRUE(AccountNames::sidToName(userSid(3999999)).isEmpty());
    EXPECT_TRUE(AccountNames::sidToName(QByteArray("\x07\x01", 2)).isEmpty());

    QByteArray owner;
    QByteArray const descriptor = descriptorOf(42);
    ASSERT_TRUE(SecurityDescriptor::ownerOf(descriptor.constData(), static_cast<std::uint32_t>(descriptor.size()), owner));
    EXPECT_EQ(owner, userSid(42));
    EXPECT_FALSE(SecurityDescriptor::ownerOf(descriptor.constData(), 22, owner));
    EXPECT_TRUE(owner.isEmpty());
}
