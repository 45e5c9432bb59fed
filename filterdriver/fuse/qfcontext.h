#ifndef FILTERDRIVER_FUSE_QFCONTEXT_H
#define FILTERDRIVER_FUSE_QFCONTEXT_H

#include "filterdriver/fuse/qfevent.h"
#include "filterdriver/fuse/qfidentity.h"
#include "filterdriver/fuse/qflist.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/qfstatus.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

struct QfCallbackData;
struct QfFile;
struct QfNode;
struct QfVolumeContext;

// What the daemon keeps about one open of a file (the kernel's file handle)
// and about the files callers reach without an open: the file's name, the
// originator's process and identity, the open's parameters, the rules that
// apply to each operation and the file's properties fetched for matching.
// Operations find everything they need here without asking the system
// again.

enum QfContextKindE : std::uint8_t { eQfContextPlaceholder = 0, eQfContextFull = 1 };

// Context flags.
enum QfContextFlagsE : std::uint32_t {
    eQfContextOpenLogged = 0x1,
    eQfContextCloseLogged = 0x2,
    eQfContextRulesChanged = 0x4,
    eQfContextDeleteOnClose = 0x8,
    eQfContextDeletePending = 0x10,
    eQfContextCreateBlocked = 0x20,
    eQfContextTruncateBlocked = 0x40,
    eQfContextDirectory = 0x100,
    eQfContextResyncRequired = 0x200,
    eQfContextResyncLogged = 0x400,
    eQfContextClosePending = 0x800,
    eQfContextNonCached = 0x1000,
    eQfContextClosing = 0x2000,
    eQfContextFileDeleted = 0x4000
};

// The words of an open's parameters, in the values the records carry.
constexpr std::uint32_t QF_FILE_NO_INTERMEDIATE_BUFFERING = 0x8;
constexpr std::uint32_t QF_FILE_DELETE_ON_CLOSE = 0x1000;
constexpr std::uint32_t QF_FILE_READ_DATA = 0x1;
constexpr std::uint32_t QF_FILE_WRITE_DATA = 0x2;
constexpr std::uint32_t QF_FILE_APPEND_DATA = 0x4;
constexpr std::uint32_t QF_FILE_WRITE_EA = 0x10;
constexpr std::uint32_t QF_FILE_DELETE_CHILD = 0x40;
constexpr std::uint32_t QF_FILE_WRITE_ATTRIBUTES = 0x100;
constexpr std::uint32_t QF_DELETE = 0x10000;
constexpr std::uint32_t QF_WRITE_DAC = 0x40000;
constexpr std::uint32_t QF_WRITE_OWNER = 0x80000;
constexpr std::uint32_t QF_GENERIC_ALL = 0x10000000;
constexpr std::uint32_t QF_GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t QF_GENERIC_READ = 0x80000000;
constexpr std::uint32_t QF_FILE_SHARE_ALL = 7;
constexpr std::uint32_t QF_NO_FILE_ID = 0xFFFFFFFF;

struct QfStreamHandleContext;
using QfContextList = QfList<QfStreamHandleContext*>;

// A context. Created whole by one thread, then shared by reference
// (std::shared_ptr): the open that holds it, operations in flight on it
// (their operation buffers) and the node that keeps it for callers without
// an open. The last reference cleans it up: it leaves the lists it is on
// and wakes creates that wait for it.
//
// moNameLock guards the name, the cached rules and the count of operations
// in flight; a name or rules object is never changed once published, so a
// holder of the reference reads it without the lock. moPropertiesLock
// guards the properties record, which matching fills lazily. The list nodes
// are guarded by their lists' locks (the open-context and delete-in-
// progress locks of the driver's globals). The flags change atomically;
// the other fields are set before the context is shared and read-only
// afterwards.
struct QfStreamHandleContext : std::enable_shared_from_this<QfStreamHandleContext> {
    QfStreamHandleContext() = default;
    ~QfStreamHandleContext();
    QfStreamHandleContext(QfStreamHandleContext const&) = delete;
    QfStreamHandleContext& operator=(QfStreamHandleContext const&) = delete;

    std::uint8_t muiKind = eQfContextPlaceholder;
    QfStatus muiPreCreateStatus = 0;  // placeholders: the status the pre-create work saw

    mutable std::mutex moNameLock;
    std::shared_ptr<QfParsedName const> mpoGuardedName;
    std::shared_ptr<QfCachedRules const> mpoRules;
    std::uint32_t muiOutstandingOps = 0;
    std::condition_variable moOutstandingChanged;

