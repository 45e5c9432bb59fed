#include "filterdriver/fuse/qfchannel.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflist.h"
#include "filterdriver/fuse/qflogthread.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using ItemList = QfList<QfLogItemPtr>;

// One channel. moLock guards both lists; mbActive is written by the
// logging thread alone; muiWakeCount grows whenever waiting readers are to
// look again for a reason other than a new record.
struct Channel {
    std::mutex moLock;
    std::unique_ptr<ItemList> mpoList;
    std::unique_ptr<ItemList> mpoAwaiting;  // sync only
    QfEvent moEvent;
    std::atomic<bool> mbActive{false};
    std::atomic<unsigned> muiWakeCount{0};
};

Channel gChannels[2];

constexpr unsigned WAIT_SLICE_MILLISECONDS = 250;

bool loggingThreadAlive()
{
    unsigned const state = QfLogThreadState();
    return state == eQfLogThreadStarting || state == eQfLogThreadRunning;
}

char const* channelText(unsigned channel)
{
    return channel == eQfChannelSync ? "sync" : "async";
}

bool readerConnected(unsigned channel)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moClientLock);
    return (channel == eQfChannelSync ? gQfDriverGlobals.mpoSyncClient : gQfDriverGlobals.mpoAsyncClient) != nullptr;
}

// Hands an item that a channel held back to the log queue, for the journal;
// other kinds than operations and policy events are freed.
void requeue(QfLogItemPtr& item)
{
    if (item == nullptr)
        return;
    if (item->muiKind == eQfItemOperation || item->muiKind == eQfItemRequeued) {
        item->muiKind = eQfItemRequeued;
    } else if (item->muiKind == eQfItemPolicy || item->muiKind == eQfItemPolicyRequeued) {
        item->muiKind = eQfItemPolicyRequeued;
    } else {
        QfFreeLogItem(item);
        return;
    }
    QfQueueLogItem(std::move(item), false);
}

// Points the record's rule list at the item's own rule ids.
void attachRules(QfLogItem& item)
{
    item.moRecord.rules.length = static_cast<std::uint32_t>(item.mtRules.size() * 4);
    item.moRecord.rules.position = 0;
    item.moRecord.rules.data = item.mtRules.empty() ? nullptr : reinterpret_cast<char*>(item.mtRules.data());
}

// A copy of a message item (its text, rules and record), for a second
// channel.
QfLogItemPtr duplicateMessage(QfLogItem const& item)
{
    QfLogItemPtr copy(new (std::nothrow) QfLogItem);
    if (copy == nullptr) {
        QfAllocationFailed();
        return nullptr;
    }
    copy->muiKind = item.muiKind;
    copy->muiAction = item.muiAction;
    copy->msText = item.msText;
    copy->mtRules = item.mtRules;
    copy->moRecord = item.moRecord;
    copy->moRecord.item.msg.text = copy->msText.data();
    copy->moRecord.item.msg.data = LogBuffer{0, 0, nullptr};
    attachRules(*copy);
    return copy;
}

void setModeBits(QfLogItem& item, std::uint32_t mode)
{
    item.moRecord.flags = (item.moRecord.flags & ~LOG_FLAG_COMMS_MODE_MASK) | (mode & LOG_FLAG_COMMS_MODE_MASK);
}

// Appends the item to a channel that has a list; false leaves the item
// with the caller.
bool append(unsigned channel, QfLogItemPtr& item)
{
    Channel& state = gChannels[channel];
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        if (state.mpoList == nullptr)
            return false;
        std::uint64_t const key = item->moRecord.sequence;
        if (state.mpoList->append(std::move(item), key, eQfNodeKeyed) == nullptr)
            return false;
    }
    state.moEvent.set();
    return true;
}

} // namespace

bool QfChannelActive(unsigned channel)
{
    return channel <= eQfChannelAsync && gChannels[channel].mbActive.load();
}

