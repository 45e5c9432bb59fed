#ifndef FILTERDRIVER_FUSE_QFRULES_H
#define FILTERDRIVER_FUSE_QFRULES_H

#include "filterdriver/fuse/qfstatus.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The rules file as the daemon reads it: text lines of "[n]" rule headers,
// "$n" version lines, "#" comments and "name=value" lines (an optional "+"
// or "-" before the name gives the sign), and the rule set built from it.
// The configuration file shares the line syntax and the list entry.
//
// Texts are kept as UTF-8; every position and length of a pattern counts
// bytes. Paths use "/" as their separator. A path value beginning with "*/"
// stands for the same path under every volume's mount point.

// Kinds of list entries.
enum QfRuleListKindE : unsigned {
    eQfKindNumber = 0,
    eQfKindString = 1,
    eQfKindUnused = 2,
    eQfKindRule = 3,
    eQfKindConfigPair = 4,
    eQfKindBuffer = 5,
    eQfKindPath = 6
};

// Variables of a rule, in the order of the rule's lists.
enum QfRuleVariableE : unsigned {
    eQfVarUid = 0,
    eQfVarGuid = 1,
    eQfVarPath = 2,
    eQfVarFilename = 3,
    eQfVarProcess = 4,
    eQfVarTime = 5,
    eQfVarFileage = 6,
    eQfVarAction = 7,
    eQfVarOperation = 8,
    eQfVarArchive = 9,
    eQfVarMode = 10,
    eQfVarFstype = 11,
    eQfVarOlder = 12,
    eQfVarNewer = 13,
    eQfVarInside = 14,
    eQfVarOutside = 15,
    eQfVarOwner = 16,
    eQfVarSize = 17,
    eQfVariableCount = 18
};

enum QfActionE : std::uint32_t {
    eQfLogNothing = 0,
    eQfLogAccess = 1,
    eQfLogChanged = 2,
    eQfLogChangedAndLocation = 3,
    eQfLogChangedAndData = 4,
    eQfLogStats = 5,
    eQfBlockOperation = 6
};

enum QfCommsModeE : std::uint32_t { eQfJournaled = 0, eQfSync = 1, eQfAsync = 2 };

// A piece of a pattern's text: offset and length in bytes; length 0 when
// the piece is absent.
struct QfTextPart {
    std::size_t muiOffset = 0;
    std::size_t muiLength = 0;
};

// Forms of a name pattern.
enum QfPatternFormE : unsigned { eQfPatternEmpty = 0, eQfPatternExact = 1, eQfPatternWildcard = 3 };

// A name pattern ("filename", "process"): at most two stars, split at load
// time into prefix, middle (holding a dot) and suffix.
struct QfStringPattern {
    std::string msText;
    QfTextPart moPrefix;
    QfTextPart moMiddle;
    QfTextPart moSuffix;
    int miDotPosition = -1;  // inside the middle
    unsigned muiForm = eQfPatternEmpty;
};

// Path pattern flags.
enum QfPathFlagsE : unsigned { eQfPathHasSegments = 1, eQfPathOpenEnded = 2, eQfPathHasLastPart = 4 };

constexpr unsigned QF_MAXIMUM_PATH_STARS = 8;

// One stretch of a path pattern between stars; lead is the number of bytes
// between the segment's opening star and the next separator (-1 while
// unknown, 0 for the first segment).
struct QfPathSegment {
    int miLead = -1;
    QfTextPart moText;
};

// A path pattern ("path"): its segments, its last part (the text after the
// last separator) and flags.
struct QfPathPattern {
    std::string msText;
    QfTextPart moLastPart;
    std::array<QfPathSegment, QF_MAXIMUM_PATH_STARS + 1> mtSegments;
    unsigned muiSegmentCount = 0;
    unsigned muiFlags = 0;
};

struct QfConfigPair {
    std::string msName;
    std::string msValue;
};

struct QfRule;

// The one entry type of every list the parsers build.
struct QfRuleListEntry {
    unsigned muiKind = eQfKindNumber;
    unsigned muiSign = 1;  // 1 include, 0 exclude
    std::variant<std::uint32_t, QfStringPattern, std::unique_ptr<QfRule>, QfConfigPair, std::vector<std::uint8_t>,
                 QfPathPattern>
        moPayload;
};

using QfRuleList = std::vector<QfRuleListEntry>;

// One "[n]" rule: its number and one list of values per variable, in file
// order.
struct QfRule {
    std::uint32_t muiNumber = 0;
    std::array<QfRuleList, eQfVariableCount> mtVariables;
};

// A whole rules file, parsed twice: once keeping the case of paths and file
// names (for case-sensitive operations) and once lower-casing them. Built
// whole, never changed once installed; holders keep it alive.
struct QfRuleSet {
    std::uint32_t muiVersion = 0;
    std::uint32_t muiOperationMask = 0;  // bit k: a rule of operation k (set when installed)
    QfRuleList mtCaseSensitive;
    QfRuleList mtCaseInsensitive;
    std::vector<QfRule const*> mtGates;  // the rules numbered 0 of both lists (set when installed)
};

// Case types of a parse.
enum QfCaseTypeE : unsigned { eQfCaseAsWritten = 0, eQfCaseSensitive = 1, eQfCaseInsensitive = 2 };

constexpr std::size_t QF_MAXIMUM_RULES_FILE = 131072;

// Lines as the shared line reader classifies them.
enum QfLineKindE { eQfLineEnd, eQfLineComment, eQfLineVersion, eQfLineHeader, eQfLineValue, eQfLineMalformed };

struct QfLine {
    QfLineKindE meKind = eQfLineEnd;
    std::string_view msText;   // version number or header number
    std::string_view msName;   // value lines
    std::string_view msValue;
    unsigned muiSign = 1;
};

// Reads a text line by line. A NUL byte inside the text makes its line
// malformed.
class QfLineReader {
public:
    explicit QfLineReader(std::string_view text) : msText(text), mbEnd(false) {}
    QfLine next();

private:
    std::string_view msText;
    bool mbEnd;
};

// The number syntax of rules and configuration files: leading zeros skipped,
// "x" or "X" for hexadecimal, digits only; empty is 0. A value that does not
// fit 32 bits is invalid.
bool QfParseNumber(std::string_view text, std::uint32_t& value);

// Parses rules text with a case type into list; version receives the
// largest "$" version. mountPoints stand in for a leading "*/". False when
// the text has a fatal error (list then empty).
bool QfRuleInterpret(std::string_view text, unsigned caseType, std::vector<std::string> const& mountPoints,
                     QfRuleList& list, std::uint32_t& version);

// Loads the rules file at path and installs the set (wait: the caller waits
// for the rules-changed record). A missing file removes the current set; a
// file that is refused (too large, unreadable, a fatal line) leaves the set
// in force and fails with its status (STATUS_DATA_ERROR for a fatal line).
QfStatus QFilterRulesSetup(std::string const& path, bool wait);

// Makes set current (null: none); returns the version of the set it
// replaced (0 without one).
std::uint32_t QfRulesSetInstall(std::shared_ptr<QfRuleSet> set);
// The current set, kept alive for its holder; null without one.
std::shared_ptr<QfRuleSet const> QfRulesSetAcquire();
void QfRulesSetRelease(std::shared_ptr<QfRuleSet const>& set);

#endif
