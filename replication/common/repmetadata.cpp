/*
 * Packs and unpacks object records in two buffer formats and answers queries on their streams. The
 * templates writeRecord, readCommon and readRecord hold the field order once for both formats, and
 * a small adapter for each buffer kind gives them the same put and get calls. Writer and reader
 * must therefore change together, field by field. Reading starts from a cleared record, fills it
 * through the public setters and ends with a cleared one on failure. The stream walk keeps its
 * position inside the record, so two walks over one record disturb each other.
 */
#include "replication/common/repmetadata.h"

#include "baselibrary/packbuffer.h"
#include "baselibrary/trace.h"

#include <QHash>

#include <cstring>

#define REPMETADATA_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

// Compared exactly, case included: an entry named "data" does not supply the data size and digest.
QString const DATA_STREAM = QStringLiteral("Data");

// The two packings behind one reading and writing routine.
struct AlignedForm {
    AlignedPackBuffer& buffer;

    // The casts settle which append overload is called, whatever plain types the fixed-width names
    // stand for on the platform.
    bool put(std::uint32_t value) { return buffer.append(static_cast<unsigned>(value)); }
    bool put(std::uint64_t value) { return buffer.append(static_cast<unsigned long long>(value)); }
    bool put(bool value) { return buffer.append(value); }
    bool put(QString const& value) { return buffer.append(value); }
    bool put(RepMetadata::Digest const& digest) { return buffer.append(digest.data(), RepMetadata::DIGEST_SIZE); }

    bool get(std::uint32_t& value) { return buffer.take(value); }
    // Goes through a local because std::uint64_t may be unsigned long, and a reference to unsigned
    // long long cannot bind to that.
    bool get(std::uint64_t& value)
    {
        unsigned long long taken = 0;
        bool const ok = buffer.take(taken);
        value = taken;
        return ok;
    }
    bool get(bool& value) { return buffer.take(value); }
    bool get(QString& value) { return buffer.take(value); }
    bool get(RepMetadata::Digest& digest) { return buffer.take(digest.data(), RepMetadata::DIGEST_SIZE); }
    unsigned left() const { return buffer.available(); }
};

// One of the two pointers is null: serialize sets out and deserialize sets in. A put on a reading
// form, or a get on a writing one, would dereference null.
struct PackedForm {
    Quarn::PackBuffer* out;
    Quarn::UnpackBuffer* in;

    bool put(std::uint32_t value) { return out->append(static_cast<unsigned>(value)); }
    bool put(std::uint64_t value) { return out->append(static_cast<unsigned long long>(value)); }
    bool put(bool value) { return out->append(value); }
    bool put(QString const& value) { return out->append(value); }
    bool put(RepMetadata::Digest const& digest) { return out->append(digest.data(), RepMetadata::DIGEST_SIZE); }

    bool get(std::uint32_t& value)
    {
        unsigned taken = 0;
        bool const ok = in->take(taken);
        value = taken;
        return ok;
    }
    bool get(std::uint64_t& value)
    {
        unsigned long long taken = 0;
        bool const ok = in->take(taken);
        value = taken;
        return ok;
    }
    bool get(bool& value) { return in->take(value); }
    bool get(QString& value) { return in->take(value); }
    bool get(RepMetadata::Digest& digest)
    {
        QByteArray bytes;
        // The byte array comes with its own length, so it is checked before the copy: with 20
        // bytes, memcpy would read 16 past the end.
        if (!in->take(bytes) || bytes.size() != static_cast<qsizetype>(RepMetadata::DIGEST_SIZE))
            return false;
        std::memcpy(digest.data(), bytes.constData(), RepMetadata::DIGEST_SIZE);
        return true;
    }
    unsigned left() const { return in->available(); }
};

} // namespace

RepMetadata::RepMetadata() { clear(); }

void RepMetadata::clear()
{
    meType = eInvalid;
    muiObjectType = 0;
    mbPlaceHolder = false;
    muiAttributes = 0;
    muiCreateTimeRepos = 0;
    muiModTimeRepos = 0;
    muiCreateTime = 0;
    muiModTime = 0;
    msOwner.clear();
    msSourceMachine.clear();
    muiStreamCount = 0;
    mulDataSize = 0;
    mbDataDeduped = false;
    matDataDigest.fill(0);
    mtStreams.clear();
    miStreamPosition = 0;
}

// The stream's name and id are dropped, and the list is emptied, so the stream walk and findStream
// find nothing afterwards. The stream count is not touched; a caller that wants one sets it
// itself.
void RepMetadata::setFromStream(Stream const& stream)
{
    mulDataSize = stream.mulSize;
    mbDataDeduped = stream.mbDeduped;
    matDataDigest = stream.matDigest;
    mtStreams.clear();
    miStreamPosition = 0;
    meType = eSnapshot;
}

