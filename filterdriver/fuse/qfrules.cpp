#include "filterdriver/fuse/qfrules.h"

#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qftext.h"
#include "filterdriver/fuse/qfvolume.h"

#include <algorithm>
#include <new>

namespace {

// How a variable's value is read.
enum ValueKindE { eValueNamedNumber, eValueNumber, eValueString, eValueBuffer, eValuePath, eValueNone };

struct NamedValue {
    char const* mszName;
    std::uint32_t muiValue;
};

NamedValue const ACTIONS[] = {{"log_nothing", 0},          {"log_access", 1},           {"log_changed", 2},
                              {"log_changed_and_location", 3}, {"log_changed_and_data", 4}, {"log_stats", 5},
                              {"block_operation", 6},      {nullptr, 0}};
NamedValue const OPERATIONS[] = {
    {"open", 0},         {"close", 1},          {"read", 2},           {"write", 3},          {"writepath", 4},
    {"rename", 5},       {"create", 6},         {"symlink", 7},        {"link", 8},           {"unlink", 9},
    {"mkdir", 10},       {"rmdir", 11},         {"mknod", 12},         {"truncate", 13},      {"getattr", 14},
    {"setattr", 15},     {"getea", 16},         {"setea", 17},         {"removeea", 18},      {"getquota", 19},
    {"setquota", 20},    {"getsecurity", 21},   {"setsecurity", 22},   {"getvolumeinfo", 23}, {"setvolumeinfo", 24},
    {"getfsctl", 25},    {"setfsctl", 26},      {nullptr, 0}};
NamedValue const MODES[] = {{"journaled", 0}, {"sync", 1}, {"async", 2}, {nullptr, 0}};
NamedValue const FSTYPES[] = {{"fixedrw", 0}, {"fixedrom", 1}, {"temprw", 2}, {"temprom", 3}, {nullptr, 0}};

// Operations of the user side's Exchange filter: a rule for them has no
// meaning to the file system.
char const* const EXCHANGE_OPERATIONS[] = {"mail", "calendar", "contacts", "tasks", "notes"};
// Variables of the user side that the daemon has no use for.
char const* const IGNORED_VARIABLES[] = {"exuser"};

struct Variable {
    char const* mszName;
    QfRuleVariableE meIndex;
    ValueKindE meKind;
    NamedValue const* mpoNames;
};

Variable const VARIABLES[] = {
    {"uid", eQfVarUid, eValueBuffer, nullptr},
    {"guid", eQfVarGuid, eValueBuffer, nullptr},
    {"path", eQfVarPath, eValuePath, nullptr},
    {"filename", eQfVarFilename, eValueString, nullptr},
    {"process", eQfVarProcess, eValueString, nullptr},
    {"time", eQfVarTime, eValueNone, nullptr},
    {"fileage", eQfVarFileage, eValueNumber, nullptr},
    {"action", eQfVarAction, eValueNamedNumber, ACTIONS},
    {"operation", eQfVarOperation, eValueNamedNumber, OPERATIONS},
    {"archive", eQfVarArchive, eValueNumber, nullptr},
    {"mode", eQfVarMode, eValueNamedNumber, MODES},
    {"fstype", eQfVarFstype, eValueNamedNumber, FSTYPES},
    {"older", eQfVarOlder, eValueNumber, nullptr},
    {"newer", eQfVarNewer, eValueNumber, nullptr},
    {"inside", eQfVarInside, eValueNumber, nullptr},
    {"outside", eQfVarOutside, eValueNumber, nullptr},
    {"owner", eQfVarOwner, eValueBuffer, nullptr},
    {"size", eQfVarSize, eValueNumber, nullptr},
};

enum AddResultE { eAddOk, eAddFailed, eAddIgnored, eAddExchangeOperation };

// How a case type stores each text variable: true to lower-case it.
bool QfCaseOf(unsigned caseType, QfRuleVariableE variable, bool& lower)
{
    switch (caseType) {
    case eQfCaseAsWritten:
        lower = false;
        return true;
    case eQfCaseSensitive:
        lower = variable == eQfVarProcess;
        return true;
    case eQfCaseInsensitive:
        lower = true;
        return true;
    default:
        QF_TRACE(QF_NORMAL, "Invalid case type");
        return false;
    }
}

// The value as a UTF-8 text stored by the case type.
bool QfGetRuleString(std::string_view value, unsigned caseType, QfRuleVariableE variable, std::string& text)
{
    if (!QfUtf8IsValid(value)) {
        QF_TRACE(QF_DEBUG, "Failed to get string");
        return false;
    }
    bool lower = false;
    if (!QfCaseOf(caseType, variable, lower))
        return false;
    if (!lower) {
        text.assign(value);
        return true;
    }
    return QfSuccess(QfLowerUtf8(value, text));
}

// Splits a name pattern at its stars; false for a star the pattern cannot
// place (a second star without a dot before it, or a third star).
bool buildStringPattern(std::string text, QfStringPattern& pattern)
{
    pattern = QfStringPattern();
    pattern.msText = std::move(text);
    std::string const& t = pattern.msText;
    if (t.empty()) {
        pattern.muiForm = eQfPatternEmpty;
        return true;
    }
    std::size_t const star = t.find('*');
    if (star == std::string::npos) {
        pattern.muiForm = eQfPatternExact;
        return true;
    }
    pattern.muiForm = eQfPatternWildcard;
    pattern.moPrefix = {0, star};
    std::size_t const rest = star + 1;
    if (rest == t.size())
        return true;
    std::size_t const second = t.find('*', rest);
    std::size_t const scanEnd = second == std::string::npos ? t.size() : second;
    std::size_t const dot = t.rfind('.', scanEnd == rest ? std::string::npos : scanEnd - 1);
    bool const dotInRest = dot != std::string::npos && dot >= rest && dot < scanEnd;
    if (second != std::string::npos && dotInRest) {
        if (t.find('*', second + 1) != std::string::npos)
            return false;
        pattern.moMiddle = {rest, second - rest};
        pattern.miDotPosition = static_cast<int>(dot - rest);
        pattern.moSuffix = {second + 1, t.size() - second - 1};
        return true;
    }
    if (second != std::string::npos)
        return false;
    pattern.moSuffix = {rest, t.size() - rest};
    return true;
}

// Splits a path pattern into its segments; false for more stars than the
// pattern holds, two stars in one component or a star in the last
// component.
bool buildPathPattern(std::string text, QfPathPattern& pattern)
{
    pattern = QfPathPattern();
    pattern.msText = std::move(text);
    std::string const& t = pattern.msText;
    std::size_t const n = t.size();
    std::size_t const lastSlash = t.rfind('/');
    std::size_t const lastStar = t.rfind('*');
    if (lastStar != std::string::npos && (lastSlash == std::string::npos || lastStar > lastSlash))
        return false;
    unsigned stars = 0;
    bool starInComponent = false;
    unsigned current = 0;
    std::size_t start = 0;
    pattern.mtSegments[0].miLead = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == '*') {
            if (starInComponent || ++stars > QF_MAXIMUM_PATH_STARS)
                return false;
            starInComponent = true;
            pattern.mtSegments[current].moText = {start, i - start};
            current = ++pattern.muiSegmentCount;
            pattern.mtSegments[current].miLead = -1;
            start = i + 1;
        } else if (t[i] == '/') {
            starInComponent = false;
            if (pattern.mtSegments[current].miLead == -1)
                pattern.mtSegments[current].miLead = static_cast<int>(i - start);
        }
    }
    pattern.mtSegments[current].moText = {start, n - start};
    bool const starBeforeLastSlash = lastStar != std::string::npos && lastSlash != std::string::npos &&
                                     lastSlash > 0 && lastStar == lastSlash - 1;
    if (lastSlash != std::string::npos) {
        std::size_t end = lastSlash + 1;
        if (starBeforeLastSlash)
            end = lastSlash;
        pattern.mtSegments[current].moText.muiLength = end > start ? end - start : 0;
        if (pattern.muiSegmentCount < QF_MAXIMUM_PATH_STARS)
            ++pattern.muiSegmentCount;
    }
    if (pattern.muiSegmentCount >= 1) {
        pattern.muiFlags |= eQfPathHasSegments;
        pattern.moLastPart = {lastSlash + 1, n - lastSlash - 1};
        if (pattern.moLastPart.muiLength == 0) {
            pattern.muiFlags |= eQfPathOpenEnded;
            pattern.muiFlags &= ~eQfPathHasLastPart;
        } else {
            pattern.muiFlags |= eQfPathHasLastPart;
            if (starBeforeLastSlash && (lastSlash == 1 || t[lastStar - 1] == '/')) {
                --pattern.muiSegmentCount;
                pattern.muiFlags |= eQfPathOpenEnded;
            } else {
                pattern.muiFlags &= ~eQfPathOpenEnded;
            }
        }
    } else {
        pattern.muiFlags &= ~(eQfPathHasSegments | eQfPathOpenEnded);
        pattern.moLastPart = {0, n};
        if (n >= 1)
            pattern.muiFlags |= eQfPathHasLastPart;
    }
    return true;
}

