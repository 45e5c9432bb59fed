#ifndef REPLICATION_RESYNC_RESYNCRECORD_H
#define REPLICATION_RESYNC_RESYNCRECORD_H

#include "baselibrary/buffer.h"
#include "baselibrary/packbuffer.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct DirEntry;
class FileIO;
class ResyncChannel;

// The digest of one byte range: offset, length, whether a digest was taken,
// and the 32-byte digest block (the SHA-1 in its first 20 bytes, zeros after).
struct Checksum {
    static constexpr unsigned DIGEST_BLOCK = 32;
    static constexpr unsigned SHA1_SIZE = 20;
    // The fewest bytes a packed checksum takes.
    static constexpr unsigned PACKED_SIZE = 8 + 8 + 4 + 4 + DIGEST_BLOCK;

    quint64 muiOffset = 0;
    quint64 muiLength = 0;
    unsigned muiHasDigest = 0;
    QByteArray moDigest = QByteArray(DIGEST_BLOCK, '\0');

    // Takes the first 20 bytes of a SHA-1 result and sets hasDigest.
    void setDigest(Quarn::Extent const& sha1);
    bool pack(Quarn::PackBuffer& out) const;
    // False when the bytes end early or the digest block is not 32 bytes.
    bool unpack(Quarn::UnpackBuffer& in);
    bool operator==(Checksum const& other) const = default;
};

// A checksum of a whole range and the checksums of its chunks.
struct ChecksumList {
    static constexpr unsigned PACKED_SIZE = Checksum::PACKED_SIZE + 4;

    Checksum moWhole;
    QList<Checksum> mtChunks;

    bool pack(Quarn::PackBuffer& out) const;
    // False when the bytes end early or the chunk count runs past them.
    bool unpack(Quarn::UnpackBuffer& in);
    bool operator==(ChecksumList const& other) const = default;
};

// One stream of an entry: its name, attributes, whole-stream checksum and one
// checksum list per sparse segment.
struct StreamDetails {
    static constexpr unsigned PACKED_SIZE = 4 + 4 + ChecksumList::PACKED_SIZE + 4;

    QString msName;
    unsigned muiAttributes = 0;
    ChecksumList moChecksum;
    QList<ChecksumList> mtSparse;

    bool pack(Quarn::PackBuffer& out) const;
    bool unpack(Quarn::UnpackBuffer& in);
    bool operator==(StreamDetails const& other) const = default;
};

// One backup stream as the reading end hands it to the writing end: logical
// name, stream id, stream attributes, the bytes that follow the header and,
// for a sparse block, where in the file they belong.
struct StreamHeader {
    QString msLogicalName;
    unsigned muiId = 0;
    unsigned muiAttributes = 0;
    quint64 muiSize = 0;
    quint64 muiOffset = 0;

    bool pack(Quarn::PackBuffer& out) const;
    bool unpack(Quarn::UnpackBuffer& in);
    bool operator==(StreamHeader const& other) const = default;
};

// The snapshot bounds that close a record stream (end-of-data record).
struct ResyncEndOfData {
    unsigned muiEndTime = 0;
    quint64 muiEndSequence = 0;
    unsigned muiStartTime = 0;
    quint64 muiStartSequence = 0;

    bool pack(Quarn::PackBuffer& out) const;
    bool unpack(Quarn::UnpackBuffer& in);
    bool operator==(ResyncEndOfData const& other) const = default;
};

// A spool record: what the sender's scan writes for each volume, directory
// and file into its paged lists. An 80-byte fixed part (little-endian) and
// after it the rule ids (u32 each), then name, owner and group in UTF-16
// without terminator, each part as long as the byte length at 64-76 says.
// The buffer always holds at least the fixed part; assign() keeps only
// records whose lengths add up to their size.
class ResyncRecord {
public:
    enum TypeE {
        eDirectory = 1,
        eFile = 2,
        eInFluxPath = 3,
        eNewDirectory = 4,
        eNewDirectoryFileList = 5,
        eRoot = 6,
        eVolume = 7,
        ePartialPath = 10,
        eDirectoryDetails = 11,
        eFileDetails = 12,
        eStreamHeader = 14,
        eStreamEnd = 15,
        eEntryDataEnd = 16,
        eStreamData = 17,
        eLinkData = 18,
        eDirectoryHashEntry = 19,
        ePartialPathList = 80,
        eDirectorySummaries = 81,
        eDirectoryReplies = 82,
        eRequestedDirectories = 83,
        eFileSummaries = 84,
        eFileReplies = 85,
        eRequestedFiles = 86,
        eInFluxFiles = 87,
        eDirectoryHashList = 88,
        eLinkDataList = 89,
        eEnd = 91,
        eEndOfData = 92
    };

    static constexpr unsigned FIXED_SIZE = 80;

    // The fixed fields; those a type does not use stay 0.
    struct Fields {
        quint64 muiParentId = 0;
        quint64 muiId = 0;
        quint64 muiVolumeSerial = 0;
        quint64 muiFileIndex = 0;
        quint64 muiFileSize = 0;
        unsigned muiType = 0;
        unsigned muiCreationTime = 0;
        unsigned muiWriteTime = 0;
        unsigned muiAttributes = 0;
        unsigned muiLinkCount = 0;
        unsigned muiVolumeIndex = 0;
        bool operator==(Fields const& other) const = default;
    };

