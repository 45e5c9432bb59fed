#include "replication/distributor/accountnames.h"

#include "replication/common/logentry.h"
#include "replication/common/securitydescriptor.h"
#include "replication/common/securitywindows.h"

#include "filtertools/logrecord.h"

#include "platform/accounts.h"

#include "baselibrary/trace.h"

#include <cstring>

#define ACCOUNTS_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QByteArray bufferBytes(LogBuffer const& buffer)
{
    return QByteArray(buffer.data, static_cast<int>(buffer.length));
}

// The identifier's bytes when they are one; empty otherwise.
QByteArray sidKey(QByteArray const& bytes)
{
    Quarn::Platform::SecurityId sid;
    int used = 0;
    if (!sidFromBinary(bytes.constData(), bytes.size(), sid, used))
        return QByteArray();
    return bytes.left(used);
}

void pointAt(LogBuffer& buffer, QByteArray const& name)
{
    buffer.length = static_cast<std::uint32_t>(name.size());
    buffer.position = 0;
    buffer.data = name.isEmpty() ? nullptr : const_cast<char*>(name.constData());
}

} // namespace

AccountNames::AccountNames() : AccountNames(Lookup()) {}

AccountNames::AccountNames(Lookup lookup) : moLookup(std::move(lookup)) {}

QString AccountNames::sidToName(QByteArray const& bytes)
{
    Quarn::Platform::SecurityId sid;
    int used = 0;
    if (!sidFromBinary(bytes.constData(), bytes.size(), sid, used))
        return QString();
    QString domain;
    QString account;
    unsigned error = 0;
    if (!Quarn::Platform::lookupAccountSid(sid, domain, account, error)) {
        ACCOUNTS_TRACE(TraceNormal, << "Failed to lookup SID" << error);
        return QString();
    }
    return QStringLiteral("\\\\") + domain + QLatin1Char('\\') + account;
}

QByteArray const& AccountNames::nameOf(QByteArray const& sid)
{
    QByteArray const key = sidKey(sid);
    auto found = mqSidNames.constFind(key);
    if (found != mqSidNames.constEnd())
        return found.value();
    QString const name = moLookup ? moLookup(key) : sidToName(key);
    ACCOUNTS_TRACE(TraceNormal, << "Add" << name << "to SID hash");
    return mqSidNames.insert(key, name.toUtf8()).value();
}

bool AccountNames::resolveRecordSids(LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    if (record == nullptr)
        return false;
    std::uint32_t const type = record->packetType;
    if (type != ePacketCreateWin && type != ePacketSetSecurityWin && type != ePacketReOpenWin)
        return false;
    LogRecord work;
    std::memcpy(&work, record, sizeof work);
    work.textWanted = 0;
    bool named = false;
    auto ownerName = [this, &named](LogBuffer const& security, LogBuffer& name) {
        QByteArray owner;
        if (security.length == 0 || !SecurityDescriptor::ownerOf(security.data, security.length, owner))
            return;
        pointAt(name, nameOf(owner));
        named = true;
    };
    auto userName = [this, &named](LogBuffer const& sid, LogBuffer& name) {
        if (sid.length == 0)
            return;
        pointAt(name, nameOf(bufferBytes(sid)));
        named = true;
    };
    switch (type) {
    case ePacketCreateWin:
        if (work.item.createWin.exists == 0)
            ownerName(work.item.createWin.security, work.item.createWin.ownerName);
        userName(work.item.createWin.userSid, work.item.createWin.userName);
        break;
    case ePacketSetSecurityWin:
        ownerName(work.item.setSecurityWin.security, work.item.setSecurityWin.ownerName);
        break;
    default:
        userName(work.item.reOpenWin.userSid, work.item.reOpenWin.userName);
        break;
    }
    return named && entry.repack(work);
}
