// The namespace part of Store: resolving paths to directory-index keys,
// links, unlinks and renames of entries of the live tree, and bringing a
// moved directory tree in line with the never-protect list.

#include "replication/repository/store.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/directorypages.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/event.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/sinkhandle.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr unsigned PAGE = DirectoryPages::PAGE_SIZE;

using DirectoryPageFields::entryName;
using DirectoryPageFields::get32;
using DirectoryPageFields::get64;
using DirectoryPageFields::put32;
using DirectoryPageFields::put64;

// Frees the entry at offset as a removal does: the first entry of a page is
// cleared, any other is merged into the entry before it.
void freeEntry(char* page, unsigned offset, unsigned previous)
{
    if (offset == 0) {
        put32(page, DirectoryPages::ENTRY_NAME_LENGTH, 0);
        put64(page, DirectoryPages::ENTRY_FILE_ID, 0);
        put32(page, DirectoryPages::ENTRY_TYPE, 0);
    } else {
        std::uint32_t const merged =
            get32(page, previous + DirectoryPages::ENTRY_LENGTH) + get32(page, offset + DirectoryPages::ENTRY_LENGTH);
        put32(page, previous + DirectoryPages::ENTRY_LENGTH, merged);
    }
}

// The never-protect list's components of a store path: a list that matches
// with "/" names Linux paths, whose volume is the empty text before the first
// "/"; otherwise the path's first name is its volume.
QStringList components(Quarn::NotToBackup const& list, QStringList const& path)
{
    if (list.delimiter() == QLatin1Char('/'))
        return QStringList{QString()} + path;
    return path;
}

char const* buildName(Store::BuildE build)
{
    return build == Store::BuildPath ? "BuildPath" : "DoNotBuildPath";
}

} // namespace

Store::KeyPointer Store::rootKey() const
{
    auto key = std::make_shared<DirKey>(rootId(), QString(), DirKey::DIRECTORY);
    key->setFileId(rootId());
    key->setLinkId(1);
    return key;
}

Store::KeyPointer Store::locate(KeyPointer* parent, QStringList const& path, BuildE build)
{
    if (parent != nullptr)
        parent->reset();
    KeyPointer current = rootKey();
    KeyPointer previous = current;
    REPOSITORY_TRACE(TraceDebug, << "Root at" << Quarn::hex << current->fileId() << current->position());
    KeyPointer result;
    bool found = true;
    for (int i = 0; i < path.size(); ++i) {
        if (current->type() != DirKey::DIRECTORY) {
            REPOSITORY_TRACE(TraceDebug, << "Element of path is not a directory");
            found = false;
            break;
        }
        auto key = std::make_shared<DirKey>(current->fileId(), foldName(path.at(i)), 0);
        REPOSITORY_TRACE(TraceDebug, << "Find" << *key);
        if (findKey(*key)) {
            REPOSITORY_TRACE(TraceDebug, << "Found" << *key);
            previous = current;
            current = std::move(key);
            continue;
        }
        bool const last = i + 1 == path.size();
        if (last) {
            REPOSITORY_TRACE(TraceDebug, << "Directory exists, but not file");
            if (parent != nullptr)
                *parent = current;
            found = false;
            break;
        }
        if (build == BuildPath) {
            DirKey made(current->fileId(), key->name(), DirKey::DIRECTORY);
            made.setLinkId(1);
            NodeInfo info(meCaseSensitivity, NodeInfo::eNodeInfoNode);
            info.setPlaceHolder(true);
            if (activeHandle(0, made, path.mid(0, i + 1), 0, info)) {
                previous = current;
                current = std::make_shared<DirKey>(made);
                continue;
            }
        }
        REPOSITORY_TRACE(TraceDebug, << "Failed to find path element" << path.at(i));
        found = false;
        break;
    }
    if (found) {
        result = current;
        if (parent != nullptr)
            *parent = previous;
    }
    REPOSITORY_TRACE_OUT(<< "locate" << buildName(build) << static_cast<bool>(result));
    return result;
}

std::uint64_t Store::pathFileId(QStringList const& path, std::uint32_t instance)
{
    if (instance != 0)
        return pathFileIdInSnapshot(path, instance);
    KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
    return key ? key->fileId() : 0;
}

std::uint32_t Store::pathType(QStringList const& path, std::uint32_t instance)
{
    if (instance == 0) {
        KeyPointer const key = locate(nullptr, path, DoNotBuildPath);
        return key ? key->type() : 0;
    }
    std::uint64_t const fileId = pathFileId(path, instance);
    if (fileId == 0)
        return 0;
    std::uint64_t const pointer = fileNode(fileId, instance);
    std::shared_ptr<FileNode> node = pointer == 0 ? nullptr : passiveHandle(pointer, NeedNotExist);
    return node ? node->type() : 0;
}

