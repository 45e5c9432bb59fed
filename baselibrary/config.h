#ifndef QUARN_CONFIG_H
#define QUARN_CONFIG_H

#include "baselibrary/xmllist.h"

#include <QDomDocument>
#include <QString>

namespace Quarn {

// A typed list bound to a configuration file: load() reads it, the list
// interface reads and edits it, save() writes it back. The file's root holds,
// before the items, a "version" element whose "number" rises by one at every
// save; a save fails when the file's number is no longer the one this object
// loaded or last saved, so a writer never overwrites another's save unseen.
//
// Writers of one file are serialised by the file's lock (Platform::FileLock);
// the version check and the write happen under it. A save replaces the file
// whole (temporary file, flush, rename), so a reader or a crash never meets a
// half-written file. Copies share the document, as copies of an XmlList do;
// names and version number are copied. One thread uses an object at a time.
class Config : public XmlList {
public:
    Config();
    Config(QString const& fileName, QString const& machineName);

    // Replaces the list by the file's content. A missing file gives an empty
    // list and true; a file that cannot be parsed makes the list invalid and
    // gives false. Only files of this machine (empty machineName) can be read.
    bool load(QString const& fileName, QString const& machineName);
    // Writes the list with the next version number; false when the file changed
    // since it was loaded, or cannot be written, or the list is not valid.
    bool save();
    // Writes the document as it is (no version change) to path.
    bool dumpToFile(QString const& path) const;

    XmlList const& xmllist() const { return *this; }
    QString const& fileName() const { return msFileName; }
    QString const& machineName() const { return msMachineName; }
    int versionNumber() const { return miVersionNumber; }

    static QString const VERSION_ELEMENT;
    static QString const VERSION_NUMBER;
    static QString const VERSION_TIME;

protected:
    // dumpToFile for a caller that holds the lock of path.
    bool dumpToFileUnderLock(QString const& path) const;

private:
    int getVersionNumber(QDomDocument& document) const;
    bool setVersionNumber(QDomDocument& document, int number);

    QString msFileName;
    QString msMachineName;
    int miVersionNumber;
};

// A Config of a file of the given name in the configuration directory
// (FixedPath::config()), created holding an empty list when it is missing.
// Without a home directory the object is an empty list with no file, which
// cannot be saved.
class ConfigLocal : public Config {
public:
    ConfigLocal();
    explicit ConfigLocal(QString const& name);
};

} // namespace Quarn

#endif
