#ifndef FILTERDRIVER_FUSE_QFMATCH_H
#define FILTERDRIVER_FUSE_QFMATCH_H

#include "filterdriver/fuse/qfidentity.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfstatus.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct QfParsedName;
struct QfStreamHandleContext;
struct QfVolumeContext;

// Matching of files against the rules: which rules of the current set apply
// to a file, an originator and an operation, each reduced to a matched-rule
// descriptor. A context computes the matches for every operation once, at
// its creation, and keeps them grouped by operation; operations then look
// their group up.

// The operation codes of the rules.
enum QfOperationE : std::uint32_t {
    eQfOpOpen = 0,
    eQfOpClose = 1,
    eQfOpRead = 2,
    eQfOpWrite = 3,
    eQfOpWritePath = 4,
    eQfOpRename = 5,
    eQfOpCreate = 6,
    eQfOpSymlink = 7,
    eQfOpLink = 8,
    eQfOpUnlink = 9,
    eQfOpMkdir = 10,
    eQfOpRmdir = 11,
    eQfOpMknod = 12,
    eQfOpTruncate = 13,
    eQfOpGetattr = 14,
    eQfOpSetattr = 15,
    eQfOpGetea = 16,
    eQfOpSetea = 17,
    eQfOpRemoveea = 18,
    eQfOpGetquota = 19,
    eQfOpSetquota = 20,
    eQfOpGetsecurity = 21,
    eQfOpSetsecurity = 22,
    eQfOpGetvolumeinfo = 23,
    eQfOpSetvolumeinfo = 24,
    eQfOpGetfsctl = 25,
    eQfOpSetfsctl = 26,
    eQfOpAny = 999  // as an argument: every operation; as a code: the operation is ignored
};

constexpr unsigned QF_OPERATION_GROUPS = 32;

// One matched rule: its number, and bits 0-1 the mode, 2-4 the action, 5-9
// the operation of the rule (bits 10-31 zero).
struct QfRuleDescriptor {
    std::uint32_t muiRule = 0;
    std::uint32_t muiBits = 0;

    unsigned mode() const { return muiBits & 0x3; }
    unsigned action() const { return (muiBits >> 2) & 0x7; }
    unsigned operation() const { return (muiBits >> 5) & 0x1F; }
    bool operator==(QfRuleDescriptor const& other) const = default;
};

// A context's matches, grouped by operation: those of operation k lie from
// mtGroupEnds[k-1] (0 for k = 0) up to mtGroupEnds[k]. Never changed once
// published; a recomputation publishes a new one.
struct QfCachedRules {
    std::uint32_t muiVersion = 0;        // of the rule set they were computed for
    std::uint32_t muiOperationMask = 0;  // bit k: a descriptor of operation k
    std::uint32_t muiBlockMask = 0;      // bit k: one of them blocks
    std::array<std::uint16_t, QF_OPERATION_GROUPS> mtGroupEnds{};
    std::vector<QfRuleDescriptor> mtDescriptors;
};

// Flags of a file-properties record.
enum QfPropertyFlagsE : std::uint32_t {
    eQfPropertiesFilled = 1,
    eQfPropertiesNameInvalid = 2,
    eQfPropertiesTimeUnknown = 4,  // or the file is new
    eQfPropertiesOwnerRefused = 8,
    eQfPropertiesOwnerUnknown = 16,
    eQfPropertiesSizeUnknown = 32,
    eQfPropertiesMayOpen = 64       // the backing file may be looked at to fill the record
};

// The owner, time and size of a file, fetched at most once, and only when a
// rule asks for them. While eQfPropertiesMayOpen is set the file is looked
// at through miDirectoryFd and msEntry (the object itself when the entry is
// empty); the handle is borrowed for that time only.
struct QfFilePropertiesRecord {
    std::uint32_t muiFlags = 0;
    std::uint32_t muiCreateOptions = 0;
    QfVolumeContext* mpoInstance = nullptr;
    int miDirectoryFd = -1;
    std::string msEntry;
    std::uint32_t muiModificationTime = 0;  // seconds since 1970
    QfSidBuffer mtOwner;
    std::uint64_t muiSize = 0;
};

// Whether rule 0 of the installed set, the gate that leaves the suite's own
// processes alone, has a process entry that compares equal to name: such a
// name is the suite's, and only a program the daemon vouches for as the
// suite's may bear it.
bool QfRuleZeroNamesProcess(QfRuleSet const& set, std::string_view name);

// Matches one rule list in file order: the number of rules that matched
// (it may exceed capacity; the first capacity are written to descriptors).
// operation eQfOpAny matches rules of every operation. directory is the
// file's name up to and including its last "/", name its last component;
// userSids is the originator's identifier, groupSids its groups'
// identifiers one after the other.
std::uint32_t FindMatchingRules(QfRuleList const& rules, QfRuleDescriptor* descriptors, std::uint32_t capacity,
                                std::uint32_t& blockCount, std::uint32_t operation, std::string_view directory,
                                std::string_view name, unsigned fsType, QfSidBuffer const& userSids,
                                QfSidBuffer const& groupSids, std::string_view processName,
                                QfFilePropertiesRecord* properties);

// FindMatchingRules over the set's list for the case of the operation;
// nothing matches without a set or while BypassMask bit 0x04 is set.
std::uint32_t QfMatchRules(QfRuleSet const* set, bool caseSensitive, QfRuleDescriptor* descriptors,
                           std::uint32_t capacity, std::uint32_t& blockCount, std::uint32_t operation,
                           std::string_view directory, std::string_view name, unsigned fsType,
                           QfSidBuffer const& userSids, QfSidBuffer const& groupSids, std::string_view processName,
                           QfFilePropertiesRecord* properties);

// Computes and publishes the context's matches for every operation.
QfStatus QfGetRulesForPath(QfStreamHandleContext& context, QfRuleSet const* set, QfParsedName const& name,
                           unsigned fsType, QfSidBuffer const& userSids, QfSidBuffer const& groupSids,
                           std::string_view processName);
// Recomputes the context's matches when the set is not the one they were
// computed for; true when it did.
bool QfCheckRulesInStreamContext(QfStreamHandleContext& context, QfRuleSet const* set);

// The descriptors of one operation among a context's matches.
struct QfOperationRules {
    std::shared_ptr<QfCachedRules const> mpoRules;  // keeps the descriptors alive
    QfRuleDescriptor const* mpoFirst = nullptr;
    std::uint32_t muiCount = 0;
};
// The context's rules for operation; true when one of them blocks it.
bool QfRulesForOperation(QfOperationRules& rules, QfStreamHandleContext const& context, std::uint32_t operation);

// The stronger of two actions (block_operation strongest, log_access
// weakest; log_nothing gives way to anything).
std::uint32_t QfMergeAction(std::uint32_t current, std::uint32_t next);

constexpr std::uint32_t QF_MAXIMUM_OPERATION_RULES = 10;

// Appends to collected (count of them valid, room for 10) each descriptor of
// one operation that blocks (blocking) or does not (otherwise) and whose rule
// is not yet there; returns the new count.
std::uint32_t QfCollectRules(QfRuleDescriptor* collected, std::uint32_t count, QfRuleDescriptor const* descriptors,
                             std::uint32_t descriptorCount, bool blocking);

// Fills a properties record as far as the flags allow (see
// QfFilePropertiesRecord); creator stands for the owner of a file that does not
// exist yet. True when one of the values asked for is known.
bool QfFileProperties(QfFilePropertiesRecord& properties, QfSidBuffer const& creator, std::string_view fullName,
                      bool wantTime, bool wantOwner, bool wantSize);

#endif
