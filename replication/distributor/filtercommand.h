#ifndef REPLICATION_DISTRIBUTOR_FILTERCOMMAND_H
#define REPLICATION_DISTRIBUTOR_FILTERCOMMAND_H

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// The message every request and every reply on the capture daemon's command
// and logging ports carries: a 24-byte little-endian header, then `length`
// data bytes.
//
//   offset 0  u64 sequence  the record acknowledged (18); 0 otherwise
//   offset 8  u32 command   the command code, echoed in the reply
//   offset 12 u32 status    requests: the longest wait of a read in ms;
//                           replies: the reply status
//   offset 16 u32 length    data bytes behind the header; in a reply of
//                           status 1 the number of bytes the reply needs
//   offset 20 u32 reply     requests: the size of the sender's reply buffer,
//                           header included (0: no reply wanted)
struct FilterCommand {
    enum CodeE : std::uint32_t {
        eReloadRules = 1,
        eJournalName = 3,
        eRulesPath = 4,
        eNewJournal = 5,
        eRelogOpenFiles = 6,
        eStartSnapshot = 7,
        eEndSnapshot = 8,
        eAddLogEntry = 9,
        eReloadConfig = 10,
        eSyncStart = 15,
        eSyncStop = 16,
        eSyncRead = 17,
        eSyncAck = 18,
        eAsyncStart = 20,
        eAsyncStop = 21,
        eAsyncRead = 22,
        eInjectPolicy = 25,
        // The rules in force: u32 1 while a set is installed, u32 its version.
        eRulesInForce = 29
    };

    enum StatusE : std::uint32_t { eFailure = 0, eBufferTooSmall = 1, eNoData = 2, eSuccess = 3 };

    static constexpr std::size_t HEADER_SIZE = 24;
    // No capture record, and so no reply, is ever larger than this.
    static constexpr std::uint32_t MAXIMUM_REPLY_DATA = 64u * 1024 * 1024;

    std::uint64_t muiSequence = 0;
    std::uint32_t muiCommand = 0;
    std::uint32_t muiStatus = 0;
    std::uint32_t muiLength = 0;
    std::uint32_t muiReplySize = 0;

    // The request's bytes: this header (its length that of data) and data.
    QByteArray request(QByteArray const& data = QByteArray()) const;
    // Reads the header of a reply; false when fewer than HEADER_SIZE bytes
    // came.
    static bool readHeader(char const* bytes, std::size_t size, FilterCommand& header);

    // What the reader makes of the reply to a read.
    enum ReadReplyE {
        eReadData,      // the record bytes: data, length
        eReadRetry,     // no data within the wait
        eReadGrow,      // the reply buffer must grow to length + HEADER_SIZE
        eReadFailed     // a failure status, or a reply that does not hold together
    };
    // Interprets the reply to a read command (size bytes received): for
    // eReadData, data points at length record bytes inside bytes; for
    // eReadGrow, length is the data length the driver needs. Every length
    // is checked against what arrived and against MAXIMUM_REPLY_DATA.
    static ReadReplyE interpretReadReply(char const* bytes, std::size_t size, std::uint32_t command,
                                         char const*& data, std::uint32_t& length, std::uint32_t& status);
};

#endif
