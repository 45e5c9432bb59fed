// The by-path part of Store: what the sinks and the store's file I/O do to
// the live tree by path (create, open, write, truncate, delete, link,
// rename), the extended-attribute and reparse streams, and the thin
// operations that pass a sink handle's requests to its active handle.

#include "replication/repository/store.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/sinkhandle.h"
#include "replication/repository/streamhandle.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

namespace {

QString const SECURITY = QStringLiteral("Security");
QString const EA = QStringLiteral("Ea");
QString const REPARSE = QStringLiteral("Reparse");
// Compared in zeroData with the run left after clipping to the file size, so only bytes that
// really lie in the file count towards it.
constexpr std::uint64_t SPARSE_RUN = 8192;
// The one failure code read returns; 0 stands for success there, with the end of the file reported
// in the reply instead.
constexpr std::uint32_t NFS4ERR_IO = 5;
// Size of the whole record built by Store::fileInfo: 16 bytes are filled there, which leaves 36
// for FileNode::fileInfo.
constexpr unsigned FILE_INFO_SIZE = 52;

char const* dedupName(Store::DedupE dedup)
{
    return dedup == Store::Dedup ? "Dedup" : "DoNotDedup";
}

QString joined(QStringList const& path)
{
    return path.join(QLatin1Char('/'));
}

// Dereferences the handle without a null check, so callers test for null first, as zeroData does.
// The kind alone is not enough: both the object and its stream must be there before sizes or data
// are asked for.
bool activeFile(SinkHandle const* handle)
{
    return handle->kind() == SinkHandle::eActive && handle->activeHandle() && handle->stream();
}

// Replaces an object's Security stream with the given descriptor. Writing it
// changes no time of the object.
bool rewriteSecurity(ActiveHandle& handle, std::uint32_t link, Quarn::Extent const& security)
{
    // Opening comes first and creation is the fallback, so the same call serves an object that has
    // its descriptor and one that never got it.
    std::shared_ptr<ActiveStream> written = handle.openStream(SECURITY, Store::DoNotDedup, link);
    if (!written)
        written = handle.createStream(SECURITY, Store::DoNotDedup, link);
    if (!written)
        return false;
    // The cut to 0 must come before the write: with 200 old bytes and a new descriptor of 120,
    // writing alone would leave 80 old bytes behind the new ones. If the cut fails, the write is
    // skipped. The 0 passed as time in both calls is what keeps the object's times as they are.
    bool const result = handle.truncate(*written, 0, 0, 0, true, link) &&
                        handle.write(*written, 0, 0, security.data(), security.size(), false, link);
    // Reached whether the write worked or not, so a failure does not leave the stream open.
    handle.closeStream(*written);
    return result;
}

} // namespace

// ---- Opening and creating ---------------------------------------------------------

Store::SinkHandlePointer Store::openSinkHandle(int operationType, QStringList const& path, QString const& stream,
                                               VersioningS const& versioning, DedupE dedup)
{
    // A missing path ends in an empty pointer here and nothing is created for it; createStream is
    // the counterpart that builds what is missing.
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    if (!key) {
        REPOSITORY_TRACE(TraceDebug, << "File does not exist" << joined(path));
        return {};
    }
    std::shared_ptr<ActiveHandle> handle = activeHandle(operationType, *key, MustExist);
    if (!handle) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open object" << joined(path));
        return {};
    }
    // The stream is opened under the link number of the name the path led to, since one object can
    // be reached by several links.
    std::shared_ptr<ActiveStream> opened = handle->openStream(stream, dedup, key->linkNumber());
    if (!opened) {
        REPOSITORY_TRACE(TraceDebug, << "Stream does not exist" << joined(path) << stream);
        return {};
    }
    // version() is not called here, unlike in writePath and truncatePath: the user, process and
    // rules travel inside the sink handle. Both pointers are moved into it, so handle and opened
    // are empty after this statement.
    return boost::make_shared<SinkHandle>(SinkHandle::eActive, std::move(handle), std::move(opened), *key, path,
                                          stream, versioning.msUser, versioning.msProcess, versioning.muiRuleSet,
                                          versioning.mtRules);
}

