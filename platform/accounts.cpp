#include "platform/accounts.h"
#include "platform/systemapi.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Quarn::Platform {

namespace {

constexpr quint64 kMaxAuthority = 0xFFFFFFFFFFFFull;
constexpr unsigned kUnixAccountsAuthority = 22;
constexpr size_t kNssStartBuffer = 16 * 1024;
// Groups with very many members need large buffers; beyond this we give up.
constexpr size_t kNssMaxBuffer = 16 * 1024 * 1024;

// Runs one reentrant NSS lookup, growing the buffer while it answers ERANGE.
// Answers 0 with found set or clear, or the errno value of the failure.
template <typename Record, typename Lookup>
int nssLookup(Lookup lookup, Record& record, std::vector<char>& buffer, bool& found)
{
    buffer.resize(kNssStartBuffer);
    for (;;) {
        Record* result = nullptr;
        int const rc = lookup(&record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < kNssMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0)
            return rc;
        found = result != nullptr;
        return 0;
    }
}

// A name fit for NSS: no NUL and not empty.
bool nssName(QString const& name, QByteArray& bytes)
{
    bytes = name.toUtf8();
    return !bytes.isEmpty() && !bytes.contains('\0');
}

bool userIdByName(QString const& name, unsigned& uid, unsigned& error)
{
    QByteArray bytes;
    if (!nssName(name, bytes)) {
        error = ENOENT;
        return false;
    }
    passwd record {};
    std::vector<char> buffer;
    bool found = false;
    int const rc = nssLookup(
        [&](passwd* r, char* b, size_t n, passwd** out) { return getpwnam_r(bytes.constData(), r, b, n, out); },
        record, buffer, found);
    if (rc != 0 || !found) {
        error = rc != 0 ? static_cast<unsigned>(rc) : ENOENT;
        return false;
    }
    uid = record.pw_uid;
    return true;
}

bool userNameById(unsigned uid, QString& name, unsigned& error)
{
    passwd record {};
    std::vector<char> buffer;
    bool found = false;
    int const rc = nssLookup(
        [&](passwd* r, char* b, size_t n, passwd** out) { return getpwuid_r(static_cast<uid_t>(uid), r, b, n, out); },
        record, buffer, found);
    if (rc != 0 || !found) {
        error = rc != 0 ? static_cast<unsigned>(rc) : ENOENT;
        return false;
    }
    name = QString::fromUtf8(record.pw_name);
    return true;
}

bool groupNameById(unsigned gid, QString& name, unsigned& error)
{
    group record {};
    std::vector<char> buffer;
    bool found = false;
    int const rc = nssLookup(
        [&](group* r, char* b, size_t n, group** out) { return getgrgid_r(static_cast<gid_t>(gid), r, b, n, out); },
        record, buffer, found);
    if (rc != 0 || !found) {
        error = rc != 0 ? static_cast<unsigned>(rc) : ENOENT;
        return false;
    }
    name = QString::fromUtf8(record.gr_name);
    return true;
}

bool parseNumber(QString const& text, quint64 limit, quint64& value)
{
    if (text.isEmpty())
        return false;
    bool ok = false;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        QString const digits = text.mid(2);
        if (digits.isEmpty() || digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-')))
            return false;
        value = digits.toULongLong(&ok, 16);
    } else {
        for (QChar const c : text) {
            if (c.unicode() < '0' || c.unicode() > '9')
                return false;
        }
        value = text.toULongLong(&ok, 10);
    }
    return ok && value <= limit;
}

QString localDomain()
{
    return hostName().section(QLatin1Char('.'), 0, 0);
}

bool isUnixAccount(SecurityId const& sid, quint32 kind)
{
    return sid.muiRevision == 1 && sid.muiAuthority == kUnixAccountsAuthority && sid.mtSubAuthorities.size() == 2
        && sid.mtSubAuthorities.at(0) == kind;
}

bool wellKnownName(QString const& domain, bool domainGiven, QString const& name, SecurityId& sid)
{
    struct WellKnown {
        char const* domain;
        char const* name;
        SecurityId (*make)();
    } const table[] = {
        {"", "Everyone", sidEveryone},
        {"BUILTIN", "Administrators", sidAdministrators},
        {"NT AUTHORITY", "SYSTEM", sidLocalSystem},
    };
    for (WellKnown const& entry : table) {
        if (domainGiven && domain.compare(QLatin1String(entry.domain), Qt::CaseInsensitive) != 0)
            continue;
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            sid = entry.make();
            return true;
        }
    }
    return false;
}

} // namespace

