/*
 * Turns one or two pieces of memory into a single count-prefixed deflate block and back, keeping
 * no state between calls. Compressing writes the count, then feeds both pieces through one zlib
 * stream, so they need not be joined in memory first. Unpacking reads the count, checks it, sizes
 * the target from it and lets zlib fill that much. Both directions release the zlib state before
 * they judge its result.
 */
#include "baselibrary/ipcpacketblock.h"

#include <zlib.h>

#include <limits>

namespace Quarn {

bool IpcPacketBlock::compress(Extent const& first, Extent const& second, QByteArray& block)
{
    // Summed in 64 bits: two sizes near 4 GiB would wrap in 32 bits and slip under the check.
    unsigned long long const total = static_cast<unsigned long long>(first.size()) + second.size();
    if (total > std::numeric_limits<unsigned int>::max())
        return false;
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    uLong const bound = deflateBound(&stream, static_cast<uLong>(total));
    // The count bytes and the bound together must stay within an int, which also makes the bound
    // fit avail_out below.
    if (bound > static_cast<uLong>(std::numeric_limits<int>::max()) - HEADER_SIZE) {
        deflateEnd(&stream);
        return false;
    }
    block.resize(static_cast<qsizetype>(HEADER_SIZE + bound));
    unsigned char* const out = reinterpret_cast<unsigned char*>(block.data());
    unsigned int const count = static_cast<unsigned int>(total);
    out[0] = static_cast<unsigned char>(count >> 24);
    out[1] = static_cast<unsigned char>(count >> 16);
    out[2] = static_cast<unsigned char>(count >> 8);
    out[3] = static_cast<unsigned char>(count);
    stream.next_out = out + HEADER_SIZE;
    stream.avail_out = static_cast<uInt>(bound);
    int result = Z_OK;
    Extent const* const parts[2] = {&first, &second};
    for (Extent const* part : parts) {
        if (part->size() == 0)
            continue;
        // The stream has one input window, so the earlier piece must be consumed before next_in
        // moves on. For the first piece avail_in is 0 and nothing runs; the last piece is left to
        // the finishing call.
        while (result == Z_OK && stream.avail_in != 0)
            result = deflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK)
            break;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part->data()));
        stream.avail_in = part->size();
    }
    if (result == Z_OK)
        result = deflate(&stream, Z_FINISH);
    uLong const written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        block.clear();
        return false;
    }
    block.resize(static_cast<qsizetype>(HEADER_SIZE + written));
    return true;
}

bool IpcPacketBlock::declaredSize(Extent const& block, unsigned int& size)
{
    if (block.size() < HEADER_SIZE)
        return false;
    unsigned char const* const bytes = reinterpret_cast<unsigned char const*>(block.data());
    // Shifting makes the result independent of the host's byte order: 00 01 00 00 reads as 65536.
    size = (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
           (static_cast<unsigned int>(bytes[2]) << 8) | static_cast<unsigned int>(bytes[3]);
    return true;
}

bool IpcPacketBlock::uncompress(Extent const& block, unsigned int cap, Buffer& out)
{
    out.reset();
    unsigned int declared = 0;
    if (!declaredSize(block, declared) || declared > cap)
        return false;
    // Allocated only once the count has passed the cap.
    Buffer inflated(declared);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    unsigned char spare = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data())) + HEADER_SIZE;
    stream.avail_in = block.size() - HEADER_SIZE;
    // For a declared count of 0 the spare byte gives zlib a valid target; a stream that does hold
    // a byte then produces 1, more than 0, and is refused.
    stream.next_out = declared != 0 ? reinterpret_cast<Bytef*>(inflated.data()) : &spare;
    stream.avail_out = declared != 0 ? declared : 1;
    int const result = inflate(&stream, Z_FINISH);
    uLong const produced = stream.total_out;
    inflateEnd(&stream);
    // Z_STREAM_END only when the whole stream fitted in the declared count.
    if (result != Z_STREAM_END || produced > declared)
        return false;
    // A stream may end short of its count: with 100 declared and 80 produced, the size is set to
    // 80.
    inflated.size(static_cast<unsigned int>(produced));
    out.swap(inflated);
    return true;
}

} // namespace Quarn
