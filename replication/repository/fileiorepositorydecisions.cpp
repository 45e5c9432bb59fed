// The per-entry decisions of FileIORepository: what the store already holds
// of each entry the sender describes, what the sender must still send, and
// how the store's copy differs in a validation run.

#include "replication/repository/fileiorepository.h"

#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/sink.h"
#include "replication/repository/streamhandle.h"

#include "replication/resync/updaterequest.h"

#include "replication/common/disrules.h"

#include "baselibrary/extent.h"
#include "baselibrary/sha1.h"

#include <algorithm>
#include <cstring>

namespace {

// Both entry loops drop a stream of this name from the source's list before comparing, so it is
// neither created, requested nor reported as missing.
QString const OBJECT_STREAM = QStringLiteral("Object");
QString const DATA_SUFFIX = QStringLiteral(":$data");
// Streams of this name are compared as a whole in the form currentReparseBackupForm() gives, not
// range by range like the others.
QString const REPARSE_STREAM = QStringLiteral("Reparse");

// Digest kind 1 is the one checked with SHA-1 here, so another kind, or none, counts as different.
// The length is tested first, which spares the hashing when 40 bytes are held and 44 were
// described. The digest sent may be longer than SHA1_SIZE, and then only its leading bytes count;
// a shorter one fails before memcmp could read past it.
bool sameDigest(QByteArray const& bytes, Checksum const& whole)
{
    if (whole.muiHasDigest != 1 || quint64(bytes.size()) != whole.muiLength)
        return false;
    Quarn::Sha1 sha;
    sha.addData(bytes.constData(), static_cast<unsigned>(bytes.size()));
    Quarn::Extent const& result = sha.result();
    return result.size() == Checksum::SHA1_SIZE && whole.moDigest.size() >= int(Checksum::SHA1_SIZE) &&
           std::memcmp(result.data(), whole.moDigest.constData(), Checksum::SHA1_SIZE) == 0;
}

// Takes DirEntry::muiType, which is numbered differently from muiObjectType and from the store's
// node types. In muiType the value 2 is a file, while in the other two it is a directory, so the
// fields must not be swapped in the tests below.
bool isDirectoryKind(unsigned kind)
{
    return kind == 1 || kind == 6 || kind == 7;
}

UpdateRequest::Extent extentOf(Checksum const& range)
{
    UpdateRequest::Extent extent;
    extent.muiOffset = range.muiOffset;
    extent.muiLength = range.muiLength;
    return extent;
}

} // namespace

// A write time of 0 means that the sender gave none, so there is nothing to differ from and the
// store's time stands. Otherwise any inequality counts, older or newer, because the source's time
// is to be taken over and not merely the later one.
bool FileIORepository::sourceTimeDiffers(ActiveHandle& handle, DirEntry const& entry)
{
    if (entry.moLink.muiWriteTime == 0)
        return false;
    std::uint32_t times[5] = {};
    handle.times(times);
    // The FileNode constants are byte offsets while the array holds 32-bit values, hence the
    // division by 4: a field 8 bytes after TIMES would be times[2].
    return times[(FileNode::TIME_MODIFIED_SOURCE - FileNode::TIMES) / 4] != entry.moLink.muiWriteTime;
}

void FileIORepository::traceEntry(char const* operation, DirEntry const& entry, QString const& path) const
{
    REPOSITORY_TRACE(TraceVerbose, << "OUT:" << operation << path << "state" << entry.meState
                                   << resyncDecisionName(entry.muiDecision));
}

// Returns a pointer into entry.mtStreams, or null if the source has no such stream. The pointer
// lasts only while that list is unchanged, so callers finish their removals before they ask. The
// sent name goes through streamName() first, and meCase decides whether case counts.
StreamDetails const* FileIORepository::description(DirEntry const& entry, QString const& name) const
{
    for (StreamDetails const& stream : entry.mtStreams)
        if (streamName(stream.msName).compare(name, meCase) == 0)
            return &stream;
    return nullptr;
}

// False means that the entry is settled and the caller must not touch the store for it. An entry
// already ignored keeps its state. An unsupported object type, or a path outside the target, is
// marked found and ignored so that the sender sends nothing for it.
bool FileIORepository::prelude(DirEntry& entry, QString const& path)
{
    if (entry.muiDecision == eResyncIgnore)
        return false;
    if (entry.muiObjectType != 1 && entry.muiObjectType != 2 && entry.muiObjectType != 5) {
        entry.meState = eFound;
        entry.muiDecision = eResyncIgnore;
        return false;
    }
    if (!isTargetPath(path)) {
        REPOSITORY_TRACE(TraceVerbose, << "Entry" << path << "is not a target path, assume its a path to root");
        entry.meState = eFound;
        entry.muiDecision = eResyncIgnore;
        return false;
    }
    return true;
}

// ---- Resynchronisation ----------------------------------------------------------------------

