#include "filterdriver/fuse/qfopbuffer.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"

#include <new>

bool QfIsQueryBuilder(QfRecordBuilderE builder)
{
    switch (builder) {
    case eQfBuilderRead:
    case eQfBuilderQueryDirectory:
    case eQfBuilderGetInfo:
    case eQfBuilderGetEa:
    case eQfBuilderGetSecurity:
    case eQfBuilderGetVolumeInfo:
    case eQfBuilderGetFsctl:
        return true;
    default:
        return false;
    }
}

QfOperationBufferPtr QFilterDoAllocateOperationBuffer(QfCallbackData const* data, QfContextPtr const& context,
                                                      QfRecordBuilderE builder, std::uint32_t operation,
                                                      QfRuleListView const* lists, unsigned listCount, bool forced,
                                                      bool resolveLater, std::unique_ptr<QfParsedName>* targetName)
{
    QfOperationBufferPtr buffer(new (std::nothrow) QfOperationBuffer);
    if (buffer == nullptr) {
        QfAllocationFailed();
        QF_TRACE(QF_NORMAL, "NO MEMORY: Failed to allocate op buffer");
        return nullptr;
    }
    buffer->muiTime = QfSystemTime();
    buffer->muiDataStatus = STATUS_DATA_ERROR;
    buffer->muiOperation = operation;
    if (context != nullptr) {
        buffer->mpoContext = context;
        std::shared_ptr<QfCachedRules const> const rules = context->rules();
        buffer->muiRuleSetId = rules != nullptr ? rules->muiVersion : 0;
        QfContextOperationStarted(*context);
    }
    // The last list (a rename's target) first.
    for (unsigned i = listCount; i-- > 0;) {
        buffer->muiRuleCount = QfCollectRules(buffer->mtRules.data(), buffer->muiRuleCount, lists[i].mpoFirst,
                                              lists[i].muiCount, forced);
    }
    if (context != nullptr && context->isDirectory() && QfIsQueryBuilder(builder) && !forced) {
        bool strong = false;
        for (std::uint32_t i = 0; i < buffer->muiRuleCount; ++i) {
            unsigned const action = buffer->mtRules[i].action();
            strong = strong || (action != eQfLogAccess && action != eQfLogChanged);
        }
        if (!strong) {
            QfDecOutstandingOps(buffer);
            return nullptr;
        }
    }
    buffer->meBuilder = builder;
    if (forced)
        buffer->muiFlags |= eQfOpBlockedLogging;
    if (resolveLater)
        buffer->muiFlags |= eQfOpResolveNameLater;
    if (targetName != nullptr && *targetName != nullptr) {
        if (builder == eQfBuilderRename || builder == eQfBuilderLink) {
            buffer->mpoTargetName.reset(new (std::nothrow) QfParsedName(**targetName));
            if (buffer->mpoTargetName == nullptr)
                QfAllocationFailed();
            buffer->muiTargetRuleCount = listCount > 1 ? lists[listCount - 1].muiCount : 0;
        } else {
            buffer->mpoTargetName = std::move(*targetName);
        }
    }
    if (data != nullptr) {
        buffer->meRequest = data->meRequest;
        buffer->muiMinor = data->muiMinor;
        buffer->miRequestFlags = data->miFlags;
        buffer->mpoVolume = data->mpoVolume;
        if (builder == eQfBuilderWrite || builder == eQfBuilderWritePath)
            buffer->miByteOffset = data->miOffset;
    }
    if (builder == eQfBuilderRename || builder == eQfBuilderUnlink)
        buffer->muiFlags |= eQfOpNameAffecting;
    if (builder == eQfBuilderSetBasicInfo && context != nullptr && (context->muiAttributes.load() & 0x1) != 0)
        buffer->muiFlags |= eQfOpNameAffecting;
    return buffer;
}

bool QfBufferWantsData(QfOperationBuffer const& buffer)
{
    std::uint32_t action = eQfLogAccess;
    for (std::uint32_t i = 0; i < buffer.muiRuleCount; ++i) {
        if (buffer.mtRules[i].action() != eQfBlockOperation)
            action = QfMergeAction(action, buffer.mtRules[i].action());
    }
    return action == eQfLogChangedAndData;
}

void QfDecOutstandingOps(QfOperationBufferPtr& buffer)
{
    if (buffer == nullptr)
        return;
    QfContextPtr const context = std::move(buffer->mpoContext);
    buffer.reset();
    if (context != nullptr)
        QfContextOperationEnded(*context);
}
