#ifndef REPLICATION_REPOSITORY_REPOSITORYWINDOWSEA_H
#define REPLICATION_REPOSITORY_REPOSITORYWINDOWSEA_H

#include <QByteArray>
#include <QList>

#include <cstdint>

// One extended attribute of a file as the sinks hold it, and the chain of
// entries (u32 offset of the next entry or 0, u8 flags, u8 name length,
// u16 value length, the name, a 0 byte, the value; entries 4-aligned) in
// which records carry them and the "Ea" stream keeps them.
//
// Windows sources fold names to upper case; sources with case-sensitive
// names keep them as given, and names then compare exactly.
struct EaEntry {
    std::uint8_t muiFlags = 0;
    QByteArray mqName;
    QByteArray mqValue;
};

class EaList {
public:
    // The entries of a chain of `length` bytes; a malformed entry ends the
    // list, keeping the entries before it.
    static QList<EaEntry> parseEaList(char const* data, unsigned length, bool keepCase);
    // Each new entry replaces the existing one of its name, at the end of
    // the list; one with an empty value removes it.
    static void mergeEaList(QList<EaEntry>& existing, QList<EaEntry> const& added);
    static QByteArray packEaList(QList<EaEntry> const& entries);
};

#endif