QfStatus QfSetChannelLogging(unsigned channel, bool start)
{
    if (channel > eQfChannelAsync)
        return STATUS_INVALID_PARAMETER;
    Channel& state = gChannels[channel];
    bool const sync = channel == eQfChannelSync;
    if (start) {
        if (state.mbActive.load() || !readerConnected(channel)) {
            QF_TRACE(QF_INFORM, "Refused to start %s logging", channelText(channel));
            return STATUS_UNSUCCESSFUL;
        }
        {
            std::lock_guard<std::mutex> lock(state.moLock);
            if (state.mpoList == nullptr)
                state.mpoList.reset(new (std::nothrow) ItemList);
            if (sync && state.mpoAwaiting == nullptr)
                state.mpoAwaiting.reset(new (std::nothrow) ItemList);
            if (state.mpoList == nullptr || (sync && state.mpoAwaiting == nullptr)) {
                QfAllocationFailed();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        QfStatus const status = QfLogFileWriteMessage(sync ? BINARY_LOG_TYPE_START_SYNC : BINARY_LOG_TYPE_START_ASYNC,
                                                      1, sync ? "Start sync" : "Start async", 0, 0);
        if (QfSuccess(status))
            state.mbActive = true;
        return status;
    }
    if (!state.mbActive.load())
        return STATUS_SUCCESS;
    QfLogFileWriteMessage(sync ? BINARY_LOG_TYPE_STOP_SYNC : BINARY_LOG_TYPE_STOP_ASYNC, 1,
                          sync ? "Stop sync" : "Stop async", 0, 0);
    std::unique_ptr<ItemList> list;
    std::unique_ptr<ItemList> awaiting;
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        state.mbActive = false;
        list = std::move(state.mpoList);
        awaiting = std::move(state.mpoAwaiting);
    }
    // A reader waiting for a record learns that logging stopped.
    state.moEvent.set();
    // Read but unacknowledged records first, then those never read.
    if (awaiting != nullptr)
        awaiting->destroy([](QfLogItemPtr& item, unsigned) { requeue(item); });
    if (list != nullptr)
        list->destroy([](QfLogItemPtr& item, unsigned) { requeue(item); });
    return STATUS_SUCCESS;
}

bool QfLogToChannel(unsigned channel, QfLogItemPtr& item)
{
    if (item == nullptr || !QfChannelActive(channel))
        return false;
    attachRules(*item);
    return append(channel, item);
}

void QfLogToOpenChannels(QfLogItemPtr& item)
{
    if (item == nullptr)
        return;
    if (item->muiKind != eQfItemMessage && item->muiKind != eQfItemRulesChanged) {
        QF_TRACE(QF_NORMAL, "Cannot log item type %ld to all open channels", static_cast<long>(item->muiKind));
        return;
    }
    if (QfChannelActive(eQfChannelSync)) {
        QfLogItemPtr copy = duplicateMessage(*item);
        if (copy != nullptr) {
            setModeBits(*copy, eQfSync);
            if (!append(eQfChannelSync, copy))
                QfFreeLogItem(copy);
        }
    }
    if (QfChannelActive(eQfChannelAsync)) {
        setModeBits(*item, eQfAsync);
        attachRules(*item);
        append(eQfChannelAsync, item);
    }
}

QfStatus QfQueueChannelMarker(unsigned channel, bool start, bool wait)
{
    std::uint32_t kind = 0;
    if (channel == eQfChannelSync)
        kind = start ? eQfItemSyncStart : eQfItemSyncStop;
    else
        kind = start ? eQfItemAsyncStart : eQfItemAsyncStop;
    // Without a logging thread nothing would take the marker.
    if (!loggingThreadAlive())
        return STATUS_UNSUCCESSFUL;
    QfLogItemPtr item = QfAllocateLogItem(kind, nullptr, nullptr);
    if (item == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A logging thread still starting takes the marker once it runs: the
    // caller waits for that too, unless the thread fails or the daemon
    // closes.
    QfEvent processed;
    wait = wait && loggingThreadAlive() && gQfDriverGlobals.muiDriverState.load() != eQfDriverClosing;
    if (wait)
        item->mpoWaiter = &processed;
    QfStatus const status = QfQueueLogItem(std::move(item), false);
    while (wait && QfSuccess(status) && processed.wait(WAIT_SLICE_MILLISECONDS) == QfEvent::eTimedOut &&
           loggingThreadAlive()) {
    }
    return status;
}

QfStatus QfLogCopyToUser(unsigned channel, std::size_t capacity, std::vector<std::uint8_t>& data,
                         std::uint64_t& sequence, std::uint32_t& length, std::uint32_t waitMilliseconds)
{
    data.clear();
    length = 0;
    if (channel > eQfChannelAsync)
        return STATUS_UNSUCCESSFUL;
    Channel& state = gChannels[channel];
    unsigned const wakeCount = state.muiWakeCount.load();
    for (;;) {
        QfLogItemPtr item;
        std::uint64_t key = 0;
        {
            std::lock_guard<std::mutex> lock(state.moLock);
            if (state.mpoList == nullptr)
                return STATUS_UNSUCCESSFUL;
            if (!state.mpoList->removeFirst(item, &key))
                state.moEvent.clear();
        }
        if (item != nullptr) {
            LogSegments segments;
            int const packed = logRecordConvert(eLogConvertPack, &item->moRecord, &segments);
            std::uint64_t total = 0;
            if (packed == eLogRecordOk) {
                for (std::uint32_t i = 0; i < segments.count; ++i)
                    total += segments.segment[i].length;
            }
            if (packed != eLogRecordOk || total > 0xFFFFFFFFull) {
                // A record that cannot be serialized goes to the journal,
                // which marks its file for resynchronisation.
                QF_TRACE(QF_NORMAL, "Record %llu cannot be packed for the %s reader: %d",
                         static_cast<unsigned long long>(key), channelText(channel), packed);
                requeue(item);
                continue;
            }
            if (capacity < total) {
                QF_TRACE(QF_NORMAL, "Message request supplied %ld bytes. Required %ld", static_cast<long>(capacity),
                         static_cast<long>(total));
                length = static_cast<std::uint32_t>(total);
                std::lock_guard<std::mutex> lock(state.moLock);
                if (state.mpoList == nullptr || state.mpoList->insertHead(std::move(item), key, eQfNodeKeyed) == nullptr) {
                    // The channel stopped meanwhile: the journal takes it.
                    requeue(item);
                }
                return STATUS_BUFFER_TOO_SMALL;
            }
            try {
                data.resize(static_cast<std::size_t>(total));
            } catch (std::bad_alloc const&) {
                std::lock_guard<std::mutex> lock(state.moLock);
                if (state.mpoList == nullptr || state.mpoList->insertHead(std::move(item), key, eQfNodeKeyed) == nullptr)
                    requeue(item);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            std::size_t at = 0;
            for (std::uint32_t i = 0; i < segments.count; ++i) {
                if (segments.segment[i].length > 0)
                    std::memcpy(data.data() + at, segments.segment[i].data, segments.segment[i].length);
                at += segments.segment[i].length;
            }
            sequence = item->moRecord.sequence;
            length = static_cast<std::uint32_t>(total);
            std::uint32_t const type = item->moRecord.packetType;
            if (channel == eQfChannelSync && type != ePacketLogHeader && type != ePacketLogMsg) {
                std::lock_guard<std::mutex> lock(state.moLock);
                if (state.mpoAwaiting == nullptr ||
                    state.mpoAwaiting->append(std::move(item), sequence, eQfNodeKeyed) == nullptr) {
                    // Logging stopped while the record was copied: the
                    // journal keeps it for a reader that comes back.
                    requeue(item);
                }
            }
            QfFreeLogItem(item);
            return STATUS_SUCCESS;
        }
        QfEvent::WaitE waited = QfEvent::eSignalled;
        if (waitMilliseconds == 0)
            state.moEvent.wait();
        else
            waited = state.moEvent.wait(waitMilliseconds);
        if (waited == QfEvent::eTimedOut)
            return STATUS_TIMEOUT;
        if (gQfDriverGlobals.muiDriverState.load() == eQfDriverClosing) {
            QF_TRACE(QF_VERBOSE, "Abort Message wait. closing down");
            return STATUS_UNSUCCESSFUL;
        }
        if (!state.mbActive.load()) {
            QF_TRACE(QF_VERBOSE, "Abort Message wait. Log to port stopped");
            return STATUS_UNSUCCESSFUL;
        }
        if (state.muiWakeCount.load() != wakeCount)
            return STATUS_UNSUCCESSFUL;
    }
}

QfStatus QfLogAckSyncMsg(std::uint64_t sequence, bool trace)
{
    Channel& state = gChannels[eQfChannelSync];
    QfLogItemPtr item;
    {
        std::lock_guard<std::mutex> lock(state.moLock);
        if (state.mpoAwaiting != nullptr) {
            for (ItemList::Node* node = state.mpoAwaiting->first(); node != nullptr; node = node->mpoNext) {
                if (node->muiKey == sequence) {
                    item = state.mpoAwaiting->remove(node);
                    break;
                }
            }
        }
    }
    if (item == nullptr) {
        if (trace)
            QF_TRACE(QF_NORMAL, "0x%x=QfLogAckSyncMsg(0x%08x%08x, TRUE)", STATUS_INVALID_PARAMETER,
                     static_cast<unsigned>(sequence >> 32), static_cast<unsigned>(sequence));
        return STATUS_INVALID_PARAMETER;
    }
    QfFreeLogItem(item);
    return STATUS_SUCCESS;
}

void QfWakeChannel(unsigned channel)
{
    if (channel > eQfChannelAsync)
        return;
    gChannels[channel].muiWakeCount.fetch_add(1);
    gChannels[channel].moEvent.set();
}

void QfFreeChannels()
{
    for (Channel& state : gChannels) {
        std::unique_ptr<ItemList> list;
        std::unique_ptr<ItemList> awaiting;
        {
            std::lock_guard<std::mutex> lock(state.moLock);
            state.mbActive = false;
            list = std::move(state.mpoList);
            awaiting = std::move(state.mpoAwaiting);
        }
        state.moEvent.set();
        if (awaiting != nullptr)
            awaiting->destroy([](QfLogItemPtr& item, unsigned) { QfFreeLogItem(item); });
        if (list != nullptr)
            list->destroy([](QfLogItemPtr& item, unsigned) { QfFreeLogItem(item); });
        state.moEvent.clear();
    }
}