bool Store::makeDirectory(QStringList const& path)
{
    if (path.isEmpty())
        return true;
    KeyPointer parent;
    KeyPointer const key = locate(&parent, path, BuildPath);
    if (key)
        return key->type() == DirKey::DIRECTORY;
    if (!parent)
        return false;
    DirKey made(parent->fileId(), foldName(path.last()), DirKey::DIRECTORY);
    made.setLinkId(1);
    NodeInfo info(meCaseSensitivity, NodeInfo::eNodeInfoNode);
    info.setPlaceHolder(true);
    return static_cast<bool>(activeHandle(0, made, path, 0, info));
}

bool Store::link(int operationType, DirKey const& source, QStringList const& destination)
{
    REPOSITORY_TRACE_IN(<< "link" << destination.join(QLatin1Char('/')));
    if (source.type() == DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Cannot link to a directory");
        return false;
    }
    if (destination.isEmpty()) {
        REPOSITORY_TRACE(TraceDebug, << "No destination address supplied");
        return false;
    }
    KeyPointer parent;
    if (locate(&parent, destination, BuildPath)) {
        REPOSITORY_TRACE(TraceDebug, << "Destination already exists");
        return false;
    }
    if (!parent) {
        REPOSITORY_TRACE(TraceDebug, << "Parent not found");
        return false;
    }
    DirKey found(source.id(), source.name(), 0);
    REPOSITORY_TRACE(TraceDebug, << "Look for" << found);
    if (!findKey(found)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to find from BTree entry");
        return false;
    }
    std::shared_ptr<ActiveHandle> handle = openActiveHandle(found, MustExist);
    if (!handle) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to open from handle");
        return false;
    }
    DirKey key(parent->fileId(), foldName(destination.last()), handle->type());
    key.setFileId(found.fileId());
    std::shared_ptr<ActiveHandle> directory = activeHandle(key.id(), MustExist);
    if (!directory) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to open parent directory");
        return false;
    }
    std::uint32_t const linkId = handle->addLink(operationType, found.linkNumber());
    if (linkId == 0)
        return false;
    key.setLinkId(linkId);
    if (!insert(operationType, *directory, key, destination.last())) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to insert link file");
        // The object has no entry for the link it was given: take it back.
        std::uint64_t node = 0;
        handle->removeLink(found.linkNumber(), node);
        return false;
    }
    handle->rememberLink(key);
    if (mbIndexSnapshots && mpoEvent && linkId == 2 && !found.liveOnly()) {
        REPOSITORY_TRACE(TraceNormal, << "First link to the file, delete it from the catalogstore search index");
        mpoEvent->deleteFile(found.fileId(), found.linkNumber(), handle->nodeNumber(), handle->type());
    }
    return true;
}

bool Store::link(int operationType, SinkHandle* handle, QStringList const& destination)
{
    if (handle == nullptr || handle->kind() != SinkHandle::eActive || !handle->activeHandle()) {
        REPOSITORY_TRACE(TraceDebug, << "Invalid handle supplied");
        return false;
    }
    if (handle->nodeType() == DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Cannot link to a directory");
        return false;
    }
    return link(operationType, handle->directoryKey(), destination);
}

bool Store::unlink(SinkHandle* handle)
{
    if (handle == nullptr)
        return false;
    if (handle->kind() != SinkHandle::eActive)
        return true;
    std::shared_ptr<ActiveHandle> object = handle->activeHandle();
    if (!object)
        return false;
    // A named stream goes alone, also from a directory, whose entries stay.
    if (!handle->isDataStream() && !handle->streamName().isEmpty()) {
        std::shared_ptr<ActiveStream> stream = handle->stream();
        return stream && object->removeStream(*stream, handle->link());
    }
    DirKey const entry = handle->directoryKey();
    if (object->type() == DirKey::DIRECTORY && object->fileId() != rootId() && !discardDirectory(*object)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to discard directory" << Quarn::hex << object->fileId());
        return false;
    }
    if (object->fileId() == rootId()) {
        REPOSITORY_TRACE(TraceDebug, << "Cannot unlink root directory");
        return true;
    }
    DirKey key(entry.id(), entry.name(), 0);
    if (!findKey(key)) {
        REPOSITORY_TRACE(TraceDebug, << "Unable to find that file, be happy its gone");
        return true;
    }
    if (key.fileId() != object->fileId()) {
        REPOSITORY_TRACE(TraceDebug, << "Not the same file id, be happy its gone");
        return true;
    }
    return removeEntry(key);
}

