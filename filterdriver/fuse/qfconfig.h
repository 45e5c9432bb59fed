#ifndef FILTERDRIVER_FUSE_QFCONFIG_H
#define FILTERDRIVER_FUSE_QFCONFIG_H

#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <string>
#include <string_view>

// The daemon's settings: the registry values "ControlDir" and "ControlFile"
// of its service key name a configuration file of name=value lines (the
// rules file's line syntax), from which every setting derives.

extern char const* const QF_SERVICE_KEY;  // "SYSTEM\CurrentControlSet\Services\capturefilter"

constexpr std::size_t QF_MAXIMUM_CONFIG_FILE = 10240;
// Room of the registry values, in UTF-16 units with the terminator.
constexpr std::size_t QF_CONTROL_DIR_UNITS = 1028 / 2;
constexpr std::size_t QF_CONTROL_FILE_UNITS = 260 / 2;

// Reads "ControlDir" and "ControlFile", keeps the configuration file's path
// and reads the file.
QfStatus QFilterReadDriverParameters();
// Reads the configuration file at path into the configuration entries.
QfStatus QFilterConfigSetup(std::string const& path);
// Parses configuration text into list; false when a rule header or a
// malformed line was met (the entries before it are kept).
bool QfConfigInterpret(std::string_view text, QfRuleList& list);
// The value of the first entry of that name, or the default.
std::string QfConfigGetString(QfRuleList const& list, std::string_view name, std::string const& defaultValue);
// The number of the first entry of that name; the default when it is
// missing or does not parse.
std::uint32_t QfConfigGetNumber(QfRuleList const& list, std::string_view name, std::uint32_t defaultValue);
// Derives every setting from the configuration entries.
QfStatus QfApplySettings();
// "Reload config file": drops the entries, reads the file again and, when
// that succeeds, applies it.
QfStatus QfReloadConfig();

// The defaults of the path settings under the installation's home.
std::string QfDefaultLogDirectory();
std::string QfDefaultDbgDirectory();
std::string QfDefaultRulesFile();

// Copies of the path settings, safe from any thread.
std::string QfDbgDirectory();
std::string QfLogDirectory();
std::string QfRulesFile();
std::string QfConfigPath();
std::string QfControlDirectory();

#endif
