/*
 * Tests PostProof, which signs a message body with a shared key so that the receiver can check its
 * sender, destination, age and content and refuse a repeat. sign adds a proof item to the body,
 * and check compares that proof with the values the receiver expects. Most bodies pass through
 * their binary form in between, as they would on the way to another machine. A checker gets its
 * clock as a function, so the tests set the time instead of waiting, and it remembers accepted
 * nonces in memory and, if given a path, in a file.
 */
#include "nodewarden/postproof.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using Quarn::XmlList;

namespace {

QByteArray const KEY = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// As long as KEY, so a mismatch comes from the bytes and not from the length.
QByteArray const OTHER_KEY = QByteArray(32, '\x55');
// Well-formed hex text; check reports a nonce such as "short" as a missing proof.
QString const NONCE = QStringLiteral("00112233445566778899aabbccddeeff");
QString const PROBE = QStringLiteral("HubMpxProbePost");
QString const MASTER = QStringLiteral("master@0001");
QString const NODE = QStringLiteral("node@0002");
// A fixed time in seconds, so that the edges of the window can be hit exactly.
qint64 const NOW = 1700000000;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// Mixes a nested list, a text, a flag and a number, so the signature has to cover different item
// types. Count is unsigned on purpose: one case below replaces it with a signed 7.
XmlList probeBody()
{
    XmlList details = emptyList();
    details.set(QStringLiteral("Address"), QStringLiteral("127.0.0.1 40001"), XmlList::eSetCreate);
    XmlList body = emptyList();
    body.set(QStringLiteral("Destination Details"), details, XmlList::eSetModify);
    body.set(QStringLiteral("ProbeMasterName"), MASTER, XmlList::eSetModify);
    body.set(QStringLiteral("ProbeAuthState"), true, XmlList::eSetModify);
    body.set(QStringLiteral("Count"), 7u, XmlList::eSetModify);
    return body;
}

// The body as the far side reads it: through the list's binary form.
XmlList carried(XmlList const& body)
{
    XmlList out;
    // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(out.fromBinary(body.toBinary()));
    return out;
}

// Signs first and carries afterwards, so check works on a body, proof included, that was rebuilt
// from bytes.
XmlList signedProbe(qint64 time = NOW, QString const& nonce = NONCE, QByteArray const& key = KEY)
{
    XmlList body = probeBody();
    EXPECT_TRUE(PostProof::sign(body, PROBE, MASTER, NODE, key, time, nonce));
    return carried(body);
}

} // namespace

// Pins the exact byte layout. Signer and checker must build the same bytes, so any change to it
// makes machines with the old and the new layout refuse each other's posts.
TEST(PostProofTest, SignedBytesAreLengthPrefixedFieldsAndTheCanonicalBody)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("A"), QStringLiteral("x"), XmlList::eSetModify);
    body.set(QStringLiteral("B"), true, XmlList::eSetModify);
    // Each field has an eight-byte length before it, so "ab" and "c" cannot give the same bytes as
    // "a" and "bc". The time goes in as decimal text, two bytes for 12. In the body, A takes 1 + 8
    // + 1 + 8 + 1 = 19 bytes and B, whose flag has no length, takes 1 + 8 + 1 + 1 = 11: together
    // 30, or hex 1e.
    QByteArray const expected = QByteArray("QuarnPostProof") +
                                QByteArray::fromHex("0000000000000001") + "P" +   // name
                                QByteArray::fromHex("0000000000000001") + "s" +   // sender
                                QByteArray::fromHex("0000000000000001") + "d" +   // destination
                                QByteArray::fromHex("0000000000000002") + "12" +  // time
                                QByteArray::fromHex("0000000000000001") + "n" +   // nonce
                                QByteArray::fromHex("000000000000001e") +         // body: 30 bytes
                                QByteArray::fromHex("02" "0000000000000001") + "A" +
                                QByteArray::fromHex("0000000000000001") + "x" +
                                QByteArray::fromHex("07" "0000000000000001") + "B" + QByteArray::fromHex("01");
    // Compared as hex, so that a failure prints readable text in spite of the zero bytes.
    EXPECT_EQ(PostProof::signedBytes(QStringLiteral("P"), QStringLiteral("s"), QStringLiteral("d"), 12,
                                     QStringLiteral("n"), body)
                  .toHex()
                  .toStdString(),
              expected.toHex().toStdString());
}

