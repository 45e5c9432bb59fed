#include "filterdriver/fuse/qfcontext.h"

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfconfig.h"
#include "filterdriver/fuse/qfcreate.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfvolume.h"

#include <new>
#include <optional>

#include <sys/stat.h>

namespace {

// BypassMask bits that concern contexts.
constexpr std::uint32_t BYPASS_NO_IDENTITY = 0x10;
constexpr std::uint32_t BYPASS_NO_PROCESS = 0x20;
constexpr std::uint32_t BYPASS_PLACEHOLDERS = 0x80;

QfContextPtr newContext()
{
    QfContextPtr context(new (std::nothrow) QfStreamHandleContext);
    if (context == nullptr)
        QfAllocationFailed();
    return context;
}

std::shared_ptr<QfParsedName const> parsedName(std::string_view name, bool caseSensitive, QfStatus& status)
{
    auto parsed = std::make_shared<QfParsedName>();
    status = QfParseName(name, caseSensitive, *parsed);
    if (!QfSuccess(status))
        return nullptr;
    return parsed;
}

// The rules of a new context, with the file looked at (the record's handle
// set) or not; failures of the properties are traced.
QfStatus computeRules(QfStreamHandleContext& context, QfRuleSet const* set, QfParsedName const& name, bool look,
                      int directoryFd, std::string const& entry)
{
    {
        std::lock_guard<std::mutex> lock(context.moPropertiesLock);
        if (look) {
            context.moProperties.muiFlags |= eQfPropertiesMayOpen;
            context.moProperties.miDirectoryFd = directoryFd;
            context.moProperties.msEntry = entry;
        }
    }
    QfStatus const status = QfGetRulesForPath(context, set, name, context.muiFsType, context.mtUserSids,
                                              context.mtGroupSids, context.msProcessName);
    std::lock_guard<std::mutex> lock(context.moPropertiesLock);
    QfFilePropertiesRecord& properties = context.moProperties;
    if (look) {
        properties.muiFlags &= ~eQfPropertiesMayOpen;
        properties.miDirectoryFd = -1;
        properties.msEntry.clear();
        if ((properties.muiFlags & eQfPropertiesFilled) != 0) {
            if ((properties.muiFlags & eQfPropertiesTimeUnknown) != 0)
                QF_TRACE(QF_NORMAL, "QfGetRules failed getting time of %s", name.msFullName.c_str());
            if ((properties.muiFlags & eQfPropertiesOwnerUnknown) != 0)
                QF_TRACE(QF_NORMAL, "QfGetRules failed getting owner of %s", name.msFullName.c_str());
            if ((properties.muiFlags & eQfPropertiesSizeUnknown) != 0)
                QF_TRACE(QF_NORMAL, "QfGetRules failed getting size of %s", name.msFullName.c_str());
        }
    }
    return status;
}

// Whether a kept context names the file as the request does: a file with
// several names is reached under each of them.
bool sameName(QfCallbackData& data, QfNode const* node, QfStreamHandleContext const& context)
{
    if (!context.isFull())
        return true;
    std::string name;
    unsigned fsType = 0;
    if (!QfSuccess(QFilterGetFileName(data, node, name, fsType)))
        return false;
    std::shared_ptr<QfParsedName const> const kept = QfStreamHandleContextNameLock(context);
    return kept != nullptr && kept->msFullName == name;
}

} // namespace

QfStreamHandleContext::~QfStreamHandleContext()
{
    if (!isFull())
        return;
    QfDriverGlobals& globals = gQfDriverGlobals;
    {
        std::lock_guard<std::mutex> lock(globals.moDeleteLock);
        if (mpoDeleteListNode != nullptr) {
            globals.mtDeleteList.remove(mpoDeleteListNode);
            mpoDeleteListNode = nullptr;
        }
        if (mpoWaiters != nullptr) {
            mpoWaiters->destroy([](QfStreamHandleContext*& waiter, unsigned) {
                if (waiter != nullptr && waiter->isFull() && waiter->mpoWaitNode != nullptr) {
                    waiter->mpoWaitNode = nullptr;
                    waiter->mpoWaitingOn = nullptr;
                    waiter->moResumeEvent.set();
                }
            });
        }
        if (mpoWaitNode != nullptr && mpoWaitingOn != nullptr && mpoWaitingOn->mpoWaiters != nullptr)
            mpoWaitingOn->mpoWaiters->remove(mpoWaitNode);
        mpoWaitNode = nullptr;
        mpoWaitingOn = nullptr;
    }
    std::lock_guard<std::mutex> lock(globals.moContextsLock);
    if (mpoOpenListNode != nullptr) {
        globals.mtOpenContexts.remove(mpoOpenListNode);
        mpoOpenListNode = nullptr;
    }
    if (mpoKeptListNode != nullptr) {
        globals.mtKeptContexts.remove(mpoKeptListNode);
        mpoKeptListNode = nullptr;
    }
}

