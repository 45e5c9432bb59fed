#ifndef FILTERDRIVER_FUSE_QFINLINESYNC_H
#define FILTERDRIVER_FUSE_QFINLINESYNC_H

#include "filterdriver/fuse/qfstatus.h"

struct QfParsedName;
struct QfStreamHandleContext;

// The in-line sync of a file that no rule followed and that was renamed or
// linked to where rules match: the file is logged as if it had just been
// created at its new name. First an attributes pass (a create record with
// the file's security, its security, its times and attributes, every
// extended attribute, a close), then its content (an open record, the
// data as write records of at most 32 KiB, a close). Each pass is logged
// against a context of its own made from the file's context for the file
// opened by the daemon beneath the mount; the file is read from the
// backing tree, so nothing of the sync is captured again. Runs in the
// renaming request's thread, which waits until every record is queued.

// The sync of context's file, now at target; object is a handle on the very
// file (an O_PATH descriptor; -1: the file is found by its name). The
// status of the whole sync (STATUS_INVALID_PARAMETER for a directory or
// anything else that is not a regular file).
QfStatus QfInlineSync(QfStreamHandleContext& context, QfParsedName const& target, int object);

#endif
