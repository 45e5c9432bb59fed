#ifndef FILTERDRIVER_FUSE_QFMIRROR_H
#define FILTERDRIVER_FUSE_QFMIRROR_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <vector>

class QfClientPort;

// Size of every mirror-port reply: u32 status, 4 unused bytes, u64 handle.
constexpr std::size_t QF_MIRROR_REPLY_SIZE = 16;

// Creates "\QFilterMirror", at most 100 clients. Its clients are kept in
// the mirror connection list while they are connected.
QfStatus QfCreateMirrorPort();

QfStatus QfMirrorPortConnect(QfClientPort* client, void** connectionCookie);
void QfMirrorPortDisconnect(void* connectionCookie);
// Mirror operations are not performed yet: every message is answered with
// STATUS_NOT_IMPLEMENTED and its own handle.
QfStatus QfMirrorMessage(void* connectionCookie, std::vector<std::uint8_t> const& input,
                         std::vector<std::uint8_t>& output);

#endif
