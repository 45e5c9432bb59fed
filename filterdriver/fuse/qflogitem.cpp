/*
 * Allocates log items and fills in their records. QfAllocateLogItem stamps an item and takes over
 * what it needs from the operation, then QfBuildRecord picks the packet type from the buffer's
 * builder and fills its fields from the context, the request and the item. Records hold bare
 * pointers into strings and vectors that the item owns, so those members are set before the record
 * refers to them and stay unchanged afterwards. Written data are either copied into the item or
 * referenced in place, and QfTakeLogData turns the second form into the first. A build that fails
 * just returns a status. The item can then be refilled as a resync record by
 * QFilterLogResyncRequired.
 */
#include "filterdriver/fuse/qflogitem.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflogthread.h"
#include "filterdriver/fuse/qfsecurity.h"

#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>

namespace {

// A FILETIME counts units of 100 nanoseconds from the start of 1601.
constexpr std::uint64_t FILETIME_TICKS_PER_SECOND = 10000000ull;
// Seconds from 1601 to the start of 1970.
constexpr std::uint64_t FILETIME_TO_1970 = 11644473600ull;

// Create options that never reach a record.
constexpr std::uint32_t CREATE_OPTIONS_DROPPED = 0x3000;
// Lies within the dropped bits, so QfBuildRecord passes it on as the record flag
// LOG_FLAG_BY_FILE_ID instead.
constexpr std::uint32_t CREATE_OPEN_BY_FILE_ID = 0x2000;
// The disposition of a re-open: open the file that is there.
constexpr std::uint32_t DISPOSITION_OPEN = 1;

// Flag bits of a set-attributes record.
constexpr std::uint32_t SETATTR_ACCESS = 8;
// The access and write bits say which of the two times in the record were given. A change of the
// write time alone gives 16 | 128 = 144.
constexpr std::uint32_t SETATTR_WRITE = 16;
constexpr std::uint32_t SETATTR_ATTRIBUTES = 128;
constexpr std::uint32_t GETATTR_FLAGS = 184;
// Security information of a change of owner, group and permissions.
constexpr std::uint32_t SECURITY_OWNER_GROUP_DACL = 7;
// The longest value an extended-attribute entry holds.
constexpr std::size_t EA_VALUE_MAX = 0xFFFF;
// The name's length is stored in a single byte of the entry.
constexpr std::size_t EA_NAME_MAX = 0xFF;

// Data kinds of an item's data (how the data are held).
constexpr std::uint32_t DATA_KIND_BUFFER = 5;

// Rounds down to whole seconds since 1970: 116444736010000000 / 10000000 = 11644473601, which
// gives 1. Times up to 1970, zero among them, give 0 instead of wrapping round.
std::uint32_t secondsOf(std::uint64_t filetime)
{
    std::uint64_t const seconds = filetime / FILETIME_TICKS_PER_SECOND;
    return seconds > FILETIME_TO_1970 ? static_cast<std::uint32_t>(seconds - FILETIME_TO_1970) : 0;
}

// The record's fields are plain char pointers, hence the cast. The pointer goes stale as soon as
// the string is changed or destroyed.
char* text(std::string const& value)
{
    return const_cast<char*>(value.c_str());
}

// Stands in for missing names, so that the path pointers are not null.
char const EMPTY[] = "";

// The path descriptor of a name: names keep their case, so there is no
// second form of the last component.
void fillPath(LogPath& path, QfParsedName const* name)
{
    if (name == nullptr) {
        path = LogPath{1, const_cast<char*>(EMPTY), 0, 0, const_cast<char*>(EMPTY), 0};
        return;
    }
    path.state = name->mbCaseSensitive ? 1 : 0;
    // Points into the name object, so the item must hold that name for as long as its record is in
    // use.
    path.path = text(name->msFullName);
    // The offsets are those QfParseName left in the name. They index into the full path rather
    // than pointing at separate strings.
    path.parentNameOffset = name->moFinalComponent.muiOffset;
    path.fileNameOffset = name->moBaseName.muiLength;
    if (name->mbCaseSensitive) {
        path.altPath = const_cast<char*>(EMPTY);
        path.altFileNameOffset = 0;
    } else {
        // Without case sensitivity the last component is also given in its original spelling, with
        // the offset of its stream part.
        path.altPath = text(name->msOriginalFinal);
        path.altFileNameOffset = name->moOriginalStream.muiOffset;
    }
}

// Describes the bytes without copying them, so the vector must not grow or be reassigned
// afterwards. An empty vector gives length 0 and a null pointer.
LogBuffer blob(std::vector<std::uint8_t>& bytes)
{
    return LogBuffer{static_cast<std::uint32_t>(bytes.size()), 0,
                     bytes.empty() ? nullptr : reinterpret_cast<char*>(bytes.data())};
}

bool wantsData(QfLogItem const& item)
{
    // Under other actions a write is still recorded with its offset and length, but without its
    // bytes.
    return item.muiAction == eQfLogChangedAndData;
}

// The data of a write: when the record is to own a copy of them, the last
// record of the operation takes the block that holds the request's bytes
// (the one the request was read into, or the one they were read into out of
// the kernel's pipe) rather than copying them. Otherwise the record refers
// to them in place, and its producer waits until it has been delivered.
QfStatus attachWriteData(QfOperationBuffer& buffer, QfLogItem& item, LogBuffer& slot)
{
    QfDataBlock& owned = buffer.moOwnedCopy;
    std::uint8_t const* const data = buffer.mpoData;
    // Any one of the three is enough: the item asks for a copy, the buffer's data will not last,
    // or copying is forced for the whole driver.
    bool const copied = item.mbCopy || buffer.mbNeedsCopy || gQfDriverGlobals.mbForcedDataCopy.load();
    // The block can be handed over just if the data lie wholly inside it. In a block of 4096
    // bytes, 4000 bytes at offset 80 end at 4080 and fit, while at offset 100 they would end at
    // 4100 and be left to QfAttachLogData.
    if (copied && buffer.mbLastRecord && !owned.empty() && data != nullptr && data >= owned.data() &&
        data + buffer.muiDataLength <= owned.data() + owned.size()) {
        item.moDataBlock = std::move(owned);
        item.muiDataHolding = QF_DATA_COPIED;
        // The bytes now belong to the item, so the buffer must no longer offer them. That is why
        // just the operation's last record may take the block.
        buffer.mpoData = nullptr;
        slot = LogBuffer{buffer.muiDataLength, 0, reinterpret_cast<char*>(const_cast<std::uint8_t*>(data))};
        return STATUS_SUCCESS;
    }
    // An earlier record, or data outside the block, gets its own copy or a reference in place.
    return QfAttachLogData(item, slot, buffer.mpoData, buffer.muiDataLength, buffer.mbNeedsCopy, buffer.muiDataKind);
}

// Records a write by path instead of by file id, for a file whose open the log does not know or
// whose close it already has.
QfStatus buildWritePath(QfCallbackData const* data, QfOperationBuffer& buffer, QfLogItem& item)
{
    (void)data;
    LogRecord& record = item.moRecord;
    record.packetType = ePacketWritePathWin;
    LogItemWritePathWin& fields = record.item.writePathWin;
    if (item.mpoName == nullptr)
        QF_TRACE(QF_NORMAL, "Log writepath with no name (%ld:0x%x)", static_cast<long>(buffer.muiOperation),
                 item.muiRequestFlags);
    fillPath(fields.path, item.mpoName.get());
    fields.offset = static_cast<std::uint64_t>(buffer.miByteOffset);
    // A refused write put nothing into the file, so its length is given as 0.
    fields.length = item.muiAction == eQfBlockOperation ? 0 : buffer.muiDataLength;
    if (wantsData(item) && buffer.muiDataLength > 0) {
        // A length without bytes cannot be logged truthfully. The failure makes QfLogOperation
        // send a resync record instead.
        if (buffer.mpoData == nullptr) {
            QF_TRACE(QF_NORMAL, "ERROR: Log %lld: writepath with NULL ptr, size %ld",
                     static_cast<long long>(record.sequence), static_cast<long>(buffer.muiDataLength));
            return STATUS_INVALID_PARAMETER;
        }
        return attachWriteData(buffer, item, fields.data);
    }
    return STATUS_SUCCESS;
}

} // namespace

