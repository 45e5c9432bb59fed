/*
 * Keeps a restart position in a fixed 16-byte record at offset 0, rewritten in place and synced on
 * each write. The constructor either lays down a new record or reads the one it finds, and the
 * cached value and flag then answer the getters without touching the disk.
 */
#include "replication/catalogstore/posfile.h"

#include "baselibrary/trace.h"

#include <QFileInfo>
#include <QtEndian>

#define POSFILE_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

PosFile::PosFile(QString const& path)
{
    bool const existed = QFileInfo::exists(path);
    if (!existed) {
        if (!create(path, eReadWrite)) {
            POSFILE_TRACE(TraceAlways, << "Failed to create position file" << path);
            return;
        }
        // The flag stays false in this object, but a later open of the same file finds the marker
        // and reports position 0 as held.
        unsigned char bytes[16] = {};
        qToLittleEndian<quint64>(MARKER, bytes + 8);
        if (!writeAt(bytes, sizeof bytes, 0) || !sync())
            POSFILE_TRACE(TraceAlways, << "Failed to write position file" << path);
        return;
    }
    if (!open(path, eReadWrite)) {
        POSFILE_TRACE(TraceAlways, << "Failed to open position file" << path);
        return;
    }
    unsigned char bytes[16] = {};
    // A short record leaves the file open without a position, so write() can still fill it.
    if (readAt(bytes, sizeof bytes, 0) != static_cast<std::int64_t>(sizeof bytes))
        return;
    if (qFromLittleEndian<quint64>(bytes + 8) != MARKER)
        return;
    mulValue = qFromLittleEndian<quint64>(bytes);
    mbPosition = true;
}

PosFile::~PosFile() { close(); }

bool PosFile::write(std::uint64_t position)
{
    if (!*this)
        return false;
    unsigned char bytes[16] = {};
    qToLittleEndian<quint64>(position, bytes);
    qToLittleEndian<quint64>(MARKER, bytes + 8);
    if (!writeAt(bytes, sizeof bytes, 0) || !sync()) {
        POSFILE_TRACE(TraceAlways, << "Failed to write position file" << path());
        return false;
    }
    // The cache follows the disk: after a failed write it keeps the earlier position.
    mulValue = position;
    mbPosition = true;
    return true;
}

bool PosFile::close()
{
    mbPosition = false;
    mulValue = 0;
    if (!*this)
        return true;
    return RawFile::close();
}
