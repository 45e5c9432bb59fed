#ifndef REPLICATION_DISTRIBUTOR_FILELOGSTATE_H
#define REPLICATION_DISTRIBUTOR_FILELOGSTATE_H

#include <QByteArray>
#include <QString>

#include <cstdint>

// The resume point of a journal list, stored as a 272-byte record: current
// ack (u64), current position (u64), both little-endian, then the current
// file in the local 8-bit encoding, NUL-terminated and zero-padded to 256
// bytes. A path of 256 bytes or more does not fit: the record then holds the
// bare file name, which resolves against the journal directory when read.
// In memory the current file is always the full path.
struct FileLogState {
    static constexpr unsigned SIZE = 272;
    static constexpr unsigned FILE_FIELD_SIZE = 256;

    std::uint64_t mulCurrentAck = 0;
    std::uint64_t mulCurrentPosition = 0;
    QString msCurrentFile;

    QByteArray encode() const;
    // False, leaving the state as it was, unless `record` is 272 bytes.
    bool decode(QByteArray const& record, QString const& journalDirectory);
    bool operator==(FileLogState const& other) const
    {
        return mulCurrentAck == other.mulCurrentAck && mulCurrentPosition == other.mulCurrentPosition &&
               msCurrentFile == other.msCurrentFile;
    }
};

#endif