// Turns an existing file into an empty one without replacing the object: it keeps its entry and
// its Security stream, and the caller gets a handle on the emptied Data stream. The file must
// exist and have a Data stream, otherwise the result is empty.
Store::SinkHandlePointer Store::openOverwrite(int operationType, QStringList const& path,
                                              VersioningS const& versioning, DedupE dedup)
{
    SinkHandlePointer sink = openSinkHandle(operationType, path, NodeInfo::DATA, versioning, dedup);
    if (!sink)
        return sink;
    std::shared_ptr<ActiveHandle> handle = sink->activeHandle();
    // Everything that belonged to the old content goes. A file with Data, Security, Ea and Reparse
    // streams is left with Data and Security only.
    for (NodeInfo::StreamListEntry const& entry : handle->streamList()) {
        if (entry.msName != NodeInfo::DATA && entry.msName != SECURITY)
            handle->removeStream(entry.msName, sink->link());
    }
    // Data is cut rather than removed, because the sink handle about to be returned already holds
    // that stream open.
    sink->truncate(changeTime(), 0, 0, true);
    return sink;
}

// Adds a stream to an object that must already exist. It differs from openSinkHandle only in
// creating the stream instead of opening it, and from createStream in never making the object.
Store::SinkHandlePointer Store::createSinkStream(int operationType, QStringList const& path, QString const& stream,
                                                 VersioningS const& versioning, DedupE dedup)
{
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    if (!key) {
        REPOSITORY_TRACE(TraceDebug, << "File does not exist" << joined(path));
        return {};
    }
    std::shared_ptr<ActiveHandle> handle = activeHandle(operationType, *key, MustExist);
    if (!handle)
        return {};
    std::shared_ptr<ActiveStream> created = handle->createStream(stream, dedup, key->linkNumber());
    if (!created) {
        REPOSITORY_TRACE(TraceAlways, << "failed to create stream" << joined(path) << stream);
        return {};
    }
    return boost::make_shared<SinkHandle>(SinkHandle::eActive, std::move(handle), std::move(created), *key, path,
                                          stream, versioning.msUser, versioning.msProcess, versioning.muiRuleSet,
                                          versioning.mtRules);
}

