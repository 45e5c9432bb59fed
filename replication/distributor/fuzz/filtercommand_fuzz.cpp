// Feeds arbitrary bytes to the reader of the capture daemon's port replies
// as the reply to a sync and an async read, and to the header reader, and
// touches every byte a reply is said to hold.
#include "replication/distributor/filtercommand.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size)
{
    char const* const text = reinterpret_cast<char const*>(bytes);
    FilterCommand header;
    volatile std::uint32_t sink = 0;
    if (FilterCommand::readHeader(text, size, header))
        sink = sink + header.muiCommand + header.muiLength;
    for (std::uint32_t command : {FilterCommand::eSyncRead, FilterCommand::eAsyncRead}) {
        char const* data = nullptr;
        std::uint32_t length = 0;
        std::uint32_t status = 0;
        if (FilterCommand::interpretReadReply(text, size, command, data, length, status) ==
            FilterCommand::eReadData) {
            for (std::uint32_t i = 0; i < length; ++i)
                sink = sink + static_cast<unsigned char>(data[i]);
        }
    }
    (void)sink;
    return 0;
}
