// The records of one object and the walk of a directory tree below it.

#include "replication/repository/restoreagent.h"

#include "replication/repository/repositorytrace.h"

#include "platform/backupstreams.h"

#include "baselibrary/packbuffer.h"

#include <QtEndian>

#include <cstring>

namespace {

QString const DATA = QStringLiteral("Data");
QString const SECURITY = QStringLiteral("Security");
constexpr std::uint32_t DIRECTORY = 2;
constexpr std::uint32_t MOUNT_ENTRY = 10;
// A security descriptor is far smaller; a larger stream is refused.
constexpr std::uint64_t SECURITY_LIMIT = 1 << 20;

// Byte offsets within a directory entry, whose integers are little-endian; the name length counts
// UTF-16 units, not bytes. MINIMUM_ENTRY is not an offset but the shortest entry length accepted.
constexpr unsigned ENTRY_LENGTH = 0;
constexpr unsigned ENTRY_NAME_LENGTH = 4;
constexpr unsigned ENTRY_FILE_ID = 8;
constexpr unsigned ENTRY_TYPE = 20;
constexpr unsigned ENTRY_NAME = 24;
constexpr unsigned MINIMUM_ENTRY = 32;

QString const REPARSE = QStringLiteral("Reparse");
// A link's target is far shorter; a larger stream goes as it is stored.
constexpr std::uint64_t REPARSE_LIMIT = 1 << 16;

// One stream held in memory, read as a node's stream is.
class MemoryStream : public RestoreSource::Node {
public:
    // Lets sendStreamData send bytes that do not come from the store. It needs just openStream,
    // read and closeStream, so the answers about the node itself are fixed values.
    MemoryStream(QString const& name, QByteArray const& bytes) : msName(name), mqBytes(bytes) {}

    std::uint64_t nodeNumber() const override { return 0; }
    std::uint32_t type() const override { return 1; }
    std::uint32_t linkCount() override { return 1; }
    bool placeHolder() const override { return false; }
    QList<RestoreSource::StreamS> streamList() override
    {
        return {RestoreSource::StreamS{msName, static_cast<std::uint64_t>(mqBytes.size())}};
    }
    std::uint64_t streamSize(QString const& name) override
    {
        return name == msName ? static_cast<std::uint64_t>(mqBytes.size()) : 0;
    }
    bool metadata(RepMetadata&) override { return false; }
    bool openStream(QString const& name) override { return name == msName; }
    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        if (offset >= static_cast<std::uint64_t>(mqBytes.size()))
            return 0;
        // Cut to what is left: with 12 bytes held, 8 asked for at offset 10 give 2. The minimum
        // never exceeds length, so the cast loses nothing.
        unsigned const n =
            static_cast<unsigned>(std::min<std::uint64_t>(length, static_cast<std::uint64_t>(mqBytes.size()) - offset));
        std::memcpy(buffer, mqBytes.constData() + offset, n);
        return n;
    }
    void closeStream() override {}

private:
    QString msName;
    QByteArray mqBytes;
};

} // namespace

bool RestoreAgent::sendReparseStream(std::uint64_t size)
{
    // The store keeps a symbolic link's target alone; the receiver takes the
    // link in its backup form, behind the reparse header.
    QByteArray stored;
    if (size <= REPARSE_LIMIT && mpoNode->openStream(REPARSE)) {
        stored.resize(static_cast<qsizetype>(size));
        unsigned const got = mpoNode->read(0, stored.data(), static_cast<unsigned>(size));
        mpoNode->closeStream();
        // A short read goes as stored, and is reported as such.
        if (got != size)
            stored.clear();
    }
    QByteArray const form = stored.isEmpty() ? QByteArray() : Quarn::Platform::reparseBackupForm(stored);
    if (form.isEmpty() || form.size() == stored.size()) {
        moWriter.sendStreamHeader(REPARSE, size);
        return moWriter.sendStreamData(*mpoNode, REPARSE, size);
    }
    MemoryStream memory(REPARSE, form);
    // The announced size must be that of the converted form, since exactly that many data bytes
    // follow.
    moWriter.sendStreamHeader(REPARSE, static_cast<std::uint64_t>(form.size()));
    return moWriter.sendStreamData(memory, REPARSE, static_cast<std::uint64_t>(form.size()));
}

