/*
 * Brings a store in step with a source during a resync run: source paths become lists of names
 * below the store's root, and entries there are listed, created, linked, deleted, read and
 * written. A non-zero validation instance switches lookups and reads to a frozen view and makes
 * the creating calls refuse; with zero they work on the live store through an active handle. One
 * file is open at a time: it is opened, each stream gets a header and then its data, and it is
 * closed. The handle, current stream, position and list of local streams are shared by these
 * steps. What belongs to a sending side has fixed answers.
 */
#include "replication/repository/fileiorepository.h"

#include "replication/repository/dirscanrepository.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/sink.h"
#include "replication/repository/streamhandle.h"

#include "replication/common/disrules.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/sha1.h"

#include "platform/backupstreams.h"

#include <QDateTime>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

QString const DATA_SUFFIX = QStringLiteral(":$data");
QString const OBJECT_STREAM = QStringLiteral("Object");

std::uint32_t nowSeconds()
{
    return static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch() / 1000);
}

QList<std::uint32_t> toRules(QList<unsigned> const& rules)
{
    QList<std::uint32_t> out;
    out.reserve(rules.size());
    for (unsigned rule : rules)
        out.append(rule);
    return out;
}

} // namespace

FileIORepository::FileIORepository(Sink* sink)
    : mpoSink(sink), mcSeparator(sink->separator()), meCase(sink->caseSensitivity()), muiWriteTime(0),
      mbDataWritten(false), muiValidationInstance(0), moReadBuffer(READ_BUFFER_SIZE + 1), muiResyncStart(0),
      muiLinkId(1), mulHintFileId(0), mbHolesPending(false), mbDedupAllowed(false), mulPosition(0),
      mbReparseWrite(false)
{
    bool const caseSensitive = meCase == Qt::CaseSensitive;
    // Captures the flag by value and not this, so a copy of the comparator does not depend on the
    // repository's life.
    mtScanOrder = [caseSensitive](Quarn::Extent const& first, Quarn::Extent const& second) {
        return DirscanRepository::order(first, second, caseSensitive);
    };
    std::memset(moReadBuffer.data(), 0, READ_BUFFER_SIZE + 1);
    moReadBuffer.size(READ_BUFFER_SIZE);
    setRole(eRoleReceiver);
}

FileIORepository::~FileIORepository()
{
    // A run that never began (its thread found no context) holds nothing,
    // and its sink may be gone by the time the thread's copy is dropped.
    if (muiValidationInstance == 0 && !mpoHandle && !mpoStream && !mpoValidationStream && !mpoValidationNode &&
        !mpoHintKey)
        return;
    // closeFileRead and releaseSnapshot take the hold again, as other methods here do when they
    // call each other, so it has to nest on one thread.
    auto const held = mpoSink->holdStore();
    // A run that ended early (an error, a lost sender) must not leave the
    // frozen instance or an open file behind.
    try {
        // Both steps may throw, which a destructor must not let out; the handles below are dropped
        // in either case. Closing comes first, since the open node and stream belong to the
        // instance that is released next.
        closeFileRead();
        if (muiValidationInstance != 0) {
            REPOSITORY_TRACE(TraceNormal, << "Release the validation instance left by the run"
                                          << muiValidationInstance);
            releaseSnapshot(nullptr);
        }
    } catch (...) {
    }
    // The handles leave the store's active-handle cache under the lock too.
    mpoStream.reset();
    mpoHandle.reset();
    mpoValidationStream.reset();
    mpoValidationNode.reset();
    mpoHintKey.reset();
}

Store& FileIORepository::store() const
{
    return *mpoSink->store();
}

// ---- Paths ---------------------------------------------------------------------------

bool FileIORepository::mapPath(QString const& path, QStringList& components) const
{
    components.clear();
    if (!withinSource(path))
        return false;
    // Where the store's sink puts a captured path: the names below the
    // source path, from the store's root. The store path of a target of
    // several components is not put in front; the sink does not either, and
    // a run must find and write what the captured changes wrote.
    QString const rest = msSourcePath.isEmpty() ? path : path.mid(msSourcePath.size());
    // With a source path of /data, /data/x/y gives x and y, and /data itself gives an empty list,
    // which stands for the store's root. If the source path ends in a separator and the path does
    // not, mid starts past the end and again gives the root.
    components = rest.split(mcSeparator, Qt::SkipEmptyParts);
    return true;
}

void FileIORepository::setSourcePath(QString const& path)
{
    msSourcePath = path;
}

void FileIORepository::setTargetPath(QString const& path)
{
    QStringList parts = path.split(mcSeparator, Qt::SkipEmptyParts);
    // The first name is dropped: /a/b/c leaves b/c, and a target of one name leaves an empty store
    // path.
    if (!parts.isEmpty())
        parts.removeFirst();
    msStorePath = parts.join(mcSeparator);
    // closeFileWrite compares creation times with this moment, so the target path has to be set
    // before the run writes its files.
    muiResyncStart = nowSeconds();
    REPOSITORY_TRACE(TraceNormal, << "Target" << path << "store path" << msStorePath);
}

bool FileIORepository::isTargetPath(QString const& path)
{
    // The sender's root above its volumes (the empty path) is no folder the
    // receiver may bring in step on a store whose separator is "/": there a
    // volume's root is a mount point of any depth, so the store's top-level
    // folders are not the source's entries of that level, and comparing
    // them would take the whole tree for gone from the source. It still
    // maps to the store's root (a whole-machine source path is empty).
    if (path.isEmpty() && mcSeparator == QLatin1Char('/'))
        return false;
    return withinSource(path);
}