bool Store::rename(int operationType, SinkHandle* handle, QStringList const& destination, std::uint32_t ruleSet,
                   QList<std::uint32_t> const& rules, Quarn::NotToBackup const* neverProtect)
{
    REPOSITORY_TRACE_IN(<< "rename" << destination.join(QLatin1Char('/')));
    if (destination.isEmpty()) {
        REPOSITORY_TRACE(TraceDebug, << "No destination path supplied");
        return false;
    }
    if (handle == nullptr || handle->kind() != SinkHandle::eActive || !handle->activeHandle()) {
        REPOSITORY_TRACE(TraceDebug, << "Invalid handle supplied");
        return false;
    }
    std::shared_ptr<ActiveHandle> object = handle->activeHandle();
    KeyPointer parent;
    if (locate(&parent, destination, BuildPath))
        REPOSITORY_TRACE(TraceDebug, << "Destination path exists");
    if (!parent) {
        REPOSITORY_TRACE(TraceDebug, << "Destination directory does not exist");
        return false;
    }
    if (object->type() == DirKey::DIRECTORY) {
        // A directory never moves into its own subtree: nothing could reach
        // it again.
        std::uint64_t ancestor = parent->fileId();
        for (int depth = 0; ancestor != 0; ++depth) {
            if (ancestor == object->fileId()) {
                REPOSITORY_TRACE(TraceAlways, << "Cannot move a directory below itself");
                return false;
            }
            if (ancestor == rootId() || depth > 100000)
                break;
            std::shared_ptr<ActiveHandle> up = activeHandle(ancestor, MustExist);
            ancestor = up ? parentId(*up) : 0;
        }
    }
    DirKey const entry = handle->directoryKey();
    DirKey source(entry.id(), entry.name(), 0);
    DirKey key(entry, parent->fileId(), foldName(destination.last()));
    if (!rename(operationType, *object, destination.last(), source, key))
        return false;
    object->rememberLink(key);
    if (muiStoreId != 0) {
        if (object->type() != DirKey::DIRECTORY)
            object->rename(key.id(), destination, handle->user(), handle->process(), ruleSet, rules);
        else if (neverProtect != nullptr)
            checkOperations(*neverProtect, *object, destination);
    }
    raiseNameEvent(*object, destination, key.linkNumber(), key.liveOnly(), source.liveOnly());
    return true;
}

bool Store::rename(int operationType, ActiveHandle& handle, QString const& name, DirKey& source,
                   DirKey& destination)
{
    if (!findKey(source)) {
        REPOSITORY_TRACE(TraceAlways, << "Source does not exist");
        REPOSITORY_TRACE(TraceAlways, << "From" << source);
        REPOSITORY_TRACE(TraceAlways, << "To" << destination);
        handle.trace(TraceAlways);
        DirKey where(source.id(), source.name(), 0);
        if (findName(where))
            REPOSITORY_TRACE(TraceAlways, << "Found in its directory at" << where.position() << "not in the index");
        return false;
    }
    REPOSITORY_TRACE(TraceDebug, << "From key hash" << Quarn::hex << source.hash().hash);
    if (destination.id() == source.id() && destination.name() == source.name()) {
        REPOSITORY_TRACE(TraceDebug, << "Already renamed");
        return true;
    }
    if (!DirectoryPages::validName(name) || name.size() > static_cast<qsizetype>(DirectoryPages::MAXIMUM_NAME)) {
        REPOSITORY_TRACE(TraceDebug, << "Invalid name of" << name.size() << "units");
        return false;
    }
    std::shared_ptr<ActiveHandle> directory = activeHandle(destination.id(), MustExist);
    if (!directory || directory->type() != DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to open destination directory");
        return false;
    }
    REPOSITORY_TRACE(TraceDebug, << "Check" << destination << "exists or not");
    DirKey existing(destination.id(), destination.name(), 0);
    if (findKey(existing)) {
        // Everything that could refuse the move was checked above; a
        // directory that still holds entries cannot be replaced.
        if (existing.type() == DirKey::DIRECTORY && !emptyDirectory(existing)) {
            REPOSITORY_TRACE(TraceDebug, << "Destination is a directory that is not empty");
            return false;
        }
        REPOSITORY_TRACE(TraceDebug, << "Destination already exists, delete it");
        if (!removeEntry(existing))
            return false;
    }
    destination = DirKey(destination.id(), destination.name(), source.type());
    destination.setFileId(source.fileId());
    destination.setLinkId(source.linkNumber());
    // The new entry comes first: the object is never without one.
    if (!insert(operationType, *directory, destination, name)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to insert" << destination);
        return false;
    }
    bool const isDirectory = source.type() == DirKey::DIRECTORY;
    if (isDirectory)
        setParent(handle, destination.id());
    if (!remove(source, ForceRemove)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to remove" << source << "the move is taken back");
        if (remove(destination, ForceRemove)) {
            if (!destination.liveOnly())
                countEntry(destination.type(), -1);
        } else {
            REPOSITORY_TRACE(TraceAlways, << "Failed to take back" << destination);
        }
        if (isDirectory)
            setParent(handle, source.id());
        return false;
    }
    if (!source.liveOnly())
        countEntry(source.type(), -1);
    handle.liveOnly(destination.liveOnly(), destination.linkNumber());
    return true;
}

