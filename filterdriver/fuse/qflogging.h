#ifndef FILTERDRIVER_FUSE_QFLOGGING_H
#define FILTERDRIVER_FUSE_QFLOGGING_H

#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfopbuffer.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <ctime>
#include <vector>

struct QfCallbackData;
struct QfLogItem;
struct QfStreamHandleContext;

// Logging a captured operation once its backing call has succeeded: the
// file's state is brought up to date first (its open logged, a pending
// resynchronisation recorded), then the operation becomes one log item per
// comms mode of its rules (sync, async, journaled, in that order), each
// numbered and queued for the logging thread.

// The operation of buffer after the checks; data is the request (null for
// an operation logged outside one).
QfStatus QfLogOperationWithChecks(QfCallbackData const* data, QfOperationBuffer& buffer);
// The operation of buffer alone: success when an item was queued, else the
// failure of the last mode, or STATUS_INVALID_PARAMETER when nothing was to
// be logged.
QfStatus QfLogOperation(QfCallbackData const* data, QfOperationBuffer& buffer);

// Logs the open of a context (a CREATE record) under the rules of its
// create operation, giving the file its id first; marks the open logged.
QfStatus QFilterLogFileOpen(QfStreamHandleContext& context);
// Logs the re-open of a context whose open was logged (a REOPEN record),
// and clears its mark for one.
QfStatus QFilterLogFileReopen(QfStreamHandleContext& context);
// Logs the delete of a file (before its close, for a file deleted at its
// close), with the checks of an ordinary operation.
QfStatus QFilterLogFileDelete(QfStreamHandleContext& context);
// Logs the close of a context.
QfStatus QFilterLogFileClose(QfStreamHandleContext& context);
// Logs a write of length bytes of data at offset; the caller's data are
// referenced until the record has been written.
QfStatus QFilterLogFileWrite(QfStreamHandleContext& context, std::uint8_t const* data, std::uint32_t length,
                             std::uint64_t offset);
// Logs the file's last-access and last-write times and its attributes.
QfStatus QFilterLogFileSetAttributes(QfStreamHandleContext& context, timespec const times[2]);
// Logs the file's security as it is now (read from the file).
QfStatus QFilterLogFileSetSecurity(QfStreamHandleContext& context);
// Logs one extended attribute, given as its entry (QfEaEntry).
QfStatus QFilterLogFileSetEa(QfStreamHandleContext& context, std::vector<std::uint8_t> const& entry);
// Logs that an open file was truncated by its open.
QfStatus QFilterLogTruncate(QfStreamHandleContext& context);
// Logs that a file must be resynchronised (its resync status says why).
QfStatus QFilterLogFileResyncRequired(QfStreamHandleContext& context);
// A record could not be written whole: its file is marked for
// resynchronisation and a resync-required record is logged for it.
QfStatus QfLogFileOpFailure(QfLogItem& item, QfStatus status);

// Records that the rule set changed from one version to another (0: none):
// a LOGMSG record of type 9 in the new set, text the old version.
void QfLogRulesChanged(std::uint32_t previousVersion, std::uint32_t newVersion, bool wait);

// Records an operation that a rule refused, with the rules of the refused
// operation and the builder of its record (flag 0x4, action 6).
QfStatus QFilterDoLogBlockedOp(QfCallbackData const* data, QfStreamHandleContext* context, std::uint32_t operation,
                               QfRuleDescriptor const* rules, std::uint32_t ruleCount, QfRecordBuilderE builder,
                               bool copy);

#endif
