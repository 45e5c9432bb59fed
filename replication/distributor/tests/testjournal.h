#ifndef REPLICATION_DISTRIBUTOR_TESTS_TESTJOURNAL_H
#define REPLICATION_DISTRIBUTOR_TESTS_TESTJOURNAL_H

#include "filtertools/tests/logrecordsamples.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Packed capture records as the capture daemon writes them into its journal
// files: the file's header record, LOGMSG records with a code and a text,
// and write records with data.
namespace TestJournal {

inline std::string packed(LogRecord const* record)
{
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(record);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string header()
{
    LogRecordSamples::Sample sample(ePacketLogHeader, 0, 1);
    return packed(sample.record());
}

inline std::string message(std::uint32_t code, std::string const& text, std::uint64_t sequence = 0)
{
    LogRecordSamples::Sample sample(ePacketLogMsg, sequence, 2);
    LogRecord* const record = sample.record();
    record->item.msg.type = code;
    record->item.msg.level = 1;
    record->item.msg.text = const_cast<char*>(text.c_str());
    record->item.msg.data = LogBuffer{0, 0, nullptr};
    return packed(record);
}

inline std::string write(std::uint64_t sequence, unsigned dataLength)
{
    LogRecordSamples::Sample sample(ePacketWrite, sequence, 3, dataLength);
    return packed(sample.record());
}

inline void append(std::string const& path, std::string const& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << bytes;
}

} // namespace TestJournal

#endif
