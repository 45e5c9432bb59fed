/*
 * Turns a captured operation into queued log items and keeps the log's picture of each open file
 * consistent while doing so. QfLogOperationWithChecks first brings the file's context up to date
 * (its open, a pending resync, a changed name) and then hands the buffer to QfLogOperation, which
 * builds one item per comms mode. Records made without a request, such as an open or a resync, go
 * through logForContext, which makes its own buffer and joins the same path at QfLogOperation.
 * What ties the calls together is the flags, file id and resync status kept in the context: they
 * decide which records may still follow. Messages about rules, special files and busy trees bypass
 * all this and queue an item directly.
 */
#include "filterdriver/fuse/qflogging.h"

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfcreate.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfinlinesync.h"
#include "filterdriver/fuse/qflogitem.h"
#include "filterdriver/fuse/qflogthread.h"
#include "filterdriver/fuse/qfsynthetic.h"
#include "filterdriver/fuse/qfvolume.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Bit of gQfBypassMask. While it is set QfLogOperation queues nothing, yet answers success for the
// modes that have rules.
constexpr std::uint32_t BYPASS_LOGGING = 0x2;

char const* nameText(std::shared_ptr<QfParsedName const> const& name)
{
    // The pointer belongs to the name object, so it is good just as long as the caller holds that
    // shared pointer.
    return name != nullptr ? name->msFullName.c_str() : "";
}

// A thread that is still starting counts as available, so records made before it runs are queued
// rather than dropped.
bool loggingAvailable()
{
    unsigned const state = QfLogThreadState();
    return state == eQfLogThreadStarting || state == eQfLogThreadRunning;
}

// Logs a record of builder for a context outside a request, under the
// context's rules of operation; nothing when no rule matches. prepare runs
// once rules match, before the record is built. The item owns copies of
// what it logs.
template <typename Prepare>
QfStatus logForContext(QfStreamHandleContext& context, std::uint32_t operation, QfRecordBuilderE builder,
                       bool& logged, Prepare const& prepare)
{
    // Cleared before the first return, because the status alone does not say whether a record
    // exists: a context that no rule matches answers STATUS_SUCCESS with logged false.
    logged = false;
    QfOperationRules rules;
    {
        // The set is held just while the context's own rules are checked against it. The rules of
        // the operation are then taken from the context.
        std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
        QfCheckRulesInStreamContext(context, set.get());
        QfRulesSetRelease(set);
    }
    QfRulesForOperation(rules, context, operation);
    if (rules.muiCount == 0)
        return STATUS_SUCCESS;
    // The view points at the descriptors of rules, so that local has to outlive the buffer's
    // allocation below.
    QfRuleListView const list{rules.mpoFirst, rules.muiCount};
    // The buffer shares ownership of the context, so the context must already be held by a shared
    // pointer.
    QfContextPtr const shared = context.shared_from_this();
    QfOperationBufferPtr buffer =
        QFilterDoAllocateOperationBuffer(nullptr, shared, builder, operation, &list, 1, false, false, nullptr);
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // QfAllocateLogItem turns this flag into mbCopy. The item then copies its data, and
    // QfLogOperation does not wait for a reader merely because the mode is synchronous.
    buffer->muiFlags |= eQfOpProcessedLater;
    prepare(*buffer);
    // The count is taken from the buffer, not from rules. With no rule in it QfLogOperation would
    // answer STATUS_INVALID_PARAMETER, whereas here that is a success that logged nothing.
    QfStatus const status = buffer->muiRuleCount > 0 ? QfLogOperation(nullptr, *buffer) : STATUS_SUCCESS;
    logged = buffer->muiRuleCount > 0 && QfSuccess(status);
    // Pairs with the allocation above and is reached whether or not the logging succeeded.
    QfDecOutstandingOps(buffer);
    return status;
}

QfStatus logForContext(QfStreamHandleContext& context, std::uint32_t operation, QfRecordBuilderE builder,
                       bool& logged)
{
    return logForContext(context, operation, builder, logged, [](QfOperationBuffer&) {});
}

