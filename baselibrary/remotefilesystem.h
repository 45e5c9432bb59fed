#ifndef QUARN_REMOTEFILESYSTEM_H
#define QUARN_REMOTEFILESYSTEM_H

#include <QString>
#include <QStringList>

namespace Quarn::RemoteFileSystem {

// A Windows server or domain reached by UNC paths: checks that its name is well
// formed, logs the calling thread on to it with other credentials and lists a
// server's shares. This build has no client for the Windows file-sharing and
// logon protocols, so every operation that would have to contact the server
// answers false with the reason kept in lastError(); nothing unchecked is ever
// reported as good. Passwords are never traced or kept. Values: copies copy
// the name.
class UncEntity {
public:
    QString const& name() const { return msName; }

    // Whether the name is well formed as a host name (server) or a domain
    // name (domain).
    bool isValid() const;

    // Whether the credentials would be accepted by the entity.
    bool canLogon(QString const& user, QString const& password);
    // Makes the calling thread use the credentials towards remote systems.
    bool logon(QString const& user, QString const& password);
    // Returns the calling thread to its own identity.
    bool logoff();

    // Why the last failed operation failed; empty before any failure.
    QString const& lastError() const { return msLastError; }

protected:
    explicit UncEntity(QString const& name);
    UncEntity(UncEntity const&) = default;
    UncEntity& operator=(UncEntity const&) = default;
    virtual ~UncEntity() = default;

    void setLastError(QString const& reason) { msLastError = reason; }

private:
    virtual bool isComputer() const = 0;

    QString msName;
    QString msLastError;
};

class UncServer : public UncEntity {
public:
    explicit UncServer(QString const& name) : UncEntity(name) {}

    // Appends the names of the server's shares to shares.
    bool getShares(QStringList& shares);

private:
    bool isComputer() const override { return true; }
};

class UncDomain : public UncEntity {
public:
    explicit UncDomain(QString const& name) : UncEntity(name) {}

private:
    bool isComputer() const override { return false; }
};

} // namespace Quarn::RemoteFileSystem

#endif
