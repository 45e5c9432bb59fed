#ifndef QUARN_UI_TESTS_GRAPHVERSIONS_H
#define QUARN_UI_TESTS_GRAPHVERSIONS_H

// The graph the saving child process writes over and over, and its versions:
// one section of nodes, each version moving every node and naming itself in
// the description, so that a file tells which version it holds.

#include "ui/workspacegraph.h"

#include <QPoint>
#include <QString>

namespace GraphTest {

inline QString const VERSION_SECTION = QStringLiteral("Data Flow 1");

inline void buildGraph(WorkspaceGraph& graph, int nodes)
{
    graph.addSection(VERSION_SECTION);
    for (int i = 0; i < nodes; ++i) {
        QDomDocument node;
        node.setContent(QStringLiteral("<Node type=\"ResourceNode\" name=\"n%1@host\"><Label value=\"node %1\"/>"
                                       "<DetailsScreen><UiValues><Policiestoassignlocally><PolicyCheckBox1 "
                                       "type=\"QCheckBox\" value=\"Checked\" policyname=\"finance\"/>"
                                       "</Policiestoassignlocally></UiValues></DetailsScreen></Node>")
                            .arg(i));
        graph.addNodeUnconnected(node, QPoint(16 + i, 16), VERSION_SECTION);
    }
}

inline void setVersion(WorkspaceGraph& graph, int version)
{
    int const count = graph.nodeCount(VERSION_SECTION);
    for (int i = 0; i < count; ++i)
        setNodeCoords(graph.nodeAt(i, VERSION_SECTION), version % 1000, i + version / 1000);
    graph.setDescription(QStringLiteral("version %1").arg(version));
}

} // namespace GraphTest

#endif
