#include "baselibrary/config.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Quarn {

namespace {

// Configuration files are small; a file near this size is not one of ours.
constexpr qint64 MAX_CONFIG_BYTES = 256 * 1024 * 1024;

constexpr unsigned CONFIG_FILE_MODE = 0644;

constexpr int FILE_INDENT = 4;

QString const TIME_FORMAT = QStringLiteral("yyMMdd-hh:mm:ss.zzz");

// Line feeds that belong to text, comments or CDATA; the others are the
// writer's own.
void collectLineFeedCarriers(QDomNode const& parent, QList<QDomNode>& carriers)
{
    for (QDomNode node = parent.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement())
            collectLineFeedCarriers(node, carriers);
        else if ((node.isText() || node.isCDATASection() || node.isComment()) && node.nodeValue().contains(QLatin1Char('\n')))
            carriers.append(node);
    }
}

// The text form of list with width spaces of indent per depth. The list's own
// writer indents by one space per depth, and every line it writes starts with
// that indent (text never starts a line); so its lines are widened one by one.
// Line feeds inside text, comments and CDATA are swapped for a private-use
// character that the text does not hold while the list is written, so that
// every line break left is one between elements. False only when the text
// holds every private-use character.
bool indentedText(XmlList const& list, int width, QByteArray& result)
{
    QDomElement root = list.getXmlDoc().documentElement();
    if (!root.hasChildNodes()) {
        result = '<' + root.tagName().toUtf8() + "/>\n";
        return true;
    }

    QString text = QString::fromUtf8(list.toBinary());
    QList<QDomNode> carriers;
    XmlList copy = list.clone();
    collectLineFeedCarriers(copy.getXmlDoc().documentElement(), carriers);
    QChar sentinel;
    if (!carriers.isEmpty()) {
        for (char16_t candidate = 0xE000; candidate <= 0xF8FF && sentinel.isNull(); ++candidate) {
            if (!text.contains(QChar(candidate)))
                sentinel = QChar(candidate);
        }
        if (sentinel.isNull())
            return false;
        for (QDomNode& node : carriers)
            node.setNodeValue(node.nodeValue().replace(QLatin1Char('\n'), sentinel));
        text = QString::fromUtf8(copy.toBinary());
    }

    QString out;
    out.reserve(text.size() * 2);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        qsizetype depth = 0;
        while (start + depth < end && text[start + depth] == QLatin1Char(' '))
            ++depth;
        out += QString(depth * width, QLatin1Char(' '));
        out += QStringView(text).mid(start + depth, end - start - depth);
        out += QLatin1Char('\n');
        start = end + 1;
    }
    if (!sentinel.isNull())
        out.replace(sentinel, QLatin1Char('\n'));
    result = out.toUtf8();
    return true;
}

// Traces where text that is not a well-formed list goes wrong.
void traceParseError(QByteArray const& data)
{
    QDomDocument scratch;
    QString message;
    int line = 0;
    int column = 0;
    scratch.setContent(data, true, &message, &line, &column);
    QTRACE(eTraceConfig, TraceAlways, << "Error parsing XML at line" << line << "column" << column);
}

} // namespace

QString const Config::VERSION_ELEMENT = QStringLiteral("version");
QString const Config::VERSION_NUMBER = QStringLiteral("number");
QString const Config::VERSION_TIME = QStringLiteral("time");

Config::Config() : miVersionNumber(0)
{
    QTRACE_IN(eTraceConfig, << "Config");
    QTRACE_OUT(eTraceConfig, << "Config");
}

Config::Config(QString const& fileName, QString const& machineName)
    : msFileName(fileName), msMachineName(machineName), miVersionNumber(0)
{
    QTRACE_IN(eTraceConfig, << "Config" << fileName << machineName);
    load(fileName, machineName);
    QTRACE_OUT(eTraceConfig, << "Config");
}

