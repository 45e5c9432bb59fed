/*
 * Converts resync records between memory and their wire form and frames them on a ResyncChannel.
 * ResyncRecord holds one entry as a flat block, while DirEntry and the checksum and stream types
 * pass through PackBuffer and UnpackBuffer value by value. Going out, start() opens a record, the
 * pack methods append to it and send() puts a marker and a running number in front. Coming in,
 * read() checks that frame and the type before the decode methods fill a DirEntry. Each pack
 * method and its reading partner must keep the same value order. Pack and unpack methods return
 * false on failure; read() and the decode methods throw ResyncAbort.
 */
#include "replication/resync/resyncrecord.h"

#include "replication/resync/fileio.h"
#include "replication/resync/resyncchannel.h"
#include "replication/resync/resynctrace.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Byte offsets in the fixed part of a ResyncRecord: five 8-byte words fill bytes 0 to 39 and ten
// 4-byte words fill 40 to 79. The last four hold the byte lengths of the variable parts, in the
// order in which those parts follow.
constexpr unsigned OFFSET_PARENT = 0;
constexpr unsigned OFFSET_ID = 8;
constexpr unsigned OFFSET_VOLUME_SERIAL = 16;
constexpr unsigned OFFSET_FILE_INDEX = 24;
constexpr unsigned OFFSET_FILE_SIZE = 32;
constexpr unsigned OFFSET_TYPE = 40;
constexpr unsigned OFFSET_CREATION = 44;
constexpr unsigned OFFSET_WRITE = 48;
constexpr unsigned OFFSET_ATTRIBUTES = 52;
constexpr unsigned OFFSET_LINKS = 56;
constexpr unsigned OFFSET_VOLUME_INDEX = 60;
constexpr unsigned OFFSET_RULES_LENGTH = 64;
constexpr unsigned OFFSET_NAME_LENGTH = 68;
constexpr unsigned OFFSET_OWNER_LENGTH = 72;
constexpr unsigned OFFSET_GROUP_LENGTH = 76;

constexpr unsigned DIRECTORY_ATTRIBUTE = 0x10;

QString const DECODE_FAILED = QStringLiteral("Failed to decode DirEntry");

void put64(char* at, quint64 value)
{
    qToLittleEndian<quint64>(value, at);
}

void put32(char* at, unsigned value)
{
    qToLittleEndian<quint32>(value, at);
}

// Writes UTF-16 code units without a terminator and returns the bytes used, so "abc" gives 6. The
// caller must have made room for them.
unsigned putText(char* at, QString const& text)
{
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), at + 2 * i);
    return static_cast<unsigned>(text.size()) * 2;
}

// Takes the values in order; false as soon as one is missing.
class Taker {
public:
    // Each call returns the Taker itself, so the values of a record can be chained in wire order
    // and the outcome tested once at the end. After a failure the later calls take nothing more
    // from the buffer.
    explicit Taker(Quarn::UnpackBuffer& in) : moIn(in), mbOk(true) {}

    Taker& operator()(unsigned& value)
    {
        if (mbOk)
            mbOk = moIn.take(value);
        return *this;
    }
    Taker& operator()(quint64& value)
    {
        // Starts at 0 and is assigned even when nothing was taken, so a 64-bit value is
        // overwritten with 0 once an earlier take has failed. The other overloads leave their
        // value alone in that case.
        unsigned long long taken = 0;
        if (mbOk)
            mbOk = moIn.take(taken);
        value = taken;
        return *this;
    }
    Taker& operator()(bool& value)
    {
        if (mbOk)
            mbOk = moIn.take(value);
        return *this;
    }
    Taker& operator()(QString& value)
    {
        if (mbOk)
            mbOk = moIn.take(value);
        return *this;
    }
    explicit operator bool() const { return mbOk; }

private:
    Quarn::UnpackBuffer& moIn;
    bool mbOk;
};