void Store::raiseNameEvent(ActiveHandle& handle, QStringList const& path, std::uint32_t link, bool liveOnlyNow,
                           bool liveOnlyBefore)
{
    if (!mbIndexSnapshots || !mpoEvent || !handle.notLinked())
        return;
    if (!liveOnlyNow) {
        if (liveOnlyBefore)
            mpoEvent->newFile(handle.fileId(), link, handle.nodeNumber(), path, handle.type());
        else
            mpoEvent->renameFile(handle.fileId(), link, handle.nodeNumber(), path, handle.type());
    } else if (!liveOnlyBefore) {
        std::shared_ptr<DirKey> const key = handle.dirKey(link);
        mpoEvent->deleteFile(handle.fileId(), key->linkNumber(), handle.nodeNumber(), key->type());
    }
}

void Store::checkOperations(Quarn::NotToBackup const& neverProtect, ActiveHandle& directory,
                            QStringList const& path)
{
    // Directories still to walk; a subdirectory found on a page waits here
    // instead of being walked from inside its parent's walk.
    QList<QPair<std::uint64_t, QStringList>> pending;
    pending.append({directory.fileId(), path});
    char page[PAGE];
    while (!pending.isEmpty()) {
        auto const [fileId, directoryPath] = pending.takeLast();
        REPOSITORY_TRACE_IN(<< "checkOperations" << Quarn::hex << fileId);
        std::shared_ptr<ActiveHandle> handle = activeHandle(fileId, MustExist);
        if (!handle)
            continue;
        std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, DoNotDedup, 1);
        if (!stream)
            continue;
        Quarn::NotToBackup::Expressions expressions;
        neverProtect.expressions(expressions, components(neverProtect, directoryPath));
        REPOSITORY_TRACE(TraceDebug, << "Check" << directoryPath.join(QLatin1Char('/')));
        std::uint64_t const pages = (handle->size(*stream) + PAGE - 1) / PAGE;
        for (std::uint64_t p = 0; p < pages; ++p) {
            unsigned length = PAGE;
            if (!handle->read(*stream, p * PAGE, page, length) || length != PAGE) {
                REPOSITORY_TRACE(TraceAlways, << "Failed to read page" << p << "of" << pages << "in directory"
                                              << Quarn::hex << fileId);
                break;
            }
            if (!checkOperationsPage(neverProtect, expressions, *handle, *stream, page, p * PAGE, directoryPath,
                                     pending))
                break;
        }
        handle->closeStream(*stream);
    }
}

