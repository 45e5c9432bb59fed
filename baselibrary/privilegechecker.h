#ifndef QUARN_PRIVILEGECHECKER_H
#define QUARN_PRIVILEGECHECKER_H

namespace Quarn {

// Answers whether the user running this process is one of the suite's
// administrators: the effective user is root, or the process holds the
// administrators' group (the registry value "AdminGroup" under
// "SOFTWARE\Quarn Software", when set) among its effective and supplementary
// groups. Stateless.
class PrivilegeChecker {
public:
    static bool currentUserHasAdminPrivilege();
};

} // namespace Quarn

#endif