void FileIORepository::processDirDataEntry(DirEntry& entry, QString const& path)
{
    // The result is kept in a local so that the hold lasts to the end of the function, across both
    // the lookup and the decision made from it.
    auto const held = mpoSink->holdStore();
    if (prelude(entry, path)) {
        Quarn::NotToBackup::OpType const opType =
            entry.muiObjectType == 2 ? directoryOpType(path) : fileOpType(path);
        QStringList components;
        bool const mapped = mapPath(path, components);
        // What stands at a path that is to become a link is removed, and the decision stays
        // eResyncLink. A path that is already linked needs neither removal nor comparison.
        if (entry.muiDecision == eResyncLink) {
            if (mapped)
                store().deletePath(components);
        } else if (entry.muiDecision != eResyncLinked) {
            std::shared_ptr<ActiveHandle> handle;
            // A hint names the store's object directly and wins over the path, so the path need
            // not have been mapped. With neither a hint nor a mapped path the handle stays null
            // and the entry is taken as not found.
            if (mpoHintKey) {
                handle = store().openActiveHandle(*mpoHintKey, Store::MustExist);
            } else if (mapped) {
                std::uint32_t link = 1;
                handle = store().openFileWrite(link, static_cast<int>(opType), components, Store::VersioningS());
            }
            if (!handle) {
                entry.meState = eNotFound;
                // A bare volume that the store lacks is not asked for; anything else that is
                // missing is wanted in full.
                entry.muiDecision = bareVolume(entry) ? eResyncIgnore : eResyncSendAll;
            } else if ((entry.muiObjectType == 2) != (handle->type() == 2)) {
                entry.meState = eBlocked;
                entry.muiDecision = eResyncSendAll;
            } else {
                entry.meState = eFound;
                // The comparison includes equality, as a change in the same time unit as the last
                // resync may have come after it. With muiLastResync at 1000, a creation time of
                // 1000 leads to a checksum, while 999 passes on to the write time, which is tested
                // in the same way.
                if (entry.moLink.muiCreationTime >= muiLastResync) {
                    REPOSITORY_TRACE(TraceVerbose, << "CTime >= muiLastResync");
                    entry.muiDecision = eResyncChecksum;
                } else if (entry.moLink.muiWriteTime >= muiLastResync) {
                    REPOSITORY_TRACE(TraceVerbose, << "CMTime >= muiLastResync");
                    entry.muiDecision = eResyncChecksum;
                } else if (entry.muiObjectType == 2) {
                    // A folder's time moves with what is made, renamed and
                    // removed inside it, which the captured operations do
                    // not carry: compared, so that the store takes the
                    // source's.
                    entry.muiDecision = sourceTimeDiffers(*handle, entry) ? eResyncChecksum : eResyncIgnore;
                } else {
                    // Reached only by files whose times both lie before the last resync. Equal
                    // size and equal source time are then taken as proof of equal content: the
                    // file is ignored and its data is not read. Either difference alone is enough
                    // for a checksum.
                    std::uint64_t const size = handle->dataSize();
                    if (size != entry.moLink.muiDataSize) {
                        REPOSITORY_TRACE(TraceVerbose, << "FileSize !=" << size);
                        entry.muiDecision = eResyncChecksum;
                    } else if (sourceTimeDiffers(*handle, entry)) {
                        // Compared, so that the store takes the source's time.
                        REPOSITORY_TRACE(TraceVerbose, << "MTime differs");
                        entry.muiDecision = eResyncChecksum;
                    } else {
                        entry.muiDecision = eResyncIgnore;
                    }
                }
            }
        }
    }
    // Run on the skipped paths too, since a hint belongs to one entry and would otherwise make the
    // next one open the wrong object.
    clearHint();
    traceEntry("processDirDataEntry", entry, path);
}

