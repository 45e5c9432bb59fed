#include "filterdriver/fuse/qfcallbacks.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfvolume.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/falloc.h>

namespace {

// A close waits for the operations in flight on its file in steps of this
// long, at most this many times.
constexpr unsigned CLOSE_WAIT_STEP_MS = 100;
constexpr unsigned CLOSE_WAIT_STEPS = 200;

char const ACL_ACCESS[] = "system.posix_acl_access";
char const ACL_DEFAULT[] = "system.posix_acl_default";

std::atomic<QfOperationObserver> gObserver{nullptr};

bool isAclAttribute(char const* name)
{
    return name != nullptr && (std::strcmp(name, ACL_ACCESS) == 0 || std::strcmp(name, ACL_DEFAULT) == 0);
}

char const* nameOf(QfStreamHandleContext const* context, std::shared_ptr<QfParsedName const>& held)
{
    held = context != nullptr ? QfStreamHandleContextNameLock(*context) : nullptr;
    return held != nullptr ? held->msFullName.c_str() : "";
}

// The rules of an operation on a context, with the rule set taken and the
// context's rules brought up to date.
struct Lookup {
    std::shared_ptr<QfRuleSet const> mpoSet;
    QfOperationRules moRules;
    bool mbBlocked = false;

    Lookup(QfStreamHandleContext& context, std::uint32_t operation) : mpoSet(QfRulesSetAcquire())
    {
        QfCheckRulesInStreamContext(context, mpoSet.get());
        mbBlocked = QfRulesForOperation(moRules, context, operation);
    }
    ~Lookup() { QfRulesSetRelease(mpoSet); }
};

// The buffer of a matched read or write, or the refusal of a blocked one.
QfPreOpStatusE readOrWrite(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer,
                           std::uint32_t operation, QfRecordBuilderE builder, char const* blockedText)
{
    Lookup const lookup(*context, operation);
    if (lookup.mbBlocked) {
        QFilterDoLogBlockedOp(&data, context.get(), operation, lookup.moRules.mpoFirst, lookup.moRules.muiCount,
                              builder, true);
        std::shared_ptr<QfParsedName const> held;
        QF_TRACE(QF_NORMAL, blockedText, nameOf(context.get(), held));
        data.miError = EACCES;
        return eQfPreOpComplete;
    }
    if (lookup.moRules.muiCount == 0)
        return eQfPreOpSuccessNoCallback;
    QfRuleListView const list{lookup.moRules.mpoFirst, lookup.moRules.muiCount};
    buffer = QFilterDoAllocateOperationBuffer(&data, context, builder, operation, &list, 1, false,
                                              builder == eQfBuilderWritePath, nullptr);
    return buffer != nullptr ? eQfPreOpSuccessWithCallback : eQfPreOpSuccessNoCallback;
}

} // namespace

QfStatus QfTargetName(QfCallbackData& data, QfParsedName& target)
{
    if (data.mpoVolume == nullptr || data.mpoNewParent == nullptr || data.mszNewName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string name;
    QfStatus status = QfChildName(*data.mpoVolume, data.mpoNewParent, data.mszNewName, name);
    if (QfSuccess(status))
        status = QfParseName(name, true, target);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "FltGetDestinationFileNameInformation failed to rename/link target: %x", status);
    return status;
}

