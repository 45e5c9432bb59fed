#ifndef FILTERDRIVER_COMMON_EXCHANGE_EXCHANGEHELPERS_H
#define FILTERDRIVER_COMMON_EXCHANGE_EXCHANGEHELPERS_H

#include <QString>

#include <cstdint>

// Helpers of the Exchange filter family that hold on any platform: the home
// directory, trace-level names, the item type of an Exchange content class,
// Exchange (OLE automation) dates beside file times and Unix times, and the
// version check. An OLE automation date is a double: days since 1899-12-30,
// the fraction the time of day (for days before that, the magnitude of the
// fraction). A file time counts 100-nanosecond intervals since 1601-01-01
// UTC. Every helper reports failure by its result, never by an exception.

// The suite's home: the directory layout's home when known, else the
// registry value "Location" of "SOFTWARE\Quarn Software\Quarn Keldram" when
// that directory exists; empty otherwise.
QString homeDirectory();

// "TraceAlways" 0 ... "TraceDebug" 4, without regard to letter case; any
// other name gives 5.
int traceLevelFromName(QString const& name);

// The item type (a content class number) of an Exchange content-class text;
// 0 when it is none of the known ones.
std::uint8_t determineItemType(QString const& contentClass);

// Unix seconds and file times: 0 stands for "no time" and converts to 0 both
// ways. A file time outside the 32-bit Unix range gives false.
std::uint64_t fileTimeFromUnixTime(std::uint32_t seconds);
bool unixTimeFromFileTime(std::uint64_t fileTime, std::uint32_t& seconds);

// An Exchange date as a file time, to the second; false for a value that is
// no date (not finite, outside the years 100 to 9999) or lies before 1601.
bool exchangeTimeToFileTime(double date, std::uint64_t& fileTime);
// An Exchange date as Unix seconds; 0 when it cannot be one.
std::uint32_t convertExchangeTimeTo32BitTime(double date);
// Unix seconds as an Exchange date (0 gives 1601-01-01, file time 0).
bool convert32BitTimeToExchangeTime(std::uint32_t seconds, double& date);

// Compares "major.minor.build" with 2.2.11698: -1 lower, 0 equal, 1 higher;
// -1 for a text that is not three numbers separated by dots.
int keldramVersionCompare(QString const& version);

#endif
