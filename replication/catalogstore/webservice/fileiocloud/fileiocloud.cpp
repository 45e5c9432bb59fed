/*
 * Maps the file I/O interface onto objects uploaded and downloaded through a Session, whose calls
 * report success as 0. A write starts with openFileWrite, which fixes the base path;
 * writeStreamHeader and writeFile then send the streams, writeMetadata and writeDbEntries add the
 * descriptions, and closeFileWrite collects the last reply. The mode and the data flag are shared
 * by these methods and decide which call is accepted next. Reading opens a base path and can load
 * its metadata, while the stream read calls are stubs. Write-side paths are placed under the
 * target path, but exists, isDirectory and openFileRead take complete paths.
 */
#include "replication/catalogstore/webservice/fileiocloud/fileiocloud.h"

#include "replication/catalogstore/webservice/session.h"

#include "replication/common/resynctree.h"
#include "replication/resync/dirscan.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/log.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/trace.h"

#define CLOUDIO_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

QString const FileIOCloud::SEPARATOR = QStringLiteral("/");

namespace {

QString const METADATA_OBJECT = QStringLiteral("metadata");
QString const DB_ENTRIES_OBJECT = QStringLiteral("db_entries");
QString const LOG_TAG = QStringLiteral("Cloud Storage");

// The list is a function-local static, built on first use and kept until the program ends, so the
// returned reference stays valid for callers.
QStringList const& emptyStringList()
{
    static QStringList const list;
    return list;
}

QString const& emptyString()
{
    static QString const text;
    return text;
}

// Stands in for the records a cloud file I/O never describes.
ResyncRecord& unusedRecord()
{
    // The same record is handed to every caller, so a change made through one returned reference
    // is visible through the next.
    static ResyncRecord record;
    return record;
}

} // namespace

FileIOCloud::FileIOCloud() = default;

FileIOCloud::FileIOCloud(std::shared_ptr<Session> session) : mpoSession(std::move(session)) {}

FileIOCloud::~FileIOCloud() = default;

// Every cloud operation goes through here, so without a session even methods that return bool,
// such as exists(), throw FileIOError instead of answering false.
Session& FileIOCloud::session()
{
    if (!mpoSession)
        throw FileIOError(QStringLiteral("No cloud session"));
    return *mpoSession;
}

// With target "/root/" and path "a\b/" the result is "/root/a/b/". An empty path gives the target
// itself with a final separator.
QString FileIOCloud::normalizedTargetPath(QString const& path)
{
    if (msTargetPath.isEmpty()) {
        CLOUDIO_TRACE(TraceAlways, << "Assertion failed:" << "!msTargetPath.isEmpty()");
        // The log entry is written only when the context offers a log; the empty return value
        // tells the caller in either case, and openFileWrite turns it into an exception.
        if (Quarn::Log* const log = Quarn::Context::logging()) {
            log->initialiseMessage(LOG_TAG, eLogLevelFailure, Quarn::Log::Attributes())
                << QStringLiteral("Invalid target path in cloud transfer, file: %1s") << path;
            log->sendMessage();
        }
        return QString();
    }
    QString converted = path;
    // Backslashes are converted before the leading separators are stripped, so a path starting
    // with "\" loses it as well. In the other order "\a" under "/root" would become "/root//a/".
    converted.replace(QLatin1Char('\\'), SEPARATOR.at(0));
    QString result = msTargetPath;
    if (!result.endsWith(SEPARATOR))
        result += SEPARATOR;
    // One separator between the target and the path.
    while (converted.startsWith(SEPARATOR))
        converted.remove(0, 1);
    result += converted;
    // A path that came with its own final separator, or an empty one after a target that ends in
    // "/", already has it here and must not get a second.
    if (!result.endsWith(SEPARATOR))
        result += SEPARATOR;
    return result;
}

bool FileIOCloud::deleteDirectory(QString const& path, Dirscan&)
{
    return session().deleteDirectory(normalizedTargetPath(path)) == 0;
}

void FileIOCloud::deleteFile(QString const& path)
{
    session().deleteFile(normalizedTargetPath(path));
}

// The scan overloads return a null pointer, so a caller has to test the result before using it.
DirscanPtr FileIOCloud::dirscan(quint64, QString const&, QString const&) { return DirscanPtr(); }
DirscanPtr FileIOCloud::dirscan(quint64, QString const&) { return DirscanPtr(); }
DirscanPtr FileIOCloud::dirscan(QString const&) { return DirscanPtr(); }
QString FileIOCloud::appendName(QString const&, QString const&, bool) { return QString(); }
int FileIOCloud::pathCompare(QString const&, QString const&) { return 0; }
int FileIOCloud::nameCompare(QString const&, QString const&) { return 0; }
int FileIOCloud::streamCompare(QString const&, QString const&) { return 0; }