// Works in two stages. First the object is found or made, which leaves both handle and key set;
// then the requested stream is created or opened on it. If neither the path nor its parent can be
// located, no handle is obtained and the result is empty.
Store::SinkHandlePointer Store::createStream(int operationType, QStringList const& path, QString const& stream,
                                             NodeInfo const& info, std::uint32_t type, Quarn::Extent const& security,
                                             VersioningS const& versioning, DedupE dedup)
{
    REPOSITORY_TRACE_IN(<< "createStream" << joined(path) << stream << dedupName(dedup));
    KeyPointer parent;
    // The parent is asked for as well because a new entry is keyed by its parent's file ID. An
    // empty key with a parent set means that the last name has to be created.
    KeyPointer key = locate(&parent, path, BuildPath);
    std::shared_ptr<ActiveHandle> handle;
    if (key) {
        handle = activeHandle(operationType, *key, MustExist);
        // A create the store already holds is one replayed after an unclean
        // stop, whose first application may have reached the disk without
        // its security: the object takes the create's security again, as a
        // new one would.
        if (handle && stream == NodeInfo::DATA && security.size() > 0 &&
            !rewriteSecurity(*handle, key->linkNumber(), security))
            REPOSITORY_TRACE(TraceAlways, << "Failed to write the security of the replayed create" << joined(path));
    } else if (parent) {
        // The key holds the folded name, while the path handed to activeHandle keeps the spelling
        // the caller gave. The key is allocated as shared because it has to outlive this branch.
        auto made = std::make_shared<DirKey>(parent->fileId(), foldName(path.last()), type);
        handle = activeHandle(operationType, *made, path, changeTime(), info);
        if (handle) {
            // The second stage reads the link number from key and passes the key to the sink
            // handle, so the new key must take the place of the empty one.
            key = made;
            if (security.size() > 0) {
                std::shared_ptr<ActiveStream> written = handle->createStream(SECURITY, DoNotDedup, 1);
                if (written) {
                    handle->write(*written, changeTime(), 0, security.data(), security.size(), false, 1);
                    handle->truncate(*written, changeTime(), security.size(), 0, true, 1);
                    handle->closeStream(*written);
                }
                REPOSITORY_TRACE(TraceDebug, << "Finished attempt to write security");
            }
            // A new file gets its Data stream even when another stream was asked for, so a create
            // for a named stream still leaves a file with empty data. It is closed at once; the
            // second stage opens it again if Data is the stream wanted. Directories get none.
            if (type != DirKey::DIRECTORY) {
                if (std::shared_ptr<ActiveStream> data = handle->createStream(NodeInfo::DATA, dedup, 1)) {
                    handle->closeStream(*data);
                    REPOSITORY_TRACE(TraceDebug, << "Created empty data stream");
                }
            }
        } else {
            REPOSITORY_TRACE(TraceAlways, << "Failed to create file" << joined(path));
        }
    }
    SinkHandlePointer sink;
    if (handle) {
        std::shared_ptr<ActiveStream> opened;
        // A named stream is created here, whereas Data is only opened, since a new file already
        // received it above.
        if (stream != NodeInfo::DATA) {
            REPOSITORY_TRACE(TraceDebug, << "create stream" << stream);
            opened = handle->createStream(stream, dedup, key->linkNumber());
            if (!opened)
                REPOSITORY_TRACE(TraceAlways, << "failed to create stream" << stream);
        } else {
            REPOSITORY_TRACE(TraceDebug, << "open stream" << stream);
            opened = handle->openStream(stream, dedup, key->linkNumber());
            // A file whose create a kill cut short may have its entry and
            // no Data stream yet: it gets the empty one a new file gets.
            if (!opened && key->type() != DirKey::DIRECTORY) {
                REPOSITORY_TRACE(TraceNormal, << "No data stream in" << joined(path) << "create it");
                opened = handle->createStream(stream, dedup, key->linkNumber());
            }
        }
        // The result tells about the stream, not the object. If the stream can be neither opened
        // nor created, the sink stays empty although the object may have been made just before.
        if (opened)
            sink = boost::make_shared<SinkHandle>(SinkHandle::eActive, std::move(handle), std::move(opened), *key,
                                                  path, stream, versioning.msUser, versioning.msProcess,
                                                  versioning.muiRuleSet, versioning.mtRules);
    }
    REPOSITORY_TRACE_OUT(<< "createStream" << static_cast<bool>(sink));
    return sink;
}

// Makes sure an object exists at the path without touching its streams. An existing object counts
// as success, and info and type are then not applied or compared: they matter only for a new
// entry. The handle is dropped on return.
bool Store::createObject(int operationType, QStringList const& path, NodeInfo const& info, std::uint32_t type)
{
    KeyPointer parent;
    KeyPointer const key = locate(&parent, path, BuildPath);
    std::shared_ptr<ActiveHandle> handle;
    if (key) {
        handle = activeHandle(operationType, *key, MustExist);
        if (!handle)
            REPOSITORY_TRACE(TraceAlways, << "Failed to open object" << joined(path));
    } else if (parent) {
        DirKey made(parent->fileId(), foldName(path.last()), type);
        handle = activeHandle(operationType, made, path, changeTime(), info);
        if (!handle)
            REPOSITORY_TRACE(TraceAlways, << "Failed to create object" << joined(path));
    }
    return static_cast<bool>(handle);
}

// Hands out the object itself, with no stream opened, so the restore can fill the streams it
// needs. A new object is stamped with the caller's time, not with changeTime() as in createStream
// and createObject.
std::shared_ptr<ActiveHandle> Store::openFileRestore(int operationType, std::uint32_t time, QStringList const& path,
                                                     NodeInfo const& info, std::uint32_t type,
                                                     VersioningS const& versioning)
{
    REPOSITORY_TRACE_IN(<< "openFileRestore" << joined(path) << "Versioning rules"
                        << static_cast<int>(versioning.mtRules.size()));
    KeyPointer parent;
    KeyPointer key = locate(&parent, path, BuildPath);
    std::shared_ptr<ActiveHandle> handle;
    if (key) {
        handle = activeHandle(operationType, *key, MustExist);
    } else if (parent) {
        auto made = std::make_shared<DirKey>(parent->fileId(), foldName(path.last()), type);
        handle = activeHandle(operationType, *made, path, time, info);
        key = made;
    }
    // Versioning runs before the handle is handed out, and so before the caller can change
    // anything through it. It applies to a found object and to one just made, which is why key was
    // set to the new key above.
    if (handle)
        handle->version(*key, path, versioning.msUser, versioning.msProcess, versioning.muiRuleSet,
                        versioning.mtRules);
    return handle;
}

