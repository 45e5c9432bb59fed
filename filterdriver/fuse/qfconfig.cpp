#include "filterdriver/fuse/qfconfig.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfvolume.h"

#include "baselibrary/fixedpath.h"
#include "platform/registry.h"

#include <QString>

char const* const QF_SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\capturefilter";

namespace {

using Quarn::Platform::Registry;

constexpr std::uint64_t MINUTE_IN_100NS = 600000000ull;
constexpr std::uint64_t MEBIBYTE = 1048576ull;
constexpr std::uint32_t DEFAULT_STATS_MINUTES = 60;
constexpr std::uint32_t DEFAULT_LOG_MEGABYTES = 4096;

// Reads one string value of the service key into value; units is its room
// in UTF-16 units with the terminator.
QfStatus readControlValue(Registry const& registry, char const* name, std::size_t units, std::string& value,
                          char const* missingText)
{
    QString text;
    switch (registry.readString(QString::fromLatin1(QF_SERVICE_KEY), QString::fromLatin1(name), text)) {
    case Registry::eRegistryOk:
        break;
    case Registry::eRegistryWrongType:
        QF_TRACE(QF_NORMAL, "Registry value for filter control dir/file has wrong type");
        return STATUS_UNSUCCESSFUL;
    case Registry::eRegistryNoValue:
    case Registry::eRegistryNoKey:
        QF_TRACE(QF_NORMAL, "%s", missingText);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    default:
        QF_TRACE(QF_NORMAL, "%s", missingText);
        return STATUS_UNSUCCESSFUL;
    }
    if (static_cast<std::size_t>(text.size()) + 1 > units) {
        QF_TRACE(QF_NORMAL, "%s", missingText);
        return STATUS_BUFFER_OVERFLOW;
    }
    value = text.toStdString();
    return STATUS_SUCCESS;
}

bool isTrue(QfRuleList const& list, char const* name, char const* defaultValue)
{
    return QfConfigGetString(list, name, defaultValue) == "TRUE";
}

// The directory of a file path.
std::string directoryOf(std::string const& path)
{
    std::size_t const separator = path.find_last_of('/');
    if (separator == std::string::npos)
        return ".";
    return separator == 0 ? std::string("/") : path.substr(0, separator);
}

} // namespace

QfStatus QFilterReadDriverParameters()
{
    Registry const registry;
    if (!registry.isValid() || !registry.hasKey(QString::fromLatin1(QF_SERVICE_KEY))) {
        QfStatus const status = registry.isValid() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
        QF_TRACE(QF_NORMAL, "Failed to open qfilter registry key - 0x%x", status);
        return status;
    }
    std::string directory;
    std::string file;
    QfStatus status = readControlValue(registry, "ControlDir", QF_CONTROL_DIR_UNITS, directory,
                                       "Failed to obtain filter control dir from registry");
    if (!QfSuccess(status))
        return status;
    status = readControlValue(registry, "ControlFile", QF_CONTROL_FILE_UNITS, file,
                              "Failed to obtain filter control file name from registry");
    if (!QfSuccess(status))
        return status;
    std::string const path = directory + "/" + file;
    QF_TRACE(QF_NORMAL, "File is %s", path.c_str());
    // Whoever may write the control file steers the daemon.
    status = QfCheckPrivateDirectory(directory);
    if (!QfSuccess(status))
        return status;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.msControlDirectory = directory;
        gQfDriverGlobals.msConfigPath = path;
    }
    return QFilterConfigSetup(path);
}

QfStatus QFilterConfigSetup(std::string const& path)
{
    QfFile file;
    QfStatus status = QFilterFileOpen(path, eQfOpenRead, 0, file);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to open config file '%s': 0x%x", path.c_str(), status);
        return status;
    }
    std::uint64_t size = 0;
    status = QFilterFileQuerySize(file, size);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to obtain size of config file: 0x%x", status);
    } else if (size > QF_MAXIMUM_CONFIG_FILE) {
        QF_TRACE(QF_NORMAL, "Config file exceeds %ld Kbyte limit", static_cast<long>(QF_MAXIMUM_CONFIG_FILE / 1024));
        status = STATUS_FILE_TOO_LARGE;
    } else {
        std::string text(static_cast<std::size_t>(size), '\0');
        std::size_t read = 0;
        if (size != 0)
            status = QFilterFileRead(file, text.data(), 0, text.size(), read);
        text.resize(read);
        if (!QfSuccess(status)) {
            QF_TRACE(QF_NORMAL, "Failed to read config: 0x%x", status);
        } else {
            QfRuleList entries;
            if (!QfConfigInterpret(text, entries))
                QF_TRACE(QF_NORMAL, "QfConfigInterpret failed");
            std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
            gQfDriverGlobals.mtConfigEntries = std::move(entries);
        }
    }
    QFilterFileClose(file);
    return status;
}