void RepMetadata::setStreams(QList<Stream> const& streams)
{
    mtStreams = streams;
    miStreamPosition = 0;
    finaliseBackup();
}

void RepMetadata::finaliseBackup()
{
    meType = eBackup;
    muiStreamCount = static_cast<std::uint32_t>(mtStreams.size());
    // Reset first, so that a list without a "Data" entry reports size 0 and a zero digest instead
    // of values from an earlier call.
    mulDataSize = 0;
    mbDataDeduped = false;
    matDataDigest.fill(0);
    for (Stream const& stream : std::as_const(mtStreams)) {
        // The first match wins; a second entry of the same name stays in the list but does not
        // affect these values.
        if (stream.msName == DATA_STREAM) {
            mulDataSize = stream.mulSize;
            mbDataDeduped = stream.mbDeduped;
            matDataDigest = stream.matDigest;
            break;
        }
    }
}

namespace {

template <typename Form> bool writeRecord(RepMetadata const& record, Form form)
{
    RepMetadata::TypeE const type = record.type();
    if (type == RepMetadata::eInvalid)
        return form.put(std::uint32_t(0));
    if (type != RepMetadata::eSnapshot && type != RepMetadata::eBackup)
        return true;
    // For a backup the count comes from the list itself, not from the settable field, because the
    // reader takes exactly that many entries. A count of 2 before three entries would leave the
    // third in the buffer, to be taken for whatever follows.
    std::uint32_t const count =
        type == RepMetadata::eBackup ? static_cast<std::uint32_t>(record.streams().size()) : record.streamCount();
    // The && chain fixes the order of the fields and stops at the first append that fails; what
    // was appended before it stays in the buffer.
    bool ok = form.put(std::uint32_t(type)) && form.put(record.objectType()) && form.put(record.placeHolder()) &&
              form.put(record.attributes()) && form.put(record.createTimeRepos()) &&
              form.put(record.modTimeRepos()) && form.put(record.createTime()) && form.put(record.modTime()) &&
              form.put(record.owner()) && form.put(record.sourceMachine()) && form.put(count);
    if (type == RepMetadata::eSnapshot)
        return ok && form.put(record.dataSize()) && form.put(record.dataDeduped()) && form.put(record.dataDigest());
    for (RepMetadata::Stream const& stream : record.streams())
        ok = ok && form.put(stream.msName) && form.put(stream.mulId) && form.put(stream.mulSize) &&
             form.put(stream.mbDeduped) && form.put(stream.matDigest);
    return ok;
}

// The fields from objectType through streamCount.
template <typename Form> bool readCommon(RepMetadata& record, Form& form)
{
    std::uint32_t objectType = 0, attributes = 0, createRepos = 0, modRepos = 0, create = 0, mod = 0, count = 0;
    bool placeHolder = false;
    QString owner;
    QString source;
    // All ten values go to locals first, so a record that ends within them changes nothing in the
    // target.
    if (!(form.get(objectType) && form.get(placeHolder) && form.get(attributes) && form.get(createRepos) &&
          form.get(modRepos) && form.get(create) && form.get(mod) && form.get(owner) && form.get(source) &&
          form.get(count)))
        return false;
    record.setObjectType(objectType);
    record.setPlaceHolder(placeHolder);
    record.setAttributes(attributes);
    record.setCreateTimeRepos(createRepos);
    record.setModTimeRepos(modRepos);
    record.setCreateTime(create);
    record.setModTime(mod);
    record.setOwner(owner);
    record.setSourceMachine(source);
    record.setStreamCount(count);
    return true;
}

// Reads one record; false leaves it for the caller to clear.
template <typename Form> bool readRecord(RepMetadata& record, Form& form, bool traced)
{
    std::uint32_t type = 0;
    if (!form.get(type))
        return false;
    // A packed 0 is a complete record of its own with no fields after it. Success therefore does
    // not promise a usable record: callers have to look at type() too.
    if (type == RepMetadata::eInvalid)
        return true;
    if (type == RepMetadata::eSnapshot) {
        std::uint64_t size = 0;
        bool deduped = false;
        RepMetadata::Digest digest{};
        if (!readCommon(record, form) || !form.get(size) || !form.get(deduped) || !form.get(digest)) {
            if (traced)
                REPMETADATA_TRACE(TraceAlways, << "extract failed" << form.left());
            return false;
        }
        if (traced)
            REPMETADATA_TRACE(TraceDebug, << "Got a snapshot");
        RepMetadata::Stream summary;
        summary.mulSize = size;
        summary.mbDeduped = deduped;
        summary.matDigest = digest;
        // The count tells how many streams the object has, although a snapshot record carries none
        // of them: it may say 3 while streams() is empty.
        std::uint32_t const count = record.streamCount();
        record.setFromStream(summary);
        record.setStreamCount(count);
        return true;
    }
    if (type == RepMetadata::eBackup) {
        if (!readCommon(record, form))
            return false;
        // Entries are read one by one: the count never sizes anything.
        QList<RepMetadata::Stream> streams;
        // A damaged count such as 4000000000 costs no memory up front: the loop ends at the first
        // entry the buffer cannot supply.
        for (std::uint32_t i = 0; i < record.streamCount(); ++i) {
            RepMetadata::Stream stream;
            if (!(form.get(stream.msName) && form.get(stream.mulId) && form.get(stream.mulSize) &&
                  form.get(stream.mbDeduped) && form.get(stream.matDigest)))
                return false;
            streams.append(stream);
        }
        record.setStreams(streams);
        return true;
    }
    // The length of an unknown kind cannot be known, so nothing behind it could be read reliably
    // either. This line is traced for both formats, unlike the ones that depend on the traced
    // flag.
    REPMETADATA_TRACE(TraceAlways, << "Unknown type" << type);
    return false;
}

} // namespace

