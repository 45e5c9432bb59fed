/*
 * Signs message bodies with a keyed proof item and verifies such items on arrival. Both directions
 * go through signedBytes, which turns the message name, the proof's fields and the body into one
 * byte string, so the two ends must build it alike. Checking runs from the shape of the proof
 * through the HMAC to the names, the time and the nonce, and a nonce is recorded after those tests
 * have passed. The map of seen nonces is filled from the file at construction, pruned before each
 * look-up and written back whole at acceptance.
 */
#include "nodewarden/postproof.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/suitekey.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDateTime>
#include <QFile>
#include <QtEndian>

using Quarn::SuiteKey;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const SENDER = QStringLiteral("Sender");
QString const DESTINATION = QStringLiteral("Destination");
QString const TIME = QStringLiteral("Time");
QString const NONCE = QStringLiteral("Nonce");
QString const HMAC = QStringLiteral("Hmac");
// Opens the signed text, so an HMAC made with the same key over a text that begins differently
// does not pass as a proof.
char const LABEL[] = "QuarnPostProof";
// Counted before hex encoding: the text form of a nonce is twice as long, 32 characters.
unsigned const NONCE_BYTES = 16;
QString const SEEN_FILE = QStringLiteral("postproofnonces");
// Far more than the lines of twice the window at any rate a sender with the key
// would sign; a longer file is not ours.
qint64 const MAXIMUM_SEEN_FILE = 4 << 20;

// Eight big-endian bytes whatever the host's byte order: 258 becomes six zero bytes, then 1 and 2.
void appendNumber(QByteArray& out, quint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, 8);
}

// A length-prefixed field, so that no two different inputs give one text.
void appendField(QByteArray& out, QByteArray const& bytes)
{
    appendNumber(out, static_cast<quint64>(bytes.size()));
    out.append(bytes);
}

// The length counts UTF-8 bytes, not characters, so a lone "é" is prefixed with 2.
void appendField(QByteArray& out, QString const& text)
{
    appendField(out, text.toUtf8());
}

// Every item in order: its type, its name and its value; nested lists as
// a field of their own encoding. The proof itself is left out at the top.
QByteArray canonical(XmlListIterator it, bool top)
{
    QByteArray out;
    for (; !it.isNull(); it.next()) {
        // sign hashes the body before it removes an old proof, and check hashes it with the proof
        // in place; the skip gives both the same bytes. A nested item of that name is still
        // covered.
        if (top && it.name() == PostProof::ITEM)
            continue;
        XmlList::ValueTypeE const type = it.type();
        // The type byte keeps equal-looking values apart: the string "1" and the number 1 give
        // different bytes.
        out.append(static_cast<char>(type));
        appendField(out, it.name());
        switch (type) {
        case XmlList::eTypeList:
            appendField(out, canonical(it.listIterator(), false));
            break;
        case XmlList::eTypeString:
            appendField(out, it.getString());
            break;
        case XmlList::eTypeInt32:
            // Widened with its sign before the cast, so -1 becomes eight bytes of 0xFF, as a
            // 64-bit -1 does; the type byte still tells the two apart.
            appendNumber(out, static_cast<quint64>(static_cast<qint64>(it.getInt32())));
            break;
        case XmlList::eTypeUint32:
            appendNumber(out, it.getUint32());
            break;
        case XmlList::eTypeInt64:
            appendNumber(out, static_cast<quint64>(it.getInt64()));
            break;
        case XmlList::eTypeUint64:
            appendNumber(out, it.getUint64());
            break;
        case XmlList::eTypeBool:
            out.append(it.getBool() ? '\1' : '\0');
            break;
        case XmlList::eTypeByteArray:
            appendField(out, it.getQByteArray());
            break;
        default:
            break;
        }
    }
    return out;
}