bool QfConfigInterpret(std::string_view text, QfRuleList& list)
{
    list.clear();
    QfLineReader reader(text);
    bool result = true;
    unsigned line = 0;
    for (;;) {
        QfLine const next = reader.next();
        ++line;
        switch (next.meKind) {
        case eQfLineComment:
        case eQfLineVersion:
            continue;
        case eQfLineHeader:
            result = false;
            continue;
        case eQfLineValue: {
            QfRuleListEntry entry;
            entry.muiKind = eQfKindConfigPair;
            entry.muiSign = next.muiSign;
            entry.moPayload = QfConfigPair{std::string(next.msName), std::string(next.msValue)};
            list.push_back(std::move(entry));
            continue;
        }
        case eQfLineMalformed:
            QF_TRACE(QF_DEBUG, "Error on line %u of cfg file", line);
            return false;
        case eQfLineEnd:
            return result;
        }
    }
}

std::string QfConfigGetString(QfRuleList const& list, std::string_view name, std::string const& defaultValue)
{
    for (QfRuleListEntry const& entry : list) {
        QfConfigPair const* pair = std::get_if<QfConfigPair>(&entry.moPayload);
        if (pair != nullptr && pair->msName == name)
            return pair->msValue;
    }
    return defaultValue;
}

std::uint32_t QfConfigGetNumber(QfRuleList const& list, std::string_view name, std::uint32_t defaultValue)
{
    for (QfRuleListEntry const& entry : list) {
        QfConfigPair const* pair = std::get_if<QfConfigPair>(&entry.moPayload);
        if (pair != nullptr && pair->msName == name) {
            std::uint32_t value = 0;
            return QfParseNumber(pair->msValue, value) ? value : defaultValue;
        }
    }
    return defaultValue;
}

QfStatus QfApplySettings()
{
    QfRuleList entries;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        for (QfRuleListEntry const& entry : gQfDriverGlobals.mtConfigEntries) {
            QfConfigPair const* pair = std::get_if<QfConfigPair>(&entry.moPayload);
            if (pair == nullptr)
                continue;
            QfRuleListEntry copy;
            copy.muiKind = entry.muiKind;
            copy.muiSign = entry.muiSign;
            copy.moPayload = *pair;
            entries.push_back(std::move(copy));
        }
    }
    bool const empty = entries.empty();
    std::string const logDirectory = QfConfigGetString(entries, "LogDirectory", QfDefaultLogDirectory());
    std::string const dbgDirectory = QfConfigGetString(entries, "DbgDirectory", QfDefaultDbgDirectory());
    std::string const rulesFile = QfConfigGetString(entries, "RulesFile", QfDefaultRulesFile());

    // The daemon never captures its own files.
    std::vector<std::string> const mountPoints = QfAttachedMountPoints();
    for (std::string const& directory : {logDirectory, dbgDirectory, directoryOf(rulesFile)}) {
        std::string mountPoint;
        if (QfPathInsideMounts(directory, mountPoints, mountPoint)) {
            QF_TRACE(QF_NORMAL, "Directory %s lies inside the capture mount %s", directory.c_str(), mountPoint.c_str());
            return STATUS_ACCESS_DENIED;
        }
    }

    unsigned level = QF_NONE;
    QfParseDebugLevel(QfConfigGetString(entries, "DebugLevel", std::string()), level);
    bool const toFile = isTrue(entries, "DebugToFile", "FALSE");
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.msLogDirectory = logDirectory;
        gQfDriverGlobals.msDbgDirectory = dbgDirectory;
        gQfDriverGlobals.msRulesFile = rulesFile;
    }
    gQfDriverGlobals.mbForcedDataCopy = !empty && isTrue(entries, "ForcedDataCopy", "TRUE");
    gQfDriverGlobals.mbFileTimeFromModifyOnly = isTrue(entries, "FileTimeFromModifyOnly", "FALSE");
    gQfDriverGlobals.muiStatsLoggingInterval =
        empty ? 0 : QfConfigGetNumber(entries, "StatsLoggingInterval", DEFAULT_STATS_MINUTES) * MINUTE_IN_100NS;
    gQfBypassMask = QfConfigGetNumber(entries, "BypassMask", 0);
    gQfMaximumLogSize = QfConfigGetNumber(entries, "LogfileMaxMeg", DEFAULT_LOG_MEGABYTES) * MEBIBYTE;
    gQfTraceThreshold = level;
    if (toFile)
        QfDebugToFileOn();
    else
        QfDebugToFileOff();
    return STATUS_SUCCESS;
}

QfStatus QfReloadConfig()
{
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.mtConfigEntries.clear();
    }
    QfStatus status = QFilterConfigSetup(QfConfigPath());
    if (QfSuccess(status))
        status = QfApplySettings();
    if (!QfSuccess(status)) {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        gQfDriverGlobals.mtConfigEntries.clear();
    }
    return status;
}

std::string QfDefaultLogDirectory()
{
    return Quarn::FixedPath::home().toStdString() + "/filter/log";
}

std::string QfDefaultDbgDirectory()
{
    return Quarn::FixedPath::trace().toStdString();
}

std::string QfDefaultRulesFile()
{
    return Quarn::FixedPath::home().toStdString() + "/filter/rules";
}

std::string QfDbgDirectory()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    return gQfDriverGlobals.msDbgDirectory;
}

std::string QfLogDirectory()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    return gQfDriverGlobals.msLogDirectory;
}

std::string QfRulesFile()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    return gQfDriverGlobals.msRulesFile;
}

std::string QfConfigPath()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    return gQfDriverGlobals.msConfigPath;
}

std::string QfControlDirectory()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    return gQfDriverGlobals.msControlDirectory;
}