// The entry fields that every entry record and the two detail records share
// in part; takes the common part of an entry record.
bool takeEntryFields(Quarn::UnpackBuffer& in, DirEntry& entry)
{
    // This order is shared with packEntry() and ResyncRecord::packEntryFields(); a change to one
    // of the three has to be made in the others. The values reach the entry one by one, so a short
    // record leaves it partly filled.
    return static_cast<bool>(Taker(in)(entry.muiObjectType)(entry.muiParentId)(entry.muiId)(
        entry.moLink.muiVolumeSerial)(entry.moLink.muiFileIndex)(entry.moLink.muiDataSize)(entry.muiAttributes)(
        entry.moLink.muiLinkCount)(entry.moLink.muiCreationTime)(entry.moLink.muiWriteTime));
}

} // namespace

// ---------------------------------------------------------------- Checksum

void Checksum::setDigest(Quarn::Extent const& sha1)
{
    // The block is zeroed first and at most SHA1_SIZE bytes are copied over it, so a shorter
    // digest ends in zeros and a longer one is cut.
    moDigest = QByteArray(DIGEST_BLOCK, '\0');
    std::memcpy(moDigest.data(), sha1.data(), std::min(sha1.size(), SHA1_SIZE));
    muiHasDigest = 1;
}

bool Checksum::pack(Quarn::PackBuffer& out) const
{
    // Brings the digest to exactly DIGEST_BLOCK bytes, the one size unpack() accepts. A checksum
    // without a digest therefore still packs, as a block of zeros, and muiHasDigest tells the two
    // cases apart.
    QByteArray block = moDigest.left(DIGEST_BLOCK);
    if (block.size() < static_cast<qsizetype>(DIGEST_BLOCK))
        block.append(QByteArray(DIGEST_BLOCK - block.size(), '\0'));
    return out.append(static_cast<unsigned long long>(muiOffset)) &&
           out.append(static_cast<unsigned long long>(muiLength)) && out.append(muiHasDigest) && out.append(block);
}

bool Checksum::unpack(Quarn::UnpackBuffer& in)
{
    QByteArray block;
    if (!Taker(in)(muiOffset)(muiLength)(muiHasDigest) || !in.take(block))
        return false;
    // The digest is replaced only after its size has been checked; offset, length and the digest
    // flag have already been overwritten by then, so a caller should drop the object when this
    // returns false.
    if (block.size() != static_cast<qsizetype>(DIGEST_BLOCK))
        return false;
    moDigest = block;
    return true;
}

// ---------------------------------------------------------------- ChecksumList

bool ChecksumList::pack(Quarn::PackBuffer& out) const
{
    // The checksum of the whole comes first, then the chunk count, then the chunks; the count lets
    // unpack() know where the list ends.
    if (!moWhole.pack(out) || !out.append(static_cast<unsigned>(mtChunks.size())))
        return false;
    for (Checksum const& chunk : mtChunks)
        if (!chunk.pack(out))
            return false;
    return true;
}

bool ChecksumList::unpack(Quarn::UnpackBuffer& in)
{
    mtChunks.clear();
    unsigned count = 0;
    // The count comes from the other side, so it is compared with the bytes left before reserve()
    // uses it. The order of the tests matters: count must have been taken before countFits() sees
    // it, and its own bytes are then no longer among those available.
    if (!moWhole.unpack(in) || !in.take(count) || !ResyncRecordReader::countFits(in, count, Checksum::PACKED_SIZE))
        return false;
    mtChunks.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        Checksum chunk;
        if (!chunk.unpack(in))
            return false;
        mtChunks.append(chunk);
    }
    return true;
}

// ---------------------------------------------------------------- StreamDetails

bool StreamDetails::pack(Quarn::PackBuffer& out) const
{
    // Name, attributes, the stream's own checksum list and a segment count, followed by one
    // ChecksumList for each sparse segment. A stream without segments ends with a count of 0.
    if (!out.append(msName) || !out.append(muiAttributes) || !moChecksum.pack(out) ||
        !out.append(static_cast<unsigned>(mtSparse.size())))
        return false;
    for (ChecksumList const& segment : mtSparse)
        if (!segment.pack(out))
            return false;
    return true;
}

