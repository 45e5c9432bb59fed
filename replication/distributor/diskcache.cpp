/*
 * Manages the disk cache of one dispatcher: where it lies, how its files follow one another, and
 * how it is taken up again after a restart. The files bear rising numbers, and each one that has a
 * successor ends in a continuation record naming it. At start initCache reads the files in order
 * through inventoryFile, which enters their records in moList, and then reopens the last file for
 * appending; openNextCacheFile later extends the chain. If the files can't be taken up, they are
 * deleted, the error is kept in members and the writer starts with no files. The states, the file
 * counter and the shutdown flag are shared between threads under moMutex.
 */
#include "replication/distributor/diskcache.h"

#include "baselibrary/context.h"
#include "baselibrary/samplecollector.h"
#include "baselibrary/trace.h"
#include "platform/fileapi.h"

#include <QFile>
#include <QFileInfo>

#include <boost/make_shared.hpp>

#include <atomic>

#define CACHE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

// Atomic, so that dispatchers built on different threads still get different ids. The ids hold for
// this process only and play no part in the cache path.
std::atomic<int> nextDispatcherId{1};

QString const DISPATCHER_CACHE = QStringLiteral("/dispatcher-cache/");
QString const SCHEDULE_EXTENSION = QStringLiteral(".sch");

// One name inside a directory component: anything but letters, digits and
// "@._- " is written as %XX of its UTF-8 bytes, so that no name can add a
// level to the path or climb out of it.
QString escapeName(QString const& name)
{
    QByteArray const bytes = name.toUtf8();
    QString escaped;
    for (char c : bytes) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would turn negative and
        // not give two hex digits. The percent sign is escaped as well, so "A/B" becomes "A%2FB"
        // while a literal "A%2FB" becomes "A%252FB".
        unsigned char const u = static_cast<unsigned char>(c);
        bool const plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '@' ||
                           u == '.' || u == '_' || u == '-' || u == ' ';
        if (plain)
            escaped.append(QChar(u));
        else
            escaped.append(QStringLiteral("%%1").arg(u, 2, 16, QChar('0')).toUpper());
    }
    return escaped;
}

// A base name that reads as a hexadecimal number of at most 16 digits.
bool parseCacheNumber(QString const& base, std::uint64_t& number)
{
    // Sixteen digits fill the 64 bits exactly, so the shift below can't lose any. An empty base is
    // refused, as it would otherwise read as 0.
    if (base.isEmpty() || base.size() > 16)
        return false;
    number = 0;
    for (QChar c : base) {
        int const digit = c.isDigit()                                      ? c.unicode() - '0'
                          : (c.unicode() >= 'a' && c.unicode() <= 'f') ? c.unicode() - 'a' + 10
                          : (c.unicode() >= 'A' && c.unicode() <= 'F') ? c.unicode() - 'A' + 10
                                                                       : -1;
        if (digit < 0)
            return false;
        // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 16 + 15 = 31.
        number = (number << 4) | static_cast<std::uint64_t>(digit);
    }
    return true;
}

// The regular files of a directory in name order (links, folders and
// special files are left alone).
QFileInfoList regularFiles(QDir const& directory)
{
    QFileInfoList files;
    for (QFileInfo const& info :
         directory.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Name))
        if (info.isFile() && !info.isSymLink())
            files.append(info);
    return files;
}

} // namespace

// Only works out paths and limits; the directory is made later, by initCache. The second limit
// given to moList is three quarters of the memory limit, divided first so that the product can't
// overflow: 1000 gives 750. The dispatcher begins paused, with reader and writer stopped.
DispatcherInfo::DispatcherInfo(Quarn::MachineName const& node, Quarn::MachineName const& source,
                               QList<unsigned> const& policies, int streamType, std::uint64_t maxMemoryCache,
                               std::uint64_t maxDiskCache, int ruleSet, QString const& schedule, int filterType,
                               QString const& diskCachePath)
    : miId(nextDispatcherId++), moNode(node), moSource(source), miStreamType(streamType), miFilterType(filterType),
      mulMaxDiskCache(maxDiskCache), mulMaxFileSize(maxDiskCache / MAX_CACHE_FILES), msSchedule(schedule),
      moDirectory(diskCachePath + DISPATCHER_CACHE +
                  cacheDirectoryName(node, source, streamType, schedule, filterType)),
      mtPolicies(policies), moControllerAddress(Quarn::Context::address()),
      moList(maxMemoryCache, 3 * (maxMemoryCache / 4), READER_SLOTS),
      mbInSendLoop(false), mszRecordText{}, mszRecordDetails{}, moReaderFile(READER_BUFFER_SIZE), miRuleSet(ruleSet),
      miCompression(1), mpoThread(nullptr), mpoSampleCollector(boost::make_shared<Quarn::SampleCollector>(1, 5)),
      mbLeaving(false), mbPaused(true), mulFileCounter(0), mbShutdown(false), mbReaderReset(false),
      miReaderState(eStopped), miWriterState(eStopped), mulFirstPosition(0), miBandwidth(0),
      mdPace(std::chrono::seconds(PACE_SECONDS)),
      mulSendExpectedSequence(0), mulWriterExpectedSequence(0), mulReaderExpectedSequence(0), mulWrittenBytes(0),
      mbStartOfDayError(false)
{
    moSendHeader.setType(LogHeader::eLogTypeEntry);
    moCacheHeader.setType(LogHeader::eLogTypeEntry);
    moReaderHeader.setType(LogHeader::eLogTypeEntry);
    CACHE_TRACE(TraceNormal, << "Cache dir" << moDirectory.absolutePath());
}

