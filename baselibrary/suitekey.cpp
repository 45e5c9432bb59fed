/*
 * Keeps one random key as hex text in a file of the configuration directory, and offers the keyed
 * digest, random text and comparison that go with such a key. ensure() makes the file when it is
 * missing, and key() reads it anew at each call, so nothing is held in memory between calls. Until
 * a key file exists, key() gives an empty array, which hmacSha256 turns into an empty string and
 * matches() refuses.
 */
#include "baselibrary/suitekey.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace Quarn {

namespace {

// The file holds the hex key and at most a line end.
qint64 const KEY_FILE_MAX = 80;

// An empty array stands for failure, so callers test for that and never get partly filled bytes.
QByteArray randomBytes(unsigned count)
{
    QByteArray bytes(static_cast<qsizetype>(count), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return QByteArray();
    return bytes;
}

// Empty text passes, so key() checks the length first.
bool isLowerHex(QByteArray const& text)
{
    for (char const c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

QString SuiteKey::path()
{
    return FixedPath::config() + QStringLiteral("/suitekey");
}

QByteArray SuiteKey::key()
{
    if (FixedPath::config().isEmpty())
        return QByteArray();
    QByteArray text;
    unsigned error = 0;
    if (Platform::readFile(path(), KEY_FILE_MAX, text, error) != Platform::eReadFileOk)
        return QByteArray();
    text = text.trimmed();
    // fromHex skips characters that are not hex digits, so without this check a damaged file would
    // give a shorter key instead of none.
    if (text.size() != static_cast<qsizetype>(KEY_BYTES * 2) || !isLowerHex(text)) {
        QTRACE(eTraceConfig, TraceAlways, << "The suite key file is malformed" << path());
        return QByteArray();
    }
    return QByteArray::fromHex(text);
}

bool SuiteKey::ensure()
{
    if (FixedPath::config().isEmpty())
        return false;
    QString const file = path();
    // An existing file is never replaced, even when malformed: the result is then false.
    if (QFile::exists(file))
        return !key().isEmpty();
    QByteArray const made = randomBytes(KEY_BYTES);
    if (made.isEmpty()) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to make the suite key");
        return false;
    }
    QDir().mkpath(FixedPath::config());
    unsigned error = 0;
    bool written = false;
    {
        // The look at the file is repeated under the lock: of two processes that both found it
        // missing, the second keeps the first one's key and drops its own.
        Platform::FileLock lock(file);
        // Another process of this home may have made it meanwhile.
        if (lock.isLocked())
            written = QFile::exists(file) || Platform::replaceFile(file, made.toHex(), 0600, error);
    }
    QFile::remove(file + QStringLiteral(".lock"));
    if (!written) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to write the suite key file" << file << TraceErrorCode(error));
        return false;
    }
    // Reads the key back, as the file may hold another process's key.
    return !key().isEmpty();
}

QString SuiteKey::randomHex(unsigned count)
{
    return QString::fromLatin1(randomBytes(count).toHex());
}

// A SHA-256 digest of 32 bytes gives 64 lower-case hex digits.
QString SuiteKey::hmacSha256(QByteArray const& key, QByteArray const& data)
{
    if (key.isEmpty())
        return QString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
             reinterpret_cast<unsigned char const*>(data.constData()), static_cast<std::size_t>(data.size()), digest,
             &size) == nullptr)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<char const*>(digest), static_cast<qsizetype>(size)).toHex());
}

bool SuiteKey::matches(QString const& expected, QString const& offered)
{
    QByteArray const a = expected.toUtf8();
    QByteArray const b = offered.toUtf8();
    if (a.isEmpty() || a.size() != b.size())
        return false;
    // CRYPTO_memcmp takes the same time wherever the texts differ, so timing does not tell how
    // much of a guess was right.
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

} // namespace Quarn
