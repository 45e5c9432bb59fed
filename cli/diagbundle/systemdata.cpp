// The system data of a dump: the output of the configuration's read-only
// commands (its "WMI" entries) and the registry's keys and values (its
// "Registry" items), written into "system details" of the work folder.

#include "cli/diagbundle/commandrun.h"
#include "cli/diagbundle/diagdump.h"

#include "baselibrary/trace.h"
#include "cli/common/clitool.h"
#include "platform/fileapi.h"
#include "platform/nofollowfile.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>

#include <iostream>

namespace Quarn::Diag {

using Cli::printLine;

namespace {

QString const CONFIG_NAME = QStringLiteral("diagbundle.cfg");
QString const DETAILS = QStringLiteral("system details");

bool listOf(XmlList const& list, QString const& name, XmlList& out)
{
    XmlListIterator it = list.first(name);
    if (it.isNull() || it.type() != XmlList::eTypeList)
        return false;
    return list.get(out, it);
}

// Text for an HTML or XML body: markup characters as entities; for XML also
// the control characters it cannot hold.
QByteArray escaped(QByteArray const& bytes, bool xml)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char const c : bytes) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            if (xml && (unsigned char)c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

// Appends data to the file (created 0600 when missing, never through a link).
bool appendTo(QString const& path, QByteArray const& data)
{
    unsigned error = 0;
    int const file = Platform::openForWritingNoFollow(path, Platform::eWriteAppend, 0600, error);
    if (file < 0)
        return false;
    qsizetype done = 0;
    while (done < data.size()) {
        std::int64_t const written =
            Platform::writeFile(file, data.constData() + done, unsigned(data.size() - done), error);
        if (written <= 0)
            break;
        done += written;
    }
    Platform::closeFile(file, error);
    return done == data.size();
}

// Appends the raw output in the entry's format: an HTML page or an XML
// document, the output escaped inside it, streamed in pieces.
void wrapOutput(QString const& raw, QString const& target, bool xml, QString const& name, QString const& command,
                QString const& end)
{
    QByteArray const title = escaped(name.toUtf8(), xml);
    QByteArray const line = escaped(command.toUtf8(), xml);
    QByteArray const note = escaped(end.toUtf8(), xml);
    if (xml)
        appendTo(target, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<COMMAND NAME=\"" + title + "\" LINE=\"" + line +
                             "\">\n<OUTPUT>");
    else
        appendTo(target, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head><body>\n<h1>" + title + "</h1>\n<p><code>" + line + "</code></p>\n<pre>");
    QFile input(raw);
    if (input.open(QIODevice::ReadOnly)) {
        while (!input.atEnd()) {
            QByteArray const piece = input.read(1 << 20);
            if (piece.isEmpty())
                break;
            appendTo(target, escaped(piece, xml));
        }
    }
    if (xml)
        appendTo(target, "</OUTPUT>\n<END>" + note + "</END>\n</COMMAND>\n");
    else
        appendTo(target, "</pre>\n<p>" + note + "</p>\n</body></html>\n");
}

// A key as the registry names it, without a leading hive.
QString registryKey(QString const& key)
{
    for (QLatin1String const hive : {QLatin1String("HKEY_LOCAL_MACHINE\\"), QLatin1String("HKLM\\")})
        if (key.startsWith(hive, Qt::CaseInsensitive))
            return key.mid(hive.size());
    return key;
}

QString valueLine(Platform::Registry::ValueS const& value)
{
    QString type;
    QString data;
    switch (value.meType) {
    case Platform::Registry::eRegistryString:
        type = QStringLiteral("REG_SZ");
        data = value.msString;
        break;
    case Platform::Registry::eRegistryMultiString:
        type = QStringLiteral("REG_MULTI_SZ");
        data = value.mtStrings.join(QStringLiteral("\\0"));
        break;
    case Platform::Registry::eRegistryNumber:
        type = QStringLiteral("REG_QWORD");
        data = QStringLiteral("0x") + QString::number(value.muiNumber, 16);
        break;
    }
    return QStringLiteral("    ") + (value.msName.isEmpty() ? QStringLiteral("(Default)") : value.msName) +
           QStringLiteral("    ") + type + QStringLiteral("    ") + data + QLatin1Char('\n');
}

} // namespace

QString DiagDump::expandToday(QString const& command) const
{
    QLatin1String const macro("$(TODAY");
    qsizetype const start = command.indexOf(macro);
    if (start < 0)
        return command;
    qsizetype const end = command.indexOf(QLatin1Char(')'), start);
    if (end < 0)
        return command;
    qsizetype const offsetStart = start + macro.size();
    bool ok = false;
    int offset = command.mid(offsetStart, end - offsetStart).toInt(&ok);
    if (!ok)
        offset = 0;
    QString out = command;
    out.replace(start, end - start + 1, moStartTime.addDays(offset).toString(QStringLiteral("yyyyMMdd")));
    return out;
}

bool DiagDump::collectWmi()
{
    XmlList list;
    if (!listOf(moConfig, QStringLiteral("WMI"), list) || list.isEmpty()) {
        printLine(std::cerr, QStringLiteral("No WMI requests in ") + CONFIG_NAME);
        return true;
    }
    QString const details = msWorkDir + QLatin1Char('/') + DETAILS;
    unsigned error = 0;
    Platform::createDirectory(details, 0700, error);
    QString const raw = msWorkDir + QStringLiteral("/command.out");
    for (XmlListIterator it = list.first(QStringLiteral("Entry")); !it.isNull(); it.next(QStringLiteral("Entry"))) {
        XmlList entry;
        if (it.type() != XmlList::eTypeList || !list.get(entry, it))
            continue;
        QString name;
        entry.get(name, QStringLiteral("Name"));
        QString command;
        if (mbMini && entry.get(command, QStringLiteral("MiniCommand"))) {
            QTRACE(eTraceApplication, TraceNormal, << "Mindump mini WMI command" << command);
        } else if (entry.get(command, QStringLiteral("Command"))) {
            QTRACE(eTraceApplication, TraceNormal, << "Regular WMI command" << command);
        }
        if (command.isEmpty())
            continue;
        QString base = QStringLiteral("wmic");
        QString extension = QStringLiteral(".html");
        QString format = QStringLiteral("htable");
        command = expandToday(command);
        if (!name.isEmpty())
            base = name;
        entry.get(format, QStringLiteral("Format"));
        bool const xml = format.compare(QLatin1String("rawxml"), Qt::CaseInsensitive) == 0;
        if (xml)
            extension = QStringLiteral(".xml");
        // A name is one file name inside the folder.
        base.replace(QLatin1Char('/'), QLatin1Char('_'));
        if (base == QLatin1String("..") || base == QLatin1String("."))
            base = QStringLiteral("wmic");
        printLine(std::cout, QStringLiteral("Collecting ") + name + QStringLiteral(" data"));

        int limit = DEFAULT_TIME_LIMIT_SECONDS;
        int given = 0;
        if (entry.get(given, QStringLiteral("TimeLimit")) && given > 0)
            limit = given;
        QFile::remove(raw);
        int code = -1;
        QString problem;
        CommandEndE const end = runCommand(splitCommandLine(command), details, raw, limit, code, problem);
        QString note;
        switch (end) {
        case eCommandExited:
            note = QStringLiteral("Exit code %1").arg(code);
            break;
        case eCommandTimedOut:
            note = QStringLiteral("Stopped at its time limit of %1 seconds").arg(limit);
            break;
        case eCommandNotRun:
            note = QStringLiteral("Not run: ") + problem;
            break;
        }
        wrapOutput(raw, details + QLatin1Char('/') + base + extension, xml, name, command, note);
        QFile::remove(raw);
    }
    return true;
}

bool DiagDump::collectRegistry()
{
    XmlList list;
    if (!listOf(moConfig, QStringLiteral("Registry"), list) || list.isEmpty()) {
        printLine(std::cerr, QStringLiteral("No Registry requests in ") + CONFIG_NAME);
        return true;
    }
    QString const details = msWorkDir + QLatin1Char('/') + DETAILS;
    unsigned error = 0;
    Platform::createDirectory(details, 0700, error);
    Platform::Registry const registry;
    QString text;
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeString)
            continue;
        QString const item = it.getString();
        if (it.name() == QLatin1String("Key")) {
            QString const key = registryKey(item);
            text += QStringLiteral("\n") + key + QLatin1Char('\n');
            QList<Platform::Registry::ValueS> values;
            if (registry.enumerateValues(key, values) != Platform::Registry::eRegistryOk) {
                text += QStringLiteral("ERROR: The key was not found.\n");
                continue;
            }
            for (Platform::Registry::ValueS const& value : values)
                text += valueLine(value);
        } else if (it.name() == QLatin1String("Value")) {
            qsizetype const split = item.lastIndexOf(QLatin1Char('\\'));
            QString const key = registryKey(split < 0 ? QString() : item.left(split));
            QString const name = split < 0 ? item : item.mid(split + 1);
            text += QStringLiteral("\n") + key + QLatin1Char('\n');
            QList<Platform::Registry::ValueS> values;
            bool found = false;
            if (registry.enumerateValues(key, values) == Platform::Registry::eRegistryOk)
                for (Platform::Registry::ValueS const& value : values)
                    if (value.msName.compare(name, Qt::CaseInsensitive) == 0) {
                        text += valueLine(value);
                        found = true;
                    }
            if (!found)
                text += QStringLiteral("ERROR: The value ") + name + QStringLiteral(" was not found.\n");
        }
    }
    QString const output = details + QStringLiteral("/registryvalues.txt");
    QFile::remove(output);
    appendTo(output, text.toUtf8());
    return true;
}

} // namespace Quarn::Diag
