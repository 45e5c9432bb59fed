#ifndef FILTERDRIVER_FUSE_QFSYNTHETIC_H
#define FILTERDRIVER_FUSE_QFSYNTHETIC_H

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
