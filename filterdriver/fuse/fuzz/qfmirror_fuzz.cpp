// Feeds mirror-port messages to the port: the message is taken apart, and
// every text and buffer of the view it gives must lie inside the record
// (never in the handle behind it); the message is then performed, with the
// mirror thread running and no volume attached, and its reply must be the
// 16 bytes of a mirror reply.

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfmirror.h"
#include "filterdriver/fuse/qfmirrorrecord.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void prepare()
{
    gQfDriverGlobals.reset();
    // No debug thread runs: nothing is queued for a trace file.
    gQfDriverGlobals.moDebug.mbThreadEnded = true;
    QfMirrorStart();
}

bool within(char const* pointer, std::size_t length, std::uint8_t const* first, std::uint8_t const* end)
{
    auto const* at = reinterpret_cast<std::uint8_t const*>(pointer);
    return at >= first && at <= end && length <= static_cast<std::size_t>(end - at);
}

void check(std::vector<std::uint8_t> const& input, QfMirrorRequest const& request)
{
    LogKind const* kind = logRecordKind(request.moRecord.packetType);
    if (kind == nullptr)
        return;
    std::uint8_t const* first = input.data() + LOG_RECORD_SIZE;
    std::uint8_t const* end = input.data() + request.muiRecordLength;
    auto const* view = reinterpret_cast<unsigned char const*>(&request.moRecord);
    for (unsigned i = 0; i < kind->partCount; ++i) {
        LogField const& field = kind->parts[i];
        if (field.type == eLogFieldString) {
            char const* text = nullptr;
            std::memcpy(&text, view + field.offset, sizeof text);
            if (text != nullptr && (!within(text, 1, first, end) ||
                                    std::memchr(text, 0, static_cast<std::size_t>(end - reinterpret_cast<std::uint8_t const*>(text))) == nullptr))
                __builtin_trap();
        } else {
            LogBuffer buffer;
            std::memcpy(&buffer, view + field.offset, sizeof buffer);
            if (buffer.data == nullptr ? buffer.length != 0 : !within(buffer.data, buffer.length, first, end))
                __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const prepared = (prepare(), true);
    (void)prepared;
    gQfTraceThreshold = QF_NONE + 1;
    std::vector<std::uint8_t> const input(data, data + size);
    QfMirrorRequest request;
    if (QfSuccess(QfMirrorReadRequest(input, request))) {
        if (request.muiRecordLength + 8 != input.size())
            __builtin_trap();
        check(input, request);
    }
    std::vector<std::uint8_t> output;
    if (QfMirrorMessage(nullptr, input, output) != STATUS_SUCCESS || output.size() != QF_MIRROR_REPLY_SIZE)
        __builtin_trap();
    gQfDriverGlobals.moDebug.mbToFile = false;
    return 0;
}