bool digitOf(char c, unsigned base, unsigned& digit)
{
    if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
    else
        return false;
    return digit < base;
}

// A decimal number of at most bits bits; empty reads as 0.
bool decimal(std::string_view text, unsigned bits, std::uint64_t& value)
{
    std::uint64_t const limit = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > limit)
            return false;
    }
    return true;
}

// "S-r-a-s1-s2-..." as a binary security identifier.
bool sidBuffer(std::string_view value, std::vector<std::uint8_t>& buffer)
{
    std::string_view rest = value.substr(2);
    if (rest.empty()) {
        buffer.assign(1, 0);
        return true;
    }
    std::size_t dash = rest.find('-');
    std::uint64_t revision = 0;
    if (!decimal(rest.substr(0, dash), 8, revision))
        return false;
    if (dash == std::string_view::npos) {
        buffer.assign(revision == 0 ? 1 : 0, 0);
        return true;
    }
    rest = rest.substr(dash + 1);
    dash = rest.find('-');
    std::uint64_t authority = 0;
    if (!decimal(rest.substr(0, dash), 48, authority))
        return false;
    std::vector<std::uint32_t> subAuthorities;
    while (dash != std::string_view::npos) {
        rest = rest.substr(dash + 1);
        dash = rest.find('-');
        std::uint64_t sub = 0;
        if (!decimal(rest.substr(0, dash), 32, sub) || subAuthorities.size() >= 15)
            return false;
        subAuthorities.push_back(static_cast<std::uint32_t>(sub));
    }
    buffer.clear();
    buffer.push_back(1);
    buffer.push_back(static_cast<std::uint8_t>(subAuthorities.size()));
    for (int shift = 40; shift >= 0; shift -= 8)
        buffer.push_back(static_cast<std::uint8_t>(authority >> shift));
    for (std::uint32_t sub : subAuthorities) {
        for (int shift = 0; shift < 32; shift += 8)
            buffer.push_back(static_cast<std::uint8_t>(sub >> shift));
    }
    return true;
}

