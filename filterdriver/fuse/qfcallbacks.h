#ifndef FILTERDRIVER_FUSE_QFCALLBACKS_H
#define FILTERDRIVER_FUSE_QFCALLBACKS_H

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfcreate.h"
#include "filterdriver/fuse/qfopbuffer.h"

#include <cstdint>
#include <memory>

// The operations of requests other than opens and creations: before the
// backing call a request is turned into one of the driver's operation
// codes, the rules of its context say whether it is refused or captured,
// and a captured one gets an operation buffer; after the backing call the
// buffer carries the operation on to be logged.

// The operation code and record builder of a request; false when the
// request is of no interest. A rename or link gets its target's name.
bool QfGetOperation(QfCallbackData& data, QfStreamHandleContext* context, std::uint32_t& operation,
                    QfRecordBuilderE& builder, std::unique_ptr<QfParsedName>& targetName);

// The drive-form name of a rename's or link's target, parsed.
QfStatus QfTargetName(QfCallbackData& data, QfParsedName& target);

// Pre-operation work of every request but opens, creations, reads and
// writes; context is the open's or the node's. With
// eQfPreOpSuccessWithCallback buffer holds the captured operation; a
// refused operation answers eQfPreOpComplete with EACCES in data.miError.
QfPreOpStatusE QFilterPreOperationCB(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer);
QfPreOpStatusE QFilterPreReadCB(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer);
QfPreOpStatusE QFilterPreWriteCB(QfCallbackData& data, QfContextPtr const& context, QfOperationBufferPtr& buffer);
// An fsync: the data the file system writes from now on are the caller's.
void QFilterPreFlushBuffersCB(QfCallbackData& data, QfContextPtr const& context);
// Post-operation work: the outcome is in data.miError; the buffer is
// logged or dropped, and released.
void QFilterPostOperationCB(QfCallbackData& data, QfOperationBufferPtr& buffer);

// Whether a close must wait for the operations still in flight on its file,
// and the wait (at most 200 steps of 100 ms).
bool QfDeferClose(QfCallbackData const& data, QfOperationBuffer const& buffer);
void QfGWPauseClosePreOpCB(QfCallbackData const& data, QfOperationBuffer const& buffer);

// A change of times that the rules would refuse for the new modification
// time leaves that time unchanged (the rest of the request goes on).
void QfFilterFileTimes(QfStreamHandleContext& context, QfCallbackData& data, QfRuleSet const* set);

// Sees every captured operation after its backing call, before it is
// released (tests watch the driver's decisions through it); null: none.
using QfOperationObserver = void (*)(QfCallbackData const& data, QfOperationBuffer const& buffer);
void QfSetOperationObserver(QfOperationObserver observer);

#endif
