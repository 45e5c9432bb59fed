#ifndef QUARN_MACHINENAME_H
#define QUARN_MACHINENAME_H

#include "baselibrary/hashedstring.h"

#include <QByteArray>

namespace Quarn {

// The name of a node of the suite: "node name@machine id". It hashes exactly as
// a HashedString of the same text, so the two can key the same tables.
class MachineName {
public:
    MachineName() : muiHash(0) {}
    MachineName(QString const& fullName);

    QString const& fullName() const { return msFullName; }
    // The text before the first '@'; the whole name when there is none.
    QString nodeName() const;
    // The text after the first '@'; the whole name when there is none.
    QString machineId() const;
    QByteArray toUtf8() const { return msFullName.toUtf8(); }
    unsigned hash() const { return muiHash; }

    bool operator==(MachineName const& other) const { return msFullName == other.msFullName; }
    bool operator!=(MachineName const& other) const { return msFullName != other.msFullName; }

private:
    QString msFullName;
    unsigned muiHash;
};

inline unsigned qHash(MachineName const& name) { return name.hash(); }

} // namespace Quarn

#endif
