#include "hub/hubmpxauth.h"

#include "baselibrary/suitekey.h"

// The key file, random material, HMAC and comparison are the base library's
// (Quarn::SuiteKey), shared with the node manager; this class keeps only the
// hub's own proofs.

namespace {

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
