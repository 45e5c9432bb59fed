#include "replication/common/statefile.h"

#include "baselibrary/trace.h"

#include <QtEndian>

#include <cstring>

namespace {

unsigned const VERSION_OFFSET = 16;
unsigned const FLAGS_OFFSET = 20;

} // namespace

StateFile::StateFile(QString const& path)
    : msPath(path), meMode(Quarn::RawFile::eClosed), mbValid(false), macHeader{}, muiFlags(0)
{
}

bool StateFile::open(Quarn::RawFile::Mode mode)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:open" << msPath << static_cast<int>(mode));
    if (meMode != Quarn::RawFile::eClosed &&
        (mode == Quarn::RawFile::eReadOnly || meMode == Quarn::RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:open" << mbValid);
        return mbValid;
    }
    if (meMode != Quarn::RawFile::eClosed)
        moFile.close();
    meMode = Quarn::RawFile::eClosed;
    mbValid = false;
    if (moFile.open(msPath, mode)) {
        meMode = mode;
        mbValid = readHeader();
    }
    if (!mbValid)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No valid state file header in" << msPath);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:open" << mbValid);
    return mbValid;
}

bool StateFile::readHeader()
{
    if (!moFile.setPosition(0, Quarn::RawFile::eStart) || moFile.read(macHeader, HEADER_SIZE) != HEADER_SIZE)
        return false;
    if (qFromLittleEndian<std::uint32_t>(macHeader + VERSION_OFFSET) != VERSION)
        return false;
    muiFlags = qFromLittleEndian<std::uint32_t>(macHeader + FLAGS_OFFSET);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Flags" << muiFlags);
    return true;
}

bool StateFile::flag(std::uint32_t bits, bool set)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:flag" << bits << set);
    if (!open(Quarn::RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write flags");
        return false;
    }
    muiFlags = set ? (muiFlags | bits) : (muiFlags & ~bits);
    qToLittleEndian<std::uint32_t>(muiFlags, macHeader + FLAGS_OFFSET);
    bool const written = moFile.setPosition(0, Quarn::RawFile::eStart) &&
                         moFile.write(macHeader, HEADER_SIZE) == HEADER_SIZE && moFile.sync();
    if (!written)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write flags to" << msPath);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:flag" << written);
    return written;
}