bool QfGetOperation(QfCallbackData& data, QfStreamHandleContext* context, std::uint32_t& operation,
                    QfRecordBuilderE& builder, std::unique_ptr<QfParsedName>& targetName)
{
    operation = eQfOpAny;
    builder = eQfBuilderNone;
    targetName.reset();
    bool const full = context != nullptr && context->isFull();
    auto const target = [&]() {
        targetName.reset(new (std::nothrow) QfParsedName);
        if (targetName == nullptr) {
            QfAllocationFailed();
            return;
        }
        if (!QfSuccess(QfTargetName(data, *targetName)))
            targetName.reset();
    };
    if (!full) {
        // Without a context of its own only a rename is of interest: the
        // target's rules may capture it, unless it is of a special file.
        if (data.meRequest != eQfRequestRename || (data.mpoNode != nullptr && QfNodeIsSpecial(*data.mpoNode)))
            return false;
        operation = eQfOpRename;
        builder = eQfBuilderRename;
        target();
        return true;
    }
    switch (data.meRequest) {
    case eQfRequestRelease:
    case eQfRequestReleasedir:
        operation = eQfOpClose;
        builder = eQfBuilderClose;
        context->setFlags(eQfContextClosePending);
        if (context->hasFlag(eQfContextDeleteOnClose | eQfContextDeletePending))
            QfRegisterDeleteInProgress(*context);
        break;
    case eQfRequestRead:
        operation = eQfOpRead;
        builder = eQfBuilderRead;
        break;
    case eQfRequestReaddir:
        operation = eQfOpRead;
        builder = eQfBuilderQueryDirectory;
        break;
    case eQfRequestWrite:
        QF_TRACE(QF_NORMAL, "Unexpected Write: Handled be generic pre-op API");
        operation = eQfOpWrite;
        builder = eQfBuilderWrite;
        break;
    case eQfRequestGetattr:
        operation = eQfOpGetattr;
        builder = eQfBuilderGetInfo;
        break;
    case eQfRequestSetattr:
        switch (data.muiMinor) {
        case eQfChangeTimes:
            operation = eQfOpSetattr;
            builder = eQfBuilderSetBasicInfo;
            break;
        case eQfChangeMode:
        case eQfChangeOwner:
            operation = eQfOpSetsecurity;
            builder = eQfBuilderSetSecurity;
            break;
        case eQfChangeSize:
            operation = eQfOpTruncate;
            builder = eQfBuilderTruncate;
            break;
        default:
            return false;
        }
        break;
    case eQfRequestRename:
        operation = eQfOpRename;
        builder = eQfBuilderRename;
        target();
        break;
    case eQfRequestLink:
        operation = eQfOpLink;
        builder = eQfBuilderLink;
        target();
        break;
    case eQfRequestUnlink:
        operation = eQfOpUnlink;
        builder = eQfBuilderUnlink;
        break;
    case eQfRequestRmdir:
        operation = eQfOpRmdir;
        builder = eQfBuilderUnlink;
        break;
    case eQfRequestSymlink:
        operation = eQfOpSymlink;
        builder = eQfBuilderSymlink;
        break;
    case eQfRequestGetxattr:
    case eQfRequestListxattr:
        operation = isAclAttribute(data.mszAttribute) ? eQfOpGetsecurity : eQfOpGetea;
        builder = operation == eQfOpGetea ? eQfBuilderGetEa : eQfBuilderGetSecurity;
        break;
    case eQfRequestSetxattr:
        operation = isAclAttribute(data.mszAttribute) ? eQfOpSetsecurity : eQfOpSetea;
        builder = operation == eQfOpSetea ? eQfBuilderSetEa : eQfBuilderSetSecurity;
        break;
    case eQfRequestRemovexattr:
        operation = isAclAttribute(data.mszAttribute) ? eQfOpSetsecurity : eQfOpRemoveea;
        builder = operation == eQfOpRemoveea ? eQfBuilderRemoveEa : eQfBuilderSetSecurity;
        break;
    case eQfRequestStatfs:
        operation = eQfOpGetvolumeinfo;
        builder = eQfBuilderGetVolumeInfo;
        break;
    case eQfRequestReadlink:
        operation = eQfOpGetfsctl;
        builder = eQfBuilderGetFsctl;
        break;
    case eQfRequestFallocate:
        if ((data.miFlags & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_COLLAPSE_RANGE |
                             FALLOC_FL_INSERT_RANGE)) != 0) {
            operation = eQfOpSetfsctl;
            builder = eQfBuilderSetFsctl;
        } else if ((data.miFlags & FALLOC_FL_KEEP_SIZE) == 0) {
            // An allocation past the end makes the file longer.
            operation = eQfOpTruncate;
            builder = eQfBuilderTruncate;
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    if (context->hasFlag(eQfContextFileDeleted) && operation != eQfOpClose) {
        QF_TRACE(QF_INFORM, "Ignore QfOp code %d to %p. File deleted", static_cast<int>(operation),
                 static_cast<void*>(context));
        operation = eQfOpAny;
        targetName.reset();
        return false;
    }
    return true;
}

QfPreOpStatusE QFilterPreOperationCB(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer)
{
    buffer.reset();
    if (data.mpoVolume == nullptr || context == nullptr) {
        QF_TRACE(QF_NORMAL, "Malformed pre-op request");
        return eQfPreOpSuccessNoCallback;
    }
    bool const closing = data.meRequest == eQfRequestRelease || data.meRequest == eQfRequestReleasedir;
    if (QfDriverClosingOrFailed() && !closing) {
        QF_TRACE(QF_VERBOSE, "Ignore pre-op on closedown");
        return eQfPreOpSuccessNoCallback;
    }
    QfStreamHandleContext& shc = *context;
    if (closing && shc.isFull()) {
        shc.muiFileObject = 0;
        shc.setFlags(eQfContextClosing);
    }
    std::uint32_t operation = eQfOpAny;
    QfRecordBuilderE builder = eQfBuilderNone;
    std::unique_ptr<QfParsedName> targetName;
    if (!QfGetOperation(data, &shc, operation, builder, targetName))
        return eQfPreOpSuccessNoCallback;

    Lookup const lookup(shc, operation);
    bool blocked = lookup.mbBlocked;
    QfOperationRules rules = lookup.moRules;
    std::array<QfRuleDescriptor, QF_MAXIMUM_OPERATION_RULES> targetRules{};
    std::uint32_t targetCount = 0;
    if ((operation == eQfOpRename || operation == eQfOpLink) && targetName != nullptr) {
        // Where the file goes counts too: a rename into protected space is
        // captured by the target's rules, and they may refuse it.
        std::uint32_t blocks = 0;
        std::uint32_t found = 0;
        {
            std::lock_guard<std::mutex> lock(shc.moPropertiesLock);
            found = QfMatchRules(lookup.mpoSet.get(), targetName->mbCaseSensitive, targetRules.data(),
                                 QF_MAXIMUM_OPERATION_RULES, blocks, operation, targetName->directory(),
                                 targetName->finalComponent(), data.mpoVolume->muiFsType, shc.mtUserSids,
                                 shc.mtGroupSids, shc.msProcessName, &shc.moProperties);
        }
        targetCount = std::min(found, QF_MAXIMUM_OPERATION_RULES);
        blocked = blocked || blocks > 0;
    }
    if (operation == eQfOpSetattr && !blocked)
        QfFilterFileTimes(shc, data, lookup.mpoSet.get());

    QfPreOpStatusE result = eQfPreOpSuccessNoCallback;
    std::shared_ptr<QfParsedName const> held;
    if (rules.muiCount > 0 || targetCount > 0) {
        bool logged = true;
        if (operation == eQfOpClose && shc.isFull()) {
            shc.setFlags(eQfContextClosePending);
            std::uint32_t const flags = shc.muiFlags.load();
            if ((flags & eQfContextCloseLogged) != 0) {
                logged = false;
            } else if ((flags & eQfContextOpenLogged) == 0 && QfContextOutstandingOps(shc) == 0 &&
                       (flags & (eQfContextDeleteOnClose | eQfContextDeletePending)) == 0) {
                shc.setFlags(eQfContextOpenLogged | eQfContextCloseLogged);
                logged = false;
            }
        } else {
            QF_TRACE(QF_INFORM, "Operation %u Open logged %s on '%s'", static_cast<unsigned>(operation),
                     shc.hasFlag(eQfContextOpenLogged) ? "true" : "false", nameOf(&shc, held));
        }
        if (blocked) {
            if (targetCount > 0 && rules.muiCount == 0)
                QFilterDoLogBlockedOp(&data, &shc, operation, targetRules.data(), targetCount, builder, true);
            else
                QFilterDoLogBlockedOp(&data, &shc, operation, rules.mpoFirst, rules.muiCount, builder, true);
            QF_TRACE(QF_NORMAL, "Operation (IRP_MJ %d) blocked for '%s'", static_cast<int>(data.meRequest),
                     nameOf(&shc, held));
            data.miError = EACCES;
            result = eQfPreOpComplete;
        } else if (logged) {
            QfRuleListView const lists[2] = {{rules.mpoFirst, rules.muiCount}, {targetRules.data(), targetCount}};
            unsigned const listCount = operation == eQfOpRename || operation == eQfOpLink ? 2 : 1;
            buffer = QFilterDoAllocateOperationBuffer(&data, context, builder, operation, lists, listCount, false,
                                                      false, &targetName);
            if (buffer != nullptr)
                result = eQfPreOpSuccessWithCallback;
        }
    } else if (blocked) {
        // A target rule that refuses the rename while nothing of the file's
        // own matched.
        data.miError = EACCES;
        result = eQfPreOpComplete;
    }
    if (result == eQfPreOpSuccessWithCallback && QfDeferClose(data, *buffer)) {
        QF_TRACE(QF_INFORM, "Paused IRP_MJ_CLOSE until finished with %p", static_cast<void*>(&shc));
        QfGWPauseClosePreOpCB(data, *buffer);
    }
    return result;
}

QfPreOpStatusE QFilterPreReadCB(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer)
{
    buffer.reset();
    if (data.mpoVolume == nullptr) {
        QF_TRACE(QF_NORMAL, "Malformed READ pre-op request");
        return eQfPreOpSuccessNoCallback;
    }
    if (QfDriverClosingOrFailed()) {
        QF_TRACE(QF_VERBOSE, "Ignore read pre-op on failure/closedown");
        return eQfPreOpSuccessNoCallback;
    }
    if (context == nullptr || !context->isFull())
        return eQfPreOpSuccessNoCallback;
    return readOrWrite(data, context, buffer, eQfOpRead, eQfBuilderRead, "Read blocked for '%s'");
}

QfPreOpStatusE QFilterPreWriteCB(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer)
{
    buffer.reset();
    if (data.mpoVolume == nullptr) {
        QF_TRACE(QF_NORMAL, "Malformed WRITE pre-op request");
        return eQfPreOpSuccessNoCallback;
    }
    if (QfDriverClosingOrFailed()) {
        QF_TRACE(QF_VERBOSE, "Ignore write pre-op on failure/closedown");
        return eQfPreOpSuccessNoCallback;
    }
    if (context == nullptr || !context->isFull())
        return eQfPreOpSuccessNoCallback;
    if (context->hasFlag(eQfContextFileDeleted)) {
        QF_TRACE(QF_NORMAL, "Ignore write to %p. File deleted", static_cast<void*>(context.get()));
        return eQfPreOpSuccessNoCallback;
    }
    QfRecordBuilderE const builder = context->hasFlag(eQfContextClosePending | eQfContextCloseLogged)
                                         ? eQfBuilderWritePath
                                         : eQfBuilderWrite;
    return readOrWrite(data, context, buffer, eQfOpWrite, builder, "Write blocked for '%s'");
}

void QFilterPreFlushBuffersCB(QfCallbackData& data, QfContextPtr const& context)
{
    if (data.mpoVolume == nullptr) {
        QF_TRACE(QF_NORMAL, "Malformed FLUSH_BUFFERS pre-op request");
        return;
    }
    if (QfDriverClosingOrFailed()) {
        QF_TRACE(QF_VERBOSE, "Ignore flush buffers pre-op on failure/closedown");
        return;
    }
    if (context != nullptr && context->isFull())
        context->setFlags(eQfContextNonCached);
}

void QFilterPostOperationCB(QfCallbackData& data, QfOperationBufferPtr& buffer)
{
    if (buffer == nullptr)
        return;
    if (QfDriverClosingOrFailed() && buffer->meBuilder != eQfBuilderClose) {
        QF_TRACE(QF_VERBOSE, "Ignore post-op on failure/closedown");
        QfDecOutstandingOps(buffer);
        return;
    }
    // Operations that fail are not logged.
    if (data.miError != 0) {
        QfDecOutstandingOps(buffer);
        return;
    }
    QfStreamHandleContext const* const context = buffer->mpoContext.get();
    if (context != nullptr && context->hasFlag(eQfContextResyncLogged) && buffer->meBuilder != eQfBuilderClose &&
        buffer->meBuilder != eQfBuilderRename) {
        QfDecOutstandingOps(buffer);
        return;
    }
    QfLogOperationWithChecks(&data, *buffer);
    QfOperationObserver const observer = gObserver.load();
    if (observer != nullptr)
        observer(data, *buffer);
    QfDecOutstandingOps(buffer);
}

bool QfDeferClose(QfCallbackData const& data, QfOperationBuffer const& buffer)
{
    (void)data;
    if (buffer.meBuilder != eQfBuilderClose || buffer.mpoContext == nullptr)
        return false;
    std::uint32_t const outstanding = QfContextOutstandingOps(*buffer.mpoContext);
    if (outstanding < 2)
        return false;
    std::shared_ptr<QfParsedName const> held;
    QF_TRACE(QF_NORMAL, "Defer close reqd - %ld outstanding ops.SHC: 0x%p FO: 0x%llx '%s'",
             static_cast<long>(outstanding), static_cast<void*>(buffer.mpoContext.get()),
             static_cast<unsigned long long>(buffer.mpoContext->muiFileObject.load()), nameOf(buffer.mpoContext.get(), held));
    return true;
}

void QfGWPauseClosePreOpCB(QfCallbackData const& data, QfOperationBuffer const& buffer)
{
    QfStreamHandleContext& context = *buffer.mpoContext;
    long waits = 0;
    for (unsigned step = 0; step < CLOSE_WAIT_STEPS && QfDeferClose(data, buffer); ++step) {
        ++waits;
        QF_TRACE(QF_INFORM, "Pause CLOSE/CLEANUP: still waiting SHC %p (FO %llx)", static_cast<void*>(&context),
                 static_cast<unsigned long long>(context.muiFileObject.load()));
        QfServingThreadBlocks();
        std::unique_lock<std::mutex> lock(context.moNameLock);
        std::uint32_t const before = context.muiOutstandingOps;
        context.moOutstandingChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_WAIT_STEP_MS),
                                              [&context, before] { return context.muiOutstandingOps != before; });
    }
    QF_TRACE(QF_NORMAL, "Pause IRP_MJ_CLOSE/CLEANUP proceeding for %p (waits %ld)", static_cast<void*>(&context), waits);
}

