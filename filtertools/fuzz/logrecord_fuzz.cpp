// Feeds arbitrary bytes to the record reader as a log of records, in chunks
// whose size the first byte chooses, and uses every record it accepts the
// way readers do: every decoded string and buffer is read to its end, rule
// ids are added, the self-relative form is made and the record is packed
// again.
#include "filtertools/logrecord.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Records stay small so that one input costs little.
constexpr unsigned FUZZ_RECORD_CAP = 1024 * 1024;

// State the read callback keeps between calls. The position counts the bytes already handed out
// and stays at or below size, so the subtraction in readInput cannot wrap. A chunk of 0 sets no
// limit.
struct Input {
    std::uint8_t const* data;
    std::size_t size;
    std::size_t position;
    unsigned chunk;
};

// Returns the number of bytes delivered, or 0 once the input is used up, which the reader's loop
// takes as a failure. With a chunk of 3, a request for 8 bytes is met by deliveries of 3, 3 and 2,
// so short reads are exercised too.
int readInput(void* context, void* destination, unsigned count)
{
    Input* input = static_cast<Input*>(context);
    std::size_t n = count;
    if (n > input->size - input->position)
        n = input->size - input->position;
    if (input->chunk != 0 && n > input->chunk)
        n = input->chunk;
    if (n == 0)
        return 0;
    std::memcpy(destination, input->data + input->position, n);
    input->position += n;
    return static_cast<int>(n);
}

// Reads every byte the view points at, so that the sanitizers see a read
// past what the record holds.
unsigned touch(LogRecord const* record)
{
    unsigned sum = 0;
    auto bytes = [&sum](char const* data, std::uint32_t length) {
        for (std::uint32_t i = 0; i < length; ++i)
            sum += static_cast<unsigned char>(data[i]);
    };
    auto text = [&sum](char const* value) {
        if (value != nullptr)
            sum += static_cast<unsigned>(std::strlen(value));
    };
    bytes(record->rules.data, record->rules.length);
    text(record->processName);
    LogKind const* row = logRecordKind(record->packetType);
    if (row == nullptr)
        return sum;
    unsigned char const* view = reinterpret_cast<unsigned char const*>(record);
    for (unsigned i = 0; i < row->partCount; ++i) {
        LogField const& field = row->parts[i];
        if (field.type == eLogFieldBuffer) {
            LogBuffer value;
            std::memcpy(&value, view + field.offset, sizeof value);
            bytes(value.data, value.length);
        } else if (field.type == eLogFieldString) {
            char* value;
            std::memcpy(&value, view + field.offset, sizeof value);
            text(value);
            for (std::uint8_t const index : field.indexOffsets) {
                // An index offset of 0 means that the string has no such index. Decoding accepted
                // the index as less than the segment's length, so value + offset still lies in the
                // segment, whose last zero byte ends the read.
                if (index != 0 && value != nullptr) {
                    std::uint32_t offset;
                    std::memcpy(&offset, view + index, 4);
                    text(value + offset);
                }
            }
        }
    }
    return sum;
}

// Expects a buffer filled by logRecordReceive, where the header alone is decoded. logRecordIndex
// must come first, because touch and the packing below follow the item pointers that it sets.
void use(std::vector<std::uint64_t>& buffer)
{
    char itemText[LOG_ITEM_TEXT_SIZE];
    char headerText[LOG_HEADER_TEXT_SIZE];
    if (logRecordIndex(buffer.data(), itemText, headerText) != eLogRecordOk)
        return;
    LogRecord* record = reinterpret_cast<LogRecord*>(buffer.data());
    // The volatile sum gives the reads a visible result, so they cannot be optimised away.
    volatile unsigned sink = touch(record);

    LogSegments segments;
    if (logRecordConvert(eLogConvertPack, record, &segments) == eLogRecordOk) {
        for (std::uint32_t i = 0; i < segments.count; ++i)
            for (std::uint32_t j = 0; j < segments.segment[i].length; ++j)
                sink = sink + static_cast<unsigned char>(segments.segment[i].data[j]);
    }

    std::uint32_t const ids[] = {1, 2, 3};
    // A null target asks for the size and the second call fills the buffer. Three ids add 24
    // bytes, as each id is stored twice.
    int const grownSize = logRecordAddRules(nullptr, buffer.data(), nullptr, ids, 3);
    if (grownSize > 0 && static_cast<unsigned>(grownSize) <= 2 * FUZZ_RECORD_CAP) {
        std::vector<std::uint64_t> grown((grownSize + 7) / 8);
        unsigned offset = 0;
        if (logRecordAddRules(&offset, buffer.data(), grown.data(), ids, 3) == eLogRecordOk) {
            sink = sink + touch(reinterpret_cast<LogRecord const*>(grown.data()));
            sink = sink + static_cast<unsigned>(logRecordBufferSize(grown.data()));
        }
    }

    // The unpacked form holds offsets in its pointer slots, so touch must not be run on it.
    int const unpackedSize = logRecordUnpack(nullptr, buffer.data(), 8);
    if (unpackedSize > 0 && static_cast<unsigned>(unpackedSize) <= 2 * FUZZ_RECORD_CAP) {
        std::vector<std::uint64_t> unpacked((unpackedSize + 7) / 8);
        sink = sink + static_cast<unsigned>(logRecordUnpack(unpacked.data(), buffer.data(), 8));
    }
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte gives a chunk from 0 to 16: 35 % 17 is 1, which delivers single bytes.
    Input input{data + 1, size - 1, 0, data[0] % 17u};
    LogRecordReader const reader{readInput, &input};
    for (;;) {
        LogSegments segments;
        unsigned recordSize = 0;
        if (logRecordReadHeader(&recordSize, &reader, &segments) != eLogRecordOk)
            break;
        if (recordSize > FUZZ_RECORD_CAP)
            break;
        // Whole 64-bit words keep the record aligned, and the rounding up covers a size that is no
        // multiple of 8.
        std::vector<std::uint64_t> buffer((recordSize + 7) / 8);
        unsigned offset = 0;
        if (logRecordReceive(&offset, &reader, &segments, buffer.data(), nullptr, nullptr) != eLogRecordOk)
            break;
        use(buffer);
    }
    return 0;
}
