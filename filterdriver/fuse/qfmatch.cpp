#include "filterdriver/fuse/qfmatch.h"

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfnames.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr std::uint32_t BYPASS_NO_MATCHING = 0x04;
constexpr std::uint32_t MODE_WITHOUT_VALUE = eQfAsync;

struct MatchArguments {
    std::string_view msDirectory;
    std::string_view msName;
    unsigned muiFsType;
    QfSidBuffer const& mtUserSids;
    QfSidBuffer const& mtGroupSids;
    std::string_view msProcessName;
    QfFilePropertiesRecord* mpoProperties;
    std::uint32_t muiOperation;
};

std::string_view textOf(std::string const& whole, QfTextPart const& part)
{
    return std::string_view(whole).substr(part.muiOffset, part.muiLength);
}

// The first value of a number list, when it has one.
bool firstNumber(QfRuleList const& list, std::uint32_t& value)
{
    if (list.empty() || list.front().muiKind != eQfKindNumber)
        return false;
    value = std::get<std::uint32_t>(list.front().moPayload);
    return true;
}

char const* wrongKindText(unsigned kind)
{
    switch (kind) {
    case eQfKindString:
        return "Failed to get a string from the list";
    case eQfKindPath:
        return "Failed to get a path from the list";
    case eQfKindBuffer:
        return "Failed to get a buffer from the list";
    default:
        return "Failed to get a value from the list";
    }
}

// The include/exclude walk over one variable's entries of kind: the first
// entry of that kind starts the state (an include: not matched; an
// exclude: matched); then an equal include makes it matched, an equal
// exclude not matched.
template <typename Compare>
bool includeExcludeWalk(QfRuleList const& list, unsigned kind, Compare const& compare)
{
    bool const textual = kind == eQfKindString || kind == eQfKindPath;
    if (list.empty()) {
        if (textual)
            QF_TRACE(QF_VERBOSE, "Process list empty");
        return true;
    }
    bool started = false;
    bool matched = true;
    for (QfRuleListEntry const& entry : list) {
        if (entry.muiKind != kind) {
            QF_TRACE(QF_VERBOSE, "%s", wrongKindText(kind));
            continue;
        }
        bool const include = entry.muiSign != 0;
        if (!started) {
            started = true;
            matched = !include;
        }
        if (matched != include) {
            if (compare(entry))
                matched = include;
        } else {
            QF_TRACE(QF_VERBOSE, "Ignore include or exclude");
        }
        if (textual)
            QF_TRACE(QF_VERBOSE, "Current filter flag = %d", matched ? 1 : 0);
    }
    return matched;
}

bool stringEqual(QfStringPattern const& pattern, std::string_view name)
{
    switch (pattern.muiForm) {
    case eQfPatternExact:
        return name == pattern.msText;
    case eQfPatternWildcard:
        break;
    default:
        return false;
    }
    std::string_view const prefix = textOf(pattern.msText, pattern.moPrefix);
    std::string_view const middle = textOf(pattern.msText, pattern.moMiddle);
    std::string_view const suffix = textOf(pattern.msText, pattern.moSuffix);
    std::string_view rest = name;
    if (!prefix.empty()) {
        if (rest.size() < prefix.size() || rest.substr(0, prefix.size()) != prefix)
            return false;
        rest.remove_prefix(prefix.size());
    }
    if (rest.size() < suffix.size() || rest.substr(rest.size() - suffix.size()) != suffix)
        return false;
    rest.remove_suffix(suffix.size());
    if (middle.empty())
        return true;
    if (rest.size() < middle.size())
        return false;
    std::size_t const lastDot = rest.rfind('.');
    if (lastDot == std::string_view::npos || pattern.miDotPosition < 0 ||
        static_cast<std::size_t>(pattern.miDotPosition) > lastDot)
        return false;
    rest.remove_prefix(lastDot - static_cast<std::size_t>(pattern.miDotPosition));
    if (rest.size() < middle.size())
        return false;
    return rest.substr(0, middle.size()) == middle;
}