bool QfEaEntry(char const* name, char const* value, std::size_t length, std::vector<std::uint8_t>& entry)
{
    std::size_t const nameLength = name != nullptr ? std::strlen(name) : 0;
    // These limits protect the narrowing casts below: a name of 256 characters would be stored
    // with length 0.
    if (nameLength > EA_NAME_MAX || length > EA_VALUE_MAX)
        return false;
    // Filling with zeros also provides the first five bytes and the NUL after the name. A name of
    // 6 characters with a value of 3 bytes takes 8 + 6 + 1 + 3 = 18 bytes, the value starting at
    // 15.
    entry.assign(8 + nameLength + 1 + length, 0);
    entry[5] = static_cast<std::uint8_t>(nameLength);
    // The value's length is stored low byte first: 300 is 0x012C, so byte 6 holds 0x2C and byte 7
    // holds 0x01.
    entry[6] = static_cast<std::uint8_t>(length & 0xFF);
    entry[7] = static_cast<std::uint8_t>(length >> 8);
    if (nameLength > 0)
        std::memcpy(entry.data() + 8, name, nameLength);
    // The value may be null when the length is 0, which is how a removal is written.
    if (length > 0)
        std::memcpy(entry.data() + 8 + nameLength + 1, value, length);
    return true;
}