bool StreamDetails::unpack(Quarn::UnpackBuffer& in)
{
    // Cleared up front because the loop appends; an object used twice would otherwise keep the
    // segments of its earlier content.
    mtSparse.clear();
    unsigned count = 0;
    if (!Taker(in)(msName)(muiAttributes) || !moChecksum.unpack(in) || !in.take(count) ||
        !ResyncRecordReader::countFits(in, count, ChecksumList::PACKED_SIZE))
        return false;
    mtSparse.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        ChecksumList segment;
        // Each segment does its own check of its chunk count, so the bound on the segment count
        // above need not cover the chunks nested inside.
        if (!segment.unpack(in))
            return false;
        mtSparse.append(segment);
    }
    return true;
}

// ---------------------------------------------------------------- StreamHeader

bool StreamHeader::pack(Quarn::PackBuffer& out) const
{
    return out.append(msLogicalName) && out.append(muiId) && out.append(muiAttributes) &&
           out.append(static_cast<unsigned long long>(muiSize)) &&
           out.append(static_cast<unsigned long long>(muiOffset));
}

bool StreamHeader::unpack(Quarn::UnpackBuffer& in)
{
    return static_cast<bool>(Taker(in)(msLogicalName)(muiId)(muiAttributes)(muiSize)(muiOffset));
}

// ---------------------------------------------------------------- ResyncEndOfData

bool ResyncEndOfData::pack(Quarn::PackBuffer& out) const
{
    // The end pair goes before the start pair, and within each pair the time goes before the
    // sequence; unpack() relies on this order.
    return out.append(muiEndTime) && out.append(static_cast<unsigned long long>(muiEndSequence)) &&
           out.append(muiStartTime) && out.append(static_cast<unsigned long long>(muiStartSequence));
}

bool ResyncEndOfData::unpack(Quarn::UnpackBuffer& in)
{
    return static_cast<bool>(Taker(in)(muiEndTime)(muiEndSequence)(muiStartTime)(muiStartSequence));
}

// ---------------------------------------------------------------- ResyncRecord

ResyncRecord::ResyncRecord()
{
    // Gives even an unused record a zeroed fixed part, so the accessors find zero lengths and
    // return empty lists and texts.
    variableSize(0);
}

// Sizes the record for n bytes after the fixed part and zeroes the fixed part only. The n bytes
// are for the caller to fill, and until the length words are set too, the accessors treat the
// record as having no variable parts.
Quarn::Buffer& ResyncRecord::variableSize(unsigned n)
{
    moBuffer.size(FIXED_SIZE + n);
    std::memset(moBuffer.data(), 0, FIXED_SIZE);
    return moBuffer;
}

void ResyncRecord::build(Fields const& fields, QList<unsigned> const& ruleIds, QString const& name,
                         QString const& owner, QString const& group)
{
    // Lengths are in bytes: 4 for each rule id and 2 for each UTF-16 unit. Two rules, name "abc",
    // owner "me" and an empty group give 8, 6, 4 and 0, so the buffer gets FIXED_SIZE + 18 bytes.
    unsigned const rulesLength = static_cast<unsigned>(ruleIds.size()) * 4;
    unsigned const nameLength = static_cast<unsigned>(name.size()) * 2;
    unsigned const ownerLength = static_cast<unsigned>(owner.size()) * 2;
    unsigned const groupLength = static_cast<unsigned>(group.size()) * 2;
    char* const at = variableSize(rulesLength + nameLength + ownerLength + groupLength).data();
    put64(at + OFFSET_PARENT, fields.muiParentId);
    put64(at + OFFSET_ID, fields.muiId);
    put64(at + OFFSET_VOLUME_SERIAL, fields.muiVolumeSerial);
    put64(at + OFFSET_FILE_INDEX, fields.muiFileIndex);
    put64(at + OFFSET_FILE_SIZE, fields.muiFileSize);
    put32(at + OFFSET_TYPE, fields.muiType);
    put32(at + OFFSET_CREATION, fields.muiCreationTime);
    put32(at + OFFSET_WRITE, fields.muiWriteTime);
    put32(at + OFFSET_ATTRIBUTES, fields.muiAttributes);
    put32(at + OFFSET_LINKS, fields.muiLinkCount);
    put32(at + OFFSET_VOLUME_INDEX, fields.muiVolumeIndex);
    put32(at + OFFSET_RULES_LENGTH, rulesLength);
    put32(at + OFFSET_NAME_LENGTH, nameLength);
    put32(at + OFFSET_OWNER_LENGTH, ownerLength);
    put32(at + OFFSET_GROUP_LENGTH, groupLength);
    // The parts are laid down without gaps in the order of their length words. In the example
    // above the name starts 8 bytes after the fixed part, the owner at 14 and the group at 18,
    // which is how name(), owner() and group() find them again.
    char* part = at + FIXED_SIZE;
    for (unsigned rule : ruleIds) {
        put32(part, rule);
        part += 4;
    }
    part += putText(part, name);
    part += putText(part, owner);
    putText(part, group);
}