void FileIOCloud::createDirectory(QString const& path, DirEntry const&)
{
    CLOUDIO_TRACE(TraceVerbose, << "FileIOCloud::createDirectory" << "dir:" << path);
}

void FileIOCloud::createDirectory(QString const& path, unsigned, unsigned, unsigned)
{
    CLOUDIO_TRACE(TraceVerbose, << "FileIOCloud::createDirectory" << "dir:" << path);
}

bool FileIOCloud::createPath(QString const& path)
{
    CLOUDIO_TRACE(TraceVerbose, << "FileIOCloud::createPath" << "dir:" << path);
    return true;
}

void FileIOCloud::openFileWrite(QString const& path, DirEntry const&, bool)
{
    // Checked before anything is changed, so a second open leaves the file that is already open,
    // its base path and its mode untouched.
    if (muiMode != eModeIdle)
        throw FileIOError(QStringLiteral("Attempt to open file in wrong mode"));
    msBasePath = normalizedTargetPath(path);
    // The mode changes before the path is checked. An open that fails on an empty path therefore
    // leaves the object receiving, and closeFileWrite is needed before the next open.
    setMode(eModeReceiving);
    if (msBasePath.isEmpty())
        throw FileIOError(QStringLiteral("Invalid/empty path name"));
}

// Turns the FileIOError of the other overload into false. The state afterwards is whatever that
// overload left: unchanged after a wrong mode, receiving after an empty path.
bool FileIOCloud::openFileWrite(QString const& path, unsigned, bool exists, unsigned, unsigned)
{
    try {
        openFileWrite(path, DirEntry(), exists);
    } catch (FileIOError const& error) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to open file for write" << error.message());
        return false;
    }
    return true;
}

void FileIOCloud::closeFileWrite()
{
    bool failed = false;
    // The reply is collected only while a data upload is open; a file whose last stream was empty,
    // or whose write already failed, has none to wait for.
    if (mbDataMode && session().uploadReply() != 0) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to complete upload of" << msDataObject);
        failed = true;
    }
    // The state is reset before the failure is thrown, so the object is idle and can open another
    // file even when the last upload did not complete.
    msBasePath.clear();
    msDataObject.clear();
    mbDataMode = false;
    setMode(eModeIdle);
    if (failed)
        throw FileIOError(QStringLiteral("File upload failed"));
}

void FileIOCloud::closeFileRead()
{
    // The mode is remembered because the reset below overwrites it. A call in the wrong mode still
    // clears everything and ends idle, and only then throws.
    unsigned const previous = muiMode;
    msBasePath.clear();
    moMetadata.clear();
    msDataObject.clear();
    mbDataMode = false;
    setMode(eModeIdle);
    if (previous != eModeReading)
        throw FileIOError(QStringLiteral("Wrong mode in closeFileRead"));
}

bool FileIOCloud::link(QString const&, QString const&, QList<unsigned> const&) { return true; }

// The path is used as given, without the target in front. A failed query gives false, so the
// answer does not tell a missing directory from a request that did not succeed.
bool FileIOCloud::isDirectory(QString const& path)
{
    bool exists = false;
    bool isFile = false;
    quint64 size = 0;
    if (session().fileInfo(path, exists, isFile, size) != 0)
        return false;
    return exists && !isFile;
}

bool FileIOCloud::isDirectory() { return false; }
bool FileIOCloud::readStreamHeader(StreamHeader&) { return false; }