bool Store::checkOperationsPage(Quarn::NotToBackup const& neverProtect,
                                Quarn::NotToBackup::Expressions const& expressions, ActiveHandle& directory,
                                ActiveStream& stream, char* page, std::uint64_t position, QStringList const& path,
                                QList<QPair<std::uint64_t, QStringList>>& pending)
{
    bool changed = false;
    bool result = true;
    unsigned previous = 0;
    unsigned offset = 0;
    while (offset < PAGE) {
        if (!DirectoryPages::validEntry(page, offset)) {
            REPOSITORY_TRACE(TraceAlways, << "checkOperationsPage");
            REPOSITORY_TRACE(TraceAlways, << "Invalid entry at offset" << offset << "in page" << position / PAGE
                                          << "in directory" << Quarn::hex << directory.fileId());
            result = false;
            break;
        }
        unsigned const length = get32(page, offset + DirectoryPages::ENTRY_LENGTH);
        std::uint64_t const fileId = get64(page, offset + DirectoryPages::ENTRY_FILE_ID);
        if (fileId == 0) {
            // A free entry: merged as a removal would have merged it.
            if (offset != 0) {
                freeEntry(page, offset, previous);
                changed = true;
            }
            offset += length;
            continue;
        }
        if (get32(page, offset + DirectoryPages::ENTRY_NAME_LENGTH) == 0) {
            previous = offset;
            offset += length;
            continue;
        }
        QString const name = entryName(page, offset);
        REPOSITORY_TRACE(TraceDebug, << "Check" << Quarn::hex << fileId << name);
        DirKey key(directory.fileId(), foldName(name), 0);
        if (!findKey(key)) {
            previous = offset;
            offset += length;
            continue;
        }
        if (key.fileId() != fileId) {
            REPOSITORY_TRACE(TraceAlways, << "BTree does not match entry");
            REPOSITORY_TRACE(TraceAlways, << "Error: `" << "bContinue" << "' failed.");
            result = false;
            break;
        }
        std::uint32_t const typeWord = get32(page, offset + DirectoryPages::ENTRY_TYPE);
        std::uint32_t const type = typeWord & DirKey::TYPE_MASK;
        bool const wasLiveOnly = (typeWord & DirKey::LIVE_ONLY) != 0;
        QStringList const entryPath = path + QStringList{name};
        Quarn::NotToBackup::OpType operation = type == DirKey::DIRECTORY
                                                   ? neverProtect.directoryOpType(components(neverProtect, entryPath))
                                                   : expressions.opType(name);
        if (operation == Quarn::NotToBackup::eIgnore) {
            REPOSITORY_TRACE(TraceDebug, << "Should not get here, treat as eNothing");
            operation = Quarn::NotToBackup::eNothing;
        }
        if (operation == Quarn::NotToBackup::eExclude) {
            if (type == DirKey::DIRECTORY) {
                if (changed && directory.write(stream, changeTime(), position, page, PAGE, false, 1))
                    changed = false;
                moDirectoryRoom.forget(directory.fileId());
                std::shared_ptr<ActiveHandle> excluded = openActiveHandle(key, MustExist);
                if (!excluded || !discardDirectory(*excluded) || !findKey(key) || key.fileId() != fileId) {
                    REPOSITORY_TRACE(TraceAlways, << "Failed to discard directory" << Quarn::hex << fileId);
                    previous = offset;
                    offset += length;
                    continue;
                }
            }
            holdIndexChanges();
            if (!mpoDirectoryIndex->remove(key)) {
                REPOSITORY_TRACE(TraceAlways, << "!!!!!!! BTree failed to remove" << key);
                previous = offset;
                offset += length;
                continue;
            }
            REPOSITORY_TRACE(TraceDebug, << "BTree Removed");
            unlinkFileId(fileId, key.linkNumber(), key.liveOnly(), false);
            freeEntry(page, offset, previous);
            changed = true;
            offset += length;
            continue;
        }
        bool const wanted = operation == Quarn::NotToBackup::eLiveOnly;
        std::shared_ptr<ActiveHandle> object = openActiveHandle(key, MustExist);
        if (object && wanted != wasLiveOnly) {
            object->liveOnly(wanted, key.linkNumber());
            key.setLiveOnly(wanted);
            REPOSITORY_TRACE(TraceDebug, << "BTree update" << key);
            holdIndexChanges();
            if (mpoDirectoryIndex->update(key)) {
                put32(page, offset + DirectoryPages::ENTRY_TYPE, typeWord ^ DirKey::LIVE_ONLY);
                changed = true;
                countEntry(type, wanted ? -1 : 1);
                if (mbIndexSnapshots)
                    raiseNameEvent(*object, entryPath, key.linkNumber(), wanted, wasLiveOnly);
            } else {
                REPOSITORY_TRACE(TraceAlways, << "!!!!!!! BTree failed to update" << key);
                object->liveOnly(wasLiveOnly, key.linkNumber());
            }
        }
        if (type == DirKey::DIRECTORY)
            pending.append({fileId, entryPath});
        previous = offset;
        offset += length;
    }
    REPOSITORY_TRACE(TraceDebug, << "Head" << get32(page, DirectoryPages::ENTRY_LENGTH) << Quarn::hex
                                 << get64(page, DirectoryPages::ENTRY_FILE_ID));
    if (changed && !directory.write(stream, changeTime(), position, page, PAGE, false, 1))
        REPOSITORY_TRACE(TraceAlways, << "Failed to write page" << position / PAGE << "in directory" << Quarn::hex
                                      << directory.fileId());
    // Entries this pass freed give the directory's pages room.
    moDirectoryRoom.forget(directory.fileId());
    return result;
}
