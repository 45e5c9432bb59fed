#include "baselibrary/privilegechecker.h"
#include "baselibrary/trace.h"
#include "platform/accounts.h"
#include "platform/registry.h"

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

} // namespace Quarn
