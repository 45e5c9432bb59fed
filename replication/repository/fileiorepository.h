#ifndef REPLICATION_REPOSITORY_FILEIOREPOSITORY_H
#define REPLICATION_REPOSITORY_FILEIOREPOSITORY_H

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"
#include "replication/repository/nodeinfo.h"

#include "replication/resync/fileio.h"

#include "baselibrary/buffer.h"
#include "baselibrary/pagedlist.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <memory>

class FileNode;
class Sink;
class StreamHandle;

// The destination side of a resynchronisation or validation run over one
// store: the receiver asks every question about the destination, and makes
// every change, through this object. Nothing here touches a disk: every
// change goes through the store's path, handle and stream operations, so
// that what a resynchronisation writes is versioned, deduplicated and
// reported like a replicated write.
//
// Source paths lie at or below the source path, compared whole component by
// whole component; a path maps to the store path's components followed by
// the components below the source path. While a validation instance is held
// the object reads that frozen instance and refuses every change. At most one
// file (and one of its streams) is open at a time; entry operations close
// what they opened before they return and clear the scan-entry hint.
//
// One object per run, used on the run's receiver thread only. Every call
// that reaches the store holds the sink's store lock for its length, so the
// receiver's changes and those the sink's thread applies never interleave.
// Releasing the object releases whatever it still holds, the validation
// instance included, so that a run that ends in an error leaves nothing
// behind.
class FileIORepository : public FileIO {
public:
    static constexpr unsigned READ_BUFFER_SIZE = 2097152;
    static constexpr unsigned DIRECTORY_ATTRIBUTE = 0x10;

    // Backup stream ids.
    enum StreamIdE : unsigned {
        eStreamData = 1,
        eStreamEa = 2,
        eStreamSecurity = 3,
        eStreamAlternate = 4,
        eStreamLink = 5,
        eStreamProperty = 6,
        eStreamObject = 7,
        eStreamReparse = 8,
        eStreamSparse = 9
    };

    explicit FileIORepository(Sink* sink);
    ~FileIORepository() override;

    // ---- The file I/O interface
    bool deleteDirectory(QString const& path, Dirscan& scan) override;
    void deleteFile(QString const& path) override;
    DirscanPtr dirscan(quint64 id, QString const& path, QString const& name) override;
    DirscanPtr dirscan(quint64 id, QString const& path) override;
    DirscanPtr dirscan(QString const& path) override;
    QString appendName(QString const& directory, QString const& name, bool directoryName = false) override;
    int pathCompare(QString const& first, QString const& second) override;
    int nameCompare(QString const& first, QString const& second) override;
    int streamCompare(QString const& first, QString const& second) override;
    void createDirectory(QString const& path, DirEntry const& entry) override;
    void createDirectory(QString const& path, unsigned attributes, unsigned creationTime,
                         unsigned writeTime) override;
    bool createPath(QString const& path) override;
    void openFileWrite(QString const& path, DirEntry const& entry, bool exists) override;
    bool openFileWrite(QString const& path, unsigned attributes, bool exists, unsigned creationTime,
                       unsigned writeTime) override;
    void closeFileWrite() override;
    void closeFileRead() override;
    bool link(QString const& existingPath, QString const& newPath, QList<unsigned> const& ruleIds) override;
    bool isDirectory(QString const& path) override;
    bool isDirectory() override;
    bool readStreamHeader(StreamHeader& header) override;
    void writeStreamHeader(StreamHeader const& header) override;
    void readFile(Quarn::Extent& extent) override;
    bool readFile(Quarn::Extent& extent, unsigned& status, Quarn::Sha1& digest, bool checksum) override;
    void readFileRaw(Quarn::Extent& extent) override;
    bool seekFileRead(quint64 offset) override;
    void seekFileWrite(quint64 offset) override;
    unsigned writeFile(Quarn::Extent& extent) override;
    void setSecurityOverride(Quarn::XmlList const& security) override;
    bool mungeSecurity() override;
    void setMungeSecurity(bool munge) override;
    bool doSnapshot(QString const& logTag, Quarn::MsgCondition* condition) override;
    void releaseSnapshot(Quarn::MsgCondition* condition) override;
    bool exists(QString const& path) override;
    bool targetExists(QString const& path) override;
    bool isRecordedPath(QString const& path) override;
    void recordPath(QString const& path) override;
    QString withSeparator(QString const& path, bool separator) override;
    void setRuleSet(unsigned ruleSet) override;
    void setSourcePath(QString const& path) override;
    void setTargetPath(QString const& path) override;
    bool isTargetPath(QString const& path) override;
    Qt::CaseSensitivity caseSensitivity() override;
    void processDirEntry(UpdateRequest& request, DirEntry& entry, QString const& path, bool create,
                         bool syncToLatest) override;
    void processDirDataEntry(DirEntry& entry, QString const& path) override;
    void validateDirEntry(DirEntry& entry, QString const& path, bool force) override;
    void validateDirDataEntry(DirEntry& entry, QString const& path, bool force) override;
    QStringList validationDetails() override { return mtValidationMessages; }
    bool isReparsePoint(DirEntry const& entry) override;
    bool isPlaceHolder(Dirscan& scan) override;
    QString displayTargetPath(QString const& path) override { return path; }
    QString rootName() override { return QString(mcSeparator); }
    void setFileChecksum(ChecksumList const& checksum) override;
    unsigned objectType(unsigned attributes) override;
    bool linkInformation(LinkInfo& info, QString const& directory, QString const& name) override;
    void matchTargetEntry(void const* entry) override;
    ResyncTreePtr partialPathList(QStringList const& paths) override;

