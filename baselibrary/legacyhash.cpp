/*
 * Shifts each unit into a 28-bit hash, with one template behind the byte, UTF-16 and QString
 * overloads.
 */
#include "baselibrary/legacyhash.h"

namespace Quarn {

namespace {

template <typename Unit>
unsigned hashUnits(Unit const* units, std::size_t n)
{
    unsigned h = 0;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h << 4) + static_cast<unsigned>(units[i]);
        // Bits 28 to 31 are folded into bits 5 to 8 and then cleared, so the next shift loses
        // nothing; "ab" gives 0x672.
        unsigned const g = h & 0xf0000000u;
        if (g != 0)
            h ^= g >> 23;
        h &= ~g;
    }
    return h;
}

} // namespace

unsigned legacyHash(unsigned char const* bytes, std::size_t n)
{
    return hashUnits(bytes, n);
}

unsigned legacyHash(char16_t const* units, std::size_t n)
{
    return hashUnits(units, n);
}

unsigned legacyHash(QString const& text)
{
    return hashUnits(reinterpret_cast<char16_t const*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

} // namespace Quarn