TEST(PostProofTest, ProofHoldsAnHmacThatMatchesAnIndependentComputation)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("A"), QStringLiteral("x"), XmlList::eSetModify);
    // Uses the same fields and body as the layout test, so the HMAC runs over the bytes spelled
    // out there.
    ASSERT_TRUE(PostProof::sign(body, QStringLiteral("P"), QStringLiteral("s"), QStringLiteral("d"), KEY, 12,
                                QStringLiteral("n")));
    XmlList proof = emptyList();
    ASSERT_TRUE(body.get(proof, PostProof::ITEM));
    QString hmac;
    ASSERT_TRUE(proof.get(hmac, QStringLiteral("Hmac")));
    // python3: hmac.new(KEY, signedBytes, hashlib.sha256).hexdigest()
    EXPECT_EQ(hmac, QStringLiteral("aea8a8ffea712fe2d34ed4d8a8f092e1823843b4869ec97378710eadbd093387"));
    long long time = 0;
    EXPECT_TRUE(proof.get(time, QStringLiteral("Time")));
    EXPECT_EQ(time, 12);
}

TEST(PostProofTest, GenuinePostIsAcceptedOnceAfterTheTrip)
{
    // Ten seconds after signing, which is still inside the window.
    PostProof checker([] { return NOW + 10; });
    XmlList const body = signedProbe();
    // Acceptance records the nonce, so the order matters: the same body is valid first and
    // replayed next. All these checks must share one checker.
    EXPECT_EQ(checker.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofValid);
    EXPECT_EQ(checker.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofReplayed);
    // Another nonce is another post.
    EXPECT_EQ(checker.check(PROBE, signedProbe(NOW, QStringLiteral("ffeeddccbbaa99887766554433221100")), MASTER,
                            {NODE}, KEY),
              PostProof::eProofValid);
    // Takes the body alone and no key, so the name is only a claim until check has accepted the
    // post.
    EXPECT_EQ(PostProof::claimedSender(body), MASTER);
}

TEST(PostProofTest, AnyChangeOrWrongContextIsRefused)
{
    struct Case {
        char const* what;
        std::function<XmlList()> body;
        QString name;
        QString sender;
        // Names the receiver answers to; an empty list accepts any destination.
        QStringList destinations;
        qint64 now;
        PostProof::ResultE expected;
    };
    // Alters the body after it was signed, so the proof still belongs to the old content.
    auto const changed = [](std::function<void(XmlList&)> const& change) {
        // Captures a copy, because the returned function outlives the argument that the reference
        // is bound to.
        return [change] {
            XmlList body = signedProbe();
            change(body);
            return carried(body);
        };
    };
    // Every row but the first, the empty destination list and the window edge must be refused. A
    // post exactly WINDOW_SECONDS old still passes and one second more is stale; one dated too far
    // ahead is stale as well.
    Case const cases[] = {
        {"genuine", [] { return signedProbe(); }, PROBE, MASTER, {NODE}, NOW, PostProof::eProofValid},
        {"any destination", [] { return signedProbe(); }, PROBE, MASTER, {}, NOW, PostProof::eProofValid},
        {"no proof", [] { return carried(probeBody()); }, PROBE, MASTER, {NODE}, NOW, PostProof::eProofMissing},
        {"another suite key", [] { return signedProbe(NOW, NONCE, OTHER_KEY); }, PROBE, MASTER, {NODE}, NOW,
         PostProof::eProofMismatch},
        {"another message", [] { return signedProbe(); }, QStringLiteral("HubMpxInstallPost"), MASTER, {NODE}, NOW,
         PostProof::eProofMismatch},
        {"a changed item",
         changed([](XmlList& body) { body.set(QStringLiteral("ProbeAuthState"), false, XmlList::eSetModify); }), PROBE,
         MASTER, {NODE}, NOW, PostProof::eProofMismatch},
        {"an added item",
         changed([](XmlList& body) { body.set(QStringLiteral("ProbeNewProfile"), emptyList(), XmlList::eSetCreate); }),
         PROBE, MASTER, {NODE}, NOW, PostProof::eProofMismatch},
        {"a number of another type",
         changed([](XmlList& body) {
             // The value stays 7 but its type turns from unsigned to signed. The type is part of
             // the signed bytes, so the proof no longer matches.
             body.remove(QStringLiteral("Count"));
             body.set(QStringLiteral("Count"), 7, XmlList::eSetModify);
         }),
         PROBE, MASTER, {NODE}, NOW, PostProof::eProofMismatch},
        {"a claimed sender the proof does not name", [] { return signedProbe(); }, PROBE, QStringLiteral("third@0003"),
         {NODE}, NOW, PostProof::eProofWrongSender},
        {"another destination", [] { return signedProbe(); }, PROBE, MASTER, {QStringLiteral("other@0004")}, NOW,
         PostProof::eProofWrongDestination},
        {"older than the window", [] { return signedProbe(); }, PROBE, MASTER, {NODE},
         NOW + PostProof::WINDOW_SECONDS + 1, PostProof::eProofStale},
        {"newer than the window", [] { return signedProbe(); }, PROBE, MASTER, {NODE},
         NOW - PostProof::WINDOW_SECONDS - 1, PostProof::eProofStale},
        {"at the edge of the window", [] { return signedProbe(); }, PROBE, MASTER, {NODE},
         NOW + PostProof::WINDOW_SECONDS, PostProof::eProofValid},
        {"a nonce that is no nonce", [] { return signedProbe(NOW, QStringLiteral("short")); }, PROBE, MASTER, {NODE},
         NOW, PostProof::eProofMissing},
    };
    for (Case const& c : cases) {
        qint64 const now = c.now;
        // A new checker for each case: nearly all rows use the same nonce, and a shared one would
        // report the later valid rows as replayed.
        PostProof checker([now] { return now; });
        EXPECT_EQ(checker.check(c.name, c.body(), c.sender, c.destinations, KEY), c.expected) << c.what;
    }
}