void FileIOCloud::writeStreamHeader(StreamHeader const& header)
{
    if (msBasePath.isEmpty())
        throw FileIOError(QStringLiteral("Empty base path name"));
    if (muiMode != eModeReceiving)
        throw FileIOError(QStringLiteral("writeStreamHeader received, not in receiver mode"));
    // The previous stream's upload has to be completed before the session is used for this header.
    // If its reply is an error, data mode ends but the mode stays receiving, so the caller still
    // has to close the file.
    if (mbDataMode) {
        if (session().uploadReply() != 0) {
            mbDataMode = false;
            CLOUDIO_TRACE(TraceAlways, << "Failed to complete upload of" << msDataObject);
            throw FileIOError(QStringLiteral("File upload failed"));
        }
        mbDataMode = false;
    }
    Quarn::PackBuffer packed;
    if (!header.pack(packed))
        throw FileIOError(QStringLiteral("Stream header upload failed"));
    // A stream with the logical name "Data" gives the objects "Data_hdr" and "Data_data", both
    // stored under the base path of the open file.
    msHeaderObject = header.msLogicalName + QStringLiteral("_hdr");
    msDataObject = header.msLogicalName + QStringLiteral("_data");
    if (session().upload(packed.extentWithoutSize(), msHeaderObject, msBasePath) != 0)
        throw FileIOError(QStringLiteral("Stream header upload failed"));
    // An empty stream has a header object and no data object. Data mode stays off, so a writeFile
    // call after it throws.
    if (header.muiSize == 0)
        return;
    // This overload takes a size instead of an extent: it announces the length and the bytes
    // follow through writeFile. The header above was sent complete in one call.
    if (session().upload(header.muiSize, msDataObject, msBasePath) != 0) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to send headers to cloud for file" << msBasePath << header.msLogicalName);
        throw FileIOError(QStringLiteral("File header upload failed"));
    }
    // Set only once the upload has been opened, so that writeFile and the code that collects the
    // reply never act on an upload that failed to start.
    mbDataMode = true;
}

void FileIOCloud::readFile(Quarn::Extent&) {}
bool FileIOCloud::readFile(Quarn::Extent&, unsigned&, Quarn::Sha1&, bool) { return false; }
void FileIOCloud::readFileRaw(Quarn::Extent&) {}
bool FileIOCloud::seekFileRead(quint64) { return false; }
void FileIOCloud::seekFileWrite(quint64) {}

unsigned FileIOCloud::writeFile(Quarn::Extent& extent)
{
    // Data mode is checked first, so a write on an idle object reports the missing data mode
    // rather than the wrong mode.
    if (!mbDataMode)
        throw FileIOError(QStringLiteral("writeFile received, not in data mode"));
    if (muiMode != eModeReceiving)
        throw FileIOError(QStringLiteral("WriteFile received, not in receiver mode"));
    if (session().writeFile(extent) != 0) {
        // Data mode is switched off together with the mode, so a later closeFileWrite does not ask
        // for the reply of the broken upload. The base path stays set until that close.
        mbDataMode = false;
        setMode(eModeIdle);
        throw FileIOError(QStringLiteral("Write file data failed"));
    }
    return extent.size();
}

void FileIOCloud::setSecurityOverride(Quarn::XmlList const&) {}
bool FileIOCloud::mungeSecurity() { return true; }
void FileIOCloud::setMungeSecurity(bool) {}
bool FileIOCloud::doSnapshot(QString const&, Quarn::MsgCondition*) { return false; }
void FileIOCloud::releaseSnapshot(Quarn::MsgCondition*) {}

bool FileIOCloud::exists(QString const& path)
{
    bool found = false;
    bool isFile = false;
    quint64 size = 0;
    // A failed query is reported as not existing, whatever the call stored in found. A caller that
    // must tell absence from an error cannot do so from this result.
    if (session().fileInfo(path, found, isFile, size) != 0)
        found = false;
    CLOUDIO_TRACE(TraceVerbose, << "FileIOCloud::exists" << "path:" << path << "exists:" << found << "is file:" << isFile
                                << "size:" << size);
    return found;
}

// Accepts a path relative to the target, such as "a\b", whereas exists() passes its argument to
// the session unchanged.
bool FileIOCloud::targetExists(QString const& path) { return exists(normalizedTargetPath(path)); }
bool FileIOCloud::isRecordedPath(QString const&) { return false; }
void FileIOCloud::recordPath(QString const&) {}

QString FileIOCloud::withSeparator(QString const& path, bool separator)
{
    QString result = path;
    // Strings shorter than two characters come back unchanged, which keeps the root "/" from being
    // cut to an empty path. For the same reason "a" does not gain a separator, while "/a" becomes
    // "/a/".
    if (result.size() < 2)
        return result;
    if (separator && !result.endsWith(SEPARATOR))
        result += SEPARATOR;
    else if (!separator && result.endsWith(SEPARATOR))
        result.chop(1);
    return result;
}

void FileIOCloud::setRuleSet(unsigned) {}

void FileIOCloud::setSourcePath(QString const& path)
{
    CLOUDIO_TRACE(TraceVerbose, << "source path:" << path);
    msSourcePath = path;
}