// Packed numbers: "B", "S", "L" set the width (1, 2, 4 bytes), "X"/"x"
// and "O"/"o" the base (16, 8), "," stores the number; little-endian. A
// number that does not fit its width fails.
bool packedBuffer(std::string_view value, std::vector<std::uint8_t>& buffer)
{
    std::size_t size = 0;
    unsigned width = 4;
    for (char c : value) {
        if (c == 'B')
            width = 1;
        else if (c == 'S')
            width = 2;
        else if (c == 'L')
            width = 4;
        else if (c == ',') {
            size += width;
            width = 4;
        }
    }
    size += width;
    buffer.assign(size, 0);

    std::size_t offset = 0;
    std::uint64_t number = 0;
    unsigned base = 10;
    width = 4;
    auto const store = [&]() {
        if (width < 4 && number >= (1ull << (8 * width)))
            return false;
        if (offset + width > buffer.size())
            return false;
        for (unsigned i = 0; i < width; ++i)
            buffer[offset + i] = static_cast<std::uint8_t>(number >> (8 * i));
        offset += width;
        return true;
    };
    for (char c : value) {
        if (c == 'B') {
            width = 1;
        } else if (c == 'S') {
            width = 2;
        } else if (c == 'L') {
            width = 4;
        } else if (c == 'X' || c == 'x') {
            base = 16;
        } else if (c == 'O' || c == 'o') {
            base = 8;
        } else if (c == ',') {
            if (!store())
                return false;
            number = 0;
            base = 10;
            width = 1;
        } else {
            unsigned digit = 0;
            if (!digitOf(c, base, digit))
                digit = 0;
            number = number * base + digit;
            if (number > 0xFFFFFFFFull)
                return false;
        }
    }
    return store();
}

