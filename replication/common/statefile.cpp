#include "replication/common/statefile.h"

#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

using Quarn::RawFile;

namespace {

// A version-0 file larger than this is not upgraded (and so not valid).
qint64 const UPGRADE_LIMIT = 64 * 1024 * 1024;
unsigned const STATE_FILE_MODE = 0600;

} // namespace

StateFile::StateFile(QString const& path) : msPath(path), mbValid(false), mbDiscarded(false), mtHeader{}
{
    zero();
    mtHeader.version = VERSION;
}

void StateFile::zero()
{
    mtHeader = Header{};
    msTarget.clear();
}

void StateFile::encode(unsigned char* out) const
{
    qToLittleEndian<quint64>(mtHeader.sequence, out);
    qToLittleEndian<quint64>(mtHeader.bytesProcessed, out + 8);
    qToLittleEndian<quint32>(mtHeader.version, out + 16);
    qToLittleEndian<quint32>(mtHeader.flags, out + 20);
    qToLittleEndian<quint32>(mtHeader.ruleSet, out + 24);
    qToLittleEndian<quint32>(mtHeader.targetLength, out + 28);
    qToLittleEndian<quint32>(mtHeader.lastResync, out + 32);
    qToLittleEndian<quint32>(mtHeader.reserved, out + 36);
}

void StateFile::decode(unsigned char const* in, bool version0)
{
    mtHeader.sequence = qFromLittleEndian<quint64>(in);
    mtHeader.bytesProcessed = qFromLittleEndian<quint64>(in + 8);
    mtHeader.version = qFromLittleEndian<quint32>(in + 16);
    mtHeader.flags = qFromLittleEndian<quint32>(in + 20);
    mtHeader.ruleSet = qFromLittleEndian<quint32>(in + 24);
    mtHeader.targetLength = qFromLittleEndian<quint32>(in + 28);
    mtHeader.lastResync = version0 ? 0 : qFromLittleEndian<quint32>(in + 32);
    mtHeader.reserved = version0 ? 0 : qFromLittleEndian<quint32>(in + 36);
}

bool StateFile::create()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:create" << msPath);
    mbValid = false;
    zero();
    mtHeader.version = VERSION;
    if (moFile)
        moFile.close();
    if (moFile.open(msPath, RawFile::eReadOnly)) {
        moFile.deleteOnClose();
        moFile.close();
        mbDiscarded = true;
    }
    if (moFile.create(msPath, RawFile::eReadWrite)) {
        unsigned char header[HEADER_SIZE];
        encode(header);
        if (moFile.write(header, HEADER_SIZE) == HEADER_SIZE && moFile.sync()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Created initial state file" << msPath);
            mbValid = true;
            mbDiscarded = false;
        } else {
            moFile.deleteOnClose();
            moFile.close();
        }
    }
    if (!mbValid)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create state file" << msPath);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:create" << mbValid);
    return mbValid;
}

bool StateFile::open(RawFile::Mode mode)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:open" << msPath << mode);
    if (moFile && (mode == RawFile::eReadOnly || moFile.mode() == RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:open" << mbValid);
        return mbValid;
    }
    if (moFile)
        moFile.close();
    mbValid = false;
    if (moFile.open(msPath, mode))
        readHeader();
    if (!mbValid) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No valid state file in" << msPath);
        mbDiscarded = discard();
        zero();
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:open" << mbValid);
    return mbValid;
}

bool StateFile::discard()
{
    if (!moFile)
        return false;
    moFile.deleteOnClose();
    return moFile.close();
}

bool StateFile::close()
{
    return moFile ? moFile.close() : true;
}

void StateFile::readHeader()
{
    mbValid = false;
    unsigned char header[HEADER_SIZE];
    if (!moFile.setPosition(0, RawFile::eStart) || moFile.read(header, 24) != 24)
        return;
    std::uint32_t const version = qFromLittleEndian<quint32>(header + 16);
    if (version == 0) {
        if (!moFile.setPosition(0, RawFile::eStart) || moFile.read(header, V0_HEADER_SIZE) != V0_HEADER_SIZE)
            return;
        decode(header, true);
        mtHeader.version = VERSION;
        // A file that is unreadable anyway is not rewritten.
        if (mtHeader.targetLength >= TARGET_LIMIT ||
            moFile.size() < static_cast<std::uint64_t>(V0_HEADER_SIZE) + mtHeader.targetLength) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Version 0 state file corrupted" << msPath);
            return;
        }
        if (!upgrade())
            return;
    } else if (version == VERSION) {
        if (!moFile.setPosition(0, RawFile::eStart) || moFile.read(header, HEADER_SIZE) != HEADER_SIZE)
            return;
        decode(header, false);
    } else {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unknown state file version" << version << "in" << msPath);
        return;
    }
    mbValid = true;
    msTarget.clear();
    if (mtHeader.targetLength != 0) {
        if (mtHeader.targetLength >= TARGET_LIMIT) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Target size is too big, state file corrupted" << mtHeader.targetLength << msPath);
            mbValid = false;
            return;
        }
        QByteArray bytes(static_cast<qsizetype>(mtHeader.targetLength), '\0');
        if (!moFile.setPosition(HEADER_SIZE, RawFile::eStart) ||
            moFile.read(bytes.data(), mtHeader.targetLength) != mtHeader.targetLength) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read the target of" << msPath);
            mbValid = false;
            return;
        }
        msTarget = QString::fromUtf8(bytes);
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Sequence" << Quarn::hex << mtHeader.sequence << "Bytes" << Quarn::hex << mtHeader.bytesProcessed
           << "Flags" << Quarn::hex << mtHeader.flags << "RuleSet" << mtHeader.ruleSet << "Target" << msTarget
           << "LastResync" << mtHeader.lastResync);
}

