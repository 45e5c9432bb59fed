#ifndef QUARN_PRIVILEGECHECKER_H
#define QUARN_PRIVILEGECHECKER_H

#include <QString>

namespace Quarn {

// Answers whether the user running this process is one of the suite's
// administrators: the effective user is root, or the process holds the
// administrators' group (the registry value "AdminGroup" under
// "SOFTWARE\Quarn Software", when set) among its effective and supplementary
// groups. Stateless.
//
// It also judges an identity as a hub stamps it on a request
// ("S-1-22-1-<uid>"): an administrator is root or a member of that group;
// Local System and the Administrators identifier stand for administrators.
class PrivilegeChecker {
public:
    static bool currentUserHasAdminPrivilege();
    // The gid of the administrators' group; false when none is set or known.
    static bool adminGroupId(unsigned& gid);
    static bool identityHasAdminPrivilege(QString const& identity);
    // The identity a request acts for: its requester's own, or, when the
    // requester is an administrator, the one the request names (fallback
    // when it names none). False when the requester is not known, or when
    // one who is no administrator names another.
    static bool actingIdentity(QString const& requester, QString const& named, QString const& fallback,
                               QString& identity);
};

} // namespace Quarn

#endif
