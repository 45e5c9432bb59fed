/*
 * Collects a log entry in an XmlList and posts it through the context's messaging endpoint.
 * initialiseMessage() starts the entry, the stream operators add the text and then its values, and
 * sendMessage() hands the result over. The operators share muiParameter and msFormat: the counter
 * and a type letter make the key of a value, and most operators look that key up in the text
 * before they store anything. Values that do not fit are traced and left out, so a caller gets no
 * error back.
 */
#include "baselibrary/log.h"

#include "baselibrary/context.h"
#include "baselibrary/datasize.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/machinename.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"
#include "platform/filenames.h"

#include <QCoreApplication>
#include <QDate>
#include <QTime>

namespace Quarn {

namespace {

int const MAJOR_VERSION = 2;
int const MINOR_VERSION = 2;
int const BUILD_NUMBER = 11698;
char const RELEASE_TAG[] = "RC0610";

// These texts go out inside the message, so changing one changes what the receiver gets.
QString const LOG_MESSAGE = QStringLiteral("LogKeeperLocalWriteLog");
QString const KEY_CATEGORY = QStringLiteral("Category");
QString const KEY_LEVEL = QStringLiteral("Level");
QString const KEY_BUILD = QStringLiteral("BuildNumber");
QString const KEY_TAG = QStringLiteral("LogTag");
QString const KEY_ARG = QStringLiteral("Arg");
QString const KEY_DATA_SIZE = QStringLiteral("DataSize");
QString const KEY_DATA_SIZE_PREFIX = QStringLiteral("DataSizePrfix");
QString const MALFORMED = QStringLiteral("%%%");

QString withoutQuotes(QString value)
{
    return value.replace(QLatin1Char('"'), QLatin1Char('\''));
}

// Builds the key for a value: number 2 and letter 's' give "%2s", just as it stands in the text.
QString placeholder(unsigned int number, QChar letter)
{
    return QLatin1Char('%') + QString::number(number) + letter;
}

} // namespace

Log::Log() : muiParameter(0), msBuildNumber(buildNumber()) {}

QString Log::buildNumber()
{
    // The fields are padded with zeros to 3, 2 and 5 digits, so with the constants above the
    // result is "002.02.11698 RC0610".
    QString text = QStringLiteral("%1.%2.%3")
                       .arg(MAJOR_VERSION, 3, 10, QLatin1Char('0'))
                       .arg(MINOR_VERSION, 2, 10, QLatin1Char('0'))
                       .arg(BUILD_NUMBER, 5, 10, QLatin1Char('0'));
    QString const tag = QString::fromLatin1(RELEASE_TAG);
    if (!tag.isEmpty())
        text += QLatin1Char(' ') + tag;
    return text;
}

Log& Log::initialiseMessage(QString const& category, LogLevelE level, Attributes attributes)
{
    moEntry.clear();
    moEntry.set(KEY_CATEGORY, category, XmlList::eSetModify);
    moEntry.set(KEY_LEVEL, static_cast<unsigned int>(level), XmlList::eSetModify);
    moEntry.set(KEY_BUILD, msBuildNumber, XmlList::eSetModify);
    // Each attribute gets a key of its own behind the common prefix: "ProcessName" is stored as
    // "LogTagProcessName".
    for (auto const& attribute : attributes)
        moEntry.set(KEY_TAG + attribute.first, attribute.second, XmlList::eSetModify);
    // Back to number 0, so the next string streamed is taken as the text of the new entry.
    muiParameter = 0;
    return *this;
}

Log& Log::initialiseStateLogging(QString const& category, QString const& processName, LogProcessStateE state)
{
    Attributes attributes;
    addTagToList(attributes, QStringLiteral("ProcessName"), processName);
    // Stays empty for a state that has no case below. Nothing is streamed then, and sendMessage()
    // refuses the entry unless the caller adds a text.
    QString text;
    switch (state) {
    case eLogProcessStarting:
        addTagToList(attributes, QStringLiteral("ProcessState"), QStringLiteral("Starting"));
        QTRACE(eTraceLog, TraceDebug, << "Log: log starting process");
        text = QCoreApplication::translate("Log", "%1s is starting");
        break;
    case eLogProcessStarted:
        addTagToList(attributes, QStringLiteral("ProcessState"), QStringLiteral("Started"));
        QTRACE(eTraceLog, TraceDebug, << "Log: log started process");
        text = QCoreApplication::translate("Log", "%1s has started");
        break;
    case eLogProcessShutdown:
        addTagToList(attributes, QStringLiteral("ProcessState"), QStringLiteral("Shutdown"));
        QTRACE(eTraceLog, TraceDebug, << "Log: log shutdown process");
        text = QCoreApplication::translate("Log", "%1s is shutting down");
        break;
    }
    // This clears the entry and the counter, so it must come before the text and the process name,
    // which then become number 0 and "%1s".
    initialiseMessage(category, eLogLevelNotice, attributes);
    if (!text.isEmpty())
        *this << text << processName;
    return *this;
}

void Log::addTagToList(Attributes& list, QString const& name, QString const& value)
{
    list.append(qMakePair(name, value));
}

// Number 0 is the text: it is stored in the entry and also kept in msFormat, against which later
// values are checked. The counter is left to the calling operator.
bool Log::putString(QString const& raw)
{
    QString const value = withoutQuotes(raw);
    if (muiParameter == 0) {
        if (value.contains(MALFORMED)) {
            QTRACE(eTraceLog, TraceAlways, << "Log: Formatting string malformed");
            return false;
        }
        moEntry.set(KEY_ARG, value, XmlList::eSetModify);
        msFormat = value;
        return true;
    }
    // The letter closes the number, so "%1s" is not mistaken for part of "%11s". It also ties the
    // type: a string streamed for "%1i" looks for "%1s", is not found and is left out.
    QString const key = placeholder(muiParameter, QLatin1Char('s'));
    if (!msFormat.contains(key)) {
        QTRACE(eTraceLog, TraceAlways, << "Log: parameter" << key << "not defined in formatting string" << msFormat);
        return false;
    }
    // A file name's bytes that are not text are shown as \xNN.
    moEntry.set(key, Platform::fileNameForPeople(value), XmlList::eSetModify);
    return true;
}

// Serves the values that arrive already turned into text, under the letter of their type. Before
// there is a text the value is dropped and the counter stays at 0, so a string that follows can
// still become the text.
void Log::putNumber(QString const& text, QChar letter)
{
    if (muiParameter == 0) {
        QTRACE(eTraceLog, TraceAlways, << "Log: no formatting string defined");
        return;
    }
    QString const key = placeholder(muiParameter, letter);
    if (msFormat.contains(key))
        moEntry.set(key, text, XmlList::eSetModify);
    else
        QTRACE(eTraceLog, TraceAlways, << "Log: parameter" << key << "not defined in formatting string" << msFormat);
    // Counts even when the placeholder was not found, so later values keep their places: after a
    // misfit at number 1, the next value still goes to number 2.
    ++muiParameter;
}

Log& Log::operator<<(char const* value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: char pointer " << value);
    // Bytes are read as Latin-1, one character each; text outside that range needs the QString
    // overload.
    putString(QString::fromLatin1(value));
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(QString const& value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg qstring ref: " << value);
    // The counter moves only when the string was stored, so after a refused one the next value is
    // tried under the same number.
    if (putString(value))
        ++muiParameter;
    return *this;
}

Log& Log::operator<<(QString const* value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: qstring pointer");
    // A null pointer counts as an empty string. As the text itself, that makes an entry which
    // sendMessage() will not send.
    putString(value != nullptr ? *value : QString());
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(QByteArray const& value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: qbytearray ref");
    putString(QString::fromLatin1(value));
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(std::string const& value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: stdstring ref");
    // Passing the length keeps characters behind an embedded null, which a plain character pointer
    // would lose.
    putString(QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size())));
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(int value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: " << value);
    putNumber(QString::number(value), QLatin1Char('i'));
    return *this;
}

Log& Log::operator<<(unsigned int value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: " << value);
    // Signed and unsigned share the letter 'i', as the 64-bit types below share 'l', so a text
    // need not tell them apart.
    putNumber(QString::number(value), QLatin1Char('i'));
    return *this;
}

Log& Log::operator<<(long long value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: " << value);
    putNumber(QString::number(value), QLatin1Char('l'));
    return *this;
}

Log& Log::operator<<(unsigned long long value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: " << value);
    putNumber(QString::number(value), QLatin1Char('l'));
    return *this;
}

Log& Log::operator<<(long value)
{
    // The width of long depends on the platform; going through long long gives it the letter 'l'
    // everywhere.
    return *this << static_cast<long long>(value);
}

Log& Log::operator<<(unsigned long value)
{
    return *this << static_cast<unsigned long long>(value);
}

Log& Log::operator<<(bool value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: bool " << value);
    // The words are fixed and not translated, so the entry reads the same in any language.
    putNumber(value ? QStringLiteral("true") : QStringLiteral("false"), QLatin1Char('b'));
    return *this;
}

Log& Log::operator<<(QDate const& value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: qdate ref");
    // The ISO form does not depend on the locale; an invalid date becomes an empty value.
    putNumber(value.toString(Qt::ISODate), QLatin1Char('d'));
    return *this;
}

Log& Log::operator<<(QTime const& value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg: qtime ref");
    putNumber(value.toString(Qt::ISODate), QLatin1Char('t'));
    return *this;
}

Log& Log::operator<<(MachineName const& value)
{
    QTRACE(eTraceLog, TraceDebug, << "Arg node name" << value.fullName());
    if (muiParameter == 0) {
        QTRACE(eTraceLog, TraceAlways, << "No formatting string defined");
        return *this;
    }
    // The entry carries nodeName(), while the trace above shows fullName().
    moEntry.set(placeholder(muiParameter, QLatin1Char('m')), value.nodeName(), XmlList::eSetModify);
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(Html const& value)
{
    if (value.contents().isEmpty()) {
        QTRACE(eTraceLog, TraceAlways, << "Log: cannot log empty html");
    } else {
        QString const key = placeholder(muiParameter, QLatin1Char('h'));
        if (msFormat.contains(key))
            moEntry.set(key, value.contents(), XmlList::eSetModify);
        else
            QTRACE(eTraceLog, TraceAlways, << "Log: parameter" << key << "not informatting string" << msFormat);
    }
    // An empty or unmatched value still uses up its number: for "%1h %2s" with empty Html, the
    // following string goes to "%2s".
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(PlainText const& value)
{
    if (value.contents().isEmpty()) {
        QTRACE(eTraceLog, TraceAlways, << "Log: cannot log empty plain text object");
    } else {
        QString const key = placeholder(muiParameter, QLatin1Char('p'));
        // Like Html, the contents are stored as they are, without the change of quotes that plain
        // strings go through.
        if (msFormat.contains(key))
            moEntry.set(key, value.contents(), XmlList::eSetModify);
        else
            QTRACE(eTraceLog, TraceAlways, << "Log: parameter" << key << "not found in formatting string" << msFormat);
    }
    ++muiParameter;
    return *this;
}

Log& Log::operator<<(DataSize const& value)
{
    QString const key = placeholder(muiParameter, QLatin1Char('c'));
    if (msFormat.contains(key)) {
        // The size travels as a nested list of two numbers, the size and its prefix, and not as
        // formatted text.
        XmlList size;
        size.set(KEY_DATA_SIZE, static_cast<unsigned long long>(value.size()), XmlList::eSetModify);
        size.set(KEY_DATA_SIZE_PREFIX, static_cast<int>(value.prefix()), XmlList::eSetModify);
        moEntry.set(key, size, XmlList::eSetModify);
    } else {
        QTRACE(eTraceLog, TraceAlways, << "Log: parameter" << key << "not found in formatting string" << msFormat);
    }
    ++muiParameter;
    return *this;
}

void Log::sendMessage()
{
    // The local pointer keeps the endpoint alive until the send below is done. Each early return
    // leaves the entry as it was, so a later call can still send it.
    boost::shared_ptr<Messaging> const endpoint = Context::messaging();
    if (!endpoint || !endpoint->valid()) {
        QTRACE(eTraceLog, TraceDebug, << "No messaging");
        return;
    }
    MsgAddress const logging = endpoint->loggingAddress();
    if (!logging.isValid()) {
        QTRACE(eTraceLog, TraceDebug, << "No logging address");
        return;
    }
    QString text;
    // Also stops a second call after a successful send, since the entry is empty by then.
    if (!moEntry.get(text, KEY_ARG) || text.isEmpty()) {
        QTRACE(eTraceLog, TraceAlways, << "Log: malformed log message not sent");
        return;
    }
    endpoint->send(Msg(logging, LOG_MESSAGE, moEntry, eMsgDoNotCompress), false);
    // The message shares the document until it has left: start a new one
    // rather than empty the one on its way.
    moEntry = XmlList();
}

} // namespace Quarn
