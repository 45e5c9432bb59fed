#ifndef HUB_HUBMPXAUTH_H
#define HUB_HUBMPXAUTH_H

#include <QByteArray>
#include <QString>

// The proof that both ends of a link between hubs hold the suite key. Each
// end sends a fresh random challenge; each answers with an HMAC-SHA256 over
// both challenges and both machine names, under a label that differs by side
// so that a proof cannot be echoed back. The exchange runs inside the
// encrypted connection, whose own key is derived from the suite key under a
// fixed label, so that the suite key itself never keys a connection and the
// proof still binds the machine names. The key lives in the file
// "suitekey" of the configuration directory (64 lower-case hex characters,
// mode 0600) and is read afresh for every use; it is never traced.
// Everything here is stateless and safe from any thread.
class HubMpxAuth {
public:
    static unsigned const KEY_BYTES = 32;
    static unsigned const CHALLENGE_BYTES = 16;

    // Creates the key file with a new random key when there is none; false
    // when the key can neither be read nor made.
    static bool ensureSuiteKey();
    // The key bytes; empty when the file is missing or malformed.
    static QByteArray suiteKey();
    // The key of the encrypted connections between hubs: HKDF-SHA256 of the
    // suite key under a fixed label; empty without a suite key.
    static QByteArray linkKey();
    // The link key that a suite key gives.
    static QByteArray linkKey(QByteArray const& suiteKey);
    // The identity under which an opening hub offers that key.
    static QByteArray linkIdentity();
    // A new random challenge as lower-case hex; empty when no random bytes
    // could be had.
    static QString newChallenge();

    static QString acceptorProof(QByteArray const& key, QString const& openerChallenge,
                                 QString const& acceptorChallenge, QString const& openerName,
                                 QString const& acceptorName);
    static QString openerProof(QByteArray const& key, QString const& openerChallenge,
                               QString const& acceptorChallenge, QString const& openerName,
                               QString const& acceptorName);

    // Constant-time comparison of two proofs; false when either is empty or
    // their lengths differ.
    static bool matches(QString const& expected, QString const& offered);

    static QString suiteKeyPath();
};

#endif