bool MatchPath(QfPathPattern const& pattern, std::string_view directory, std::string_view name)
{
    if ((pattern.muiFlags & eQfPathHasSegments) != 0) {
        std::string_view work = directory;
        for (unsigned i = 0; i < pattern.muiSegmentCount; ++i) {
            std::string_view const segment = textOf(pattern.msText, pattern.mtSegments[i].moText);
            if (!segment.empty()) {
                if (work.size() < segment.size() || work.substr(0, segment.size()) != segment)
                    return false;
                work.remove_prefix(segment.size());
            } else {
                if (work.empty())
                    return false;
                work.remove_prefix(1);
            }
            if (i + 1 < pattern.muiSegmentCount) {
                std::size_t position = work.find('/');
                if (position == std::string_view::npos)
                    return false;
                int const lead = pattern.mtSegments[i + 1].miLead;
                if (lead > 0)
                    position = static_cast<std::size_t>(lead) > position ? 0 : position - static_cast<std::size_t>(lead);
                work.remove_prefix(position);
            }
        }
        if ((pattern.muiFlags & eQfPathOpenEnded) == 0 && !work.empty())
            return false;
    }
    if ((pattern.muiFlags & eQfPathHasLastPart) != 0) {
        std::string_view const last = textOf(pattern.msText, pattern.moLastPart);
        QF_TRACE(QF_VERBOSE, "Compare '%.*s' with '%.*s'", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(last.size()), last.data());
        if (name != last)
            return false;
        QF_TRACE(QF_VERBOSE, "Matched '%.*s' with '%.*s'", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(last.size()), last.data());
    }
    return true;
}

bool stringListHolds(QfRuleList const& list, std::string_view name)
{
    return includeExcludeWalk(list, eQfKindString, [name](QfRuleListEntry const& entry) {
        return stringEqual(std::get<QfStringPattern>(entry.moPayload), name);
    });
}

bool pathListHolds(QfRuleList const& list, std::string_view directory, std::string_view name)
{
    return includeExcludeWalk(list, eQfKindPath, [directory, name](QfRuleListEntry const& entry) {
        return MatchPath(std::get<QfPathPattern>(entry.moPayload), directory, name);
    });
}

bool bufferEqual(QfRuleListEntry const& entry, std::uint8_t const* bytes, std::size_t length)
{
    auto const& buffer = std::get<std::vector<std::uint8_t>>(entry.moPayload);
    return buffer.size() == length && std::equal(buffer.begin(), buffer.end(), bytes);
}

bool groupsHold(QfRuleList const& list, QfSidBuffer const& groups)
{
    return includeExcludeWalk(list, eQfKindBuffer, [&groups](QfRuleListEntry const& entry) {
        for (std::size_t at = 0; at < groups.size();) {
            std::size_t const length = QfSidLength(groups.data(), groups.size(), at);
            if (length == 0)
                break;
            if (bufferEqual(entry, groups.data() + at, length)) {
                QF_TRACE(QF_VERBOSE, "Matched group in buffer");
                return true;
            }
            at += length;
        }
        return false;
    });
}

