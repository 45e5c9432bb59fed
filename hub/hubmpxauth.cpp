#include "hub/hubmpxauth.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/tlssocketdata.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

// The file holds the hex key and at most a line end.
qint64 const KEY_FILE_MAX = 80;

char const* const LINK_KEY_LABEL = "Quarn hub link key 1";
char const* const LINK_IDENTITY = "QuarnHubLink";

QByteArray randomBytes(unsigned count)
{
    QByteArray bytes(static_cast<qsizetype>(count), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return QByteArray();
    return bytes;
}

bool isLowerHex(QByteArray const& text)
{
    for (char const c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QString proof(char const* label, QByteArray const& key, QString const& openerChallenge,
              QString const& acceptorChallenge, QString const& openerName, QString const& acceptorName)
{
    if (key.isEmpty())
        return QString();
    QByteArray const text = QString(QLatin1String(label) + QLatin1Char('\n') + openerChallenge + QLatin1Char('\n') +
                                    acceptorChallenge + QLatin1Char('\n') + openerName + QLatin1Char('\n') +
                                    acceptorName)
                                .toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
             reinterpret_cast<unsigned char const*>(text.constData()), static_cast<std::size_t>(text.size()), digest,
             &size) == nullptr)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<char const*>(digest), static_cast<qsizetype>(size)).toHex());
}

} // namespace

QString HubMpxAuth::suiteKeyPath()
{
    return Quarn::FixedPath::config() + QStringLiteral("/suitekey");
}

QByteArray HubMpxAuth::suiteKey()
{
    if (Quarn::FixedPath::config().isEmpty())
        return QByteArray();
    QByteArray text;
    unsigned error = 0;
    if (Quarn::Platform::readFile(suiteKeyPath(), KEY_FILE_MAX, text, error) != Quarn::Platform::eReadFileOk)
        return QByteArray();
    text = text.trimmed();
    if (text.size() != static_cast<qsizetype>(KEY_BYTES * 2) || !isLowerHex(text)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "The suite key file is malformed" << suiteKeyPath());
        return QByteArray();
    }
    return QByteArray::fromHex(text);
}

bool HubMpxAuth::ensureSuiteKey()
{
    if (Quarn::FixedPath::config().isEmpty())
        return false;
    QString const path = suiteKeyPath();
    if (QFile::exists(path))
        return !suiteKey().isEmpty();
    QByteArray const key = randomBytes(KEY_BYTES);
    if (key.isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to make the suite key");
        return false;
    }
    QDir().mkpath(Quarn::FixedPath::config());
    unsigned error = 0;
    bool written = false;
    {
        Quarn::Platform::FileLock lock(path);
        // Another hub of this home may have made it meanwhile.
        if (lock.isLocked())
            written = QFile::exists(path) || Quarn::Platform::replaceFile(path, key.toHex(), 0600, error);
    }
    QFile::remove(path + QStringLiteral(".lock"));
    if (!written) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to write the suite key file" << path
                                                << Quarn::TraceErrorCode(error));
        return false;
    }
    return !suiteKey().isEmpty();
}

QByteArray HubMpxAuth::linkKey()
{
    QByteArray suite = suiteKey();
    QByteArray const key = linkKey(suite);
    if (!suite.isEmpty())
        OPENSSL_cleanse(suite.data(), static_cast<std::size_t>(suite.size()));
    return key;
}

QByteArray HubMpxAuth::linkKey(QByteArray const& suiteKey)
{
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
    return QString::fromLatin1(randomBytes(CHALLENGE_BYTES).toHex());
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
    QByteArray const a = expected.toUtf8();
    QByteArray const b = offered.toUtf8();
    if (a.isEmpty() || a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}