// Takes over a finished record from raw bytes and checks that its lengths agree with its size.
// When they don't, the result is false and the record is blank again, so the accessors never
// follow lengths that were refused.
bool ResyncRecord::assign(Quarn::Extent const& bytes)
{
    // Has to come before the length words are read, and it also keeps the subtraction of
    // FIXED_SIZE below from wrapping.
    if (bytes.size() < FIXED_SIZE) {
        variableSize(0);
        return false;
    }
    moBuffer.copy(bytes.data(), bytes.size());
    // Widened to 64 bits so that the sum of four 32-bit lengths can't wrap around to a small
    // number and pass the test.
    quint64 const rules = word(OFFSET_RULES_LENGTH);
    quint64 const name = word(OFFSET_NAME_LENGTH);
    quint64 const owner = word(OFFSET_OWNER_LENGTH);
    quint64 const group = word(OFFSET_GROUP_LENGTH);
    // Rule ids must come in whole 4-byte words and texts in whole 2-byte units. The sum may be
    // smaller than the space present, so extra bytes at the end are accepted and kept in the
    // buffer.
    bool const fits = rules % 4 == 0 && name % 2 == 0 && owner % 2 == 0 && group % 2 == 0 &&
                      rules + name + owner + group <= bytes.size() - FIXED_SIZE;
    if (!fits)
        variableSize(0);
    return fits;
}

unsigned ResyncRecord::word(unsigned offset) const
{
    return qFromLittleEndian<quint32>(moBuffer.data() + offset);
}

// Offset and length are both in bytes, counted from the start of the buffer. There is no range
// check here; the length words must already match the buffer, as build() and assign() see to.
QString ResyncRecord::text(unsigned offset, unsigned length) const
{
    QString out(static_cast<qsizetype>(length / 2), Qt::Uninitialized);
    for (unsigned i = 0; i < length / 2; ++i)
        out[i] = QChar(qFromLittleEndian<quint16>(moBuffer.data() + offset + 2 * i));
    return out;
}

ResyncRecord::Fields ResyncRecord::fields() const
{
    char const* const at = moBuffer.data();
    Fields fields;
    fields.muiParentId = qFromLittleEndian<quint64>(at + OFFSET_PARENT);
    fields.muiId = qFromLittleEndian<quint64>(at + OFFSET_ID);
    fields.muiVolumeSerial = qFromLittleEndian<quint64>(at + OFFSET_VOLUME_SERIAL);
    fields.muiFileIndex = qFromLittleEndian<quint64>(at + OFFSET_FILE_INDEX);
    fields.muiFileSize = qFromLittleEndian<quint64>(at + OFFSET_FILE_SIZE);
    fields.muiType = word(OFFSET_TYPE);
    fields.muiCreationTime = word(OFFSET_CREATION);
    fields.muiWriteTime = word(OFFSET_WRITE);
    fields.muiAttributes = word(OFFSET_ATTRIBUTES);
    fields.muiLinkCount = word(OFFSET_LINKS);
    fields.muiVolumeIndex = word(OFFSET_VOLUME_INDEX);
    return fields;
}

QList<unsigned> ResyncRecord::ruleIds() const
{
    QList<unsigned> rules;
    // The stored length is in bytes, so 8 means two ids.
    unsigned const count = word(OFFSET_RULES_LENGTH) / 4;
    for (unsigned i = 0; i < count; ++i)
        rules.append(word(FIXED_SIZE + 4 * i));
    return rules;
}

QString ResyncRecord::name() const
{
    return text(FIXED_SIZE + word(OFFSET_RULES_LENGTH), word(OFFSET_NAME_LENGTH));
}

