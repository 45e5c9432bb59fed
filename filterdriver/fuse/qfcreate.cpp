#include "filterdriver/fuse/qfcreate.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfopbuffer.h"
#include "filterdriver/fuse/qftext.h"
#include "filterdriver/fuse/qfvolume.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t BYPASS_FIXED_NAME = 0x40;
char const BYPASS_NAME[] = "Q:\\FILTER\\BYPASS";
// A pause for a delete in progress lasts at most this long.
constexpr unsigned DELETE_WAIT_MS = 1000;
// Every right an open can ask for.
constexpr std::uint32_t ALL_RIGHTS = 0xE11FFFFF;

char const* textOf(std::shared_ptr<QfParsedName const> const& name)
{
    return name != nullptr ? name->msFullName.c_str() : "";
}

bool isDirectoryRequest(QfCallbackData const& data)
{
    return data.meRequest == eQfRequestOpendir || data.meRequest == eQfRequestMkdir ||
           data.meRequest == eQfRequestRmdir || data.meRequest == eQfRequestReaddir ||
           data.meRequest == eQfRequestReleasedir;
}

std::uint32_t accessOfFlags(int flags)
{
    std::uint32_t access = 0;
    int const mode = flags & O_ACCMODE;
    if (mode == O_RDONLY || mode == O_RDWR)
        access |= QF_FILE_READ_DATA;
    if (mode == O_WRONLY || mode == O_RDWR)
        access |= (flags & O_APPEND) != 0 ? QF_FILE_APPEND_DATA : QF_FILE_WRITE_DATA;
    return access;
}

// Refuses the open: the refused operation is logged as blocked and the open
// traced.
bool refuse(QfCallbackData& data, QfStreamHandleContext& context, std::uint32_t operation, QfRecordBuilderE builder,
            QfOperationRules const& rules, std::shared_ptr<QfParsedName const> const& name)
{
    QFilterDoLogBlockedOp(&data, &context, operation, rules.mpoFirst, rules.muiCount, builder, true);
    QF_TRACE(QF_INFORM, "Open blocked '%s'", textOf(name));
    return true;
}

void rewrite(QfCallbackData& data, QfStreamHandleContext& context, QfDispositionE disposition)
{
    context.muiCreateDisposition = disposition;
    data.miFlags = QfFlagsOfDisposition(disposition, data.miFlags);
    data.mbDirty = true;
}

bool namesEqual(QfStreamHandleContext const& a, QfStreamHandleContext const& b)
{
    std::shared_ptr<QfParsedName const> const first = QfStreamHandleContextNameLock(a);
    std::shared_ptr<QfParsedName const> const second = QfStreamHandleContextNameLock(b);
    return first != nullptr && second != nullptr && first->msFullName == second->msFullName;
}

} // namespace

QfDispositionE QfDispositionOfFlags(int flags)
{
    if ((flags & O_CREAT) != 0) {
        if ((flags & O_EXCL) != 0)
            return eQfCreateNew;
        return (flags & O_TRUNC) != 0 ? eQfOverwriteIf : eQfOpenIf;
    }
    return (flags & O_TRUNC) != 0 ? eQfOverwrite : eQfOpenExisting;
}

int QfFlagsOfDisposition(QfDispositionE disposition, int flags)
{
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    switch (disposition) {
    case eQfOpenExisting:
        return flags;
    case eQfCreateNew:
        return flags | O_CREAT | O_EXCL;
    case eQfOpenIf:
        return flags | O_CREAT;
    case eQfOverwrite:
        return flags | O_TRUNC;
    case eQfSupersede:
    case eQfOverwriteIf:
        return flags | O_CREAT | O_TRUNC;
    }
    return flags;
}

bool QfDispositionMayCreate(std::uint32_t disposition)
{
    return disposition == eQfSupersede || disposition == eQfCreateNew || disposition == eQfOpenIf ||
           disposition == eQfOverwriteIf;
}

QfCreateParameters QfCreateParametersOf(QfCallbackData const& data)
{
    QfCreateParameters parameters;
    switch (data.meRequest) {
    case eQfRequestOpen:
    case eQfRequestCreate:
        parameters.muiDesiredAccess = accessOfFlags(data.miFlags);
        parameters.muiDisposition = QfDispositionOfFlags(data.miFlags);
        if ((data.miFlags & O_DIRECT) != 0)
            parameters.muiCreateOptions |= QF_FILE_NO_INTERMEDIATE_BUFFERING;
        break;
    case eQfRequestOpendir:
        parameters.muiDesiredAccess = QF_FILE_READ_DATA;
        break;
    case eQfRequestMkdir:
    case eQfRequestSymlink:
    case eQfRequestMknod:
        parameters.muiDisposition = eQfCreateNew;
        break;
    default:
        break;
    }
    if (isDirectoryRequest(data))
        parameters.muiCreateOptions |= QF_FILE_DIRECTORY_FILE;
    return parameters;
}

