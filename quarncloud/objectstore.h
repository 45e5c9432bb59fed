#ifndef QUARNCLOUD_OBJECTSTORE_H
#define QUARNCLOUD_OBJECTSTORE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// The objects of every application and user as plain files under
// "<root>/<application>/<user>/". Every name is walked one component at a
// time from a descriptor of the root with O_NOFOLLOW, so no symbolic link is
// followed and no path leaves the root; "..", "." and NUL are refused. An
// object is written to a temporary name and renamed into place.
class ObjectStore {
public:
    enum ResultE { eOk = 0, eBadPath, eNotFound, eNotEmpty, eExists, eIoError };

    explicit ObjectStore(QString const& root);
    ~ObjectStore();
    bool isValid() const { return miRoot >= 0; }

    // The components of a client path, or false when one is unsafe.
    static bool split(QString const& path, QStringList& components);

    ResultE createDir(QString const& application, QString const& user, QString const& path);
    ResultE deleteDir(QString const& application, QString const& user, QString const& path);
    ResultE deleteFile(QString const& application, QString const& user, QString const& path);
    ResultE info(QString const& application, QString const& user, QString const& path, bool& isFile,
                 quint64& size, QString& name);
    // An object being written: its folder, its temporary file and the name
    // it takes on commit. Abandoned (temporary removed) unless committed.
    struct Pending {
        int folder = -1;
        int file = -1;
        QByteArray temporary;
        QByteArray target;
        bool failed = false;
    };
    ResultE begin(QString const& application, QString const& user, QString const& folder, QString const& name,
                  Pending& pending);
    static void append(Pending& pending, char const* data, qsizetype size);
    // Syncs and renames the object into place; the pending object is done.
    static ResultE commit(Pending& pending);
    static void abandon(Pending& pending);
    ResultE write(QString const& application, QString const& user, QString const& folder, QString const& name,
                  char const* data, qsizetype size);
    // Opens a stored object for reading; fd -1 on failure.
    ResultE open(QString const& application, QString const& user, QString const& path, int& fd, quint64& size);

private:
    // A descriptor of the folder the components name under the account's
    // folder (created when create), or -1.
    int openFolder(QString const& application, QString const& user, QStringList const& components, bool create,
                   ResultE& result);

    int miRoot = -1;
};

#endif