bool RepMetadata::serialize(AlignedPackBuffer& buffer) const { return writeRecord(*this, AlignedForm{buffer}); }

bool RepMetadata::serialize(Quarn::PackBuffer& buffer) const { return writeRecord(*this, PackedForm{&buffer, nullptr}); }

bool RepMetadata::deserialize(AlignedUnpackBuffer& buffer)
{
    // Needed even on success: a packed 0 returns without setting any field, and old values would
    // otherwise survive in a reused record.
    clear();
    AlignedForm form{buffer};
    bool const ok = readRecord(*this, form, true);
    // A backup that fails among its entries already has its common fields set, so they are wiped
    // here. The trace below then shows the cleared record.
    if (!ok)
        clear();
    REPMETADATA_TRACE(TraceDebug, << "OUT:deserialize" << *this << ok);
    return ok;
}

bool RepMetadata::deserialize(Quarn::UnpackBuffer& buffer)
{
    clear();
    PackedForm form{nullptr, &buffer};
    bool const ok = readRecord(*this, form, false);
    if (!ok)
        clear();
    return ok;
}

RepMetadata::StreamHeader RepMetadata::headerOf(Stream const& stream)
{
    static QHash<QString, std::uint32_t> const ids = {
        {QStringLiteral("Data"), 1},     {QStringLiteral("Ea"), 2},     {QStringLiteral("Security"), 3},
        {QStringLiteral("Link"), 5},     {QStringLiteral("Property"), 6}, {QStringLiteral("Object"), 7},
        {QStringLiteral("Reparse"), 8},
    };
    StreamHeader header;
    header.msName = stream.msName;
    // Names outside the table get 4. So "Reparse" yields id 8 and attributes 0, "Security" id 3
    // and attributes 2, and a name like "Notes" id 4 and attributes 0. The name size and the
    // reserved field keep their 0.
    header.muiId = ids.value(stream.msName, 4);
    header.muiAttributes = stream.msName == QLatin1String("Security") ? 2 : 0;
    header.mulSize = stream.mulSize;
    return header;
}

// Rewinds the walk without delivering an entry; the first header comes from the nextStream call
// after it.
bool RepMetadata::firstStream()
{
    miStreamPosition = 0;
    return !mtStreams.isEmpty();
}

bool RepMetadata::nextStream(StreamHeader& header)
{
    // With two entries the calls return true, true and then false, and the last leaves header as
    // it was. Further calls stay false until firstStream, or a call that replaces the streams,
    // resets the position.
    if (miStreamPosition < 0 || miStreamPosition >= mtStreams.size())
        return false;
    header = headerOf(mtStreams.at(miStreamPosition++));
    return true;
}

// Independent of the walk: the position is neither used nor moved. It returns the first entry of
// that name and leaves header unchanged when there is none.
bool RepMetadata::findStream(QString const& name, StreamHeader& header) const
{
    for (Stream const& stream : mtStreams) {
        if (stream.msName == name) {
            header = headerOf(stream);
            return true;
        }
    }
    return false;
}

Quarn::Trace& operator<<(Quarn::Trace& trace, RepMetadata const& metadata)
{
    // Prints the stored stream count, which for a snapshot differs from the length of the stream
    // list.
    return trace << "type" << static_cast<unsigned>(metadata.type()) << "object" << metadata.objectType() << "streams"
                 << metadata.streamCount() << "data size" << static_cast<unsigned long long>(metadata.dataSize());
}
