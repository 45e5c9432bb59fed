#include "replication/distributor/memoryacklist.h"

#include "baselibrary/trace.h"

#include "filtertools/logrecord.h"

#include <algorithm>

#define ACK_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// The comms mode of a record captured for the synchronous logging port.
constexpr std::uint32_t LOG_FLAG_SYNC_MODE = 1;

} // namespace

MemoryAckList::MemoryAckList() : mulTotalBytes(0) {}

MemoryAckList::SourceRecord& MemoryAckList::record(unsigned rule, Quarn::MachineName const& source,
                                                   char const* policyText, char const* sourceText)
{
    auto policy = mqAcks.find(rule);
    if (policy == mqAcks.end()) {
        ACK_TRACE(TraceVerbose, << "Policy" << rule << policyText);
        policy = mqAcks.insert(rule, SourceHash());
    }
    auto found = policy->find(source);
    if (found == policy->end()) {
        ACK_TRACE(TraceVerbose, << "Source" << source.fullName() << sourceText);
        found = policy->insert(source, SourceRecord());
    }
    return *found;
}

void MemoryAckList::subtract(std::uint64_t bytes)
{
    mulTotalBytes = bytes > mulTotalBytes ? 0 : mulTotalBytes - bytes;
}

bool MemoryAckList::add(DisLogEntryPtr const& entry, QList<unsigned> const& rules)
{
    bool recorded = false;
    Quarn::MachineName const source = entry->source();
    for (unsigned rule : rules) {
        SourceRecord& held = record(rule, source, "not found, add to hash", "not found, add to hash");
        if (held.mulLastAck < entry->sequence()) {
            held.mtEntries.append(entry);
            mulTotalBytes += entry->size();
            ACK_TRACE(TraceDebug, << "Add" << static_cast<unsigned long long>(entry->size()) << "to Total Bytes, now"
                                  << static_cast<unsigned long long>(mulTotalBytes));
            recorded = true;
        } else {
            ACK_TRACE(TraceVerbose, << "This log has already been acked");
            entry->ack();
        }
    }
    return recorded;
}

bool MemoryAckList::allAcked(DisLogEntryPtr const& entry, QList<unsigned> const& rules)
{
    bool all = true;
    Quarn::MachineName const source = entry->source();
    for (unsigned rule : rules) {
        SourceRecord& held = record(rule, source, "not found, add to hash", "not found, add to hash");
        if (held.mulLastAck < entry->sequence()) {
            all = false;
        } else {
            ACK_TRACE(TraceVerbose, << "This log has already been acked");
            entry->ack();
        }
    }
    return all;
}

MemoryAckList::AckE MemoryAckList::ack(std::uint64_t sequence, Quarn::MachineName const& source, unsigned rule)
{
    SourceRecord& held = record(rule, source, "not found, add it", "not found, add it");
    int walked = 0;
    AckE done = eAckNone;
    while (walked < held.mtEntries.size()) {
        DisLogEntry& entry = *held.mtEntries.at(walked);
        if (entry.sequence() > sequence)
            break;
        if (entry.ack() && entry.isAcked()) {
            LogRecord const* const captured = entry.logEntry().record();
            bool const synchronous =
                captured != nullptr && (captured->flags & LOG_FLAG_COMMS_MODE_MASK) == LOG_FLAG_SYNC_MODE;
            done = synchronous ? eAckSynchronous : std::max(done, eAckReleased);
        }
        subtract(entry.size());
        ++walked;
        if (entry.sequence() == sequence)
            break;
    }
    if (walked == held.mtEntries.size()) {
        ACK_TRACE(TraceVerbose, << "Any Log Entries removed");
        held.mtEntries.clear();
    } else {
        ACK_TRACE(TraceVerbose, << walked << "Log Entries removed");
        held.mtEntries.remove(0, walked);
    }
    ACK_TRACE(TraceVerbose, << "Total Bytes now" << static_cast<unsigned long long>(mulTotalBytes));
    held.mulLastAck = sequence;
    return done;
}

bool MemoryAckList::prune(QList<AckRecord>& records)
{
    records.clear();
    for (auto policy = mqAcks.begin(); policy != mqAcks.end(); ++policy) {
        for (auto source = policy->begin(); source != policy->end(); ++source) {
            ACK_TRACE(TraceDebug, << "prune list" << source.key().fullName() << policy.key());
            QList<DisLogEntryPtr>& entries = source->mtEntries;
            if (entries.isEmpty()) {
                ACK_TRACE(TraceDebug, << "Nothing to prune, list empty");
                continue;
            }
            int walked = 0;
            while (walked < entries.size()) {
                DisLogEntry const& entry = *entries.at(walked);
                std::uint32_t const acks = entry.ackCount();
                if (acks > 0) {
                    ACK_TRACE(TraceVerbose, << "Prune waiting for" << Quarn::hex << entry.sequence() << "to be acked"
                                            << acks << "times");
                    break;
                }
                subtract(entry.size());
                ++walked;
            }
            if (walked == 0)
                continue;
            DisLogEntryPtr const last = entries.at(walked - 1);
            entries.remove(0, walked);
            ACK_TRACE(TraceVerbose, << "prune for list" << source.key().fullName() << policy.key()
                                    << "pruned to sequence number" << Quarn::hex << last->sequence());
            records.append(AckRecord{last, policy.key()});
        }
    }
    return !records.isEmpty();
}

void MemoryAckList::takeAll(QMap<std::uint64_t, TakenEntry>& entries, bool ackEach)
{
    for (auto policy = mqAcks.begin(); policy != mqAcks.end(); ++policy) {
        for (auto source = policy->begin(); source != policy->end(); ++source) {
            ACK_TRACE(TraceVerbose, << "Process entries for policy" << policy.key() << "source"
                                    << source.key().fullName());
            for (DisLogEntryPtr const& entry : source->mtEntries) {
                auto found = entries.find(entry->id());
                if (found == entries.end())
                    found = entries.insert(entry->id(), TakenEntry{entry, {}});
                if (ackEach)
                    entry->ack();
                found->mtRules.append(policy.key());
            }
            source->mtEntries.clear();
        }
    }
    ACK_TRACE(TraceVerbose, << "Set total bytes to ZERO");
    mulTotalBytes = 0;
}

void MemoryAckList::ackAll()
{
    for (SourceHash const& policy : mqAcks)
        for (SourceRecord const& source : policy)
            for (DisLogEntryPtr const& entry : source.mtEntries) {
                entry->ack();
                subtract(entry->size());
            }
    mqAcks.clear();
    ACK_TRACE(TraceVerbose, << "Total Bytes now" << static_cast<unsigned long long>(mulTotalBytes));
}

void MemoryAckList::clear()
{
    mqAcks.clear();
    ACK_TRACE(TraceVerbose, << "Set total bytes to ZERO");
    mulTotalBytes = 0;
}

void MemoryAckList::display() const
{
    for (auto policy = mqAcks.begin(); policy != mqAcks.end(); ++policy)
        for (auto source = policy->begin(); source != policy->end(); ++source) {
            if (source->mtEntries.isEmpty())
                ACK_TRACE(TraceAlways, << "Source" << source.key().fullName() << "Policy" << policy.key() << "empty");
            else
                ACK_TRACE(TraceAlways, << "Source" << source.key().fullName() << "Policy" << policy.key()
                                       << "Item count" << static_cast<int>(source->mtEntries.size()) << "First log"
                                       << Quarn::hex << source->mtEntries.first()->sequence());
        }
}