    // ---- What only a sending side gives meaning to
    bool createSnapshotSet(QString const& logTag, Quarn::MsgCondition* condition) override;
    bool finishSnapshot(QString const& name, Quarn::MsgCondition* condition) override;
    void writerNotToSnapshot(Quarn::XmlList const& list) override;
    unsigned filterLogRecord(LogEntry& entry, QSet<QString>& changed, QSet<QString>& renamed) override;
    ResyncRecord& volumeRecord(quint64 rootId, quint64 volumeId, unsigned index) override;
    ResyncRecord& directoryRecord(quint64 number, QString const& path, Dirscan& parent,
                                  QList<unsigned> const& ruleIds) override;
    ResyncRecord* fileRecord(quint64 number, Dirscan& parent, QList<unsigned> const& ruleIds) override;
    bool firstVolume() override;
    bool nextVolume() override;
    quint64 volumeNumber() override;
    unsigned volumeIndex() override;
    VolumeEntry volumeEntry(quint64& serialNumber) override;
    QString volumeRootPath(unsigned index, QString const& name) override;
    QStringList volumePath(QString const& path) override;
    QString joinPath(QString const& relativePath) override;
    QString normalisePath(QString const& path) override;
    QStringList splitPath(QString const& path) override;
    QString lowerCase(QString const& name) override;
    unsigned ruleMatchMode() override;
    bool openFileRead(unsigned volumeIndex, QString const& relativePath, unsigned recordType) override;
    bool filterFile(bool& save, QList<unsigned>& ruleIds, FilterRules const& rules,
                    QHash<unsigned, bool> const& ruleSet, QString const& directory, QString const& name) override;
    bool selectVolumes(SearchTree* tree) override;
    quint64 rootRecord(quint64& recordCounter, Quarn::PagedList& directoryList, quint64& entryCounter,
                       Quarn::PagedList& fileList, bool liveOnlyAsExclude) override;
    bool isSameFile(ResyncRecord const& record) override;
    bool wantsSnapshot(bool batchMode) override;
    bool isUnder(QString const& path, QString const& base) override;
    bool sendChunks() override { return true; }
    bool checksumSparse() override { return true; }