QfStatus QFilterAllocateStreamContext(QfCallbackData const* data, QfContextPtr& context)
{
    context = newContext();
    if (context == nullptr) {
        QF_TRACE(QF_NORMAL, "FltAllocateContext failed 0x%x", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->muiKind = eQfContextFull;
    if (data != nullptr) {
        context->mpoInstance = data->mpoVolume;
        QfCreateParameters const parameters = QfCreateParametersOf(*data);
        context->muiDesiredAccess = parameters.muiDesiredAccess;
        context->muiFileAttributes = parameters.muiFileAttributes;
        context->muiCreateOptions = parameters.muiCreateOptions;
        context->muiCreateDisposition = parameters.muiDisposition;
        context->muiShareAccess = parameters.muiShareAccess;
        if ((parameters.muiDesiredAccess & QF_DELETE) != 0 && (parameters.muiCreateOptions & QF_FILE_DELETE_ON_CLOSE) != 0)
            context->setFlags(eQfContextDeleteOnClose);
        context->miOriginatorPid = data->miPid;
        context->muiOriginatorUid = data->muiUid;
        context->muiOriginatorGid = data->muiGid;
        if (data->mpoVolume != nullptr)
            context->muiNameGeneration = data->mpoVolume->muiNameGeneration.load();
    }
    return STATUS_SUCCESS;
}

QfStatus QFilterAllocateStreamNonContext(QfContextPtr& context)
{
    context = newContext();
    if (context == nullptr) {
        QF_TRACE(QF_NORMAL, "FltAllocateContext failed to allocate non-context 0x%x", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->muiKind = eQfContextPlaceholder;
    return STATUS_SUCCESS;
}

void QFilterSetStreamHandleContext(QfStreamHandleContext& context, std::uint64_t fileObject)
{
    context.muiFileObject = fileObject;
    if (!context.isFull())
        return;
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moContextsLock);
    if (context.mpoOpenListNode == nullptr)
        context.mpoOpenListNode = gQfDriverGlobals.mtOpenContexts.append(&context);
}

QfStatus QfContextCreate(QfContextPtr& context, QfCallbackData& data, QfNode* node,
                         std::shared_ptr<QfRuleSet const> const& set, bool emergency)
{
    context.reset();
    std::uint32_t const bypass = gQfBypassMask.load();
    if ((bypass & BYPASS_PLACEHOLDERS) != 0)
        return QFilterAllocateStreamNonContext(context);

    // Device nodes, FIFOs and sockets are not protected: nothing done to
    // one is observed.
    if (node != nullptr && QfNodeIsSpecial(*node))
        return QFilterAllocateStreamNonContext(context);

    std::string name;
    unsigned fsType = eQfFixedRw;
    QfStatus status = QFilterGetFileName(data, node, name, fsType);
    if (!QfSuccess(status)) {
        if (emergency && status != STATUS_FILE_DELETED)
            QF_TRACE(QF_NORMAL, "FltGetFilenameInformation failed to get name for emergency context 0x%lx",
                     static_cast<unsigned long>(status));
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
        if (!gQfDriverGlobals.msCurrentLogFilePath.empty() && name == gQfDriverGlobals.msCurrentLogFilePath) {
            QF_TRACE(QF_VERBOSE, "Attempt to open log file");
            return QFilterAllocateStreamNonContext(context);
        }
    }

    std::string processName;
    QfSidBuffer userSids;
    QfSidBuffer groupSids;
    if (!emergency) {
        if ((bypass & BYPASS_NO_PROCESS) != 0 || !QfSuccess(QFilterGetProcessImageName(data, processName)))
            QF_TRACE(QF_NORMAL, "Failed to get process neame of originator");
        if ((bypass & BYPASS_NO_IDENTITY) != 0 || !QfSuccess(QfGetTokenSids(data, userSids, groupSids)))
            QF_TRACE(QF_NORMAL, "Failed to get user SID of originator");
    }
    status = QFilterAllocateStreamContext(emergency ? nullptr : &data, context);
    if (!QfSuccess(status))
        return status;
    if (emergency)
        context->mpoInstance = data.mpoVolume;

    // Names on Linux keep their case: every operation is case-sensitive.
    std::shared_ptr<QfParsedName const> parsed = parsedName(name, true, status);
    if (parsed == nullptr) {
        context.reset();
        return status;
    }
    context->mpoGuardedName = parsed;
    context->msProcessName = std::move(processName);
    context->mtUserSids = std::move(userSids);
    context->mtGroupSids = std::move(groupSids);
    context->muiFsType = fsType;
    if (node != nullptr && S_ISDIR(node->muiType))
        context->setFlags(eQfContextDirectory);
    {
        std::lock_guard<std::mutex> lock(context->moPropertiesLock);
        context->moProperties.mpoInstance = context->mpoInstance;
        context->moProperties.muiCreateOptions = context->muiCreateOptions & ~QF_FILE_DELETE_ON_CLOSE;
    }
    // The file is looked at (owner, time, size) only now, while it is
    // being opened: by its node, or as a name in its directory.
    std::optional<QfNodeFd> directory;
    std::string entry;
    if (node != nullptr) {
        directory.emplace(data.mpoVolume->moDescriptors, node);
    } else if (data.mpoParent != nullptr && data.mszName != nullptr) {
        directory.emplace(data.mpoVolume->moDescriptors, data.mpoParent);
        entry = data.mszName;
    }
    int const directoryFd = directory ? directory->get() : -1;
    status = computeRules(*context, set.get(), *parsed, directoryFd >= 0, directoryFd, entry);
    if (!QfSuccess(status)) {
        context.reset();
        return status;
    }
    return STATUS_SUCCESS;
}

QfStatus QfCopyStreamHandleContext(QfStreamHandleContext const& source, std::uint64_t fileObject,
                                   QfContextPtr& context)
{
    QfStatus status = STATUS_SUCCESS;
    if (!source.isFull()) {
        status = QFilterAllocateStreamNonContext(context);
        if (!QfSuccess(status)) {
            QF_TRACE(QF_VERBOSE, "FAILED to set copied emergency non-context 0x%x", status);
            return status;
        }
        QFilterSetStreamHandleContext(*context, fileObject);
        return STATUS_SUCCESS;
    }
    status = QFilterAllocateStreamContext(nullptr, context);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_VERBOSE, "Failed to copy/set copied emergency context to %p 0x%x",
                 reinterpret_cast<void*>(static_cast<std::uintptr_t>(fileObject)), status);
        return status;
    }
    context->muiFsType = source.muiFsType;
    context->mpoInstance = source.mpoInstance;
    context->muiDesiredAccess = source.muiDesiredAccess;
    context->muiFileAttributes = source.muiFileAttributes;
    context->muiCreateOptions = source.muiCreateOptions;
    context->muiCreateDisposition.store(source.muiCreateDisposition.load());
    context->muiShareAccess = source.muiShareAccess;
    context->muiCreatedAt = QfSystemTime();
    context->muiFlags = source.muiFlags.load() & (eQfContextDirectory | eQfContextNonCached);
    context->mpoGuardedName = QfStreamHandleContextNameLock(source);
    context->mpoRules = source.rules();
    QFilterSetStreamHandleContext(*context, fileObject);
    return STATUS_SUCCESS;
}

QfStatus QfCreateStreamHandleContextFromTemplate(QfStreamHandleContext const& templateContext, QfFile const& file,
                                                 QfContextPtr& context)
{
    context.reset();
    if (file.miHandle < 0 && file.msPath.empty())
        return STATUS_INVALID_PARAMETER;
    QfStatus status = QFilterAllocateStreamContext(nullptr, context);
    if (!QfSuccess(status))
        return status;
    context->mpoInstance = file.mpoInstance;
    context->muiFsType = templateContext.muiFsType;
    context->muiDesiredAccess = templateContext.muiDesiredAccess;
    context->muiCreateOptions = templateContext.muiCreateOptions;
    context->muiCreateDisposition.store(templateContext.muiCreateDisposition.load());
    context->muiShareAccess = templateContext.muiShareAccess;
    context->muiCreatedAt = QfSystemTime();
    context->mtUserSids = templateContext.mtUserSids;
    context->mtGroupSids = templateContext.mtGroupSids;
    context->msProcessName = templateContext.msProcessName;
    std::shared_ptr<QfParsedName const> const templateName = QfStreamHandleContextNameLock(templateContext);
    bool const caseSensitive = templateName == nullptr || templateName->mbCaseSensitive;
    std::shared_ptr<QfParsedName const> parsed = parsedName(file.msPath, caseSensitive, status);
    if (parsed == nullptr) {
        QF_TRACE(QF_VERBOSE, "Failed to clone context %s 0x%x", file.msPath.c_str(), status);
        context.reset();
        return status;
    }
    context->mpoGuardedName = parsed;
    {
        std::lock_guard<std::mutex> lock(context->moPropertiesLock);
        context->moProperties.mpoInstance = context->mpoInstance;
        context->moProperties.muiCreateOptions = context->muiCreateOptions & ~QF_FILE_DELETE_ON_CLOSE;
    }
    std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
    status = computeRules(*context, set.get(), *parsed, false, -1, std::string());
    QfRulesSetRelease(set);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_VERBOSE, "Failed to clone context %s 0x%x", file.msPath.c_str(), status);
        context.reset();
    }
    return status;
}

