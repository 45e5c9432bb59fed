#ifndef FILTERTOOLS_TESTS_LOGRECORDSAMPLES_H
#define FILTERTOOLS_TESTS_LOGRECORDSAMPLES_H

// Capture records of every kind for tests and benchmarks: a sample is one
// record whose every field follows from its kind, sequence number and seed,
// built in storage of its own (the view, then the strings and buffers it
// points at), with helpers to pack it and to compare decoded records.

#include "filtertools/logrecord.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace LogRecordSamples {

// Kinds outside the table that readers still take (header only).
constexpr std::uint32_t UNKNOWN_KIND = 77;

class Sample {
public:
    // `dataLength`, when not 0, sets the length of every buffer part.
    Sample(std::uint32_t packetType, std::uint64_t sequence, unsigned seed, unsigned dataLength = 0)
    {
        LogKind const* row = logRecordKind(packetType);
        std::vector<std::string> texts;
        std::vector<std::vector<unsigned char>> blobs;
        if (row != nullptr) {
            for (unsigned i = 0; i < row->partCount; ++i) {
                LogField const& field = row->parts[i];
                if (field.type == eLogFieldBuffer) {
                    unsigned const length = dataLength != 0 ? dataLength : (seed * 7 + i * 13 + packetType) % 41;
                    std::vector<unsigned char> bytes(length);
                    for (unsigned j = 0; j < length; ++j)
                        bytes[j] = static_cast<unsigned char>(seed + j * 31 + i);
                    blobs.push_back(bytes);
                } else {
                    texts.push_back("/data/dir" + std::to_string(seed) + "/file-" + std::to_string(packetType) +
                                    "-" + std::to_string(i) + ".txt");
                }
            }
        }
        std::string const process = "proc-" + std::to_string(seed);
        std::size_t size = LOG_RECORD_SIZE + 64 + process.size() + 1;
        for (std::string const& text : texts)
            size += text.size() + 8;
        for (std::vector<unsigned char> const& blob : blobs)
            size += blob.size() + 8;
        mSize = size;
        mStorage.reset(new std::uint64_t[(size + 7) / 8]());
        char* at = reinterpret_cast<char*>(mStorage.get()) + LOG_RECORD_SIZE;
        auto place = [&at](void const* data, std::size_t length) {
            char* const where = at;
            if (length > 0)
                std::memcpy(where, data, length);
            at += (length + 7) & ~std::size_t(7);
            return where;
        };

        LogRecord* view = record();
        view->packetType = packetType;
        view->flags = LOG_FLAG_ALLOCATED | (seed % 3);
        view->sequence = sequence;
        view->time = 1700000000u + seed;
        view->ruleSet = seed % 5 + 1;
        unsigned const ruleCount = seed % 3;
        std::uint32_t rules[2] = {100 + seed, 200 + seed};
        view->rules.length = 4 * ruleCount;
        view->rules.data = ruleCount > 0 ? place(rules, 4 * ruleCount) : nullptr;
        view->processName = seed % 4 == 0 ? nullptr : place(process.c_str(), process.size() + 1);
        view->shc = 0x1111ull * seed;
        if (row == nullptr)
            return;

        unsigned char* view8 = reinterpret_cast<unsigned char*>(view);
        for (unsigned i = 0; i < row->scalarCount; ++i) {
            LogField const& field = row->scalars[i];
            if (field.type == eLogFieldU64) {
                std::uint64_t const value = (std::uint64_t(seed) << 32) | (field.offset * 3u + 1);
                std::memcpy(view8 + field.offset, &value, 8);
            } else {
                std::uint32_t const value = seed * 1000u + field.offset;
                std::memcpy(view8 + field.offset, &value, 4);
            }
        }
        unsigned text = 0;
        unsigned blob = 0;
        for (unsigned i = 0; i < row->partCount; ++i) {
            LogField const& field = row->parts[i];
            if (field.type == eLogFieldBuffer) {
                std::vector<unsigned char> const& bytes = blobs[blob++];
                LogBuffer const value{static_cast<std::uint32_t>(bytes.size()), 0,
                                      bytes.empty() ? nullptr : place(bytes.data(), bytes.size())};
                std::memcpy(view8 + field.offset, &value, sizeof value);
                continue;
            }
            std::string const& value = texts[text++];
            char* const where = place(value.c_str(), value.size() + 1);
            std::memcpy(view8 + field.offset, &where, sizeof where);
            // Offsets into a path: its parent directory's name and its last
            // component.
            std::uint32_t const fileName = static_cast<std::uint32_t>(value.rfind('/') + 1);
            std::uint32_t const parentName = static_cast<std::uint32_t>(value.find('/', 1) + 1);
            if (field.indexOffsets[1] != 0) {
                std::memcpy(view8 + field.indexOffsets[0], &parentName, 4);
                std::memcpy(view8 + field.indexOffsets[1], &fileName, 4);
            } else if (field.indexOffsets[0] != 0) {
                std::memcpy(view8 + field.indexOffsets[0], &fileName, 4);
            }
        }
    }

    Sample(Sample const&) = delete;
    Sample& operator=(Sample const&) = delete;
    Sample(Sample&&) = default;

    LogRecord* record() { return reinterpret_cast<LogRecord*>(mStorage.get()); }
    LogRecord const* record() const { return reinterpret_cast<LogRecord const*>(mStorage.get()); }

private:
    std::unique_ptr<std::uint64_t[]> mStorage;
    std::size_t mSize = 0;
};

