#ifndef REPLICATION_REPOSITORY_RESTOREWRITER_H
#define REPLICATION_REPOSITORY_RESTOREWRITER_H

#include "replication/repository/restoresource.h"

#include "replication/common/repmetadata.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/extent.h"
#include "baselibrary/packbuffer.h"

#include <QString>

#include <cstdint>
#include <stdexcept>

// Writes the records of a restore into the buffers of its data channel, as
// the restore receiver reads them. Each record is a PackBuffer image: a u32
// length, then record type u32, object sequence u64, job id u32, restore id
// u32 and the fields of its type (little-endian). A data record's length word
// covers its 36 header bytes only; its chunk follows, and a chunk never
// crosses a channel buffer (a header may). Stream data are read straight
// into the channel's buffers.
//
// A channel operation that fails throws ChannelError, after a system-log
// entry and a trace unless the restore is aborted. Used by one thread.
class RestoreWriter {
public:
    enum RecordE : std::uint32_t {
        eRecordError = 1,
        eRecordStreamHeader = 2,
        eRecordData = 3,
        eRecordMetadata = 4,
        eRecordMetadataPath = 5,
        eRecordFinished = 6,
        eRecordLink = 7,
        eRecordLinkPath = 8
    };

    class ChannelError : public std::runtime_error {
    public:
        explicit ChannelError(char const* text) : std::runtime_error(text) {}
    };

    explicit RestoreWriter(Quarn::Datachannel& channel);

    // After the channel is set up: its buffer size and the data header size.
    void setUp();
    unsigned headerSize() const { return muiHeaderSize; }
    unsigned bufferSize() const { return muiBufferSize; }

    void setJob(std::uint32_t jobId) { muiJobId = jobId; }
    void setRestoreId(std::uint32_t restoreId) { muiRestoreId = restoreId; }
    void setSequence(std::uint64_t sequence) { mulSequence = sequence; }
    std::uint64_t sequence() const { return mulSequence; }
    void setAborted(bool aborted) { mbAborted = aborted; }
    bool aborted() const { return mbAborted; }

    // The stream identifier and attributes of a stream name (the Windows
    // backup numbers).
    static std::uint32_t streamId(QString const& name);
    static std::uint32_t streamAttributes(QString const& name);

    void sendError(std::uint32_t code, QString const& text, QString const& identifier);
    void sendStreamHeader(QString const& name, std::uint64_t size);
    // The stream's data records; false when the stream did not open or a
    // read came short (the chunk's missing bytes are then zeros).
    bool sendStreamData(RestoreSource::Node& node, QString const& name, std::uint64_t size);
    // Record 5 when withPath, else 4.
    void sendMetadata(RepMetadata const& metadata, bool multiLink, bool withPath, QString const& path,
                      QString const& identifier);
    // Record 8 when withPath, else 7.
    void sendLink(std::uint64_t firstSequence, bool withPath, QString const& path);
    void sendFinished(std::uint32_t status, std::uint32_t errorCount);
    void flush();

private:
    void head(Quarn::PackBuffer& record, RecordE type) const;
    void send(Quarn::PackBuffer& record);
    void available(Quarn::Extent& extent);
    void used(unsigned count);
    void fail(char const* log, char const* trace, char const* text, Quarn::Datachannel::Result result) const;

    Quarn::Datachannel& moChannel;
    unsigned muiHeaderSize = 40;
    unsigned muiBufferSize = 0;
    std::uint32_t muiJobId = 0;
    std::uint32_t muiRestoreId = 0;
    std::uint64_t mulSequence = 0;
    bool mbAborted = false;
};

#endif
