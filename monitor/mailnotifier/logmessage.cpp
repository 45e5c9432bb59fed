/*
 * Turns the raw fields of a log record into readable text, and builds the mail's subject, its body
 * and the token expansion from them. Flags and dates are converted once, as addProperty() takes
 * them in; the level stays a number and is named at each reading. Text and level are kept outside
 * the list of pairs, so the body can start with them whatever order the fields came in.
 */
#include "monitor/mailnotifier/logmessage.h"

#include "baselibrary/trace.h"

#include <QDateTime>

#include <limits>

#define MAIL_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

QString const LOG = QStringLiteral("Log");
QString const LEVEL = QStringLiteral("Level");
QString const SEQUENCE_NUMBER = QStringLiteral("SequenceNumber");

// Seconds since 1970 in UTC as local time; other text stays as it is.
QString localDate(QString const& value)
{
    bool ok = false;
    qulonglong const seconds = value.toULongLong(&ok, 10);
    // The cast to qint64 below needs a value within its range; a larger number comes back as the
    // text it was, as does "yesterday", which leaves ok false.
    if (!ok || seconds > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
        return value;
    QDateTime const moment = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC);
    if (!moment.isValid())
        return value;
    return moment.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

} // namespace

LogMessage::LogMessage() : miLevel(0) {}

void LogMessage::addProperty(QString const& name, QString const& value)
{
    MAIL_TRACE(TraceNormal, << "Adding property " + name << "of" << static_cast<unsigned int>(value.size())
                            << "characters");
    if (name == QLatin1String("Attachments") || name == QLatin1String("TokenInfo"))
        return;
    // The text is a single value, so a second "Log" field replaces the first; other names may
    // repeat in the list.
    if (name == LOG) {
        msMessage = value;
        return;
    }
    if (name == LEVEL) {
        bool ok = false;
        int const level = value.toInt(&ok, 10);
        // Text that is no number leaves the level as it was, 0 in a new record.
        if (ok)
            miLevel = level;
        return;
    }
    if (name == QLatin1String("Immutable") || name == QLatin1String("Acked")) {
        // Only the exact text "1" counts as set: "0", "true" and an empty value all become
        // "false".
        QString const flag = value == QLatin1String("1") ? QStringLiteral("true") : QStringLiteral("false");
        mtProperties.append(qMakePair(name, flag));
        return;
    }
    if (name == QLatin1String("MasterDate") || name == QLatin1String("LocalDate")) {
        mtProperties.append(qMakePair(name, localDate(value)));
        return;
    }
    mtProperties.append(qMakePair(name, value));
}

QString LogMessage::property(QString const& name) const
{
    MAIL_TRACE(TraceVerbose, << "Reading property " + name);
    if (name == LOG)
        return msMessage;
    if (name == LEVEL)
        return levelName(miLevel);
    for (QPair<QString, QString> const& property : mtProperties) {
        if (property.first == name)
            return property.second;
    }
    return QString();
}

QString LogMessage::toString() const
{
    QString text = QStringLiteral("Message: ") + msMessage + QStringLiteral("\nLevel: ") + levelName(miLevel) +
                   QLatin1Char('\n');
    for (QPair<QString, QString> const& property : mtProperties)
        text += property.first + QStringLiteral(": ") + property.second + QLatin1Char('\n');
    return text;
}

QString LogMessage::subject() const
{
    return QStringLiteral("Keldram Notification ") + property(SEQUENCE_NUMBER);
}

QString LogMessage::expand(QString const& text) const
{
    QString result = text;
    auto token = [](QString const& name) { return QLatin1Char('$') + name + QLatin1Char('$'); };
    // Each replacement works on the result of the one before. With two fields of one name the
    // first wins, as in property(), since no such token is left for the second. Tokens that name
    // no field stay in the text.
    result.replace(token(LOG), msMessage, Qt::CaseInsensitive);
    result.replace(token(LEVEL), levelName(miLevel), Qt::CaseInsensitive);
    for (QPair<QString, QString> const& property : mtProperties)
        result.replace(token(property.first), property.second, Qt::CaseInsensitive);
    return result;
}

QString LogMessage::levelName(int level)
{
    switch (level) {
    case 1:
        return QStringLiteral("Detail");
    case 2:
        return QStringLiteral("Information");
    case 3:
        return QStringLiteral("Warning");
    case 4:
        return QStringLiteral("Error");
    // Takes in 0, the level of a record that was given none.
    default:
        return QStringLiteral("?");
    }
}
