#ifndef RULESBUILDER_DATAFLOWGRAPH_H
#define RULESBUILDER_DATAFLOWGRAPH_H

#include "rulesbuilder/mirrorparams.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/route.h"
#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/machinename.h"

#include <QDomElement>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

class Policy;
class Resources;

// How a mover carries data; from the mover node's "name".
enum MoverKind { eMoverUnknown = 0, eMoverContinuous = 1, eMoverBatch = 2, eMoverSymmetric = 3 };

// What a destination does with what it receives.
enum ProcessingType {
    eProcessingMirror = 1,
    eProcessingRepository = 2,
    eProcessingForeign = 3,
    eProcessingSymmetric = 4
};

// The reader of the console's data-flow drawing ("dataflow.dfl"): which
// policies travel from which source over which movers to which destination,
// and what each destination does with them, as one flat list of elements.
//
// Every source node becomes a source element (a resource group drawn twice
// becomes one); every destination reached over a mover hop becomes a
// receiving element with the route that led to it, the policies that reach
// it (continuous or batch) and its targets (data store x policy). A hop is
// one NetworkParams shared by the element it leaves (its sends) and recorded
// in the route of the element it reaches. A symmetric mover adds the reverse
// direction as a source of its own.
//
// Invariants after read(): every element's source index names a source
// element of the list; every send forwards only policies the element
// receives; every target's policy reaches its element. Policies are indexes
// into the compiler's policy list. The graph is read once; afterwards only
// the loading step changes it (each target's data-store index).
class DataFlowGraph : public UiWorkFile {
public:
    // One data store x policy that a receiving element processes.
    struct Target {
        QString msStoreName;
        QString msStoreLabel;
        QString msStoreFile;
        int miProcessingType = 0;
        int miMoverKind = eMoverUnknown;
        QString msPolicyName;
        int miPolicyIndex = -1;
        QList<int> mtOperations;
        int miNodeId = -1;
        MirrorParams moMirror;
        int miDataStore = -1;
    };

    // A source node, or a destination as reached over one route. Copies share
    // the sends and deep-copy the targets.
    struct Element {
        Element() = default;
        Element(Element const& other);
        Element& operator=(Element const& other);
        Element(Element&&) = default;
        Element& operator=(Element&&) = default;

        bool mbIsSource = false;
        bool mbIsGroup = false;
        Quarn::MachineName moName;
        int miSourceIndex = -1;
        Route moRoute;
        QList<std::shared_ptr<NetworkParams>> mtSends;
        std::vector<std::unique_ptr<Target>> mtTargets;
        QList<int> mtContinuousPolicies;
        QList<int> mtBatchPolicies;
    };

    DataFlowGraph(QString const& path, QList<Resources*>& resourceGroups, QList<Policy*>& policies, Compiler* compiler);
    ~DataFlowGraph() override;

    // Reads the drawing; the number of elements. Reports every problem it
    // finds and reads on.
    int read();

    // Appends the indexes of the policies ticked on node (no repeats).
    void selectedPolicies(QDomElement const& node, QList<int>& list);
    int policyIndex(QString const& name) const;
    static int moverKind(QString const& name);
    static QString moverKindName(int kind);
    void dump() const;

    std::vector<std::unique_ptr<Element>> const& elements() const { return mtElements; }
    int elementCount() const { return static_cast<int>(mtElements.size()); }
    Element& element(int index) { return *mtElements.at(static_cast<std::size_t>(index)); }
    Element const& element(int index) const { return *mtElements.at(static_cast<std::size_t>(index)); }

private:
    void readSource(QDomElement const& node, QDomElement const& section);
    void removeSource(int index);
    void getTargets(Element& source, QDomElement const& node, QDomElement const& section, int sourceIndex);
    void ordinaryHop(Element& source, Element& receiver, QDomElement const& mover, QDomElement const& destination,
                     int processingType, QDomElement const& section, int sourceIndex);
    void symmetricHop(Element& source, Element& receiver, QDomElement const& node, QDomElement const& mover,
                      QDomElement const& link, QDomElement const& destination, int destinations);
    void filterAvailablePolicies(Element& receiver, Element const& source, NetworkParams const& hop) const;
    void addTargets(Element& receiver, QDomElement const& destination, int kind, int processingType);
    QList<int> selectedOperations(Quarn::MachineName const& name, int kind, QDomElement const& group,
                                  int processingType, int policy);
    void addSymmetricTargets(Element& receiver, QDomElement const& node);
    bool addReceivingElement(Element const& receiver);
    QList<int> usedPolicies(Element const& receiver) const;
    bool checkProcessing();
    QString policyName(int index) const;

    std::vector<std::unique_ptr<Element>> mtElements;
    QList<Resources*>& mtResourceGroups;
    QList<Policy*>& mtPolicies;
    // The nodes the walk is following from the current source, outermost
    // first; a destination met again on it closes a loop.
    QList<QDomElement> mtWalk;
};

#endif
