#ifndef QUARN_PLATFORM_ACCOUNTS_H
#define QUARN_PLATFORM_ACCOUNTS_H

#include <QList>
#include <QString>

namespace Quarn::Platform {

// A security identifier: revision, 48-bit identifier authority and up to 15
// sub-authorities. Linux accounts map in the Samba convention: uid U is
// S-1-22-1-U and gid G is S-1-22-2-G; Everyone is S-1-1-0, Local System
// S-1-5-18 (root) and Administrators S-1-5-32-544 (the suite's administrators).
struct SecurityId {
    unsigned muiRevision = 1;
    quint64 muiAuthority = 0;
    QList<quint32> mtSubAuthorities;

    bool operator==(SecurityId const& other) const = default;
};

constexpr int kMaxSubAuthorities = 15;

// Standard text form "S-1-5-32-544"; authorities of 2^32 and above are written
// as "0x" and twelve hexadecimal digits.
QString sidToText(SecurityId const& sid);
// Reads the standard text form; false when text is not one (a revision or
// number out of range, more than 15 sub-authorities, stray characters).
bool sidFromText(QString const& text, SecurityId& sid);
// Revision 1 and at most 15 sub-authorities.
bool sidIsValid(SecurityId const& sid);

SecurityId sidForUser(unsigned uid);
SecurityId sidForGroup(unsigned gid);
SecurityId sidEveryone();
SecurityId sidLocalSystem();
SecurityId sidAdministrators();

// The identifier of an account name on a system. system is empty or this
// machine's host name (other systems cannot be asked: ENOTSUP). The account is
// "name" or "domain\name": the domain may be this machine's host name, "Unix
// User" or "Unix Group" (Samba's names for the two account kinds), "BUILTIN",
// "NT AUTHORITY" or empty (well-known identifiers). A plain name is tried as a
// well-known name (without regard to case), then as a user, then as a group.
// Unknown names fail with ENOENT; error receives the errno value.
bool lookupAccountName(QString const& system, QString const& account, SecurityId& sid, unsigned& error);

// The domain and account name of an identifier on this machine; local users and
// groups come back with the short host name as their domain.
bool lookupAccountSid(SecurityId const& sid, QString& domain, QString& account, unsigned& error);

// The effective user id of the process.
unsigned effectiveUserId();
// The real user id of the process: the user who started it.
unsigned realUserId();

// The gid of a group name through NSS.
bool groupIdByName(QString const& name, unsigned& gid, unsigned& error);

// Whether the process's effective or supplementary groups hold gid.
bool processHasGroup(unsigned gid, bool& member, unsigned& error);

// The groups of a user through NSS: its primary group first, then its
// supplementary groups. False (error set) when the user is unknown.
bool userGroupIds(unsigned uid, QList<unsigned>& groups, unsigned& error);
// The group the kernel shows for a group it cannot name (its overflow
// group, "nogroup"): the group of a user this machine has no account for.
unsigned overflowGroupId();

} // namespace Quarn::Platform

#endif
