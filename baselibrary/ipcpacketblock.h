#ifndef QUARN_IPCPACKETBLOCK_H
#define QUARN_IPCPACKETBLOCK_H

#include "baselibrary/buffer.h"

#include <QByteArray>

namespace Quarn {

// The compressed block that packets carry: a 32-bit big-endian count of the
// uncompressed bytes, then a zlib stream at the default level (the form that
// Qt's qCompress writes and qUncompress reads).
//
// The count comes from a peer: it is checked against the caller's cap before
// anything is allocated, and the stream may never inflate beyond it.
class IpcPacketBlock {
public:
    static constexpr unsigned int HEADER_SIZE = 4;

    // The block of `first` followed by `second`; false when zlib fails or the
    // input does not fit a 32-bit count.
    static bool compress(Extent const& first, Extent const& second, QByteArray& block);
    static bool compress(Extent const& data, QByteArray& block) { return compress(data, Extent(), block); }

    // The declared count; false for a block shorter than its header.
    static bool declaredSize(Extent const& block, unsigned int& size);

    // Inflates the block into `out`, which then owns exactly the inflated
    // bytes. False, with `out` emptied, when the declared count exceeds `cap`,
    // the stream is corrupt or cut short, or it holds more than declared.
    static bool uncompress(Extent const& block, unsigned int cap, Buffer& out);
};

} // namespace Quarn

#endif