// A producer waiting for its item is released whichever way the item ends, even if it is dropped
// unwritten. Without this the waiting operation would hang.
QfLogItem::~QfLogItem()
{
    if (mpoWaiter != nullptr)
        mpoWaiter->set();
}

QfLogItemPtr QfAllocateLogItem(std::uint32_t kind, QfOperationBuffer const* buffer,
                               std::vector<std::uint32_t>* ruleIds)
{
    // The test relies on eQfItemPolicyRequeued being the highest kind. A kind added after it would
    // be turned away here.
    if (kind > eQfItemPolicyRequeued) {
        QF_TRACE(QF_NORMAL, "Request for invalid Log buffer type %d", static_cast<int>(kind));
        return nullptr;
    }
    // An operation item needs its buffer and its rules, a policy item just the rules.
    if ((kind == eQfItemOperation && (buffer == nullptr || ruleIds == nullptr)) ||
        (kind == eQfItemPolicy && ruleIds == nullptr)) {
        QF_TRACE(QF_NORMAL, "NO MEMORY: Failed to allocate op buffer/contents");
        return nullptr;
    }
    QfLogItemPtr item(new (std::nothrow) QfLogItem);
    if (item == nullptr) {
        QfAllocationFailed();
        QF_TRACE(QF_NORMAL, "NO MEMORY: Failed to allocate op buffer/contents");
        return nullptr;
    }
    item->muiKind = kind;
    LogRecord& record = item->moRecord;
    record.flags = LOG_FLAG_ALLOCATED;
    // The current version is the default. An operation with a context replaces it below by the set
    // its rules were taken from, which may be older by now.
    record.ruleSet = gQfDriverGlobals.muiRulesVersion.load();
    // Leaves the caller's vector emptied of its ids.
    if (ruleIds != nullptr)
        item->mtRules = std::move(*ruleIds);
    if (kind == eQfItemOperation) {
        item->muiRequestFlags = static_cast<std::uint32_t>(buffer->miRequestFlags);
        item->mbCopy = (buffer->muiFlags & eQfOpProcessedLater) != 0;
        QfStreamHandleContext* const context = buffer->mpoContext.get();
        if (context != nullptr) {
            // Held weakly: an item waiting in the queue does not keep a closed file's context
            // alive, so users have to lock it and expect null.
            item->mpoContext = buffer->mpoContext;
            item->mbDirectory = context->isDirectory();
            // The address serves as a number that identifies the handle. It is not a reference to
            // be followed.
            record.shc = reinterpret_cast<std::uintptr_t>(context);
            record.ruleSet = buffer->muiRuleSetId;
            // The item shares the name as it is at this moment. A later rename gives the context
            // another name object and leaves this one alone.
            item->mpoName = QfStreamHandleContextNameLock(*context);
            item->msProcessName = context->msProcessName;
        }
        // Copied in full, because the target name belongs to the buffer and the item can outlive
        // that.
        if (buffer->mpoTargetName != nullptr)
            item->mpoTargetName = std::make_shared<QfParsedName const>(*buffer->mpoTargetName);
        // Taken after msProcessName has its final value. Without a context it points to an empty
        // string.
        record.processName = text(item->msProcessName);
        // The record takes the time of the operation, not that of its allocation.
        QfAssignSequence(record, secondsOf(buffer->muiTime));
    } else if (kind == eQfItemMessage || kind == eQfItemRulesChanged || kind == eQfItemPolicy ||
               kind == eQfItemNextJournal) {
        QfAssignSequence(record, 0);
    } else {
        // The remaining kinds get no sequence number here, just the present time.
        record.time = static_cast<std::uint32_t>(std::time(nullptr));
    }
    return item;
}

