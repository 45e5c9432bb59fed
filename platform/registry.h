#ifndef QUARN_PLATFORM_REGISTRY_H
#define QUARN_PLATFORM_REGISTRY_H

#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace Quarn::Platform {

// The machine's registry: keys named as the suite names them
// ("SOFTWARE\Quarn Software"; a backslash is part of the name, not a path
// separator), each holding named values of three types. All of it lives in one
// typed-list file, by default "/etc/quarn/registry.cfg" (the environment
// variable QUARN_REGISTRY names another), readable by all and written by root.
// Key and value names compare without regard to letter case and keep the case
// of their first write.
//
// A Registry object holds a snapshot of the file, taken at construction or at
// reload(); reads answer from it. Every write takes the file's lock, applies
// the change to the file's current content, replaces the file whole and then
// takes the new content as its snapshot, so writers in different processes
// never lose each other's values and readers never see a half-written file.
// A file that cannot be parsed is never overwritten. An object is used by one
// thread at a time.
//
// File layout: one list item per key, named after the key, holding one item per
// value: a "string" item, a "uint64" item (number), or a list item of "string"
// items named "String" (multi-string).
class Registry {
public:
    enum ResultE {
        eRegistryOk = 0,
        eRegistryNoKey = 1,      // the key is not there (nor is the file, perhaps)
        eRegistryNoValue = 2,    // the key is there, the value is not
        eRegistryWrongType = 3,  // the value is there with another type
        eRegistryFailed = 4      // empty name, or the file cannot be read, parsed, locked or written
    };

    enum ValueTypeE { eRegistryString = 1, eRegistryMultiString = 2, eRegistryNumber = 3 };

    // One value of a key as enumerateValues gives it; only the member of its type is set.
    struct ValueS {
        QString msName;
        ValueTypeE meType = eRegistryString;
        QString msString;
        QStringList mtStrings;
        unsigned long long muiNumber = 0;
    };

    static QString const DEFAULT_PATH;
    // The registry file of this process: QUARN_REGISTRY when set and not empty, else DEFAULT_PATH.
    static QString path();

    // A snapshot of the file at path().
    Registry();
    explicit Registry(QString const& filePath);

    // False when the file exists but could not be read or parsed; reads then
    // answer eRegistryFailed and writes are refused.
    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }
    QString const& filePath() const { return msFilePath; }
    // The system error number of the last failure, 0 when there was none.
    unsigned error() const { return muiError; }
    // Takes a new snapshot of the file; returns isValid().
    bool reload();

    // Reads answer eRegistryOk and fill the output, or leave it as it was.
    ResultE readString(QString const& key, QString const& name, QString& value) const;
    ResultE readMultiString(QString const& key, QString const& name, QStringList& values) const;
    ResultE readNumber(QString const& key, QString const& name, unsigned long long& value) const;
    // All values of a key, in file order, appended to values.
    ResultE enumerateValues(QString const& key, QList<ValueS>& values) const;
    bool hasKey(QString const& key) const;
    QStringList keys() const;

    // Writes create the key when it is missing and replace a value of the same
    // name whatever its type.
    ResultE writeString(QString const& key, QString const& name, QString const& value);
    ResultE writeMultiString(QString const& key, QString const& name, QStringList const& values);
    ResultE writeNumber(QString const& key, QString const& name, unsigned long long value);
    ResultE deleteValue(QString const& key, QString const& name);
    // Removes the key with all its values.
    ResultE deleteKey(QString const& key);

private:
    enum ChangeE { eChangeWriteString, eChangeWriteMultiString, eChangeWriteNumber, eChangeDeleteValue, eChangeDeleteKey };
    struct ChangeS;

    bool load(XmlList& list, unsigned& error) const;
    ResultE findValue(QString const& key, QString const& name, XmlListIterator& value) const;
    ResultE change(ChangeS const& change);

    QString msFilePath;
    XmlList moList;
    bool mbValid;
    unsigned muiError;
};

} // namespace Quarn::Platform

#endif
