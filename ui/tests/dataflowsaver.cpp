// Saves the data flow through the page, version after version, until it is
// killed: dataflow_saver (home and registry from the environment). Each
// version adds a machine with its own policy checked. Prints "ready" after
// the first save.

#include "ui/dataflow.h"
#include "ui/definearea.h"

#include "baselibrary/fixedpath.h"

#include <QApplication>
#include <QDomDocument>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (!Quarn::FixedPath::initialize())
        return 2;
    DataFlow page;
    for (int version = 0;; ++version) {
        QDomDocument nodeTemplate;
        nodeTemplate.setContent(QStringLiteral("<Node type=\"ResourceNode\" name=\"n%1\"><DetailsScreen><UiValues>"
                                               "<Policiestoassignlocally><PolicyCheckBoxP%1 value=\"Checked\" "
                                               "type=\"QCheckBox\" policyname=\"P%1\"/></Policiestoassignlocally>"
                                               "</UiValues></DetailsScreen></Node>")
                                    .arg(version));
        DefineArea* const canvas = page.canvas();
        if (canvas->graph().addNode(nodeTemplate, QPoint(40 + 40 * (version % 100), 40 + 60 * (version / 100)), false,
                                    true, false, canvas->currentSection()) < 0)
            return 1;
        page.saveAssignment(canvas->graph().nodeAt(canvas->nodeCount() - 1, canvas->currentSection()));
        page.defineAreaChanged();
        if (!page.save())
            return 1;
        if (version == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
