/*
 * Packs a store type and an index into one 32-bit id and takes the type back out; a failed range
 * check is only traced, and the computed value is still returned.
 */
#include "replication/catalogstore/locationid.h"

#include "baselibrary/trace.h"

LocationId::LocationId(std::uint32_t storeType, std::uint32_t locationIndex)
    : muiValue(make(storeType, locationIndex))
{
}

std::uint32_t LocationId::make(std::uint32_t storeType, std::uint32_t locationIndex)
{
    if (storeType > LocationType::eSentinel || locationIndex > MAX_INDEX)
        QTRACE(Quarn::eTraceCatalogStore, TraceAlways,
               << "Error: `LocationType::eSentinel >= eStoreType && 0xFFFFFF >= uiLocationIndex' failed.");
    // Type 1 with index 5 gives 0x01000005.
    return (storeType << 24) + locationIndex;
}

std::uint32_t LocationId::storeType(std::uint32_t value)
{
    if (value > 0x1FFFFFF)
        QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Error: `uiStoreType < LocationType::eSentinel' failed.");
    return value >> 24;
}
