#include "baselibrary/privilegechecker.h"
#include "baselibrary/trace.h"
#include "platform/accounts.h"
#include "platform/registry.h"

#include <QList>

namespace Quarn {

namespace {

// The group whose members count as administrators besides root: the registry
// value "AdminGroup" under "SOFTWARE\Quarn Software"; empty when none is set.
QString adminGroupName()
{
    QString name;
    Platform::Registry const registry;
    if (registry.readString(QStringLiteral("SOFTWARE\\Quarn Software"), QStringLiteral("AdminGroup"), name)
        != Platform::Registry::eRegistryOk)
        return QString();
    return name.trimmed();
}

} // namespace

bool PrivilegeChecker::adminGroupId(unsigned& gid)
{
    QString const group = adminGroupName();
    unsigned error = 0;
    return !group.isEmpty() && Platform::groupIdByName(group, gid, error);
}

bool PrivilegeChecker::currentUserHasAdminPrivilege()
{
    QTRACE(eTraceApplication, TraceNormal, << "PrivilegeCheck: check user rights for windows");
    bool admin = Platform::effectiveUserId() == 0;
    QString const group = admin ? QString() : adminGroupName();
    if (!group.isEmpty()) {
        unsigned gid = 0;
        unsigned error = 0;
        if (!Platform::groupIdByName(group, gid, error)) {
            QTRACE(eTraceApplication, TraceNormal, << "PrivilegeCheck: failed allocate/initialize Sid" << group << TraceErrorCode(error));
            return false;
        }
        if (!Platform::processHasGroup(gid, admin, error)) {
            QTRACE(eTraceApplication, TraceNormal, << "PrivilegeCheck: failed to check token membership" << TraceErrorCode(error));
            return false;
        }
    }
    QTRACE(eTraceApplication, TraceNormal, << "PrivilegeCheck: User checked. Admin rights:" << admin);
    return admin;
}

bool PrivilegeChecker::identityHasAdminPrivilege(QString const& identity)
{
    Platform::SecurityId sid;
    if (!Platform::sidFromText(identity.trimmed(), sid))
        return false;
    if (sid == Platform::sidLocalSystem() || sid == Platform::sidAdministrators())
        return true;
    QString const prefix = QStringLiteral("S-1-22-1-");
    QString const text = Platform::sidToText(sid);
    if (!text.startsWith(prefix))
        return false;
    bool ok = false;
    unsigned const uid = text.mid(prefix.size()).toUInt(&ok);
    if (!ok)
        return false;
    if (uid == 0)
        return true;
    QString const group = adminGroupName();
    if (group.isEmpty())
        return false;
    unsigned gid = 0;
    unsigned error = 0;
    QList<unsigned> groups;
    return Platform::groupIdByName(group, gid, error) && Platform::userGroupIds(uid, groups, error) &&
           groups.contains(gid);
}

bool PrivilegeChecker::actingIdentity(QString const& requester, QString const& named, QString const& fallback,
                                      QString& identity)
{
    Platform::SecurityId sid;
    if (requester.isEmpty() || !Platform::sidFromText(requester, sid))
        return false;
    if (identityHasAdminPrivilege(requester)) {
        identity = named.isEmpty() ? fallback : named;
        return true;
    }
    if (!named.isEmpty() && named != requester)
        return false;
    identity = requester;
    return true;
}

} // namespace Quarn
