#ifndef QUARN_ACTIVEDIRECTORYSEARCH_H
#define QUARN_ACTIVEDIRECTORYSEARCH_H

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Quarn {

// One search of the directory service: a search base, a filter, the attributes
// to return and search preferences, then the result rows. No directory service
// can be reached from this platform: the search base never opens, so every
// object is invalid and executeSearch, getRow and getColumn answer false (with
// the reason traced). Filter, attributes and preferences are still collected
// as a caller sets them. Used by one thread; not copied.
class ActiveDirectorySearch {
public:
    // Search-preference numbers.
    enum SearchPreferenceE : unsigned {
        eSearchPrefAsynchronous = 0,
        eSearchPrefDerefAliases = 1,
        eSearchPrefSizeLimit = 2,
        eSearchPrefTimeLimit = 3,
        eSearchPrefAttributeTypesOnly = 4,
        eSearchPrefSearchScope = 5,
        eSearchPrefTimeout = 6,
        eSearchPrefPageSize = 7,
        eSearchPrefPagedTimeLimit = 8,
        eSearchPrefChaseReferrals = 9,
        eSearchPrefSort = 10,
        eSearchPrefCacheResults = 11,
        eSearchPrefDirSync = 12,
        eSearchPrefTombstone = 13,
        eSearchPrefVlv = 14,
        eSearchPrefAttributeQuery = 15,
        eSearchPrefSecurityMask = 16,
        eSearchPrefDirSyncFlag = 17,
        eSearchPrefExtendedDn = 18
    };
    enum PreferenceKindE { eKindInteger = 0, eKindBoolean = 1 };

    explicit ActiveDirectorySearch(QString const& searchBase);
    ~ActiveDirectorySearch();

    ActiveDirectorySearch(ActiveDirectorySearch const&) = delete;
    ActiveDirectorySearch& operator=(ActiveDirectorySearch const&) = delete;

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

    void setSearchFilter(QString const& filter) { msFilter = filter; }
    void defineSearchAttribute(QString const& name) { mtAttributes.append(name); }
    void defineSearchAttribute(QStringList const& names) { mtAttributes.append(names); }
    bool setSearchPreference(unsigned preference, QVariant const& value);

    bool executeSearch();
    bool getRow();
    bool getColumn(QString const& name, QString& value);
    bool getColumn(QString const& name, unsigned int& value);
    bool getColumn(QString const& name, bool& value);

    // Appends the domain's default naming context to base unless it already
    // ends with it; leaves base as it is when there is no directory to ask.
    void appendDefaultNamingContext(QString& base);

    QString const& searchBase() const { return msSearchBase; }
    QString const& searchFilter() const { return msFilter; }
    QStringList const& searchAttributes() const { return mtAttributes; }
    // The stored preferences: number -> (value, kind).
    QMap<unsigned, QPair<QVariant, PreferenceKindE>> const& searchPreferences() const { return mtPreferences; }

private:
    bool refuseWithoutSearch(char const* what);

    QString msSearchBase;
    QString msFilter;
    QStringList mtAttributes;
    QMap<unsigned, QPair<QVariant, PreferenceKindE>> mtPreferences;
    bool mbValid;
};

} // namespace Quarn

#endif
