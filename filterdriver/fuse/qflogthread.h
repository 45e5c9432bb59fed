#ifndef FILTERDRIVER_FUSE_QFLOGTHREAD_H
#define FILTERDRIVER_FUSE_QFLOGTHREAD_H

#include "filterdriver/fuse/qflogitem.h"
#include "filterdriver/fuse/qfstatus.h"

#include "filtertools/logrecord.h"

#include <cstdint>
#include <string>
#include <string_view>

// The logging thread and the journal files. Producers number their items
// (QfAssignSequence) and queue them; the one logging thread takes them in
// strict sequence order and writes each to the current journal file
// "<id>.log" in the log directory: a HEADER record, then every record
// written while the file is current, back to back. Only the logging thread
// touches the journal file.

enum QfLogThreadStateE : unsigned {
    eQfLogThreadNotStarted = 0,
    eQfLogThreadStarting = 1,
    eQfLogThreadRunning = 2,
    eQfLogThreadFailed = 3,  // the journal could not be created
    eQfLogThreadEnded = 4
};

unsigned QfLogThreadState();

// Gives record the next sequence number and its time (seconds since 1970:
// seconds, or now when 0).
void QfAssignSequence(LogRecord& record, std::uint32_t seconds);

// Queues an item in sequence order (numbered items) or at the tail, and
// with wait blocks until the item has been delivered and freed. A caller
// does not wait while the daemon closes or the logging thread does not run.
QfStatus QfQueueLogItem(QfLogItemPtr item, bool wait);

// Starts the logging thread, which creates the first journal (the run id
// is the daemon's first journal id); false when the thread cannot start.
bool QfLoggingStart();
// Ends the logging thread after it has delivered everything queued.
void QfLoggingShutdown();

// Leaves the memory-failure state once the logging thread has reported it
// and the log queue is empty: numbering goes on after the last number
// handed out. STATUS_INVALID_PARAMETER before the report,
// STATUS_INSUFFICIENT_RESOURCES while items are queued; success when there
// was no failure.
QfStatus QfLogRecoverMemoryFailure();

// Queues a request for a new journal file (as the command port's "new
// journal" command does).
QfStatus QfLogNewJournal();

// Writes a LOGMSG record straight to the journal, outside the sequence
// (time 0: now). Only in the logging thread, or before it starts.
QfStatus QfLogFileWriteMessage(std::uint32_t type, std::uint32_t level, char const* text, std::uint32_t time,
                               std::uint64_t sequence);

// Whether path lies inside the log directory.
bool QfIsInLogDirectory(std::string_view path);

// A new file id for an open being logged (never 0xFFFFFFFF).
std::uint32_t QfNextFileId();

// Records the journal id as "LogFile" under the service key.
void QfgSetLastLogFileId(std::uint32_t id);

#endif