bool timeHolds(QfRule const& rule, MatchArguments const& arguments)
{
    static QfRuleVariableE const ORDER[] = {eQfVarOlder, eQfVarNewer, eQfVarOutside, eQfVarInside};
    bool result = true;
    bool haveTime = false;
    std::int64_t modified = 0;
    std::int64_t now = 0;
    for (QfRuleVariableE variable : ORDER) {
        QfRuleList const& list = rule.mtVariables[variable];
        std::uint32_t value = 0;
        if (!firstNumber(list, value))
            continue;
        bool const include = list.front().muiSign != 0;
        if (!haveTime) {
            haveTime = true;
            now = static_cast<std::int64_t>(std::time(nullptr));
            modified = now;
            if (arguments.mpoProperties != nullptr &&
                QfFileProperties(*arguments.mpoProperties, arguments.mtUserSids,
                                 std::string(arguments.msDirectory) + std::string(arguments.msName), true, false,
                                 false) &&
                (arguments.mpoProperties->muiFlags & eQfPropertiesTimeUnknown) == 0)
                modified = arguments.mpoProperties->muiModificationTime;
        }
        std::int64_t const v = value;
        bool holds = true;
        switch (variable) {
        case eQfVarOlder:
            holds = include ? modified <= v : modified > v;
            break;
        case eQfVarNewer:
            holds = include ? modified > v : modified <= v;
            break;
        case eQfVarOutside:
            holds = include ? now - modified >= v : now - modified < v;
            break;
        default:
            holds = include ? now - modified < v : now - modified >= v;
            break;
        }
        result = holds;
    }
    return result;
}

bool sizeHolds(QfRuleList const& list, MatchArguments const& arguments)
{
    if (list.empty())
        return true;
    QfFilePropertiesRecord* const properties = arguments.mpoProperties;
    if (properties == nullptr ||
        !QfFileProperties(*properties, arguments.mtUserSids,
                          std::string(arguments.msDirectory) + std::string(arguments.msName), false, false, true) ||
        (properties->muiFlags & eQfPropertiesSizeUnknown) != 0)
        return true;
    std::uint64_t const mebibytes = properties->muiSize >> 20;
    return includeExcludeWalk(list, eQfKindNumber, [mebibytes](QfRuleListEntry const& entry) {
        std::uint32_t const value = std::get<std::uint32_t>(entry.moPayload);
        if (value < mebibytes)
            return false;
        QF_TRACE(QF_VERBOSE, "Matched %u with %llu", value, static_cast<unsigned long long>(mebibytes));
        return true;
    });
}

bool ownerHolds(QfRuleList const& list, MatchArguments const& arguments)
{
    if (list.empty())
        return true;
    QfSidBuffer const* owner = nullptr;
    if (arguments.muiOperation == eQfOpCreate) {
        owner = &arguments.mtUserSids;
    } else if (arguments.mpoProperties != nullptr &&
               QfFileProperties(*arguments.mpoProperties, arguments.mtUserSids,
                                std::string(arguments.msDirectory) + std::string(arguments.msName), false, true,
                                false) &&
               (arguments.mpoProperties->muiFlags & eQfPropertiesOwnerUnknown) == 0) {
        owner = &arguments.mpoProperties->mtOwner;
    }
    if (owner == nullptr || owner->empty()) {
        QF_TRACE(QF_VERBOSE, "Failed to get owner for %.*s%.*s", static_cast<int>(arguments.msDirectory.size()),
                 arguments.msDirectory.data(), static_cast<int>(arguments.msName.size()), arguments.msName.data());
        return true;
    }
    return includeExcludeWalk(list, eQfKindBuffer, [owner](QfRuleListEntry const& entry) {
        if (!bufferEqual(entry, owner->data(), owner->size()))
            return false;
        QF_TRACE(QF_VERBOSE, "Matched user buffer");
        return true;
    });
}

// Every test of one rule other than its operation, in order.
bool ruleHolds(QfRule const& rule, MatchArguments const& arguments)
{
    auto const& variables = rule.mtVariables;
    unsigned const fsType = arguments.muiFsType;
    if (!includeExcludeWalk(variables[eQfVarFstype], eQfKindNumber, [fsType](QfRuleListEntry const& entry) {
            return std::get<std::uint32_t>(entry.moPayload) == fsType;
        }))
        return false;
    if (!stringListHolds(variables[eQfVarProcess], arguments.msProcessName))
        return false;
    if (!stringListHolds(variables[eQfVarFilename], arguments.msName))
        return false;
    if (!pathListHolds(variables[eQfVarPath], arguments.msDirectory, arguments.msName))
        return false;
    QfSidBuffer const& user = arguments.mtUserSids;
    if (!includeExcludeWalk(variables[eQfVarUid], eQfKindBuffer, [&user](QfRuleListEntry const& entry) {
            if (!bufferEqual(entry, user.data(), user.size()))
                return false;
            QF_TRACE(QF_VERBOSE, "Matched user buffer");
            return true;
        }))
        return false;
    if (!groupsHold(variables[eQfVarGuid], arguments.mtGroupSids))
        return false;
    if (!ownerHolds(variables[eQfVarOwner], arguments))
        return false;
    if (!timeHolds(rule, arguments))
        return false;
    return sizeHolds(variables[eQfVarSize], arguments);
}

} // namespace

