#ifndef QUARNCLOUD_ACCOUNTS_H
#define QUARNCLOUD_ACCOUNTS_H

#include <QByteArray>
#include <QList>
#include <QString>

// The accounts file: one line per account holding the application and user
// names (percent-encoded) and salted PBKDF2 hashes of the application key and
// the password. The file is written whole to a temporary name with mode 0600
// and renamed; loading refuses a file that group or others may read, or a
// symbolic link. No secret is kept in clear.
class Accounts {
public:
    struct Entry {
        QString application;
        QString user;
        QByteArray keySalt;
        QByteArray keyHash;
        QByteArray passwordSalt;
        QByteArray passwordHash;
    };

    // False with error set when the file is unsafe or malformed; a missing
    // file is an empty table when allowMissing.
    bool load(QString const& path, bool allowMissing, QString& error);
    bool save(QString const& path, QString& error) const;

    // Adds or replaces the account of application and user.
    void set(QString const& application, QString const& user, QByteArray const& key, QByteArray const& password);
    bool remove(QString const& application, QString const& user);
    // The application of the account that key, user and password open, or an
    // empty string. Every check hashes the two secrets against each account
    // of the user, or against a dummy account when the user has none.
    QString check(QByteArray const& key, QString const& user, QByteArray const& password) const;
    qsizetype size() const { return mtEntries.size(); }
    // How many secrets the checks have hashed so far.
    quint64 hashesComputed() const { return muiHashes; }

private:
    QList<Entry> mtEntries;
    mutable quint64 muiHashes = 0;
};

#endif
