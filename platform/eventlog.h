#ifndef QUARN_PLATFORM_EVENTLOG_H
#define QUARN_PLATFORM_EVENTLOG_H

#include <QString>

namespace Quarn::Platform {

// The system's event log is syslog: one error record of the daemon facility,
// tagged with the source name and the process id.
void writeEventLog(QString const& source, QString const& text);

} // namespace Quarn::Platform

#endif
