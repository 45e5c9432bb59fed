#ifndef QUARN_TEST_DATAMAKER_RANDOMSOURCE_H
#define QUARN_TEST_DATAMAKER_RANDOMSOURCE_H

#include <cstdint>
#include <ostream>

namespace Quarn::DataMaker {

// The generator behind every random choice of a run: a 15-bit linear
// congruential generator (x <- x * 214013 + 2531011 mod 2^32, value
// (x >> 16) & 0x7FFF), so that one seed gives one sequence on every system
// and no value reaches 32768.
class RandomSource {
public:
    static constexpr std::uint32_t RANGE = 32768;

    explicit RandomSource(std::uint32_t seed = 1) : muiState(seed) {}

    void seed(std::uint32_t seed) { muiState = seed; }

    // The next value, 0 to 32767.
    std::uint32_t next()
    {
        muiState = muiState * 214013u + 2531011u;
        return (muiState >> 16) & 0x7FFFu;
    }

    // A value from 0 to range - 1 (range / 32768 apart when the range is
    // larger than that); -1 for the range 0 or a value outside the range,
    // with the reason written to `out`. After a value outside the range,
    // failed() is set and the run must end.
    std::int64_t generate(std::uint32_t range, std::ostream& out);

    // Sets each of the first `length` bytes to a value of generate(256).
    void fillRandom(unsigned char* buffer, std::size_t length, std::ostream& out);

    bool failed() const { return mbFailed; }

private:
    std::uint32_t muiState;
    bool mbFailed = false;
};

} // namespace Quarn::DataMaker

#endif
