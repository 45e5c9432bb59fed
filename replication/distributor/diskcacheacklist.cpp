/*
 * Tracks, for each cache file, the sequence numbers still awaiting acknowledgement, and works out
 * from them which files can go. addFile starts a new last file, add appends numbers to it, and
 * acknowledgements take numbers away from the oldest file onwards. Each number added or taken
 * changes its file's miPending and the overall miPendingAcks together, and the early exits rely on
 * those counts. takeRemovableFile then hands out drained files from the front, one per call. A
 * file must have been added before add can record anything.
 */
#include "replication/distributor/diskcacheacklist.h"

#include "baselibrary/trace.h"

#define ACK_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

DiskCacheAckList::DiskCacheAckList() : miPendingAcks(0) {}

// A name that does not sort after the last one is ignored, so a repeated name adds nothing and the
// list stays in ascending order. Plain string comparison suffices because the names are
// fixed-width hexadecimal counters: one ending in 0009 sorts before one ending in 000a.
void DiskCacheAckList::addFile(QString const& name)
{
    if (!mqFileList.isEmpty() && !(mqFileList.last()->msName < name))
        return;
    auto file = std::make_shared<CacheFile>();
    file->msName = name;
    mqFileList.append(file);
}

// Replaces the recorded size rather than adding to it, so the caller passes the file's whole size.
// Only the last file can be set; its size is final once addFile has put another behind it.
void DiskCacheAckList::setLastFileSize(std::uint64_t size)
{
    if (!mqFileList.isEmpty())
        mqFileList.last()->mulSize = size;
}

// Files the number under each rule separately and returns true only if every rule accepted it. A
// false result can still leave part of it recorded: with rule 3 ending at 10 and rule 5 at 8,
// adding 9 for both is refused for 3, appended for 5, raises the counts by one and returns false.
bool DiskCacheAckList::add(std::uint64_t sequence, Quarn::MachineName const& source, QList<unsigned> const& rules)
{
    if (mqFileList.isEmpty()) {
        // Nothing can be recorded without a file; the caller writes nothing.
        ACK_TRACE(TraceAlways, << "Assertion failed: !mqFileList.isEmpty()");
        return false;
    }
    CacheFile& file = *mqFileList.last();
    bool all = true;
    for (unsigned rule : rules) {
        auto policy = file.mqRules.find(rule);
        if (policy == file.mqRules.end()) {
            ACK_TRACE(TraceVerbose, << "Adding policy" << rule << "to hash");
            policy = file.mqRules.insert(rule, SequenceHash());
        }
        auto node = policy->find(source);
        if (node == policy->end()) {
            ACK_TRACE(TraceVerbose, << "Adding node" << source.fullName() << "to hash");
            node = policy->insert(source, QList<std::uint64_t>());
        }
        // Numbers under one rule and source must strictly ascend, since ack stops at the first one
        // above its argument. Comparing with the last element is therefore enough to refuse both
        // duplicates and late numbers.
        if (!node->isEmpty() && node->last() >= sequence) {
            all = false;
            continue;
        }
        node->append(sequence);
        ++file.miPending;
        ++miPendingAcks;
    }
    ACK_TRACE(TraceDebug, << "OUT:add" << Quarn::hex << sequence << source.fullName()
                          << static_cast<int>(rules.size()) << all);
    return all;
}

// An acknowledgement is cumulative: it covers every held number up to and including sequence for
// that rule and source, across files. If the oldest file holds 5 and 6 and the next 7 and 9,
// acknowledging 8 takes 5, 6 and 7, meets 9 and stops. Other rules and sources keep their numbers.
void DiskCacheAckList::ack(std::uint64_t sequence, Quarn::MachineName const& source, unsigned rule)
{
    ACK_TRACE(TraceDebug, << "IN::ack" << Quarn::hex << sequence << source.fullName() << rule);
    if (miPendingAcks == 0)
        return;
    bool goOn = true;
    for (auto const& file : mqFileList) {
        if (file->miPending == 0)
            continue;
        // find is used instead of operator[], which would insert an empty entry for a rule or
        // source this file never held.
        auto policy = file->mqRules.find(rule);
        if (policy == file->mqRules.end())
            continue;
        auto node = policy->find(source);
        if (node == policy->end())
            continue;
        int walked = 0;
        while (walked < node->size()) {
            std::uint64_t const held = node->at(walked);
            // A larger number ends the search through the later files too, as they were written
            // afterwards. When a list runs out first, goOn stays true and the next file is
            // examined.
            if (held > sequence) {
                goOn = false;
                break;
            }
            ACK_TRACE(TraceDebug, << "Acked" << Quarn::hex << held);
            --file->miPending;
            --miPendingAcks;
            ++walked;
            if (held == sequence) {
                goOn = false;
                break;
            }
        }
        // The acknowledged numbers form a prefix of the list, so they are cut off in one go after
        // the walk, which keeps the index valid while it runs.
        node->remove(0, walked);
        ACK_TRACE(TraceDebug, << file->msName << file->miPending);
        if (!goOn)
            break;
    }
    ACK_TRACE(TraceDebug, << Quarn::hex << sequence << miPendingAcks);
    ACK_TRACE(TraceDebug, << "OUT:ack" << rule << source.fullName() << Quarn::hex << sequence << ", Acks Remaining"
                          << miPendingAcks);
}

