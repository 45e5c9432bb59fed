// A process that takes a snapshot set through the library and holds it until
// it is killed (or its input ends). Arguments: the volume roots. It prints
// "OK" and each volume's snapshot folder, one a line, or "FAILED" and the
// results, then waits.

#include "shadowcopylibrary/shadowcopy.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    Quarn::ShadowCopy copy;
    for (int i = 1; i < argc; ++i)
        copy.addToSnapshotSet(QString::fromLocal8Bit(argv[i]));
    if (copy.createSnapshotSet(nullptr, false)) {
        std::printf("OK\n");
        for (int i = 1; i < argc; ++i)
            std::printf("%s\n", copy.snapshotName(QString::fromLocal8Bit(argv[i])).toLocal8Bit().constData());
    } else {
        std::printf("FAILED\n%s", copy.results().toLocal8Bit().constData());
    }
    std::fflush(stdout);
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