AddResultE QfAddVariableValuePairToRule(QfRule& rule, unsigned caseType, std::string_view name, std::string_view value, unsigned sign,
                    std::vector<std::string> const& mountPoints)
{
    Variable const* variable = nullptr;
    for (Variable const& candidate : VARIABLES) {
        if (name == candidate.mszName) {
            variable = &candidate;
            break;
        }
    }
    if (variable == nullptr) {
        for (char const* ignored : IGNORED_VARIABLES) {
            if (name == ignored)
                return eAddIgnored;
        }
        QF_TRACE(QF_DEBUG, "Did not find Variable");
        return eAddFailed;
    }
    QfRuleList& list = rule.mtVariables[variable->meIndex];
    QfRuleListEntry entry;
    entry.muiSign = sign;
    switch (variable->meKind) {
    case eValueNamedNumber: {
        for (NamedValue const* known = variable->mpoNames; known->mszName != nullptr; ++known) {
            if (value == known->mszName) {
                entry.muiKind = eQfKindNumber;
                entry.moPayload = known->muiValue;
                list.push_back(std::move(entry));
                return eAddOk;
            }
        }
        if (variable->meIndex == eQfVarOperation) {
            for (char const* exchange : EXCHANGE_OPERATIONS) {
                if (value == exchange)
                    return eAddExchangeOperation;
            }
        }
        return eAddFailed;
    }
    case eValueNumber: {
        std::uint32_t number = 0;
        if (!QfParseNumber(value, number))
            return eAddFailed;
        entry.muiKind = eQfKindNumber;
        entry.moPayload = number;
        list.push_back(std::move(entry));
        return eAddOk;
    }
    case eValueString: {
        std::string text;
        QfStringPattern pattern;
        if (!QfGetRuleString(value, caseType, variable->meIndex, text) || !buildStringPattern(std::move(text), pattern))
            return eAddFailed;
        entry.muiKind = eQfKindString;
        entry.moPayload = std::move(pattern);
        list.push_back(std::move(entry));
        return eAddOk;
    }
    case eValueBuffer: {
        std::vector<std::uint8_t> buffer;
        bool const built = value.size() >= 2 && value.substr(0, 2) == "S-" ? sidBuffer(value, buffer)
                                                                            : packedBuffer(value, buffer);
        if (!built) {
            QF_TRACE(QF_DEBUG, "Failed to get SID");
            return eAddFailed;
        }
        entry.muiKind = eQfKindBuffer;
        entry.moPayload = std::move(buffer);
        list.push_back(std::move(entry));
        return eAddOk;
    }
    case eValuePath: {
        // "*/" stands for every volume's mount point.
        std::vector<std::string> values;
        if (value.size() >= 2 && value.substr(0, 2) == "*/") {
            for (std::string const& mountPoint : mountPoints)
                values.push_back((mountPoint == "/" ? std::string() : mountPoint) + std::string(value.substr(1)));
        } else {
            values.emplace_back(value);
        }
        for (std::string const& one : values) {
            std::string text;
            if (!QfGetRuleString(one, caseType, variable->meIndex, text))
                return eAddFailed;
            // "/data/" also stands for the directory "/data" itself; a
            // directory pattern ending in a star ("/a/*/") names no such
            // directory and gives only the one entry.
            std::vector<std::string> texts;
            if (text.size() > 1 && text.back() == '/') {
                std::string const directory = text.substr(0, text.size() - 1);
                std::size_t const separator = directory.find_last_of('/');
                if (directory.find('*', separator == std::string::npos ? 0 : separator) == std::string::npos)
                    texts.push_back(directory);
            }
            texts.push_back(text);
            for (std::string& each : texts) {
                QfPathPattern pattern;
                if (!buildPathPattern(std::move(each), pattern))
                    return eAddFailed;
                QfRuleListEntry path;
                path.muiKind = eQfKindPath;
                path.muiSign = sign;
                path.moPayload = std::move(pattern);
                list.push_back(std::move(path));
            }
        }
        return eAddOk;
    }
    case eValueNone:
        return eAddFailed;
    }
    QF_TRACE(QF_DEBUG, "Got an unknown type");
    return eAddFailed;
}