// Every kind of the table, then one kind outside it.
inline std::vector<std::uint32_t> allKinds()
{
    unsigned count = 0;
    LogKind const* rows = logRecordKinds(&count);
    std::vector<std::uint32_t> kinds;
    for (unsigned i = 0; i < count; ++i)
        kinds.push_back(rows[i].packetType);
    kinds.push_back(UNKNOWN_KIND);
    return kinds;
}

// The packed bytes of a view; empty when packing fails.
inline std::vector<unsigned char> pack(LogRecord const* record)
{
    LogSegments segments;
    if (logRecordConvert(eLogConvertPack, const_cast<LogRecord*>(record), &segments) != eLogRecordOk)
        return {};
    std::vector<unsigned char> bytes;
    for (std::uint32_t i = 0; i < segments.count; ++i) {
        LogBuffer const& segment = segments.segment[i];
        bytes.insert(bytes.end(), segment.data, segment.data + segment.length);
    }
    return bytes;
}

inline std::string text(char const* value) { return value == nullptr ? std::string() : std::string(value); }

inline std::string bytesOf(LogBuffer const& buffer)
{
    return buffer.length == 0 ? std::string() : std::string(buffer.data, buffer.length);
}

// Where two views differ in a packed field, or an empty text when they agree.
// A missing string equals an empty one (a missing string travels as "").
inline std::string difference(LogRecord const* expected, LogRecord const* actual)
{
    if (expected->packetType != actual->packetType || expected->flags != actual->flags ||
        expected->sequence != actual->sequence || expected->time != actual->time ||
        expected->ruleSet != actual->ruleSet || expected->shc != actual->shc)
        return "header";
    if (bytesOf(expected->rules) != bytesOf(actual->rules))
        return "rules";
    if (text(expected->processName) != text(actual->processName))
        return "process name";
    LogKind const* row = logRecordKind(expected->packetType);
    if (row == nullptr)
        return std::string();
    unsigned char const* a = reinterpret_cast<unsigned char const*>(expected);
    unsigned char const* b = reinterpret_cast<unsigned char const*>(actual);
    for (unsigned i = 0; i < row->scalarCount; ++i) {
        LogField const& field = row->scalars[i];
        if (std::memcmp(a + field.offset, b + field.offset, field.type == eLogFieldU64 ? 8 : 4) != 0)
            return "scalar at " + std::to_string(field.offset);
    }
    for (unsigned i = 0; i < row->partCount; ++i) {
        LogField const& field = row->parts[i];
        std::string left;
        std::string right;
        if (field.type == eLogFieldBuffer) {
            LogBuffer x;
            LogBuffer y;
            std::memcpy(&x, a + field.offset, sizeof x);
            std::memcpy(&y, b + field.offset, sizeof y);
            left = bytesOf(x);
            right = bytesOf(y);
        } else {
            char* x;
            char* y;
            std::memcpy(&x, a + field.offset, sizeof x);
            std::memcpy(&y, b + field.offset, sizeof y);
            left = text(x);
            right = text(y);
        }
        if (left != right)
            return "part at " + std::to_string(field.offset);
    }
    return std::string();
}

// A reader over bytes in memory that delivers at most `chunk` bytes a call.
struct MemoryInput {
    unsigned char const* data;
    std::size_t size;
    std::size_t position;
    unsigned chunk;
};

inline int readMemory(void* context, void* destination, unsigned count)
{
    MemoryInput* input = static_cast<MemoryInput*>(context);
    std::size_t n = std::min<std::size_t>(count, input->size - input->position);
    if (input->chunk != 0)
        n = std::min<std::size_t>(n, input->chunk);
    if (n == 0)
        return 0;
    std::memcpy(destination, input->data + input->position, n);
    input->position += n;
    return static_cast<int>(n);
}

inline int readFile(void* context, void* destination, unsigned count)
{
    std::size_t const n = std::fread(destination, 1, count, static_cast<std::FILE*>(context));
    return static_cast<int>(n);
}

// One record read through a reader into a record buffer of its own.
struct Received {
    int result = -1;
    unsigned size = 0;
    unsigned tableOffset = 0;
    std::vector<std::uint64_t> storage;

    LogRecord* record() { return reinterpret_cast<LogRecord*>(storage.data()); }
    unsigned char const* bytes() const { return reinterpret_cast<unsigned char const*>(storage.data()); }
    // The packed record as it lies in the buffer.
    std::vector<unsigned char> packed() const { return {bytes() + tableOffset, bytes() + size}; }
};

inline Received receive(LogRecordReader const& reader, bool index = true)
{
    Received received;
    LogSegments segments;
    received.result = logRecordReadHeader(&received.size, &reader, &segments);
    if (received.result != eLogRecordOk)
        return received;
    received.storage.assign((received.size + 7) / 8, 0);
    received.result =
        logRecordReceive(&received.tableOffset, &reader, &segments, received.storage.data(), nullptr, nullptr);
    if (received.result == eLogRecordOk && index)
        received.result = logRecordIndex(received.storage.data(), nullptr, nullptr);
    return received;
}

inline Received receive(std::vector<unsigned char> const& bytes, unsigned chunk = 0)
{
    MemoryInput input{bytes.data(), bytes.size(), 0, chunk};
    LogRecordReader const reader{readMemory, &input};
    return receive(reader);
}

} // namespace LogRecordSamples

#endif
