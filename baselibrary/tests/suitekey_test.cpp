#include "baselibrary/suitekey.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/testhub.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using Quarn::SuiteKey;

namespace {

QByteArray const KEY = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

class SuiteKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    }

    QuarnTest::HubEnvironment mEnvironment;
};

} // namespace

TEST_F(SuiteKeyTest, KeyIsMadeOnceWithOwnerOnlyMode)
{
    EXPECT_TRUE(SuiteKey::key().isEmpty());
    ASSERT_TRUE(SuiteKey::ensure());
    QByteArray const key = SuiteKey::key();
    EXPECT_EQ(32, key.size());
    QFileInfo const info(SuiteKey::path());
    EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser, info.permissions());
    ASSERT_TRUE(SuiteKey::ensure());
    EXPECT_EQ(key, SuiteKey::key());
}

TEST_F(SuiteKeyTest, WrittenKeyIsReadAndMalformedKeyRefused)
{
    QFile file(SuiteKey::path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(KEY.toHex() + "\n");
    file.close();
    EXPECT_EQ(KEY, SuiteKey::key());

    QByteArray const malformed[] = {KEY.toHex().toUpper(), KEY.toHex().left(62), KEY.toHex() + "00",
                                    "zz" + KEY.toHex().mid(2)};
    for (QByteArray const& text : malformed) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        EXPECT_TRUE(SuiteKey::key().isEmpty()) << text.constData();
        // A damaged key is reported, never replaced by a new one.
        EXPECT_FALSE(SuiteKey::ensure());
    }
}

TEST_F(SuiteKeyTest, HmacMatchesAnIndependentVector)
{
    // printf 'The quick brown fox' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1e1f
    EXPECT_EQ(QStringLiteral("6b5bf51fcd874e5f24d00eefaf340cc628d96bc38b1e8655819adf7cec1534db"),
              SuiteKey::hmacSha256(KEY, "The quick brown fox"));
    EXPECT_TRUE(SuiteKey::hmacSha256(QByteArray(), "The quick brown fox").isEmpty());
}

TEST_F(SuiteKeyTest, RandomHexIsFreshAndLowerCase)
{
    QString const first = SuiteKey::randomHex(16);
    EXPECT_EQ(32, first.size());
    EXPECT_EQ(first, first.toLower());
    EXPECT_NE(first, SuiteKey::randomHex(16));
}

TEST_F(SuiteKeyTest, MatchWantsEqualNonEmptyProofs)
{
    QString const proof = SuiteKey::hmacSha256(KEY, "x");
    EXPECT_TRUE(SuiteKey::matches(proof, proof));
    EXPECT_FALSE(SuiteKey::matches(proof, proof.left(63)));
    EXPECT_FALSE(SuiteKey::matches(proof, SuiteKey::hmacSha256(KEY, "y")));
    EXPECT_FALSE(SuiteKey::matches(QString(), QString()));
    EXPECT_FALSE(SuiteKey::matches(proof, QString()));
}
