#ifndef FILTERDRIVER_FUSE_QFCHANNEL_H
#define FILTERDRIVER_FUSE_QFCHANNEL_H

#include "filterdriver/fuse/qflogitem.h"
#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <vector>

// The sync and async channels: the lists from which the readers of the two
// logging ports pull capture records one per reply. The logging thread
// alone starts and stops a channel and hands it items; a reader takes them
// off the head. A sync record that is neither a HEADER nor a LOGMSG waits,
// once read, on the awaiting-acknowledgement list until its reader
// acknowledges it by sequence. When a channel stops (its stop command, or
// its reader disconnects) everything it still holds goes back to the log
// queue for the journal: first the records read but not acknowledged, then
// those not read yet.

enum QfChannelE : unsigned { eQfChannelSync = 0, eQfChannelAsync = 1 };

// Whether logging to the channel has been started (and its reader is
// connected).
bool QfChannelActive(unsigned channel);

// Logging thread: starts or stops a channel (item kinds 5 to 8).
QfStatus QfSetChannelLogging(unsigned channel, bool start);
// Logging thread: gives the item to its channel when that channel is
// active; the item is then the channel's (item becomes null) and true is
// returned.
bool QfLogToChannel(unsigned channel, QfLogItemPtr& item);
// Logging thread: a driver message (kinds 1 and 4) goes to every active
// channel as well, the sync one getting a copy.
void QfLogToOpenChannels(QfLogItemPtr& item);

// Queues a start or stop marker for a channel; with wait, blocks until the
// logging thread has processed it (no waiting while the daemon closes or
// the logging thread does not run).
QfStatus QfQueueChannelMarker(unsigned channel, bool start, bool wait);

// A reader's request for the next record of a channel: copies it into
// data when capacity holds it, else leaves it first in the channel and
// gives only the length needed (STATUS_BUFFER_TOO_SMALL). Waits up to
// waitMilliseconds (0: no limit) for a record; STATUS_TIMEOUT when none
// came. cancel, when it changes, ends a waiting read (its reader left).
QfStatus QfLogCopyToUser(unsigned channel, std::size_t capacity, std::vector<std::uint8_t>& data,
                         std::uint64_t& sequence, std::uint32_t& length, std::uint32_t waitMilliseconds);
// Acknowledges a sync record: it leaves the awaiting list and is freed
// (waking a producer that waits for it). STATUS_INVALID_PARAMETER for a
// sequence that is not awaited; with trace, the failure is traced.
QfStatus QfLogAckSyncMsg(std::uint64_t sequence, bool trace);

// Wakes the readers waiting on a channel so that they look again (their
// reader left, or the daemon closes).
void QfWakeChannel(unsigned channel);
// Frees whatever the channels still hold, releasing waiting producers
// (at unload, after the logging thread has ended).
void QfFreeChannels();

#endif