QfPreOpStatusE QFilterPreCreateCB(QfCallbackData& data, QfNode* node, QfContextPtr& context)
{
    context.reset();
    if (QfDriverClosingOrFailed())
        return eQfPreOpSuccessNoCallback;
    std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
    QfStatus const status = QfContextCreate(context, data, node, set, false);
    QfPreOpStatusE result = eQfPreOpSuccessWithCallback;
    if (!QfSuccess(status)) {
        // The open goes on unobserved.
        context.reset();
        result = eQfPreOpSuccessNoCallback;
    } else if (QfCreateBlocked(*context, data)) {
        context.reset();
        data.miError = EACCES;
        result = eQfPreOpComplete;
    } else if (QfNeedToDelayFileCreate(*context)) {
        QfGWPauseCreatePreOpCB(*context);
    }
    QfRulesSetRelease(set);
    return result;
}

bool QfCreateBlocked(QfStreamHandleContext& context, QfCallbackData& data)
{
    if (!context.isFull())
        return false;
    std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(context);
    char const* const process = context.msProcessName.c_str();
    QfOperationRules rules;

    if (QfRulesForOperation(rules, context, eQfOpOpen)) {
        QF_TRACE(QF_INFORM, "Open blocked for '%s'", process);
        return refuse(data, context, eQfOpOpen, eQfBuilderCreate, rules, name);
    }
    auto disposition = static_cast<QfDispositionE>(context.muiCreateDisposition.load());
    if (QfDispositionMayCreate(disposition)) {
        std::uint32_t const openCode = context.isDirectory() ? eQfOpMkdir : eQfOpCreate;
        context.muiOpenCode = openCode;
        if (QfRulesForOperation(rules, context, openCode)) {
            context.setFlags(eQfContextCreateBlocked);
            if (disposition == eQfCreateNew) {
                QF_TRACE(QF_INFORM, "Create blocked for '%s'", process);
                return refuse(data, context, openCode, eQfBuilderCreate, rules, name);
            }
            if (disposition == eQfOpenIf)
                rewrite(data, context, eQfOpenExisting);
            else if (disposition == eQfOverwriteIf)
                rewrite(data, context, eQfOverwrite);
        } else if (QfRulesForOperation(rules, context, eQfOpTruncate)) {
            context.setFlags(eQfContextTruncateBlocked);
            if (disposition == eQfSupersede || disposition == eQfOverwriteIf)
                rewrite(data, context, eQfCreateNew);
        }
        disposition = static_cast<QfDispositionE>(context.muiCreateDisposition.load());
    }
    if (disposition == eQfOverwrite && QfRulesForOperation(rules, context, eQfOpTruncate)) {
        context.setFlags(eQfContextTruncateBlocked);
        QF_TRACE(QF_INFORM, "Create(overwrite) blocked for '%s'", process);
        return refuse(data, context, eQfOpTruncate, eQfBuilderTruncate, rules, name);
    }
    if (context.hasFlag(eQfContextDeleteOnClose)) {
        std::uint32_t const deleteCode = context.isDirectory() ? eQfOpRmdir : eQfOpUnlink;
        if (QfRulesForOperation(rules, context, deleteCode)) {
            QF_TRACE(QF_INFORM, "Open (delete on close) blocked for '%s'", textOf(name));
            return refuse(data, context, deleteCode, eQfBuilderUnlink, rules, name);
        }
    }

    std::uint32_t const requested =
        (context.muiDesiredAccess & QF_GENERIC_ALL) != 0 ? ALL_RIGHTS : context.muiDesiredAccess;
    std::uint32_t permitted = requested;
    std::uint32_t refusedOperation = eQfOpAny;
    auto const remove = [&](std::uint32_t operation, std::uint32_t rights) {
        QfOperationRules blocking;
        if ((permitted & rights) != 0 && QfRulesForOperation(blocking, context, operation)) {
            permitted &= ~rights;
            if (refusedOperation == eQfOpAny) {
                refusedOperation = operation;
                rules = blocking;
            }
        }
    };
    remove(eQfOpWrite, QF_GENERIC_WRITE | QF_FILE_WRITE_DATA | QF_FILE_APPEND_DATA | QF_FILE_DELETE_CHILD);
    remove(eQfOpSetea, QF_FILE_WRITE_EA);
    remove(eQfOpSetattr, QF_FILE_WRITE_ATTRIBUTES);
    remove(eQfOpSetsecurity, QF_WRITE_DAC | QF_WRITE_OWNER);
    if (permitted == requested)
        return false;
    QF_TRACE(QF_INFORM, "Open blocked on '%s'. Requested access 0x%x, permitted 0x%x", textOf(name),
             context.muiDesiredAccess, permitted);
    return refuse(data, context, eQfOpOpen, eQfBuilderCreate, rules, name);
}