bool FileIORepository::withinSource(QString const& path) const
{
    // Whole components: a source path of /data holds /data and /data/x,
    // never /database.
    QString base = msSourcePath;
    // Stops at one character, so a base of / is kept and not reduced to the empty path, which
    // would also match paths without a leading separator.
    while (base.size() > 1 && base.endsWith(mcSeparator))
        base.chop(1);
    if (base.isEmpty())
        return true;
    if (!path.startsWith(base, meCase))
        return false;
    // After the loop only a base that is the bare separator can still end in one, and there the
    // prefix match is enough. Otherwise the next character decides: for /data and /database it is
    // b, so the path is outside.
    if (path.size() == base.size() || base.endsWith(mcSeparator))
        return true;
    return path.at(base.size()) == mcSeparator;
}

bool FileIORepository::isUnder(QString const&, QString const&)
{
    return false;
}

QString FileIORepository::appendName(QString const& directory, QString const& name, bool directoryName)
{
    // Directory a and name b give a/b, or a/b/ when a directory name is asked for. An empty
    // directory adds no leading separator.
    QString tail = name;
    if (directoryName && !tail.endsWith(mcSeparator))
        tail += mcSeparator;
    if (directory.isEmpty())
        return tail;
    if (directory.endsWith(mcSeparator))
        return directory + tail;
    return directory + mcSeparator + tail;
}

int FileIORepository::pathCompare(QString const& first, QString const& second)
{
    // The separator would take part in the order: a/ sorts after a-b/ because / comes after the
    // hyphen, while a sorts before a-b. It is dropped only when both paths have it, so a and a/
    // still differ.
    if (first.endsWith(mcSeparator) && second.endsWith(mcSeparator))
        return QStringView(first).chopped(1).compare(QStringView(second).chopped(1), meCase);
    return first.compare(second, meCase);
}

int FileIORepository::nameCompare(QString const& first, QString const& second)
{
    return first.compare(second, meCase);
}

int FileIORepository::streamCompare(QString const& first, QString const& second)
{
    return first.compare(second, meCase);
}

QString FileIORepository::withSeparator(QString const& path, bool separator)
{
    QString out = path;
    // Paths of fewer than two characters come back as they are: / does not lose its separator and
    // the empty path does not gain one.
    if (out.size() >= 2) {
        if (separator && !out.endsWith(mcSeparator))
            out += mcSeparator;
        else if (!separator && out.endsWith(mcSeparator))
            out.chop(1);
    }
    return out;
}

Qt::CaseSensitivity FileIORepository::caseSensitivity()
{
    return meCase;
}

QString FileIORepository::streamName(QString const& name) const
{
    // A name such as notes:$data becomes notes, the form in which the store's own stream list is
    // searched.
    if (name.endsWith(DATA_SUFFIX, meCase))
        return name.chopped(DATA_SUFFIX.size());
    return name;
}

unsigned FileIORepository::streamId(QString const& name)
{
    static QHash<QString, unsigned> const IDS = {
        {QStringLiteral("Data"), eStreamData},         {QStringLiteral("Ea"), eStreamEa},
        {QStringLiteral("Security"), eStreamSecurity}, {QStringLiteral("Link"), eStreamLink},
        {QStringLiteral("Property"), eStreamProperty}, {OBJECT_STREAM, eStreamObject},
        {QStringLiteral("Reparse"), eStreamReparse}};
    // The lookup is by exact spelling, whatever the store's case rule; a name that is not in the
    // table counts as an alternate stream.
    return IDS.value(name, eStreamAlternate);
}

// More than a query: on the live store it also asks the sink to synchronise the path again,
// whether or not the path was recorded. The key must be formed just as in recordPath, or the
// lookup misses.
bool FileIORepository::isRecordedPath(QString const& path)
{
    auto const held = mpoSink->holdStore();
    // A case-sensitive store (a Linux source) keeps the path's case.
    QString key = meCase == Qt::CaseSensitive ? path : path.toLower();
    if (key.endsWith(mcSeparator))
        key.chop(1);
    if (muiValidationInstance == 0) {
        // A path that changed during the source's snapshot is synchronised
        // again once this run is over.
        QString queued = path;
        // The queued path keeps its case and a lone separator, unlike the key, which for / becomes
        // empty.
        if (queued.size() > 1 && queued.endsWith(mcSeparator))
            queued.chop(1);
        mpoSink->requestResyncPath(queued);
    }
    return mtInFlux.contains(key);
}

void FileIORepository::recordPath(QString const& path)
{
    auto const held = mpoSink->holdStore();
    QString key = meCase == Qt::CaseSensitive ? path : path.toLower();
    if (key.endsWith(mcSeparator))
        key.chop(1);
    mtInFlux.insert(key);
}

void FileIORepository::setRuleSet(unsigned ruleSet)
{
    auto const held = mpoSink->holdStore();
    // The sink's rules belong to the sink's thread: the change is asked of
    // it there, never made from the receiver's thread.
    mpoSink->requestRuleSet(ruleSet);
}

ResyncTreePtr FileIORepository::partialPathList(QStringList const& paths)
{
    auto const held = mpoSink->holdStore();
    QString const root = mcSeparator == QLatin1Char('/') ? QString(mcSeparator) : QString();
    // A new tree for each call, so paths from an earlier call do not linger. Only a store with /
    // as its separator gets a root name.
    mpoPartialPaths.reset(new ResyncTree(root, mcSeparator, meCase));
    for (QString const& path : paths)
        mpoPartialPaths->addPath(path);
    return mpoPartialPaths;
}