// Opens an existing object for writing and never creates one. link is set only on success; when
// the result is empty it keeps the value the caller had in it.
std::shared_ptr<ActiveHandle> Store::openFileWrite(std::uint32_t& link, int operationType, QStringList const& path,
                                                   VersioningS const& versioning)
{
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    if (!key)
        return {};
    std::shared_ptr<ActiveHandle> handle = activeHandle(operationType, *key, MustExist);
    if (!handle)
        return {};
    // Must precede the return, since the caller's writes through this handle come after it.
    handle->version(*key, path, versioning.msUser, versioning.msProcess, versioning.muiRuleSet, versioning.mtRules);
    link = key->linkNumber();
    return handle;
}

// ---- Changing by path -----------------------------------------------------------

bool Store::writePath(int operationType, QStringList const& path, QString const& stream, std::uint64_t offset,
                      void const* data, unsigned length, bool withinLength, VersioningS const& versioning,
                      DedupE dedup, bool* missing)
{
    // Cleared first, so that on each later return it says only whether this call found the path.
    if (missing != nullptr)
        *missing = false;
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    // A file that is gone is not an error: the result is true and missing is set, which lets a
    // caller tell a skipped write from a done one. False is kept for an object or stream that
    // cannot be opened and for a failed write.
    if (!key) {
        REPOSITORY_TRACE(TraceNormal, << "Failed to find file for write, ignore" << joined(path));
        if (missing != nullptr)
            *missing = true;
        return true;
    }
    // Also answered with true, but missing stays false because the directory was found. Other
    // streams of a directory are written normally.
    if (key->type() == DirKey::DIRECTORY && stream == NodeInfo::DATA) {
        REPOSITORY_TRACE(TraceDebug, << "Attempt to write to data stream of directory" << joined(path) << "ignored");
        return true;
    }
    std::shared_ptr<ActiveHandle> handle = activeHandle(operationType, *key, MustExist);
    if (!handle)
        return false;
    // Versioning comes before the stream is opened and written; after the write the former content
    // would no longer be there to keep.
    handle->version(*key, path, versioning.msUser, versioning.msProcess, versioning.muiRuleSet, versioning.mtRules);
    std::uint32_t const link = key->linkNumber();
    // Only an existing stream is written. setStreamPath is the variant that creates a stream it
    // does not find.
    std::shared_ptr<ActiveStream> opened = handle->openStream(stream, dedup, link);
    if (!opened) {
        REPOSITORY_TRACE(TraceAlways, << "Stream does not exist" << joined(path) << stream);
        return false;
    }
    bool const result = handle->write(*opened, changeTime(), offset, data, length, withinLength, link);
    handle->closeStream(*opened);
    return result;
}

// Replaces the whole content of a stream, creating the stream if needed. Unlike writePath it
// treats a missing path as a failure, takes the time from the caller and has no user or process to
// give to version().
bool Store::setStreamPath(std::uint32_t time, QStringList const& path, QString const& stream, void const* data,
                          unsigned length, std::uint32_t ruleSet, QList<std::uint32_t> const& rules, DedupE dedup)
{
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    if (!key)
        return false;
    if (key->type() == DirKey::DIRECTORY && stream == NodeInfo::DATA) {
        REPOSITORY_TRACE(TraceDebug, << "Attempt to write to data stream of directory" << joined(path) << "ignored");
        return true;
    }
    std::shared_ptr<ActiveHandle> handle = openActiveHandle(*key, MustExist);
    if (!handle)
        return false;
    handle->version(*key, path, QString(), QString(), ruleSet, rules);
    std::uint32_t const link = key->linkNumber();
    std::shared_ptr<ActiveStream> opened = handle->openStream(stream, dedup, link);
    if (!opened)
        opened = handle->createStream(stream, dedup, link);
    if (!opened) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open or create stream" << joined(path) << stream);
        return false;
    }
    // The stream is set to its final size first, then filled from offset 0. With 100 old bytes and
    // a length of 40, the cut leaves 40 and the write covers all of them, so no old byte survives.
    // A failed cut skips the write.
    bool const result = handle->truncate(*opened, time, length, 0, true, link) &&
                        handle->write(*opened, time, 0, data, length, false, link);
    handle->closeStream(*opened);
    return result;
}