// Upper-case digits are refused, so a nonce has one spelling and cannot slip past the look-up in
// mtSeen as "AB" after "ab".
bool isHex(QString const& text, qsizetype size)
{
    if (text.size() != size)
        return false;
    for (QChar const c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

} // namespace

QString const PostProof::ITEM = QStringLiteral("Proof");

PostProof::PostProof(Clock const& clock, QString const& seenFile) : moClock(clock), msSeenFile(seenFile)
{
    loadSeen();
}

QString PostProof::seenFilePath()
{
    QString const directory = Quarn::FixedPath::config();
    // An empty result is passed on as it is: the checker takes an empty path to mean that nonces
    // are kept in memory alone.
    return directory.isEmpty() ? QString() : directory + QLatin1Char('/') + SEEN_FILE;
}

// A file that is absent or cannot be opened leaves the map empty, as on a first start.
void PostProof::loadSeen()
{
    if (msSeenFile.isEmpty())
        return;
    QFile file(msSeenFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() > MAXIMUM_SEEN_FILE) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignoring the oversized nonce file" << msSeenFile);
        return;
    }
    qint64 const current = now();
    for (QByteArray const& line : file.readAll().split('\n')) {
        // A line without exactly two fields is skipped, not treated as an error. The empty piece
        // after the last newline ends up here too.
        QList<QByteArray> const fields = line.split(' ');
        bool number = false;
        qint64 const time = fields.size() == 2 ? fields.at(0).toLongLong(&number) : 0;
        QString const nonce = fields.size() == 2 ? QString::fromLatin1(fields.at(1)) : QString();
        // With the clock at 10000, entries signed before 9400 are dropped, the same limit
        // forgetOldNonces applies.
        if (number && isHex(nonce, NONCE_BYTES * 2) && time >= current - 2 * WINDOW_SECONDS)
            mtSeen.insert(nonce, time);
    }
}

bool PostProof::saveSeen() const
{
    // Having no file counts as success; otherwise check could not return eProofValid for a checker
    // that works in memory.
    if (msSeenFile.isEmpty())
        return true;
    QByteArray text;
    for (auto it = mtSeen.begin(); it != mtSeen.end(); ++it)
        text += QByteArray::number(it.value()) + ' ' + it.key().toLatin1() + '\n';
    unsigned error = 0;
    if (Quarn::Platform::replaceFile(msSeenFile, text, 0600, error))
        return true;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to keep the accepted nonces in" << msSeenFile
                                                   << Quarn::TraceErrorCode(error));
    return false;
}

qint64 PostProof::now() const
{
    return moClock ? moClock() : QDateTime::currentSecsSinceEpoch();
}

// The order of the fields is part of what both ends agree on; changing it makes proofs from other
// machines fail as mismatches. The prefixes keep sender "ab" with destination "c" apart from "a"
// with "bc".
QByteArray PostProof::signedBytes(QString const& name, QString const& sender, QString const& destination, qint64 time,
                                  QString const& nonce, XmlList const& body)
{
    QByteArray out(LABEL);
    appendField(out, name);
    appendField(out, sender);
    appendField(out, destination);
    appendField(out, QString::number(time));
    appendField(out, nonce);
    appendField(out, canonical(body.first(), true));
    return out;
}

bool PostProof::sign(XmlList& body, QString const& name, QString const& sender, QString const& destination) const
{
    QByteArray const key = SuiteKey::key();
    QString const nonce = SuiteKey::randomHex(NONCE_BYTES);
    // Tested before the body is touched, so a failure here leaves it as it was.
    if (key.isEmpty() || nonce.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Cannot sign" << name << "for" << destination
                                                       << ": no suite key");
        return false;
    }
    return sign(body, name, sender, destination, key, now(), nonce);
}

bool PostProof::sign(XmlList& body, QString const& name, QString const& sender, QString const& destination,
                     QByteArray const& key, qint64 time, QString const& nonce)
{
    // An empty HMAC means failure and returns before the old proof is removed.
    QString const hmac = SuiteKey::hmacSha256(key, signedBytes(name, sender, destination, time, nonce, body));
    if (hmac.isEmpty())
        return false;
    XmlList proof;
    proof.clear();
    proof.set(SENDER, sender, XmlList::eSetModify);
    proof.set(DESTINATION, destination, XmlList::eSetModify);
    // Cast to a 64-bit type because check accepts the time as eTypeInt64 and nothing else.
    proof.set(TIME, static_cast<long long>(time), XmlList::eSetModify);
    proof.set(NONCE, nonce, XmlList::eSetModify);
    proof.set(HMAC, hmac, XmlList::eSetModify);
    // A loop, since a body may carry several items of that name. With one left, the first that
    // check finds is the new one.
    while (!body.first(ITEM).isNull())
        body.remove(ITEM);
    return body.set(ITEM, proof, XmlList::eSetCreate);
}