// ---- Listings and existence ----------------------------------------------------------------

DirscanPtr FileIORepository::dirscan(quint64, QString const&, QString const&)
{
    // A listing without entries: this form has no counterpart on the receiving side.
    auto const held = mpoSink->holdStore();
    return DirscanPtr(new DirscanRepository());
}

DirscanPtr FileIORepository::dirscan(quint64, QString const&)
{
    auto const held = mpoSink->holdStore();
    return DirscanPtr(new DirscanRepository());
}

DirscanPtr FileIORepository::dirscan(QString const& path)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    if (!mapPath(path, components))
        return DirscanPtr(new DirscanRepository());
    DirscanPtr const scan(new DirscanRepository(store(), components, muiValidationInstance, mtScanOrder));
    // Only a weak reference is kept, so the listing's life is the caller's affair; scannedParent
    // has to lock it before use.
    mpoScan = scan;
    mtScannedComponents = components;
    return scan;
}

bool FileIORepository::scannedParent(QStringList const& components) const
{
    DirscanPtr const scan = mpoScan.lock();
    // True only for a direct child of the directory listed last, and only while that listing is
    // still held. After listing a/b, a/b/c passes and a/b/c/d does not. The last name is not
    // compared, so this says nothing about whether the child exists.
    if (!scan || !scan->valid() || components.size() != mtScannedComponents.size() + 1)
        return false;
    for (qsizetype i = 0; i < mtScannedComponents.size(); ++i)
        if (components.at(i).compare(mtScannedComponents.at(i), meCase) != 0)
            return false;
    return true;
}

bool FileIORepository::exists(QString const& path)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    // A file id of 0 means there is no such path.
    return mapPath(path, components) && store().pathFileId(components, instance()) != 0;
}

bool FileIORepository::targetExists(QString const& path)
{
    auto const held = mpoSink->holdStore();
    return exists(path);
}

bool FileIORepository::isDirectory(QString const& path)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    return mapPath(path, components) && store().pathType(components, instance()) == 2;
}

bool FileIORepository::isDirectory()
{
    auto const held = mpoSink->holdStore();
    // Asks about the file that is open, not about a path. The frozen node's type carries further
    // bits, so it is masked before the comparison.
    if (muiValidationInstance != 0)
        return mpoValidationNode && (mpoValidationNode->type() & DirKey::TYPE_MASK) == 2;
    return mpoHandle && mpoHandle->type() == 2;
}

unsigned FileIORepository::objectType(unsigned)
{
    return 0;
}

bool FileIORepository::isReparsePoint(DirEntry const&)
{
    return false;
}

bool FileIORepository::isPlaceHolder(Dirscan& scan)
{
    auto const held = mpoSink->holdStore();
    void const* const entry = scan.entry();
    // Entries are read as a file id only in a validation instance; live listings hand out DirKey
    // entries, as matchTargetEntry shows, whose bytes must not be read this way.
    if (entry == nullptr || muiValidationInstance == 0)
        return false;
    std::uint64_t const fileId = qFromLittleEndian<quint64>(entry);
    std::shared_ptr<FileNode> const node = store().passiveHandle(fileId, muiValidationInstance, Store::MustExist);
    return node && node->placeHolder();
}

bool FileIORepository::linkInformation(LinkInfo& info, QString const& directory, QString const& name)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    if (!mapPath(appendName(directory, name), components))
        return false;
    QByteArray record;
    // The fixed layout read below is three 64-bit values at 0, 8 and 16 and three 32-bit values at
    // 24, 28 and 32, which ends at byte 36. A shorter record counts as a failure and leaves info
    // untouched.
    if (!store().fileInfo(record, components, instance()) || record.size() < 36)
        return false;
    info.muiVolumeSerial = qFromLittleEndian<quint64>(record.constData());
    info.muiFileIndex = qFromLittleEndian<quint64>(record.constData() + 8);
    info.muiDataSize = qFromLittleEndian<quint64>(record.constData() + 16);
    info.muiLinkCount = qFromLittleEndian<quint32>(record.constData() + 24);
    info.muiCreationTime = qFromLittleEndian<quint32>(record.constData() + 28);
    info.muiWriteTime = qFromLittleEndian<quint32>(record.constData() + 32);
    return true;
}

void FileIORepository::matchTargetEntry(void const* entry)
{
    auto const held = mpoSink->holdStore();
    // The old hint goes first, so a null entry just clears it. At most one form is set afterwards:
    // the id for a frozen listing, the key for a live one.
    clearHint();
    if (entry == nullptr)
        return;
    if (muiValidationInstance != 0)
        mulHintFileId = qFromLittleEndian<quint64>(entry);
    else
        mpoHintKey = std::make_shared<DirKey>(*static_cast<DirKey const*>(entry));
}

void FileIORepository::clearHint()
{
    mulHintFileId = 0;
    mpoHintKey.reset();
}

// ---- Changing the namespace ------------------------------------------------------------------

bool FileIORepository::createPath(QString const& path)
{
    auto const held = mpoSink->holdStore();
    if (muiValidationInstance != 0) {
        REPOSITORY_TRACE(TraceNormal, << "Cannot create path in snapshot");
        return false;
    }
    QStringList components;
    if (!mapPath(path, components))
        return false;
    // The store's root needs no making.
    if (components.isEmpty())
        return true;
    return store().makeDirectory(components);
}

void FileIORepository::deleteFile(QString const& path)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    // Failures are thrown here, whereas deleteDirectory reports them by its result.
    if (!mapPath(path, components))
        throw FileIOError(QStringLiteral("Failed to delete file, invalid path"));
    if (!store().deletePath(components))
        throw FileIOError(QStringLiteral("Failed to delete file"));
}