void FileIOCloud::setTargetPath(QString const& path)
{
    CLOUDIO_TRACE(TraceVerbose, << "target path:" << path);
    // Takes effect for paths built from now on; a file that is already open keeps the base path
    // computed when it was opened.
    msTargetPath = path;
}

bool FileIOCloud::isTargetPath(QString const&) { return true; }
Qt::CaseSensitivity FileIOCloud::caseSensitivity() { return Qt::CaseInsensitive; }
void FileIOCloud::processDirEntry(UpdateRequest&, DirEntry&, QString const&, bool, bool) {}
void FileIOCloud::processDirDataEntry(DirEntry&, QString const&) {}
void FileIOCloud::validateDirEntry(DirEntry&, QString const&, bool) {}
void FileIOCloud::validateDirDataEntry(DirEntry&, QString const&, bool) {}
QStringList FileIOCloud::validationDetails() { return emptyStringList(); }
bool FileIOCloud::isReparsePoint(DirEntry const&) { return true; }
bool FileIOCloud::isPlaceHolder(Dirscan&) { return true; }

QString FileIOCloud::displayTargetPath(QString const& path)
{
    CLOUDIO_TRACE(TraceVerbose, << "FileIOCloud::displayTargetPath" << "path:" << path);
    return normalizedTargetPath(path);
}

QString FileIOCloud::rootName() { return SEPARATOR; }
void FileIOCloud::setFileChecksum(ChecksumList const&) {}
unsigned FileIOCloud::objectType(unsigned) { return 0; }
bool FileIOCloud::linkInformation(LinkInfo&, QString const&, QString const&) { return false; }
void FileIOCloud::matchTargetEntry(void const*) {}

ResyncTreePtr FileIOCloud::partialPathList(QStringList const&)
{
    return ResyncTreePtr(new ResyncTree(QString(), SEPARATOR.at(0), Qt::CaseSensitive));
}

bool FileIOCloud::createSnapshotSet(QString const&, Quarn::MsgCondition*) { return true; }
bool FileIOCloud::finishSnapshot(QString const&, Quarn::MsgCondition*) { return true; }
void FileIOCloud::writerNotToSnapshot(Quarn::XmlList const&) {}
unsigned FileIOCloud::filterLogRecord(LogEntry&, QSet<QString>&, QSet<QString>&) { return 3; }
ResyncRecord& FileIOCloud::volumeRecord(quint64, quint64, unsigned) { return unusedRecord(); }
ResyncRecord& FileIOCloud::directoryRecord(quint64, QString const&, Dirscan&, QList<unsigned> const&)
{
    return unusedRecord();
}
ResyncRecord* FileIOCloud::fileRecord(quint64, Dirscan&, QList<unsigned> const&) { return nullptr; }
bool FileIOCloud::firstVolume() { return false; }
bool FileIOCloud::nextVolume() { return false; }
quint64 FileIOCloud::volumeNumber() { return 0; }
unsigned FileIOCloud::volumeIndex() { return 0; }
VolumeEntry FileIOCloud::volumeEntry(quint64&) { return VolumeEntry(); }
QString FileIOCloud::volumeRootPath(unsigned, QString const&) { return emptyString(); }
QStringList FileIOCloud::volumePath(QString const&) { return QStringList(); }
QString FileIOCloud::joinPath(QString const&) { return QString(); }
QString FileIOCloud::normalisePath(QString const&) { return QString(); }
QStringList FileIOCloud::splitPath(QString const&) { return QStringList(); }
QString FileIOCloud::lowerCase(QString const&) { return QString(); }
unsigned FileIOCloud::ruleMatchMode() { return 1; }

bool FileIOCloud::openFileRead(unsigned, QString const& relativePath, unsigned)
{
    // The overload called here returns true or throws, so this one does not return false either.
    return openFileRead(relativePath, true);
}

bool FileIOCloud::filterFile(bool&, QList<unsigned>&, FilterRules const&, QHash<unsigned, bool> const&, QString const&,
                             QString const&)
{
    return false;
}

bool FileIOCloud::selectVolumes(SearchTree*) { return false; }
quint64 FileIOCloud::rootRecord(quint64&, Quarn::PagedList&, quint64&, Quarn::PagedList&, bool) { return 0; }
bool FileIOCloud::isSameFile(ResyncRecord const&) { return false; }
bool FileIOCloud::wantsSnapshot(bool) { return false; }
bool FileIOCloud::isUnder(QString const&, QString const&) { return true; }