// The open contexts (other than self) whose names begin with name: the
// file's other handles and everything open below it. References are taken
// under the list's lock and used after it.
std::vector<QfContextPtr> contextsUnder(std::string const& name, QfStreamHandleContext const* self)
{
    std::vector<QfContextPtr> found;
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moContextsLock);
    for (auto* node = gQfDriverGlobals.mtOpenContexts.first(); node != nullptr; node = node->mpoNext) {
        QfStreamHandleContext* const other = node->moPayload;
        if (other == self || !other->isFull())
            continue;
        std::shared_ptr<QfParsedName const> const otherName = QfStreamHandleContextNameLock(*other);
        // This is a plain prefix test, so for "/a/b" it lets through "/a/b", "/a/b/c" and also
        // "/a/bc".
        if (otherName == nullptr || otherName->msFullName.compare(0, name.size(), name) != 0)
            continue;
        // Sorts out the last of those: "/a/bc" is longer than the four characters of "/a/b" and
        // has 'c' at index 4, so it is skipped, while "/a/b/c" has '/' there and stays.
        if (otherName->msFullName.size() > name.size() && otherName->msFullName[name.size()] != '/')
            continue;
        // A context whose last reference is already gone can still stand in the list. Its weak
        // pointer gives null and it is left out.
        QfContextPtr held = other->weak_from_this().lock();
        if (held != nullptr)
            found.push_back(std::move(held));
    }
    return found;
}

// Forgets the rules a context computed, so that its next operation computes
// them for its name again.
void forgetRules(QfStreamHandleContext& context)
{
    // Declared before the lock guard so that it is destroyed after it: if this was the last
    // reference, the rules are freed with the name lock already released.
    std::shared_ptr<QfCachedRules const> dropped;
    std::lock_guard<std::mutex> lock(context.moNameLock);
    dropped = std::move(context.mpoRules);
}

// Brings the open state of a context up to date before one of its
// operations is logged: its open when it was never logged, else its re-open
// when it was marked for one.
void logOpenState(QfStreamHandleContext& context)
{
    // The flag is set just when an open record was queued. A file that no rule matched is
    // therefore tried again before each later operation, which is how it enters the log once rules
    // match.
    if (!context.hasFlag(eQfContextOpenLogged) && !context.hasFlag(eQfContextClosing))
        QFilterLogFileOpen(context);
    else if (context.hasFlag(eQfContextRulesChanged) && !context.hasFlag(eQfContextCloseLogged))
        QFilterLogFileReopen(context);
}