void QfFreeLogItem(QfLogItemPtr& item)
{
    // The caller's pointer is null afterwards.
    item.reset();
}

void QfFillMessageRecord(QfLogItem& item, std::uint32_t type)
{
    LogRecord& record = item.moRecord;
    record.packetType = ePacketLogMsg;
    record.item.msg.type = type;
    record.item.msg.level = 1;
    // msText must have its final value before this call, since the record just points at it.
    record.item.msg.text = text(item.msText);
    record.item.msg.data = LogBuffer{0, 0, nullptr};
}

void QfFillTreeResyncRecord(QfLogItem& item, std::uint32_t status)
{
    LogRecord& record = item.moRecord;
    record.packetType = ePacketResyncReqdWin;
    record.flags |= LOG_FLAG_DIRECTORY;
    // A tree has no file id, so the reader has to go by the path and the directory flag. The
    // item's name must be set before the call.
    record.item.resyncReqdWin.fileId = QF_NO_FILE_ID;
    record.item.resyncReqdWin.status = status;
    fillPath(record.item.resyncReqdWin.path, item.mpoName.get());
}

namespace {

// Copies length bytes of data into the item: long data into a pooled block,
// short data into its vector. Null when memory failed.
std::uint8_t* ownCopy(QfLogItem& item, std::uint8_t const* data, std::uint32_t length)
{
    std::uint8_t* copy = nullptr;
    // The size alone decides where the copy lives, and the item keeps it there until it is freed
    // or its data are cleared.
    if (length >= QF_POOLED_DATA_MINIMUM) {
        if (!item.moDataBlock.take(length))
            return nullptr;
        copy = item.moDataBlock.data();
    } else {
        // Turns the exception into the null that the callers test for, as with a block that cannot
        // be had.
        try {
            item.mtData.resize(length);
        } catch (std::bad_alloc const&) {
            return nullptr;
        }
        copy = item.mtData.data();
    }
    std::memcpy(copy, data, length);
    return copy;
}

} // namespace

