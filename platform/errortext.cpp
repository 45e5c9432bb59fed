#include "platform/errortext.h"

#include <cerrno>
#include <cstring>

namespace Quarn::Platform {

QString errorText(unsigned errorNumber)
{
    char text[1024];
    text[0] = 0;
    // The GNU strerror_r returns the text, which may or may not be in our array.
    char const* result = strerror_r(static_cast<int>(errorNumber), text, sizeof text);
    if (result == nullptr || std::strncmp(result, "Unknown error", 13) == 0)
        return QString();
    return QString::fromLocal8Bit(result);
}

unsigned lastError()
{
    return static_cast<unsigned>(errno);
}

} // namespace Quarn::Platform
