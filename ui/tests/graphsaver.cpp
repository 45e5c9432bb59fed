// Saves a graph of many nodes over one file, version after version, until it
// is killed: graphsaver <file> <nodes>. Prints "ready" after the first save.

#include "ui/tests/graphversions.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: workspacegraph_saver <file> <nodes>\n");
        return 2;
    }
    QString const path = QString::fromLocal8Bit(argv[1]);
    WorkspaceGraph graph;
    GraphTest::buildGraph(graph, std::atoi(argv[2]));
    for (int version = 0;; ++version) {
        GraphTest::setVersion(graph, version);
        if (!graph.save(path, QStringLiteral("version %1").arg(version)))
            return 1;
        if (version == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