// Brings the store's copy in line with the entry as far as it can without data from the source,
// and puts the ranges still needed in request. Afterwards eFound means that nothing more is
// needed, eChanged that requested data must follow, and eBlocked that a directory stands where a
// file belongs. The handle, link id and local streams are kept in members that the compare helpers
// read, so those helpers work only between the opening here and closeFileRead().
void FileIORepository::processDirEntry(UpdateRequest& request, DirEntry& entry, QString const& path, bool create,
                                       bool)
{
    auto const held = mpoSink->holdStore();
    if (!prelude(entry, path)) {
        clearHint();
        traceEntry("processDirEntry", entry, path);
        return;
    }
    if (entry.muiDecision == eResyncLinked) {
        REPOSITORY_TRACE(TraceVerbose, << path << "is linked to correct path");
        entry.muiDecision = eResyncIgnore;
    } else if (entry.muiDecision == eResyncLink) {
        REPOSITORY_TRACE(TraceVerbose, << path << "needs to be linked to the correct path");
        request.setDataSize(quint64(0));
    } else {
        Quarn::NotToBackup::OpType const opType =
            entry.muiObjectType == 2 ? directoryOpType(path) : fileOpType(path);
        closeFileRead();
        QStringList components;
        bool const mapped = mapPath(path, components);
        // The order of the tests matters: components mean something only if mapPath succeeded, so
        // the sink is not asked about them otherwise.
        mbDedupAllowed = mapped && opType != Quarn::NotToBackup::eLiveOnly && mpoSink->dedupAllowed(components);
        muiWriteTime = entry.moLink.muiWriteTime;
        std::uint32_t const ruleSet = mpoSink->rules() ? mpoSink->rules()->ruleSetId() : 0;
        // Opening what the store holds.
        bool const opening = mpoHintKey || ((create || entry.meState == eFound) && mapped);
        if (mpoHintKey) {
            // Works on a copy of the hint, as the live-only flag may be changed to suit the path's
            // operation type. For types other than the two tested, the flag in the hint is kept.
            DirKey key = *mpoHintKey;
            if (opType == Quarn::NotToBackup::eLiveOnly)
                key.setLiveOnly(true);
            else if (opType == Quarn::NotToBackup::eNothing)
                key.setLiveOnly(false);
            mpoHandle = store().openActiveHandle(key, Store::MustExist);
            // Link ids start at 1 here, so 0 is replaced: a key with link id 0 works on link 1,
            // one with 3 on link 3. The path branch treats the link returned by openFileWrite in
            // the same way.
            muiLinkId = key.linkId() == 0 ? 1 : key.linkId();
            if (mpoHandle) {
                std::uint32_t const type = mpoHandle->node() ? mpoHandle->node()->type() : 0;
                // Versioning has to come before the comparison, which may truncate, zero or
                // replace the streams. Node types 2 (a directory) and 10 are left out, and nothing
                // is versioned if no rule remains after the sink has seen the list. A missing node
                // counts as type 0 and so as a file.
                if (type != 2 && type != 10) {
                    QList<std::uint32_t> rules(entry.mtRules.begin(), entry.mtRules.end());
                    mpoSink->versionedRules(rules, components);
                    if (!rules.isEmpty())
                        mpoHandle->version(key, components, QString(), QString(), ruleSet, rules);
                }
            }
        } else if ((create || entry.meState == eFound) && mapped) {
            // Here the rules travel with the open call rather than in a separate version() call.
            // For a directory the structure keeps its defaults, so no rules are passed.
            Store::VersioningS versioning;
            if (entry.muiObjectType != 2) {
                QList<std::uint32_t> rules(entry.mtRules.begin(), entry.mtRules.end());
                mpoSink->versionedRules(rules, components);
                versioning.muiRuleSet = ruleSet;
                versioning.mtRules = rules;
            }
            std::uint32_t link = 1;
            mpoHandle = store().openFileWrite(link, static_cast<int>(opType), components, versioning);
            muiLinkId = link == 0 ? 1 : link;
        }
        if (opening && !mpoHandle) {
            // Gone from the store although thought found: made anew.
            entry.meState = eNotFound;
        } else if (mpoHandle) {
            mtComponents = components;
            msOpenPath = path;
            entry.meState = eFound;
            loadLocalStreams(mpoHandle->streamList());
            bool const storeDirectory = mpoHandle->type() == 2;
            // The two clashes are handled differently. A file in the way of a directory is
            // deleted, and eNotFound then makes the block below create the directory. A directory
            // in the way of a file is left alone: with eBlocked neither block below runs, so
            // nothing is created, compared or requested. The handle is closed before the delete.
            if (!storeDirectory && isDirectoryKind(entry.muiType)) {
                REPOSITORY_TRACE(TraceNormal, << "Directory blocked by a file" << path);
                entry.meState = eNotFound;
                closeFileRead();
                deleteFile(path);
            } else if (storeDirectory && entry.muiType == 2) {
                REPOSITORY_TRACE(TraceNormal, << "File blocked by a directory" << path);
                entry.meState = eBlocked;
            }
        }
        bool newFile = false;
        // Covers entries that came in as not found, ones that vanished, and files just deleted to
        // make room for a directory.
        if (entry.meState == eNotFound) {
            openFileWrite(path, entry, false);
            // A new file for which no data was written gets an empty data stream. The stream list
            // is loaded only after this, so the comparison sees that stream like an existing one.
            if (!mbDataWritten && mpoHandle->type() != 2) {
                StreamHeader data;
                data.msLogicalName = NodeInfo::DATA;
                data.muiId = eStreamData;
                writeStreamHeader(data);
                closeCurrentStream();
            }
            loadLocalStreams(mpoHandle->streamList());
            newFile = entry.muiType == 2;
            entry.meState = eFound;
        }
        if (entry.meState == eFound && entry.muiDecision != eResyncIgnore && mpoHandle) {
            bool allMatch = true;
            // The mark and the node's address are taken before owner and attributes are set, as
            // both calls may alter them. A handle that refers to another node object afterwards
            // counts as changed metadata; the old pointer is only compared, not followed.
            bool const versionMark = mpoHandle->versionMark();
            FileNode const* const before = mpoHandle->node().get();
            if (!entry.msOwner.isEmpty())
                mpoHandle->owner(entry.msOwner, muiLinkId);
            mpoHandle->attributes(entry.muiAttributes, muiLinkId);
            bool const metadataChanged = mpoHandle->node().get() != before;
            std::uint32_t const time = entry.moLink.muiWriteTime;

            // The index moves on only when the element stays. After a removal the next stream
            // slides into the same position: with Object at 0 and a data stream at 1, the data
            // stream is examined at 0 on the next pass.
            for (qsizetype i = 0; i < entry.mtStreams.size();) {
                StreamDetails& stream = entry.mtStreams[i];
                if (stream.msName == OBJECT_STREAM) {
                    REPOSITORY_TRACE(TraceVerbose, << "Ignore Object stream for now");
                    entry.mtStreams.removeAt(i);
                    continue;
                }
                stream.msName = streamName(stream.msName);
                if (findLocalStream(stream.msName) < 0) {
                    REPOSITORY_TRACE(TraceVerbose, << "Create stream" << stream.msName);
                    // A stream that the store lacks is created empty and added to mtLocalStreams,
                    // so that the loop below visits it and requests its content. Without the
                    // append, the source's stream would be passed over and the entry could be
                    // reported as matching.
                    std::shared_ptr<ActiveStream> created =
                        mpoHandle->createStream(stream.msName, dedup(), muiLinkId);
                    if (!created || !*created)
                        throw FileIOError(QStringLiteral("Failed to create stream"));
                    mpoHandle->closeStream(*created);
                    NodeInfo::StreamListEntry local;
                    local.msName = stream.msName;
                    mtLocalStreams.append(local);
                }
                ++i;
            }

            request.setDataSize(quint64(0));
            // Walks the store's streams, not the source's, so that surplus ones are found as well.
            // Streams without a SHA-1 digest are requested whole, because rangeChecksum could not
            // confirm any part of them. An empty data stream unknown to the source is tolerated;
            // other surplus streams are removed.
            while (openNextLocalStream()) {
                StreamDetails const* const stream = description(entry, moLocalStream.msName);
                if (stream != nullptr) {
                    if (moLocalStream.msName == REPARSE_STREAM) {
                        if (!compareReparse(request, *stream, time))
                            allMatch = false;
                    } else if (stream->moChecksum.moWhole.muiHasDigest != 1)
                        requestWholeStream(request, allMatch, *stream, time);
                    else
                        compareStream(request, allMatch, *stream, time);
                } else if (!(moLocalStream.msName == NodeInfo::DATA && currentStreamSize() == 0)) {
                    REPOSITORY_TRACE(TraceVerbose, << "Delete stream that is not on the source"
                                                   << moLocalStream.msName);
                    mpoHandle->removeStream(*mpoStream, muiLinkId);
                    // Dropped before closeCurrentStream() runs, so that it does not work on a
                    // stream that has just been removed.
                    mpoStream.reset();
                }
                closeCurrentStream();
            }

            // The data the store holds may be the source's while its time is
            // not (a time set after the write, whose record was lost, or a
            // folder's): the source's time is taken, as a write would have
            // left it. Data still to come brings the time with it.
            bool retimed = false;
            if (allMatch && sourceTimeDiffers(*mpoHandle, entry)) {
                REPOSITORY_TRACE(TraceVerbose, << "Set the source's MTime" << time << "on" << path);
                // Failure to set the time is traced but does not fail the entry. It also leaves
                // retimed false, so the entry is not treated as retimed further down.
                retimed = mpoHandle->attr(true, time, false, 0, false, 0, muiLinkId);
                if (!retimed)
                    REPOSITORY_TRACE(TraceAlways, << "Failed to set the MTime of" << path);
            }
            REPOSITORY_TRACE(TraceVerbose, << "Finished with file" << path);
            if (!allMatch) {
                entry.meState = eChanged;
                if (newFile)
                    mpoHandle->clearEvent();
            } else {
                entry.meState = eFound;
                if (newFile) {
                    REPOSITORY_TRACE(TraceVerbose, << "New file has been deduped into existance");
                    mpoHandle->resetFlag();
                } else if (mpoHandle->type() != 2 && mpoHandle->type() != 10) {
                    // For an existing file that matched, the mark read before the metadata calls
                    // decides. With the mark set and neither metadata nor time changed, the event
                    // is cleared; with the mark set and something changed, it is left standing.
                    // Without the mark, resetFlag() is called whether or not anything changed.
                    if (versionMark) {
                        if (!metadataChanged && !retimed)
                            mpoHandle->clearEvent();
                    } else {
                        mpoHandle->resetFlag();
                    }
                }
            }
        }
        closeFileRead();
    }
    // Turns every found entry into an ignored one, whichever branch found it. Changed, blocked and
    // missing entries keep the decision they have, so the state must be final by this point.
    if (entry.meState == eFound)
        entry.muiDecision = eResyncIgnore;
    clearHint();
    traceEntry("processDirEntry", entry, path);
}