// The name-affecting part of an operation on the file named name: renames
// pass to every other open handle of the file and to everything open below
// a renamed directory; a delete marks every handle of the file deleted.
void passNameChange(QfOperationBuffer const& buffer, QfStreamHandleContext& context, std::string const& name)
{
    // A rename without a target name counts as no name change at all, so the lambda below can use
    // mpoTargetName freely.
    bool const renaming = buffer.meBuilder == eQfBuilderRename && buffer.mpoTargetName != nullptr;
    bool const deleting = buffer.meBuilder == eQfBuilderUnlink;
    if (!renaming && !deleting)
        return;
    std::string const target = renaming ? buffer.mpoTargetName->msFullName : std::string();
    // Gives one handle its name under the target. On failure the handle keeps its old name and is
    // marked for a resync with the status that stopped it, and the answer is false.
    auto const rename = [&](QfStreamHandleContext& other, std::string const& otherName) {
        auto moved = std::make_shared<QfParsedName>();
        QfParsedName current;
        current.mbCaseSensitive = buffer.mpoTargetName->mbCaseSensitive;
        QfStatus status = QfParseName(otherName, current.mbCaseSensitive, current);
        if (QfSuccess(status))
            status = QfNameMovedUnder(*moved, current, name, target);
        if (!QfSuccess(status)) {
            other.muiResyncStatus = status;
            other.setFlags(eQfContextResyncRequired);
            return false;
        }
        // The name is replaced before the rules are forgotten. The other way round, an operation
        // in between could compute rules for the old name and they would stay.
        QfStreamHandleContextSetName(other, std::move(moved));
        forgetRules(other);
        return true;
    };
    for (QfContextPtr const& other : contextsUnder(name, &context)) {
        std::shared_ptr<QfParsedName const> const otherName = QfStreamHandleContextNameLock(*other);
        if (otherName == nullptr)
            continue;
        // contextsUnder has already made sure that a longer name continues with '/', so length
        // alone tells something below a directory from another handle of the file itself.
        if (otherName->msFullName.size() > name.size()) {
            // Deleting name marks the handles of that very name. Handles below it are left as they
            // are.
            if (!renaming)
                continue;
            QF_TRACE(QF_NORMAL, "Renamed parent of %s", otherName->msFullName.c_str());
            if (rename(*other, otherName->msFullName))
                QF_TRACE(QF_INFORM, "Renamed %p: %s", static_cast<void*>(other.get()), target.c_str());
            continue;
        }
        // Another handle of the same file.
        logOpenState(*other);
        if (renaming) {
            QF_TRACE(QF_INFORM, "Rename matched %p: %s", static_cast<void*>(other.get()), name.c_str());
            if (rename(*other, otherName->msFullName))
                QF_TRACE(QF_INFORM, "Renamed %p: %s", static_cast<void*>(other.get()), target.c_str());
        } else {
            other->setFlags(eQfContextFileDeleted);
        }
    }
    // The operation's own handle was excluded from the loop and is dealt with last. If its new
    // name cannot be made it is marked for a resync, which QfLogOperationWithChecks looks for
    // again before logging.
    if (renaming)
        rename(context, name);
    else
        context.setFlags(eQfContextFileDeleted);
}

} // namespace

