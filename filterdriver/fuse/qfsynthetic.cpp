#include "filterdriver/fuse/qfsynthetic.h"

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfopbuffer.h"
#include "filterdriver/fuse/qfrules.h"

#include <mutex>

namespace {

// What one synthetic record is made of besides its context.
struct Synthetic {
    std::uint32_t muiOperation = eQfOpAny;
    QfRecordBuilderE meBuilder = eQfBuilderNone;
    bool mbCopy = true;      // the item owns copies of names and data
    bool mbChecked = false;  // the open and a pending resynchronisation are brought up to date first
    QfCallbackData const* mpoData = nullptr;
    std::uint8_t const* mpoBytes = nullptr;
    std::uint32_t muiLength = 0;
    std::int64_t miOffset = 0;
    char const* mszMemoryText = "";
};

QfStatus logSynthetic(QfStreamHandleContext& context, Synthetic const& what)
{
    if (!context.isFull())
        return STATUS_INVALID_PARAMETER;
    {
        std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
        QfCheckRulesInStreamContext(context, set.get());
        QfRulesSetRelease(set);
    }
    QfOperationRules rules;
    QfRulesForOperation(rules, context, what.muiOperation);
    if (rules.muiCount == 0)
        return STATUS_SUCCESS;
    QfRuleListView const list{rules.mpoFirst, rules.muiCount};
    QfOperationBufferPtr buffer = QFilterDoAllocateOperationBuffer(what.mpoData, context.shared_from_this(),
                                                                   what.meBuilder, what.muiOperation, &list, 1, false,
                                                                   false, nullptr);
    if (buffer == nullptr) {
        QF_TRACE(QF_NORMAL, "%s", what.mszMemoryText);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (what.mbCopy)
        buffer->muiFlags |= eQfOpProcessedLater;
    buffer->mpoData = what.mpoBytes;
    buffer->muiDataLength = what.muiLength;
    buffer->miByteOffset = what.miOffset;
    buffer->muiDataKind = QF_DATA_SYSTEM_BUFFER;
    buffer->muiDataStatus = STATUS_SUCCESS;
    QfStatus status = STATUS_SUCCESS;
    if (buffer->muiRuleCount > 0)
        status = what.mbChecked ? QfLogOperationWithChecks(what.mpoData, *buffer)
                                : QfLogOperation(what.mpoData, *buffer);
    QfDecOutstandingOps(buffer);
    return status;
}

} // namespace

QfStatus QFilterLogFileWrite(QfStreamHandleContext& context, std::uint8_t const* data, std::uint32_t length,
                             std::int64_t offset)
{
    if (data == nullptr || length == 0)
        return STATUS_INVALID_PARAMETER;
    Synthetic what;
    what.muiOperation = eQfOpWrite;
    what.meBuilder = eQfBuilderWrite;
    what.mbCopy = false;
    what.mpoBytes = data;
    what.muiLength = length;
    what.miOffset = offset;
    what.mszMemoryText = "OUT OF MEMORY. Failed to get buffer to log write";
    return logSynthetic(context, what);
}

QfStatus QFilterLogFileDelete(QfStreamHandleContext& context)
{
    if (context.hasFlag(eQfContextCloseLogged)) {
        std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(context);
        QF_TRACE(QF_NORMAL, "UNLINK op logged after close op, %d '%s'", static_cast<int>(context.muiFileId.load()),
                 name != nullptr ? name->msFullName.c_str() : "");
    }
    Synthetic what;
    what.muiOperation = context.isDirectory() ? eQfOpRmdir : eQfOpUnlink;
    what.meBuilder = eQfBuilderUnlink;
    what.mbChecked = true;
    what.mszMemoryText = "OUT OF MEMORY. Failed to get buffer to log Delete";
    return logSynthetic(context, what);
}

QfStatus QFilterLogFileSetAttributes(QfStreamHandleContext& context, struct timespec const times[2])
{
    if (times == nullptr)
        return STATUS_INVALID_PARAMETER;
    struct timespec copy[2] = {times[0], times[1]};
    QfCallbackData data;
    data.meRequest = eQfRequestSetattr;
    data.mpoTimes = copy;
    Synthetic what;
    what.muiOperation = eQfOpSetattr;
    what.meBuilder = eQfBuilderSetBasicInfo;
    what.mbCopy = false;
    what.mpoData = &data;
    what.mszMemoryText = "OUT OF MEMORY. Failed to get buffer to log setattr";
    return logSynthetic(context, what);
}

QfStatus QFilterLogFileSetSecurity(QfStreamHandleContext& context)
{
    Synthetic what;
    what.muiOperation = eQfOpSetsecurity;
    what.meBuilder = eQfBuilderSetSecurity;
    what.mbCopy = false;
    what.mszMemoryText = "**OUT OF MEMORY. Failed to get op buffer to log security";
    return logSynthetic(context, what);
}

QfStatus QFilterLogFileSetEa(QfStreamHandleContext& context, char const* name, char const* value,
                             std::uint32_t length)
{
    if (name == nullptr || (value == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    QfCallbackData data;
    data.meRequest = eQfRequestSetxattr;
    data.mszAttribute = name;
    data.mpoValue = value;
    data.muiLength = length;
    Synthetic what;
    what.muiOperation = eQfOpSetea;
    what.meBuilder = eQfBuilderSetEa;
    what.mpoData = &data;
    what.mszMemoryText = "OUT OF MEMORY. Failed to get buffer to log setea";
    return logSynthetic(context, what);
}

QfStatus QFilterLogFileClose(QfStreamHandleContext& context)
{
    context.setFlags(eQfContextClosing);
    Synthetic what;
    what.muiOperation = eQfOpClose;
    what.meBuilder = eQfBuilderClose;
    what.mszMemoryText = "OUT OF MEMORY. Failed to get buffer to log close";
    return logSynthetic(context, what);
}

void QfRelogOpenFiles(bool snapshot)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moContextsLock);
    // The contexts of opens and those nodes keep for requests without one:
    // both have their opens logged.
    for (QfContextList* list : {&gQfDriverGlobals.mtOpenContexts, &gQfDriverGlobals.mtKeptContexts}) {
        for (auto* node = list->first(); node != nullptr; node = node->mpoNext) {
            QfStreamHandleContext* const context = node->moPayload;
            std::uint32_t const flags = context->muiFlags.load();
            if ((flags & eQfContextOpenLogged) != 0 && (flags & eQfContextCloseLogged) == 0)
                context->setFlags(eQfContextRulesChanged);
            if (snapshot)
                context->clearFlags(eQfContextResyncRequired | eQfContextResyncLogged);
        }
    }
}