// Empties the number lists but keeps the files themselves in mqFileList, so that takeRemovableFile
// can still hand out their names for deletion.
void DiskCacheAckList::ackAndRemoveAll()
{
    ACK_TRACE(TraceDebug, << "IN::ackAndRemoveAll");
    if (miPendingAcks != 0) {
        for (auto const& file : mqFileList) {
            if (file->miPending <= 0)
                continue;
            // Iterating a QHash yields its values; both loops take references so that clear()
            // empties the stored lists and not copies.
            for (SequenceHash& policy : file->mqRules)
                for (QList<std::uint64_t>& numbers : policy) {
                    for (std::uint64_t held : numbers) {
                        ACK_TRACE(TraceDebug, << "Acked" << Quarn::hex << held);
                        --file->miPending;
                        --miPendingAcks;
                    }
                    numbers.clear();
                }
            ACK_TRACE(TraceDebug, << file->msName << file->miPending);
        }
    }
    ACK_TRACE(TraceDebug, << "OUT:ackAndRemoveAll");
}

// Looks only at the oldest file, so a drained file behind one with pending numbers has to wait its
// turn. A caller wanting all removable files calls again until it gets false; name and size are
// set only on true.
bool DiskCacheAckList::takeRemovableFile(QString& name, std::uint64_t& size, QString const& readerFile)
{
    // The last file is still being written and is never handed out, even with nothing pending.
    // This test also covers the empty list, for which first() would be invalid.
    if (mqFileList.size() <= 1)
        return false;
    CacheFile const& oldest = *mqFileList.first();
    if (oldest.miPending != 0 || oldest.msName == readerFile)
        return false;
    // Copied out before removeFirst, which may destroy the CacheFile that oldest refers to.
    name = oldest.msName;
    size = oldest.mulSize;
    mqFileList.removeFirst();
    return true;
}

// Finds the oldest file with pending numbers and sets bytes to the total size of the drained files
// before it. With sizes 100, 200 and 50 and only the third pending, it returns the third and 300.
// If several files exist and none is pending, the result is a null string and bytes covers them
// all.
QString DiskCacheAckList::firstFile(std::uint64_t& bytes) const
{
    bytes = 0;
    // A lone file is returned whether or not anything in it is pending, with bytes left at 0.
    if (mqFileList.size() == 1)
        return mqFileList.first()->msName;
    for (auto const& file : mqFileList) {
        if (file->miPending > 0)
            return file->msName;
        bytes += file->mulSize;
    }
    return QString();
}

int DiskCacheAckList::fileCount() const
{
    ACK_TRACE(TraceDebug, << "IN/OUT: fileCount" << static_cast<int>(mqFileList.size()));
    return static_cast<int>(mqFileList.size());
}

// Forgets the files without handing out their names, unlike takeRemovableFile; nothing on disk is
// touched here. The total must be reset along with the list to stay equal to the sum over the
// files.
void DiskCacheAckList::clear()
{
    mqFileList.clear();
    miPendingAcks = 0;
}

void DiskCacheAckList::display() const
{
    for (auto const& file : mqFileList) {
        ACK_TRACE(TraceAlways, << file->msName << file->miPending << "acks remain");
        for (auto policy = file->mqRules.begin(); policy != file->mqRules.end(); ++policy)
            for (auto node = policy->begin(); node != policy->end(); ++node) {
                // Rule and source entries outlive their numbers, because acknowledging only
                // empties the lists; first() may not be called on an empty one.
                if (node->isEmpty())
                    ACK_TRACE(TraceAlways, << "Source" << node.key().fullName() << "Policy" << policy.key() << "empty");
                else
                    ACK_TRACE(TraceAlways, << "Source" << node.key().fullName() << "Policy" << policy.key()
                                           << "Item count" << static_cast<int>(node->size()) << "First log"
                                           << Quarn::hex << node->first());
            }
    }
}

// Merges the files into one Machine element per source, listing each rule once however many files
// or numbers it has pending. QHash iteration has no defined order, so neither have the machines
// and policies.
Quarn::XmlList DiskCacheAckList::pendingSources() const
{
    // Parallel lists: rules[i] belongs to sources[i], so both are appended to together.
    QList<Quarn::MachineName> sources;
    QList<QList<unsigned>> rules;
    for (auto const& file : mqFileList)
        for (auto policy = file->mqRules.begin(); policy != file->mqRules.end(); ++policy)
            for (auto node = policy->begin(); node != policy->end(); ++node) {
                if (node->isEmpty())
                    continue;
                qsizetype at = sources.indexOf(node.key());
                if (at < 0) {
                    sources.append(node.key());
                    rules.append(QList<unsigned>());
                    at = sources.size() - 1;
                }
                if (!rules[at].contains(policy.key()))
                    rules[at].append(policy.key());
            }
    Quarn::XmlList body;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        Quarn::XmlList machine;
        machine.set(QStringLiteral("Name"), sources.at(i).fullName(), Quarn::XmlList::eSetModify);
        for (unsigned rule : rules.at(i))
            machine.set(QStringLiteral("Policy"), rule, Quarn::XmlList::eSetCreate);
        body.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetCreate);
    }
    return body;
}