QString sidToText(SecurityId const& sid)
{
    QString text = QStringLiteral("S-") + QString::number(sid.muiRevision) + QLatin1Char('-');
    if (sid.muiAuthority >= (quint64(1) << 32))
        text += QStringLiteral("0x") + QStringLiteral("%1").arg(sid.muiAuthority, 12, 16, QLatin1Char('0')).toUpper();
    else
        text += QString::number(sid.muiAuthority);
    for (quint32 sub : sid.mtSubAuthorities)
        text += QLatin1Char('-') + QString::number(sub);
    return text;
}

bool sidFromText(QString const& text, SecurityId& sid)
{
    QStringList const parts = text.split(QLatin1Char('-'));
    if (parts.size() < 3 || parts.size() > 3 + kMaxSubAuthorities)
        return false;
    if (parts.at(0).compare(QLatin1String("S"), Qt::CaseInsensitive) != 0)
        return false;
    SecurityId found;
    quint64 value = 0;
    if (!parseNumber(parts.at(1), 255, value) || parts.at(1).startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        return false;
    found.muiRevision = static_cast<unsigned>(value);
    if (!parseNumber(parts.at(2), kMaxAuthority, found.muiAuthority))
        return false;
    for (qsizetype i = 3; i < parts.size(); ++i) {
        if (parts.at(i).startsWith(QLatin1String("0x"), Qt::CaseInsensitive) || !parseNumber(parts.at(i), 0xFFFFFFFFu, value))
            return false;
        found.mtSubAuthorities.append(static_cast<quint32>(value));
    }
    sid = found;
    return true;
}

bool sidIsValid(SecurityId const& sid)
{
    return sid.muiRevision == 1 && sid.muiAuthority <= kMaxAuthority && sid.mtSubAuthorities.size() <= kMaxSubAuthorities;
}

SecurityId sidForUser(unsigned uid)
{
    return SecurityId{1, kUnixAccountsAuthority, {1, uid}};
}

SecurityId sidForGroup(unsigned gid)
{
    return SecurityId{1, kUnixAccountsAuthority, {2, gid}};
}

SecurityId sidEveryone()
{
    return SecurityId{1, 1, {0}};
}

SecurityId sidLocalSystem()
{
    return SecurityId{1, 5, {18}};
}

SecurityId sidAdministrators()
{
    return SecurityId{1, 5, {32, 544}};
}

bool lookupAccountName(QString const& system, QString const& account, SecurityId& sid, unsigned& error)
{
    if (!system.isEmpty() && !isLocalHostName(system)) {
        error = ENOTSUP;
        return false;
    }
    qsizetype const backslash = account.indexOf(QLatin1Char('\\'));
    bool const domainGiven = backslash >= 0;
    QString const domain = domainGiven ? account.left(backslash) : QString();
    QString const name = domainGiven ? account.mid(backslash + 1) : account;
    if (name.isEmpty()) {
        error = ENOENT;
        return false;
    }
    if (wellKnownName(domain, domainGiven, name, sid))
        return true;

    bool const local = !domainGiven || isLocalHostName(domain);
    bool const users = local || domain.compare(QLatin1String("Unix User"), Qt::CaseInsensitive) == 0;
    bool const groups = local || domain.compare(QLatin1String("Unix Group"), Qt::CaseInsensitive) == 0;
    error = ENOENT;
    unsigned id = 0;
    if (users) {
        if (userIdByName(name, id, error)) {
            sid = sidForUser(id);
            return true;
        }
        if (error != ENOENT)
            return false;
    }
    if (groups) {
        if (groupIdByName(name, id, error)) {
            sid = sidForGroup(id);
            return true;
        }
    }
    return false;
}

bool lookupAccountSid(SecurityId const& sid, QString& domain, QString& account, unsigned& error)
{
    struct WellKnown {
        SecurityId (*make)();
        char const* domain;
        char const* name;
    } const table[] = {
        {sidEveryone, "", "Everyone"},
        {sidAdministrators, "BUILTIN", "Administrators"},
        {sidLocalSystem, "NT AUTHORITY", "SYSTEM"},
    };
    for (WellKnown const& entry : table) {
        if (entry.make() == sid) {
            domain = QLatin1String(entry.domain);
            account = QLatin1String(entry.name);
            return true;
        }
    }
    QString name;
    if (isUnixAccount(sid, 1)) {
        if (!userNameById(sid.mtSubAuthorities.at(1), name, error))
            return false;
    } else if (isUnixAccount(sid, 2)) {
        if (!groupNameById(sid.mtSubAuthorities.at(1), name, error))
            return false;
    } else {
        error = ENOENT;
        return false;
    }
    domain = localDomain();
    account = name;
    return true;
}

unsigned effectiveUserId()
{
    return static_cast<unsigned>(geteuid());
}

unsigned realUserId()
{
    return static_cast<unsigned>(getuid());
}

bool groupIdByName(QString const& name, unsigned& gid, unsigned& error)
{
    QByteArray bytes;
    if (!nssName(name, bytes)) {
        error = ENOENT;
        return false;
    }
    group record {};
    std::vector<char> buffer;
    bool found = false;
    int const rc = nssLookup(
        [&](group* r, char* b, size_t n, group** out) { return getgrnam_r(bytes.constData(), r, b, n, out); },
        record, buffer, found);
    if (rc != 0 || !found) {
        error = rc != 0 ? static_cast<unsigned>(rc) : ENOENT;
        return false;
    }
    gid = record.gr_gid;
    return true;
}

bool processHasGroup(unsigned gid, bool& member, unsigned& error)
{
    if (getegid() == static_cast<gid_t>(gid)) {
        member = true;
        return true;
    }
    int const count = getgroups(0, nullptr);
    if (count < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count) + 1);
    int const got = getgroups(static_cast<int>(groups.size()), groups.data());
    if (got < 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    member = false;
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == static_cast<gid_t>(gid))
            member = true;
    }
    return true;
}

} // namespace Quarn::Platform