// Deletes depth first, children before their directory. The list serves as a stack: for a with
// child x it holds a, x during the child's turn and a again afterwards. The name is removed before
// the result is looked at, so the list is restored on failure too. What was deleted before a
// failure stays deleted.
bool FileIORepository::deleteTree(QStringList& components)
{
    // Instance 0 is the live store, the only one that is changed.
    DirscanRepository scan(store(), components, 0, mtScanOrder);
    if (!scan.valid())
        return false;
    while (scan.next()) {
        components.append(scan.name());
        bool const done = scan.isDirectory() ? deleteTree(components) : store().deletePath(components);
        components.removeLast();
        if (!done)
            return false;
    }
    return store().deletePath(components);
}

bool FileIORepository::deleteDirectory(QString const& path, Dirscan&)
{
    auto const held = mpoSink->holdStore();
    if (muiValidationInstance != 0)
        return false;
    QStringList components;
    if (!mapPath(path, components))
        return false;
    // The caller's scan is not used; the tree is walked afresh from the store.
    return deleteTree(components);
}

bool FileIORepository::link(QString const& existingPath, QString const& newPath, QList<unsigned> const&)
{
    auto const held = mpoSink->holdStore();
    QStringList existing;
    QStringList created;
    if (!mapPath(existingPath, existing) || !mapPath(newPath, created))
        return false;
    // The operation type comes from the new path, since that is the name being made.
    if (store().linkPath(static_cast<int>(fileOpType(newPath)), existing, created))
        return true;
    REPOSITORY_TRACE(TraceAlways, << "Failed to link" << existingPath << newPath);
    return false;
}

// ---- Files and streams ----------------------------------------------------------------------

void FileIORepository::loadLocalStreams(QList<NodeInfo::StreamListEntry> const& list)
{
    // The Object stream is left out, so readStreamHeader and openNextLocalStream do not offer it.
    // The list is used up while reading and looked up in while writing.
    mtLocalStreams.clear();
    for (NodeInfo::StreamListEntry const& entry : list)
        if (entry.msName != OBJECT_STREAM)
            mtLocalStreams.append(entry);
}

int FileIORepository::findLocalStream(QString const& name) const
{
    for (qsizetype i = 0; i < mtLocalStreams.size(); ++i)
        if (mtLocalStreams.at(i).msName.compare(name, meCase) == 0)
            return static_cast<int>(i);
    return -1;
}

// Holes are noted as they arise and settled in one go for the stream. It needs the stream still
// open, so the writing side calls it before closeCurrentStream.
void FileIORepository::settleHoles()
{
    if (mbHolesPending && mpoStream && mpoHandle)
        mpoHandle->sparse(*mpoStream, muiLinkId);
    mbHolesPending = false;
}

void FileIORepository::closeCurrentStream()
{
    if (muiValidationInstance != 0) {
        mpoValidationStream.reset();
        return;
    }
    // A live stream is closed through its handle, so the handle has to outlive it; a frozen one is
    // just dropped. With no stream open this does nothing.
    if (mpoStream && mpoHandle)
        mpoHandle->closeStream(*mpoStream);
    mpoStream.reset();
}

// Either leaves a usable stream or throws. The invalid one is reset first, so later tests of
// mpoStream do not take it for open.
void FileIORepository::openLocalStream(NodeInfo::StreamListEntry const& entry)
{
    if (muiValidationInstance != 0) {
        if (mpoValidationNode)
            mpoValidationStream = mpoValidationNode->findStream(entry.msName, false);
        if (!mpoValidationStream)
            throw FileIOError(QStringLiteral("Failed to open stream"));
        return;
    }
    if (mpoHandle)
        mpoStream = mpoHandle->openStream(entry.msName, dedup(), muiLinkId);
    if (!mpoStream || !*mpoStream) {
        mpoStream.reset();
        REPOSITORY_TRACE(TraceAlways, << "Failed to open stream" << entry.msName << msOpenPath);
        throw FileIOError(QStringLiteral("Failed to open stream"));
    }
}

bool FileIORepository::openNextLocalStream()
{
    closeCurrentStream();
    if (mtLocalStreams.isEmpty())
        return false;
    // Taken off the list, so each stream is visited once and false marks the end.
    moLocalStream = mtLocalStreams.takeFirst();
    openLocalStream(moLocalStream);
    mulPosition = 0;
    moHeader.msLogicalName = moLocalStream.msName;
    moHeader.muiId = streamId(moLocalStream.msName);
    // The size is asked of the open stream here, while readStreamHeader passes on the size noted
    // in the stream list. The header's attributes and offset are left as they were.
    moHeader.muiSize = currentStreamSize();
    return true;
}

std::uint64_t FileIORepository::currentStreamSize()
{
    if (muiValidationInstance != 0)
        return mpoValidationStream ? mpoValidationStream->size() : 0;
    return mpoStream && mpoHandle ? mpoHandle->size(*mpoStream) : 0;
}

bool FileIORepository::readStreamHeader(StreamHeader& header)
{
    auto const held = mpoSink->holdStore();
    closeCurrentStream();
    if (mtLocalStreams.isEmpty())
        return false;
    // Removed before it is opened, so a stream that fails to open is not offered again by the next
    // call.
    NodeInfo::StreamListEntry const entry = mtLocalStreams.takeFirst();
    openLocalStream(entry);
    moLocalStream = entry;
    moHeader.msLogicalName = entry.msName;
    moHeader.muiId = streamId(entry.msName);
    moHeader.muiAttributes = moHeader.muiId == eStreamSecurity ? 2 : 0;
    moHeader.muiSize = entry.muiSize;
    moHeader.muiOffset = 0;
    mulPosition = 0;
    header = moHeader;
    return true;
}