void QfFilterFileTimes(QfStreamHandleContext& context, QfCallbackData& data, QfRuleSet const* set)
{
    if (data.mpoTimes == nullptr || set == nullptr)
        return;
    struct timespec& modified = data.mpoTimes[1];
    if (modified.tv_nsec == UTIME_OMIT)
        return;
    std::int64_t const seconds = modified.tv_nsec == UTIME_NOW ? static_cast<std::int64_t>(std::time(nullptr))
                                                                : static_cast<std::int64_t>(modified.tv_sec);
    if (seconds == 0)
        return;
    std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(context);
    if (name == nullptr)
        return;
    // The file's properties as they would be with the new time.
    QfFilePropertiesRecord properties;
    {
        std::lock_guard<std::mutex> lock(context.moPropertiesLock);
        properties = context.moProperties;
    }
    if ((properties.muiFlags & eQfPropertiesFilled) == 0)
        properties.muiFlags |= eQfPropertiesOwnerUnknown | eQfPropertiesSizeUnknown;
    properties.muiFlags = (properties.muiFlags & ~(eQfPropertiesTimeUnknown | eQfPropertiesMayOpen)) |
                          eQfPropertiesFilled;
    properties.muiModificationTime = seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
    properties.miDirectoryFd = -1;
    std::array<QfRuleDescriptor, QF_MAXIMUM_OPERATION_RULES> descriptors{};
    std::uint32_t blocks = 0;
    QfMatchRules(set, name->mbCaseSensitive, descriptors.data(), QF_MAXIMUM_OPERATION_RULES, blocks, eQfOpSetattr,
                 name->directory(), name->finalComponent(), context.muiFsType, context.mtUserSids, context.mtGroupSids,
                 context.msProcessName, &properties);
    if (blocks > 0) {
        modified.tv_sec = 0;
        modified.tv_nsec = UTIME_OMIT;
        data.mbDirty = true;
    }
}

void QfSetOperationObserver(QfOperationObserver observer)
{
    gObserver.store(observer);
}