namespace Quarn::Platform {

bool userGroupIds(unsigned uid, QList<unsigned>& groups, unsigned& error)
{
    groups.clear();
    passwd record {};
    std::vector<char> buffer;
    bool found = false;
    int const rc = nssLookup(
        [&](passwd* r, char* b, size_t n, passwd** out) { return getpwuid_r(static_cast<uid_t>(uid), r, b, n, out); },
        record, buffer, found);
    if (rc != 0 || !found) {
        error = rc != 0 ? static_cast<unsigned>(rc) : ENOENT;
        return false;
    }
    std::vector<gid_t> list(64);
    int count = static_cast<int>(list.size());
    while (::getgrouplist(record.pw_name, record.pw_gid, list.data(), &count) < 0) {
        if (count <= static_cast<int>(list.size()) || count > 65536) {
            error = EINVAL;
            return false;
        }
        list.resize(static_cast<size_t>(count));
    }
    groups.append(record.pw_gid);
    for (int i = 0; i < count; ++i) {
        if (list[static_cast<size_t>(i)] != record.pw_gid)
            groups.append(list[static_cast<size_t>(i)]);
    }
    return true;
}

unsigned overflowGroupId()
{
    QFile file(QStringLiteral("/proc/sys/kernel/overflowgid"));
    bool number = false;
    unsigned const gid = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toUInt(&number) : 0;
    return number ? gid : 65534u;
}

} // namespace Quarn::Platform