// Count, read position and records must be reset together; a leftover count would make restoreItem
// look for records that are gone.
void RestoreAgent::resetWalk()
{
    muiPendingPathRecords = 0;
    mulPathReadPosition = 0;
    moPathRecords.clear();
    mtCurrentPath.clear();
}

// The kind of item decides what its object id means: a node number for a version, otherwise a file
// id in the snapshot, with 0 saying that only the path is known. True means the node was found and
// handed to restoreStreams, not that it was restored completely.
bool RestoreAgent::openObject()
{
    std::uint32_t const instance = moSnapshotId.uiInstance;
    QString text;
    if (moItem.type() == AgentItem::eVersion) {
        REPOSITORY_TRACE(TraceDebug, << "Open object with objid buf" << Quarn::hex << moItem.objectId());
        mpoNode = mpoStore->node(moItem.objectId());
        text = QStringLiteral("Failed to open version file: ") + moItem.path();
    } else if (moItem.objectId() == 0) {
        REPOSITORY_TRACE(TraceDebug, << "open path " << moItem.path());
        mpoNode = mpoStore->path(moItem.pathList(), instance);
        text = moItem.pathList().isEmpty() ? QStringLiteral("Failed to snapshot")
                                           : QStringLiteral("Failed to snapshot file: ") + moItem.path();
    } else {
        REPOSITORY_TRACE(TraceDebug, << "Open object with FileId" << Quarn::hex << moItem.objectId());
        mpoNode = mpoStore->fileId(moItem.objectId(), instance);
        text = moItem.pathList().isEmpty() ? QStringLiteral("Failed to snapshot")
                                           : QStringLiteral("Failed to snapshot file: ") + moItem.path();
    }
    if (mpoNode) {
        restoreStreams();
        return true;
    }
    sendError(text, true);
    return false;
}

void RestoreAgent::restoreStreams()
{
    REPOSITORY_TRACE(TraceVerbose, << "restoreStreams");
    // Every object takes a new number, even one that ends as a link or an error. It is set before
    // findLink, which notes it for later links.
    ++mulObjectSequence;
    moWriter.setSequence(mulObjectSequence);
    bool const withPath = moItem.type() == AgentItem::eSnapshotObject;
    bool const multiLink = mpoNode->linkCount() > 1;
    // An object with several links is sent in full once. First met as number 7 and again as number
    // 12, it goes out the second time as a link record that names 7.
    if (multiLink && findLink()) {
        moWriter.sendLink(mulLinkedSequence, withPath, moItem.path());
        addPathRecord();
        return;
    }
    QList<RestoreSource::StreamS> const streams = mpoNode->streamList();
    int security = -1;
    for (int i = 0; i < streams.size() && security < 0; ++i) {
        if (streams[i].msName == SECURITY)
            security = i;
    }
    // findLink has already noted this object as sent. When it is not sent after all the note must
    // go, or a later link would name a sequence without metadata.
    auto forget = [this, multiLink] {
        if (multiLink)
            mtLinks.remove(qMakePair(mpoStore->storeId(), mpoNode->nodeNumber()));
    };
    // Without a Security stream nothing of the object is sent, but a directory is still queued so
    // that its entries are reached.
    if (security < 0) {
        forget();
        if (mpoNode->placeHolder()) {
            REPOSITORY_TRACE(TraceDebug, << "File is a place holder, ignore it");
        } else if (!moItem.pathList().isEmpty()) {
            sendError(QStringLiteral("Not restorable"), true);
        }
        addPathRecord();
        return;
    }

    // Only what the restoring identity may read is restored; a directory it
    // may not read is not walked.
    if (!moAccess.administrator()) {
        QByteArray descriptor;
        std::uint64_t const size = streams[security].mulSize;
        // Testing the limit first bounds the allocation and keeps the casts in range. A short read
        // cuts the descriptor to the bytes that arrived.
        if (size <= SECURITY_LIMIT && mpoNode->openStream(SECURITY)) {
            descriptor.resize(static_cast<qsizetype>(size));
            unsigned const got = mpoNode->read(0, descriptor.data(), static_cast<unsigned>(size));
            descriptor.resize(static_cast<qsizetype>(got));
            mpoNode->closeStream();
        }
        if (!moAccess.mayRead(descriptor)) {
            forget();
            sendError(QStringLiteral("Access denied"), true);
            return;
        }
    }

    moMetadata.clear();
    mpoNode->metadata(moMetadata);
    moWriter.sendMetadata(moMetadata, multiLink, withPath, moItem.path(), moItem.restoreIdentifier());
    bool complete = true;
    moWriter.sendStreamHeader(SECURITY, streams[security].mulSize);
    // The call stands left of && here and below so that it runs even after an incomplete stream;
    // otherwise a stream header would go out with no data behind it.
    complete = moWriter.sendStreamData(*mpoNode, SECURITY, streams[security].mulSize) && complete;
    // Data follows Security directly, ahead of the other streams, and an empty one gets no header.
    // A directory's Data is its entry list, which scanObject reads for the walk instead.
    if (moItem.objectType() != DIRECTORY && moItem.objectType() != MOUNT_ENTRY) {
        for (RestoreSource::StreamS const& stream : streams) {
            if (stream.msName == DATA) {
                if (stream.mulSize != 0) {
                    moWriter.sendStreamHeader(DATA, stream.mulSize);
                    complete = moWriter.sendStreamData(*mpoNode, DATA, stream.mulSize) && complete;
                }
                break;
            }
        }
    }
    for (RestoreSource::StreamS const& stream : streams) {
        if (stream.msName == SECURITY || stream.msName == DATA)
            continue;
        if (stream.msName == REPARSE) {
            complete = sendReparseStream(stream.mulSize) && complete;
            continue;
        }
        moWriter.sendStreamHeader(stream.msName, stream.mulSize);
        complete = moWriter.sendStreamData(*mpoNode, stream.msName, stream.mulSize) && complete;
    }
    if (!complete)
        sendError(QStringLiteral("Not all data could be read"), true);
    addPathRecord();
}