QString ResyncRecord::owner() const
{
    return text(FIXED_SIZE + word(OFFSET_RULES_LENGTH) + word(OFFSET_NAME_LENGTH), word(OFFSET_OWNER_LENGTH));
}

QString ResyncRecord::group() const
{
    return text(FIXED_SIZE + word(OFFSET_RULES_LENGTH) + word(OFFSET_NAME_LENGTH) + word(OFFSET_OWNER_LENGTH),
                word(OFFSET_GROUP_LENGTH));
}

// Appends the leading values of an entry record straight from the flat form, in the order
// takeEntryFields() reads. Record type, rules, name, owner and group are not written, so whatever
// the record needs besides is the caller's to append.
bool ResyncRecord::packEntryFields(Quarn::PackBuffer& out) const
{
    Fields const f = fields();
    // The flat record has no object type of its own, so it is derived from the attributes: 0x30
    // has the 0x10 bit set and gives 2, while 0x20 gives 1.
    unsigned const objectType = (f.muiAttributes & DIRECTORY_ATTRIBUTE) != 0 ? 2 : 1;
    return out.append(objectType) && out.append(static_cast<unsigned long long>(f.muiParentId)) &&
           out.append(static_cast<unsigned long long>(f.muiId)) &&
           out.append(static_cast<unsigned long long>(f.muiVolumeSerial)) &&
           out.append(static_cast<unsigned long long>(f.muiFileIndex)) &&
           out.append(static_cast<unsigned long long>(f.muiFileSize)) && out.append(f.muiAttributes) &&
           out.append(f.muiLinkCount) && out.append(f.muiCreationTime) && out.append(f.muiWriteTime);
}

// ---------------------------------------------------------------- ResyncRecordWriter

QByteArray const ResyncRecordWriter::MARKER = QByteArray::fromHex("efbeeddaebfeadde");

ResyncRecordWriter::ResyncRecordWriter(ResyncChannel& channel) : moChannel(channel), muiRecordNumber(0)
{
}

// Drops what the previous record held and begins with the type, which read() takes first. The
// returned buffer is the writer's own, so the caller appends to it and then calls send(); a second
// start() before that discards the content.
Quarn::PackBuffer& ResyncRecordWriter::start(unsigned type)
{
    moRecord.reset();
    moRecord.append(type);
    return moRecord;
}

void ResyncRecordWriter::send(bool flush)
{
    // Raised before use, so the first record is number 1. The reader counts the same way from 0,
    // which means that one writer and one reader must stay paired for the life of the stream.
    ++muiRecordNumber;
    RESYNC_TRACE(TraceDebug, << "Send record" << muiRecordNumber);
    // The frame is 8 marker bytes and the 8-byte little-endian number. No length is written here,
    // yet read() expects a 4-byte length right after the frame, so the extent sent next has to
    // begin with it.
    char header[16];
    std::memcpy(header, MARKER.constData(), 8);
    put64(header + 8, muiRecordNumber);
    moChannel.send(header, sizeof header);
    Quarn::Extent const bytes = moRecord.extent();
    moChannel.send(bytes.data(), bytes.size());
    if (flush)
        moChannel.flush();
}

void ResyncRecordWriter::sendType(unsigned type, bool flush)
{
    start(type);
    send(flush);
}

bool ResyncRecordWriter::packRules(Quarn::PackBuffer& out, QList<unsigned> const& rules)
{
    if (!out.append(static_cast<unsigned>(rules.size())))
        return false;
    for (unsigned rule : rules)
        if (!out.append(rule))
            return false;
    return true;
}

