/*
 * Checks small value classes through their public results: how MachineName splits a text, how
 * HashedString hashes and compares, what DataSize holds, and how Sha1 digests data. The Sha1 tests
 * share digestOf, which finishes the digest of the object it is given.
 */
#include "baselibrary/datasize.h"
#include "baselibrary/hashedstring.h"
#include "baselibrary/machinename.h"
#include "baselibrary/sha1.h"

#include <gtest/gtest.h>

using Quarn::HashedString;
using Quarn::MachineName;

// A text without the sign serves as node name and id alike, while a sign at either end leaves that
// side empty.
TEST(MachineName, SplitsAtTheFirstAtSign)
{
    struct Case {
        char const* full;
        char const* node;
        char const* id;
    } const cases[] = {
        {"alpha@1234", "alpha", "1234"},
        {"alpha@12@34", "alpha", "12@34"},
        {"plain", "plain", "plain"},
        {"@id", "", "id"},
        {"node@", "node", ""},
    };
    for (Case const& c : cases) {
        MachineName name(QString::fromUtf8(c.full));
        EXPECT_EQ(name.nodeName(), QString::fromUtf8(c.node)) << c.full;
        EXPECT_EQ(name.machineId(), QString::fromUtf8(c.id)) << c.full;
        EXPECT_EQ(name.fullName(), QString::fromUtf8(c.full));
    }
}

TEST(MachineName, CaseMattersAndHashesMatchHashedString)
{
    MachineName lower(QStringLiteral("alpha@x")), upper(QStringLiteral("ALPHA@x"));
    EXPECT_NE(lower, upper);
    // Unequal values may share a hash in general; this holds for these two texts.
    EXPECT_NE(qHash(lower), qHash(upper));
    EXPECT_EQ(qHash(lower), qHash(HashedString(QStringLiteral("alpha@x"))));
    EXPECT_EQ(lower.toUtf8(), QByteArray("alpha@x"));
}

TEST(HashedString, EmptyDefaultAndClear)
{
    HashedString a, b(QString(""));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), 0u);
    EXPECT_EQ(b.hash(), 0u);
    HashedString c(QStringLiteral("abc"));
    // A literal value fails as soon as the hash starts to depend on a seed that changes between
    // runs.
    EXPECT_EQ(c.hash(), 0x6783u);
    HashedString d = c;
    EXPECT_EQ(d.hash(), c.hash());
    d.clear();
    EXPECT_TRUE(d.isEmpty());
    EXPECT_EQ(d.hash(), 0u);
    EXPECT_LT(HashedString(QStringLiteral("a")), HashedString(QStringLiteral("b")));
    EXPECT_GT(HashedString(QStringLiteral("b")).compare(HashedString(QStringLiteral("a"))), 0);
}

TEST(DataSize, HoldsCountAndPrefix)
{
    Quarn::DataSize size(1500, eSizePrefixKilo);
    // The count is kept as given, not multiplied by the prefix.
    EXPECT_EQ(size.size(), 1500u);
    EXPECT_EQ(size.prefix(), 3);
}

namespace {
// Takes a non-const reference because asking for the result changes the object: data added later
// no longer counts until reset().
QString digestOf(Quarn::Sha1& sha)
{
    return sha.result().hexDump();
}
} // namespace

TEST(Sha1, KnownVectors)
{
    Quarn::Sha1 empty;
    EXPECT_EQ(digestOf(empty), QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));

    Quarn::Sha1 whole, parts;
    whole.addData("abc", 3);
    parts.addData("a", 1);
    // Mixes in the Extent overload; where the input is cut must not affect the digest.
    parts.addData(Quarn::Extent("b", 1));
    parts.addData("c", 1);
    EXPECT_EQ(digestOf(whole), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(digestOf(parts), digestOf(whole));

    Quarn::Sha1 longer;
    // These 56 bytes plus one padding byte and the 8-byte length make 65, so the padding spills
    // into a second 64-byte block.
    QByteArray text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    longer.addData(text.constData(), static_cast<unsigned>(text.size()));
    EXPECT_EQ(digestOf(longer), QStringLiteral("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));
}

TEST(Sha1, FinishedDigestIsStableUntilReset)
{
    Quarn::Sha1 sha;
    sha.addData("abc", 3);
    QString first = digestOf(sha);
    sha.addData("more", 4);
    EXPECT_EQ(digestOf(sha), first);
    sha.reset();
    sha.addData("abc", 3);
    EXPECT_EQ(digestOf(sha), first);
}

TEST(Sha1, CopyContinuesIndependently)
{
    Quarn::Sha1 sha;
    sha.addData("ab", 2);
    // Copied in the middle of the input, so the state after "ab" must be carried over and then
    // advance separately in both objects.
    Quarn::Sha1 copy(sha);
    sha.addData("c", 1);
    copy.addData("c", 1);
    EXPECT_EQ(digestOf(copy), digestOf(sha));
    Quarn::Sha1 assigned;
    assigned = copy;
    EXPECT_EQ(digestOf(assigned), digestOf(sha));
}