// Keeps a finished rule unless its first action is log_nothing.
void QfRuleAddToList(std::unique_ptr<QfRule> rule, unsigned line, QfRuleList& list)
{
    QfRuleList const& actions = rule->mtVariables[eQfVarAction];
    if (!actions.empty() && std::get<std::uint32_t>(actions.front().moPayload) == eQfLogNothing) {
        QF_TRACE(QF_VERBOSE, "Warning: Rule has non-action on line %u", line);
        return;
    }
    QfRuleListEntry entry;
    entry.muiKind = eQfKindRule;
    entry.moPayload = std::move(rule);
    list.push_back(std::move(entry));
}

} // namespace

QfLine QfLineReader::next()
{
    QfLine line;
    if (mbEnd)
        return line;
    std::size_t end = 0;
    while (end < msText.size() && msText[end] != '\0' && msText[end] != '\r' && msText[end] != '\n')
        ++end;
    std::string_view const text = msText.substr(0, end);
    bool lineBreak = true;
    if (end == msText.size()) {
        lineBreak = false;
        mbEnd = true;
        msText = std::string_view();
    } else if (msText[end] == '\0') {
        // A NUL byte inside the text: nothing after it is read.
        mbEnd = true;
        msText = std::string_view();
        line.meKind = eQfLineMalformed;
        return line;
    } else if (msText[end] == '\r' && end + 1 < msText.size() && msText[end + 1] == '\n') {
        msText.remove_prefix(end + 2);
    } else {
        msText.remove_prefix(end + 1);
    }
    if (text.empty()) {
        line.meKind = lineBreak ? eQfLineComment : eQfLineEnd;
        return line;
    }
    char const first = text.front();
    if (first == '#') {
        line.meKind = eQfLineComment;
    } else if (first == '$') {
        line.meKind = eQfLineVersion;
        line.msText = text.substr(1);
    } else if (first == '[' && text.size() >= 2 && text.back() == ']') {
        line.meKind = eQfLineHeader;
        line.msText = text.substr(1, text.size() - 2);
    } else if (std::size_t const equals = text.find('='); equals != std::string_view::npos) {
        line.meKind = eQfLineValue;
        std::size_t nameStart = 0;
        if (first == '+' || first == '-') {
            line.muiSign = first == '+' ? 1 : 0;
            nameStart = 1;
        }
        line.msName = text.substr(nameStart, equals - nameStart);
        line.msValue = text.substr(equals + 1);
    } else {
        line.meKind = lineBreak ? eQfLineMalformed : eQfLineEnd;
    }
    return line;
}

