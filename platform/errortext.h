#ifndef QUARN_PLATFORM_ERRORTEXT_H
#define QUARN_PLATFORM_ERRORTEXT_H

#include <QString>

namespace Quarn::Platform {

// The system's text for an error number (errno), or an empty string when the
// system has none.
QString errorText(unsigned errorNumber);

// The calling thread's last system error number.
unsigned lastError();

} // namespace Quarn::Platform

#endif
