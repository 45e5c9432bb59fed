#ifndef NODEWARDEN_POSTPROOF_H
#define NODEWARDEN_POSTPROOF_H

#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

// The proof that an install or probe post comes from a node manager of this
// network. Those posts travel on one-shot links before two machines are
// linked, and the far hub hands them on with nothing that tells who sent
// them; so the sender signs each one: the body's item "Proof" holds the
// sender's and the destination's names, the time of signing (seconds since
// 1970), a random nonce and an HMAC-SHA256 under the suite key over the
// message name, those four and the rest of the body (in a canonical byte form
// that survives the trip through the text form of the list).
//
// A receiver believes a post only when its proof is there, matches under its
// own suite key, names the expected sender and destination, is no older or
// newer than the freshness window, and carries a nonce it has not accepted
// before. Accepted nonces are remembered for twice the window, which covers
// every time the window lets in; a checker given a file keeps them there too
// (one "<time> <nonce>" line each, replaced whole at every acceptance), so
// that a post captured before a restart is not taken again after it; a post
// whose nonce cannot be written there is refused, since it could be taken
// again after a restart. The checker belongs to one thread (the node
// manager's).
class PostProof {
public:
    enum ResultE {
        eProofValid = 0,
        eProofMissing = 1,
        eProofNoKey = 2,
        eProofMismatch = 3,
        eProofWrongSender = 4,
        eProofWrongDestination = 5,
        eProofStale = 6,
        eProofReplayed = 7,
        eProofNotKept = 8
    };

    using Clock = std::function<qint64()>;

    static QString const ITEM;
    static qint64 const WINDOW_SECONDS = 300;

    // Seconds since 1970 by the system clock, unless a clock is given. With a
    // file, the nonces still fresh in it are remembered from the start.
    explicit PostProof(Clock const& clock = Clock(), QString const& seenFile = QString());

    // The node manager's file of accepted nonces, in the configuration directory.
    static QString seenFilePath();

    // Adds (or replaces) the proof under the suite key of this home; false,
    // body unchanged, when the key cannot be read.
    bool sign(Quarn::XmlList& body, QString const& name, QString const& sender, QString const& destination) const;
    // The same with a given key and time (tests, and the signing above).
    static bool sign(Quarn::XmlList& body, QString const& name, QString const& sender, QString const& destination,
                     QByteArray const& key, qint64 time, QString const& nonce);

    // Checks the proof of a received post. `sender` is the name the body
    // claims; `destinations` the names this machine answers to (empty: any).
    // A valid proof's nonce is remembered.
    ResultE check(QString const& name, Quarn::XmlList const& body, QString const& sender,
                  QStringList const& destinations);
    ResultE check(QString const& name, Quarn::XmlList const& body, QString const& sender,
                  QStringList const& destinations, QByteArray const& key);

    // The sender a proof names (empty without one): for the log of a refusal.
    static QString claimedSender(Quarn::XmlList const& body);
    static char const* reasonText(ResultE result);

    // The bytes the HMAC covers; for tests.
    static QByteArray signedBytes(QString const& name, QString const& sender, QString const& destination, qint64 time,
                                  QString const& nonce, Quarn::XmlList const& body);

private:
    qint64 now() const;
    void forgetOldNonces(qint64 now);
    void loadSeen();
    // False when the file cannot be replaced.
    bool saveSeen() const;

    Clock moClock;
    QString msSeenFile;
    QHash<QString, qint64> mtSeen;
};

#endif