// Writes the common values and then, for a request, just the path. A reply adds decision and rules
// before the path, and for types other than the two new-directory ones also owner, group, the two
// flags and the streams. The reply argument given to decodeEntry() must match the one used here.
bool ResyncRecordWriter::packEntry(Quarn::PackBuffer& out, DirEntry const& entry, bool reply)
{
    bool ok = out.append(entry.muiObjectType) && out.append(static_cast<unsigned long long>(entry.muiParentId)) &&
              out.append(static_cast<unsigned long long>(entry.muiId)) &&
              out.append(static_cast<unsigned long long>(entry.moLink.muiVolumeSerial)) &&
              out.append(static_cast<unsigned long long>(entry.moLink.muiFileIndex)) &&
              out.append(static_cast<unsigned long long>(entry.moLink.muiDataSize)) &&
              out.append(entry.muiAttributes) && out.append(entry.moLink.muiLinkCount) &&
              out.append(entry.moLink.muiCreationTime) && out.append(entry.moLink.muiWriteTime);
    if (!ok)
        return false;
    if (!reply)
        return out.append(entry.msPath);
    if (!out.append(entry.muiDecision) || !packRules(out, entry.mtRules) || !out.append(entry.msPath))
        return false;
    if (entry.muiType == ResyncRecord::eNewDirectory || entry.muiType == ResyncRecord::eNewDirectoryFileList)
        return true;
    // A root or volume still writes a stream count, fixed at 0, even if the entry holds streams.
    // The layout stays the same for the reader, which makes no exception for these types.
    bool const noStreams = entry.muiType == ResyncRecord::eRoot || entry.muiType == ResyncRecord::eVolume;
    if (!out.append(entry.msOwner) || !out.append(entry.msGroup) || !out.append(entry.mbUnavailable) ||
        !out.append(entry.mbInFlux) || !out.append(noStreams ? 0u : static_cast<unsigned>(entry.mtStreams.size())))
        return false;
    if (!noStreams)
        for (StreamDetails const& stream : entry.mtStreams)
            if (!stream.pack(out))
                return false;
    return true;
}

// Carries no parent id, volume serial, file index, link count or data size;
// decodeDirectoryDetails() sets the first four of these to 0.
bool ResyncRecordWriter::packDirectoryDetails(Quarn::PackBuffer& out, DirEntry const& entry)
{
    return out.append(entry.muiObjectType) && out.append(static_cast<unsigned long long>(entry.muiId)) &&
           out.append(entry.muiAttributes) && out.append(entry.moLink.muiCreationTime) &&
           out.append(entry.moLink.muiWriteTime) && out.append(entry.muiDecision) && packRules(out, entry.mtRules) &&
           out.append(entry.msPath) && out.append(entry.msOwner) && out.append(entry.msGroup);
}

// Unlike an entry record this leaves out the entry's own id and the data size, while parent id,
// volume serial and file index are kept.
bool ResyncRecordWriter::packFileDetails(Quarn::PackBuffer& out, DirEntry const& entry)
{
    return out.append(entry.muiObjectType) && out.append(static_cast<unsigned long long>(entry.muiParentId)) &&
           out.append(static_cast<unsigned long long>(entry.moLink.muiVolumeSerial)) &&
           out.append(static_cast<unsigned long long>(entry.moLink.muiFileIndex)) && out.append(entry.muiAttributes) &&
           out.append(entry.moLink.muiLinkCount) && out.append(entry.moLink.muiCreationTime) &&
           out.append(entry.moLink.muiWriteTime) && out.append(entry.muiDecision) && packRules(out, entry.mtRules) &&
           out.append(entry.msPath) && out.append(entry.msOwner) && out.append(entry.msGroup);
}

// ---------------------------------------------------------------- ResyncRecordReader

ResyncRecordReader::ResyncRecordReader(ResyncChannel& channel, unsigned lengthCap)
    : moChannel(channel), muiRecordType(0), muiRecordLength(0), muiRecordNumber(0),
      muiLengthCap(std::max(lengthCap, MINIMUM_LENGTH_CAP))
{
}

// Reads MaxRecordLength from resync.cfg. A cap still at 0, as when there is no config directory or
// the file doesn't load, means the default; any other value is raised to the minimum if it lies
// below. The constructor knows only the minimum, so passing it 0 gives that and not the default.
unsigned ResyncRecordReader::configuredLengthCap()
{
    unsigned cap = 0;
    QString const directory = Quarn::FixedPath::config();
    if (!directory.isEmpty()) {
        Quarn::Config config;
        if (config.load(directory + QStringLiteral("/resync.cfg"), QString()))
            config.get(cap, QStringLiteral("MaxRecordLength"));
    }
    return cap == 0 ? DEFAULT_LENGTH_CAP : std::max(cap, MINIMUM_LENGTH_CAP);
}

