#ifndef QUARN_MONITOR_MAILNOTIFIER_LOGOUTPUT_H
#define QUARN_MONITOR_MAILNOTIFIER_LOGOUTPUT_H

#include "monitor/mailnotifier/logmessage.h"

#include <QByteArray>
#include <QString>

// The base of the notifier's outputs: reads one event file (the record's
// fields as the log keeper's notification handler wrote them), hands the
// record to write() and deletes the file. Whatever the log keeper should hear
// goes to standard output, which it takes as the failure text; nothing
// written there means success.
class LogOutput {
public:
    virtual ~LogOutput();
    virtual void write(LogMessage const& message) = 0;

    void processFile(QString const& path);

protected:
    // Writes to standard output at once. Standard output, not standard
    // error, is where the log keeper that starts this program reads its
    // failure text (empty output is success), so failures go there.
    static void say(QString const& text);
    static void say(QByteArray const& bytes);
};

#endif