QfStatus QfNodeContext(QfCallbackData& data, QfNode* node, QfContextPtr& context)
{
    QfVolumeContext& volume = *data.mpoVolume;
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        context = node->mpoContext;
    }
    if (context != nullptr && context->miOriginatorPid == data.miPid && context->muiOriginatorUid == data.muiUid &&
        context->muiOriginatorGid == data.muiGid &&
        context->muiNameGeneration == volume.muiNameGeneration.load() && sameName(data, node, *context))
        return STATUS_SUCCESS;
    std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
    QfStatus const status = QfContextCreate(context, data, node, set, false);
    QfRulesSetRelease(set);
    if (!QfSuccess(status))
        return status;
    // Its open is logged as an open handle's is, so a new journal or a
    // snapshot start has it log a re-open too.
    if (context->isFull()) {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moContextsLock);
        context->mpoKeptListNode = gQfDriverGlobals.mtKeptContexts.append(context.get());
    }
    QfContextPtr replaced;
    {
        std::lock_guard<std::mutex> lock(volume.moNodeLock);
        // A node the kernel has let go keeps no context.
        if (node == &volume.moRoot || node->muiLookups > 0) {
            replaced = std::move(node->mpoContext);
            node->mpoContext = context;
        }
    }
    return STATUS_SUCCESS;
}

