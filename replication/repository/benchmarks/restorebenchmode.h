#ifndef REPLICATION_REPOSITORY_BENCHMARKS_RESTOREBENCHMODE_H
#define REPLICATION_REPOSITORY_BENCHMARKS_RESTOREBENCHMODE_H

// The restore mode of readrestore_bench: restore records of a stored tree's
// snapshot written into a data channel and written out to files by a
// receiver, beside `restic restore` of the same tree on the same disk in the
// same run. Arguments after the mode: [files] [file MiB] [directory].
int runRestoreBenchmark(int argc, char** argv);

#endif
