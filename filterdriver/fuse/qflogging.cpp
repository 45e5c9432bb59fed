#include "filterdriver/fuse/qflogging.h"

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdebug.h"

void QfLogRulesChanged(std::uint32_t previousVersion, std::uint32_t newVersion, bool wait)
{
    (void)wait;
    QF_TRACE(QF_INFORM, "Rules changed from version %lu to %lu", static_cast<unsigned long>(previousVersion),
             static_cast<unsigned long>(newVersion));
}

QfStatus QFilterDoLogBlockedOp(QfCallbackData const* data, QfStreamHandleContext* context, std::uint32_t operation,
                               QfRuleDescriptor const* rules, std::uint32_t ruleCount, QfRecordBuilderE builder,
                               bool copy)
{
    (void)data;
    (void)builder;
    (void)copy;
    std::shared_ptr<QfParsedName const> const name =
        context != nullptr ? QfStreamHandleContextNameLock(*context) : nullptr;
    QF_TRACE(QF_INFORM, "Blocked operation %u on '%s' by rule %u", static_cast<unsigned>(operation),
             name != nullptr ? name->msFullName.c_str() : "",
             rules != nullptr && ruleCount > 0 ? static_cast<unsigned>(rules[0].muiRule) : 0u);
    return STATUS_SUCCESS;
}
