/*
 * Hashes the text once at construction; clear() restores the default-constructed state, hash 0
 * included.
 */
#include "baselibrary/hashedstring.h"
#include "baselibrary/legacyhash.h"

namespace Quarn {

HashedString::HashedString(QString const& text) : msString(text), muiHash(legacyHash(text)) {}

void HashedString::clear()
{
    msString.clear();
    muiHash = 0;
}

} // namespace Quarn
