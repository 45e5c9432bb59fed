#ifndef FILTERDRIVER_FUSE_QFOPBUFFER_H
#define FILTERDRIVER_FUSE_QFOPBUFFER_H

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdatablock.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfstatus.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The record builder that turns a captured operation into its capture
// record (one per kind of record).
enum QfRecordBuilderE : unsigned {
    eQfBuilderNone = 0,
    eQfBuilderCreate,             // QFilterLogCreateOperation
    eQfBuilderClose,              // QFilterLogCloseOperation
    eQfBuilderRead,               // QFilterLogReadRecord
    eQfBuilderQueryDirectory,     // QFilterLogQueryDirectoryOperation
    eQfBuilderWrite,              // QFilterLogWriteOperation
    eQfBuilderWritePath,          // QFilterLogWritePathOperation
    eQfBuilderRename,             // QFilterLogRenameOperation
    eQfBuilderLink,               // QFilterLogLinkOperation
    eQfBuilderSymlink,            // QFilterLogSymlinkOperation
    eQfBuilderUnlink,             // QFilterLogUnlinkOperation
    eQfBuilderTruncate,           // QFilterLogTruncateOperation
    eQfBuilderGetInfo,            // QFilterLogGetInfoOperation
    eQfBuilderSetBasicInfo,       // QFilterLogSetBasicInfoOperation
    eQfBuilderGetEa,              // QFilterLogGetEaOperation
    eQfBuilderSetEa,              // QFilterLogSetEaOperation
    eQfBuilderRemoveEa,           // QFilterLogSetEaOperation, removing
    eQfBuilderGetSecurity,        // QFilterLogGetSecurityOperation
    eQfBuilderSetSecurity,        // QFilterLogSetSecurityOperation
    eQfBuilderGetVolumeInfo,      // QFilterLogGetVolumeInfoOperation
    eQfBuilderGetFsctl,           // QFilterLogGetFsctlOperation
    eQfBuilderSetFsctl,           // QFilterLogSetFsctlOperation
    eQfBuilderResyncRequired,     // QFilterLogResyncRequired
    eQfBuilderReopen              // QFilterLogReopenOperation
};

// Whether a builder only reports what was read (directory queries of such
// operations are captured only for stronger actions).
bool QfIsQueryBuilder(QfRecordBuilderE builder);

// Flags of an operation buffer.
enum QfOpBufferFlagsE : std::uint32_t {
    eQfOpProcessedLater = 0x1,      // processed outside the request's thread: data must be copied
    eQfOpNameAffecting = 0x2,       // rename, delete, or making a file read-only
    eQfOpResolveNameLater = 0x4,    // write-path record
    eQfOpBlockedLogging = 0x8,      // only block rules count
    eQfOpWithoutContext = 0x8000
};

// One captured operation, from the pre-operation work that decided to
// capture it until it has been logged or dropped: what the later logging
// needs of the request, the rules that matched, the file's context (a
// reference, counted as one of the context's outstanding operations) and,
// later, its data. Owned by one thread at a time.
struct QfOperationBuffer {
    QfOperationBuffer() = default;
    QfOperationBuffer(QfOperationBuffer const&) = delete;
    QfOperationBuffer& operator=(QfOperationBuffer const&) = delete;

    QfRequestE meRequest = eQfRequestNone;  // the request's kind and change
    unsigned muiMinor = eQfChangeNone;
    int miRequestFlags = 0;
    std::uint32_t muiOperation = eQfOpAny;  // the driver's operation code
    std::int64_t miByteOffset = 0;          // writes
    std::uint64_t muiTime = 0;              // when the buffer was made, 100-ns units since 1601
    std::uint32_t muiRuleCount = 0;
    std::array<QfRuleDescriptor, QF_MAXIMUM_OPERATION_RULES> mtRules{};
    std::uint32_t muiTargetRuleCount = 0;   // rename, link: rules that match the target
    std::uint32_t muiRuleSetId = 0;
    QfContextPtr mpoContext;
    QfRecordBuilderE meBuilder = eQfBuilderNone;

    // The operation's data, set up once it has completed.
    QfDataBlock moOwnedCopy;  // the block that holds the request's bytes, when the operation has it
    std::uint8_t const* mpoData = nullptr;
    std::uint32_t muiDataLength = 0;
    bool mbNeedsCopy = false;
    QfStatus muiDataStatus = STATUS_DATA_ERROR;
    std::uint32_t muiDataKind = 0;

    std::uint32_t muiFlags = 0;
    std::unique_ptr<QfParsedName> mpoTargetName;  // rename, link: where to
    QfVolumeContext* mpoVolume = nullptr;
    std::vector<std::uint8_t> mtExtraData;         // data of an operation logged outside a request
    // Set while the last record of the operation is built: that record may
    // take the buffer's own copy of the data instead of copying it.
    bool mbLastRecord = false;
    // The open of a file being logged at its open, while its request runs
    // (-1 otherwise): the file's security is read through it.
    int miOpenedFd = -1;
};

using QfOperationBufferPtr = std::unique_ptr<QfOperationBuffer>;

// One list of matched rules handed to the allocation.
struct QfRuleListView {
    QfRuleDescriptor const* mpoFirst = nullptr;
    std::uint32_t muiCount = 0;
};

// A buffer for an operation of data (null for one logged outside a
// request) on context (may be null); lists holds one rule list, or two with
// the target's rules second. A directory query that only weak rules match
// gets none (unless forced). targetName is copied for a rename or link
// builder and taken over otherwise. Null when there is no buffer.
QfOperationBufferPtr QFilterDoAllocateOperationBuffer(QfCallbackData const* data, QfContextPtr const& context,
                                                      QfRecordBuilderE builder, std::uint32_t operation,
                                                      QfRuleListView const* lists, unsigned listCount, bool forced,
                                                      bool resolveLater, std::unique_ptr<QfParsedName>* targetName);

// How an operation's data are held: the request's own buffer.
constexpr std::uint32_t QF_DATA_SYSTEM_BUFFER = 2;

// Whether the buffer's rules ask for the operation's data (the strongest
// of their actions is log_changed_and_data).
bool QfBufferWantsData(QfOperationBuffer const& buffer);

// Frees a buffer and everything it owns, and ends its operation on its
// context.
void QfDecOutstandingOps(QfOperationBufferPtr& buffer);

#endif
