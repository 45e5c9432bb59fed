#ifndef QUARN_LEGACYHASH_H
#define QUARN_LEGACYHASH_H

#include <QString>
#include <cstddef>

namespace Quarn {

// The string and byte hashes that hash tables and stored values of the suite
// were built with (the Qt 4 algorithm). Qt 6's own qHash differs and is seeded,
// so these are written out here to stay stable across processes and versions.
unsigned legacyHash(unsigned char const* bytes, std::size_t n);
unsigned legacyHash(char16_t const* units, std::size_t n);
unsigned legacyHash(QString const& text);

} // namespace Quarn

#endif
