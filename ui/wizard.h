#ifndef QUARN_UI_WIZARD_H
#define QUARN_UI_WIZARD_H

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QPoint>
#include <QString>
#include <QWizard>

class PolicyAssignment;
class WorkspaceGraph;

// The answers of a wizard's page, by key. The base reads "PolicyName",
// "SectionId", "NewSection", "SourceMachine", "SourceFileName",
// "DestMachine" and "DestName"; the subclasses add keys of their own.
using ValueHash = QHash<QString, QString>;

// The base of the console's policy wizards. A wizard asks its questions on
// its pages and then, in one step (generatePolicy), writes a whole policy
// into the saves folder (classification, operation and the policy file that
// joins them) and wires it into the working data flow: a source node with
// the policy assigned locally and, when the subclass names their templates,
// a data mover and a destination after it, each with the new policy
// checked and every other policy that reaches it listed unchecked. On the
// destination the new policy's operation boxes are the nodes of
// mtOperationNodes; another policy's are its own operations that reach it.
//
// The subclass owns its pages, the values they collect and the two graphs
// (makeClassification, makeOperation); the base owns the templates, the
// policy file, the data-flow nodes, the policy assignments and the error
// boxes. Every failure is one critical box titled "Error" and ends the run;
// files written before it stay. finishedWizard(QString) is emitted once the
// source node is in the data flow. GUI thread only.
class Wizard : public QWizard {
    Q_OBJECT
public:
    Wizard(QWidget* parent, QString title);
    ~Wizard() override;

    QPoint nodePosition() const { return mtNodePosition; }
    QHash<QString, QString> const& operationNodes() const { return mtOperationNodes; }

Q_SIGNALS:
    // The path of the data-flow file, once the whole policy was written.
    void finishedWizard(QString rsSavedDataflow);

protected Q_SLOTS:
    // Reads the pages into a ValueHash and calls generatePolicy; connected
    // by the subclass to its Finish button.
    virtual void finishedWizard() = 0;
    // Write the policy's classification or operation file into the saves
    // folder and answer its path, empty on failure. makeOperation fills
    // mtOperationNodes.
    virtual QString makeClassification(QDomDocument oPathTemplate, ValueHash roValues, QString rsDescription) = 0;
    virtual QString makeOperation(QDomDocument oTemplate, ValueHash roValues, QString rsDescription) = 0;

protected:
    // The whole generation. Templates are entry files of the palette
    // folders; an empty mover or destination template adds no such node.
    void generatePolicy(ValueHash values, QString sourceTemplate, QString moverTemplate, QString destinationTemplate,
                        QString classificationTemplate, QString operationTemplate, QString policyDescription,
                        QString classificationDescription, QString operationDescription);

    // A new "UiValues" element of doc holding "Attributes" with the default
    // values of the template's details form; without "Attributes" when the
    // form cannot be read.
    QDomElement makeUiValues(QDomElement nodeTemplate, QDomDocument doc);
    // Adds a node from the template to the graph, stores uiValues into it
    // and writes the whole graph to file with description. The node's index
    // in its section, -1 when it could not be added or the file not written.
    int addTemplateNode(WorkspaceGraph& graph, QDomDocument nodeTemplate, QString file, QString description,
                        QDomElement uiValues, QPoint position, bool placementFlag, int placementOption,
                        QString sectionId);

    // Where the base adds its next data-flow node.
    QPoint mtNodePosition;
    // Operation node name -> its id (decimal), one per node the subclass
    // put into the operation file.
    QHash<QString, QString> mtOperationNodes;
    // The destination's store or destination definition file.
    QString msAttributeFile;

private:
    void reportError(QString const& text);
    bool addDataFlowNodes(ValueHash const& values, QDomDocument sourceTemplate, QDomDocument moverTemplate,
                          QDomDocument destinationTemplate);
    bool addSourceNode(WorkspaceGraph& graph, PolicyAssignment& assignments, ValueHash const& values,
                       QDomDocument nodeTemplate);
    void addFollowingNode(WorkspaceGraph& graph, PolicyAssignment const& assignments, ValueHash const& values,
                          QDomDocument nodeTemplate, bool destination);
};

#endif
