#ifndef REPLICATION_RESYNC_FILEIO_H
#define REPLICATION_RESYNC_FILEIO_H

#include "replication/resync/resyncrecord.h"

#include "replication/common/resynctree.h"

#include "baselibrary/nottobackup.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <exception>

class Dirscan;
class FilterRules;
class LogEntry;
class SearchTree;
class UpdateRequest;

namespace Quarn {
class Extent;
class Handle;
class MsgCondition;
class PagedList;
class Sha1;
class Trace;
} // namespace Quarn

// The receiver's judgement of one destination entry.
enum FileStateE { eCheck = 0, eNotFound = 1, eFound = 2, eChanged = 3, eBlocked = 4 };

// The per-entry decision: proposed by the sender, settled by the receiver and
// its file I/O, and sent back as the action of an update request.
enum ResyncDecisionE {
    eResyncIgnore = 0,
    eResyncChecksum = 1,
    eResyncSendAll = 2,
    eResyncSendAllAndChecksum = 3,
    eResyncUnavailable = 4,
    eResyncInFlux = 5,
    eResyncLinked = 6,
    eResyncLink = 7
};

// "Check", "eNotFound", ... by value; other values print as their number.
Quarn::Trace& operator<<(Quarn::Trace& trace, FileStateE state);
// The enumerator name of a decision; nothing for a value outside 0-7.
QString resyncDecisionName(unsigned decision);

// The identity of a file with its link details. Two identities are the same
// file when volume serial and file index agree; the hash takes those two
// alone, so the other fields never split one file into two.
struct LinkInfo {
    quint64 muiVolumeSerial = 0;
    quint64 muiFileIndex = 0;
    quint64 muiDataSize = 0;
    unsigned muiLinkCount = 0;
    unsigned muiCreationTime = 0;
    unsigned muiWriteTime = 0;

    bool operator==(LinkInfo const& other) const
    {
        return muiVolumeSerial == other.muiVolumeSerial && muiFileIndex == other.muiFileIndex;
    }
};

size_t qHash(LinkInfo const& info, size_t seed = 0);

// One source entry as the receiver decodes it from the record stream and as
// the file I/O operations take it.
struct DirEntry {
    unsigned muiType = 0;
    FileStateE meState = eNotFound;
    unsigned muiDecision = eResyncIgnore;
    unsigned muiObjectType = 0;
    quint64 muiParentId = 0;
    quint64 muiId = 0;
    LinkInfo moLink;
    unsigned muiReserved = 0;
    unsigned muiAttributes = 0;
    QList<unsigned> mtRules;
    QString msPath;
    QString msOwner;
    QString msGroup;
    QList<StreamDetails> mtStreams;
    bool mbUnavailable = false;
    bool mbInFlux = false;
};

// One volume of a source: its root, the root's components, serial number,
// record number in the scan and root inside the snapshot set.
struct VolumeEntry {
    QString msRoot;
    QStringList mtParts;
    quint64 muiSerialNumber = 0;
    quint64 muiRecordNumber = 0;
    QString msSnapshotRoot;
};

// A failed file operation; it fails the one file, not the session.
class FileIOError : public std::exception {
public:
    explicit FileIOError(QString const& message);
    QString const& message() const { return msMessage; }
    char const* what() const noexcept override { return moText.constData(); }

private:
    QString msMessage;
    QByteArray moText;
};

// The end of a session: a broken record stream, a lost channel, an
// inconsistent request list. Caught only at the top of a session.
class ResyncAbort : public std::exception {
public:
    explicit ResyncAbort(QString const& message);
    QString const& message() const { return msMessage; }
    char const* what() const noexcept override { return moText.constData(); }

private:
    QString msMessage;
    QByteArray moText;
};

using DirscanPtr = boost::shared_ptr<Dirscan>;

// The file access of both ends of a resynchronisation (and of restore and
// validation): the sender scans and reads its source through it, the
// receiver judges, creates, writes, links and deletes on its destination.
// Implementations give the platform's side; this base keeps the shared state
// (statistics, the spool record buffer, the never-protect list, snapshot
// bounds, role, the partial-path tree) and the few operations that need no
// platform. Owned by one session object and used on that session's thread
// only. Source paths lie under the root given to setSourcePath, target paths
// under the one given to setTargetPath.
class FileIO {
public:
    enum RoleE { eRoleSender = 1, eRoleReceiver = 2 };