void FileIORepository::openFileWrite(QString const& path, DirEntry const& entry, bool exists)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    // In a validation instance, or for a path outside the source, nothing is opened, and without a
    // handle the check further down throws.
    if (muiValidationInstance == 0 && mapPath(path, components)) {
        // Drops what an earlier file left open. It also clears the components and the stream list,
        // so it has to come before they are set.
        closeFileRead();
        mtComponents = components;
        Quarn::NotToBackup::OpType const opType =
            entry.muiObjectType == 2 ? directoryOpType(path) : fileOpType(path);
        mbDedupAllowed = opType != Quarn::NotToBackup::eLiveOnly && mpoSink->dedupAllowed(components);
        muiWriteTime = entry.moLink.muiWriteTime;
        mbHolesPending = false;
        if (exists) {
            // The store gives back the number of the link the path names; 0 is taken as the first
            // link. Later stream calls pass this number on.
            std::uint32_t link = 1;
            mpoHandle = store().openFileWrite(link, static_cast<int>(opType), components, Store::VersioningS());
            muiLinkId = link == 0 ? 1 : link;
            // An existing file has its data already, so closeFileWrite need not add a data stream.
            mbDataWritten = true;
        } else {
            unsigned const kind = entry.muiType;
            // Type 2 is the one that isDirectory reports as a directory; kinds 1, 6 and 7 map to
            // it and the others to 1.
            std::uint32_t const type = (kind == 1 || kind == 6 || kind == 7) ? 2 : 1;
            if ((kind >= 2 && kind <= 5) || (kind >= 10 && kind <= 12) || (kind >= 14 && kind <= 19) ||
                (kind >= 80 && kind <= 89) || kind == 91 || kind == 92)
                mbDataWritten = false;
            NodeInfo info(store().caseSensitivity(), NodeInfo::eNodeInfoNode);
            if (!bareVolume(entry)) {
                info.setAttributes(entry.muiAttributes);
                info.setOwner(entry.msOwner);
            }
            Store::VersioningS versioning;
            versioning.muiRuleSet = mpoSink->rules() ? mpoSink->rules()->ruleSetId() : 0;
            if (opType != Quarn::NotToBackup::eLiveOnly) {
                // The entry's rules are handed to the sink together with the path before they go
                // into the versioning; live-only paths carry no rules.
                QList<std::uint32_t> rules = toRules(entry.mtRules);
                mpoSink->versionedRules(rules, components);
                for (std::uint32_t rule : rules)
                    REPOSITORY_TRACE(TraceVerbose, << "Versioning rule" << rule);
                versioning.mtRules = rules;
            }
            mpoHandle = store().openFileRestore(static_cast<int>(opType), entry.moLink.muiCreationTime, components,
                                                info, type, versioning);
            muiLinkId = 1;
        }
        if (mpoHandle)
            loadLocalStreams(mpoHandle->streamList());
    }
    if (!mpoHandle) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open" << path << "for write");
        throw FileIOError(QStringLiteral("Failed to open file for write"));
    }
    msOpenPath = path;
}

bool FileIORepository::openFileWrite(QString const&, unsigned, bool, unsigned, unsigned)
{
    auto const held = mpoSink->holdStore();
    return false;
}

void FileIORepository::createDirectory(QString const& path, DirEntry const& entry)
{
    auto const held = mpoSink->holdStore();
    QStringList components;
    if (muiValidationInstance != 0) {
        REPOSITORY_TRACE(TraceNormal, << "Create directory in validation instance" << muiValidationInstance);
    } else if (mapPath(path, components)) {
        closeFileRead();
        NodeInfo info(store().caseSensitivity(), NodeInfo::eNodeInfoNode);
        if (entry.muiType == 7) {
            std::shared_ptr<ActiveHandle> const volume =
                store().openFileRestore(0, entry.moLink.muiCreationTime, components, info, 2, Store::VersioningS());
            // A volume only has to exist: no handle is kept, so no streams can follow it. If the
            // open fails, the handle cleared by closeFileRead leads to the exception below.
            if (volume)
                return;
        } else {
            muiWriteTime = entry.moLink.muiWriteTime;
            mbDataWritten = true;
            mbHolesPending = false;
            mbDedupAllowed = mpoSink->dedupAllowed(components);
            info.setAttributes(entry.muiAttributes);
            info.setOwner(entry.msOwner);
            mtComponents = components;
            mpoHandle = store().openFileRestore(static_cast<int>(directoryOpType(path)),
                                                entry.moLink.muiCreationTime, components, info, 2,
                                                Store::VersioningS());
            muiLinkId = 1;
            // The handle stays open after this call, so that the directory's own streams can be
            // written until closeFileWrite.
            if (mpoHandle) {
                loadLocalStreams(mpoHandle->streamList());
                msOpenPath = path;
            }
        }
    }
    if (!mpoHandle)
        throw FileIOError(QStringLiteral("Failed to create directory"));
}

void FileIORepository::createDirectory(QString const&, unsigned, unsigned, unsigned)
{
    auto const held = mpoSink->holdStore();
}