DispatcherInfo::~DispatcherInfo() = default;

// The name depends on the arguments alone, so a restarted dispatcher with the same settings finds
// its old cache. Type 1 uses node and schedule, the others use the source: a node "srv1" with
// schedule "night.sch" and filter type 2 gives "remote/srv1-night-Exchange". A change to this
// scheme would leave existing caches unfound, and remoteCacheOf has to follow it.
QString DispatcherInfo::cacheDirectoryName(Quarn::MachineName const& node, Quarn::MachineName const& source,
                                           int streamType, QString const& schedule, int filterType)
{
    QString name;
    if (streamType == 1) {
        QString scheduleName = schedule;
        if (scheduleName.endsWith(SCHEDULE_EXTENSION))
            scheduleName.chop(SCHEDULE_EXTENSION.size());
        name = QStringLiteral("remote/") + escapeName(node.fullName()) + QLatin1Char('-') + escapeName(scheduleName);
    } else {
        name = QStringLiteral("local/") + escapeName(source.fullName()) +
               (streamType == 3 ? QStringLiteral("-mirror") : QStringLiteral("-repository"));
    }
    if (filterType == 2)
        name += QStringLiteral("-Exchange");
    return name;
}

// Tests a directory name, without the leading "remote/", against the form built by
// cacheDirectoryName. For node "srv1" and filter type 2, "srv1-night-Exchange" matches with length
// 5, the place where the schedule begins. The length is set even when the result is false.
bool DispatcherInfo::remoteCacheOf(QString const& name, Quarn::MachineName const& node, int filterType,
                                   qsizetype& length)
{
    QString const prefix = escapeName(node.fullName()) + QLatin1Char('-');
    length = prefix.size();
    if (!name.startsWith(prefix))
        return false;
    return name.endsWith(QStringLiteral("-Exchange")) == (filterType == 2);
}

QString DispatcherInfo::cacheRoot(QString const& diskCachePath)
{
    return diskCachePath + DISPATCHER_CACHE;
}

// Changes the path only: nothing on disk is moved.
void DispatcherInfo::relocateCache(QString const& directory)
{
    moDirectory = QDir(directory);
    CACHE_TRACE(TraceNormal, << "Cache dir" << moDirectory.absolutePath());
}

// The zero padding makes name order equal to number order, which initCache relies on: 255 gives
// "00000000000000ff" and sorts before 256, "0000000000000100".
QString DispatcherInfo::cacheFileName(std::uint64_t number)
{
    return QStringLiteral("%1").arg(static_cast<qulonglong>(number), 16, 16, QChar('0'));
}

// Enters the records of one file in moList and sets keep to the offset behind the last whole
// entry. A torn or missing end is accepted only in the last file, where writing may have been cut
// short; elsewhere it means lost entries and gives false. If a last file of 1000 bytes has a
// record at 900 whose body would reach 1050, keep is 900.
bool DispatcherInfo::inventoryFile(QString const& path, bool last, std::uint64_t& keep)
{
    Quarn::BufferedFile file(READER_BUFFER_SIZE);
    if (!file.open(path, Quarn::RawFile::eReadOnlySequential)) {
        CACHE_TRACE(TraceAlways, << "Failed to open file" << path << Quarn::TraceErrorCode(file.lastError()));
        return false;
    }
    moList.writerFileName(path);
    std::uint64_t const size = file.size();
    LogHeader header;
    keep = 0;
    for (;;) {
        std::uint64_t const start = file.getPosition();
        if (start == size) {
            CACHE_TRACE(TraceNormal, << "reached end of live file" << path);
            // A file with a successor always ends in a continuation record.
            return last;
        }
        // A record counts only when all of it is there.
        if (!header.receive(file) || (header.type() == LogHeader::eLogTypeEntry &&
                                      header.bodySize() > size - file.getPosition())) {
            CACHE_TRACE(TraceAlways, << "Incomplete record at" << start << "in" << path);
            return last;
        }
        if (header.type() == LogHeader::eLogTypeContinuation) {
            CACHE_TRACE(TraceNormal, << "reached end of file" << path);
            // This happens when a run ends after openNextCacheFile has synced the continuation but
            // before the next file exists. As keep still points to the start of that record,
            // initCache cuts it off.
            if (last) {
                // The file it names was never made: the continuation goes,
                // and this file is written on.
                CACHE_TRACE(TraceAlways, << "Continuation to a missing file" << header.nextFile());
                return true;
            }
            // The size without the continuation record, the same value that openNextCacheFile
            // reports.
            moList.writerFileSize(start);
            keep = start;
            return true;
        }
        moList.add(header);
        // Only headers are read; the bodies are skipped and stay on disk.
        if (!file.setPosition(static_cast<std::int64_t>(header.bodySize()), Quarn::RawFile::eCurrent))
            return false;
        keep = file.getPosition();
    }
}