// ---- Comparing one stream ----------------------------------------------------------------------

bool FileIORepository::rangeChecksum(Checksum const& range)
{
    mulPosition = range.muiOffset;
    bool match = false;
    if (range.muiHasDigest == 1) {
        Quarn::Sha1 digest;
        std::uint64_t remaining = range.muiLength;
        bool complete = true;
        while (remaining != 0) {
            unsigned const n = static_cast<unsigned>(std::min<std::uint64_t>(remaining, READ_BUFFER_SIZE));
            Quarn::Extent extent(moReadBuffer.data(), n);
            readFile(extent);
            if (extent.available() != 0) {
                // The store's stream ends inside the range.
                complete = false;
                break;
            }
            digest.addData(moReadBuffer.data(), n);
            remaining -= n;
        }
        if (complete) {
            Quarn::Extent const& result = digest.result();
            match = result.size() == Checksum::SHA1_SIZE && range.moDigest.size() >= int(Checksum::SHA1_SIZE) &&
                    std::memcmp(result.data(), range.moDigest.constData(), Checksum::SHA1_SIZE) == 0;
        }
    }
    // Moves to the range's end whatever the result, even after a short read or without any read.
    // Callers find gaps by comparing the next offset with mulPosition: after offset 4096 and
    // length 100 it must be 4196.
    mulPosition = range.muiOffset + range.muiLength;
    return match;
}