    FileIO();
    virtual ~FileIO();

    virtual bool deleteDirectory(QString const& path, Dirscan& scan) = 0;
    virtual void deleteFile(QString const& path) = 0;
    // A named entry of a source directory; a whole source directory listed
    // with its record number; a target directory.
    virtual DirscanPtr dirscan(quint64 id, QString const& path, QString const& name) = 0;
    virtual DirscanPtr dirscan(quint64 id, QString const& path) = 0;
    virtual DirscanPtr dirscan(QString const& path) = 0;
    virtual QString appendName(QString const& directory, QString const& name, bool directoryName = false) = 0;
    virtual int pathCompare(QString const& first, QString const& second) = 0;
    virtual int nameCompare(QString const& first, QString const& second) = 0;
    virtual int streamCompare(QString const& first, QString const& second) = 0;
    virtual void createDirectory(QString const& path, DirEntry const& entry) = 0;
    virtual void createDirectory(QString const& path, unsigned attributes, unsigned creationTime,
                                 unsigned writeTime) = 0;
    virtual bool createPath(QString const& path) = 0;
    virtual void openFileWrite(QString const& path, DirEntry const& entry, bool exists) = 0;
    virtual bool openFileWrite(QString const& path, unsigned attributes, bool exists, unsigned creationTime,
                               unsigned writeTime) = 0;
    virtual void closeFileWrite() = 0;
    // Drops a file still open for writing when its session ends early: the
    // destination keeps what it had. Nothing to do where a write is not
    // staged aside.
    virtual void abandonFileWrite() {}
    virtual void closeFileRead() = 0;
    virtual bool link(QString const& existingPath, QString const& newPath, QList<unsigned> const& ruleIds) = 0;
    virtual bool isDirectory(QString const& path) = 0;
    virtual bool isDirectory() = 0;
    virtual bool readStreamHeader(StreamHeader& header) = 0;
    virtual void writeStreamHeader(StreamHeader const& header) = 0;
    // Reads into the extent's free space: with security munging as switched;
    // zeroing the status word and feeding the digest when checksum is set
    // (true when the extent was filled); and never munging.
    virtual void readFile(Quarn::Extent& extent) = 0;
    virtual bool readFile(Quarn::Extent& extent, unsigned& status, Quarn::Sha1& digest, bool checksum) = 0;
    virtual void readFileRaw(Quarn::Extent& extent) = 0;
    virtual bool seekFileRead(quint64 offset) = 0;
    virtual void seekFileWrite(quint64 offset) = 0;
    virtual unsigned writeFile(Quarn::Extent& extent) = 0;
    virtual void setSecurityOverride(Quarn::XmlList const& security) = 0;
    virtual bool mungeSecurity() = 0;
    virtual void setMungeSecurity(bool munge) = 0;
    virtual bool doSnapshot(QString const& logTag, Quarn::MsgCondition* condition) = 0;
    virtual void releaseSnapshot(Quarn::MsgCondition* condition) = 0;
    virtual bool exists(QString const& path) = 0;
    virtual bool targetExists(QString const& path) = 0;
    virtual bool isRecordedPath(QString const& path) = 0;
    virtual void recordPath(QString const& path) = 0;
    virtual QString withSeparator(QString const& path, bool separator) = 0;
    virtual void setRuleSet(unsigned ruleSet) = 0;
    virtual void setSourcePath(QString const& path) = 0;
    virtual void setTargetPath(QString const& path) = 0;
    // The target root as a directory its caller opened once and judged:
    // every destination name is then reached beneath it, whatever the target
    // path names by the time (the path stays for the names shown). False
    // from a layer that writes no local files.
    virtual bool setTargetRoot(boost::shared_ptr<Quarn::Handle> const& root)
    {
        (void)root;
        return false;
    }
    // The user a receiver writes for: every call on the destination is made
    // with that user's file-system identity (uid, gid, groups), so that the
    // kernel judges it as that user's own, and what is written becomes that
    // user's (its group one of the user's). A layer that writes no local
    // files ignores it.
    virtual void setWriterIdentity(unsigned uid, unsigned gid, QList<unsigned> const& groups)
    {
        (void)uid;
        (void)gid;
        (void)groups;
    }
    virtual bool isTargetPath(QString const& path) = 0;
    virtual Qt::CaseSensitivity caseSensitivity() = 0;
    virtual void processDirEntry(UpdateRequest& request, DirEntry& entry, QString const& path, bool keepExisting,
                                 bool syncToLatest) = 0;
    virtual void processDirDataEntry(DirEntry& entry, QString const& path) = 0;
    virtual void validateDirEntry(DirEntry& entry, QString const& path, bool keepExisting) = 0;
    virtual void validateDirDataEntry(DirEntry& entry, QString const& path, bool flag) = 0;
    virtual QStringList validationDetails() = 0;
    virtual bool isReparsePoint(DirEntry const& entry) = 0;
    virtual bool isPlaceHolder(Dirscan& scan) = 0;
    virtual QString displayTargetPath(QString const& path) = 0;
    virtual QString rootName() = 0;
    virtual void setFileChecksum(ChecksumList const& checksum) = 0;
    // 2 (directory) when the attributes have 0x10, else 1 (file).
    virtual unsigned objectType(unsigned attributes);
    virtual bool linkInformation(LinkInfo& info, QString const& directory, QString const& name) = 0;
    // The spooled entry of the destination scan that matched the source entry.
    virtual void matchTargetEntry(void const* entry) = 0;
    virtual ResyncTreePtr partialPathList(QStringList const& paths) = 0;
    virtual bool createSnapshotSet(QString const& logTag, Quarn::MsgCondition* condition) = 0;
    virtual bool finishSnapshot(QString const& name, Quarn::MsgCondition* condition) = 0;
    virtual void writerNotToSnapshot(Quarn::XmlList const& list) = 0;
    virtual unsigned filterLogRecord(LogEntry& entry, QSet<QString>& changed, QSet<QString>& renamed) = 0;
    virtual ResyncRecord& volumeRecord(quint64 rootId, quint64 volumeId, unsigned index) = 0;
    virtual ResyncRecord& directoryRecord(quint64 number, QString const& path, Dirscan& parent,
                                          QList<unsigned> const& ruleIds) = 0;
    // Null when the file cannot be described.
    virtual ResyncRecord* fileRecord(quint64 number, Dirscan& parent, QList<unsigned> const& ruleIds) = 0;
    virtual bool firstVolume() = 0;
    virtual bool nextVolume() = 0;
    virtual quint64 volumeNumber() = 0;
    virtual unsigned volumeIndex() = 0;
    virtual VolumeEntry volumeEntry(quint64& serialNumber) = 0;
    virtual QString volumeRootPath(unsigned index, QString const& name) = 0;
    virtual QStringList volumePath(QString const& path) = 0;
    virtual QString joinPath(QString const& relativePath) = 0;
    virtual QString normalisePath(QString const& path) = 0;
    virtual QStringList splitPath(QString const& path) = 0;
    virtual QString lowerCase(QString const& name) = 0;
    virtual unsigned ruleMatchMode() = 0;
    virtual bool openFileRead(unsigned volumeIndex, QString const& relativePath, unsigned recordType) = 0;
    virtual bool filterFile(bool& save, QList<unsigned>& ruleIds, FilterRules const& rules,
                            QHash<unsigned, bool> const& ruleSet, QString const& directory, QString const& name) = 0;
    virtual bool selectVolumes(SearchTree* tree) = 0;
    virtual quint64 rootRecord(quint64& recordCounter, Quarn::PagedList& directoryList, quint64& entryCounter,
                               Quarn::PagedList& fileList, bool liveOnlyAsExclude) = 0;
    virtual bool isSameFile(ResyncRecord const& record) = 0;
    // Writes the new-directory records of one directory of a scan: kind 1
    // one record (type 4) into each list, kind 2 one (type 5) into the file
    // list, any other kind nothing. False when an append failed.
    virtual bool newDirectory(unsigned kind, Quarn::PagedList& directoryList, Quarn::PagedList& fileList,
                              quint64 parentId, quint64 directoryId, quint64 fileListId, QString const& name);
    virtual bool wantsSnapshot(bool batchMode) = 0;
    virtual bool isUnder(QString const& path, QString const& base) = 0;
    // The never-protect list's rating, with eLiveOnly reported as eExclude
    // while liveOnlyAsExclude is set.
    virtual Quarn::NotToBackup::OpType directoryOpType(QString const& path);
    virtual Quarn::NotToBackup::OpType fileOpType(QString const& directory, QString const& name);
    virtual Quarn::NotToBackup::OpType fileOpType(QString const& path);
    virtual void afterSession();
    // Which rules file drives the sender's scan (0: none of its own).
    virtual unsigned scanKind();
    // The open file's identity when it has two or more links.
    virtual bool linkIdentity(LinkInfo& info, QString const& path, Dirscan& scan);
    virtual bool sendChunks();
    virtual bool checksumSparse();

