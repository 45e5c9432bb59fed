#include "filterdriver/common/exchange/exchangehelpers.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/registry.h"

#include <QDir>
#include <QStringList>

#include <cmath>
#include <limits>

using Quarn::eTraceApplication;

namespace {

constexpr std::uint64_t FILE_TIME_TICKS_PER_SECOND = 10000000;
constexpr std::uint64_t UNIX_EPOCH_SECONDS_SINCE_1601 = 11644473600ull;
// Days from 1601-01-01 to 1899-12-30, the day an Exchange date counts from.
constexpr std::int64_t OLE_EPOCH_DAYS_SINCE_1601 = 109205;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The dates an Exchange date may hold: 0100-01-01 up to the end of 9999-12-31.
constexpr double OLE_DATE_MINIMUM = -657434.0;
constexpr double OLE_DATE_LIMIT = 2958466.0;
constexpr int HOME_LOCATION_MAXIMUM = 260;

QString const KELDRAM_KEY = QStringLiteral("SOFTWARE\\Quarn Software\\Quarn Keldram");

} // namespace

QString homeDirectory()
{
    if (!Quarn::FixedPath::home().isEmpty())
        return Quarn::FixedPath::home();
    QTRACE(eTraceApplication, TraceDebug, << "collecting Quarn:home from registry");
    Quarn::Platform::Registry registry;
    QString location;
    Quarn::Platform::Registry::ResultE const result = registry.readString(KELDRAM_KEY, QStringLiteral("Location"), location);
    if (result == Quarn::Platform::Registry::eRegistryNoKey) {
        QTRACE(eTraceApplication, TraceNormal, << "unable to get reg value for 'SOFTWARE\\Quarn Software\\Quarn Keldram'");
        return QString();
    }
    if (result != Quarn::Platform::Registry::eRegistryOk || location.size() > HOME_LOCATION_MAXIMUM) {
        QTRACE(eTraceApplication, TraceNormal, << "unable to get registry value for 'Location'");
        return QString();
    }
    if (location.isEmpty() || !QDir(location).exists()) {
        QTRACE(eTraceApplication, TraceNormal, << "quarn home path invalid: " << location);
        return QString();
    }
    return location;
}

int traceLevelFromName(QString const& name)
{
    static char const* const NAMES[] = {"TraceAlways", "TraceTesting", "TraceNormal", "TraceVerbose", "TraceDebug"};
    for (int level = 0; level < 5; ++level) {
        if (name.compare(QLatin1String(NAMES[level]), Qt::CaseInsensitive) == 0)
            return level;
    }
    QTRACE(eTraceApplication, TraceNormal, << "failed to convert" << name << "to TraceLevelE");
    return 5;
}

std::uint8_t determineItemType(QString const& contentClass)
{
    struct Entry {
        char const* mszClass;
        std::uint8_t muiType;
    };
    static Entry const TABLE[] = {
        {"urn:content-classes:folder", 1},
        {"urn:content-classes:calendarfolder", 1},
        {"urn:content-classes:contactfolder", 1},
        {"urn:content-classes:mailfolder", 1},
        {"urn:content-classes:journalfolder", 1},
        {"urn:content-classes:notefolder", 1},
        {"urn:content-classes:taskfolder", 1},
        {"urn:content-classes:message", 3},
        {"urn:content-classes:calendarmessage", 3},
        {"urn:content-classes:person", 4},
        {"urn:content-classes:appointment", 5},
        {"urn:content-classes:note", 6},
        {"urn:content-classes:activity", 7},
        {"urn:content-classes:task", 8},
        {"urn:content-class:storeeventreg", 9},
        {"urn:content-class:storeeventint", 9},
    };
    for (Entry const& entry : TABLE) {
        if (contentClass == QLatin1String(entry.mszClass))
            return entry.muiType;
    }
    QTRACE(eTraceApplication, TraceNormal, << "failed to indentify content class" << contentClass);
    return 0;
}

