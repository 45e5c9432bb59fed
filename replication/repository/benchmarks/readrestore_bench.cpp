// Reading and restoring a repository's stores beside their peers, on the
// same disk in the same run. readrestore_bench restore [arguments]: the
// restore mode (restorebenchmode.cpp).

#include "restorebenchmode.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "restore") == 0)
        return runRestoreBenchmark(argc - 2, argv + 2);
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs("Usage: readrestore_bench restore [files] [file MiB] [directory]\n", stdout);
        return 0;
    }
    std::fputs("Invalid argument\nUsage: readrestore_bench restore [files] [file MiB] [directory]\n", stderr);
    return 2;
}
