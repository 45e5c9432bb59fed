/*
 * Keeps stream ids as an array of 8-byte little-endian entries. Filling goes through
 * openForAppend, append and then seal, which renames the filled file and starts a new current one;
 * reading goes through openForRead and read, and remove deletes the file. Both open methods close
 * what was open before, so one object works on one file at a time. Instance 0 marks the appending
 * side, and seal relies on it.
 */
#include "replication/repository/dedupfile.h"

#include "replication/repository/repositorytrace.h"

#include "platform/fileapi.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace {

QString const CURRENT_NAME = QStringLiteral("dedup");
constexpr int INSTANCE_DIGITS = 10;

} // namespace

DedupFile::DedupFile() : muiInstance(0), moReadFile(32768) {}

DedupFile::~DedupFile() = default;

// Instance 7 gives "dedup0000000007". Ten digits hold the largest 32-bit value, 4294967295, so the
// padding gives sealed names one length, which instanceOf checks.
QString DedupFile::fileName(std::uint32_t instance)
{
    if (instance == 0)
        return CURRENT_NAME;
    return CURRENT_NAME + QStringLiteral("%1").arg(instance, INSTANCE_DIGITS, 10, QLatin1Char('0'));
}

std::uint32_t DedupFile::instanceOf(QString const& name)
{
    if (name.size() != CURRENT_NAME.size() + INSTANCE_DIGITS || !name.startsWith(CURRENT_NAME))
        return 0;
    QString const digits = name.mid(CURRENT_NAME.size());
    // Checked by hand because toULongLong also takes a sign or surrounding blanks.
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    bool ok = false;
    qulonglong const value = digits.toULongLong(&ok);
    // Ten digits can exceed 32 bits: "dedup4294967296" gives 0, not a wrapped instance.
    return ok && value <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(value) : 0;
}

bool DedupFile::isCurrent(QString const& name)
{
    return name == CURRENT_NAME;
}

bool DedupFile::openForRead(QString const& directory, std::uint32_t instance)
{
    // Instance 0 would name the current file, which is opened through openForAppend.
    if (instance == 0) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid instance number");
        return false;
    }
    close();
    msPath = directory + QLatin1Char('/') + fileName(instance);
    muiInstance = instance;
    if (!moReadFile.open(msPath, Quarn::RawFile::eReadOnlySequential)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open dedup file" << msPath);
        return false;
    }
    return true;
}

bool DedupFile::openForAppend(QString const& directory)
{
    close();
    msPath = directory + QLatin1Char('/') + CURRENT_NAME;
    muiInstance = 0;
    if (!moWriteFile.open(msPath, Quarn::RawFile::eReadWrite) &&
        !moWriteFile.create(msPath, Quarn::RawFile::eReadWrite)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create dedup file" << msPath);
        return false;
    }
    // Only whole ids count: a torn id at the end is dropped.
    std::uint64_t const size = moWriteFile.size();
    // A size of 20 leaves a remainder of 4 and is cut to 16, so the next id starts on a multiple
    // of 8.
    if (size % ENTRY_SIZE != 0)
        moWriteFile.truncate(size - size % ENTRY_SIZE, true);
    return moWriteFile.setPosition(0, Quarn::RawFile::eEnd);
}

bool DedupFile::append(std::uint64_t streamId)
{
    char entry[ENTRY_SIZE];
    qToLittleEndian<quint64>(streamId, entry);
    return moWriteFile && moWriteFile.write(entry, ENTRY_SIZE) == ENTRY_SIZE;
}

// False stands for a closed file, the end and a partial id alike; streamId is then left unchanged.
bool DedupFile::read(std::uint64_t& streamId)
{
    char entry[ENTRY_SIZE];
    if (!moReadFile || moReadFile.read(entry, ENTRY_SIZE) != ENTRY_SIZE)
        return false;
    streamId = qFromLittleEndian<quint64>(entry);
    return true;
}

bool DedupFile::seek(std::uint64_t position)
{
    return moReadFile && moReadFile.setPosition(static_cast<std::int64_t>(position), Quarn::RawFile::eStart);
}

std::uint64_t DedupFile::lastReadPosition() const
{
    // After the third id the position is 24, so that id starts at 16. Below 8 nothing whole was
    // read and the subtraction would wrap, hence 0.
    std::uint64_t const position = moReadFile.getPosition();
    return position < ENTRY_SIZE ? 0 : position - ENTRY_SIZE;
}

bool DedupFile::reset()
{
    // Appending empties the file; reading only goes back to the first id and keeps the contents.
    if (moWriteFile && !moReadFile)
        return moWriteFile.truncate(0, true) && moWriteFile.setPosition(0, Quarn::RawFile::eStart);
    return seek(0);
}

bool DedupFile::seal(std::uint32_t instance)
{
    if (instance == 0) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid instance number");
        return false;
    }
    if (msPath.isEmpty() || muiInstance != 0) {
        REPOSITORY_TRACE(TraceAlways, << "Only the current dedup file is sealed");
        return false;
    }
    QString const directory = QFileInfo(msPath).path();
    QString const sealed = directory + QLatin1Char('/') + fileName(instance);
    // What was queued must be on the disk before the file changes its name.
    bool ok = !moWriteFile || moWriteFile.sync();
    moWriteFile.close();
    if (ok && !QFile::rename(msPath, sealed)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to rename" << msPath << "to" << sealed);
        ok = false;
    }
    unsigned error = 0;
    // Only logged: the rename has already happened, so the result stays true.
    if (ok && !Quarn::Platform::syncDirectoryOf(sealed, error))
        REPOSITORY_TRACE(TraceAlways, << "Failed to sync the directory of" << sealed);
    // Done after a failed sync or rename too, so that the object can go on appending.
    if (!moWriteFile.create(msPath, Quarn::RawFile::eReadWrite)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create dedup file" << msPath);
        return false;
    }
    if (!ok)
        moWriteFile.setPosition(0, Quarn::RawFile::eEnd);
    REPOSITORY_TRACE(TraceNormal, << "Sealed dedup file" << sealed << ok);
    return ok;
}

bool DedupFile::remove()
{
    Quarn::RawFile& file = moReadFile ? static_cast<Quarn::RawFile&>(moReadFile) : moWriteFile;
    if (!file)
        return false;
    return file.deleteOnClose() && file.close();
}

bool DedupFile::close()
{
    bool ok = true;
    if (moReadFile)
        ok = moReadFile.close();
    // Closes the write file even when closing the read file failed; either failure makes the
    // result false.
    if (moWriteFile)
        ok = moWriteFile.close() && ok;
    return ok;
}