bool Config::load(QString const& fileName, QString const& machineName)
{
    QTRACE_IN(eTraceConfig, << "load" << fileName << machineName);
    clear();
    if (!machineName.isEmpty()) {
        QTRACE(eTraceConfig, TraceAlways, << "Remote cfg not supported yet");
        return true;
    }

    QByteArray data;
    unsigned error = 0;
    Platform::ReadFileResultE read = Platform::readFile(fileName, MAX_CONFIG_BYTES, data, error);
    if (read == Platform::eReadFileMissing) {
        QTRACE(eTraceConfig, TraceAlways, << "Cfg File" << fileName << "does not exist");
        return true;
    }
    bool parsed = false;
    if (read != Platform::eReadFileOk) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to read cfg file" << fileName << TraceErrorCode(error));
    } else if (data.isEmpty()) {
        // An empty file is not a list: it holds no root element.
        QTRACE(eTraceConfig, TraceAlways, << "Error parsing XML at line" << 0 << "column" << 0);
    } else {
        parsed = fromBinary(data);
        if (!parsed)
            traceParseError(data);
    }
    if (!parsed) {
        // The list offers no other way to become invalid than a failed parse.
        fromBinary(QByteArrayLiteral("<"));
        return false;
    }

    msFileName = fileName;
    QDomDocument document = getXmlDoc();
    miVersionNumber = getVersionNumber(document);
    QTRACE(eTraceConfig, TraceVerbose, << "Config loaded successfully" << "File Name =" << msFileName
                                       << "Machine Name =" << machineName << "Version number =" << miVersionNumber);
    return isValid();
}

int Config::getVersionNumber(QDomDocument& document) const
{
    QTRACE_IN(eTraceConfig, << "getVersionNumber");
    QDomElement version = document.documentElement().firstChildElement(VERSION_ELEMENT);
    if (version.isNull()) {
        QTRACE(eTraceConfig, TraceVerbose, << "No version number found, use" << 0);
        QTRACE_OUT(eTraceConfig, << "getVersionNumber" << 0);
        return 0;
    }
    bool ok = false;
    int number = version.attribute(VERSION_NUMBER).toInt(&ok, 10);
    if (!ok)
        number = 0;
    QTRACE(eTraceConfig, TraceVerbose, << "File Version number is" << number);
    QTRACE_OUT(eTraceConfig, << "getVersionNumber" << number);
    return number;
}

bool Config::setVersionNumber(QDomDocument& document, int number)
{
    QTRACE_IN(eTraceConfig, << "setVersionNummber" << number);
    QDomElement root = document.documentElement();
    QDomElement version = root.firstChildElement(VERSION_ELEMENT);
    if (version.isNull()) {
        version = document.createElement(VERSION_ELEMENT);
        version.setAttribute(VERSION_NUMBER, number);
        version.setAttribute(VERSION_TIME, QDateTime::currentDateTime().toString(TIME_FORMAT));
        root.insertBefore(version, QDomNode());
    } else {
        version.setAttribute(VERSION_NUMBER, number);
    }
    QTRACE_OUT(eTraceConfig, << "setVersionNumber" << number);
    return true;
}

