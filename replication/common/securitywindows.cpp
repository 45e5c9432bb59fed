#include "replication/common/securitywindows.h"

#include "baselibrary/trace.h"
#include "platform/systemapi.h"
#include "replication/common/securitydescriptor.h"

#include <cerrno>
#include <cstring>

using Quarn::TraceErrorCode;
using Quarn::eTraceApplication;
using Quarn::Platform::SecurityId;

namespace {

constexpr int SID_HEADER_SIZE = 8;

constexpr std::uint32_t ACCESS_READ = 0x120089;
constexpr std::uint32_t ACCESS_WRITE = 0x130156;
constexpr std::uint32_t ACCESS_WRITE_OWNER = 0x1F0156;
constexpr std::uint32_t ACCESS_EXECUTE = 0x120020;

bool wellKnownSid(WellKnownSidE type, SecurityId& sid)
{
    switch (type) {
    case eWinWorldSid:
        sid = Quarn::Platform::sidEveryone();
        return true;
    case eWinLocalSystemSid:
        sid = Quarn::Platform::sidLocalSystem();
        return true;
    case eWinBuiltinAdministratorsSid:
        sid = Quarn::Platform::sidAdministrators();
        return true;
    }
    return false;
}

} // namespace

QByteArray sidToBinary(SecurityId const& sid)
{
    QByteArray bytes;
    bytes.reserve(SID_HEADER_SIZE + 4 * static_cast<int>(sid.mtSubAuthorities.size()));
    bytes.append(static_cast<char>(sid.muiRevision));
    bytes.append(static_cast<char>(sid.mtSubAuthorities.size()));
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((sid.muiAuthority >> shift) & 0xFF));
    for (quint32 sub : sid.mtSubAuthorities) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(static_cast<char>((sub >> shift) & 0xFF));
    }
    return bytes;
}

bool sidFromBinary(void const* data, int length, SecurityId& sid, int& used)
{
    if (data == nullptr || length < SID_HEADER_SIZE)
        return false;
    unsigned char const* bytes = static_cast<unsigned char const*>(data);
    int const count = bytes[1];
    if (bytes[0] != 1 || count > Quarn::Platform::kMaxSubAuthorities || length < SID_HEADER_SIZE + 4 * count)
        return false;
    SecurityId found;
    found.muiRevision = bytes[0];
    found.muiAuthority = 0;
    for (int i = 2; i < SID_HEADER_SIZE; ++i)
        found.muiAuthority = (found.muiAuthority << 8) | bytes[i];
    for (int i = 0; i < count; ++i) {
        unsigned char const* word = bytes + SID_HEADER_SIZE + 4 * i;
        found.mtSubAuthorities.append(quint32(word[0]) | quint32(word[1]) << 8 | quint32(word[2]) << 16 |
                                      quint32(word[3]) << 24);
    }
    sid = found;
    used = SID_HEADER_SIZE + 4 * count;
    return true;
}

QString sidToString(void const* sid, int length)
{
    SecurityId parsed;
    int used = 0;
    if (length == 0 || !sidFromBinary(sid, length, parsed, used))
        return QStringLiteral("S-?");
    return Quarn::Platform::sidToText(parsed);
}

SidRecord::SidRecord() : mbValid(false), muiSidLength(0)
{
    std::memset(matSid, 0, sizeof matSid);
}

SidToAccount::SidToAccount()
{
}

SidToAccount::SidToAccount(void const* sid, int length)
{
    // Longer input than any identifier is refused, never copied.
    if (sid == nullptr || length <= 0 || length > SID_BUFFER_SIZE) {
        QTRACE(eTraceApplication, TraceNormal, << "SidToAccount: refused an identifier of" << length << "bytes");
        return;
    }
    std::memcpy(matSid, sid, static_cast<size_t>(length));
    muiSidLength = static_cast<std::uint32_t>(length);
    SecurityId parsed;
    int used = 0;
    if (!sidFromBinary(matSid, length, parsed, used))
        return;
    QString domain;
    QString account;
    unsigned error = 0;
    if (Quarn::Platform::lookupAccountSid(parsed, domain, account, error)) {
        msName = domain.isEmpty() ? account : QStringLiteral("\\\\") + domain + QLatin1Char('\\') + account;
        mbValid = true;
        return;
    }
    QTRACE(eTraceApplication, TraceVerbose, << "No account for" << Quarn::Platform::sidToText(parsed) << TraceErrorCode(error));
    msName = Quarn::Platform::sidToText(parsed);
    mbValid = true;
}

AccountToSid::AccountToSid(QString const& account, bool group)
{
    msName = account;
    muiSidLength = SID_BUFFER_SIZE;
    if (!account.isEmpty())
        mbValid = lookup(group);
}

AccountToSid::AccountToSid(WellKnownSidE type, void const* /*domainSid*/)
{
    muiSidLength = SID_BUFFER_SIZE;
    SecurityId sid;
    if (!wellKnownSid(type, sid)) {
        QTRACE(eTraceApplication, TraceNormal, << "Failed to translate well known sid: " << TraceErrorCode(EINVAL));
        return;
    }
    mbValid = store(sid);
}