void FileIOCloud::writeMetadata(RepMetadata const& metadata)
{
    if (msBasePath.isEmpty()) {
        CLOUDIO_TRACE(TraceAlways, << "Assertion failed:" << "!msBasePath.isEmpty()");
        throw FileIOError(QStringLiteral("Empty base path name in metadata upload"));
    }
    if (muiMode != eModeReceiving)
        throw FileIOError(QStringLiteral("Writing metadata, not in receiver mode"));
    // Unlike writeStreamHeader and writeDbEntries, this method does not finish an open data upload
    // but refuses to run. After a last stream with data, the caller has to end data mode first,
    // for instance by calling writeDbEntries before it.
    if (mbDataMode) {
        CLOUDIO_TRACE(TraceAlways, << "Attempt to write metadata in file data mode");
        throw FileIOError(QStringLiteral("Writing metadata in file data mode"));
    }
    Quarn::PackBuffer packed;
    if (!metadata.serialize(packed)) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to serialize file metadata" << msBasePath);
        throw FileIOError(QStringLiteral("File metadata serialization failed"));
    }
    if (session().upload(packed.extentWithoutSize(), METADATA_OBJECT, msBasePath) != 0) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to upload metadata");
        throw FileIOError(QStringLiteral("metadata upload failed"));
    }
}

// Finishes an open stream upload itself, so it may follow the last writeFile directly. The result
// is true whenever it returns, since each failure is thrown.
bool FileIOCloud::writeDbEntries(Quarn::XmlList const& entries)
{
    if (msBasePath.isEmpty())
        throw FileIOError(QStringLiteral("Empty base path name in db entry upload"));
    if (muiMode != eModeReceiving)
        throw FileIOError(QStringLiteral("Writing db entries, not in receiver mode"));
    if (mbDataMode) {
        if (session().uploadReply() != 0) {
            // Cleared before the throw so that closeFileWrite does not collect the same reply
            // again.
            mbDataMode = false;
            CLOUDIO_TRACE(TraceAlways, << "Failed to complete upload of" << msDataObject);
            throw FileIOError(QStringLiteral("File upload failed"));
        }
    }
    mbDataMode = false;
    QByteArray const bytes = entries.toBinary();
    if (session().upload(Quarn::Extent(bytes), DB_ENTRIES_OBJECT, msBasePath) != 0) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to upload db entries");
        throw FileIOError(QStringLiteral("db entry upload failed"));
    }
    return true;
}

bool FileIOCloud::readMetadata()
{
    // Cleared before the download, so a request that fails does not leave the previous file's
    // metadata visible through metadata().
    moMetadata.clear();
    quint64 size = 0;
    std::shared_ptr<QByteArray> buffer;
    unsigned const result = session().download(size, buffer, METADATA_OBJECT, msBasePath);
    // The null test has to come before isEmpty(), because the buffer is dereferenced there and
    // again below.
    if (result != 0 || !buffer || buffer->isEmpty()) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to get file metadata" << "basename" << msBasePath);
        return false;
    }
    CLOUDIO_TRACE(TraceVerbose, << buffer->size() << "bytes of metadata");
    Quarn::UnpackBuffer unpack;
    unpack.reset(*buffer);
    if (!moMetadata.deserialize(unpack)) {
        CLOUDIO_TRACE(TraceAlways, << "Failed to get metadata object from returned buffer");
        return false;
    }
    return true;
}

bool FileIOCloud::openFileRead(QString const& path, bool withMetadata)
{
    if (muiMode != eModeIdle) {
        CLOUDIO_TRACE(TraceAlways, << "Attempt to open file in wrong mode,could be previous file was not closed");
        throw FileIOError(QStringLiteral("Attempt to open file in wrong mode"));
    }
    // The target path is not added here: the caller passes the complete path. A final "/" is
    // dropped, so "/a/b/" is opened as "/a/b".
    msBasePath = withSeparator(path, false);
    // Reading mode is set before the checks below, so an open that throws from here on must still
    // be followed by closeFileRead before the object can be used again.
    setMode(eModeReading);
    if (msBasePath.isEmpty())
        throw FileIOError(QStringLiteral("Invalid/empty base path name"));
    // Without metadata no request goes to the cloud, so opening a path that does not exist
    // succeeds and the absence shows up at the first download.
    if (!withMetadata)
        return true;
    if (!readMetadata())
        throw FileIOError(QStringLiteral("Failed to get file metadata ") + msBasePath);
    if (moMetadata.streams().isEmpty())
        throw FileIOError(QStringLiteral("Metadata object with no streams ") + msBasePath);
    moMetadata.firstStream();
    return true;
}