void FileIORepository::zeroCurrent(std::uint64_t from, std::uint64_t to, std::uint32_t time, char const* failure)
{
    if (!mpoHandle->zeroData(*mpoStream, time, from, to, muiLinkId))
        throw FileIOError(QString::fromLatin1(failure));
}

// Sets the length in either direction: requestWholeStream cuts a stream to 0 and then uses this to
// extend it to the full size. A refusal throws, which abandons the entry rather than comparing
// against a wrong length.
void FileIORepository::truncateCurrent(std::uint64_t size, std::uint32_t time)
{
    if (!mpoHandle->truncate(*mpoStream, time, size, 0, false, muiLinkId))
        throw FileIOError(QStringLiteral("Failed to truncate stream"));
}

// With chunks, only those that differ are requested; without them the whole range is one unit.
// Chunks at 0, 100 and 200 of 100 bytes each, with a difference at 150, lead to a request for
// offset 100, length 100. Offsets count from the start of the stream, not of the segment, and
// chunks must come in ascending order.
void FileIORepository::rangeCheck(UpdateRequest& request, bool& allMatch, StreamDetails const& stream,
                                  ChecksumList const& range, std::uint32_t time)
{
    if (range.mtChunks.isEmpty()) {
        if (!rangeChecksum(range.moWhole)) {
            REPOSITORY_TRACE(TraceVerbose, << "Request Stream" << stream.msName << range.moWhole.muiOffset
                                           << range.moWhole.muiLength);
            request.add(stream.msName, extentOf(range.moWhole));
            allMatch = false;
        }
        return;
    }
    if (range.mtChunks.size() == 1)
        REPOSITORY_TRACE(TraceVerbose, << "Check one chunk");
    else
        REPOSITORY_TRACE(TraceVerbose, << "Check" << range.mtChunks.size() << "chunks");
    for (Checksum const& chunk : range.mtChunks) {
        // Bytes between two chunks are described by no checksum and are zeroed in the store. With
        // chunks 0 to 100 and 150 to 250, the bytes from 100 to 150 are cleared without asking the
        // source.
        if (mulPosition < chunk.muiOffset) {
            zeroCurrent(mulPosition, chunk.muiOffset, time, "Failed to zero data");
            mulPosition = chunk.muiOffset;
        }
        if (!rangeChecksum(chunk)) {
            REPOSITORY_TRACE(TraceVerbose, << "Request Stream" << stream.msName << chunk.muiOffset
                                           << chunk.muiLength);
            request.add(stream.msName, extentOf(chunk));
            allMatch = false;
        }
    }
}

