/*
 * Scales one 15-bit draw to the asked range by floating-point division, and fills buffers one byte
 * per draw.
 */
#include "test/datamaker/randomsource.h"

namespace Quarn::DataMaker {

std::int64_t RandomSource::generate(std::uint32_t range, std::ostream& out)
{
    // The range 0 returns before next() is called, so it takes no value from the sequence.
    if (range == 0) {
        out << "RandomGenerate() invalid range " << range << std::endl;
        return -1;
    }
    double const r = next();
    auto const result = static_cast<std::int64_t>(r / RANGE * range);
    if (result < std::int64_t(range))
        return result;
    out << "RandomGenerate() returned " << result << " for a range of " << range << std::endl;
    mbFailed = true;
    return -1;
}

void RandomSource::fillRandom(unsigned char* buffer, std::size_t length, std::ostream& out)
{
    for (std::size_t i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(generate(256, out));
}

} // namespace Quarn::DataMaker