std::uint64_t fileTimeFromUnixTime(std::uint32_t seconds)
{
    if (seconds == 0)
        return 0;
    return (seconds + UNIX_EPOCH_SECONDS_SINCE_1601) * FILE_TIME_TICKS_PER_SECOND;
}

bool unixTimeFromFileTime(std::uint64_t fileTime, std::uint32_t& seconds)
{
    if (fileTime == 0) {
        seconds = 0;
        return true;
    }
    std::uint64_t const since1601 = fileTime / FILE_TIME_TICKS_PER_SECOND;
    if (since1601 < UNIX_EPOCH_SECONDS_SINCE_1601 ||
        since1601 - UNIX_EPOCH_SECONDS_SINCE_1601 > std::numeric_limits<std::uint32_t>::max())
        return false;
    seconds = static_cast<std::uint32_t>(since1601 - UNIX_EPOCH_SECONDS_SINCE_1601);
    return true;
}

bool exchangeTimeToFileTime(double date, std::uint64_t& fileTime)
{
    if (!std::isfinite(date) || date < OLE_DATE_MINIMUM || date >= OLE_DATE_LIMIT) {
        QTRACE(eTraceApplication, TraceNormal, << "failed to convert variant date type");
        return false;
    }
    // The whole part counts days, the fraction's magnitude is the time of
    // that day; times are kept to the second.
    double const days = std::trunc(date);
    std::int64_t const seconds = static_cast<std::int64_t>(days) * SECONDS_PER_DAY +
                                 std::llround(std::fabs(date - days) * SECONDS_PER_DAY);
    std::int64_t const since1601 = seconds + OLE_EPOCH_DAYS_SINCE_1601 * SECONDS_PER_DAY;
    if (since1601 < 0) {
        QTRACE(eTraceApplication, TraceNormal, << "failed to convert system date type");
        return false;
    }
    fileTime = static_cast<std::uint64_t>(since1601) * FILE_TIME_TICKS_PER_SECOND;
    return true;
}

std::uint32_t convertExchangeTimeTo32BitTime(double date)
{
    std::uint64_t fileTime = 0;
    std::uint32_t seconds = 0;
    if (!exchangeTimeToFileTime(date, fileTime) || !unixTimeFromFileTime(fileTime, seconds))
        return 0;
    return seconds;
}

bool convert32BitTimeToExchangeTime(std::uint32_t seconds, double& date)
{
    std::int64_t const since1601 = static_cast<std::int64_t>(fileTimeFromUnixTime(seconds) / FILE_TIME_TICKS_PER_SECOND);
    std::int64_t const sinceOleEpoch = since1601 - OLE_EPOCH_DAYS_SINCE_1601 * SECONDS_PER_DAY;
    std::int64_t days = sinceOleEpoch / SECONDS_PER_DAY;
    if (sinceOleEpoch % SECONDS_PER_DAY < 0)
        --days;
    double const fraction = static_cast<double>(sinceOleEpoch - days * SECONDS_PER_DAY) / SECONDS_PER_DAY;
    date = days < 0 ? static_cast<double>(days) - fraction : static_cast<double>(days) + fraction;
    return true;
}

int keldramVersionCompare(QString const& version)
{
    static unsigned long long const REFERENCE[] = {2, 2, 11698};
    QStringList const parts = version.split(QLatin1Char('.'));
    unsigned long long numbers[3] = {0, 0, 0};
    bool valid = parts.size() == 3;
    for (int i = 0; valid && i < 3; ++i) {
        bool number = !parts.at(i).isEmpty();
        for (QChar const c : parts.at(i))
            number = number && c.unicode() >= '0' && c.unicode() <= '9';
        numbers[i] = parts.at(i).toULongLong(&valid);
        valid = valid && number;
    }
    if (!valid) {
        QTRACE(eTraceApplication, TraceNormal, << "invalid version supplied" << version);
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        if (numbers[i] != REFERENCE[i])
            return numbers[i] < REFERENCE[i] ? -1 : 1;
    }
    return 0;
}