    void setLastResync(unsigned time) { muiLastResync = time; }
    unsigned lastResync() const { return muiLastResync; }
    // Whether the files written leave each whole block of zeros of their
    // data a hole: for a sender that sends a file's holes as zeros.
    void setZerosAsHoles(bool zerosAsHoles) { mbZerosAsHoles = zerosAsHoles; }
    bool zerosAsHoles() const { return mbZerosAsHoles; }
    void setRole(unsigned role) { muiRole = role; }
    unsigned role() const { return muiRole; }
    unsigned startSnapshotTime() const { return muiStartSnapshotTime; }
    void setStartSnapshotTime(unsigned time) { muiStartSnapshotTime = time; }
    quint64 startSnapshotSequence() const { return muiStartSnapshotSequence; }
    void setStartSnapshotSequence(quint64 sequence) { muiStartSnapshotSequence = sequence; }
    unsigned endSnapshotTime() const { return muiEndSnapshotTime; }
    void setEndSnapshotTime(unsigned time) { muiEndSnapshotTime = time; }
    quint64 endSnapshotSequence() const { return muiEndSnapshotSequence; }
    void setEndSnapshotSequence(quint64 sequence) { muiEndSnapshotSequence = sequence; }

    quint64 directoriesCreated() const { return muiDirectoriesCreated; }
    quint64 directoriesModified() const { return muiDirectoriesModified; }
    quint64 directoriesDeleted() const { return muiDirectoriesDeleted; }
    quint64 filesCreated() const { return muiFilesCreated; }
    quint64 filesModified() const { return muiFilesModified; }
    quint64 filesDeleted() const { return muiFilesDeleted; }
    quint64 directoriesDescribed() const { return muiDirectoriesDescribed; }
    quint64 filesDescribed() const { return muiFilesDescribed; }
    quint64 bytesDescribed() const { return muiBytesDescribed; }

