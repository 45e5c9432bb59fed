#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_FILEIOCLOUD_FILEIOCLOUD_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_FILEIOCLOUD_FILEIOCLOUD_H

#include "replication/resync/fileio.h"

#include "replication/common/repmetadata.h"

#include <QString>

#include <memory>

class Session;

// The file I/O whose files live in cloud storage, reached through a
// logged-in Session: a file is a folder (its base path) holding "metadata",
// a "<stream>_hdr" object per stream, a "<stream>_data" object per stream
// with data, and "db_entries". Only whole files are written and read; the
// operations that have no meaning for the cloud are stubs.
//
// Modes: 0 idle, 1 reading (openFileRead to closeFileRead), 2 receiving
// (openFileWrite to closeFileWrite). Data mode is on only while a stream's
// data upload is open, between a stream header with data and the next
// header, metadata, catalogue entries or close; metadata is never written
// while it is on. A failed data upload drops the object back to idle. Write
// failures and openFileRead failures throw FileIOError. Paths use "/". One
// thread uses an object; without a session it is a placeholder that must
// never be asked for a cloud operation.
class FileIOCloud : public FileIO {
public:
    enum ModeE : unsigned { eModeIdle = 0, eModeReading = 1, eModeReceiving = 2 };

    FileIOCloud();
    explicit FileIOCloud(std::shared_ptr<Session> session);
    ~FileIOCloud() override;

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
    void processDirEntry(UpdateRequest& request, DirEntry& entry, QString const& path, bool keepExisting,
                         bool syncToLatest) override;
    void processDirDataEntry(DirEntry& entry, QString const& path) override;
    void validateDirEntry(DirEntry& entry, QString const& path, bool keepExisting) override;
    void validateDirDataEntry(DirEntry& entry, QString const& path, bool flag) override;
    QStringList validationDetails() override;
    bool isReparsePoint(DirEntry const& entry) override;
    bool isPlaceHolder(Dirscan& scan) override;
    QString displayTargetPath(QString const& path) override;
    QString rootName() override;
    void setFileChecksum(ChecksumList const& checksum) override;
    unsigned objectType(unsigned attributes) override;
    bool linkInformation(LinkInfo& info, QString const& directory, QString const& name) override;
    void matchTargetEntry(void const* entry) override;
    ResyncTreePtr partialPathList(QStringList const& paths) override;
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
    // Opens the file at relativePath for reading with its metadata; the
    // volume index and record type have no meaning here.
    bool openFileRead(unsigned volumeIndex, QString const& relativePath, unsigned recordType) override;
    bool filterFile(bool& save, QList<unsigned>& ruleIds, FilterRules const& rules,
                    QHash<unsigned, bool> const& ruleSet, QString const& directory, QString const& name) override;
    bool selectVolumes(SearchTree* tree) override;
    quint64 rootRecord(quint64& recordCounter, Quarn::PagedList& directoryList, quint64& entryCounter,
                       Quarn::PagedList& fileList, bool liveOnlyAsExclude) override;
    bool isSameFile(ResyncRecord const& record) override;
    bool wantsSnapshot(bool batchMode) override;
    bool isUnder(QString const& path, QString const& base) override;

    // Uploads the file's metadata as "metadata".
    virtual void writeMetadata(RepMetadata const& metadata);
    // Uploads the version's catalogue records as "db_entries".
    virtual bool writeDbEntries(Quarn::XmlList const& entries);
    // Downloads and decodes "metadata" of the open file; false when it is
    // missing, empty or does not decode.
    virtual bool readMetadata();
    virtual bool openFileRead(QString const& path, bool withMetadata);

    unsigned mode() const { return muiMode; }
    bool dataMode() const { return mbDataMode; }
    QString const& basePath() const { return msBasePath; }
    RepMetadata const& metadata() const { return moMetadata; }
    // msTargetPath, a separator, path with every "/" and "\" as the
    // separator, and a final separator; empty (and logged) without a target.
    QString normalizedTargetPath(QString const& path);

    static QString const SEPARATOR;

private:
    void setMode(unsigned mode) { muiMode = mode; }
    Session& session();

    QString msTargetPath;
    QString msSourcePath;
    std::shared_ptr<Session> mpoSession;
    QString msBasePath;
    QString msHeaderObject;
    QString msDataObject;
    bool mbDataMode = false;
    RepMetadata moMetadata;
    unsigned muiMode = eModeIdle;
};

#endif
