/*
 * Answers for servers and domains without contacting either. isValid() judges a name by its form
 * alone, while canLogon(), logon() and getShares() trace the attempt, store one shared reason for
 * lastError() and return false. The private virtual isComputer() is what lets the common base code
 * treat a server and a domain differently.
 */
#include "baselibrary/remotefilesystem.h"
#include "baselibrary/trace.h"
#include "platform/systemapi.h"

#include <cerrno>

namespace Quarn::RemoteFileSystem {

namespace {

QString const kNotSupported = QStringLiteral("not supported on this platform");

} // namespace

UncEntity::UncEntity(QString const& name) : msName(name)
{
    QTRACE(eTraceMsg, TraceDebug, << "Created UncEntity" << msName);
}

// A false answer explains itself only in the trace; lastError() keeps whatever an earlier
// operation left there.
bool UncEntity::isValid() const
{
    QTRACE(eTraceMsg, TraceDebug, << "isComputer() = " << isComputer());
    // The form is checked first for both kinds of name. Passing it is enough for a server, while a
    // domain is still refused below.
    switch (Platform::validateNetworkName(msName)) {
    case Platform::eNetworkNameValid:
        break;
    case Platform::eNetworkNameInvalidCharacter:
    case Platform::eNetworkNameNonStandard:
        QTRACE(eTraceMsg, TraceNormal, << "Error: Invalid name");
        return false;
    case Platform::eNetworkNameBadForm:
        QTRACE(eTraceMsg, TraceNormal, << (isComputer() ? "Error: Invalid computer name" : "Error: Invalid name"));
        return false;
    }
    if (!isComputer()) {
        // A domain name is good only when the domain exists, and no domain
        // can be looked up from here.
        QTRACE(eTraceMsg, TraceNormal, << "Error: No such domain" << msName << ": domain lookup" << kNotSupported);
        return false;
    }
    QTRACE(eTraceMsg, TraceDebug, << "Successful");
    return true;
}

bool UncEntity::canLogon(QString const& user, QString const&)
{
    QTRACE(eTraceMsg, TraceNormal, << "Cannot check logon to" << msName << "with username" << user << " reason: " << kNotSupported);
    setLastError(kNotSupported);
    return false;
}

bool UncEntity::logon(QString const& user, QString const&)
{
    // Only a null name takes the short message; a name that is empty but not null is traced as a
    // target like any other.
    if (msName.isNull())
        QTRACE(eTraceMsg, TraceAlways, << "Failed to logon" << user << " reason: " << kNotSupported);
    else
        QTRACE(eTraceMsg, TraceAlways, << "Failed to logon to" << msName << "with username" << user << " reason: " << kNotSupported);
    setLastError(kNotSupported);
    return false;
}

bool UncEntity::logoff()
{
    // No logon ever takes effect, so the thread always acts as itself.
    return true;
}

// The caller's list is left untouched, so entries already in it are not a sign of success.
bool UncServer::getShares(QStringList&)
{
    QTRACE(eTraceMsg, TraceDebug, << "Created getting shares for" << name());
    QTRACE(eTraceMsg, TraceNormal, << "Failed to enumerate shares!" << TraceErrorCode(ENOTSUP));
    setLastError(kNotSupported);
    return false;
}

} // namespace Quarn::RemoteFileSystem
