#ifndef FILTERDRIVER_FUSE_QFLOGGING_H
#define FILTERDRIVER_FUSE_QFLOGGING_H

#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfopbuffer.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>

struct QfCallbackData;
struct QfStreamHandleContext;

// Records that the rule set changed from one version to another (0: none).
// The record joins the capture stream once the logging thread delivers it;
// until the daemon captures, the change is traced.
void QfLogRulesChanged(std::uint32_t previousVersion, std::uint32_t newVersion, bool wait);

// Records an operation that a rule refused, with the rules of the refused
// operation and the builder of its record. Until the daemon captures, the
// refusal is traced.
QfStatus QFilterDoLogBlockedOp(QfCallbackData const* data, QfStreamHandleContext* context, std::uint32_t operation,
                               QfRuleDescriptor const* rules, std::uint32_t ruleCount, QfRecordBuilderE builder,
                               bool copy);

#endif
