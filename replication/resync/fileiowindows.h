#ifndef REPLICATION_RESYNC_FILEIOWINDOWS_H
#define REPLICATION_RESYNC_FILEIOWINDOWS_H

#include "replication/resync/fileio.h"

#include "platform/backupstreams.h"
#include "platform/filesystemidentity.h"

#include "baselibrary/handle.h"

#include "shadowcopylibrary/shadowcopy.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

// The file I/O of the machine's own protected volumes: the sender scans and
// reads its source through it (inside a snapshot where the volume has a
// snapshot backend, live through the mount point otherwise), the receiver
// judges, creates, writes, links and deletes on its destination.
//
// Paths are "/" paths compared case-sensitively; a source path lies under
// the source root, and its destination is the target root joined with the
// part below the source root. Every destination operation reaches that path
// beneath the target root with plain names only and no symbolic link
// followed on the way, so a link planted in a destination's directory chain
// fails the operation (FileIOError) instead of leading it elsewhere. A
// target root given as an open directory (setTargetRoot) is the one every
// destination operation starts from; one given by path only is opened
// again for each. With a writer identity, every call that reaches or
// changes the destination is made as that user (a FileIOError where the
// identity cannot be taken), and what is written gets that user's owner.
//
// A file is read and written as backup streams (Data, sparse blocks, Ea,
// Security, Reparse). A file being written goes to a temporary name in its
// directory and replaces its name only at closeFileWrite, so a session that
// ends early leaves the destination's copy as it was.
//
// One file is open for reading or writing at a time. Owned by one session
// and used on its thread only.
class FileIOWindows : public FileIO {
public:
    // A chosen volume: the entry the scan sees and where it is read from.
    struct VolumeS {
        VolumeEntry moEntry;
        QString msLetter;
        QString msMountPoint;
        bool mbSnapshot = false;
    };

    FileIOWindows();
    ~FileIOWindows() override;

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
    void createDirectory(QString const& path, unsigned attributes, unsigned creationTime, unsigned writeTime) override;
    bool createPath(QString const& path) override;
    void openFileWrite(QString const& path, DirEntry const& entry, bool exists) override;
    bool openFileWrite(QString const& path, unsigned attributes, bool exists, unsigned creationTime,
                       unsigned writeTime) override;
    void closeFileWrite() override;
    void abandonFileWrite() override;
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
    bool mungeSecurity() override { return true; }
    void setMungeSecurity(bool munge) override;
    bool doSnapshot(QString const& logTag, Quarn::MsgCondition* condition) override;
    void releaseSnapshot(Quarn::MsgCondition* condition) override;
    bool exists(QString const& path) override;
    bool targetExists(QString const& path) override;
    bool isRecordedPath(QString const& path) override;
    void recordPath(QString const& path) override;
    QString withSeparator(QString const& path, bool separator) override;
    void setRuleSet(unsigned) override {}
    void setSourcePath(QString const& path) override;
    void setTargetPath(QString const& path) override;
    bool setTargetRoot(boost::shared_ptr<Quarn::Handle> const& root) override;
    void setWriterIdentity(unsigned uid, unsigned gid, QList<unsigned> const& groups) override;
    bool isTargetPath(QString const& path) override;
    Qt::CaseSensitivity caseSensitivity() override { return Qt::CaseSensitive; }
    void processDirEntry(UpdateRequest& request, DirEntry& entry, QString const& path, bool keepExisting,
                         bool syncToLatest) override;
    void processDirDataEntry(DirEntry& entry, QString const& path) override;
    void validateDirEntry(DirEntry& entry, QString const& path, bool keepExisting) override;
    void validateDirDataEntry(DirEntry& entry, QString const& path, bool flag) override;
    QStringList validationDetails() override { return mtDifferences; }
    bool isReparsePoint(DirEntry const&) override { return false; }
    bool isPlaceHolder(Dirscan&) override { return false; }
    QString displayTargetPath(QString const& path) override;
    QString rootName() override { return QStringLiteral("/"); }
    void setFileChecksum(ChecksumList const&) override {}
    bool linkInformation(LinkInfo& info, QString const& directory, QString const& name) override;
    void matchTargetEntry(void const*) override {}
    ResyncTreePtr partialPathList(QStringList const& paths) override;
    bool createSnapshotSet(QString const& logTag, Quarn::MsgCondition* condition) override;
    bool finishSnapshot(QString const&, Quarn::MsgCondition*) override { return true; }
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
    QString lowerCase(QString const& name) override { return name; }
    unsigned ruleMatchMode() override { return 3; }
    bool openFileRead(unsigned volumeIndex, QString const& relativePath, unsigned recordType) override;
    bool filterFile(bool& save, QList<unsigned>& ruleIds, FilterRules const& rules,
                    QHash<unsigned, bool> const& ruleSet, QString const& directory, QString const& name) override;
    bool selectVolumes(SearchTree* tree) override;
    quint64 rootRecord(quint64& recordCounter, Quarn::PagedList& directoryList, quint64& entryCounter,
                       Quarn::PagedList& fileList, bool liveOnlyAsExclude) override;
    bool isSameFile(ResyncRecord const& record) override;
    bool wantsSnapshot(bool batchMode) override;
    // The sender scans by the rule set's filter rules.
    unsigned scanKind() override { return 1; }
    bool isUnder(QString const& path, QString const& base) override;
    bool linkIdentity(LinkInfo& info, QString const& path, Dirscan& scan) override;

