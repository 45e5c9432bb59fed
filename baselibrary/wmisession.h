#ifndef QUARN_WMISESSION_H
#define QUARN_WMISESSION_H

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

namespace Quarn {

// A management query session on the default namespace ("ROOT\CIMV2"). It
// answers the fixed queries the base library makes ("SELECT * FROM" one of
// Win32_ComputerSystem, Win32_Battery, Win32_PortableBattery,
// Win32_OperatingSystem, Win32_SystemEnclosure) from what the machine itself
// reports: firmware tables, power supplies, processor count and os-release.
// Other queries and namespaces are refused; there is no general query engine.
//
// A query builds its whole result set at once; nextEntry walks it and getField
// reads properties (names compared without regard to case) of the current
// object. A value is a string, an unsigned integer, a boolean, an array of
// unsigned integers or null. Used by one thread at a time; not copied.
class WmiSession {
public:
    explicit WmiSession(QString const& nameSpace = QString());
    ~WmiSession();

    WmiSession(WmiSession const&) = delete;
    WmiSession& operator=(WmiSession const&) = delete;

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }
    QString const& nameSpace() const { return msNamespace; }

    bool executeQuery(QString const& query);
    bool nextEntry();

    bool getField(QString const& name, QString& value);
    bool getField(QString const& name, unsigned int& value);
    bool getField(QString const& name, bool& value);
    bool getField(QString const& name, unsigned int& value, unsigned int index);

    // Result codes of the management service that the session reports.
    static constexpr unsigned kInvalidNamespace = 0x8004100E;
    static constexpr unsigned kInvalidClass = 0x80041010;
    static constexpr unsigned kInvalidQuery = 0x80041017;
    static constexpr unsigned kNoMoreObjects = 0x1;   // WBEM_S_FALSE
    static constexpr unsigned kNotFound = 0x80041002;

private:
    typedef QMap<QString, QVariant> EntryT;   // lower-case property name -> value

    bool property(QString const& name, QVariant& value);

    QString msNamespace;
    bool mbValid;
    bool mbHaveResultSet;
    QList<EntryT> mtQueryEnumerator;
    qsizetype miNextObject;
    bool mbHaveEntry;
    EntryT mtEntry;
};

} // namespace Quarn

#endif
