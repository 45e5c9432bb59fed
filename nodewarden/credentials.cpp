/*
 * Splits an agentless node's account in two, the secrets in a file per node and a reference to
 * that file in the details, and puts them together again on request. Storing writes the file first
 * and hands out the stripped details only when that worked. The file's path is always worked out
 * from the node's name, in both directions, so a path found in the details is never followed. All
 * changes are made on clones, and the caller's details stay as they were.
 */
#include "nodewarden/credentials.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QUrl>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const USERNAME = QStringLiteral("Username");
QString const NAME = QStringLiteral("Name");
// An account list is a few short texts.
qint64 const FILE_MAX = 64 * 1024;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// A missing item, or one that is not a list, comes back as an empty list, so lookups can be nested
// without a test at each level.
XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    XmlListIterator const it = list.first(name);
    if (!it.isNull() && it.type() == XmlList::eTypeList)
        list.get(out, name);
    return out;
}

// Removes every item of that name before adding one, so a list that came with duplicates ends up
// with exactly one.
template <typename T> void replaceItem(XmlList& list, QString const& name, T const& value)
{
    while (!list.first(name).isNull())
        list.remove(name);
    list.set(name, value, XmlList::eSetCreate);
}

// The account without the reference to its file.
XmlList secretsOf(XmlList const& authorization)
{
    XmlList secrets = authorization.clone();
    while (!secrets.first(AgentlessCredentials::FILE_ITEM).isNull())
        secrets.remove(AgentlessCredentials::FILE_ITEM);
    return secrets;
}

// Anything in the account besides the user name and the file reference.
bool hasSecretItems(XmlList const& authorization)
{
    for (XmlListIterator it = authorization.first(); !it.isNull(); it.next()) {
        if (it.name() != USERNAME && it.name() != AgentlessCredentials::FILE_ITEM)
            return true;
    }
    return false;
}

} // namespace

QString const AgentlessCredentials::AUTHORIZATION = QStringLiteral("Authorization");
QString const AgentlessCredentials::CONFIGURATION = QStringLiteral("Configuration");
QString const AgentlessCredentials::FILE_ITEM = QStringLiteral("CredentialsFile");

QString AgentlessCredentials::directory()
{
    return Quarn::FixedPath::config() + QStringLiteral("/credentials");
}

QString AgentlessCredentials::pathFor(QString const& name)
{
    // Percent-encoded, so that no name can reach outside the directory.
    return directory() + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(name, "@")) +
           QStringLiteral(".cfg");
}

bool AgentlessCredentials::holdsSecrets(XmlList const& details)
{
    return hasSecretItems(listOf(listOf(details, CONFIGURATION), AUTHORIZATION));
}

// With Username, Password and AppKey given, the file gets all three and stored gets Username and
// CredentialsFile.
bool AgentlessCredentials::separate(QString const& name, XmlList const& details, XmlList& stored)
{
    XmlList configuration = listOf(details, CONFIGURATION);
    XmlList const authorization = listOf(configuration, AUTHORIZATION);
    XmlList out = details.clone();
    if (!hasSecretItems(authorization)) {
        // Only a reference that this node manager itself made may stay.
        if (!authorization.first(FILE_ITEM).isNull()) {
            // Whatever path came in is overwritten with the one derived from the name; the rest of
            // the account stays.
            XmlList kept = authorization.clone();
            replaceItem(kept, FILE_ITEM, pathFor(name));
            replaceItem(configuration, AUTHORIZATION, kept);
            replaceItem(out, CONFIGURATION, configuration);
        }
        stored = out;
        return true;
    }
    // Without a configuration directory the path would start at the root of the file system, and
    // an empty name would give the bare file name ".cfg".
    if (Quarn::FixedPath::config().isEmpty() || name.isEmpty())
        return false;
    QString const path = pathFor(name);
    QDir().mkpath(directory());
    // Set on every call, so a directory that already existed with wider permissions is narrowed
    // too, before the secrets are written.
    QFile::setPermissions(directory(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    unsigned error = 0;
    if (!Quarn::Platform::replaceFile(path, secretsOf(authorization).toBinary(), 0600, error)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to store the credentials of" << name
                                                       << Quarn::TraceErrorCode(error));
        return false;
    }
    XmlList reference = emptyList();
    QString user;
    // The user name is optional; an account without one leaves just the file reference.
    if (authorization.get(user, USERNAME))
        reference.set(USERNAME, user, XmlList::eSetModify);
    reference.set(FILE_ITEM, path, XmlList::eSetModify);
    replaceItem(configuration, AUTHORIZATION, reference);
    replaceItem(out, CONFIGURATION, configuration);
    stored = out;
    return true;
}

// Details without a reference come back as a plain copy. So do details whose file is unreadable,
// larger than FILE_MAX or not a list: the caller then gets the reference but no secrets.
XmlList AgentlessCredentials::withSecrets(QString const& name, XmlList const& details)
{
    XmlList configuration = listOf(details, CONFIGURATION);
    XmlList const authorization = listOf(configuration, AUTHORIZATION);
    if (authorization.first(FILE_ITEM).isNull())
        return details.clone();
    QByteArray bytes;
    unsigned error = 0;
    XmlList secrets;
    if (Quarn::Platform::readFile(pathFor(name), FILE_MAX, bytes, error) != Quarn::Platform::eReadFileOk ||
        !secrets.fromBinary(bytes)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read the credentials of" << name
                                                       << Quarn::TraceErrorCode(error));
        return details.clone();
    }
    XmlList out = details.clone();
    // The list from the file replaces the whole account, so the result has the secrets and no
    // longer the CredentialsFile item.
    replaceItem(configuration, AUTHORIZATION, secrets);
    replaceItem(out, CONFIGURATION, configuration);
    return out;
}

// The same two conditions as for storing: where no file could have been written, none is removed.
// A file that is already gone is no error.
void AgentlessCredentials::forget(QString const& name)
{
    if (!Quarn::FixedPath::config().isEmpty() && !name.isEmpty())
        QFile::remove(pathFor(name));
}