void QFilterPostCreateCB(QfCallbackData& data, QfContextPtr& context, std::uint64_t fileObject)
{
    if (context == nullptr)
        return;
    if (QfDriverClosingOrFailed()) {
        QF_TRACE(QF_VERBOSE, "Ignore create post-op on failure/closedown");
        return;
    }
    QfStreamHandleContext& shc = *context;
    if (data.miError == 0) {
        if (shc.isFull()) {
            std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(shc);
            std::shared_ptr<QfCachedRules const> const rules = shc.rules();
            bool const matched = rules != nullptr && !rules->mtDescriptors.empty();
            QF_TRACE(matched ? QF_INFORM : QF_VERBOSE, "Created/Opened file %s", textOf(name));
            shc.mpoInstance = data.mpoVolume;
            if (isDirectoryRequest(data))
                shc.setFlags(eQfContextDirectory);
            if ((data.miFlags & O_DIRECT) != 0)
                shc.setFlags(eQfContextNonCached);
            shc.muiCreatedAt = QfSystemTime();
            if (data.muiInformation != eQfFileCreated)
                shc.muiOpenCode = eQfOpOpen;
        }
        if (fileObject != 0)
            QFilterSetStreamHandleContext(shc, fileObject);
        if (shc.isFull()) {
            QFilterLogFileOpen(shc, data.miOpenedFd);
            if (data.muiInformation == eQfFileOverwritten || data.muiInformation == eQfFileSuperseded)
                QFilterLogTruncate(shc);
        }
        return;
    }
    QF_TRACE(QF_VERBOSE, "Open failed: Delete context");
    if (!shc.isFull())
        return;
    QfOperationRules rules;
    if (shc.hasFlag(eQfContextCreateBlocked) && data.muiInformation == eQfFileDoesNotExist) {
        QfRulesForOperation(rules, shc, shc.muiOpenCode);
        QFilterDoLogBlockedOp(&data, &shc, shc.muiOpenCode, rules.mpoFirst, rules.muiCount, eQfBuilderCreate, true);
        data.miError = EACCES;
        data.muiInformation = 0;
    } else if (shc.hasFlag(eQfContextTruncateBlocked) && data.muiInformation == eQfFileExists) {
        QfRulesForOperation(rules, shc, eQfOpTruncate);
        QFilterDoLogBlockedOp(&data, &shc, eQfOpTruncate, rules.mpoFirst, rules.muiCount, eQfBuilderTruncate, true);
        data.miError = EACCES;
        data.muiInformation = 0;
    }
}

bool QfNeedToDelayFileCreate(QfStreamHandleContext& context)
{
    if (!context.isFull() || !QfDispositionMayCreate(context.muiCreateDisposition.load()))
        return false;
    QfOperationRules rules;
    QfRulesForOperation(rules, context, context.muiOpenCode);
    if (rules.muiCount == 0)
        return false;
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDeleteLock);
    for (auto* node = gQfDriverGlobals.mtDeleteList.first(); node != nullptr; node = node->mpoNext) {
        if (namesEqual(context, *node->moPayload)) {
            QF_TRACE(QF_NORMAL, "Create %p: '%s': Delete in progress: %p", static_cast<void*>(&context),
                     textOf(QfStreamHandleContextNameLock(context)), static_cast<void*>(node->moPayload));
            return true;
        }
    }
    return false;
}