// Reads one record and returns its type, leaving the rest of the body in moRecord with the type
// already taken. An empty list of expected types makes every record fail.
unsigned ResyncRecordReader::read(QList<int> const& expected)
{
    char header[16];
    moChannel.read(header, sizeof header);
    // Counted before the comparison, to match the writer's numbering from 1. A lost or repeated
    // record shows up as a number that is off, and since the stream can't be realigned, the
    // session ends.
    ++muiRecordNumber;
    if (std::memcmp(header, ResyncRecordWriter::MARKER.constData(), 8) != 0) {
        RESYNC_TRACE(TraceAlways, << "Failed to read record marker from input");
        throw ResyncAbort(QStringLiteral("Failed to read record marker from input"));
    }
    quint64 const number = qFromLittleEndian<quint64>(header + 8);
    if (number != muiRecordNumber) {
        RESYNC_TRACE(TraceAlways, << "Incorrect record number, expected" << muiRecordNumber << "got" << number);
        throw ResyncAbort(QStringLiteral("Incorrect record number"));
    }
    char lengthWord[4];
    moChannel.read(lengthWord, sizeof lengthWord);
    muiRecordLength = qFromLittleEndian<quint32>(lengthWord);
    RESYNC_TRACE(TraceDebug, << "STATS: transferred" << moChannel.bytesRead());
    // The length covers the type word but not itself, so a record with nothing but a type has
    // length 4. Anything less would leave no type to take.
    if (muiRecordLength < 4) {
        RESYNC_TRACE(TraceAlways, << "Error received invalid length");
        throw ResyncAbort(QStringLiteral("Received invalid record length"));
    }
    // Tested before the buffer is sized, so a damaged length can't request more memory than the
    // cap allows. A length equal to the cap still passes.
    if (muiRecordLength > muiLengthCap) {
        RESYNC_TRACE(TraceAlways, << "Error received invalid length" << muiRecordLength << "above the cap of"
                                  << muiLengthCap);
        throw ResyncAbort(QStringLiteral("Received invalid record length"));
    }
    RESYNC_TRACE(TraceDebug, << "Read" << muiRecordLength << "byte record" << number);
    moRecord.size(muiRecordLength);
    moChannel.read(moRecord.data(), muiRecordLength);
    RESYNC_TRACE(TraceDebug, << "STATS: transferred" << moChannel.bytesRead());
    muiRecordType = moRecord.takeUint32();
    RESYNC_TRACE(TraceVerbose, << "Type" << muiRecordType << "Length" << muiRecordLength);
    // The body has been read in full by now, so an unexpected type is refused with the channel
    // standing at the next record.
    if (expected.contains(static_cast<int>(muiRecordType)))
        return muiRecordType;
    RESYNC_TRACE(TraceAlways, << "Unexpected record type" << muiRecordType);
    RESYNC_TRACE(TraceAlways, << static_cast<unsigned>(expected.size()) << "types expected");
    for (int type : expected)
        RESYNC_TRACE(TraceAlways, << "Type" << type);
    throw ResyncAbort(QStringLiteral("Unexpected record type"));
}

// Tells whether count elements of elementSize bytes can still be in the buffer. The product is
// formed in 64 bits: 1073741824 elements of 4 bytes make 4294967296, which would be 0 in 32 bits
// and pass. With 8 bytes left, two 4-byte elements fit and three don't.
bool ResyncRecordReader::countFits(Quarn::UnpackBuffer const& in, unsigned count, unsigned elementSize)
{
    return static_cast<quint64>(count) * elementSize <= in.available();
}

bool ResyncRecordReader::unpackRules(Quarn::UnpackBuffer& in, QList<unsigned>& rules)
{
    rules.clear();
    unsigned count = 0;
    if (!in.take(count) || !ResyncRecordReader::countFits(in, count, 4))
        return false;
    rules.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        rules.append(in.takeUint32());
    return true;
}

