#include "platform/eventlog.h"

#include <syslog.h>

namespace Quarn::Platform {

void writeEventLog(QString const& source, QString const& text)
{
    QByteArray const ident = source.toUtf8();
    QByteArray const message = text.toUtf8();
    // The tag must outlive the connection, so it is opened and closed here.
    ::openlog(ident.constData(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", message.constData());
    ::closelog();
}

} // namespace Quarn::Platform
