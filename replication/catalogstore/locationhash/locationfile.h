#ifndef REPLICATION_CATALOGSTORE_LOCATIONHASH_LOCATIONFILE_H
#define REPLICATION_CATALOGSTORE_LOCATIONHASH_LOCATIONFILE_H

#include "baselibrary/config.h"

#include <QString>

// The file behind a location map: an XmlList file in the catalogue store's
// saves directory, created holding an empty list when it is missing. Its
// writers serialise on the file's lock (Platform::FileLock of the path) and
// replace the file whole through a temporary file and a rename; readers take
// no lock. Writes keep the document as it is (no version element), so the
// file holds the entries and nothing else. One thread uses an object.
class LocationFile : public Quarn::Config {
public:
    // Opens (creating when missing) "<catalogue store saves>/<fileName>".
    explicit LocationFile(QString const& fileName);

    QString const& path() const { return msPath; }
    // Replaces the content by the file's; false (and an invalid list) when
    // the file cannot be read or parsed.
    bool reload();
    // Writes the content; the caller holds the file's lock.
    bool saveLocked() const;
    // Takes the file's lock and writes the content.
    bool saveContent() const;

private:
    QString msPath;
};

#endif