// Tries the cheapest proof first: equal size and stored digest, then a replacement by digest, and
// only then reading and hashing the data. The first two return with allMatch untouched, as no data
// has to come.
void FileIORepository::compareStream(UpdateRequest& request, bool& allMatch, StreamDetails const& stream,
                                     std::uint32_t time)
{
    Checksum const& whole = stream.moChecksum.moWhole;
    std::uint64_t const size = whole.muiLength;
    if (whole.muiHasDigest != 0) {
        StreamHandle::AttributesS held;
        mpoStream->handle()->attributes(held);
        if (currentStreamSize() == size && held.muiDigestKind == whole.muiHasDigest &&
            whole.moDigest.size() == int(StreamHandle::DIGEST_SIZE) &&
            std::memcmp(held.macDigest, whole.moDigest.constData(), StreamHandle::DIGEST_SIZE) == 0)
            return;
        REPOSITORY_TRACE(TraceVerbose, << "Try to replace the stream");
        // The digest goes into a zero-filled buffer of fixed size, with the copy bounded by the
        // shorter of the two. A short digest is thus padded with zeros, and a long one cannot run
        // past the buffer.
        unsigned char digest[StreamHandle::DIGEST_SIZE] = {};
        std::memcpy(digest, whole.moDigest.constData(),
                    std::min<size_t>(sizeof digest, static_cast<size_t>(whole.moDigest.size())));
        if (mpoHandle->replaceStream(*mpoStream, size, whole.muiHasDigest, digest, muiLinkId)) {
            REPOSITORY_TRACE(TraceVerbose, << "Used dedup to replace the stream");
            return;
        }
    }
    // Kept apart from allMatch, which an earlier stream may already have made false. Using
    // allMatch directly would withhold the digest from this stream although its own data matched.
    bool streamMatch = true;
    if (!stream.mtSparse.isEmpty()) {
        // The size is set first, then the segments are walked in ascending order and the holes
        // before them zeroed. With segments 0 to 200 and 600 to 800, the bytes from 200 to 600 are
        // cleared before the second segment is checked.
        truncateCurrent(size, time);
        mulPosition = 0;
        for (ChecksumList const& segment : stream.mtSparse) {
            if (mulPosition < segment.moWhole.muiOffset) {
                REPOSITORY_TRACE(TraceVerbose, << "Zero" << segment.moWhole.muiOffset - mulPosition << "bytes at"
                                               << mulPosition);
                zeroCurrent(mulPosition, segment.moWhole.muiOffset, time, "Failed to zero stream");
                mulPosition = segment.moWhole.muiOffset;
            }
            rangeCheck(request, streamMatch, stream, segment, time);
        }
    } else {
        // The stream's own size decides, whichever stream it is: a store copy
        // longer than the source's loses its tail.
        if (size < currentStreamSize())
            truncateCurrent(size, time);
        rangeCheck(request, streamMatch, stream, stream.moChecksum, time);
    }
    if (!streamMatch)
        allMatch = false;
    else if (whole.muiHasDigest != 0)
        handDigest(whole);
}

void FileIORepository::requestWholeStream(UpdateRequest& request, bool& allMatch, StreamDetails const& stream,
                                          std::uint32_t time)
{
    std::uint64_t const size = stream.moChecksum.moWhole.muiLength;
    if (!stream.mtSparse.isEmpty()) {
        // Cutting to 0 first discards the old content, so that none of it survives in the holes
        // between segments, which are not requested. The second call then restores the full
        // length.
        truncateCurrent(0, time);
        truncateCurrent(size, time);
        for (ChecksumList const& segment : stream.mtSparse) {
            REPOSITORY_TRACE(TraceVerbose, << "Sparse segment" << segment.moWhole.muiOffset
                                           << segment.moWhole.muiLength);
            request.add(stream.msName, extentOf(segment.moWhole));
        }
        allMatch = false;
        return;
    }
    // Two empty streams already agree. If only the source's is empty, say 0 against 10 bytes, the
    // store's is still truncated below and a range of length 0 is requested, which marks the entry
    // as changed.
    if (size == 0 && currentStreamSize() == 0)
        return;
    // Only a file's data means something in parts. Any other stream (the
    // security descriptor, the extended attributes) stays empty until its
    // data comes, so that a run that stops first leaves no run of zeros in
    // its place that no reader can decode.
    truncateCurrent(stream.msName.compare(NodeInfo::DATA, meCase) == 0 ? size : 0, time);
    UpdateRequest::Extent extent;
    extent.muiLength = size;
    request.add(stream.msName, extent);
    allMatch = false;
}

// All or nothing: on a mismatch the stored stream is emptied and requested at its full length,
// with no attempt to keep matching parts. A source without a SHA-1 digest ends up here too, since
// sameDigest then reports a difference.
bool FileIORepository::compareReparse(UpdateRequest& request, StreamDetails const& stream, std::uint32_t time)
{
    if (sameDigest(currentReparseBackupForm(), stream.moChecksum.moWhole))
        return true;
    truncateCurrent(0, time);
    UpdateRequest::Extent extent;
    extent.muiLength = stream.moChecksum.moWhole.muiLength;
    REPOSITORY_TRACE(TraceVerbose, << "Request Stream" << stream.msName << 0 << extent.muiLength);
    request.add(stream.msName, extent);
    return false;
}

