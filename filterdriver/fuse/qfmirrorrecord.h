#ifndef FILTERDRIVER_FUSE_QFMIRRORRECORD_H
#define FILTERDRIVER_FUSE_QFMIRRORRECORD_H

#include "filterdriver/fuse/qfstatus.h"

#include "filtertools/logrecord.h"

#include <cstddef>
#include <cstdint>
#include <span>

// A mirror-port message: a capture record in its self-relative form (the
// 240-byte view whose reference slots hold, in their low 32 bits, byte
// offsets from the record's start, then the referenced parts), and directly
// behind the record the u64 mirror handle, always the message's last 8
// bytes.
//
// QfMirrorReadRequest takes such a message apart without trusting it: every
// reference of the record's kind (the record library's kind table says which
// slots are references) must lie after the fixed part and inside the record,
// a text must end in NUL inside the record and a buffer's length must stay
// inside it. The view it gives points into the message, which must outlive
// it; every slot that is no reference of the kind is cleared.
struct QfMirrorRequest {
    LogRecord moRecord;
    std::uint64_t muiHandle = 0;
    std::size_t muiRecordLength = 0;
};

// The last 8 bytes of a message, or all ones when it is shorter.
std::uint64_t QfMirrorMessageHandle(std::span<std::uint8_t const> message);

// STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION when the message is shorter
// than a record and a handle or a reference reaches outside the record.
QfStatus QfMirrorReadRequest(std::span<std::uint8_t const> message, QfMirrorRequest& request);

#endif
