#ifndef QUARN_HASHEDSTRING_H
#define QUARN_HASHEDSTRING_H

#include <QString>

namespace Quarn {

// A string with its hash taken once, for keys of hash tables that are looked up
// often. The hash is only ever computed from the text or copied along with it,
// so equal texts always carry equal hashes.
class HashedString {
public:
    HashedString() : muiHash(0) {}
    HashedString(QString const& text);

    bool isEmpty() const { return msString.isEmpty(); }
    void clear();
    QString const& string() const { return msString; }
    operator QString const&() const { return msString; }
    unsigned hash() const { return muiHash; }

    int compare(HashedString const& other) const { return msString.compare(other.msString); }
    bool operator==(HashedString const& other) const { return msString == other.msString; }
    bool operator!=(HashedString const& other) const { return msString != other.msString; }
    bool operator<(HashedString const& other) const { return msString < other.msString; }
    bool operator>(HashedString const& other) const { return other.msString < msString; }

protected:
    QString msString;
    unsigned muiHash;
};

inline unsigned qHash(HashedString const& value) { return value.hash(); }

} // namespace Quarn

#endif