// Works in two passes over the buffer's rules: the first finds the last mode that will produce a
// record, the second builds and queues an item per mode. It does not look after the file's state,
// which callers bring up to date first.
QfStatus QfLogOperation(QfCallbackData const* data, QfOperationBuffer& buffer)
{
    QfStreamHandleContext* const context = buffer.mpoContext.get();
    if (context != nullptr && context->isFull()) {
        // Once a resync record is out it stands for whatever happens to the file, so just the
        // close still gets a record. A new resync needs eQfContextResyncLogged cleared first, as
        // QfLogFileOpFailure does.
        if (context->hasFlag(eQfContextResyncLogged) && buffer.meBuilder != eQfBuilderClose)
            return STATUS_INVALID_PARAMETER;
        // A close record carries nothing but the file id, which means nothing to a log that has no
        // open for it.
        if (buffer.meBuilder == eQfBuilderClose && !context->hasFlag(eQfContextOpenLogged))
            return STATUS_INVALID_PARAMETER;
    }
    if (buffer.muiRuleCount == 0)
        return STATUS_INVALID_PARAMETER;
    // A refused operation is logged under its blocking rules alone, any other operation under the
    // rules that do not block. The same test picks the rules in both passes and they must agree.
    bool const blockedLogging = (buffer.muiFlags & eQfOpBlockedLogging) != 0;
    std::uint32_t lastMode = eQfJournaled + 1;
    for (std::uint32_t mode : {eQfSync, eQfAsync, eQfJournaled}) {
        for (std::uint32_t i = 0; i < buffer.muiRuleCount; ++i) {
            QfRuleDescriptor const& rule = buffer.mtRules[i];
            // Later modes overwrite earlier ones. With one sync and one journaled rule this ends
            // as eQfJournaled, so the sync record is not treated as the last.
            if (rule.mode() == mode && (rule.action() == eQfBlockOperation) == blockedLogging)
                lastMode = mode;
        }
    }
    QfStatus status = STATUS_INVALID_PARAMETER;
    bool queued = false;
    for (std::uint32_t mode : {eQfSync, eQfAsync, eQfJournaled}) {
        std::vector<std::uint32_t> ids;
        std::uint32_t action = blockedLogging ? static_cast<std::uint32_t>(eQfBlockOperation) : eQfLogAccess;
        for (std::uint32_t i = 0; i < buffer.muiRuleCount; ++i) {
            QfRuleDescriptor const& rule = buffer.mtRules[i];
            if (rule.mode() != mode || (rule.action() == eQfBlockOperation) != blockedLogging)
                continue;
            ids.push_back(rule.muiRule);
            // All rules of a mode share one item and so one action. The merged action also decides
            // whether the record carries data or just offset and length.
            if (!blockedLogging)
                action = QfMergeAction(action, rule.action());
        }
        // A mode without rules leaves status as the earlier modes set it.
        if (ids.empty() || buffer.meBuilder == eQfBuilderNone)
            continue;
        // Dropping the record here is reported as success, so that callers do not take
        // switched-off logging for a failed operation.
        if (!loggingAvailable() || (gQfBypassMask.load() & BYPASS_LOGGING) != 0) {
            status = STATUS_SUCCESS;
            continue;
        }
        // The ids are moved into the item, which is why the vector is made anew for each mode.
        QfLogItemPtr item = QfAllocateLogItem(eQfItemOperation, &buffer, &ids);
        if (item == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        item->muiAction = action;
        item->muiMode = mode;
        // Tells attachWriteData that it may give the request's own data block to this item. Set
        // for an earlier mode, it would leave the later ones without data. It is cleared straight
        // after the build.
        buffer.mbLastRecord = mode == lastMode;
        QfStatus const built = QfBuildRecord(data, buffer, *item);
        buffer.mbLastRecord = false;
        // A record that cannot be built is not skipped: the same item, with its sequence number
        // and rules, is turned into a resync record, so the log still learns that it missed
        // something.
        if (!QfSuccess(built)) {
            if (context != nullptr) {
                QF_TRACE(QF_NORMAL, "Failed to log IRP_MJ: %d. Log resync reqd: '%s'",
                         static_cast<int>(buffer.meRequest), nameText(item->mpoName));
                // Stored before QFilterLogResyncRequired runs, since that copies the context's
                // status into the record.
                context->muiResyncStatus = built;
            } else {
                QF_TRACE(QF_NORMAL, "Failed to log IRP_MJ: %d. Log resync reqd (No context)",
                         static_cast<int>(buffer.meRequest));
            }
            // The failed build may have left pointers into the item's data. The record's fields
            // are reset before those bytes are let go, and without in-place data the item needs no
            // wait on their account.
            item->moRecord.item = LogItem{};
            item->mtData.clear();
            item->moDataBlock.release();
            item->mpoInPlaceData = nullptr;
            item->muiDataHolding = 0;
            QFilterLogResyncRequired(data, buffer, *item);
        }
        // Data referenced in place must outlive the request until written.
        // A synchronous record holds the operation that made it until its
        // reader acknowledges it (or the record goes to the journal
        // instead), unless it was made outside the operation's own thread.
        bool const wait = item->mpoInPlaceData != nullptr || (mode == eQfSync && !item->mbCopy);
        // The wait was worked out beforehand because item is moved away in this call.
        status = QfQueueLogItem(std::move(item), wait);
        queued = queued || QfSuccess(status);
    }
    // One queued item is enough. If the sync item was queued and the journaled one could not be
    // allocated, the answer is still STATUS_SUCCESS.
    return queued ? STATUS_SUCCESS : status;
}

// The order of the steps is what keeps the log readable: the open comes before the operation, an
// owed resync before new changes, and the name change before the rename's own record.
QfStatus QfLogOperationWithChecks(QfCallbackData const* data, QfOperationBuffer& buffer)
{
    QfStreamHandleContext* const context = buffer.mpoContext.get();
    // Without a full context there is no file state to bring up to date.
    if (context == nullptr || !context->isFull())
        return QfLogOperation(data, buffer);
    bool const resyncBuilder = buffer.meBuilder == eQfBuilderResyncRequired;
    if (!resyncBuilder)
        logOpenState(*context);
    // When this queues a record, eQfContextResyncLogged gets set and QfLogOperation at the end
    // refuses the operation unless it is a close: the resync covers it.
    if (context->hasFlag(eQfContextResyncRequired) && !context->hasFlag(eQfContextResyncLogged) && !resyncBuilder)
        QFilterLogFileResyncRequired(*context);

    // The name the operation found the file under, before a rename changes
    // the context's.
    std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(*context);
    // The local name keeps the old string alive, although passNameChange replaces the name inside
    // the context while still comparing against it.
    if (name != nullptr && (buffer.muiFlags & eQfOpNameAffecting) != 0)
        passNameChange(buffer, *context, name->msFullName);

    // The delete goes first because building the close record marks the context
    // eQfContextCloseLogged, which ends the logging of this open by its id.
    if (buffer.meBuilder == eQfBuilderClose && context->hasFlag(eQfContextDeleteOnClose | eQfContextDeletePending))
        QFilterLogFileDelete(*context);

    // A file no rule followed that is renamed or linked to where rules
    // match is logged whole at its new name instead.
    bool const moved = buffer.meBuilder == eQfBuilderRename || buffer.meBuilder == eQfBuilderLink;
    if (moved && context->muiFileId.load() == QF_NO_FILE_ID && buffer.muiTargetRuleCount > 0 &&
        buffer.mpoTargetName != nullptr) {
        std::optional<QfNodeFd> object;
        // Kept in the optional so that the wrapper lives until QfInlineSync, which receives just
        // the raw descriptor, has returned.
        if (data != nullptr && data->mpoNode != nullptr && data->mpoVolume != nullptr)
            object.emplace(data->mpoVolume->moDescriptors, data->mpoNode);
        // An operation that is processed later is not synchronised here. It takes the failure path
        // below and is logged as an ordinary record.
        QfStatus status = (buffer.muiFlags & eQfOpProcessedLater) != 0
                              ? STATUS_INVALID_PARAMETER
                              : QfInlineSync(*context, *buffer.mpoTargetName, object ? object->get() : -1);
        if (QfSuccess(status) && buffer.meBuilder == eQfBuilderRename) {
            // Another handle of the file that went on working meanwhile
            // makes the copy uncertain. The idle ones now open a file the
            // log knows whole: their opens must not recreate or truncate it.
            std::vector<QfContextPtr> idle;
            for (QfContextPtr const& other : contextsUnder(buffer.mpoTargetName->msFullName, context)) {
                std::shared_ptr<QfParsedName const> const otherName = QfStreamHandleContextNameLock(*other);
                // contextsUnder also returns what is open below the name. Just handles of the very
                // same file matter here.
                if (otherName == nullptr || otherName->msFullName != buffer.mpoTargetName->msFullName)
                    continue;
                // passNameChange made these handles forget their rules when it renamed them, so
                // rules present now show that the handle has done something since.
                if (other->rules() != nullptr) {
                    QF_TRACE(QF_NORMAL, "In-line sync aborted. Simultaneous activity : %s",
                             buffer.mpoTargetName->msFullName.c_str());
                    status = STATUS_NOT_FOUND;
                    break;
                }
                idle.push_back(other);
            }
            if (QfSuccess(status)) {
                // Changed just after every handle was found idle. The disposition ends up in the
                // options of the create record that the handle logs later.
                for (QfContextPtr const& other : idle)
                    other->muiCreateDisposition.store(eQfOpenExisting);
            }
        }
        // The synchronised copy stands for the operation, so no rename or link record follows.
        if (QfSuccess(status))
            return STATUS_SUCCESS;
        QF_TRACE(QF_NORMAL, "In-line sync failed (0x%x): %s", status, buffer.mpoTargetName->msFullName.c_str());
        context->muiResyncStatus = STATUS_NOT_FOUND;
    }
    // Asked a second time because passNameChange may have marked this context after the first
    // check.
    if (context->hasFlag(eQfContextResyncRequired) && !context->hasFlag(eQfContextResyncLogged) && !resyncBuilder)
        QFilterLogFileResyncRequired(*context);
    return QfLogOperation(data, buffer);
}

QfStatus QFilterLogFileOpen(QfStreamHandleContext& context, int openedFd)
{
    if (!context.isFull())
        return STATUS_INVALID_PARAMETER;
    // Only a file whose open is logged gets an id: one without stays
    // unknown to the log until it is synchronised whole.
    bool logged = false;
    // The context's open code is the operation, so the rules that count are those for the way the
    // file was opened.
    QfStatus const status = logForContext(context, context.muiOpenCode.load(), eQfBuilderCreate, logged,
                                          [&context, openedFd](QfOperationBuffer& buffer) {
                                              // Runs after rules matched and before the record is
                                              // built, which reads the id. An id the file already
                                              // has is kept. The descriptor lets a new file's
                                              // security be read through its own open.
                                              if (context.muiFileId.load() == QF_NO_FILE_ID)
                                                  context.muiFileId = QfNextFileId();
                                              buffer.miOpenedFd = openedFd;
                                          });
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        QF_TRACE(QF_NORMAL, "OUT OF MEMORY. Failed to get buffer to log open");
    // Set on a queued record, not on plain success, since a context without matching rules
    // succeeds too.
    if (logged)
        context.setFlags(eQfContextOpenLogged);
    return status;
}

QfStatus QFilterLogFileReopen(QfStreamHandleContext& context)
{
    if (!context.isFull())
        return STATUS_INVALID_PARAMETER;
    bool logged = false;
    QfStatus const status = logForContext(context, context.muiOpenCode.load(), eQfBuilderReopen, logged);
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        QF_TRACE(QF_NORMAL, "OUT OF MEMORY. Failed to get buffer to log reopen");
    // Plain success is enough here: a file that no rule matches any more loses its mark as well.
    if (QfSuccess(status))
        context.clearFlags(eQfContextRulesChanged);
    return status;
}

QfStatus QFilterLogTruncate(QfStreamHandleContext& context)
{
    bool logged = false;
    // No request is passed along, so QfBuildRecord writes a size of 0.
    QfStatus const status = logForContext(context, eQfOpTruncate, eQfBuilderTruncate, logged);
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        QF_TRACE(QF_NORMAL, "OUT OF MEMORY. Failed to get buffer to log truncate");
    return status;
}

QfStatus QFilterLogFileResyncRequired(QfStreamHandleContext& context)
{
    bool logged = false;
    // The rules for writing the file decide who hears of the resync. If there are none the call
    // succeeds, and eQfContextResyncLogged stays clear.
    QfStatus const status = logForContext(context, eQfOpWrite, eQfBuilderResyncRequired, logged);
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        QF_TRACE(QF_NORMAL, "OUT OF MEMORY. Failed to get buffer to log resync");
    return status;
}

QfStatus QfLogFileOpFailure(QfLogItem& item, QfStatus status)
{
    std::uint32_t const type = item.moRecord.packetType;
    // The item refers to its context weakly, so the file may have been closed and freed before its
    // record failed.
    QfContextPtr const context = item.mpoContext.lock();
    bool const concernsFile = item.muiKind == eQfItemOperation || item.muiKind == eQfItemRequeued;
    if (!concernsFile || context == nullptr || !context->isFull()) {
        QF_TRACE(QF_NORMAL, "**ERROR: Failed to Log resync reqd: %d", static_cast<int>(item.moRecord.item.fileId.fileId));
        return STATUS_INVALID_PARAMETER;
    }
    context->muiResyncStatus = status;
    context->setFlags(eQfContextResyncRequired);
    // Must be cleared before the resync is logged, or QfLogOperation would refuse the new record.
    context->clearFlags(eQfContextResyncLogged);
    // Ends what could otherwise go round for ever, a failing resync record producing the next one.
    if (type == ePacketResyncReqdWin) {
        // The resync record itself was lost: the file stays marked, and its
        // next logged operation tries again.
        QF_TRACE(QF_NORMAL, "**ERROR: Failed to Log resync reqd: %d", static_cast<int>(context->muiFileId.load()));
        return STATUS_INVALID_PARAMETER;
    }
    return QFilterLogFileResyncRequired(*context);
}

void QfLogRulesChanged(std::uint32_t previousVersion, std::uint32_t newVersion, bool wait)
{
    QF_TRACE(QF_INFORM, "Rules changed from version %lu to %lu", static_cast<unsigned long>(previousVersion),
             static_cast<unsigned long>(newVersion));
    if (!loggingAvailable())
        return;
    QfLogItemPtr item = QfAllocateLogItem(eQfItemRulesChanged, nullptr, nullptr);
    if (item == nullptr)
        return;
    // The text is set before QfFillMessageRecord, which stores a pointer into msText. Going from
    // version 3 to 4 gives the text "3" and rule set 4.
    item->msText = std::to_string(static_cast<unsigned long>(previousVersion));
    item->muiAction = BINARY_LOG_TYPE_RULES_LOADED;
    item->moRecord.ruleSet = newVersion;
    QfFillMessageRecord(*item, BINARY_LOG_TYPE_RULES_LOADED);
    QfQueueLogItem(std::move(item), wait);
}

void QfLogNotProtected(QfCallbackData& data, mode_t mode)
{
    if (!loggingAvailable())
        return;
    std::shared_ptr<QfRuleSet const> set = QfRulesSetAcquire();
    QfContextPtr context;
    // The context is made just to learn the name and the rules that match it, and is given up on
    // return.
    QfStatus const status = QfContextCreate(context, data, nullptr, set, false);
    QfRulesSetRelease(set);
    if (!QfSuccess(status) || context == nullptr || !context->isFull())
        return;
    std::shared_ptr<QfCachedRules const> const rules = context->rules();
    std::shared_ptr<QfParsedName const> const name = QfStreamHandleContextNameLock(*context);
    if (rules == nullptr || rules->mtDescriptors.empty() || name == nullptr)
        return;
    // Whatever is not one of the three tested kinds is called a block device, so the caller has to
    // pass the mode of a special file.
    char const* const kind = S_ISFIFO(mode)   ? "FIFO"
                             : S_ISSOCK(mode) ? "socket"
                             : S_ISCHR(mode)  ? "character device"
                                              : "block device";
    constexpr std::uint32_t MESSAGE_TEXT = 3;
    constexpr std::uint32_t WARNING_LEVEL = 3;
    QfLogItemPtr item = QfAllocateLogItem(eQfItemMessage, nullptr, nullptr);
    if (item == nullptr)
        return;
    // Joining the strings can throw when memory runs out. It is reported like other failed
    // allocations and the message is dropped.
    try {
        item->msText = "not protected: " + name->msFullName + " (" + kind + ")";
    } catch (std::bad_alloc const&) {
        QfAllocationFailed();
        return;
    }
    item->muiAction = MESSAGE_TEXT;
    QfFillMessageRecord(*item, MESSAGE_TEXT);
    // QfFillMessageRecord sets level 1, so the warning level has to come after it.
    item->moRecord.item.msg.level = WARNING_LEVEL;
    QF_TRACE(QF_VERBOSE, "%s", item->msText.c_str());
    QfQueueLogItem(std::move(item), false);
}

void QfLogTreeHeldBeforeMount(std::string const& tree, std::vector<std::string> const& holds)
{
    if (holds.empty() || !loggingAvailable())
        return;
    constexpr std::uint32_t MESSAGE_TEXT = 3;
    constexpr std::uint32_t WARNING_LEVEL = 3;
    for (std::string const& hold : holds) {
        QfLogItemPtr item = QfAllocateLogItem(eQfItemMessage, nullptr, nullptr);
        if (item == nullptr)
            return;
        item->msText = hold;
        item->muiAction = MESSAGE_TEXT;
        QfFillMessageRecord(*item, MESSAGE_TEXT);
        item->moRecord.item.msg.level = WARNING_LEVEL;
        QfQueueLogItem(std::move(item), false);
    }
    auto name = std::make_shared<QfParsedName>();
    if (!QfSuccess(QfParseName(tree, true, *name))) {
        QF_TRACE(QF_NORMAL, "**ERROR: Failed to Log resync reqd of tree '%s'", tree.c_str());
        return;
    }
    // The tree is not one file under one rule: the resync goes to every
    // rule of the set, as the journal's start does.
    std::vector<std::uint32_t> rules;
    if (std::shared_ptr<QfRuleSet const> const set = QfRulesSetAcquire()) {
        // Just the entries that hold a rule count. A rule that appears in several entries is
        // listed once: entries for rules 2, 5 and 2 give 2, 5.
        for (QfRuleListEntry const& entry : set->mtCaseSensitive) {
            auto const* rule = std::get_if<std::unique_ptr<QfRule>>(&entry.moPayload);
            if (rule != nullptr && *rule != nullptr &&
                std::find(rules.begin(), rules.end(), (*rule)->muiNumber) == rules.end())
                rules.push_back((*rule)->muiNumber);
        }
    }
    QfLogItemPtr item = QfAllocateLogItem(eQfItemMessage, nullptr, &rules);
    if (item == nullptr)
        return;
    // The record's path will point into this name, so the item must own it before
    // QfFillTreeResyncRecord runs.
    item->mpoName = std::move(name);
    item->mbDirectory = true;
    QfFillTreeResyncRecord(*item, STATUS_DEVICE_BUSY);
    QF_TRACE(QF_NORMAL, "**Logged resync reqd of tree '%s'", tree.c_str());
    QfQueueLogItem(std::move(item), false);
}

QfStatus QFilterDoLogBlockedOp(QfCallbackData const* data, QfStreamHandleContext* context, std::uint32_t operation,
                               QfRuleDescriptor const* rules, std::uint32_t ruleCount, QfRecordBuilderE builder,
                               bool copy)
{
    std::shared_ptr<QfParsedName const> const name =
        context != nullptr ? QfStreamHandleContextNameLock(*context) : nullptr;
    QF_TRACE(QF_INFORM, "Blocked operation %u on '%s' by rule %u", static_cast<unsigned>(operation), nameText(name),
             rules != nullptr && ruleCount > 0 ? static_cast<unsigned>(rules[0].muiRule) : 0u);
    // Without a full context or a rule to log under, the trace above is all that remains of the
    // refusal.
    if (context == nullptr || !context->isFull() || rules == nullptr || ruleCount == 0)
        return STATUS_SUCCESS;
    // The record of the refused operation refers to the file by its id, so the open goes first.
    // The four operations listed here are logged without that step.
    if (!context->hasFlag(eQfContextOpenLogged) && operation != eQfOpOpen && operation != eQfOpCreate &&
        operation != eQfOpUnlink && operation != eQfOpMkdir)
        QFilterLogFileOpen(*context);
    QfRuleListView const list{rules, ruleCount};
    QfContextPtr const shared = context->shared_from_this();
    QfOperationBufferPtr buffer =
        QFilterDoAllocateOperationBuffer(data, shared, builder, operation, &list, 1, true, false, nullptr);
    if (buffer == nullptr) {
        QF_TRACE(QF_NORMAL, "OUT OF MEMORY. Failed to get buffer to log blocked op");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The item then copies what it needs, and a synchronous record does not hold up the caller.
    if (copy)
        buffer->muiFlags |= eQfOpProcessedLater;
    // The refused operation changed nothing, so its bytes are kept out of the record.
    buffer->muiDataLength = 0;
    buffer->mpoData = nullptr;
    // Goes to QfLogOperation directly: the checks would pass a refused rename or delete on to the
    // file's other handles as if it had happened.
    QfStatus const status = QfLogOperation(data, *buffer);
    QfDecOutstandingOps(buffer);
    return status;
}