// Rewrites a version-0 file whole as version 1: the new header, then every
// byte that followed the old 32-byte header (target and owner block), into
// a temporary file that is synced and renamed over the old one.
bool StateFile::upgrade()
{
    std::uint64_t const size = moFile.size();
    if (size < V0_HEADER_SIZE || size > static_cast<std::uint64_t>(UPGRADE_LIMIT)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to upgrade to version 1" << msPath);
        return false;
    }
    unsigned const rest = static_cast<unsigned>(size - V0_HEADER_SIZE);
    QByteArray data(static_cast<qsizetype>(HEADER_SIZE + rest), '\0');
    encode(reinterpret_cast<unsigned char*>(data.data()));
    if (rest != 0 && (!moFile.setPosition(V0_HEADER_SIZE, RawFile::eStart) ||
                      moFile.read(data.data() + HEADER_SIZE, rest) != rest)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to upgrade to version 1" << msPath);
        return false;
    }
    unsigned error = 0;
    if (!Quarn::Platform::replaceFile(msPath, data, STATE_FILE_MODE, error)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to upgrade to version 1" << msPath << error);
        return false;
    }
    moFile.close();
    if (!moFile.open(msPath, RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to upgrade to version 1");
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Upgraded state file to version 1" << msPath);
    return true;
}

bool StateFile::writeHeader(bool sync)
{
    unsigned char header[HEADER_SIZE];
    encode(header);
    return moFile.setPosition(0, RawFile::eStart) && moFile.write(header, HEADER_SIZE) == HEADER_SIZE &&
           (!sync || moFile.sync());
}

bool StateFile::sequenceNumber(std::uint64_t sequence)
{
    if (!open(RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write sequence number");
        return false;
    }
    mtHeader.sequence = sequence;
    if (!writeHeader(false)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write sequence number to" << msPath);
        return false;
    }
    return true;
}

bool StateFile::sequenceNumberAndSize(std::uint64_t sequence, std::uint32_t size)
{
    if (!open(RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write sequence number");
        return false;
    }
    mtHeader.sequence = sequence;
    mtHeader.bytesProcessed += size;
    if (!writeHeader(false)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write sequence number and size to" << msPath);
        return false;
    }
    return true;
}

bool StateFile::lastResync(std::uint32_t time)
{
    if (!open(RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write last resync");
        return false;
    }
    mtHeader.lastResync = time;
    if (!writeHeader()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write last resync time to" << msPath);
        return false;
    }
    return true;
}

bool StateFile::flag(std::uint32_t bits, bool set)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:flag" << bits << set);
    bool ok = false;
    if (!open(RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write flags");
    } else {
        mtHeader.flags = set ? (mtHeader.flags | bits) : (mtHeader.flags & ~bits);
        ok = writeHeader();
        if (!ok)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write flags to" << msPath);
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:flag" << ok);
    return ok;
}

bool StateFile::ruleSet(std::uint32_t ruleSet)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:ruleSet" << ruleSet);
    bool ok = false;
    if (!open(RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write rule set");
    } else {
        mtHeader.ruleSet = ruleSet;
        ok = writeHeader();
        if (!ok)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write rule set to" << msPath);
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:ruleSet" << ok);
    return ok;
}

bool StateFile::target(QString const& target)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:target" << target);
    if (!open(RawFile::eReadWrite)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to open" << msPath << "to write target");
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:target" << false);
        return false;
    }
    QByteArray const bytes = target.toUtf8();
    bool ok = static_cast<std::uint64_t>(bytes.size()) < TARGET_LIMIT;
    if (ok) {
        mtHeader.targetLength = static_cast<std::uint32_t>(bytes.size());
        msTarget = target;
        unsigned const length = mtHeader.targetLength;
        ok = writeHeader() && (length == 0 || moFile.write(bytes.constData(), length) == length) &&
             moFile.truncate(HEADER_SIZE + length, false) && moFile.sync();
    }
    if (!ok)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to write target to" << msPath);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:target" << ok);
    return ok;
}

bool StateFile::remove()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:remove" << msPath);
    bool ok = false;
    if (open(RawFile::eReadOnly)) {
        mbValid = false;
        zero();
        ok = discard();
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:remove" << ok);
    return ok;
}

bool StateFile::seekOwnerBlock(std::uint64_t offset)
{
    return moFile.setPosition(static_cast<std::int64_t>(HEADER_SIZE + mtHeader.targetLength + offset),
                              RawFile::eStart);
}

bool StateFile::truncateOwnerBlock(std::uint64_t offset)
{
    return moFile.truncate(HEADER_SIZE + mtHeader.targetLength + offset, false);
}
