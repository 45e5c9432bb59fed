/*
 * Carries one event file through reading, write() and deletion, in that order. Only a missing file
 * ends the run early: one that does not parse still gives a record, an empty one, which is written
 * and its file deleted like any other. Parse errors go to the trace alone, while a missing file or
 * a failed deletion is also told through say().
 */
#include "monitor/mailnotifier/logoutput.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

#define MAIL_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

LogOutput::~LogOutput() = default;

void LogOutput::say(QString const& text)
{
    say(text.toUtf8());
}

void LogOutput::say(QByteArray const& bytes)
{
    // Written by length, so a zero byte in a client's output does not cut it short.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void LogOutput::processFile(QString const& path)
{
    if (!QFileInfo::exists(path)) {
        MAIL_TRACE(TraceAlways, << path + QStringLiteral(" doesn't exist!"));
        say(path + QStringLiteral(" doesn't exist!\n"));
        return;
    }
    MAIL_TRACE(TraceNormal, << QStringLiteral("Reading from the xml file ") + path + QStringLiteral(".\n"));
    Quarn::Config file;
    if (!file.load(path, QString()))
        MAIL_TRACE(TraceAlways, << "The event file does not parse" << path);

    LogMessage message;
    Quarn::XmlList details;
    if (file.isValid() && file.get(details, QStringLiteral("NotificationDetailList"))) {
        for (Quarn::XmlListIterator it = details.first(); !it.isNull(); it.next()) {
            if (it.type() != Quarn::XmlList::eTypeList)
                continue;
            Quarn::XmlList const detail = it.getXmlList();
            // Declared inside the loop, so nothing of the entry before can carry over into this
            // one.
            QString name;
            QString value;
            detail.get(name, QStringLiteral("NotificationDetailFieldName"));
            detail.get(value, QStringLiteral("NotificationDetailFieldValue"));
            message.addProperty(name, value);
        }
    }
    write(message);

    if (!QFile::remove(path)) {
        MAIL_TRACE(TraceAlways, << QStringLiteral("Failed to remove log file ") + path);
        say(QStringLiteral("Failed to remove log file ") + path + QLatin1Char('\n'));
    }
    MAIL_TRACE(TraceNormal, << "Wrote:" << static_cast<unsigned int>(message.toString().size()) << "characters");
}