    ResyncRecord();

    // Makes the record 80 + n bytes with the fixed part zeroed.
    Quarn::Buffer& variableSize(unsigned n);
    // Fills the record: fixed fields, the four lengths and the parts.
    void build(Fields const& fields, QList<unsigned> const& ruleIds, QString const& name,
               QString const& owner = QString(), QString const& group = QString());
    // A copy of a record read from a list; false (and an empty record) when
    // it is shorter than its fixed part or its lengths do not fit its size.
    bool assign(Quarn::Extent const& bytes);

    unsigned length() const { return moBuffer.size(); }
    Quarn::Extent extent() const { return Quarn::Extent(moBuffer.data(), moBuffer.size()); }

    Fields fields() const;
    QList<unsigned> ruleIds() const;
    QString name() const;
    QString owner() const;
    QString group() const;

    // The common part of an entry record in the stream, re-packed from this
    // record: object type, the five u64 fields, attributes, link count,
    // creation and last-write time.
    bool packEntryFields(Quarn::PackBuffer& out) const;

private:
    unsigned word(unsigned offset) const;
    QString text(unsigned offset, unsigned length) const;

    Quarn::Buffer moBuffer;
};

// Writes the record stream: each record as the marker, the next record
// number and the bytes of a PackBuffer (its size word, the record type, the
// payload). Numbers start at 1 and only grow. Used on the session's thread.
class ResyncRecordWriter {
public:
    explicit ResyncRecordWriter(ResyncChannel& channel);

    // The record buffer, emptied and holding the type.
    Quarn::PackBuffer& start(unsigned type);
    // Sends the record built since start(); flushes when asked.
    void send(bool flush = false);
    // A record of its type alone (list markers and ends).
    void sendType(unsigned type, bool flush);
    quint64 recordNumber() const { return muiRecordNumber; }

    // An entry record's payload after its type: the entry fields and, in
    // summary form, the path; in reply form the action, the rules and the
    // path, then (but for types 4 and 5) owner, group, the two flags and the
    // streams.
    static bool packEntry(Quarn::PackBuffer& out, DirEntry const& entry, bool reply);
    static bool packDirectoryDetails(Quarn::PackBuffer& out, DirEntry const& entry);
    static bool packFileDetails(Quarn::PackBuffer& out, DirEntry const& entry);
    static bool packRules(Quarn::PackBuffer& out, QList<unsigned> const& rules);

    static QByteArray const MARKER;

private:
    ResyncChannel& moChannel;
    Quarn::PackBuffer moRecord;
    quint64 muiRecordNumber;
};

// Reads the record stream and checks each frame: marker, the next number, a
// length of at least 4 and at most the cap, a type the caller expects. A
// frame that fails ends the session with ResyncAbort, and nothing after the
// bad frame's header is read. The body of the last record is kept, the
// cursor after its type word.
class ResyncRecordReader {
public:
    static constexpr unsigned DEFAULT_LENGTH_CAP = 256u * 1024 * 1024;
    static constexpr unsigned MINIMUM_LENGTH_CAP = 64u * 1024;
    static constexpr unsigned HEADER_SIZE = 20;

    explicit ResyncRecordReader(ResyncChannel& channel, unsigned lengthCap = DEFAULT_LENGTH_CAP);

    // The cap of the settings: "MaxRecordLength" of resync.cfg in the
    // configuration directory, at least MINIMUM_LENGTH_CAP; the default
    // when the file or the value is missing.
    static unsigned configuredLengthCap();

    // Reads the next record; returns its type.
    unsigned read(QList<int> const& expected);

    Quarn::UnpackBuffer& record() { return moRecord; }
    unsigned type() const { return muiRecordType; }
    unsigned length() const { return muiRecordLength; }
    quint64 recordNumber() const { return muiRecordNumber; }
    unsigned lengthCap() const { return muiLengthCap; }

    // An entry record of a summary or reply list into entry; a directory's
    // or volume's path gets its trailing separator from fileIO. Throws
    // ResyncAbort "Failed to decode DirEntry" on a record that ends early or
    // whose counts run past it.
    static void decodeEntry(Quarn::UnpackBuffer& in, unsigned type, bool reply, FileIO& fileIO, DirEntry& entry);
    static void decodeDirectoryDetails(Quarn::UnpackBuffer& in, DirEntry& entry);
    static void decodeFileDetails(Quarn::UnpackBuffer& in, DirEntry& entry);
    // A rule list; false when it ends early or its count runs past the bytes.
    static bool unpackRules(Quarn::UnpackBuffer& in, QList<unsigned>& rules);
    // Whether count elements of at least elementSize bytes each can still be
    // in what the reader has left: checked before anything is sized from a
    // count that came from a peer.
    static bool countFits(Quarn::UnpackBuffer const& in, unsigned count, unsigned elementSize);

private:
    ResyncChannel& moChannel;
    Quarn::UnpackBuffer moRecord;
    unsigned muiRecordType;
    unsigned muiRecordLength;
    quint64 muiRecordNumber;
    unsigned muiLengthCap;
};

#endif