// ---- Validation ------------------------------------------------------------------------------

void FileIORepository::validateDirDataEntry(DirEntry& entry, QString const& path, bool force)
{
    auto const held = mpoSink->holdStore();
    if (prelude(entry, path)) {
        if (entry.muiDecision == eResyncLink || entry.muiDecision == eResyncLinked) {
            REPOSITORY_TRACE(TraceVerbose, << "File linked to another file" << path);
        } else {
            std::shared_ptr<FileNode> node;
            QStringList components;
            if (mulHintFileId != 0) {
                // mapPath must stay ahead of scannedParent in the condition below, because it
                // fills in the components that scannedParent is asked about. With force set, the
                // path is looked up even if the parent was scanned.
                node = store().passiveHandle(mulHintFileId, muiValidationInstance, Store::MustExist);
            } else if (mapPath(path, components) && (force || !scannedParent(components))) {
                // Without a hint a held scan of the entry's directory has
                // shown that the store lacks it. A directory the receiver
                // does not scan leaves only the path to tell: on a store
                // whose separator is "/" the root above the volumes is no
                // target path, and once it is met the receiver scans no
                // directory of the summary segments.
                std::uint64_t const fileId = store().pathFileId(components, muiValidationInstance);
                if (fileId != 0)
                    node = store().passiveHandle(fileId, muiValidationInstance, Store::NeedNotExist);
            }
            if (!node) {
                entry.meState = eNotFound;
                entry.muiDecision = eResyncSendAll;
            } else {
                // The type is masked before the comparison, since the field can carry further
                // bits. A clash of kinds still asks for a checksum here, and only the state tells
                // of it.
                bool const storeDirectory = (node->type() & DirKey::TYPE_MASK) == 2;
                entry.meState = (entry.muiObjectType == 2) != storeDirectory ? eBlocked : eFound;
                entry.muiDecision = eResyncChecksum;
            }
        }
    }
    clearHint();
    traceEntry("validateDirDataEntry", entry, path);
}

// Compares the entry with the validation instance and leaves the outcome in entry.meState, with
// the reasons in mtValidationMessages. Streams that are missing or surplus are reported, not
// created or removed as in processDirEntry.
void FileIORepository::validateDirEntry(DirEntry& entry, QString const& path, bool force)
{
    auto const held = mpoSink->holdStore();
    // Cleared before the early return as well, so that a skipped entry does not show the messages
    // of the one before it.
    mtValidationMessages.clear();
    if (!prelude(entry, path)) {
        clearHint();
        traceEntry("validateDirEntry", entry, path);
        return;
    }
    if (entry.muiDecision == eResyncLinked) {
        REPOSITORY_TRACE(TraceVerbose, << "Entry" << path << "is already linked to the correct file");
        entry.meState = eFound;
    } else if (entry.muiDecision == eResyncLink) {
        REPOSITORY_TRACE(TraceVerbose, << "Another file is in the way of a linked file");
        mtValidationMessages.append(QStringLiteral("Not linked to the to the same file as on source"));
        entry.meState = eChanged;
    } else {
        closeFileRead();
        std::shared_ptr<FileNode> node;
        if (mulHintFileId != 0) {
            node = store().passiveHandle(mulHintFileId, muiValidationInstance, Store::MustExist);
        } else if (force || entry.meState == eFound) {
            QStringList components;
            if (mapPath(path, components)) {
                std::uint64_t const fileId = store().pathFileId(components, muiValidationInstance);
                if (fileId != 0)
                    node = store().passiveHandle(fileId, muiValidationInstance, Store::MustExist);
            }
        }
        if (!node) {
            entry.meState = eNotFound;
        } else {
            mpoValidationNode = node;
            loadLocalStreams(node->streamList());
            entry.meState = eFound;
            bool const storeDirectory = (node->type() & DirKey::TYPE_MASK) == 2;
            // A clash in either direction only blocks the entry, and its streams are then not
            // compared.
            if ((!storeDirectory && isDirectoryKind(entry.muiType)) || (storeDirectory && entry.muiType == 2))
                entry.meState = eBlocked;
            if (entry.meState == eFound && entry.muiDecision != eResyncIgnore) {
                // A placeholder is accepted as found without looking at its streams.
                if (node->placeHolder()) {
                    REPOSITORY_TRACE(TraceVerbose, << "Place holder say valid");
                } else {
                    bool allMatch = true;
                    for (qsizetype i = 0; i < entry.mtStreams.size();) {
                        StreamDetails& stream = entry.mtStreams[i];
                        if (stream.msName == OBJECT_STREAM) {
                            REPOSITORY_TRACE(TraceVerbose, << "Ingnoe Object stream for now");
                            entry.mtStreams.removeAt(i);
                            continue;
                        }
                        stream.msName = streamName(stream.msName);
                        if (findLocalStream(stream.msName) < 0) {
                            REPOSITORY_TRACE(TraceVerbose, << "No stream bMatch false");
                            mtValidationMessages.append(QStringLiteral("Stream ") + stream.msName +
                                                        QStringLiteral(" missing on destination"));
                            allMatch = false;
                        }
                        ++i;
                    }
                    while (openNextLocalStream()) {
                        StreamDetails const* const stream = description(entry, moLocalStream.msName);
                        if (stream != nullptr) {
                            if (!validateStream(*stream)) {
                                // A mismatch in a stream marked dirty does not fail the entry; its
                                // path is noted in mtDirty instead. If that is the only
                                // difference, the entry ends as found, though the message that
                                // validateStream added remains.
                                if (moLocalStream.mbDirty) {
                                    REPOSITORY_TRACE(TraceVerbose, << "Stream does not match but has dirty blocks");
                                    mtDirty.insert(path);
                                } else {
                                    REPOSITORY_TRACE(TraceVerbose, << "Stream does not match validate fail");
                                    allMatch = false;
                                }
                            }
                        } else if (!(moLocalStream.msName == NodeInfo::DATA && moLocalStream.muiSize == 0)) {
                            // Put in front, so that streams missing on the source are listed ahead
                            // of the other findings.
                            mtValidationMessages.prepend(QStringLiteral("Stream ") + moLocalStream.msName +
                                                         QStringLiteral(" missing on source"));
                            allMatch = false;
                        }
                        closeCurrentStream();
                    }
                    REPOSITORY_TRACE(TraceVerbose, << "Finished with file" << path);
                    entry.meState = allMatch ? eFound : eChanged;
                }
            }
        }
        closeFileRead();
    }
    clearHint();
    traceEntry("validateDirEntry", entry, path);
}