void QfGWPauseCreatePreOpCB(QfStreamHandleContext& context)
{
    std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(context);
    context.moResumeEvent.clear();
    bool linked = false;
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDeleteLock);
        context.mpoWaitNode = nullptr;
        for (auto* node = gQfDriverGlobals.mtDeleteList.first(); node != nullptr; node = node->mpoNext) {
            QfStreamHandleContext* const deleting = node->moPayload;
            if (deleting == &context || !namesEqual(context, *deleting))
                continue;
            if (deleting->mpoWaiters == nullptr)
                deleting->mpoWaiters.reset(new (std::nothrow) QfContextList);
            if (deleting->mpoWaiters != nullptr) {
                context.mpoWaitNode = deleting->mpoWaiters->append(&context);
                context.mpoWaitingOn = context.mpoWaitNode != nullptr ? deleting : nullptr;
                linked = context.mpoWaitNode != nullptr;
            }
            break;
        }
    }
    if (!linked)
        return;
    QF_TRACE(QF_NORMAL, "Pending Create %p: '%s' while delete completes", static_cast<void*>(&context), textOf(name));
    QfServingThreadBlocks();
    if (context.moResumeEvent.wait(DELETE_WAIT_MS) == QfEvent::eTimedOut) {
        QF_TRACE(QF_NORMAL, "Paused IRP_MJ_CREATE continuing (delete still in progress) %p: %s (0x%08x)",
                 static_cast<void*>(&context), textOf(name), STATUS_TIMEOUT);
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDeleteLock);
        if (context.mpoWaitNode != nullptr && context.mpoWaitingOn != nullptr &&
            context.mpoWaitingOn->mpoWaiters != nullptr)
            context.mpoWaitingOn->mpoWaiters->remove(context.mpoWaitNode);
        context.mpoWaitNode = nullptr;
        context.mpoWaitingOn = nullptr;
    } else {
        QF_TRACE(QF_NORMAL, "Paused IRP_MJ_CREATE proceeding (de;lete completed) %p: %s", static_cast<void*>(&context),
                 textOf(name));
    }
}

bool QfRegisterDeleteInProgress(QfStreamHandleContext& context)
{
    if (!context.isFull())
        return false;
    QfOperationRules rules;
    QfRulesForOperation(rules, context, context.isDirectory() ? eQfOpRmdir : eQfOpUnlink);
    if (rules.muiCount == 0)
        return true;
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDeleteLock);
    if (context.mpoDeleteListNode != nullptr)
        return false;
    if (context.mpoWaiters == nullptr)
        context.mpoWaiters.reset(new (std::nothrow) QfContextList);
    context.mpoDeleteListNode = gQfDriverGlobals.mtDeleteList.append(&context);
    return context.mpoDeleteListNode != nullptr;
}

QfStatus QFilterGetFileName(QfCallbackData& data, QfNode const* node, std::string& name, unsigned& fsType)
{
    if ((gQfBypassMask.load() & BYPASS_FIXED_NAME) != 0) {
        name = BYPASS_NAME;
        fsType = eQfFixedRw;
        return STATUS_SUCCESS;
    }
    if (data.mpoVolume == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A request that names its file (an unlink, a rename) acts on that
    // name, whichever name of the file the kernel reached last.
    QfStatus status = STATUS_INVALID_PARAMETER;
    if (data.mpoParent != nullptr && data.mszName != nullptr)
        status = QfChildName(*data.mpoVolume, data.mpoParent, data.mszName, name);
    else if (node != nullptr)
        status = QfNodeName(*data.mpoVolume, node, name);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_VERBOSE, "Failed to get filename %x", status);
        return status;
    }
    fsType = data.mpoVolume->muiFsType;
    return STATUS_SUCCESS;
}

QfStatus QFilterGetProcessImageName(QfCallbackData& data, std::string& name)
{
    name.clear();
    QfProcessIdentity const* const process = QfReadOriginator(data);
    if (process == nullptr) {
        QF_TRACE(QF_NORMAL, "Failed to FltGetRequestorProcess()");
        return STATUS_UNSUCCESSFUL;
    }
    // The program as the kernel knows it: a name the daemon cannot vouch
    // for is empty, and no rule's process entry matches it. The names rule
    // 0 leaves alone are the suite's, whether or not such a program is
    // installed here.
    name = process->msProgramName;
    if (!process->mbSuiteProgram && !name.empty()) {
        std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
        if (set != nullptr && QfRuleZeroNamesProcess(*set, name))
            name.clear();
        QfRulesSetRelease(set);
    }
    return STATUS_SUCCESS;
}

QfStatus QfGetTokenSids(QfCallbackData& data, QfSidBuffer& userSids, QfSidBuffer& groupSids)
{
    userSids = QfUserSid(data.muiUid);
    groupSids = QfGroupSid(data.muiGid);
    if (QfProcessIdentity const* const process = QfReadOriginator(data)) {
        for (gid_t group : process->mtGroups) {
            if (group == data.muiGid)
                continue;
            QfSidBuffer const sid = QfGroupSid(group);
            groupSids.insert(groupSids.end(), sid.begin(), sid.end());
        }
    }
    return STATUS_SUCCESS;
}