    // The destination of a source path, as shown; empty when it would leave
    // the target root.
    QString mapTargetPath(QString const& path);
    // Where a volume-relative source path is read from.
    QString mapSourcePath(QString const& path);
    // The volumes of a volume table file other than the installation's
    // (tests).
    void setVolumeTablePath(QString const& path) { msVolumeTablePath = path; }
    QList<VolumeS> const& volumes() const { return mtVolumes; }

    // Clears the inheritance bits (auto-inherited, protected) of a
    // descriptor's control word where the bytes just read hold it: data
    // holds n bytes of the security stream from stream position position,
    // and descriptor is the whole stream, which must read as a valid
    // descriptor. Nothing else is touched.
    static void mungeDescriptor(char* data, unsigned n, quint64 position, QByteArray const& descriptor);
    // The descriptor of a file's owner, group, mode and access ACL value.
    static QByteArray fileDescriptor(Quarn::Platform::FileStatusS const& status, QByteArray const& accessAcl);

private:
    struct TargetS {
        QString msRoot;
        QString msRelative;
    };
    // What stands at a source entry's destination.
    enum KindE { eKindMissing, eKindDirectoryInWay, eKindFileInWay, eKindAgrees };

    struct OpenedFileS {
        QString msPath;
        bool mbExcluded = false;
    };

    // The user a receiver writes for.
    struct WriterIdentityS {
        bool mbSet = false;
        unsigned muiUid = 0;
        unsigned muiGid = 0;
        QList<unsigned> mtGroups;
    };

    // The root and relative path of a source path's destination; throws
    // FileIOError when the path leaves the target root.
    TargetS target(QString const& path);
    // The writer's identity for the calling thread while the result lives;
    // none without a writer. Throws FileIOError when it cannot be taken.
    std::unique_ptr<Quarn::Platform::FileSystemIdentity> asWriter() const;
    // The relative path of a target opened beneath its root (the open
    // directory, or else the path).
    int openBelowRoot(TargetS const& target, QString const& relative, int flags, unsigned& error);
    int openParentBelowRoot(TargetS const& target, QString const& relative, QByteArray& name, unsigned& error);
    int openTargetParent(TargetS const& target, QByteArray& name, bool createParents);
    int openTarget(TargetS const& target, int flags);
    bool makeDirectories(TargetS const& target, bool last);
    bool openTargetRead(QString const& path, bool& found);
    // Opens the destination for comparison (left open unless missing).
    KindE openDestination(DirEntry const& entry, QString const& path);
    void compareStreams(DirEntry& entry, bool validate);
    void compareStream(FileStateE& state, QString const& name, quint64 size, QByteArray const& digest);
    void compareOverrideSecurity(FileStateE& state);
    void lastWriteCheck(DirEntry& entry);
    bool deleteTree(int parent, QByteArray const& name, unsigned& error);
    void applyLastWrite(DirEntry const& entry, QString const& path);
    QString ownerName(unsigned uid) const;
    bool readInto(Quarn::Extent& extent, bool munge);
    void loadVolumes(QList<VolumeS>& candidates);
    VolumeS const* currentVolume() const;
    void sendSnapshotResults(QString const& tag);
    void addDifference(QString const& name, char const* tail);

    QString msSourcePath;
    QString msTargetPath;
    QString msVolumeTablePath;
    QList<VolumeS> mtVolumes;
    qsizetype miCurrentVolume;
    Quarn::ShadowCopy moShadowCopy;
    bool mbSnapshotTaken;
    QHash<QString, QString> mtSnapshotRoots;
    Quarn::Platform::BackupStreamReader moReader;
    bool mbReading;
    StreamHeader mtHeader;
    quint64 muiReadPosition;
    QByteArray mqReadSecurity;
    Quarn::Platform::BackupStreamWriter moWriter;
    bool mbWriting;
    bool mbWriteDirectory;
    bool mbDropStream;
    StreamHeader mtWriteHeader;
    quint64 muiWritePosition;
    unsigned muiWriteTime;
    bool mbKeepOwnership;
    Quarn::Platform::OwnershipS moKeptOwnership;
    QString msOpenPath;
    QByteArray mqSecurityOverride;
    QByteArray mqSecurityOverrideDigest;
    bool mbMungeSecurity;
    QSet<QString> mtRecordedPaths;
    bool mbRecordDifferences;
    QStringList mtDifferences;
    Quarn::Platform::FileStatusS moInformation;
    bool mbInformationValid;
    QString msOwnerSid;
    QHash<unsigned, OpenedFileS> mtOpenedFiles;
    boost::shared_ptr<Quarn::Handle> mpoTargetRoot;
    WriterIdentityS moWriterIdentity;
};

#endif
