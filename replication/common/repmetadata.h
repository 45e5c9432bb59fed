#ifndef REPLICATION_COMMON_REPMETADATA_H
#define REPLICATION_COMMON_REPMETADATA_H

#include "replication/common/alignedpackbuffer.h"

#include <QList>
#include <QString>

#include <array>
#include <cstdint>

namespace Quarn {
class PackBuffer;
class Trace;
class UnpackBuffer;
} // namespace Quarn

// The repository's description of one object version: its kind, attributes,
// times, owner, source machine and data streams. Packed in the aligned form
// (reader protocol, change events) and in the PackBuffer form (restore
// channel). A record that ends early is never left half filled: reading
// clears it to eInvalid and reports failure. For eBackup the "Data" stream's
// size, flag and digest are always those of the entry named "Data".
class RepMetadata {
public:
    enum TypeE : std::uint32_t { eInvalid = 0, eSnapshot = 1, eBackup = 2 };

    static constexpr unsigned DIGEST_SIZE = 36;
    using Digest = std::array<unsigned char, DIGEST_SIZE>;

    // One data stream of an object.
    struct Stream {
        QString msName;
        std::uint64_t mulId = 0;
        std::uint64_t mulSize = 0;
        bool mbDeduped = false;
        Digest matDigest{};
    };

    // A stream as a backup stream header for restoring through file I/O.
    struct StreamHeader {
        QString msName;
        std::uint32_t muiId = 0;
        std::uint32_t muiAttributes = 0;
        std::uint64_t mulSize = 0;
        std::uint32_t muiNameSize = 0;
        std::uint32_t muiReserved = 0;
    };

    RepMetadata();
    void clear();

    TypeE type() const { return meType; }
    void setType(TypeE type) { meType = type; }
    std::uint32_t objectType() const { return muiObjectType; }
    void setObjectType(std::uint32_t value) { muiObjectType = value; }
    bool placeHolder() const { return mbPlaceHolder; }
    void setPlaceHolder(bool value) { mbPlaceHolder = value; }
    std::uint32_t attributes() const { return muiAttributes; }
    void setAttributes(std::uint32_t value) { muiAttributes = value; }
    std::uint32_t createTimeRepos() const { return muiCreateTimeRepos; }
    void setCreateTimeRepos(std::uint32_t value) { muiCreateTimeRepos = value; }
    std::uint32_t modTimeRepos() const { return muiModTimeRepos; }
    void setModTimeRepos(std::uint32_t value) { muiModTimeRepos = value; }
    std::uint32_t createTime() const { return muiCreateTime; }
    void setCreateTime(std::uint32_t value) { muiCreateTime = value; }
    std::uint32_t modTime() const { return muiModTime; }
    void setModTime(std::uint32_t value) { muiModTime = value; }
    QString const& owner() const { return msOwner; }
    void setOwner(QString const& value) { msOwner = value; }
    QString const& sourceMachine() const { return msSourceMachine; }
    void setSourceMachine(QString const& value) { msSourceMachine = value; }
    std::uint32_t streamCount() const { return muiStreamCount; }
    void setStreamCount(std::uint32_t value) { muiStreamCount = value; }
    std::uint64_t dataSize() const { return mulDataSize; }
    void setDataSize(std::uint64_t value) { mulDataSize = value; }
    bool dataDeduped() const { return mbDataDeduped; }
    void setDataDeduped(bool value) { mbDataDeduped = value; }
    Digest const& dataDigest() const { return matDataDigest; }
    void setDataDigest(Digest const& value) { matDataDigest = value; }
    QList<Stream> const& streams() const { return mtStreams; }

    // A summary of one stream: its size, flag and digest; type eSnapshot.
    void setFromStream(Stream const& stream);
    // Every stream; type eBackup, the "Data" values from its entry.
    void setStreams(QList<Stream> const& streams);

    bool serialize(AlignedPackBuffer& buffer) const;
    bool serialize(Quarn::PackBuffer& buffer) const;
    bool deserialize(AlignedUnpackBuffer& buffer);
    bool deserialize(Quarn::UnpackBuffer& buffer);

    bool firstStream();
    bool nextStream(StreamHeader& header);
    bool findStream(QString const& name, StreamHeader& header) const;

private:
    static StreamHeader headerOf(Stream const& stream);
    void finaliseBackup();

    TypeE meType;
    std::uint32_t muiObjectType;
    bool mbPlaceHolder;
    std::uint32_t muiAttributes;
    std::uint32_t muiCreateTimeRepos;
    std::uint32_t muiModTimeRepos;
    std::uint32_t muiCreateTime;
    std::uint32_t muiModTime;
    QString msOwner;
    QString msSourceMachine;
    std::uint32_t muiStreamCount;
    std::uint64_t mulDataSize;
    bool mbDataDeduped;
    Digest matDataDigest;
    QList<Stream> mtStreams;
    // The next entry of the stream iteration; not part of any packed form.
    int miStreamPosition;
};

Quarn::Trace& operator<<(Quarn::Trace& trace, RepMetadata const& metadata);

#endif