// Gives up the files found at start. The error is not sent from here but kept in mbStartOfDayError
// and moStartOfDayError, and the writer is still set to starting.
void DispatcherInfo::abandonAtStartOfDay(QString const& reason)
{
    CACHE_TRACE(TraceAlways, << reason << "- the disk cache is abandoned");
    // Fetched before abandonDiskCache, while the list still has the entries that the error must
    // name.
    Quarn::XmlList const body = moList.errorBody();
    Lock lock(moMutex);
    CACHE_TRACE(TraceAlways, << "Inform Dispatcher of a start of day cache error");
    mbStartOfDayError = true;
    moStartOfDayError = body;
    // Closed first, so that no file is deleted while the writer has it open.
    closeWriterFile();
    deleteCacheFiles();
    moList.abandonDiskCache();
    changeWriterStateHeld(eStarting);
}

// Returns true when the cache is empty or was taken up. False means either that the directory
// could not be made, with the states left as they were, or that the old files were given up and
// the writer is starting without them.
bool DispatcherInfo::initCache()
{
    QString const path = moDirectory.absolutePath();
    if (!QDir().mkpath(path)) {
        CACHE_TRACE(TraceAlways, << "failed to create file cache dir" << path);
        return false;
    }
    QStringList files;
    std::uint64_t lastNumber = 0;
    for (QFileInfo const& info : regularFiles(moDirectory)) {
        std::uint64_t number = 0;
        QString const base = info.fileName().section(QLatin1Char('.'), 0, 0);
        // Number 0 is skipped because openNextCacheFile counts from 1 and a counter of 0 stands
        // for no file.
        if (!parseCacheNumber(base, number) || number == 0)
            continue;
        CACHE_TRACE(TraceNormal, << "Inventory cache file" << info.fileName());
        files.append(info.absoluteFilePath());
        lastNumber = number;
    }
    if (files.isEmpty()) {
        // With nothing to read back, only the writer is started; the reader state is left alone.
        Lock lock(moMutex);
        changeWriterStateHeld(eStarting);
        return true;
    }
    {
        // The lock is held just for these two fields and not during the inventory, which may read
        // many files.
        Lock lock(moMutex);
        msFirstFile = files.first();
        mulFirstPosition = 0;
    }
    moList.startMoveToFile();
    // Every file is read even after a bad one, so that the error names every
    // source whose entries are lost.
    QStringList unreadable;
    std::uint64_t keep = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        bool const last = i == files.size() - 1;
        // Each call that opens its file sets keep anew, so after the loop it belongs to the last
        // file, the one to be appended to.
        if (!inventoryFile(files.at(i), last, keep))
            unreadable.append(files.at(i));
    }
    if (!unreadable.isEmpty()) {
        abandonAtStartOfDay(QStringLiteral("Unreadable cache file %1").arg(unreadable.first()));
        return false;
    }
    QString const last = files.last();
    Lock lock(moMutex);
    // Numbering goes on from the highest file found: after 1f the next one is 20, in hexadecimal.
    mulFileCounter = lastNumber;
    bool opened = moWriterFile.open(last, Quarn::RawFile::eReadWrite);
    // A record torn by a crash goes; appending starts after the last whole one.
    if (opened && moWriterFile.size() != keep) {
        CACHE_TRACE(TraceAlways, << "Truncate" << last << "from" << static_cast<unsigned long long>(moWriterFile.size())
                                 << "to" << static_cast<unsigned long long>(keep));
        // The cut is synced before anything is appended, so that new records don't follow the
        // remains of a torn one.
        opened = moWriterFile.truncate(keep, false) && moWriterFile.sync();
    }
    opened = opened && moWriterFile.setPosition(0, Quarn::RawFile::eEnd);
    if (!opened) {
        CACHE_TRACE(TraceAlways, << "Initialize Cache - failed to open file" << last);
        CACHE_TRACE(TraceAlways, << "Inform Dispatcher of a start of day cache error");
        mbStartOfDayError = true;
        moStartOfDayError = Quarn::XmlList();
        closeWriterFile();
        deleteCacheFiles();
        moList.abandonDiskCache();
        changeWriterStateHeld(eStarting);
        return false;
    }
    CACHE_TRACE(TraceNormal, << "Opened exiting cache file" << last);
    moList.writerFileName(last);
    // Both states change under the same lock, so no other thread that takes it sees one changed
    // without the other.
    setReaderStateHeld(eStarting);
    changeWriterStateHeld(eStarting);
    return true;
}

