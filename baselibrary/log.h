#ifndef QUARN_LOG_H
#define QUARN_LOG_H

#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <string>

class QDate;
class QTime;

// Severity of a system log entry; the number travels.
enum LogLevelE : unsigned int {
    eLogLevelNotice = 1,
    eLogLevelInformation = 2,
    eLogLevelWarning = 3,
    eLogLevelFailure = 4
};

// The process states that a process-state entry reports.
enum LogProcessStateE : unsigned int {
    eLogProcessStarting = 1,
    eLogProcessStarted = 2,
    eLogProcessShutdown = 3
};

namespace Quarn {

class DataSize;
class Html;
class MachineName;
class PlainText;

// Builds one system log entry at a time and sends it as
// "LogKeeperLocalWriteLog" to the calling context's logging address. An entry
// is a category, a level, attributes, a text with numbered typed placeholders
// ("%1m", "%2s", ...) and the values of those placeholders, which travel
// beside the text: the first string streamed is the text, every later value
// takes the next placeholder number.
//
// The parameter counter counts the values streamed since initialiseMessage,
// the text being number 0. A Log belongs to one context and is used by that
// context's thread only; copies share the entry's document.
class Log {
public:
    // How a context that links to another context of its process sends its
    // entries: through that context, or as before.
    enum Proxy : unsigned int { eProxyThroughParent = 1, eProxyUnchanged = 2 };

    using Attributes = QList<QPair<QString, QString>>;

    Log();
    Log(Log const& other) = default;
    Log& operator=(Log const& other) = default;
    ~Log() = default;

    Log& initialiseMessage(QString const& category, LogLevelE level, Attributes attributes);
    Log& initialiseStateLogging(QString const& category, QString const& processName, LogProcessStateE state);
    static void addTagToList(Attributes& list, QString const& name, QString const& value);

    Log& operator<<(char const* value);
    Log& operator<<(QString const& value);
    Log& operator<<(QString const* value);
    Log& operator<<(QByteArray const& value);
    Log& operator<<(std::string const& value);
    Log& operator<<(int value);
    Log& operator<<(unsigned int value);
    Log& operator<<(long long value);
    Log& operator<<(unsigned long long value);
    Log& operator<<(long value);
    Log& operator<<(unsigned long value);
    Log& operator<<(bool value);
    Log& operator<<(QDate const& value);
    Log& operator<<(QTime const& value);
    Log& operator<<(MachineName const& value);
    Log& operator<<(Html const& value);
    Log& operator<<(PlainText const& value);
    Log& operator<<(DataSize const& value);

    void sendMessage();

    // The entry being built, for inspection.
    XmlList const& entry() const { return moEntry; }
    // The build identification that every entry carries.
    static QString buildNumber();

private:
    // Stores a string value; the result tells whether it was stored.
    bool putString(QString const& value);
    void putNumber(QString const& text, QChar letter);

    QString msFormat;
    XmlList moEntry;
    unsigned int muiParameter;
    QString msBuildNumber;
};

} // namespace Quarn

#endif