// Queues a directory or mount entry for restoreItem as node number and path. False means either
// another type or a failed write; the count rises only after a successful write, so it matches the
// queued records.
bool RestoreAgent::addPathRecord()
{
    std::uint32_t const type = mpoNode->type();
    REPOSITORY_TRACE(TraceDebug, << "Type" << type);
    if (type != DIRECTORY && type != MOUNT_ENTRY)
        return false;
    REPOSITORY_TRACE(TraceDebug, << "Adding path record" << Quarn::hex << mpoNode->nodeNumber() << moItem.path());
    Quarn::PackBuffer record;
    record.append(static_cast<unsigned long long>(mpoNode->nodeNumber()));
    record.append(moItem.path());
    moPathRecords.setPositionEnd();
    if (!moPathRecords.write(record.extentWithoutSize()))
        return false;
    ++muiPendingPathRecords;
    return true;
}

// Takes one step of the walk: it restores the next entry of the open directory, or else opens the
// next queued directory and restores nothing yet. Records are read from the front while new ones
// go to the end, so the walk is breadth first: with A and B at the top and C inside A, the order
// is A, B, C.
bool RestoreAgent::restoreItem()
{
    REPOSITORY_TRACE(TraceDebug, << "IN:restoreItem" << muiPendingPathRecords);
    if (nextDirectoryEntry())
    {
        // The result is ignored on purpose of the step: an entry that does not open has been
        // reported, and the walk goes on to the next.
        openObject();
        return true;
    }
    while (muiPendingPathRecords != 0) {
        QByteArray bytes;
        bool const read = moPathRecords.setPosition(mulPathReadPosition) && moPathRecords.read(bytes);
        // Counted down even when the read fails, so the loop ends. The read position is saved
        // before the move to the end, because reading and appending share one position.
        --muiPendingPathRecords;
        mulPathReadPosition = moPathRecords.getPosition();
        moPathRecords.setPositionEnd();
        if (!read)
            continue;
        Quarn::UnpackBuffer record;
        record.fromRawData(bytes);
        bool ok = true;
        std::uint64_t const node = record.takeUint64(&ok);
        QString const path = ok ? record.takeQString(&ok) : QString();
        if (!ok)
            continue;
        REPOSITORY_TRACE(TraceDebug, << "switch restore path to" << path);
        // nextDirectoryEntry puts this path in front of each name it finds, so it must be set
        // before the directory is scanned.
        mtCurrentPath = path.split(AgentItem::separator(), Qt::SkipEmptyParts);
        moItem = AgentItem(DIRECTORY, node, mtCurrentPath);
        if (scanObject())
            return true;
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT:restoreItem" << muiPendingPathRecords << false);
    return false;
}

// Opens the directory through a node of its own, so its stream stays open while mpoNode changes
// from entry to entry. Whenever this fails mpoDirectory is empty, and nextDirectoryEntry then
// finds nothing. Mount entries are queued too, but the type test passes over them.
bool RestoreAgent::scanObject()
{
    if (moSnapshotId.uiType != FileHandle::eSnapshot)
        REPOSITORY_TRACE(TraceAlways, << "Failed check" << "FileHandle::eSnapshot == mtSnapshotId.uiType");
    REPOSITORY_TRACE(TraceDebug, << "Scan object with FileNode" << Quarn::hex << moItem.objectId());
    if (mpoDirectory)
        mpoDirectory->closeStream();
    mpoDirectory = mpoStore->node(moItem.objectId());
    if (!mpoDirectory)
        return false;
    if (mpoDirectory->type() != DIRECTORY) {
        mpoDirectory.reset();
        return false;
    }
    std::uint64_t const size = mpoDirectory->streamSize(DATA);
    if (size == 0 || !mpoDirectory->openStream(DATA)) {
        mpoDirectory.reset();
        return false;
    }
    // Rounded up: PAGE_SIZE + 1 bytes count as 2 pages. Zero bytes left makes the next call of
    // nextDirectoryEntry begin by reading a page.
    muiPagesLeft = static_cast<std::uint32_t>((size + PAGE_SIZE - 1) / PAGE_SIZE);
    muiBytesLeft = 0;
    mulDirectoryOffset = 0;
    return true;
}

// Puts the next usable entry into moItem and keeps its place in members, so each call resumes
// behind the last entry. False covers the end, a short page and a malformed entry alike;
// restoreItem then turns to the next queued directory.
bool RestoreAgent::nextDirectoryEntry()
{
    if (!mpoDirectory)
        return false;
    for (;;) {
        if (muiBytesLeft == 0) {
            if (muiPagesLeft == 0)
                return false;
            if (mpoDirectory->read(mulDirectoryOffset, macPage, PAGE_SIZE) < PAGE_SIZE)
                return false;
            mulDirectoryOffset += PAGE_SIZE;
            muiBytesLeft = PAGE_SIZE;
            muiEntryPosition = 0;
            --muiPagesLeft;
        }
        char const* entry = macPage + muiEntryPosition;
        std::uint32_t const length = qFromLittleEndian<quint32>(entry + ENTRY_LENGTH);
        std::uint32_t const nameLength = qFromLittleEndian<quint32>(entry + ENTRY_NAME_LENGTH);
        std::uint64_t const fileId = qFromLittleEndian<quint64>(entry + ENTRY_FILE_ID);
        std::int32_t const type = qFromLittleEndian<qint32>(entry + ENTRY_TYPE);
        REPOSITORY_TRACE(TraceDebug, << "FileId" << Quarn::hex << fileId << "NameLength" << nameLength);
        // The minimum keeps the loop moving, and the entry must end within the page and hold its
        // whole name: 5 characters need 24 + 10 = 34 bytes, so 36 with the multiple of 4. The 2ull
        // makes the sum 64-bit, as a huge name length could wrap in 32 bits.
        if (length % 4 != 0 || length < MINIMUM_ENTRY || length > muiBytesLeft ||
            static_cast<std::uint64_t>(length) < ENTRY_NAME + 2ull * nameLength)
            return false;
        // An entry that fails this test is stepped over by its length and does not end the scan.
        bool const usable = fileId != 0 && nameLength != 0 && type >= 0;
        if (usable) {
            QString const name = QString::fromUtf16(reinterpret_cast<char16_t const*>(entry + ENTRY_NAME),
                                                    static_cast<qsizetype>(nameLength));
            moItem = AgentItem(static_cast<std::uint32_t>(type), fileId, QStringList(mtCurrentPath) << name);
            REPOSITORY_TRACE(TraceDebug, << "Found" << type << moItem.path());
        }
        muiEntryPosition += length;
        muiBytesLeft -= length;
        if (usable)
            return true;
    }
}

// The store id belongs to the key because a node number is looked up within one store. A miss also
// notes the current sequence, so a second call for the same object would make it a link to itself.
bool RestoreAgent::findLink()
{
    QPair<std::uint64_t, std::uint64_t> const key(mpoStore->storeId(), mpoNode->nodeNumber());
    auto const found = mtLinks.constFind(key);
    if (found != mtLinks.constEnd()) {
        mulLinkedSequence = found.value();
        return true;
    }
    mtLinks.insert(key, mulObjectSequence);
    return false;
}
