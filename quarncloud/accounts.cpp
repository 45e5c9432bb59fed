/*
 * Keeps the account table in memory and moves it to and from a text file with six space-separated
 * fields per line. load fills the table, set and remove change it in memory, and save writes it
 * back, so a change that no save follows is lost with the object. set and check derive their
 * hashes through the same helper, with one iteration count, digest and length for both. Names are
 * percent-encoded and salts and hashes are hex, which keeps spaces and line ends out of the
 * fields.
 */
#include "quarncloud/accounts.h"

#include <QFile>
#include <QUrl>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The accounts file does not record this count. Changing it, the digest or HASH_BYTES makes the
// hashes already stored stop matching.
constexpr int ITERATIONS = 10000;
constexpr int SALT_BYTES = 16;
constexpr int HASH_BYTES = 32;
constexpr qint64 FILE_LIMIT = 16 * 1024 * 1024;

QByteArray salt()
{
    QByteArray bytes(SALT_BYTES, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), SALT_BYTES);
    return bytes;
}

QByteArray hash(QByteArray const& secret, QByteArray const& salt)
{
    QByteArray out(HASH_BYTES, '\0');
    PKCS5_PBKDF2_HMAC(secret.constData(), static_cast<int>(secret.size()),
                      reinterpret_cast<unsigned char const*>(salt.constData()), static_cast<int>(salt.size()),
                      ITERATIONS, EVP_sha256(), HASH_BYTES, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The sizes are compared first because CRYPTO_memcmp reads the same count from both buffers. Its
// running time does not depend on where the first difference lies.
bool same(QByteArray const& a, QByteArray const& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

QByteArray encodeName(QString const& name)
{
    return QUrl::toPercentEncoding(name);
}

} // namespace

bool Accounts::load(QString const& path, bool allowMissing, QString& error)
{
    mtEntries.clear();
    QByteArray const native = QFile::encodeName(path);
    // The checks below look at this descriptor, not at the path again, so the file examined is the
    // file read even if the name is replaced meanwhile.
    int const fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && allowMissing)
            return true;
        error = QStringLiteral("cannot open the accounts file (not a regular file, a link or missing)");
        return false;
    }
    struct stat info {};
    // The mask 077 covers the group and other bits: mode 0640 leaves 040 and is refused, mode 0600
    // leaves 0 and passes.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid() ||
        info.st_size > FILE_LIMIT) {
        ::close(fd);
        error = QStringLiteral("the accounts file must be a regular file of this user that only its owner may read");
        return false;
    }
    QFile file;
    // From a successful open on, the QFile owns the descriptor and closes it when it goes out of
    // scope. After a failed one it must be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        error = QStringLiteral("cannot read the accounts file");
        return false;
    }
    QList<QByteArray> const lines = file.readAll().split('\n');
    for (QByteArray const& line : lines) {
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        QList<QByteArray> const fields = line.trimmed().split(' ');
        // Loading is all or nothing: one bad line empties the table again. Two spaces in a row
        // count as an extra, empty field.
        if (fields.size() != 6) {
            error = QStringLiteral("malformed line in the accounts file");
            mtEntries.clear();
            return false;
        }
        Entry entry{QUrl::fromPercentEncoding(fields[0]), QUrl::fromPercentEncoding(fields[1]),
                    QByteArray::fromHex(fields[2]), QByteArray::fromHex(fields[3]), QByteArray::fromHex(fields[4]),
                    QByteArray::fromHex(fields[5])};
        mtEntries.append(entry);
    }
    return true;
}

bool Accounts::save(QString const& path, QString& error) const
{
    QByteArray text("# application user key-salt key-hash password-salt password-hash\n");
    for (Entry const& entry : mtEntries)
        text += encodeName(entry.application) + ' ' + encodeName(entry.user) + ' ' + entry.keySalt.toHex() + ' ' +
                entry.keyHash.toHex() + ' ' + entry.passwordSalt.toHex() + ' ' + entry.passwordHash.toHex() + '\n';
    QByteArray const temporary = QFile::encodeName(path) + ".tmp";
    ::unlink(temporary.constData());
    // O_EXCL after the unlink means this call creates the file itself, so mode 0600 applies; open
    // ignores the mode for a file that already exists.
    int const fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = QStringLiteral("cannot create the accounts file");
        return false;
    }
    qsizetype done = 0;
    // write may take fewer bytes than it was given, so the loop goes on from where the last call
    // stopped.
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.constData());
            error = QStringLiteral("cannot write the accounts file");
            return false;
        }
        done += n;
    }
    // The content is flushed before the rename, so the final name does not come to stand for data
    // still unwritten. The temporary name lies in the same directory, which lets rename replace
    // the old file in one step.
    bool const ok = ::fsync(fd) == 0 && ::close(fd) == 0 &&
                    ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) {
        ::unlink(temporary.constData());
        error = QStringLiteral("cannot replace the accounts file");
    }
    return ok;
}

void Accounts::set(QString const& application, QString const& user, QByteArray const& key,
                   QByteArray const& password)
{
    // Removing first keeps one entry per pair of application and user. Both salts are drawn anew,
    // even when the secrets stay the same.
    remove(application, user);
    Entry entry{application, user, salt(), {}, salt(), {}};
    entry.keyHash = hash(key, entry.keySalt);
    entry.passwordHash = hash(password, entry.passwordSalt);
    mtEntries.append(entry);
}

bool Accounts::remove(QString const& application, QString const& user)
{
    qsizetype const before = mtEntries.size();
    mtEntries.removeIf([&](Entry const& entry) {
        return entry.application == application && entry.user == user;
    });
    return mtEntries.size() != before;
}

QString Accounts::check(QByteArray const& key, QString const& user, QByteArray const& password) const
{
    // Both secrets are hashed for every account of the user, and a dummy pair
    // for a user with none: a refusal takes as long whichever was wrong, and
    // tells nothing of which user names exist.
    QString application;
    bool known = false;
    for (Entry const& entry : mtEntries) {
        if (entry.user != user)
            continue;
        known = true;
        bool const keyMatches = same(hash(key, entry.keySalt), entry.keyHash);
        bool const passwordMatches = same(hash(password, entry.passwordSalt), entry.passwordHash);
        muiHashes += 2;
        if (keyMatches && passwordMatches && application.isEmpty())
            application = entry.application;
    }
    if (!known) {
        // Drawn once, at the first unknown user. The results are dropped; two hashes are what a
        // user with one account costs.
        static QByteArray const dummySalt = salt();
        hash(key, dummySalt);
        hash(password, dummySalt);
        muiHashes += 2;
    }
    return application;
}
