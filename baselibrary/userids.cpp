#include "baselibrary/userids.h"
#include "baselibrary/trace.h"
#include "platform/accounts.h"

#include <cerrno>

namespace Quarn {

namespace {

QString const kNullUserId = QStringLiteral("S-0");
QString const kTwoBackslashes = QStringLiteral("\\\\");

// Splits "\\server\account" and "\\server"; any other name is an account on
// this machine.
void splitName(QString const& name, QString& server, QString& account)
{
    if (!name.startsWith(kTwoBackslashes)) {
        server.clear();
        account = name;
        return;
    }
    QString const rest = name.mid(2);
    qsizetype const backslash = rest.indexOf(QLatin1Char('\\'));
    if (backslash <= 0) {
        server = rest;
        account.clear();
        return;
    }
    server = rest.left(backslash);
    account = rest.mid(backslash + 1);
}

} // namespace

QString UserIds::nullUserId()
{
    return kNullUserId;
}

QString UserIds::getUserId(QString const& name)
{
    if (name.isEmpty())
        return kNullUserId;
    auto const cached = mtNameToSid.constFind(name);
    if (cached != mtNameToSid.constEnd())
        return cached.value();

    QString server;
    QString account;
    splitName(name, server, account);
    Platform::SecurityId sid;
    unsigned error = 0;
    QString answer = kNullUserId;
    if (Platform::lookupAccountName(server, account, sid, error))
        answer = Platform::sidToText(sid);
    else
        QTRACE(eTraceApplication, TraceNormal, << "Failed to translate" << name << TraceErrorCode(error));
    QTRACE(eTraceApplication, TraceVerbose, << "Add SID" << answer);
    mtNameToSid.insert(name, answer);
    return answer;
}

QString UserIds::getGroupId(QString const& name)
{
    if (name.isEmpty())
        return kNullUserId;
    return getUserId(name);
}

QString UserIds::getUserName(QString const& sidText)
{
    if (sidText.isEmpty())
        return QString();
    auto const cached = mtSidToName.constFind(sidText);
    if (cached != mtSidToName.constEnd())
        return cached.value();

    QString answer;
    Platform::SecurityId sid;
    QString domain;
    QString account;
    unsigned error = 0;
    if (!Platform::sidFromText(sidText, sid)) {
        QTRACE(eTraceApplication, TraceNormal, << "Failed to decode" << sidText << TraceErrorCode(EINVAL));
    } else if (!Platform::sidIsValid(sid)) {
        QTRACE(eTraceApplication, TraceNormal, << "Decoded SID is not valid!");
    } else if (!Platform::lookupAccountSid(sid, domain, account, error)) {
        QTRACE(eTraceApplication, TraceNormal, << "Failed to translate" << sidText << TraceErrorCode(error));
    } else {
        answer = kTwoBackslashes + domain + QLatin1Char('\\') + account;
    }
    QTRACE(eTraceApplication, TraceVerbose, << "Add SID" << sidText << ": User" << answer);
    mtSidToName.insert(sidText, answer);
    return answer;
}

QString UserIds::getGroupName(QString const& sid)
{
    if (sid.isEmpty())
        return QString();
    return getUserName(sid);
}

} // namespace Quarn