void FileIORepository::writeStreamHeader(StreamHeader const& header)
{
    auto const held = mpoSink->holdStore();
    mulPosition = 0;
    if (!mpoHandle)
        throw FileIOError(QStringLiteral("Failed to open stream"));
    // A sparse header goes on with the current stream at a new offset; other headers end the
    // stream before them and start their own.
    if (header.muiId != eStreamSparse) {
        // This order is needed: pending reparse bytes and holes belong to the old stream and can
        // be settled only while it is open.
        flushReparse();
        settleHoles();
        closeCurrentStream();
        QString const name = streamName(header.msLogicalName);
        if (header.muiId == eStreamData)
            mbDataWritten = true;
        if (findLocalStream(name) >= 0) {
            mpoStream = mpoHandle->openStream(name, dedup(), muiLinkId);
            if (!mpoStream || !*mpoStream) {
                mpoStream.reset();
                REPOSITORY_TRACE(TraceAlways, << "Failed to open stream" << name << msOpenPath);
                throw FileIOError(QStringLiteral("Failed to open stream"));
            }
        } else {
            mpoStream = mpoHandle->createStream(name, dedup(), muiLinkId);
            if (!mpoStream || !*mpoStream) {
                mpoStream.reset();
                REPOSITORY_TRACE(TraceAlways, << "Failed to create stream" << name << msOpenPath);
                throw FileIOError(QStringLiteral("Failed to create stream"));
            }
            NodeInfo::StreamListEntry created;
            created.msName = name;
            // Added to the list, so a second header with this name opens the stream and does not
            // create it again.
            mtLocalStreams.append(created);
        }
        // Not changed by a sparse header, so traces go on naming the real stream.
        moHeader = header;
        moHeader.msLogicalName = name;
    } else {
        mbHolesPending = true;
        mulPosition = header.muiOffset;
    }
    if (!mpoStream)
        throw FileIOError(QStringLiteral("Failed to open stream"));
    if (header.muiId == eStreamReparse) {
        // Reparse data is gathered until it is complete, because its leading header can be judged
        // only with the whole length known. flushReparse sets the size itself, so the step below
        // is skipped.
        mbReparseWrite = true;
        mqReparse.clear();
        return;
    }
    // Makes the stream cover the announced range before its bytes arrive: a sparse header at 65536
    // with size 4096 asks for 69632, a plain header of size 100 asks for 100.
    if (!mpoHandle->truncate(*mpoStream, muiWriteTime, mulPosition + header.muiSize,
                             StreamHandle::TRUNCATE_EXTEND_ONLY, false, muiLinkId)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to truncate stream" << moHeader.msLogicalName << msOpenPath);
        throw FileIOError(QStringLiteral("Failed to truncate stream"));
    }
}

unsigned FileIORepository::readCurrent(Quarn::Extent& extent)
{
    // The room left in the extent bounds the read, and earlier content in it is kept. A failed
    // read is not told apart from the end of the stream: both give 0 and leave the position alone.
    unsigned const room = extent.available();
    if (room == 0)
        return 0;
    unsigned got = 0;
    if (muiValidationInstance != 0) {
        if (mpoValidationStream)
            got = mpoValidationStream->read(mulPosition, extent.at(), room);
    } else if (mpoStream && mpoHandle) {
        unsigned length = room;
        // length goes in as the room and comes back as the bytes read.
        if (mpoHandle->read(*mpoStream, mulPosition, extent.at(), length))
            got = length;
    }
    // Only the bytes the stream gave count: whatever the extent held past
    // them is not the stream's.
    got = std::min(got, room);
    extent.used(got);
    mulPosition += got;
    return got;
}

void FileIORepository::readFile(Quarn::Extent& extent)
{
    auto const held = mpoSink->holdStore();
    readCurrent(extent);
}

bool FileIORepository::readFile(Quarn::Extent& extent, unsigned& status, Quarn::Sha1& digest, bool checksum)
{
    auto const held = mpoSink->holdStore();
    status = 0;
    // The fill level before the read, so that the digest takes in only the new bytes: with 100
    // bytes present and 50 read, it covers 50 bytes from offset 100.
    unsigned const before = extent.offset();
    unsigned const got = readCurrent(extent);
    if (checksum && got != 0)
        digest.addData(extent.data() + before, got);
    // True when the extent is full; false tells the caller that the stream gave less than was
    // asked for.
    return extent.available() == 0;
}

void FileIORepository::readFileRaw(Quarn::Extent& extent)
{
    auto const held = mpoSink->holdStore();
    readCurrent(extent);
}

bool FileIORepository::seekFileRead(quint64 offset)
{
    auto const held = mpoSink->holdStore();
    mulPosition = offset;
    return true;
}

void FileIORepository::seekFileWrite(quint64 offset)
{
    auto const held = mpoSink->holdStore();
    // A jump leaves a range that is not written, so holes have to be settled later. Moving to the
    // current position is no jump, and plain sequential writing sets no flag.
    if (offset != mulPosition) {
        mulPosition = offset;
        mbHolesPending = true;
    }
}

unsigned FileIORepository::writeFile(Quarn::Extent& extent)
{
    auto const held = mpoSink->holdStore();
    unsigned const n = extent.available();
    if (n == 0)
        return 0;
    if (mbReparseWrite) {
        // Held back for flushReparse; the extent and position advance as in a real write, so the
        // caller sees no difference.
        mqReparse.append(extent.at(), static_cast<qsizetype>(n));
        extent.used(n);
        mulPosition += n;
        return n;
    }
    // Written in full or an exception is thrown; the extent is marked as used and the position
    // moves only after success.
    if (!mpoStream || !mpoHandle ||
        !mpoHandle->write(*mpoStream, muiWriteTime, mulPosition, extent.at(), n, false, muiLinkId)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to stream" << moHeader.msLogicalName << msOpenPath);
        throw FileIOError(QStringLiteral("Failed to write to stream"));
    }
    extent.used(n);
    mulPosition += n;
    return n;
}

