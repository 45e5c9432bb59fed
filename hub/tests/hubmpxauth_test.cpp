#include "hub/hubmpxauth.h"

#include "hub/tests/hubtesthome.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

QByteArray const KEY = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
QString const OPENER_CHALLENGE = QStringLiteral("aaaabbbbccccddddeeeeffff00001111");
QString const ACCEPTOR_CHALLENGE = QStringLiteral("0123456789abcdef0123456789abcdef");

// Computed independently:
// printf 'QuarnHubAccept\naaaabbbbccccddddeeeeffff00001111\n0123456789abcdef0123456789abcdef\nOpenerHost\nAcceptorHost' |
//   openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1e1f
QString const ACCEPTOR_PROOF = QStringLiteral("01b531c1ff8379a407697a8b3c67d90dc7fc0d738cac05c86924ef9abaebd5e8");
// The same with the label QuarnHubConnect.
QString const OPENER_PROOF = QStringLiteral("19a2f05487b5845b5f58c2db8f8a127c9af98d73f0ddddafd9ef5f34f9deb0af");

class HubMpxAuthTest : public HubHomeTest {};

TEST_F(HubMpxAuthTest, ProofsMatchIndependentVectors)
{
    EXPECT_EQ(ACCEPTOR_PROOF, HubMpxAuth::acceptorProof(KEY, OPENER_CHALLENGE, ACCEPTOR_CHALLENGE,
                                                        QStringLiteral("OpenerHost"), QStringLiteral("AcceptorHost")));
    EXPECT_EQ(OPENER_PROOF, HubMpxAuth::openerProof(KEY, OPENER_CHALLENGE, ACCEPTOR_CHALLENGE,
                                                    QStringLiteral("OpenerHost"), QStringLiteral("AcceptorHost")));
}

TEST_F(HubMpxAuthTest, LinkKeyIsDerivedFromTheSuiteKeyUnderItsLabel)
{
    // Computed independently:
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102...1e1f
    //   -kdfopt "info:Quarn hub link key 1" HKDF
    EXPECT_EQ(QByteArray("cab6eec3df1baa6caf8ff36712ae7dd78cc179410813887f7ed54c999571d283"),
              HubMpxAuth::linkKey(KEY).toHex());
    EXPECT_TRUE(HubMpxAuth::linkKey(QByteArray()).isEmpty());
    // Without a key file there is no link key either.
    EXPECT_TRUE(HubMpxAuth::linkKey().isEmpty());
    QFile file(HubMpxAuth::suiteKeyPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(KEY.toHex());
    file.close();
    EXPECT_EQ(HubMpxAuth::linkKey(KEY), HubMpxAuth::linkKey());
    EXPECT_FALSE(HubMpxAuth::linkIdentity().isEmpty());
}

TEST_F(HubMpxAuthTest, AnyChangedInputFailsTheMatch)
{
    QByteArray otherKey = KEY;
    otherKey[0] = '\x01';
    QString const opener = QStringLiteral("OpenerHost");
    QString const acceptor = QStringLiteral("AcceptorHost");
    QString const proofs[] = {
        HubMpxAuth::acceptorProof(otherKey, OPENER_CHALLENGE, ACCEPTOR_CHALLENGE, opener, acceptor),
        HubMpxAuth::acceptorProof(KEY, ACCEPTOR_CHALLENGE, ACCEPTOR_CHALLENGE, opener, acceptor),
        HubMpxAuth::acceptorProof(KEY, OPENER_CHALLENGE, OPENER_CHALLENGE, opener, acceptor),
        HubMpxAuth::acceptorProof(KEY, OPENER_CHALLENGE, ACCEPTOR_CHALLENGE, QStringLiteral("Intruder"), acceptor),
        HubMpxAuth::acceptorProof(KEY, OPENER_CHALLENGE, ACCEPTOR_CHALLENGE, opener, QStringLiteral("Intruder")),
        // The opener's proof is not the acceptor's.
        HubMpxAuth::openerProof(KEY, OPENER_CHALLENGE, ACCEPTOR_CHALLENGE, opener, acceptor),
    };
    for (QString const& proof : proofs) {
        EXPECT_FALSE(proof.isEmpty());
        EXPECT_FALSE(HubMpxAuth::matches(ACCEPTOR_PROOF, proof)) << proof.toStdString();
    }
    EXPECT_TRUE(HubMpxAuth::matches(ACCEPTOR_PROOF, ACCEPTOR_PROOF));
}

TEST_F(HubMpxAuthTest, MatchRefusesEmptyAndShortProofs)
{
    EXPECT_FALSE(HubMpxAuth::matches(QString(), QString()));
    EXPECT_FALSE(HubMpxAuth::matches(ACCEPTOR_PROOF, QString()));
    EXPECT_FALSE(HubMpxAuth::matches(ACCEPTOR_PROOF, ACCEPTOR_PROOF.left(63)));
    EXPECT_TRUE(HubMpxAuth::acceptorProof(QByteArray(), OPENER_CHALLENGE, ACCEPTOR_CHALLENGE, "a", "b").isEmpty());
}

TEST_F(HubMpxAuthTest, ChallengesAreFreshHex)
{
    QString const first = HubMpxAuth::newChallenge();
    QString const second = HubMpxAuth::newChallenge();
    EXPECT_EQ(32, first.size());
    EXPECT_EQ(first, first.toLower());
    EXPECT_NE(first, second);
}

TEST_F(HubMpxAuthTest, KeyIsMadeOnceWithOwnerOnlyMode)
{
    EXPECT_TRUE(HubMpxAuth::suiteKey().isEmpty());
    ASSERT_TRUE(HubMpxAuth::ensureSuiteKey());
    QByteArray const key = HubMpxAuth::suiteKey();
    EXPECT_EQ(32, key.size());
    QFileInfo const info(HubMpxAuth::suiteKeyPath());
    EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser, info.permissions());
    ASSERT_TRUE(HubMpxAuth::ensureSuiteKey());
    EXPECT_EQ(key, HubMpxAuth::suiteKey());
}

TEST_F(HubMpxAuthTest, WrittenKeyIsReadAndMalformedKeyRefused)
{
    QFile file(HubMpxAuth::suiteKeyPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(KEY.toHex() + "\n");
    file.close();
    EXPECT_EQ(KEY, HubMpxAuth::suiteKey());

    QByteArray const malformed[] = {KEY.toHex().toUpper(), KEY.toHex().left(62), KEY.toHex() + "00", "zz" + KEY.toHex().mid(2)};
    for (QByteArray const& text : malformed) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        EXPECT_TRUE(HubMpxAuth::suiteKey().isEmpty()) << text.constData();
        // A damaged key is reported, never replaced by a new one.
        EXPECT_FALSE(HubMpxAuth::ensureSuiteKey());
    }
}

} // namespace
