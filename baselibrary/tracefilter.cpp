#include "baselibrary/tracefilter.h"

#include <cstring>

namespace Quarn {

struct TraceFilter::Impl {
    unsigned char matLevels[TRACE_MODULE_COUNT / 2];
};

TraceFilter::TraceFilter(TraceLevelE level) : mpoImpl(std::make_shared<Impl>())
{
    setLevel(level, 0);
}

void TraceFilter::setLevel(TraceLevelE level, unsigned module)
{
    if (module > TRACE_MODULE_COUNT)
        return;
    unsigned const value = static_cast<unsigned>(level) & 0x0Fu;
    if (module == 0) {
        std::memset(mpoImpl->matLevels, static_cast<int>(value | (value << 4)), sizeof mpoImpl->matLevels);
        return;
    }
    unsigned char& levels = mpoImpl->matLevels[(module - 1) / 2];
    if (module & 1u)
        levels = static_cast<unsigned char>((levels & 0xF0u) | value);
    else
        levels = static_cast<unsigned char>((levels & 0x0Fu) | (value << 4));
}

TraceLevelE TraceFilter::getLevel(unsigned module) const
{
    if (module == 0 || module > TRACE_MODULE_COUNT)
        return TraceAlways;
    unsigned char const levels = mpoImpl->matLevels[(module - 1) / 2];
    unsigned const nibble = (module & 1u) ? (levels & 0x0Fu) : (levels >> 4);
    return (nibble >= TraceTesting && nibble <= TraceDebug) ? static_cast<TraceLevelE>(nibble) : TraceAlways;
}

} // namespace Quarn
