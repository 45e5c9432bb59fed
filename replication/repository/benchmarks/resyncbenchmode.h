#ifndef REPLICATION_REPOSITORY_BENCHMARKS_RESYNCBENCHMODE_H
#define REPLICATION_REPOSITORY_BENCHMARKS_RESYNCBENCHMODE_H

// storeingest_bench --resync [megabytes] [directory]: full resynchronisations
// of a generated tree into a store beside rsync -a of the same tree.
int resyncBenchMode(int argc, char** argv);

#endif