// Follows writePath in its results: a missing file gives true with missing set, and versioning
// precedes the change. The time comes from the caller, and there is no special case for a
// directory's Data stream, so one that cannot be opened gives false.
bool Store::truncatePath(int operationType, std::uint32_t time, QStringList const& path, QString const& stream,
                         std::uint64_t size, std::uint32_t options, bool flag, VersioningS const& versioning,
                         DedupE dedup, bool* missing)
{
    if (missing != nullptr)
        *missing = false;
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    if (!key) {
        REPOSITORY_TRACE(TraceNormal, << "Failed to find file for truncate, ignore" << joined(path));
        if (missing != nullptr)
            *missing = true;
        return true;
    }
    std::shared_ptr<ActiveHandle> handle = activeHandle(operationType, *key, MustExist);
    if (!handle)
        return false;
    handle->version(*key, path, versioning.msUser, versioning.msProcess, versioning.muiRuleSet, versioning.mtRules);
    std::uint32_t const link = key->linkNumber();
    std::shared_ptr<ActiveStream> opened = handle->openStream(stream, dedup, link);
    if (!opened) {
        REPOSITORY_TRACE(TraceAlways, << "Stream does not exist" << joined(path) << stream);
        return false;
    }
    bool const result = handle->truncate(*opened, time, size, options, flag, link);
    handle->closeStream(*opened);
    return result;
}

bool Store::deletePath(QStringList const& path)
{
    // An empty path gets an empty key without any lookup, so it is refused like a path that does
    // not exist.
    KeyPointer const key = path.isEmpty() ? KeyPointer() : locate(nullptr, path, DoNotBuildPath);
    if (!key) {
        REPOSITORY_TRACE(TraceDebug, << "Path" << joined(path) << "does not exists");
        return false;
    }
    // Works on the entry's key alone and opens no stream, in contrast to unlinkPath. A missing
    // path is reported as false here, not skipped as in writePath.
    if (removeEntry(*key))
        return true;
    REPOSITORY_TRACE(TraceAlways, << "Failed to unlink" << key->name() << "Type" << key->type() << "LiveOnly"
                                  << key->liveOnly() << joined(path));
    return false;
}

// Goes through a sink handle so that the removal carries the user and process. The named stream
// must therefore open, or nothing is unlinked. The rules keep the defaults of VersioningS.
bool Store::unlinkPath(QStringList const& path, QString const& stream, QString const& user, QString const& process,
                       DedupE dedup)
{
    VersioningS versioning;
    versioning.msUser = user;
    versioning.msProcess = process;
    SinkHandlePointer sink = openSinkHandle(Quarn::NotToBackup::eIgnore, path, stream, versioning, dedup);
    // The sink pointer lives until the function returns, so the raw pointer stays valid during
    // unlink.
    return sink && unlink(sink.get());
}

// Links by the source's key, so the source needs no particular stream. linkPathHandle takes the
// other route, through a handle on the Data stream, and fails if that stream does not open.
bool Store::linkPath(int operationType, QStringList const& source, QStringList const& destination)
{
    KeyPointer const key = locate(nullptr, source, DoNotBuildPath);
    if (!key) {
        REPOSITORY_TRACE(TraceDebug, << "Path" << joined(source) << "does not exists");
        return false;
    }
    if (link(operationType, *key, destination))
        return true;
    REPOSITORY_TRACE(TraceAlways, << "Failed to link" << key->name() << "Type" << key->type() << "LiveOnly"
                                  << key->liveOnly() << joined(source));
    return false;
}

bool Store::linkPathHandle(QStringList const& source, QStringList const& destination, VersioningS const& versioning,
                           DedupE dedup)
{
    SinkHandlePointer sink = openSinkHandle(0, source, NodeInfo::DATA, versioning, dedup);
    // The && keeps link from being called with an empty handle when the source could not be
    // opened.
    return sink && link(0, sink.get(), destination);
}