    ResyncRecord& record() { return moRecord; }
    Quarn::NotToBackup& notToBackup() { return moNotToBackup; }
    Quarn::XmlList& details() { return moDetails; }
    void setOwnerNotToBackup(Quarn::NotToBackup* list) { mpoOwnerNotToBackup = list; }
    Quarn::NotToBackup* ownerNotToBackup() const { return mpoOwnerNotToBackup; }
    ResyncTreePtr const& partialPaths() const { return mpoPartialPaths; }
    bool liveOnlyAsExclude() const { return mbLiveOnlyAsExclude; }
    void setLiveOnlyAsExclude(bool value) { mbLiveOnlyAsExclude = value; }

    // A rating as this object reports it (see directoryOpType).
    Quarn::NotToBackup::OpType reported(Quarn::NotToBackup::OpType type) const;

protected:
    quint64 muiDirectoriesCreated;
    quint64 muiDirectoriesModified;
    quint64 muiDirectoriesDeleted;
    quint64 muiFilesCreated;
    quint64 muiFilesModified;
    quint64 muiFilesDeleted;
    quint64 muiDirectoriesDescribed;
    quint64 muiFilesDescribed;
    quint64 muiBytesDescribed;
    ResyncRecord moRecord;
    Quarn::NotToBackup moNotToBackup;
    unsigned muiLastResync;
    unsigned muiRole;
    bool mbZerosAsHoles = false;
    unsigned muiStartSnapshotTime;
    quint64 muiStartSnapshotSequence;
    unsigned muiEndSnapshotTime;
    quint64 muiEndSnapshotSequence;
    Quarn::XmlList moDetails;
    Quarn::NotToBackup* mpoOwnerNotToBackup;
    ResyncTreePtr mpoPartialPaths;
    bool mbLiveOnlyAsExclude;

private:
    FileIO(FileIO const&) = delete;
    FileIO& operator=(FileIO const&) = delete;
};

using FileIOPtr = boost::shared_ptr<FileIO>;

#endif