// Goes from cheap to costly: length, then the digest kept with the stream, then reading the data.
// Reparse streams are settled before the length test, because their length is judged on the backup
// form rather than on the stored size.
bool FileIORepository::validateStream(StreamDetails const& stream)
{
    Checksum const& whole = stream.moChecksum.moWhole;
    QString const prefix = QStringLiteral("Stream ") + stream.msName;
    if (moLocalStream.msName == REPARSE_STREAM) {
        if (sameDigest(currentReparseBackupForm(), whole))
            return true;
        mtValidationMessages.append(prefix + QStringLiteral(" checksum mismatch"));
        return false;
    }
    if (moLocalStream.muiSize != whole.muiLength) {
        mtValidationMessages.append(prefix + QStringLiteral(" length mismatch"));
        return false;
    }
    StreamHandle::AttributesS held;
    if (mpoValidationStream)
        mpoValidationStream->attributes(held);
    // When both sides have a digest of the same kind, its verdict is final in either direction and
    // no data is read. Differing kinds, or none on the source, fall through.
    if (whole.muiHasDigest != 0 && held.muiDigestKind == whole.muiHasDigest) {
        if (whole.moDigest.size() == int(StreamHandle::DIGEST_SIZE) &&
            std::memcmp(held.macDigest, whole.moDigest.constData(), StreamHandle::DIGEST_SIZE) == 0)
            return true;
        mtValidationMessages.append(prefix + QStringLiteral(" checksum mismatch"));
        return false;
    }
    // Only SHA-1 can be worked out from the data. Another kind that the stored digest did not
    // settle counts as a mismatch, and no message is added for it.
    if (whole.muiHasDigest != 1)
        return false;
    if (!stream.mtSparse.isEmpty()) {
        mulPosition = 0;
        // Each segment is checked against its overall digest and its chunks are not used, as one
        // mismatch is enough for a verdict and nothing is to be requested.
        for (ChecksumList const& segment : stream.mtSparse) {
            if (mulPosition < segment.moWhole.muiOffset)
                mulPosition = segment.moWhole.muiOffset;
            if (!rangeChecksum(segment.moWhole)) {
                mtValidationMessages.append(prefix + QStringLiteral(" checksum mismatch"));
                return false;
            }
        }
    } else if (!rangeChecksum(whole)) {
        mtValidationMessages.append(prefix + QStringLiteral(" checksum mismatch"));
        return false;
    }
    // Reached only after the stored digest gave no verdict and the reading above found no
    // difference. The source's digest is then recorded on the store's stream, with the copy
    // bounded by the shorter of the two sizes.
    if (mpoValidationStream) {
        DigestInfoS info;
        info.muiKind = whole.muiHasDigest;
        std::memcpy(info.macDigest, whole.moDigest.constData(),
                    std::min<size_t>(sizeof info.macDigest, static_cast<size_t>(whole.moDigest.size())));
        mpoValidationStream->setDigestInfo(info);
    }
    return true;
}
