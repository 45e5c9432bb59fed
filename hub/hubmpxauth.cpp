/*
 * Computes the proofs two hubs exchange and derives the key that encrypts the connection between
 * them. Both proofs go through one helper and differ only in their label, so either end can
 * compute what the other should send and pass the two to the comparison. Reading, creating and
 * comparing keys is handed straight to the shared key class.
 */
#include "hub/hubmpxauth.h"

#include "baselibrary/suitekey.h"
#include "baselibrary/tlssocketdata.h"

#include <openssl/crypto.h>

// The key file, random material, HMAC and comparison are the base library's
// (Quarn::SuiteKey), shared with the node manager; this class keeps only the
// hub's own proofs.

namespace {

char const* const LINK_KEY_LABEL = "Quarn hub link key 1";
char const* const LINK_IDENTITY = "QuarnHubLink";

// Both ends must pass the opener's values before the acceptor's, whichever end they are, or their
// HMACs differ. The newlines keep the fields apart: without them "ab" and "c" would give the same
// bytes as "a" and "bc".
QString proof(char const* label, QByteArray const& key, QString const& openerChallenge,
              QString const& acceptorChallenge, QString const& openerName, QString const& acceptorName)
{
    QByteArray const text = QString(QLatin1String(label) + QLatin1Char('\n') + openerChallenge + QLatin1Char('\n') +
                                    acceptorChallenge + QLatin1Char('\n') + openerName + QLatin1Char('\n') +
                                    acceptorName)
                                .toUtf8();
    return Quarn::SuiteKey::hmacSha256(key, text);
}

} // namespace

QString HubMpxAuth::suiteKeyPath()
{
    return Quarn::SuiteKey::path();
}

QByteArray HubMpxAuth::suiteKey()
{
    return Quarn::SuiteKey::key();
}

bool HubMpxAuth::ensureSuiteKey()
{
    return Quarn::SuiteKey::ensure();
}

QByteArray HubMpxAuth::linkKey()
{
    QByteArray suite = suiteKey();
    QByteArray const key = linkKey(suite);
    // A plain memset just before the array is released could be optimised away, hence
    // OPENSSL_cleanse.
    if (!suite.isEmpty())
        OPENSSL_cleanse(suite.data(), static_cast<std::size_t>(suite.size()));
    return key;
}

QByteArray HubMpxAuth::linkKey(QByteArray const& suiteKey)
{
    // An empty key stays empty instead of deriving something usable;
    // HubMpxConnection::attemptConnect() opens no encrypted connection on an empty result.
    if (suiteKey.isEmpty())
        return QByteArray();
    return Quarn::TLSSocketData::deriveKey(suiteKey, QByteArray(LINK_KEY_LABEL), KEY_BYTES);
}

QByteArray HubMpxAuth::linkIdentity()
{
    return QByteArray(LINK_IDENTITY);
}

QString HubMpxAuth::newChallenge()
{
    return Quarn::SuiteKey::randomHex(CHALLENGE_BYTES);
}

QString HubMpxAuth::acceptorProof(QByteArray const& key, QString const& openerChallenge,
                                  QString const& acceptorChallenge, QString const& openerName,
                                  QString const& acceptorName)
{
    return proof("QuarnHubAccept", key, openerChallenge, acceptorChallenge, openerName, acceptorName);
}

QString HubMpxAuth::openerProof(QByteArray const& key, QString const& openerChallenge,
                                QString const& acceptorChallenge, QString const& openerName,
                                QString const& acceptorName)
{
    return proof("QuarnHubConnect", key, openerChallenge, acceptorChallenge, openerName, acceptorName);
}

bool HubMpxAuth::matches(QString const& expected, QString const& offered)
{
    return Quarn::SuiteKey::matches(expected, offered);
}