void FileIORepository::flushReparse()
{
    if (!mbReparseWrite)
        return;
    // Cleared before anything can throw, so a failed flush is not repeated by the close that
    // follows.
    mbReparseWrite = false;
    QByteArray bytes = mqReparse;
    mqReparse.clear();
    unsigned const header = Quarn::Platform::REPARSE_HEADER_SIZE;
    // The sender's form puts a header in front of the data. It is removed only if the tag is that
    // of a symbolic link and the length at offset 4 matches the rest: with 20 bytes after the
    // header the field must be 20. Other content is kept as sent.
    if (bytes.size() >= qsizetype(header) &&
        qFromLittleEndian<quint32>(bytes.constData()) == Quarn::Platform::SYMLINK_REPARSE_TAG &&
        qFromLittleEndian<quint16>(bytes.constData() + 4) == bytes.size() - qsizetype(header))
        bytes.remove(0, header);
    if (!mpoStream || !mpoHandle)
        return;
    // Cut to nothing first, so a shorter value leaves no tail of an older one. An empty value ends
    // as an empty stream.
    if (!mpoHandle->truncate(*mpoStream, muiWriteTime, 0, 0, false, muiLinkId) ||
        (!bytes.isEmpty() && !mpoHandle->write(*mpoStream, muiWriteTime, 0, bytes.constData(),
                                               static_cast<unsigned>(bytes.size()), false, muiLinkId))) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to stream Reparse" << msOpenPath);
        throw FileIOError(QStringLiteral("Failed to write to stream"));
    }
}

// The counterpart of flushReparse: reads the stored bytes from the start, up to the read buffer's
// size, and puts them into backup form. The position is left behind the bytes read, so a caller
// that reads on has to seek.
QByteArray FileIORepository::currentReparseBackupForm()
{
    std::uint64_t const size = currentStreamSize();
    QByteArray bytes(static_cast<qsizetype>(std::min<std::uint64_t>(size, READ_BUFFER_SIZE)), '\0');
    Quarn::Extent extent(bytes.data(), static_cast<unsigned>(bytes.size()));
    mulPosition = 0;
    bytes.resize(readCurrent(extent));
    return Quarn::Platform::reparseBackupForm(bytes);
}

void FileIORepository::closeFileWrite()
{
    auto const held = mpoSink->holdStore();
    // First, as it needs the stream the bytes were meant for, and the data header below would
    // close that stream.
    flushReparse();
    if (mpoHandle && mpoHandle->type() != 2) {
        // No data header came for this file, so one is written with nothing after it, and the file
        // gets its data stream. Directories are left out by the type test above.
        if (!mbDataWritten) {
            StreamHeader data;
            data.msLogicalName = NodeInfo::DATA;
            data.muiId = eStreamData;
            writeStreamHeader(data);
        }
        std::uint32_t times[5] = {};
        mpoHandle->times(times);
        // Inclusive, in whole seconds: with a run started at 1000, a file created at 1000 has its
        // flag reset and one created at 999 does not.
        if (times[1] >= muiResyncStart) {
            REPOSITORY_TRACE(TraceVerbose, << "File was created during the snapshot it is good");
            mpoHandle->resetFlag();
        }
    }
    if (mpoStream) {
        // Holes, then the stream, then the handle: each step works through what the next one
        // drops.
        settleHoles();
        closeCurrentStream();
    }
    mpoHandle.reset();
    mtComponents.clear();
    mtLocalStreams.clear();
    mbHolesPending = false;
}

void FileIORepository::closeFileRead()
{
    auto const held = mpoSink->holdStore();
    // Gathered reparse bytes are thrown away here, not written. This is the path for a file that
    // was given up, or dropped to open the next one.
    mbReparseWrite = false;
    mqReparse.clear();
    if (muiValidationInstance != 0) {
        mpoValidationStream.reset();
        mpoValidationNode.reset();
    } else {
        if (mpoStream) {
            settleHoles();
            closeCurrentStream();
        }
        mpoHandle.reset();
    }
    mtComponents.clear();
    mtLocalStreams.clear();
    moLocalStream = NodeInfo::StreamListEntry();
    mbHolesPending = false;
}

void FileIORepository::setFileChecksum(ChecksumList const& checksum)
{
    auto const held = mpoSink->holdStore();
    Checksum const& whole = checksum.moWhole;
    // A digest is kept only if it covers the whole current stream: it starts at 0 and its length
    // equals the stream's size. One for 4096 bytes of a 5000-byte stream is ignored. The stream
    // must still be open, so this has to come before closeFileWrite.
    if (!mpoStream || !mpoHandle || whole.muiOffset != 0 || whole.muiHasDigest != 1)
        return;
    if (whole.muiLength != mpoHandle->size(*mpoStream))
        return;
    handDigest(whole);
}

void FileIORepository::handDigest(Checksum const& whole)
{
    if (!mpoStream || !*mpoStream)
        return;
    DigestInfoS info;
    info.muiKind = whole.muiHasDigest;
    // Bounded by both sizes, so a digest of another length neither overruns the field nor is read
    // past its end.
    std::memcpy(info.macDigest, whole.moDigest.constData(),
                std::min<size_t>(sizeof info.macDigest, static_cast<size_t>(whole.moDigest.size())));
    mpoStream->handle()->setDigestInfo(info);
}