bool QfParseNumber(std::string_view text, std::uint32_t& value)
{
    std::size_t position = 0;
    while (position < text.size() && text[position] == '0')
        ++position;
    unsigned base = 10;
    if (position > 0 && position < text.size() && (text[position] == 'x' || text[position] == 'X')) {
        base = 16;
        ++position;
    }
    std::uint64_t number = 0;
    for (; position < text.size(); ++position) {
        unsigned digit = 0;
        if (!digitOf(text[position], base, digit))
            return false;
        number = number * base + digit;
        if (number > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

bool QfRuleInterpret(std::string_view text, unsigned caseType, std::vector<std::string> const& mountPoints,
                     QfRuleList& list, std::uint32_t& version)
{
    list.clear();
    version = 0;
    QfLineReader reader(text);
    unsigned line = 0;
    unsigned rules = 0;
    std::unique_ptr<QfRule> current;
    bool exchangeRule = false;
    bool skipping = true;  // before the first header, or after a rule that could not be made
    auto const finishRule = [&]() {
        if (current == nullptr)
            return;
        if (exchangeRule)
            QF_TRACE(QF_NORMAL, "Rule %u is for the Exchange filter only, dropped", current->muiNumber);
        else
            QfRuleAddToList(std::move(current), line, list);
        current.reset();
    };
    for (;;) {
        QfLine const next = reader.next();
        ++line;
        switch (next.meKind) {
        case eQfLineComment:
            QF_TRACE(QF_VERBOSE, "Got a comment on line %u", line);
            continue;
        case eQfLineVersion: {
            std::uint32_t number = 0;
            if (QfParseNumber(next.msText, number)) {
                QF_TRACE(QF_VERBOSE, "Got version %u on line %u", number, line);
                version = std::max(version, number);
            } else {
                QF_TRACE(QF_DEBUG, "Got bad version string on line %u", line);
            }
            continue;
        }
        case eQfLineHeader: {
            finishRule();
            std::uint32_t number = 0;
            if (!QfParseNumber(next.msText, number)) {
                QF_TRACE(QF_DEBUG, "Error on line %u", line);
                break;
            }
            ++rules;
            current.reset(new (std::nothrow) QfRule);
            exchangeRule = false;
            skipping = current == nullptr;
            if (current == nullptr)
                QfAllocationFailed();
            else
                current->muiNumber = number;
            continue;
        }
        case eQfLineValue: {
            if (skipping)
                continue;
            bool const firstOperation = current->mtVariables[eQfVarOperation].empty() && !exchangeRule;
            AddResultE const added = QfAddVariableValuePairToRule(*current, caseType, next.msName, next.msValue, next.muiSign, mountPoints);
            if (added == eAddOk)
                continue;
            if (added == eAddIgnored || added == eAddExchangeOperation) {
                QF_TRACE(QF_NORMAL, "Ignored the user-side word '%.*s=%.*s' on line %u",
                         static_cast<int>(std::min<std::size_t>(next.msName.size(), 32)), next.msName.data(),
                         static_cast<int>(std::min<std::size_t>(next.msValue.size(), 32)), next.msValue.data(), line);
                if (added == eAddExchangeOperation && firstOperation)
                    exchangeRule = true;
                continue;
            }
            QF_TRACE(QF_DEBUG, "Error on line %u", line);
            break;
        }
        case eQfLineMalformed:
            break;
        case eQfLineEnd:
            QF_TRACE(QF_VERBOSE, "End of file");
            finishRule();
            QF_TRACE(QF_NORMAL, "Processed %u rules successfully. Rules version %u", rules, version);
            return true;
        }
        // A fatal error.
        QF_TRACE(QF_DEBUG, "Error on line %u of cfg file", line);
        list.clear();
        return false;
    }
}

QfStatus QFilterRulesSetup(std::string const& path, bool wait)
{
    QfFile file;
    QfStatus status = QFilterFileOpen(path, eQfOpenRead, 0, file);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to open rules file '%s': 0x%x", path.c_str(), status);
        std::uint32_t const previous = QfRulesSetInstall(nullptr);
        QfLogRulesChanged(previous, 0, wait);
        return STATUS_SUCCESS;
    }
    std::uint64_t size = 0;
    status = QFilterFileQuerySize(file, size);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to obtain std file info for rules file: 0x%x", status);
    } else if (size > QF_MAXIMUM_RULES_FILE) {
        QF_TRACE(QF_NORMAL, "Rules file exceeds %d Kbyte limit", static_cast<int>(QF_MAXIMUM_RULES_FILE / 1024));
        status = STATUS_FILE_TOO_LARGE;
    } else {
        std::string text(static_cast<std::size_t>(size), '\0');
        std::size_t read = 0;
        if (size != 0)
            status = QFilterFileRead(file, text.data(), 0, text.size(), read);
        text.resize(read);
        if (!QfSuccess(status)) {
            QF_TRACE(QF_NORMAL, "Failed to read rules: 0x%x", status);
        } else {
            std::shared_ptr<QfRuleSet> set(new (std::nothrow) QfRuleSet);
            std::vector<std::string> const mountPoints = QfAttachedMountPoints();
            std::uint32_t version = 0;
            std::uint32_t ignored = 0;
            if (set == nullptr) {
                QfAllocationFailed();
                QF_TRACE(QF_NORMAL, "Failed to allocate memory for rules set");
            } else if (!QfRuleInterpret(text, eQfCaseSensitive, mountPoints, set->mtCaseSensitive, version)) {
                // The set in force stays; the caller hears that the file was
                // refused.
                QF_TRACE(QF_NORMAL, "Failed to generate case sensitive rules");
                status = STATUS_DATA_ERROR;
            } else if (!QfRuleInterpret(text, eQfCaseInsensitive, mountPoints, set->mtCaseInsensitive, ignored)) {
                QF_TRACE(QF_NORMAL, "Failed to generate case insensitve rules");
                status = STATUS_DATA_ERROR;
            } else {
                set->muiVersion = version;
                std::uint32_t const previous = QfRulesSetInstall(set);
                QfLogRulesChanged(previous, version, wait);
            }
        }
    }
    QFilterFileClose(file);
    return status;
}

std::uint32_t QfRulesSetInstall(std::shared_ptr<QfRuleSet> set)
{
    if (set != nullptr) {
        set->muiOperationMask = 0;
        set->mtGates.clear();
        for (QfRuleList const* list : {&set->mtCaseSensitive, &set->mtCaseInsensitive}) {
            for (QfRuleListEntry const& entry : *list) {
                auto const* rule = std::get_if<std::unique_ptr<QfRule>>(&entry.moPayload);
                if (rule != nullptr && *rule != nullptr && (*rule)->muiNumber == 0)
                    set->mtGates.push_back(rule->get());
            }
        }
        for (QfRuleListEntry const& entry : set->mtCaseSensitive) {
            auto const* rule = std::get_if<std::unique_ptr<QfRule>>(&entry.moPayload);
            if (rule == nullptr || *rule == nullptr)
                continue;
            QfRuleList const& operations = (*rule)->mtVariables[eQfVarOperation];
            std::uint32_t const operation =
                operations.empty() ? 0 : std::get<std::uint32_t>(operations.front().moPayload);
            if (operation < 32)
                set->muiOperationMask |= 1u << operation;
        }
    }
    std::uint32_t const watches = set != nullptr ? set->muiOperationMask : 0;
    std::shared_ptr<QfRuleSet> old;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moRuleSetLock);
        old = std::move(gQfDriverGlobals.mpoRuleSet);
        gQfDriverGlobals.mpoRuleSet = std::move(set);
        gQfDriverGlobals.muiRulesVersion = gQfDriverGlobals.mpoRuleSet ? gQfDriverGlobals.mpoRuleSet->muiVersion : 0;
        gQfDriverGlobals.muiRulesLoaded = gQfDriverGlobals.mpoRuleSet ? 1 : 0;
    }
    // The kernel keeps attributes it was given while no rule watched them:
    // a set that starts watching must see the next attribute read of every
    // file.
    std::uint32_t const watched = old != nullptr ? old->muiOperationMask : 0;
    if ((watches & ~watched & (1u << eQfOpGetattr)) != 0)
        QfDropCachedAttributes();
    // A retired set is freed by its last holder, outside the lock.
    return old ? old->muiVersion : 0;
}

std::shared_ptr<QfRuleSet const> QfRulesSetAcquire()
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moRuleSetLock);
    return gQfDriverGlobals.mpoRuleSet;
}

void QfRulesSetRelease(std::shared_ptr<QfRuleSet const>& set)
{
    set.reset();
}