void ResyncRecordReader::decodeEntry(Quarn::UnpackBuffer& in, unsigned type, bool reply, FileIO& fileIO,
                                     DirEntry& entry)
{
    // Sets everything that a request or a shortened reply does not carry, so an entry that is used
    // again keeps no rules, streams, owner or flags from its previous record.
    entry.muiType = type;
    entry.meState = eNotFound;
    entry.mtRules.clear();
    entry.mtStreams.clear();
    entry.msOwner.clear();
    entry.msGroup.clear();
    entry.mbUnavailable = false;
    entry.mbInFlux = false;
    if (!takeEntryFields(in, entry))
        throw ResyncAbort(DECODE_FAILED);
    if (!reply) {
        if (!in.take(entry.msPath))
            throw ResyncAbort(DECODE_FAILED);
        // A request has no decision on the wire, so this one is filled in.
        entry.muiDecision = eResyncSendAll;
    } else {
        if (!in.take(entry.muiDecision) || !unpackRules(in, entry.mtRules) || !in.take(entry.msPath))
            throw ResyncAbort(DECODE_FAILED);
        if (type != ResyncRecord::eNewDirectory && type != ResyncRecord::eNewDirectoryFileList) {
            if (!Taker(in)(entry.msOwner)(entry.msGroup)(entry.mbUnavailable))
                throw ResyncAbort(DECODE_FAILED);
            // A set flag ends the reading: for an unavailable entry mbInFlux stays false, and in
            // both cases the stream list stays empty.
            if (!entry.mbUnavailable) {
                if (!in.take(entry.mbInFlux))
                    throw ResyncAbort(DECODE_FAILED);
                if (!entry.mbInFlux) {
                    unsigned count = 0;
                    if (!in.take(count) || !ResyncRecordReader::countFits(in, count, StreamDetails::PACKED_SIZE))
                        throw ResyncAbort(DECODE_FAILED);
                    entry.mtStreams.reserve(count);
                    for (unsigned i = 0; i < count; ++i) {
                        StreamDetails stream;
                        if (!stream.unpack(in))
                            throw ResyncAbort(DECODE_FAILED);
                        entry.mtStreams.append(stream);
                    }
                }
            }
        }
    }
    // Applies to requests and replies alike. Other types, the new-directory ones included, keep
    // the path as it was received.
    if (type == ResyncRecord::eDirectory || type == ResyncRecord::eVolume)
        entry.msPath = fileIO.withSeparator(entry.msPath, true);
}

void ResyncRecordReader::decodeDirectoryDetails(Quarn::UnpackBuffer& in, DirEntry& entry)
{
    entry.muiType = ResyncRecord::eDirectoryDetails;
    entry.meState = eFound;
    // These values are not in the record and are zeroed so that none is left from earlier use. The
    // data size, the streams and the two flags aren't touched and keep what the caller's entry
    // held.
    entry.muiParentId = 0;
    entry.moLink.muiVolumeSerial = 0;
    entry.moLink.muiFileIndex = 0;
    entry.moLink.muiLinkCount = 0;
    if (!Taker(in)(entry.muiObjectType)(entry.muiId)(entry.muiAttributes)(entry.moLink.muiCreationTime)(
            entry.moLink.muiWriteTime)(entry.muiDecision) ||
        !unpackRules(in, entry.mtRules) || !Taker(in)(entry.msPath)(entry.msOwner)(entry.msGroup))
        throw ResyncAbort(DECODE_FAILED);
}

void ResyncRecordReader::decodeFileDetails(Quarn::UnpackBuffer& in, DirEntry& entry)
{
    entry.muiType = ResyncRecord::eFileDetails;
    entry.meState = eFound;
    // The record has no id of its own, so 0 stands in for it. The data size isn't in the record
    // either, but it is left as the caller had it.
    entry.muiId = 0;
    if (!Taker(in)(entry.muiObjectType)(entry.muiParentId)(entry.moLink.muiVolumeSerial)(entry.moLink.muiFileIndex)(
            entry.muiAttributes)(entry.moLink.muiLinkCount)(entry.moLink.muiCreationTime)(entry.moLink.muiWriteTime)(
            entry.muiDecision) ||
        !unpackRules(in, entry.mtRules) || !Taker(in)(entry.msPath)(entry.msOwner)(entry.msGroup))
        throw ResyncAbort(DECODE_FAILED);
}