QfStatus QfAttachLogData(QfLogItem& item, LogBuffer& slot, std::uint8_t const* data, std::uint32_t length,
                         bool needsCopy, std::uint32_t kind)
{
    // Cleared first, so that a record without data, or one whose copy failed, has a well-formed
    // empty slot.
    slot = LogBuffer{0, 0, nullptr};
    if (data == nullptr || length == 0)
        return STATUS_SUCCESS;
    if (item.mbCopy || needsCopy || gQfDriverGlobals.mbForcedDataCopy.load()) {
        std::uint8_t* const copy = ownCopy(item, data, length);
        if (copy == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        item.muiDataHolding = QF_DATA_COPIED;
        slot = LogBuffer{length, 0, reinterpret_cast<char*>(copy)};
        return STATUS_SUCCESS;
    }
    // In place, the kind given by the caller says how the bytes are held. They stay the
    // producer's, which is why QfLogOperation waits for an item with mpoInPlaceData set.
    item.muiDataHolding = kind;
    slot = LogBuffer{length, 0, reinterpret_cast<char*>(const_cast<std::uint8_t*>(data))};
    // The address of the slot is kept for QfTakeLogData, so the slot has to be a field of this
    // item's own record and not a temporary.
    item.mpoInPlaceData = &slot;
    return STATUS_SUCCESS;
}

// Makes an item independent of the producer's memory by replacing the reference in place with a
// copy. An item that refers to nothing in place is already independent and gives true.
bool QfTakeLogData(QfLogItem& item)
{
    LogBuffer* const slot = item.mpoInPlaceData;
    if (slot == nullptr)
        return true;
    std::uint8_t* const copy = ownCopy(item, reinterpret_cast<std::uint8_t const*>(slot->data), slot->length);
    if (copy == nullptr) {
        // On failure the slot is emptied, so the record cannot lead to memory that its producer is
        // about to reuse. False tells the caller that the bytes are lost.
        slot->length = 0;
        slot->data = nullptr;
        return false;
    }
    slot->data = reinterpret_cast<char*>(copy);
    item.muiDataHolding = QF_DATA_COPIED;
    // Nothing is referenced in place any more, so the producer's buffer is no longer needed for
    // this item.
    item.mpoInPlaceData = nullptr;
    return true;
}

QfStatus QFilterLogResyncRequired(QfCallbackData const* data, QfOperationBuffer& buffer, QfLogItem& item)
{
    (void)data;
    LogRecord& record = item.moRecord;
    record.packetType = ePacketResyncReqdWin;
    LogItemResyncReqdWin& fields = record.item.resyncReqdWin;
    QfStreamHandleContext* const context = buffer.mpoContext.get();
    if (context != nullptr && context->isFull()) {
        // The name is fetched again, since the file may have been renamed after the item was
        // allocated.
        item.mpoName = QfStreamHandleContextNameLock(*context);
        QF_TRACE(QF_NORMAL, "**Logged resync reqd 0x%x: '%s'", context->muiResyncStatus.load(),
                 item.mpoName != nullptr ? item.mpoName->msFullName.c_str() : "");
        fields.fileId = context->muiFileId.load();
        fields.status = context->muiResyncStatus.load();
        // Set while the record is built, before it is queued. From here on QfLogOperation refuses
        // the file's other records except its close.
        context->setFlags(eQfContextResyncRequired | eQfContextResyncLogged);
    } else {
        if (item.mpoName != nullptr)
            QF_TRACE(QF_NORMAL, "**Logged resync reqd: '%s'", item.mpoName->msFullName.c_str());
        else
            QF_TRACE(QF_NORMAL, "**Logged resync reqd: File unknown");
        // Without a full context there is neither an id nor a stored status, so the record rests
        // on whatever name the item has.
        fields.fileId = QF_NO_FILE_ID;
        fields.status = STATUS_INVALID_PARAMETER;
    }
    fillPath(fields.path, item.mpoName.get());
    return STATUS_SUCCESS;
}

QfStatus QfBuildRecord(QfCallbackData const* data, QfOperationBuffer& buffer, QfLogItem& item)
{
    QfStreamHandleContext* const context = buffer.mpoContext.get();
    LogRecord& record = item.moRecord;
    // Comes before the context checks because a resync record can be made without a context.
    if (buffer.meBuilder == eQfBuilderResyncRequired)
        return QFilterLogResyncRequired(data, buffer, item);
    // A rename without a full context is still recorded, by its target path alone.
    if (buffer.meBuilder == eQfBuilderRename && (context == nullptr || !context->isFull())) {
        record.packetType = ePacketRenameWin;
        record.item.renameWin.fileId = QF_NO_FILE_ID;
        fillPath(record.item.renameWin.path, item.mpoTargetName.get());
        record.item.renameWin.targetRules = buffer.muiTargetRuleCount;
        return STATUS_SUCCESS;
    }
    if (context == nullptr || !context->isFull())
        return STATUS_INVALID_PARAMETER;
    // Read once, so that a record cannot mix two values if the id is given meanwhile.
    std::uint32_t const fileId = context->muiFileId.load();
    switch (buffer.meBuilder) {
    case eQfBuilderCreate: {
        record.packetType = ePacketCreateWin;
        LogItemCreateWin& fields = record.item.createWin;
        fields.fileId = fileId;
        fillPath(fields.path, item.mpoName.get());
        fields.secondName = nullptr;
        fields.origTime = secondsOf(context->muiCreatedAt);
        // Decided by how the file was opened: a plain open means it was there before, and its
        // security is then not recorded.
        fields.exists = context->muiOpenCode.load() == eQfOpOpen ? 1 : 0;
        fields.security = LogBuffer{0, 0, nullptr};
        // A new file's security comes through the open that made it, when
        // the record is made during that open.
        if (fields.exists == 0 && item.mpoName != nullptr &&
            QfSuccess(buffer.miOpenedFd >= 0
                          ? QfReadSecurityDescriptorOf(buffer.miOpenedFd, item.mpoName->msFullName, item.mtData)
                          : QfReadSecurityDescriptor(item.mpoName->msFullName, context->mpoInstance, item.mtData))) {
            // Reached just when the descriptor could be read. A failed read leaves the security
            // empty and the create record still goes out.
            item.muiDataHolding = QF_DATA_COPIED;
            fields.security = blob(item.mtData);
        }
        fields.desiredAccess = context->muiDesiredAccess;
        fields.attributes = context->muiFileAttributes;
        // The disposition takes the top byte and the options the rest. Disposition 2 with options
        // 0x2060 gives 0x02002060, and without the dropped bits 0x02000060.
        fields.options = ((context->muiCreateDisposition.load() << 24) | context->muiCreateOptions) & ~CREATE_OPTIONS_DROPPED;
        fields.shareAccess = context->muiShareAccess;
        // Copied into the item first, because the two buffers below point into the item's vectors
        // and must not depend on the context.
        item.mtOwnerSid = context->mtUserSids;
        item.mtGroupSid = context->mtGroupSids;
        fields.userSid = blob(item.mtOwnerSid);
        fields.secondSid = blob(item.mtGroupSid);
        if ((context->muiCreateOptions & CREATE_OPEN_BY_FILE_ID) != 0)
            record.flags |= LOG_FLAG_BY_FILE_ID;
        return STATUS_SUCCESS;
    }
    case eQfBuilderClose:
        if (!context->hasFlag(eQfContextOpenLogged)) {
            QF_TRACE(QF_INFORM, "Don't log close. Didn't log open");
            return STATUS_INVALID_PARAMETER;
        }
        // From now on writes through this handle are logged by path and truncations likewise,
        // since the log regards the id as closed.
        context->setFlags(eQfContextCloseLogged);
        record.packetType = ePacketClose;
        record.item.fileId.fileId = fileId;
        return STATUS_SUCCESS;
    case eQfBuilderWrite: {
        // An id is usable just from the logged open to the logged close.
        if (fileId == QF_NO_FILE_ID || context->hasFlag(eQfContextCloseLogged)) {
            QF_TRACE(QF_INFORM, "Logging write as writepath: %d, %s, flags 0x%x", static_cast<int>(fileId),
                     item.mpoName != nullptr ? item.mpoName->msFullName.c_str() : "", item.muiRequestFlags);
            return buildWritePath(data, buffer, item);
        }
        record.packetType = ePacketWrite;
        LogItemWrite& fields = record.item.write;
        fields.fileId = fileId;
        fields.offset = static_cast<std::uint64_t>(buffer.miByteOffset);
        fields.length = item.muiAction == eQfBlockOperation ? 0 : buffer.muiDataLength;
        if (wantsData(item) && buffer.muiDataLength > 0) {
            if (buffer.mpoData == nullptr) {
                QF_TRACE(QF_NORMAL, "ERROR: Log %lld: write with NULL ptr, size %ld",
                         static_cast<long long>(record.sequence), static_cast<long>(buffer.muiDataLength));
                return STATUS_INVALID_PARAMETER;
            }
            // May leave buffer.mpoData null when this is the operation's last record.
            return attachWriteData(buffer, item, fields.data);
        }
        return STATUS_SUCCESS;
    }
    case eQfBuilderWritePath:
        return buildWritePath(data, buffer, item);
    case eQfBuilderRead:
        record.packetType = ePacketRead;
        record.item.read.fileId = fileId;
        // An operation logged outside a request has no range, so both fields become 0.
        record.item.read.offset = data != nullptr ? static_cast<std::uint64_t>(data->miOffset) : 0;
        record.item.read.length = data != nullptr ? data->muiLength : 0;
        return STATUS_SUCCESS;
    case eQfBuilderQueryDirectory:
        record.packetType = ePacketRead;
        record.item.read = LogItemRead{fileId, 0, 0};
        return STATUS_SUCCESS;
    case eQfBuilderRename:
        record.packetType = ePacketRenameWin;
        record.item.renameWin.fileId = fileId;
        // The path is the new name. The old one is known to the log through the file id.
        fillPath(record.item.renameWin.path, item.mpoTargetName.get());
        record.item.renameWin.thirdName = nullptr;
        record.item.renameWin.targetRules = buffer.muiTargetRuleCount;
        return STATUS_SUCCESS;
    case eQfBuilderLink:
        record.packetType = ePacketLinkWin;
        record.item.linkWin.fileId = fileId;
        fillPath(record.item.linkWin.path, item.mpoTargetName.get());
        return STATUS_SUCCESS;
    case eQfBuilderSymlink: {
        record.packetType = ePacketSymlinkWin;
        LogItemSymlinkWin& fields = record.item.symlinkWin;
        fields.fileId = fileId;
        fillPath(fields.path, item.mpoName.get());
        // Copied in any case, because the target string belongs to the request. The length leaves
        // out the terminating NUL.
        if (wantsData(item) && data != nullptr && data->mszLinkTarget != nullptr)
            return QfAttachLogData(item, fields.reparse, reinterpret_cast<std::uint8_t const*>(data->mszLinkTarget),
                                   static_cast<std::uint32_t>(std::strlen(data->mszLinkTarget)), true,
                                   DATA_KIND_BUFFER);
        return STATUS_SUCCESS;
    }
    case eQfBuilderUnlink:
        record.packetType = ePacketUnlinkWin;
        record.item.fileId.fileId = fileId;
        return STATUS_SUCCESS;
    case eQfBuilderTruncate: {
        record.packetType = ePacketTruncateWin;
        LogItemTruncateWin& fields = record.item.truncateWin;
        // The file is named either by id or by path: with one given, the other is left blank.
        bool const byPath = fileId == QF_NO_FILE_ID || !context->hasFlag(eQfContextOpenLogged) ||
                            context->hasFlag(eQfContextCloseLogged);
        fields.fileId = byPath ? QF_NO_FILE_ID : fileId;
        fillPath(fields.path, byPath ? item.mpoName.get() : nullptr);
        std::uint64_t size = 0;
        // For a fallocate the size is the end of the range: offset 4096 with length 1000 gives
        // 5096. Other requests carry the new size in the offset, and without a request it is 0, as
        // when an open truncates the file.
        if (data != nullptr)
            size = data->meRequest == eQfRequestFallocate ? static_cast<std::uint64_t>(data->miOffset) + data->muiLength
                                                          : static_cast<std::uint64_t>(data->miOffset);
        fields.size = size;
        fields.flags = 0;
        return STATUS_SUCCESS;
    }
    case eQfBuilderSetBasicInfo: {
        record.packetType = ePacketSetAttrWin;
        LogItemSetAttrWin& fields = record.item.setAttrWin;
        fields.fileId = fileId;
        fields.mode = 0;
        std::uint32_t flags = 0;
        std::uint32_t times[2] = {0, 0};
        if (data != nullptr && data->mpoTimes != nullptr) {
            for (int i = 0; i < 2; ++i) {
                timespec const& value = data->mpoTimes[i];
                // An omitted time keeps the value 0 and its flag bit stays clear, so the 0 is not
                // to be read as a date.
                if (value.tv_nsec == UTIME_OMIT)
                    continue;
                // UTIME_NOW is settled with the clock at this point, since the request carries no
                // actual time.
                times[i] = value.tv_nsec == UTIME_NOW ? static_cast<std::uint32_t>(std::time(nullptr))
                                                       : static_cast<std::uint32_t>(value.tv_sec);
                flags |= i == 0 ? SETATTR_ACCESS : SETATTR_WRITE;
            }
        }
        fields.atime = times[0];
        fields.mtime = times[1];
        fields.ctime = 0;
        fields.wcTime = 0;
        fields.winAttributes = context->muiAttributes.load();
        // The attributes come from the context on each such record, so their bit is set even when
        // no time was given.
        fields.flags = flags | SETATTR_ATTRIBUTES;
        return STATUS_SUCCESS;
    }
    case eQfBuilderGetInfo:
        record.packetType = ePacketGetAttrWin;
        record.item.wordWin = LogItemWordWin{fileId, GETATTR_FLAGS};
        return STATUS_SUCCESS;
    case eQfBuilderSetEa:
    case eQfBuilderRemoveEa: {
        record.packetType = ePacketSetEaWin;
        LogItemBufferWin& fields = record.item.bufferWin;
        fields.fileId = fileId;
        fields.word = 0;
        fields.buffer = LogBuffer{0, 0, nullptr};
        // Without data wanted the record just says that the attributes of this file changed.
        if (!wantsData(item) || data == nullptr)
            return STATUS_SUCCESS;
        // A removal is logged as setting the attribute to an empty value.
        bool const removing = buffer.meBuilder == eQfBuilderRemoveEa;
        std::vector<std::uint8_t> entry;
        // An entry that does not fit the format fails the build, so a resync is logged rather than
        // a shortened value.
        if (!QfEaEntry(data->mszAttribute, removing ? nullptr : data->mpoValue,
                     removing ? 0 : static_cast<std::size_t>(data->muiLength), entry)) {
            QF_TRACE(QF_NORMAL, "Extended attribute '%s' too long to log (%llu bytes)",
                     data->mszAttribute != nullptr ? data->mszAttribute : "",
                     static_cast<unsigned long long>(data->muiLength));
            return STATUS_INVALID_PARAMETER;
        }
        // Moved into the item before blob takes its address, because entry ends with this block.
        item.mtData = std::move(entry);
        item.muiDataHolding = QF_DATA_COPIED;
        fields.buffer = blob(item.mtData);
        return STATUS_SUCCESS;
    }
    case eQfBuilderGetEa:
        record.packetType = ePacketGetEaWin;
        record.item.bufferWin.fileId = fileId;
        record.item.bufferWin.word = 0;
        record.item.bufferWin.buffer = LogBuffer{0, 0, nullptr};
        return STATUS_SUCCESS;
    case eQfBuilderGetSecurity:
        record.packetType = ePacketGetSecurityWin;
        record.item.wordWin = LogItemWordWin{fileId, SECURITY_OWNER_GROUP_DACL};
        return STATUS_SUCCESS;
    case eQfBuilderSetSecurity:
        record.packetType = ePacketSetSecurityWin;
        record.item.setSecurityWin.fileId = fileId;
        record.item.setSecurityWin.information = SECURITY_OWNER_GROUP_DACL;
        record.item.setSecurityWin.security = LogBuffer{0, 0, nullptr};
        record.item.setSecurityWin.ownerName = LogBuffer{0, 0, nullptr};
        if (wantsData(item)) {
            if (item.mpoName == nullptr)
                return STATUS_INVALID_PARAMETER;
            // The descriptor is read back from the file instead of being put together from the
            // request, so it shows the state after the change.
            QfStatus const status =
                QfReadSecurityDescriptor(item.mpoName->msFullName, context->mpoInstance, item.mtData);
            // Unlike in a create record, a failed read fails the build here: the security is the
            // whole content of this record.
            if (!QfSuccess(status))
                return status;
            item.muiDataHolding = QF_DATA_COPIED;
            record.item.setSecurityWin.security = blob(item.mtData);
        }
        return STATUS_SUCCESS;
    case eQfBuilderReopen: {
        record.packetType = ePacketReOpenWin;
        LogItemReOpenWin& fields = record.item.reOpenWin;
        fields.fileId = fileId;
        fillPath(fields.path, item.mpoName.get());
        fields.desiredAccess = context->muiDesiredAccess;
        fields.attributes = context->muiFileAttributes;
        // The original disposition gives way to a plain open, as repeating a create could empty
        // the file. The 0xFFFFFF mask keeps the options out of the top byte: options 0x2060 become
        // 0x01000060.
        fields.options = (DISPOSITION_OPEN << 24) | (context->muiCreateOptions & ~CREATE_OPTIONS_DROPPED & 0xFFFFFF);
        fields.shareAccess = context->muiShareAccess;
        item.mtOwnerSid = context->mtUserSids;
        item.mtGroupSid = context->mtGroupSids;
        fields.userSid = blob(item.mtOwnerSid);
        fields.secondSid = blob(item.mtGroupSid);
        fields.userName = LogBuffer{0, 0, nullptr};
        return STATUS_SUCCESS;
    }
    case eQfBuilderGetVolumeInfo:
        record.packetType = ePacketGetVolumeInfoWin;
        record.item.wordWin = LogItemWordWin{fileId, 0};
        return STATUS_SUCCESS;
    case eQfBuilderGetFsctl:
        record.packetType = ePacketGetFsctlWin;
        record.item.wordWin = LogItemWordWin{fileId, 0};
        return STATUS_SUCCESS;
    case eQfBuilderSetFsctl:
        record.packetType = ePacketSetFsctlWin;
        record.item.bufferWin.fileId = fileId;
        // The word carries the flags of the request, or 0 without one. No data go with it.
        record.item.bufferWin.word = data != nullptr ? static_cast<std::uint32_t>(data->miFlags) : 0;
        record.item.bufferWin.buffer = LogBuffer{0, 0, nullptr};
        return STATUS_SUCCESS;
    // Builders without a record of their own end here, and the caller sees a failed build.
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