bool QfRuleZeroNamesProcess(QfRuleSet const& set, std::string_view name)
{
    if (name.empty())
        return false;
    for (QfRule const* gate : set.mtGates) {
        for (QfRuleListEntry const& value : gate->mtVariables[eQfVarProcess]) {
            auto const* pattern = std::get_if<QfStringPattern>(&value.moPayload);
            if (pattern != nullptr && stringEqual(*pattern, name))
                return true;
        }
    }
    return false;
}

std::uint32_t FindMatchingRules(QfRuleList const& rules, QfRuleDescriptor* descriptors, std::uint32_t capacity,
                                std::uint32_t& blockCount, std::uint32_t operation, std::string_view directory,
                                std::string_view name, unsigned fsType, QfSidBuffer const& userSids,
                                QfSidBuffer const& groupSids, std::string_view processName,
                                QfFilePropertiesRecord* properties)
{
    QF_TRACE(QF_VERBOSE, "IN: Match Rule");
    blockCount = 0;
    std::uint32_t count = 0;
    bool fullTraced = false;
    MatchArguments const arguments{directory, name, fsType, userSids, groupSids, processName, properties, operation};
    for (QfRuleListEntry const& entry : rules) {
        auto const* held = std::get_if<std::unique_ptr<QfRule>>(&entry.moPayload);
        if (held == nullptr || *held == nullptr)
            continue;
        QfRule const& rule = **held;
        QF_TRACE(QF_VERBOSE, "Got rule %u", rule.muiNumber);
        if (rule.muiNumber == 0) {
            if (stringListHolds(rule.mtVariables[eQfVarProcess], processName) &&
                pathListHolds(rule.mtVariables[eQfVarPath], directory, name))
                continue;
            QF_TRACE(QF_VERBOSE, "Matched rule 0 - abort matching");
            blockCount = 0;
            return 0;
        }
        std::uint32_t ruleOperation = 0;
        firstNumber(rule.mtVariables[eQfVarOperation], ruleOperation);
        if (operation != eQfOpAny) {
            if (ruleOperation != operation) {
                QF_TRACE(QF_VERBOSE, "Operation %d does not match %u", static_cast<int>(operation), rule.muiNumber);
                continue;
            }
            QF_TRACE(QF_VERBOSE, "Matched operation");
        }
        if (!ruleHolds(rule, arguments))
            continue;
        QF_TRACE(QF_VERBOSE, "Rule %u Matches: op=%u, path=%.*s%.*s, proc=%.*s", rule.muiNumber, ruleOperation,
                 static_cast<int>(directory.size()), directory.data(), static_cast<int>(name.size()), name.data(),
                 static_cast<int>(processName.size()), processName.data());
        std::uint32_t action = eQfLogNothing;
        firstNumber(rule.mtVariables[eQfVarAction], action);
        std::uint32_t mode = MODE_WITHOUT_VALUE;
        firstNumber(rule.mtVariables[eQfVarMode], mode);
        if (action == eQfBlockOperation)
            ++blockCount;
        if (count < capacity) {
            QfRuleDescriptor& descriptor = descriptors[count];
            descriptor.muiRule = rule.muiNumber;
            descriptor.muiBits = (descriptor.muiBits & ~0x3FFu) | (mode & 0x3) | (action & 0x7) << 2 |
                                 (ruleOperation & 0x1F) << 5;
        } else if (count == capacity && capacity != 0 && !fullTraced) {
            fullTraced = true;
            QF_TRACE(QF_NORMAL, "Hit max number of matched rules");
        }
        ++count;
    }
    return count;
}