// rename works on a sink handle, so one is built on the stack from the located key, the object and
// its Data stream; it lives until rename has returned. The user and process go in through that
// handle.
bool Store::renamePath(QStringList const& source, QStringList const& destination, VersioningS const& versioning,
                       DedupE dedup)
{
    KeyPointer const key = locate(nullptr, source, DoNotBuildPath);
    if (!key)
        return false;
    std::shared_ptr<ActiveHandle> handle = openActiveHandle(*key, MustExist);
    if (!handle)
        return false;
    std::shared_ptr<ActiveStream> data = handle->openStream(NodeInfo::DATA, dedup, key->linkNumber());
    if (!data)
        return false;
    // The handle only names the entry: versioning follows the rename.
    SinkHandle sink(SinkHandle::eActive, std::move(handle), std::move(data), *key, source, NodeInfo::DATA,
                    versioning.msUser, versioning.msProcess, 0, {});
    // The real rule set and rules are passed as arguments, while the sink handle carries 0 and an
    // empty list.
    return rename(0, &sink, destination, versioning.muiRuleSet, versioning.mtRules, nullptr);
}

// ---- Named streams ------------------------------------------------------------------

bool Store::setEa(SinkHandle* handle, void const* data, unsigned length)
{
    return setNamedStream(handle, EA, data, length);
}

bool Store::setReparse(SinkHandle* handle, void const* data, unsigned length)
{
    return setNamedStream(handle, REPARSE, data, length);
}

// Shared by setEa and setReparse, and keeps the result convention of the operations below: no
// handle is false, a handle of another kind is true with nothing done, and an active handle
// without its object is false.
bool Store::setNamedStream(SinkHandle* handle, QString const& name, void const* data, unsigned length)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    std::shared_ptr<ActiveHandle> object = handle->activeHandle();
    if (!object)
        return false;
    std::uint32_t const link = handle->link();
    // Empty data means the stream should be gone, so it is removed instead of being left with size
    // 0. The result is true without regard to whether there was such a stream.
    if (length == 0) {
        object->removeStream(name, link);
        return true;
    }
    // Used for tracing only. With two callers, a name other than EA is the reparse stream.
    char const* what = name == EA ? "EA" : "Reparse";
    std::shared_ptr<ActiveStream> stream = object->openStream(name, DoNotDedup, link);
    if (!stream)
        stream = object->createStream(name, DoNotDedup, link);
    if (!stream) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open or create" << what << "stream");
        return false;
    }
    // Extended attributes change no modification time of the file.
    std::uint32_t const time = name == EA ? 0 : changeTime();
    // Same order as in setStreamPath: size first, then content, so a shorter value leaves nothing
    // of a longer one behind it.
    bool const result = object->truncate(*stream, time, length, 0, true, link) &&
                        object->write(*stream, time, 0, data, length, false, link);
    object->closeStream(*stream);
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to truncate or write" << what << "stream");
    return result;
}

// ---- Passing a sink handle's requests on --------------------------------------------

bool Store::write(SinkHandle* handle, std::uint64_t offset, void const* data, unsigned length, bool withinLength)
{
    if (handle == nullptr)
        return false;
    // True lets the caller carry on: a handle of another kind has nothing to write here, which is
    // not a failure. security, truncate, dirty, attributes and zeroData answer the same way.
    if (handle->kind() != SinkHandle::eActive)
        return true;
    // The time is taken here, at the moment of the write, so sink callers do not supply one.
    return handle->write(changeTime(), offset, data, length, withinLength);
}

bool Store::security(SinkHandle* handle, void const* data, unsigned length)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    // No time is passed, in contrast to write and truncate.
    return handle->writeSecurity(data, length);
}

bool Store::truncate(SinkHandle* handle, std::uint64_t size, std::uint32_t options, bool flag)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    return handle->truncate(changeTime(), size, options, flag);
}

bool Store::dirty(SinkHandle* handle)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    return handle->dirty();
}