    // ---- Of this object
    // Whether the attributes name a directory.
    static bool isDirectoryAttributes(unsigned attributes) { return (attributes & DIRECTORY_ATTRIBUTE) != 0; }
    // The backup stream id of a store stream name.
    static unsigned streamId(QString const& name);
    // The store components of a source path; false when it is not a target
    // path.
    bool mapPath(QString const& path, QStringList& components) const;
    // Whether the path is the source path or lies below it, by whole
    // components.
    bool withinSource(QString const& path) const;
    QString const& storePath() const { return msStorePath; }
    std::uint32_t validationInstance() const { return muiValidationInstance; }
    QSet<QString> const& dirtyPaths() const { return mtDirty; }
    unsigned resyncStartTime() const { return muiResyncStart; }
    // The order of two spooled store scan records.
    Quarn::PagedList::CompareFunction const& scanOrder() const { return mtScanOrder; }

private:
    // A stream's name without a trailing ":$data" (sink's case rule).
    QString streamName(QString const& name) const;
    Store& store() const;
    std::uint32_t instance() const { return muiValidationInstance; }
    void loadLocalStreams(QList<NodeInfo::StreamListEntry> const& list);
    int findLocalStream(QString const& name) const;
    Store::DedupE dedup() const { return mbDedupAllowed ? Store::Dedup : Store::DoNotDedup; }
    void settleHoles();
    void closeCurrentStream();
    // Opens an entry of the local stream list as the current stream.
    void openLocalStream(NodeInfo::StreamListEntry const& entry);
    bool openNextLocalStream();
    std::uint64_t currentStreamSize();
    // Reads into the extent's free space at the position; the bytes read.
    unsigned readCurrent(Quarn::Extent& extent);
    void clearHint();
    // Whether a directory scan handed out and still held by the receiver
    // lists the directory that holds these components: then an entry it did
    // not match is not in the store.
    bool scannedParent(QStringList const& components) const;
    void traceEntry(char const* operation, DirEntry const& entry, QString const& path) const;
    // Whether the store's copy keeps another modification time than the
    // source's (a source without one differs in nothing).
    static bool sourceTimeDiffers(ActiveHandle& handle, DirEntry const& entry);
    // Whether the entry is a volume's record that names the volume alone,
    // without its root's owner and times (as older senders send it): then
    // there is nothing of the root to bring.
    static bool bareVolume(DirEntry const& entry) { return entry.muiType == 7 && entry.moLink.muiWriteTime == 0; }
    // The common start of the four entry operations; false when it settled
    // the entry.
    bool prelude(DirEntry& entry, QString const& path);
    // The stream description of the entry of that name; null when none.
    StreamDetails const* description(DirEntry const& entry, QString const& name) const;

    bool rangeChecksum(Checksum const& range);
    void rangeCheck(UpdateRequest& request, bool& allMatch, StreamDetails const& stream, ChecksumList const& range,
                    std::uint32_t time);
    void compareStream(UpdateRequest& request, bool& allMatch, StreamDetails const& stream, std::uint32_t time);
    void requestWholeStream(UpdateRequest& request, bool& allMatch, StreamDetails const& stream,
                            std::uint32_t time);
    bool validateStream(StreamDetails const& stream);
    void truncateCurrent(std::uint64_t size, std::uint32_t time);
    void zeroCurrent(std::uint64_t from, std::uint64_t to, std::uint32_t time, char const* failure);
    void handDigest(Checksum const& whole);
    bool deleteTree(QStringList& components);
    // A symbolic link's "Reparse" stream: the sender sends it in its backup
    // form (u32 tag, u16 length, u16 zero, the target), the store keeps the
    // target alone. The backup form is gathered while it is written and
    // stored at the next header or close; a comparison rebuilds it from what
    // the store holds.
    void flushReparse();
    QByteArray currentReparseBackupForm();
    bool compareReparse(UpdateRequest& request, StreamDetails const& stream, std::uint32_t time);

    Sink* mpoSink;
    QChar mcSeparator;
    Qt::CaseSensitivity meCase;
    QStringList mtComponents;
    std::shared_ptr<ActiveHandle> mpoHandle;
    std::shared_ptr<FileNode> mpoValidationNode;
    StreamHeader moHeader;
    std::uint32_t muiWriteTime;
    std::shared_ptr<ActiveStream> mpoStream;
    std::shared_ptr<StreamHandle> mpoValidationStream;
    bool mbDataWritten;
    std::uint32_t muiValidationInstance;
    QString msSourcePath;
    QString msStorePath;
    Quarn::PagedList::CompareFunction mtScanOrder;
    Quarn::Buffer moReadBuffer;
    QSet<QString> mtInFlux;
    NodeInfo::StreamListEntry moLocalStream;
    unsigned muiResyncStart;
    QSet<QString> mtDirty;
    QStringList mtValidationMessages;
    std::uint32_t muiLinkId;
    std::uint64_t mulHintFileId;
    std::shared_ptr<DirKey> mpoHintKey;
    // The last scan handed out (the receiver drops it when it leaves the
    // directory) and the components of the directory it lists.
    boost::weak_ptr<Dirscan> mpoScan;
    QStringList mtScannedComponents;
    QString msOpenPath;
    bool mbHolesPending;
    bool mbDedupAllowed;
    QList<NodeInfo::StreamListEntry> mtLocalStreams;
    std::uint64_t mulPosition;
    bool mbReparseWrite;
    QByteArray mqReparse;
};

#endif