bool AccountToSid::store(SecurityId const& sid)
{
    QByteArray const bytes = sidToBinary(sid);
    if (bytes.size() > SID_BUFFER_SIZE)
        return false;
    std::memcpy(matSid, bytes.constData(), static_cast<size_t>(bytes.size()));
    muiSidLength = static_cast<std::uint32_t>(bytes.size());
    return true;
}

bool AccountToSid::lookup(bool group)
{
    QString machine;
    QString account;
    bool hasAccount = true;
    if (msName.startsWith(QLatin1String("\\\\"))) {
        qsizetype const separator = msName.indexOf(QLatin1Char('\\'), 2);
        if (separator >= 3) {
            machine = msName.mid(2, separator - 2);
            account = msName.mid(separator + 1);
            QTRACE(eTraceApplication, TraceDebug, << "Lookup account" << account << "on" << machine);
        } else {
            machine = msName.mid(2);
            hasAccount = false;
        }
    } else {
        account = msName;
        QTRACE(eTraceApplication, TraceDebug, << "Lookup local account" << account);
    }

    if (hasAccount) {
        SecurityId sid;
        unsigned error = 0;
        // Linux users and groups often share a name: a group is looked for
        // among the groups first.
        if (group && !account.contains(QLatin1Char('\\')) &&
            Quarn::Platform::lookupAccountName(machine, QStringLiteral("Unix Group\\") + account, sid, error) && store(sid))
            return true;
        if (Quarn::Platform::lookupAccountName(machine, account, sid, error) && store(sid))
            return true;
        QTRACE(eTraceApplication, TraceNormal, << "Failed to translate" << account << TraceErrorCode(error));
        return false;
    }
    // A machine alone: its administrators or its system account, which are
    // the same identifiers on every machine.
    SecurityId sid;
    if (group) {
        QTRACE(eTraceApplication, TraceDebug, << "Lookup well known SID 'Admins' on" << machine);
        wellKnownSid(eWinBuiltinAdministratorsSid, sid);
    } else {
        QTRACE(eTraceApplication, TraceDebug, << "Lookup well known SID 'System' on" << machine);
        wellKnownSid(eWinLocalSystemSid, sid);
    }
    if (store(sid))
        return true;
    QTRACE(eTraceApplication, TraceNormal,
           << (group ? "Failed to get well known SID for 'Administrators'" : "Failed to get well known SID for 'Local System'"));
    return false;
}

AccessMasksS modeToAccessMasks(std::uint32_t mode)
{
    AccessMasksS masks;
    if (mode & 0x100)
        masks.muiOwner |= ACCESS_READ;
    if (mode & 0x80)
        masks.muiOwner |= ACCESS_WRITE_OWNER;
    if (mode & 0x40)
        masks.muiOwner |= ACCESS_EXECUTE;
    if (mode & 0x20)
        masks.muiGroup |= ACCESS_READ;
    if (mode & 0x10)
        masks.muiGroup |= ACCESS_WRITE;
    if (mode & 0x8)
        masks.muiGroup |= ACCESS_EXECUTE;
    if (mode & 0x4)
        masks.muiEveryone |= ACCESS_READ;
    if (mode & 0x2)
        masks.muiEveryone |= ACCESS_WRITE;
    if (mode & 0x1)
        masks.muiEveryone |= ACCESS_EXECUTE;
    return masks;
}

bool createSecurityOverrride(QByteArray& descriptor, QString const& user, QString const& group, std::uint32_t mode)
{
    bool result = false;
    AccountToSid const owner(user, false);
    AccountToSid const ownerGroup(group, true);
    AccountToSid const everyone(eWinWorldSid, nullptr);
    if ((!user.isEmpty() && !owner.valid()) || (!group.isEmpty() && !ownerGroup.valid())) {
        QTRACE(eTraceApplication, TraceNormal, << "Failed to create security override. Name translation failed");
        descriptor.clear();
    } else {
        AccessMasksS const masks = modeToAccessMasks(mode);
        auto const bytes = [](SidRecord const& record) {
            return QByteArray(static_cast<char const*>(record.sid()), static_cast<int>(record.length()));
        };
        // The DACL declares exactly what its entries take: strict readers
        // refuse a descriptor with unused room after its last entry.
        SecurityDescriptor builder;
        if (owner.valid())
            builder.setOwner(bytes(owner));
        if (ownerGroup.valid()) {
            builder.setGroup(bytes(ownerGroup));
            builder.addAllowed(bytes(ownerGroup), masks.muiGroup);
        }
        if (everyone.valid() && everyone.length() != 0)
            builder.addAllowed(bytes(everyone), masks.muiEveryone);
        if (owner.valid())
            builder.addAllowed(bytes(owner), masks.muiOwner);
        result = builder.selfRelative(descriptor);
        if (result)
            QTRACE(eTraceApplication, TraceDebug, << "Built a SR Security descriptor," << static_cast<int>(descriptor.size()));
        else
            QTRACE(eTraceApplication, TraceNormal, << "Failed to built SR Security descriptor!:");
    }
    QTRACE(eTraceApplication, TraceDebug,
           << "createSecurityOverrride(" << user << ", " << group << ", " << QString::number(mode, 8) << ") returning "
           << result);
    return result;
}
