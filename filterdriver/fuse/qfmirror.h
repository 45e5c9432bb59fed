#ifndef FILTERDRIVER_FUSE_QFMIRROR_H
#define FILTERDRIVER_FUSE_QFMIRROR_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class QfClientPort;

// The mirror port, "\QFilterMirror": the mirror service hands the daemon
// each replicated operation as a capture record in its self-relative form
// followed by the mirror handle of the target file (qfmirrorrecord.h), and
// the daemon performs it on the backing directory of the target's volume
// (qfmirrorfile.h). Every reply is 16 bytes: u32 status, 4 unused bytes,
// u64 handle (the new handle after a create, all ones after a close or a
// failed create, the first log id for a driver query, else the message's).
//
// Mirror handles are opaque ids, never addresses: an operation uses one
// only after finding it on the open-handle list, and holds a reference to
// it for as long as it works on it, so a CLOSE that races it only takes the
// handle off the list. Creates, renames, links, deletes, symbolic links and
// security changes run one at a time on the mirror thread, in arrival
// order, while their sender waits; work still queued when the port stops
// fails with STATUS_CANCELLED.

constexpr std::size_t QF_MIRROR_REPLY_SIZE = 16;
constexpr std::uint64_t QF_MIRROR_NO_HANDLE = ~0ull;

// Record kinds the port performs beyond those of the record library's
// table: the driver query.
constexpr std::uint32_t QF_MIRROR_DRIVER_QUERY = 4;

// Statuses of the port's own making.
constexpr QfStatus QF_MIRROR_STATUS_INVALID_HANDLE = 0xC0000008;
constexpr QfStatus QF_MIRROR_STATUS_CANCELLED = 0xC0000120;

// Starts the mirror thread and creates the port, at most 100 clients, kept
// in the mirror connection list while they are connected.
QfStatus QfCreateMirrorPort();
// Stops taking work: queued work fails, the mirror thread ends and every
// handle on the open-handle list is closed (at once, or by the operation
// still holding it).
void QfMirrorStop();

QfStatus QfMirrorPortConnect(QfClientPort* client, void** connectionCookie);
void QfMirrorPortDisconnect(void* connectionCookie);
// One mirror message: performs it and writes the 16-byte reply into output;
// always STATUS_SUCCESS, the operation's own status travels in the reply.
QfStatus QfMirrorMessage(void* connectionCookie, std::vector<std::uint8_t> const& input,
                         std::vector<std::uint8_t>& output);

// Starts the mirror thread alone (QfCreateMirrorPort does it too).
QfStatus QfMirrorStart();
// How many handles are on the open-handle list.
std::size_t QfMirrorOpenHandleCount();

#endif