    unsigned muiFsType = 0;
    std::string msProcessName;             // lower case; "Unknown" for emergency contexts
    QfVolumeContext* mpoInstance = nullptr;
    std::atomic<std::uint64_t> muiFileObject{0};  // the open's handle once attached; 0 without one
    std::uint32_t muiDesiredAccess = 0;
    std::uint32_t muiFileAttributes = 0;
    std::uint32_t muiCreateOptions = 0;     // bit 0: a directory
    std::atomic<std::uint32_t> muiCreateDisposition{0};  // set again when an in-line sync made the file known
    std::uint32_t muiShareAccess = QF_FILE_SHARE_ALL;
    std::atomic<std::uint32_t> muiFileId{QF_NO_FILE_ID};
    std::uint64_t muiCreatedAt = 0;        // 100-ns units since 1601

    std::mutex moPropertiesLock;
    QfFilePropertiesRecord moProperties;

    std::atomic<std::uint32_t> muiFlags{0};
    std::atomic<std::uint32_t> muiAttributes{0};
    std::atomic<std::uint32_t> muiOpenCode{0};
    QfSidBuffer mtUserSids;
    QfSidBuffer mtGroupSids;
    std::atomic<QfStatus> muiResyncStatus{0};

    // The originator and the names it was made under, by which a node's
    // context is known to fit the next caller.
    pid_t miOriginatorPid = 0;
    uid_t muiOriginatorUid = 0;
    gid_t muiOriginatorGid = 0;
    std::uint64_t muiNameGeneration = 0;

    QfContextList::Node* mpoOpenListNode = nullptr;
    QfContextList::Node* mpoKeptListNode = nullptr;
    QfContextList::Node* mpoDeleteListNode = nullptr;
    std::unique_ptr<QfContextList> mpoWaiters;  // creates waiting for this delete
    QfEvent moResumeEvent;
    QfContextList::Node* mpoWaitNode = nullptr;
    QfStreamHandleContext* mpoWaitingOn = nullptr;  // whose waiters hold mpoWaitNode

    bool isFull() const { return muiKind == eQfContextFull; }
    bool hasFlag(std::uint32_t flag) const { return (muiFlags.load() & flag) != 0; }
    void setFlags(std::uint32_t flags) { muiFlags.fetch_or(flags); }
    void clearFlags(std::uint32_t flags) { muiFlags.fetch_and(~flags); }
    bool isDirectory() const
    {
        return hasFlag(eQfContextDirectory) || (muiCreateOptions & 0x1) != 0;
    }
    std::shared_ptr<QfCachedRules const> rules() const
    {
        std::lock_guard<std::mutex> lock(moNameLock);
        return mpoRules;
    }
};

using QfContextPtr = std::shared_ptr<QfStreamHandleContext>;

// A zeroed full context; with callback data of an open, its parameters.
QfStatus QFilterAllocateStreamContext(QfCallbackData const* data, QfContextPtr& context);
// A placeholder, which carries nothing.
QfStatus QFilterAllocateStreamNonContext(QfContextPtr& context);
// Attaches a context to an open (fileObject: the open's handle); a full
// context joins the open-context list.
void QFilterSetStreamHandleContext(QfStreamHandleContext& context, std::uint64_t fileObject);

// The context of a request at its open or creation: the file's name, the
// originator, the create parameters and the rules of every operation
// computed with set. A failure leaves no context.
// The file is node, or without one the name data.mszName in data.mpoParent.
QfStatus QfContextCreate(QfContextPtr& context, QfCallbackData& data, QfNode* node,
                         std::shared_ptr<QfRuleSet const> const& set, bool emergency);
// A context for another open of the same file: name, parameters and rules
// copied, no identity, no process name.
QfStatus QfCopyStreamHandleContext(QfStreamHandleContext const& source, std::uint64_t fileObject,
                                   QfContextPtr& context);
// A context for a file the daemon opened itself, built from template: the
// template's identity and process name, the file's own name, rules computed
// afresh without looking at the file.
QfStatus QfCreateStreamHandleContextFromTemplate(QfStreamHandleContext const& templateContext, QfFile const& file,
                                                 QfContextPtr& context);

// The context for a request that reaches a node without an open: the one
// the node keeps when it was made for the same caller under the current
// names, else a new one that the node then keeps.
QfStatus QfNodeContext(QfCallbackData& data, QfNode* node, QfContextPtr& context);

// The context's name, held for the caller (null for a context without
// one); a replacement does not disturb a holder.
std::shared_ptr<QfParsedName const> QfStreamHandleContextNameLock(QfStreamHandleContext const& context);
void QfStreamHandleContextSetName(QfStreamHandleContext& context, std::shared_ptr<QfParsedName const> name);

// The first open context whose name is fullName; null when none.
QfContextPtr QfFindContextByName(std::string_view fullName);

// The operations in flight on a context (their operation buffers): one
// more, one fewer (waking those who wait for the count), how many.
void QfContextOperationStarted(QfStreamHandleContext& context);
void QfContextOperationEnded(QfStreamHandleContext& context);
std::uint32_t QfContextOutstandingOps(QfStreamHandleContext const& context);

#endif
