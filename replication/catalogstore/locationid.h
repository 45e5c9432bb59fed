#ifndef REPLICATION_CATALOGSTORE_LOCATIONID_H
#define REPLICATION_CATALOGSTORE_LOCATIONID_H

#include <cstdint>

// The kinds of store a location id names.
namespace LocationType {
enum LocationTypeE : std::uint32_t { eRepository = 0, eCloud = 1, eSentinel = 2 };
}

// The 32-bit identifier of a store location, written as "StoreLocationId":
// the store type in the top 8 bits, the location's index in the low 24. A
// record written without a location has id 0 (the local repository store).
// A value; no lock.
class LocationId {
public:
    static constexpr std::uint32_t MAX_INDEX = 0xFFFFFF;

    LocationId(std::uint32_t storeType, std::uint32_t locationIndex);

    std::uint32_t storeType() const { return storeType(muiValue); }
    std::uint32_t index() const { return index(muiValue); }
    std::uint32_t value() const { return muiValue; }

    static std::uint32_t make(std::uint32_t storeType, std::uint32_t locationIndex);
    static std::uint32_t storeType(std::uint32_t value);
    static std::uint32_t index(std::uint32_t value) { return value & MAX_INDEX; }

private:
    std::uint32_t muiValue;
};

#endif
