#ifndef QUARN_DATASIZE_H
#define QUARN_DATASIZE_H

#include <cstdint>

// Power of ten by which a DataSize's count is multiplied to give bytes.
enum SizePrefixE {
    eSizePrefixBytes = 0,
    eSizePrefixKilo = 3,
    eSizePrefixMega = 6,
    eSizePrefixGiga = 9,
    eSizePrefixTera = 12,
    eSizePrefixPeta = 15,
    eSizePrefixExa = 18
};

namespace Quarn {

// A byte count with a decimal prefix, handed to the system log, which shows it
// in human units.
class DataSize {
public:
    DataSize(std::uint64_t size = 0, SizePrefixE prefix = eSizePrefixBytes) : muiSize(size), mePrefix(prefix) {}

    std::uint64_t size() const { return muiSize; }
    void setSize(std::uint64_t size) { muiSize = size; }
    SizePrefixE prefix() const { return mePrefix; }
    void setPrefix(SizePrefixE prefix) { mePrefix = prefix; }

private:
    std::uint64_t muiSize;
    SizePrefixE mePrefix;
};

} // namespace Quarn

#endif
