// Feeds port messages to the daemon's message handling: the first byte picks
// the port (debug, command, sync logging, async logging, mirror), the rest is
// the message. Every reply must be a whole header with data within both the
// message's reply buffer and the length it states.

#include "filterdriver/fuse/qfcomms.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfmirror.h"
#include "filterdriver/fuse/qfport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::uint32_t read32(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

void prepare()
{
    gQfDriverGlobals.reset();
    // No debug thread runs: nothing is queued for a trace file.
    gQfDriverGlobals.moDebug.mbThreadEnded = true;
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moSettingsLock);
    gQfDriverGlobals.msRulesFile = "/nonexistent/capturefilter/rules";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const prepared = (prepare(), true);
    (void)prepared;
    if (size < 1)
        return 0;
    gQfTraceThreshold = QF_NONE + 1;
    unsigned const port = data[0] % 5;
    std::vector<std::uint8_t> const input(data + 1, data + size);
    std::vector<std::uint8_t> output;
    if (port == 0)
        QfDebugPortMessage(nullptr, input, output);
    else if (port == 4)
        QfMirrorMessage(nullptr, input, output);
    else
        QfCommsMessage(port, input, output);
    gQfDriverGlobals.moDebug.mbToFile = false;

    if (port == 4) {
        if (output.size() != QF_MIRROR_REPLY_SIZE)
            __builtin_trap();
        return 0;
    }
    if (output.empty())
        return 0;
    if (input.size() < QF_HEADER_SIZE || output.size() < QF_HEADER_SIZE)
        __builtin_trap();
    std::uint32_t const replyBuffer = read32(input, 20);
    std::uint32_t const status = read32(output, 12);
    std::uint32_t const length = read32(output, 16);
    if (output.size() > replyBuffer)
        __builtin_trap();
    if (status == eQfReplyTooSmall ? output.size() != QF_HEADER_SIZE : output.size() != QF_HEADER_SIZE + length)
        __builtin_trap();
    return 0;
}