// Closes the current file with a continuation record and creates the next one. The counter rises
// only when all steps have succeeded, so a repeated call after a failure uses the same name.
bool DispatcherInfo::openNextCacheFile()
{
    QString const name = moDirectory.absoluteFilePath(cacheFileName(mulFileCounter + 1));
    // The first file has no predecessor, so there is no continuation to write.
    if (mulFileCounter != 0 && moWriterFile) {
        // Taken before the continuation is written, so that the size covers the entries alone.
        moList.writerFileSize(moWriterFile.size());
        LogHeader continuation;
        continuation.setType(LogHeader::eLogTypeContinuation);
        continuation.setNextFile(name);
        // Synced, so that the files after it are always reachable.
        if (!continuation.writeToFile(moWriterFile) || !moWriterFile.sync()) {
            CACHE_TRACE(TraceAlways, << "Failed to write continuation record to file" << moWriterFile.path());
            return false;
        }
        CACHE_TRACE(TraceNormal, << "Continuation record written to file" << moWriterFile.path());
        moWriterFile.close();
    }
    unsigned error = 0;
    // Syncing the directory makes the new name itself survive a crash, not just the contents of
    // the file.
    if (!moWriterFile.create(name, Quarn::RawFile::eReadWrite) || !Quarn::Platform::syncDirectoryOf(name, error)) {
        CACHE_TRACE(TraceAlways, << "Failed to open cache file" << name);
        return false;
    }
    CACHE_TRACE(TraceNormal, << "Cache file is" << name);
    moList.writerFileName(name);
    ++mulFileCounter;
    return true;
}

// Removes all regular files in the directory, whether or not their names are cache numbers. A file
// that can't be removed is traced and the rest are still tried. The callers here hold moMutex,
// which guards the counter.
void DispatcherInfo::deleteCacheFiles()
{
    CACHE_TRACE(TraceNormal, << "Delete files in" << moDirectory.absolutePath());
    for (QFileInfo const& info : regularFiles(moDirectory)) {
        QString const path = info.absoluteFilePath();
        unsigned error = 0;
        if (Quarn::Platform::deleteFile(path, error))
            CACHE_TRACE(TraceNormal, << "Removed cache file" << path);
        else
            CACHE_TRACE(TraceAlways, << "Failed to remove cache file" << path << Quarn::TraceErrorCode(error));
    }
    // Back to 0, so that the next file gets number 1 and no continuation is written for a deleted
    // one.
    mulFileCounter = 0;
}

void DispatcherInfo::closeWriterFile()
{
    if (moWriterFile)
        moWriterFile.close();
}

void DispatcherInfo::setReaderNotifyAddress(Quarn::MsgAddress const& address)
{
    Lock lock(moMutex);
    moReaderNotifyMessage = Quarn::Msg(address, QStringLiteral("DiskCacheReaderGotLogs"), Quarn::XmlList());
}

// For callers that already hold moMutex. An error is reported only while the writer is starting,
// running or stopping; in other states it is dropped without a trace.
void DispatcherInfo::reportCacheErrorHeld()
{
    if (miWriterState != eStarting && miWriterState != eRunning && miWriterState != eStopping)
        return;
    CACHE_TRACE(TraceAlways, << "Inform Dispatcher of a cache error");
    sendHeld(QStringLiteral("DiskCacheError"), moList.errorBody());
}

void DispatcherInfo::reportCacheError()
{
    Lock lock(moMutex);
    reportCacheErrorHeld();
}

// Only asks the threads to end and doesn't wait for them. Setting the flag under the lock keeps a
// thread that has just tested it, and is about to wait, from missing the wake-up. Both conditions
// are notified because reader and writer wait separately.
void DispatcherInfo::shutdown()
{
    Lock lock(moMutex);
    mbShutdown = true;
    moReaderCondition.notify_all();
    moWriterCondition.notify_all();
}

// The value is a snapshot: the state may change as soon as the lock is released.
int DispatcherInfo::writerState()
{
    Lock lock(moMutex);
    return miWriterState;
}

int DispatcherInfo::readerState()
{
    Lock lock(moMutex);
    return miReaderState;
}

// A result of 0 means that no cache file is in use yet, or that the files were deleted.
std::uint64_t DispatcherInfo::fileCounter()
{
    Lock lock(moMutex);
    return mulFileCounter;
}
