#ifndef FILTERDRIVER_FUSE_QFLOGITEM_H
#define FILTERDRIVER_FUSE_QFLOGITEM_H

#include "filterdriver/fuse/qfcallbackdata.h"
#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdatablock.h"
#include "filterdriver/fuse/qfevent.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfopbuffer.h"
#include "filterdriver/fuse/qfstatus.h"

#include "filtertools/logrecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Kinds of log items, as the logging thread treats them.
enum QfLogItemKindE : std::uint32_t {
    eQfItemOperation = 0,
    eQfItemMessage = 1,        // a message record from a command
    eQfItemNextJournal = 2,    // start a new journal file
    eQfItemRequeued = 3,       // an operation handed back by a logging port, for the journal
    eQfItemRulesChanged = 4,
    eQfItemSyncStart = 5,
    eQfItemSyncStop = 6,
    eQfItemAsyncStart = 7,
    eQfItemAsyncStop = 8,
    eQfItemPolicy = 9,
    eQfItemPolicyRequeued = 10
};

// How an item's data are held.
constexpr std::uint32_t QF_DATA_COPIED = 7;

// One capture record in the making, with everything the record points at
// until it has been written: allocated and numbered by a producer, filled
// by a builder, then owned by the log queue and the logging thread, which
// frees it. moRecord's pointer slots point into this item's own strings and
// buffers (or the operation's data while the producer waits), so an item is
// never copied or moved once built. Touched by one thread at a time.
struct QfLogItem {
    QfLogItem() = default;
    ~QfLogItem();
    QfLogItem(QfLogItem const&) = delete;
    QfLogItem& operator=(QfLogItem const&) = delete;

    std::uint32_t muiKind = eQfItemOperation;
    // A producer that waits for the item is woken by this event when the
    // item is freed.
    QfEvent* mpoWaiter = nullptr;
    std::uint32_t muiAction = 0;  // operations: the combined action; messages: the message type
    std::uint32_t muiRequestFlags = 0;
    std::uint32_t muiMode = 0;    // the comms mode of this copy
    std::string msText;           // messages
    std::vector<std::uint32_t> mtRules;
    bool mbCopy = false;          // names and data are the item's own
    std::shared_ptr<QfParsedName const> mpoName;
    std::shared_ptr<QfParsedName const> mpoTargetName;  // rename, link
    bool mbDirectory = false;
    std::string msProcessName;
    std::vector<std::uint8_t> mtData;        // owned copy of short data
    QfDataBlock moDataBlock;                 // owned copy of long data
    std::vector<std::uint8_t> mtOwnerSid;
    std::vector<std::uint8_t> mtGroupSid;
    std::uint32_t muiDataHolding = 0;
    // The record's slot that refers to the producer's data in place (null
    // when the data are the item's own).
    LogBuffer* mpoInPlaceData = nullptr;
    // The file the record is about, so that a record that cannot be
    // delivered intact marks it for resynchronisation.
    std::weak_ptr<QfStreamHandleContext> mpoContext;
    LogRecord moRecord{};
};

using QfLogItemPtr = std::unique_ptr<QfLogItem>;

// An item of kind; an operation (kind 0) takes buffer's names, flags and
// context and the rule ids (moved out of ruleIds), and is numbered with the
// operation's time; messages and policy events are numbered now; the
// markers and the new-journal request are not numbered. Null when memory
// failed.
QfLogItemPtr QfAllocateLogItem(std::uint32_t kind, QfOperationBuffer const* buffer,
                               std::vector<std::uint32_t>* ruleIds);
// Frees an item, waking a producer that waits for it.
void QfFreeLogItem(QfLogItemPtr& item);

// Fills the record of an operation item with buffer's builder; a failure
// status leaves the item to become a resync-required record.
QfStatus QfBuildRecord(QfCallbackData const* data, QfOperationBuffer& buffer, QfLogItem& item);
// The resync-required record of the item's file (always succeeds).
QfStatus QFilterLogResyncRequired(QfCallbackData const* data, QfOperationBuffer& buffer, QfLogItem& item);

// Puts data into the item: referenced in place unless the item is a copy,
// the data must be copied, or ForcedDataCopy is set.
QfStatus QfAttachLogData(QfLogItem& item, LogBuffer& slot, std::uint8_t const* data, std::uint32_t length,
                         bool needsCopy, std::uint32_t kind);

// Makes data referred to in place the item's own (for a producer that
// cannot wait); false when memory failed.
bool QfTakeLogData(QfLogItem& item);

// The LOGMSG record of a message item (type, text in msText).
void QfFillMessageRecord(QfLogItem& item, std::uint32_t type);
// The resync-required record of a whole tree (its name in mpoName), for no
// file in particular.
void QfFillTreeResyncRecord(QfLogItem& item, std::uint32_t status);

// An extended attribute as records carry it: one entry of the extended-
// attribute stream (next-entry offset 0, flags, name length, value length,
// the name and its NUL, the value); false when the name or the value is
// longer than the entry's fields hold.
bool QfEaEntry(char const* name, char const* value, std::size_t length, std::vector<std::uint8_t>& entry);

#endif