std::shared_ptr<QfParsedName const> QfStreamHandleContextNameLock(QfStreamHandleContext const& context)
{
    std::lock_guard<std::mutex> lock(context.moNameLock);
    if (context.mpoGuardedName == nullptr && context.isFull())
        QF_TRACE(QF_VERBOSE, "Lock name called for context with no guarded name 0x%p",
                 static_cast<void const*>(&context));
    return context.mpoGuardedName;
}

void QfStreamHandleContextSetName(QfStreamHandleContext& context, std::shared_ptr<QfParsedName const> name)
{
    std::shared_ptr<QfParsedName const> replaced;
    std::lock_guard<std::mutex> lock(context.moNameLock);
    replaced = std::move(context.mpoGuardedName);
    context.mpoGuardedName = std::move(name);
}

QfContextPtr QfFindContextByName(std::string_view fullName)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moContextsLock);
    for (auto* node = gQfDriverGlobals.mtOpenContexts.first(); node != nullptr; node = node->mpoNext) {
        QfStreamHandleContext* const context = node->moPayload;
        std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(*context);
        if (name != nullptr && name->msFullName == fullName) {
            // A context whose last reference is going is no longer found.
            QfContextPtr found = context->weak_from_this().lock();
            if (found != nullptr)
                return found;
        }
    }
    return nullptr;
}

void QfContextOperationStarted(QfStreamHandleContext& context)
{
    std::lock_guard<std::mutex> lock(context.moNameLock);
    ++context.muiOutstandingOps;
}

void QfContextOperationEnded(QfStreamHandleContext& context)
{
    {
        std::lock_guard<std::mutex> lock(context.moNameLock);
        if (context.muiOutstandingOps == 0) {
            QF_TRACE(QF_NORMAL, "SHC oustanding op count error. SHC 0x%p", static_cast<void*>(&context));
            return;
        }
        --context.muiOutstandingOps;
    }
    context.moOutstandingChanged.notify_all();
}

std::uint32_t QfContextOutstandingOps(QfStreamHandleContext const& context)
{
    std::lock_guard<std::mutex> lock(context.moNameLock);
    return context.muiOutstandingOps;
}
