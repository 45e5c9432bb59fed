/*
 * Collects the settings of a directory search and refuses each attempt to run it or read from it.
 * The constructor stores and traces the search base but leaves mbValid false, and no method here
 * sets it to true. setSearchPreference sorts each number through preferenceHandling and then
 * stores, skips or rejects it. The row and column getters share refuseWithoutSearch, which traces
 * a reason and answers false.
 */
#include "baselibrary/activedirectorysearch.h"
#include "baselibrary/trace.h"

namespace Quarn {

namespace {

QString const kNotAvailable = QStringLiteral("directory service not available on this platform");

enum PreferenceHandlingE { eStoreBoolean, eStoreInteger, eIgnore, eUnhandled };

// Sole place that decides how a preference number is treated. A number added to the header's enum
// lands in the default branch, and so is rejected, until it is listed here.
PreferenceHandlingE preferenceHandling(unsigned preference)
{
    switch (preference) {
    case ActiveDirectorySearch::eSearchPrefAsynchronous:
    case ActiveDirectorySearch::eSearchPrefAttributeTypesOnly:
    case ActiveDirectorySearch::eSearchPrefCacheResults:
    case ActiveDirectorySearch::eSearchPrefTombstone:
        return eStoreBoolean;
    case ActiveDirectorySearch::eSearchPrefTimeout:
    case ActiveDirectorySearch::eSearchPrefPageSize:
    case ActiveDirectorySearch::eSearchPrefPagedTimeLimit:
    case ActiveDirectorySearch::eSearchPrefChaseReferrals:
    case ActiveDirectorySearch::eSearchPrefSecurityMask:
    case ActiveDirectorySearch::eSearchPrefDirSyncFlag:
    case ActiveDirectorySearch::eSearchPrefExtendedDn:
        return eStoreInteger;
    case ActiveDirectorySearch::eSearchPrefDerefAliases:
    case ActiveDirectorySearch::eSearchPrefSizeLimit:
    case ActiveDirectorySearch::eSearchPrefTimeLimit:
    case ActiveDirectorySearch::eSearchPrefSearchScope:
        return eIgnore;
    default:
        return eUnhandled;
    }
}

} // namespace

ActiveDirectorySearch::ActiveDirectorySearch(QString const& searchBase) : mbValid(false)
{
    QTRACE_IN(eTraceApplication, << "ActiveDirectorySearch" << searchBase);
    // An empty base leaves msSearchBase empty too; a non-empty one stays readable through
    // searchBase() although the object is invalid.
    if (searchBase.isEmpty()) {
        QTRACE(eTraceApplication, TraceNormal, << "a search base is required to perform a search");
    } else {
        msSearchBase = searchBase;
        appendDefaultNamingContext(msSearchBase);
        QTRACE(eTraceApplication, TraceNormal, << "search base" << msSearchBase);
        QTRACE(eTraceApplication, TraceAlways, << "failed to open object" << msSearchBase << kNotAvailable);
        QTRACE(eTraceApplication, TraceAlways, << "failed to open Active Directory");
    }
    QTRACE_OUT(eTraceApplication, << "ActiveDirectorySearch" << mbValid);
}

ActiveDirectorySearch::~ActiveDirectorySearch() = default;

// True only when the value was stored. Ignored numbers return false without a trace, unhandled
// ones trace first.
bool ActiveDirectorySearch::setSearchPreference(unsigned preference, QVariant const& value)
{
    switch (preferenceHandling(preference)) {
    case eIgnore:
        return false;
    case eUnhandled:
        // Numbers past the last enum value are called unknown: 19 is unknown, while 10
        // (eSearchPrefSort) is merely unhandled.
        QTRACE(eTraceApplication, TraceNormal, << "specificed preference" << preference
                                               << (preference > eSearchPrefExtendedDn ? "unknown" : "unhandled"));
        return false;
    case eStoreBoolean:
        // insert replaces an earlier value for the same number, so the last call wins.
        mtPreferences.insert(preference, qMakePair(QVariant(value.toBool()), eKindBoolean));
        break;
    case eStoreInteger:
        // toInt gives 0 for a value it cannot convert, so the text "abc" is stored as 0 and the
        // call still returns true.
        mtPreferences.insert(preference, qMakePair(QVariant(value.toInt()), eKindInteger));
        break;
    }
    QTRACE(eTraceApplication, TraceVerbose, << "preference" << preference << "set with value" << value.toString());
    return true;
}

bool ActiveDirectorySearch::executeSearch()
{
    // The search base never opens here, so there is never a search to run.
    QTRACE(eTraceApplication, TraceNormal, << "unable to execute query twice on single object or invalid object" << kNotAvailable);
    return false;
}

bool ActiveDirectorySearch::refuseWithoutSearch(char const* what)
{
    QTRACE(eTraceApplication, TraceAlways, << what);
    return false;
}

bool ActiveDirectorySearch::getRow()
{
    return refuseWithoutSearch("unable to get row with invalid search handle");
}

// The output argument is unnamed and never written in the three overloads, so the caller's
// variable keeps its old value.
bool ActiveDirectorySearch::getColumn(QString const&, QString&)
{
    return refuseWithoutSearch("unable to get column with invalid search handle");
}

bool ActiveDirectorySearch::getColumn(QString const&, unsigned int&)
{
    return refuseWithoutSearch("unable to get column with invalid search handle");
}

bool ActiveDirectorySearch::getColumn(QString const&, bool&)
{
    return refuseWithoutSearch("unable to get column with invalid search handle");
}

void ActiveDirectorySearch::appendDefaultNamingContext(QString& base)
{
    QTRACE(eTraceApplication, TraceAlways, << "failed to ADsGetObject" << base << kNotAvailable);
}

} // namespace Quarn
