#ifndef FILTERDRIVER_FUSE_QFSYNTHETIC_H
#define FILTERDRIVER_FUSE_QFSYNTHETIC_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>

#include <time.h>

struct QfStreamHandleContext;

// Records of operations that no single request carries, logged by the
// daemon itself for an open file (its context): a write, a delete seen at
// close, attributes, security and extended attributes copied in line, a
// close. Each is logged under the context's rules of one operation and
// succeeds without a record when none matches. A routine that lends the
// caller's data to its record waits until the record has been delivered.

// A write of length (> 0) bytes at offset, under the write rules.
QfStatus QFilterLogFileWrite(QfStreamHandleContext& context, std::uint8_t const* data, std::uint32_t length,
                             std::int64_t offset);
// A delete, under the unlink rules, or the rmdir rules for a directory.
QfStatus QFilterLogFileDelete(QfStreamHandleContext& context);
// Times set (times[0] access, times[1] modification; UTIME_OMIT: not set)
// and the context's attributes, under the setattr rules.
QfStatus QFilterLogFileSetAttributes(QfStreamHandleContext& context, struct timespec const times[2]);
// A change of owner, group or permissions, under the setsecurity rules.
QfStatus QFilterLogFileSetSecurity(QfStreamHandleContext& context);
// One extended attribute set, under the setea rules.
QfStatus QFilterLogFileSetEa(QfStreamHandleContext& context, char const* name, char const* value,
                             std::uint32_t length);
// The close of an open file, under the close rules; the context is marked
// closed first.
QfStatus QFilterLogFileClose(QfStreamHandleContext& context);

// Re-logging the files that are open: after a new journal file or at a
// snapshot, the next logged operation of every open file is preceded by a
// REOPEN record, so that a reader of the new journal (or of the snapshot's
// capture stream) knows the file without its original open.

// Marks every open context whose open was logged and which is not closed
// for a REOPEN record. With snapshot, the marks of a logged
// resynchronisation requirement are cleared on every context as well, so
// that operations on those files are logged again.
void QfRelogOpenFiles(bool snapshot);

#endif