// Looks for the key first, so without one even a post that has no proof gives eProofNoKey.
PostProof::ResultE PostProof::check(QString const& name, XmlList const& body, QString const& sender,
                                    QStringList const& destinations)
{
    QByteArray const key = SuiteKey::key();
    if (key.isEmpty())
        return eProofNoKey;
    return check(name, body, sender, destinations, key);
}

// The first test that fails decides the result. Names and time are compared after the HMAC, so
// those verdicts concern values the key holder really signed.
PostProof::ResultE PostProof::check(QString const& name, XmlList const& body, QString const& sender,
                                    QStringList const& destinations, QByteArray const& key)
{
    XmlListIterator const item = body.first(ITEM);
    if (item.isNull() || item.type() != XmlList::eTypeList)
        return eProofMissing;
    XmlList const proof = item.getXmlList();
    QString claimedSender;
    QString destination;
    long long time = 0;
    QString nonce;
    QString hmac;
    XmlListIterator const timeItem = proof.first(TIME);
    // A field that is absent, of the wrong type or badly formed counts as no proof. 64 is the hex
    // length of a 32-byte SHA-256 digest.
    if (!proof.get(claimedSender, SENDER) || !proof.get(destination, DESTINATION) || timeItem.isNull() ||
        timeItem.type() != XmlList::eTypeInt64 || !proof.get(time, TIME) || !proof.get(nonce, NONCE) ||
        !proof.get(hmac, HMAC) || !isHex(nonce, NONCE_BYTES * 2) || !isHex(hmac, 64))
        return eProofMissing;
    if (key.isEmpty())
        return eProofNoKey;
    // Computed over the names in the proof, not the expected ones; a correctly signed post for
    // another machine is thus reported as a wrong destination, not as a mismatch.
    QString const expected =
        SuiteKey::hmacSha256(key, signedBytes(name, claimedSender, destination, time, nonce, body));
    if (!SuiteKey::matches(expected, hmac))
        return eProofMismatch;
    if (claimedSender != sender)
        return eProofWrongSender;
    if (!destinations.isEmpty() && !destinations.contains(destination))
        return eProofWrongDestination;
    qint64 const current = now();
    // Both ends are included: at 1000, times from 700 to 1300 pass, while 699 and 1301 are stale.
    if (time < current - WINDOW_SECONDS || time > current + WINDOW_SECONDS)
        return eProofStale;
    forgetOldNonces(current);
    if (mtSeen.contains(nonce))
        return eProofReplayed;
    // Remembered in memory either way, so that it is not taken in this run.
    mtSeen.insert(nonce, time);
    return saveSeen() ? eProofValid : eProofNotKept;
}

// The stored value is the sender's signing time, not the time of acceptance: a nonce signed at
// 1000 is dropped once the clock passes 1600, when the window has long refused its post.
void PostProof::forgetOldNonces(qint64 current)
{
    for (auto it = mtSeen.begin(); it != mtSeen.end();) {
        if (it.value() < current - 2 * WINDOW_SECONDS)
            it = mtSeen.erase(it);
        else
            ++it;
    }
}

// Reads the name without checking the HMAC, so it tells what the post claims, not who sent it.
QString PostProof::claimedSender(XmlList const& body)
{
    XmlListIterator const item = body.first(ITEM);
    if (item.isNull() || item.type() != XmlList::eTypeList)
        return QString();
    return item.getString(SENDER);
}

char const* PostProof::reasonText(ResultE result)
{
    switch (result) {
    case eProofValid: return "valid";
    case eProofMissing: return "no proof";
    case eProofNoKey: return "no suite key to check it";
    case eProofMismatch: return "proof does not match";
    case eProofWrongSender: return "proof names another sender";
    case eProofWrongDestination: return "proof names another destination";
    case eProofStale: return "proof is not fresh";
    case eProofReplayed: return "proof was used before";
    case eProofNotKept: return "proof cannot be remembered";
    }
    // Reached by a value outside the enumeration; the switch has no default, so compilers can warn
    // when a new result lacks its text.
    return "unknown";
}
