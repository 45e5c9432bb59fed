#include "baselibrary/filterconfig.h"

#include "baselibrary/trace.h"
#include "platform/registry.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>

namespace Quarn {

namespace {

QString const gsServiceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\capturefilter");
QString const gsLogDirectory = QStringLiteral("LogDirectory=");
QString const gsRulesFile = QStringLiteral("RulesFile=");
QString const gsDebugLevel = QStringLiteral("DebugLevel=");
QString const gsDebugToFile = QStringLiteral("DebugToFile=");
QString const gsDbgDirectory = QStringLiteral("DbgDirectory=");

// A registry value is read into 2048 bytes of UTF-16 with its terminator.
qsizetype const MAXIMUM_VALUE_LENGTH = 2048 / 2 - 1;

bool readValue(Platform::Registry const& registry, QString const& name, QString& value)
{
    QString text;
    if (registry.readString(gsServiceKey, name, text) != Platform::Registry::eRegistryOk)
        return false;
    if (text.size() > MAXIMUM_VALUE_LENGTH)
        return false;
    value = text;
    return true;
}

// The next line of file without its line end; false at the end of the file.
bool readLine(QFile& file, QString& line)
{
    if (file.atEnd())
        return false;
    QByteArray bytes = file.readLine();
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    line = QString::fromUtf8(bytes);
    return true;
}

void complain(QString const& message)
{
    std::fputs(message.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

} // namespace

FilterConfig::FilterConfig() : mbValid(false)
{
    if (getPath())
        load();
}

bool FilterConfig::getPath()
{
    Platform::Registry const registry;
    QString directory;
    QString file;
    if (readValue(registry, QStringLiteral("ControlDir"), directory) &&
        readValue(registry, QStringLiteral("ControlFile"), file))
        msPath = directory + QLatin1Char('/') + file;
    return !msPath.isEmpty();
}

bool FilterConfig::load()
{
    if (msPath.isEmpty())
        return false;
    QFile file(msPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QString line;
    while (readLine(file, line)) {
        if (line.startsWith(gsLogDirectory))
            msLogDirectory = line.mid(line.indexOf(QLatin1Char('=')) + 1);
        else if (line.startsWith(gsRulesFile))
            msRulesFile = line.mid(line.indexOf(QLatin1Char('=')) + 1);
        else if (line.startsWith(gsDebugLevel))
            msTraceLevelLine = line;
        else if (line.startsWith(gsDebugToFile))
            msTraceToFileLine = line;
        else if (line.startsWith(gsDbgDirectory))
            msTraceDirectoryLine = line;
    }
    file.close();
    mbValid = true;
    return true;
}

bool FilterConfig::setTraceLevel(QString const& level)
{
    QString line;
    auto const is = [&level](char const* name) { return level.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    if (is("TraceAlways") || is("TraceTesting") || is("TraceNormal")) {
        line = gsDebugLevel + QStringLiteral("NORMAL");
    } else if (is("TraceVerbose") || is("TraceDebug")) {
        line = gsDebugLevel + QStringLiteral("INFORM");
    } else {
        complain(QStringLiteral("Unknown trace level: ") + level);
        return false;
    }
    if (!msTraceLevelLine.isEmpty())
        QTRACE(eTraceFltrCfg, TraceNormal,
               << QString(QStringLiteral("Changing filter trace level from ") + msTraceLevelLine +
                          QStringLiteral(" to ") + line));
    else
        QTRACE(eTraceFltrCfg, TraceNormal, << QString(QStringLiteral("Setting filter trace level to ") + line));
    msTraceLevelLine = line;
    return true;
}

bool FilterConfig::setTraceToFile(QString const& value)
{
    QStringList const yes = {QStringLiteral("True"), QStringLiteral("Yes"), QStringLiteral("T"), QStringLiteral("Y")};
    QStringList const no = {QStringLiteral("False"), QStringLiteral("No"), QStringLiteral("F"), QStringLiteral("N")};
    if (yes.contains(value, Qt::CaseInsensitive)) {
        msTraceToFileLine = gsDebugToFile + QStringLiteral("TRUE");
    } else if (no.contains(value, Qt::CaseInsensitive)) {
        msTraceToFileLine = gsDebugToFile + QStringLiteral("FALSE");
    } else {
        complain(QStringLiteral("Unknown filter trace_to_file value: ") + value);
        return false;
    }
    return true;
}

bool FilterConfig::setTraceDirectory(QString const& directory)
{
    if (directory.isEmpty())
        return false;
    msTraceDirectoryLine = gsDbgDirectory + directory;
    return true;
}

bool FilterConfig::save()
{
    if (!mbValid)
        return false;
    QFile input(msPath);
    QFile output(msPath + QStringLiteral(".new"));
    if (!input.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;

    bool levelWritten = false;
    bool toFileWritten = false;
    bool directoryWritten = false;
    bool written = true;
    auto const write = [&output, &written](QString const& line) {
        QByteArray bytes = line.toUtf8();
        bytes += '\n';
        written = output.write(bytes) == bytes.size() && written;
    };
    QString line;
    while (readLine(input, line)) {
        if (line.startsWith(gsDebugLevel)) {
            write(msTraceLevelLine);
            levelWritten = true;
        } else if (line.startsWith(gsDebugToFile)) {
            write(msTraceToFileLine);
            toFileWritten = true;
        } else if (line.startsWith(gsDbgDirectory)) {
            write(msTraceDirectoryLine);
            directoryWritten = true;
        } else {
            write(line);
        }
    }
    if (!levelWritten)
        write(msTraceLevelLine);
    if (!toFileWritten)
        write(msTraceToFileLine);
    if (!directoryWritten)
        write(msTraceDirectoryLine);
    input.close();
    written = output.flush() && written;
    output.close();
    if (!written || output.error() != QFileDevice::NoError) {
        QTRACE(eTraceFltrCfg, TraceAlways, << "Failed to write" << output.fileName());
        return false;
    }

    output.setPermissions(input.permissions());
    if (std::rename(QFile::encodeName(output.fileName()).constData(), QFile::encodeName(msPath).constData()) != 0) {
        QTRACE(eTraceFltrCfg, TraceAlways, << "Failed to replace" << msPath << TraceErrorCode(errno));
        return false;
    }
    return true;
}

} // namespace Quarn