std::uint32_t QfMatchRules(QfRuleSet const* set, bool caseSensitive, QfRuleDescriptor* descriptors,
                           std::uint32_t capacity, std::uint32_t& blockCount, std::uint32_t operation,
                           std::string_view directory, std::string_view name, unsigned fsType,
                           QfSidBuffer const& userSids, QfSidBuffer const& groupSids, std::string_view processName,
                           QfFilePropertiesRecord* properties)
{
    blockCount = 0;
    if (set == nullptr || (gQfBypassMask.load() & BYPASS_NO_MATCHING) != 0)
        return 0;
    return FindMatchingRules(caseSensitive ? set->mtCaseSensitive : set->mtCaseInsensitive, descriptors, capacity,
                             blockCount, operation, directory, name, fsType, userSids, groupSids, processName,
                             properties);
}

QfStatus QfGetRulesForPath(QfStreamHandleContext& context, QfRuleSet const* set, QfParsedName const& name,
                           unsigned fsType, QfSidBuffer const& userSids, QfSidBuffer const& groupSids,
                           std::string_view processName)
{
    if (set == nullptr) {
        std::lock_guard<std::mutex> lock(context.moNameLock);
        context.mpoRules.reset();
        return STATUS_SUCCESS;
    }
    std::shared_ptr<QfCachedRules> rules(new (std::nothrow) QfCachedRules);
    if (rules == nullptr) {
        QfAllocationFailed();
        QF_TRACE(QF_NORMAL, "Failed to allocate memory for rules");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rules->muiVersion = set->muiVersion;
    std::string_view const directory = name.directory();
    std::string_view const finalComponent = name.finalComponent();
    {
        std::lock_guard<std::mutex> lock(context.moPropertiesLock);
        QfFilePropertiesRecord& properties = context.moProperties;
        properties.mpoInstance = context.mpoInstance;
        properties.muiCreateOptions = context.muiCreateOptions & ~QF_FILE_DELETE_ON_CLOSE;
        // No more rules can match than the list holds: one pass into room
        // for them all, kept per thread.
        thread_local std::vector<QfRuleDescriptor> scratch;
        QfRuleList const& list = name.mbCaseSensitive ? set->mtCaseSensitive : set->mtCaseInsensitive;
        std::uint32_t blocks = 0;
        try {
            std::uint32_t const capacity = static_cast<std::uint32_t>(list.size());
            scratch.resize(capacity);
            std::uint32_t const count =
                QfMatchRules(set, name.mbCaseSensitive, scratch.data(), capacity, blocks, eQfOpAny, directory,
                             finalComponent, fsType, userSids, groupSids, processName, &properties);
            rules->mtDescriptors.assign(scratch.begin(), scratch.begin() + std::min(count, capacity));
        } catch (std::bad_alloc const&) {
            QfAllocationFailed();
            QF_TRACE(QF_NORMAL, "Failed to allocate memory for rules");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Grouped by operation, each group where the scan found its members.
    std::vector<QfRuleDescriptor>& descriptors = rules->mtDescriptors;
    std::size_t const n = descriptors.size();
    std::size_t placed = 0;
    for (unsigned k = 0; k < QF_OPERATION_GROUPS; ++k) {
        std::size_t const start = placed;
        bool blocks = false;
        for (std::size_t i = placed; i < n; ++i) {
            if (descriptors[i].operation() != k)
                continue;
            std::swap(descriptors[placed], descriptors[i]);
            blocks = blocks || descriptors[placed].action() == eQfBlockOperation;
            ++placed;
        }
        if (placed > start) {
            rules->muiOperationMask |= 1u << k;
            if (blocks)
                rules->muiBlockMask |= 1u << k;
        }
        rules->mtGroupEnds[k] = static_cast<std::uint16_t>(placed);
    }
    std::lock_guard<std::mutex> lock(context.moNameLock);
    context.mpoRules = std::move(rules);
    return STATUS_SUCCESS;
}

bool QfCheckRulesInStreamContext(QfStreamHandleContext& context, QfRuleSet const* set)
{
    if (!context.isFull())
        return false;
    if (set == nullptr) {
        // Without a set nothing matches: what the last one matched goes.
        std::lock_guard<std::mutex> lock(context.moNameLock);
        bool const had = context.mpoRules != nullptr;
        context.mpoRules.reset();
        return had;
    }
    std::shared_ptr<QfCachedRules const> const current = context.rules();
    if (current != nullptr && current->muiVersion == set->muiVersion)
        return false;
    std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(context);
    QfStatus const status =
        name == nullptr ? STATUS_OBJECT_NAME_INVALID
                        : QfGetRulesForPath(context, set, *name, context.muiFsType, context.mtUserSids,
                                            context.mtGroupSids, context.msProcessName);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to re-calculate rules for '%s'", name != nullptr ? name->msFullName.c_str() : "");
        return false;
    }
    std::uint32_t const flags = context.muiFlags.load();
    if ((flags & eQfContextOpenLogged) != 0 && (flags & eQfContextCloseLogged) == 0)
        context.setFlags(eQfContextRulesChanged);
    return true;
}

bool QfRulesForOperation(QfOperationRules& rules, QfStreamHandleContext const& context, std::uint32_t operation)
{
    rules = QfOperationRules();
    if (operation >= QF_OPERATION_GROUPS)
        return false;
    std::shared_ptr<QfCachedRules const> cached = context.rules();
    if (cached == nullptr || (cached->muiOperationMask & (1u << operation)) == 0)
        return false;
    std::uint16_t const begin = operation == 0 ? 0 : cached->mtGroupEnds[operation - 1];
    std::uint16_t const end = cached->mtGroupEnds[operation];
    rules.mpoFirst = cached->mtDescriptors.data() + begin;
    rules.muiCount = static_cast<std::uint32_t>(end - begin);
    bool const blocked = (cached->muiBlockMask & (1u << operation)) != 0;
    rules.mpoRules = std::move(cached);
    return blocked;
}

std::uint32_t QfMergeAction(std::uint32_t current, std::uint32_t next)
{
    switch (current) {
    case eQfLogAccess:
        return next;
    case eQfLogChanged:
        return next == eQfLogAccess || next == eQfLogStats ? eQfLogChanged : next;
    case eQfLogChangedAndLocation:
        return next == eQfLogAccess || next == eQfLogStats || next == eQfLogChanged ? eQfLogChangedAndLocation : next;
    case eQfLogChangedAndData:
        return next == eQfLogAccess || next == eQfLogStats || next == eQfLogChanged || next == eQfLogChangedAndLocation
                   ? eQfLogChangedAndData
                   : next;
    case eQfLogStats:
        return next == eQfLogAccess ? eQfLogStats : next;
    case eQfBlockOperation:
        return eQfBlockOperation;
    default:
        return next;
    }
}

std::uint32_t QfCollectRules(QfRuleDescriptor* collected, std::uint32_t count, QfRuleDescriptor const* descriptors,
                             std::uint32_t descriptorCount, bool blocking)
{
    for (std::uint32_t i = 0; i < descriptorCount && count < QF_MAXIMUM_OPERATION_RULES; ++i) {
        QfRuleDescriptor const& descriptor = descriptors[i];
        if ((descriptor.action() == eQfBlockOperation) != blocking)
            continue;
        bool const known = std::any_of(collected, collected + count, [&descriptor](QfRuleDescriptor const& held) {
            return held.muiRule == descriptor.muiRule;
        });
        if (!known)
            collected[count++] = descriptor;
    }
    return count;
}

bool QfFileProperties(QfFilePropertiesRecord& properties, QfSidBuffer const& creator, std::string_view fullName,
                      bool wantTime, bool wantOwner, bool wantSize)
{
    std::uint32_t& flags = properties.muiFlags;
    if ((flags & eQfPropertiesFilled) == 0) {
        if ((flags & eQfPropertiesMayOpen) == 0) {
            flags |= eQfPropertiesFilled | eQfPropertiesTimeUnknown | eQfPropertiesOwnerUnknown | eQfPropertiesSizeUnknown;
        } else {
            QF_TRACE(QF_VERBOSE, "QfFileProperties(0x%x,%.*s) - init", flags, static_cast<int>(fullName.size()),
                     fullName.data());
            flags |= eQfPropertiesFilled;
            struct stat status {};
            bool const self = properties.msEntry.empty();
            int const result =
                properties.miDirectoryFd < 0
                    ? -1
                    : fstatat(properties.miDirectoryFd, self ? "" : properties.msEntry.c_str(), &status,
                              AT_SYMLINK_NOFOLLOW | (self ? AT_EMPTY_PATH : 0));
            int const error = properties.miDirectoryFd < 0 ? EBADF : errno;
            bool isNew = false;
            if (properties.miDirectoryFd < 0) {
                QF_TRACE(QF_VERBOSE, "ERROR: Null instance getting times/owner for %.*s",
                         static_cast<int>(fullName.size()), fullName.data());
                flags |= eQfPropertiesTimeUnknown | eQfPropertiesOwnerUnknown | eQfPropertiesSizeUnknown;
            } else if (result != 0 && error == ENOENT) {
                isNew = true;
                flags |= eQfPropertiesTimeUnknown;
                properties.mtOwner = creator;
                if (properties.mtOwner.empty())
                    flags |= eQfPropertiesOwnerUnknown;
            } else if (result != 0) {
                QF_TRACE(QF_NORMAL, "QfFileDetails(%.*s) failed to open file. 0x%x", static_cast<int>(fullName.size()),
                         fullName.data(), QfStatusFromErrno(error));
                flags |= eQfPropertiesTimeUnknown | eQfPropertiesOwnerUnknown;
                if (error == ENOTDIR || error == ENAMETOOLONG || error == EINVAL)
                    flags |= eQfPropertiesNameInvalid;
                properties.muiSize = 0;
            } else {
                std::int64_t modified = status.st_mtim.tv_sec;
                if (!gQfDriverGlobals.mbFileTimeFromModifyOnly && status.st_ctim.tv_sec < modified)
                    modified = status.st_ctim.tv_sec;
                properties.muiModificationTime = modified < 0 ? 0 : static_cast<std::uint32_t>(modified);
                properties.mtOwner = QfUserSid(status.st_uid);
                properties.muiSize = static_cast<std::uint64_t>(status.st_size);
            }
            if (gQfTraceThreshold.load() <= QF_INFORM && (result == 0 || isNew)) {
                std::string const owner = QfSidText(properties.mtOwner.data(), properties.mtOwner.size());
                int const length = static_cast<int>(fullName.size());
                if (owner.empty())
                    QF_TRACE(QF_INFORM, isNew ? "QfFilePropertieso::NEW %.*s NO OWNER!" : "QfFilePropertieso:: %.*s NO OWNER!",
                             length, fullName.data());
                else
                    QF_TRACE(QF_INFORM, isNew ? "QfFilePropertieso::NEW %.*s Owner %s" : "QfFilePropertieso:: %.*s Owner %s",
                             length, fullName.data(), owner.c_str());
            }
        }
    }
    bool known = false;
    if (wantTime && (flags & eQfPropertiesTimeUnknown) == 0)
        known = true;
    if (wantOwner && (flags & eQfPropertiesOwnerUnknown) == 0)
        known = true;
    if (wantSize && (flags & eQfPropertiesSizeUnknown) == 0)
        known = true;
    return known;
}