// ---- Security munging: the store keeps descriptors as sent ----------------------------------

void FileIORepository::setSecurityOverride(Quarn::XmlList const&)
{
}

bool FileIORepository::mungeSecurity()
{
    return false;
}

void FileIORepository::setMungeSecurity(bool)
{
}

// ---- The validation instance -------------------------------------------------------------------

bool FileIORepository::doSnapshot(QString const&, Quarn::MsgCondition*)
{
    auto const held = mpoSink->holdStore();
    // From here on a non-zero value switches this object to the frozen view; 0 means that no
    // instance could be made and the run stays on the live store.
    muiValidationInstance = store().validateSnapshot();
    if (muiValidationInstance == 0) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create snapshot");
        return false;
    }
    // The report made on release covers this instance alone.
    mtDirty.clear();
    return true;
}

void FileIORepository::releaseSnapshot(Quarn::MsgCondition*)
{
    auto const held = mpoSink->holdStore();
    if (muiValidationInstance == 0)
        return;
    // The open stream and node read from the instance, so they are dropped before it is deleted. A
    // second call finds 0 above and returns.
    mpoValidationStream.reset();
    mpoValidationNode.reset();
    store().deleteValidateSnapshot();
    muiValidationInstance = 0;
    if (mtDirty.isEmpty())
        return;
    QStringList paths(mtDirty.begin(), mtDirty.end());
    // The set has no order of its own, so the paths are sorted to make the logged list readable
    // and repeatable.
    paths.sort();
    QString list;
    for (QString const& path : paths)
        list += path + QLatin1Char('\n');
    Quarn::Log* const logging = Quarn::Context::logging();
    // Without a logger the report is skipped, but the set is still cleared below.
    if (logging != nullptr) {
        if (paths.size() == 1)
            logging->initialiseMessage(QStringLiteral("Validate"), static_cast<LogLevelE>(1), {})
                << QStringLiteral("One file with dirty blocks %1p") << Quarn::PlainText(list);
        else
            logging->initialiseMessage(QStringLiteral("Validate"), static_cast<LogLevelE>(1), {})
                << QStringLiteral("%1i files with dirty blocks %2p") << static_cast<unsigned>(paths.size())
                << Quarn::PlainText(list);
        logging->sendMessage();
    }
    mtDirty.clear();
}

// ---- What only a sending side gives meaning to ------------------------------------------------------

bool FileIORepository::createSnapshotSet(QString const&, Quarn::MsgCondition*)
{
    return false;
}

bool FileIORepository::finishSnapshot(QString const&, Quarn::MsgCondition*)
{
    return false;
}

void FileIORepository::writerNotToSnapshot(Quarn::XmlList const&)
{
}

unsigned FileIORepository::filterLogRecord(LogEntry&, QSet<QString>&, QSet<QString>&)
{
    return 3;
}

ResyncRecord& FileIORepository::volumeRecord(quint64, quint64, unsigned)
{
    // The same member serves directoryRecord too, so the reference holds only until the next call
    // of either. Its variable part is empty.
    moRecord.variableSize(0);
    return moRecord;
}

ResyncRecord& FileIORepository::directoryRecord(quint64, QString const&, Dirscan&, QList<unsigned> const&)
{
    moRecord.variableSize(0);
    return moRecord;
}

ResyncRecord* FileIORepository::fileRecord(quint64, Dirscan&, QList<unsigned> const&)
{
    return nullptr;
}

bool FileIORepository::firstVolume()
{
    return false;
}

bool FileIORepository::nextVolume()
{
    return false;
}

quint64 FileIORepository::volumeNumber()
{
    return 0;
}

unsigned FileIORepository::volumeIndex()
{
    return 0;
}

VolumeEntry FileIORepository::volumeEntry(quint64& serialNumber)
{
    serialNumber = 0;
    VolumeEntry entry;
    // Only the root is filled in, with the run's source path; the serial number is given as 0.
    entry.msRoot = msSourcePath;
    return entry;
}

QString FileIORepository::volumeRootPath(unsigned, QString const&)
{
    return QString();
}

QStringList FileIORepository::volumePath(QString const&)
{
    return QStringList();
}

QString FileIORepository::joinPath(QString const&)
{
    return QString();
}

QString FileIORepository::normalisePath(QString const&)
{
    return QString();
}

QStringList FileIORepository::splitPath(QString const&)
{
    return QStringList();
}

QString FileIORepository::lowerCase(QString const&)
{
    return QString();
}

unsigned FileIORepository::ruleMatchMode()
{
    return meCase == Qt::CaseSensitive ? 1 : 3;
}

bool FileIORepository::openFileRead(unsigned, QString const&, unsigned)
{
    // Reading for sending is not possible here, so a call is an error and not a quiet false.
    throw FileIOError(QStringLiteral("Invalid call to repository"));
}

bool FileIORepository::filterFile(bool&, QList<unsigned>&, FilterRules const&, QHash<unsigned, bool> const&,
                                  QString const&, QString const&)
{
    // Accepts the file and leaves both output arguments as the caller set them.
    return true;
}

bool FileIORepository::selectVolumes(SearchTree*)
{
    return false;
}

quint64 FileIORepository::rootRecord(quint64& recordCounter, Quarn::PagedList&, quint64&, Quarn::PagedList&, bool)
{
    // Advances the caller's counter and returns the new value, so 4 becomes 5; the two lists stay
    // as they are.
    return ++recordCounter;
}

bool FileIORepository::isSameFile(ResyncRecord const&)
{
    return false;
}

bool FileIORepository::wantsSnapshot(bool)
{
    return true;
}
