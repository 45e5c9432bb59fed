#ifndef FILTERDRIVER_FUSE_QFLOGGING_H
#define FILTERDRIVER_FUSE_QFLOGGING_H

#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfopbuffer.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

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
QfStatus QFilterLogFileOpen(QfStreamHandleContext& context, int openedFd = -1);
// Logs a REOPEN record for an open file whose open was logged: after a
// rename gave it a new name (its rules are computed for that name again), or
// when it was marked for re-logging (a new journal, a snapshot). Clears the
// mark on success.
QfStatus QFilterLogFileReopen(QfStreamHandleContext& context);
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

// Records that processes held something inside a tree when it was mounted
// (their writes through those handles pass by the mount): one LOGMSG record
// of type 3 at level 3 per hold (its text names program, pid and path), then
// a WIN RESYNC record of the tree under every rule of the current set, so
// that the tree is resynchronised.
void QfLogTreeHeldBeforeMount(std::string const& tree, std::vector<std::string> const& holds);

// A device node, FIFO or socket was made in data's directory under the
// name data names: such a file is not protected, and where rules watch its
// name the system log says so once, as a LOGMSG record of type 3 at level
// 3, "not protected: <name> (FIFO)". What is done to it later is not
// observed.
void QfLogNotProtected(QfCallbackData& data, mode_t mode);

// Records an operation that a rule refused, with the rules of the refused
// operation and the builder of its record (flag 0x4, action 6).
QfStatus QFilterDoLogBlockedOp(QfCallbackData const* data, QfStreamHandleContext* context, std::uint32_t operation,
                               QfRuleDescriptor const* rules, std::uint32_t ruleCount, QfRecordBuilderE builder,
                               bool copy);

#endif
