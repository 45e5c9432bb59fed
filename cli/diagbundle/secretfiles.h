#ifndef QUARN_CLI_DIAGBUNDLE_SECRETFILES_H
#define QUARN_CLI_DIAGBUNDLE_SECRETFILES_H

#include <QString>
#include <QStringList>

namespace Quarn::Diag {

// The files of this node that a diagnostic archive never carries, whatever
// its configuration lists: the suite key, the hub's local secret, the search
// server's tokens, the mail account file, the node manager's credential files
// and every rules set (rules files may hold credentials). Paths are compared
// by whole components after the folders are resolved, so no link or ".."
// leads around the list. Filled once from the fixed paths; read-only after.
class SecretFiles {
public:
    SecretFiles();

    // Whether the file or folder at path is, or lies inside, a secret; path
    // is absolute, its last component is not resolved (links are never
    // followed by the dump).
    bool isSecret(QString const& path) const;

private:
    static QString resolved(QString const& path);

    QStringList mtFiles;
    QStringList mtFolders;
    // The folder whose files ending in ".token" are secret.
    QString msTokenFolder;
};

} // namespace Quarn::Diag

#endif