TEST(PostProofTest, CheckWithoutAKeyRefuses)
{
    PostProof checker([] { return NOW; });
    // The post is genuine, but an empty key gets a result of its own and is not reported as a
    // mismatch.
    EXPECT_EQ(checker.check(PROBE, signedProbe(), MASTER, {NODE}, QByteArray()), PostProof::eProofNoKey);
}

// A post captured before the node manager restarts is refused after it: the
// accepted nonces outlive the checker in its file, as long as they are fresh.
TEST(PostProofTest, AcceptedNoncesOutliveARestart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const file = dir.filePath(QStringLiteral("nonces"));
    XmlList const body = signedProbe();
    {
        // The inner scope ends this checker as a restart would; only the file carries the nonce on
        // to the next one.
        PostProof before([] { return NOW; }, file);
        EXPECT_EQ(before.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofValid);
    }
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    // The mask also covers the set-id and sticky bits, so the mode must be exactly read and write
    // for the owner.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Twenty seconds on, the post is still fresh, so it is the remembered nonce that gets it
    // refused and not its age.
    PostProof after([] { return NOW + 20; }, file);
    EXPECT_EQ(after.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofReplayed);
    EXPECT_EQ(after.check(PROBE, signedProbe(NOW + 20, QStringLiteral("ffeeddccbbaa99887766554433221100")), MASTER,
                          {NODE}, KEY),
              PostProof::eProofValid);
    // Both are kept; lines that are not "<time> <nonce>" are not.
    {
        QFile text(file);
        ASSERT_TRUE(text.open(QIODevice::Append));
        // The first line has no time, and the second has a time but a nonce that is not hex.
        text.write("garbage\n12 nothex\n");
    }
    // Loads the file with the bad lines in it; they must not cost it either of the two good
    // nonces.
    PostProof again([] { return NOW + 40; }, file);
    EXPECT_EQ(again.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofReplayed);
    EXPECT_EQ(again.check(PROBE, signedProbe(NOW + 20, QStringLiteral("ffeeddccbbaa99887766554433221100")), MASTER,
                          {NODE}, KEY),
              PostProof::eProofReplayed);
    // Without its file a checker knows nothing of earlier ones.
    PostProof forgetful([] { return NOW + 20; });
    // Passes at the same clock time at which the checker with the file refused it, so the file
    // made the difference.
    EXPECT_EQ(forgetful.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofValid);
}

// A nonce that cannot be kept on disk would be taken again after a restart:
// its post is refused, and refused again in this run.
TEST(PostProofTest, APostWhoseNonceCannotBeKeptIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A plain file stands where the path needs a directory, so nothing can be created below it,
    // whatever rights the test runs with.
    QString const blocker = dir.filePath(QStringLiteral("file"));
    {
        QFile plain(blocker);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    PostProof checker([] { return NOW; }, blocker + QStringLiteral("/nonces"));
    XmlList const body = signedProbe();
    // The proof itself is right; the post is refused only because its nonce could not be written.
    EXPECT_EQ(checker.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofNotKept);
    // The nonce stayed in memory although the write failed, so a second try counts as a replay.
    EXPECT_EQ(checker.check(PROBE, body, MASTER, {NODE}, KEY), PostProof::eProofReplayed);
    EXPECT_STREQ(PostProof::reasonText(PostProof::eProofNotKept), "proof cannot be remembered");
}