bool Store::attributes(SinkHandle* handle, bool setAttributes, std::uint32_t attributes, bool setCreated,
                       std::uint32_t created, bool setModified, std::uint32_t modified)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    // attr takes its pairs in the reverse order: modified, created, attributes. All three values
    // have the same type, so a mixed-up pair would compile without complaint.
    return handle->attr(setModified, modified, setCreated, created, setAttributes, attributes);
}

bool Store::zeroData(SinkHandle* handle, std::uint64_t start, std::uint64_t end)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    // Needed before size() is asked for, because an active handle may still lack its object or
    // stream. That case is a failure, unlike a handle of another kind.
    if (!activeFile(handle))
        return false;
    std::uint64_t const size = handle->size();
    // An empty or reversed range, or one that starts at or behind the end, has nothing to zero and
    // succeeds. An empty file always ends here.
    if (end <= start || start >= size)
        return true;
    // Zeroing never extends the file. With a size of 10000, a request for 1000 to 20000 becomes
    // 1000 to 10000.
    if (end > size)
        end = size;
    if (!handle->zeroData(changeTime(), start, end))
        return false;
    // Only a run that was zeroed successfully and is long enough gets here. The clipped 9000 bytes
    // of the example above reach 8192 and call sparse(); a run of 4096 would not.
    if (end - start >= SPARSE_RUN)
        handle->sparse();
    return true;
}

// ---- Reading ----------------------------------------------------------------------

std::uint32_t Store::read(Quarn::XmlList& reply, Quarn::Extent& buffer, StreamHandle& stream, std::uint64_t offset)
{
    std::uint64_t const size = stream.size();
    std::uint64_t count = buffer.available();
    // Tested before the free space, so a read at or behind the end reports EOF even with a full
    // buffer. It also guarantees that size - offset below is greater than 0.
    if (offset >= size) {
        reply.set(QStringLiteral("EOF"), true, Quarn::XmlList::eSetModify);
        return 0;
    }
    // There is no room, but bytes remain after offset, so EOF has to be false or the reader would
    // stop too early.
    if (count == 0) {
        reply.set(QStringLiteral("EOF"), false, Quarn::XmlList::eSetModify);
        return 0;
    }
    bool eof = false;
    // With a size of 1000 and 200 bytes free, offset 900 gives a count of 100 and EOF. Offset 800
    // ends exactly at the end and keeps its 200, also with EOF, so the reader needs no extra empty
    // read to learn it.
    if (offset + count >= size) {
        count = size - offset;
        eof = true;
    }
    unsigned const wanted = static_cast<unsigned>(count);
    // A short read counts as an error, since count was already limited to what the stream holds.
    // Neither the buffer's used length nor EOF is set in that case.
    if (stream.read(offset, buffer.at(), wanted) != wanted)
        return NFS4ERR_IO;
    // The bytes were placed at the buffer's free position; they are counted as used only now that
    // all of them have arrived.
    buffer.used(wanted);
    REPOSITORY_TRACE(TraceDebug, << "read" << wanted << "bytes from stream");
    reply.set(QStringLiteral("EOF"), eof, Quarn::XmlList::eSetModify);
    return 0;
}

// Resolves in three steps: path to file ID, file ID to node pointer, pointer to node. A 0 from
// either of the first two means not found. The record is assigned only after all three succeed, so
// on false the caller's array is unchanged.
bool Store::fileInfo(QByteArray& record, QStringList const& path, std::uint32_t instance)
{
    std::uint64_t const fileId = pathFileId(path, instance);
    if (fileId == 0)
        return false;
    std::uint64_t const pointer = fileNode(fileId, instance);
    if (pointer == 0)
        return false;
    std::shared_ptr<FileNode> node = passiveHandle(pointer, NeedNotExist);
    if (!node)
        return false;
    // Filled with zeros first, so any byte the node does not write has a fixed value.
    record = QByteArray(FILE_INFO_SIZE, '\0');
    // The fields are stored little-endian whatever the host's byte order: 4 bytes at 0, 4 at 4 and
    // the 8-byte file ID at 8. The node's own part therefore starts at 16 and must fit into the
    // remaining 36 bytes.
    qToLittleEndian<quint32>(1, record.data());
    qToLittleEndian<quint32>(0, record.data() + 4);
    qToLittleEndian<quint64>(fileId, record.data() + 8);
    node->fileInfo(record.data() + 16);
    return true;
}
