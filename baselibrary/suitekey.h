#ifndef QUARN_SUITEKEY_H
#define QUARN_SUITEKEY_H

#include <QByteArray>
#include <QString>

namespace Quarn {

// The suite key: the secret that every machine of one network shares, by
// which hubs prove themselves to each other and node managers sign the posts
// they send before two machines are linked. It lives in the file "suitekey"
// of the configuration directory (64 lower-case hex characters, mode 0600,
// copied by the administrator when a node is installed) and is read afresh
// for every use; it never travels and is never traced. Besides the key this
// holds the pieces every user of it needs: random material, the HMAC and a
// comparison whose time does not depend on where two proofs differ.
// Everything here is stateless and safe from any thread.
class SuiteKey {
public:
    static unsigned const KEY_BYTES = 32;

    static QString path();
    // Creates the key file with a new random key when there is none; false
    // when the key can neither be read nor made.
    static bool ensure();
    // The key bytes; empty when the file is missing or malformed.
    static QByteArray key();

    // count random bytes as lower-case hex; empty when none could be had.
    static QString randomHex(unsigned count);
    // HMAC-SHA256 of data under key as lower-case hex; empty for an empty key.
    static QString hmacSha256(QByteArray const& key, QByteArray const& data);
    // Constant-time comparison of two proofs; false when either is empty or
    // their lengths differ.
    static bool matches(QString const& expected, QString const& offered);
};

} // namespace Quarn

#endif