bool Config::save()
{
    QTRACE_IN(eTraceConfig, << "save" << msFileName);
    if (msFileName.isEmpty()) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to open NULL config file");
        return false;
    }
    if (!msMachineName.isEmpty()) {
        QTRACE(eTraceConfig, TraceAlways, << "Remote config not supported yet");
        return false;
    }
    // A list whose file could not be parsed holds nothing worth writing over it.
    if (!isValid()) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to save config, the list is not valid" << msFileName);
        return false;
    }

    Platform::FileLock lock(msFileName);
    if (!lock.isLocked()) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to lock cfg file" << msFileName << TraceErrorCode(lock.error()));
        return false;
    }

    QByteArray data;
    unsigned error = 0;
    Platform::ReadFileResultE read = Platform::readFile(msFileName, MAX_CONFIG_BYTES, data, error);
    if (read != Platform::eReadFileOk && read != Platform::eReadFileMissing) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to open cfg file read" << msFileName << TraceErrorCode(error));
        return false;
    }
    if (read == Platform::eReadFileOk) {
        XmlList onDisk;
        if (!data.isEmpty() && onDisk.fromBinary(data)) {
            QDomDocument document = onDisk.getXmlDoc();
            int fileVersion = getVersionNumber(document);
            if (fileVersion != miVersionNumber) {
                QTRACE(eTraceConfig, TraceAlways, << "Failed to save config, file has changed from" << miVersionNumber
                                                  << "to" << fileVersion);
                return false;
            }
        } else {
            // A broken file is replaced by this list.
            traceParseError(data);
        }
    }

    QDomDocument document = getXmlDoc();
    int previous = miVersionNumber;
    setVersionNumber(document, previous + 1);
    QByteArray text;
    if (!indentedText(*this, FILE_INDENT, text) || !Platform::replaceFile(msFileName, text, CONFIG_FILE_MODE, error)) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to open cfg file for write" << msFileName << TraceErrorCode(error));
        setVersionNumber(document, previous);
        return false;
    }
    miVersionNumber = previous + 1;
    QTRACE(eTraceConfig, TraceVerbose, << "Saved config file" << msFileName << "with version" << miVersionNumber);
    QTRACE_OUT(eTraceConfig, << "save" << true);
    return true;
}

bool Config::dumpToFile(QString const& path) const
{
    QTRACE_IN(eTraceConfig, << "dumpToFile" << path);
    Platform::FileLock lock(path);
    if (!lock.isLocked()) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to open or create file" << path << TraceErrorCode(lock.error()));
        return false;
    }
    bool result = dumpToFileUnderLock(path);
    QTRACE_OUT(eTraceConfig, << "dumpToFile" << result);
    return result;
}

bool Config::dumpToFileUnderLock(QString const& path) const
{
    unsigned error = 0;
    QByteArray text;
    if (!indentedText(*this, FILE_INDENT, text) || !Platform::replaceFile(path, text, CONFIG_FILE_MODE, error)) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to open or create file" << path << TraceErrorCode(error));
        return false;
    }
    return true;
}

ConfigLocal::ConfigLocal() : Config() {}

ConfigLocal::ConfigLocal(QString const& name) : Config()
{
    QTRACE_IN(eTraceConfig, << "ConfigLocal" << name);
    if (!QFileInfo(FixedPath::home()).isDir()) {
        QTRACE(eTraceConfig, TraceAlways, << "No home directory for config file" << name);
        QTRACE_OUT(eTraceConfig, << "ConfigLocal");
        return;
    }

    QString directory = FixedPath::config();
    QFileInfo directoryInfo(directory);
    if (directoryInfo.exists() && !directoryInfo.isDir()) {
        QTRACE(eTraceConfig, TraceAlways, << "Replacing the file" << directory << "by the config directory");
        QFile::remove(directory);
    }
    if (!QFileInfo(directory).isDir() && !QDir().mkpath(directory))
        QTRACE(eTraceConfig, TraceAlways, << "Failed to create config directory" << directory);

    QString path = QFileInfo(QDir(directory), name).absoluteFilePath();
    if (!QFileInfo::exists(path)) {
        // Created under the lock, so that a file another process has just
        // created and saved is never replaced by an empty one.
        Platform::FileLock lock(path);
        if (!lock.isLocked())
            QTRACE(eTraceConfig, TraceAlways, << "Failed to lock cfg file" << path << TraceErrorCode(lock.error()));
        else if (!QFileInfo::exists(path))
            dumpToFileUnderLock(path);
    }
    load(path, QString());
    QTRACE_OUT(eTraceConfig, << "ConfigLocal");
}

} // namespace Quarn
