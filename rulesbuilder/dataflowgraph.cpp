/*
 * Turns a drawn data flow (source boxes, movers, destination boxes) into a flat list of elements,
 * each holding the policies that reach it, the stores that process them and the hops that carry
 * them on. Reading starts one recursive walk per source box: going outward, policies are filtered
 * hop by hop; coming back, hops that nothing further along uses are dropped. Hops into a
 * ResourceNode take a separate path that also builds the return direction as a source of its own.
 * A final check across all elements needs the complete list, so it runs after the last section.
 * Policies are identified throughout by their position in the policy list, and elements name their
 * source by its position in the element list.
 */
#include "rulesbuilder/dataflowgraph.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/resources.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

QString const CONNECTION = QStringLiteral("Connection");
QString const DIRECTION = QStringLiteral("direction");
// Direction is seen from the box that holds the Connection: "from" leaves it and is followed by
// the walk, "to" arrives at it and only proves that something points there.
QString const FROM = QStringLiteral("from");
QString const TO = QStringLiteral("to");
QString const VALUE = QStringLiteral("value");
QString const CHECKED = QStringLiteral("Checked");
QString const POLICY_NAME = QStringLiteral("policyname");
QString const OPERATION_NODE_ID = QStringLiteral("operationnodeid");
// Box tags are compared by prefix, so "PolicyCheckBox" also matches a numbered tag such as
// "PolicyCheckBox3".
QString const POLICY_BOX = QStringLiteral("PolicyCheckBox");
QString const OPERATION_BOX = QStringLiteral("OperationCheckBox");
QString const POLICIES_TO_APPLY = QStringLiteral("Policiestoapply");

QString const RESOURCE_NODE = QStringLiteral("ResourceNode");
QString const RESOURCE_GROUP = QStringLiteral("ResourceGroup");
QString const FOREIGN_SOURCE = QStringLiteral("ForeignSource");
QString const DATA_MOVER = QStringLiteral("DataMover");

// These types start a walk in read(). A ResourceNode can also stand behind a mover as a
// destination; getTargets() then treats the hop as symmetric.
bool isSourceType(QString const& type)
{
    return type == RESOURCE_NODE || type == RESOURCE_GROUP || type == FOREIGN_SOURCE;
}

QString shortName(Quarn::MachineName const& name)
{
    return name.nodeName();
}

QString shortName(QDomElement const& node)
{
    return Quarn::MachineName(UiWorkFile::nameOf(node)).nodeName();
}

// Keeps the order of first appearance, which fixes the order of the policy lists built with it.
void appendOnce(QList<int>& list, int value)
{
    if (!list.contains(value))
        list.append(value);
}

// A missing or non-numeric id reads as 0, since toInt() returns 0 on failure.
int linkId(QDomElement const& link)
{
    return link.attribute(QStringLiteral("id")).toInt();
}

} // namespace

// ---------------------------------------------------------------- Element

DataFlowGraph::Element::Element(Element const& other)
    : mbIsSource(other.mbIsSource), mbIsGroup(other.mbIsGroup), moName(other.moName),
      miSourceIndex(other.miSourceIndex), moRoute(other.moRoute), mtSends(other.mtSends),
      mtContinuousPolicies(other.mtContinuousPolicies), mtBatchPolicies(other.mtBatchPolicies)
{
    // Targets are cloned, one new object each, while the hops in mtSends stay shared with the
    // original. Policies cut from a hop through one copy are therefore gone for the other as well.
    mtTargets.reserve(other.mtTargets.size());
    for (auto const& target : other.mtTargets)
        mtTargets.push_back(std::make_unique<Target>(*target));
}

DataFlowGraph::Element& DataFlowGraph::Element::operator=(Element const& other)
{
    if (this != &other) {
        // The copy is completed before anything is overwritten, so an exception while cloning the
        // targets leaves this element as it was.
        Element copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// ------------------------------------------------------------ DataFlowGraph

DataFlowGraph::DataFlowGraph(QString const& path, QList<Resources*>& resourceGroups, QList<Policy*>& policies,
                             Compiler* compiler)
    : UiWorkFile(path, compiler), mtResourceGroups(resourceGroups), mtPolicies(policies)
{
}

DataFlowGraph::~DataFlowGraph() = default;

int DataFlowGraph::moverKind(QString const& name)
{
    // The match is exact, including case. Any other name gives eMoverUnknown, for which
    // filterAvailablePolicies() passes no policy on.
    if (name == QStringLiteral("Continuous"))
        return eMoverContinuous;
    if (name == QStringLiteral("Batch"))
        return eMoverBatch;
    if (name == QStringLiteral("Mirror2Mirror"))
        return eMoverSymmetric;
    return eMoverUnknown;
}

QString DataFlowGraph::moverKindName(int kind)
{
    switch (kind) {
    case eMoverContinuous:
        return QStringLiteral("continuous");
    case eMoverBatch:
        return QStringLiteral("batch");
    case eMoverSymmetric:
        return QStringLiteral("symetric");
    default:
        return QStringLiteral("unknown");
    }
}

// Returns the position of the first policy with exactly this name, or -1. Elements, targets and
// hops store this position, so reordering the policy list after reading would make them point at
// other policies.
int DataFlowGraph::policyIndex(QString const& name) const
{
    for (qsizetype i = 0; i < mtPolicies.size(); ++i) {
        if (mtPolicies.at(i)->name() == name)
            return static_cast<int>(i);
    }
    return -1;
}

QString DataFlowGraph::policyName(int index) const
{
    // Accepts the -1 of policyIndex() and gives a null string for it, so messages can be built
    // without a check first.
    if (index < 0 || index >= mtPolicies.size())
        return QString();
    return mtPolicies.at(index)->name();
}

// Adds the ticked policies of a box to the list without clearing it, so the caller decides whether
// lists merge. A ticked policy that is not in the policy list is reported and left out.
void DataFlowGraph::selectedPolicies(QDomElement const& node, QList<int>& list)
{
    QDomElement const values = uiValues(node);
    QDomElement boxes;
    // The first of these sections that exists is the one read, even when nothing in it is ticked;
    // the sections are not merged.
    for (char const* tag : {"Policiestoassignlocally", "Policiestoapply", "Policiestoroute"}) {
        boxes = values.firstChildElement(QLatin1String(tag));
        if (!boxes.isNull())
            break;
    }
    if (boxes.isNull())
        return;
    QString const type = typeOf(node);
    // Sources and movers need the full "PolicyCheckBox" prefix; for other box types each tag
    // beginning with "Policy" counts.
    QString const prefix = isSourceType(type) || type == DATA_MOVER ? POLICY_BOX : QStringLiteral("Policy");
    for (QDomElement box = boxes.firstChildElement(); !box.isNull(); box = box.nextSiblingElement()) {
        if (!box.tagName().startsWith(prefix) || box.attribute(VALUE) != CHECKED)
            continue;
        QString const name = box.attribute(POLICY_NAME);
        int const index = policyIndex(name);
        if (index >= 0)
            appendOnce(list, index);
        else
            error(QStringLiteral("Error 10055: Data flow references unknown policy '") + name + QLatin1Char('\''));
    }
}

// ------------------------------------------------------------------ reading

int DataFlowGraph::read()
{
    // An unreadable file gives 0, the same number as a file from which no element was kept; only
    // the reported error tells them apart.
    if (!UiWorkFile::read()) {
        error(QStringLiteral("Error 10046: Failed to read data flow definition file"));
        return 0;
    }
    for (QDomElement section = rootElement(QStringLiteral("Section")); !section.isNull();
         section = nextSameTag(section)) {
        for (QDomElement node = section.firstChildElement(); !node.isNull(); node = node.nextSiblingElement()) {
            QString const type = typeOf(node);
            // Only sources start a walk. Other boxes are reached from them through connections, so
            // here they are merely checked for being connected at all.
            if (isSourceType(type)) {
                readSource(node, section);
                continue;
            }
            bool linked = false;
            for (QDomElement child = node.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
                // One incoming connection is enough. Whether the box at its other end exists or
                // sends anything is not looked at here.
                if (child.tagName() == CONNECTION && child.attribute(DIRECTION) == TO) {
                    linked = true;
                    break;
                }
            }
            if (linked)
                continue;
            if (type == DATA_MOVER)
                error(QStringLiteral("Error 10044: Data flow contains mover with no node(s) pointing to it"));
            else
                error(QStringLiteral("Error 10045: Data flow contains destination '") + shortName(node) +
                      QStringLiteral("' with no source/mover connected to it"));
        }
    }
    // Must wait for all sections: a node's policies may come from an element of another section,
    // and the check compares elements over the whole list.
    checkProcessing();
    return elementCount();
}

// Makes or finds the element of a source box, gives it the ticked policies and walks everything
// behind it. An element that ends up without a hop is taken out again.
void DataFlowGraph::readSource(QDomElement const& node, QDomElement const& section)
{
    Quarn::MachineName const name(nameOf(node));
    bool group = false;
    if (typeOf(node) == RESOURCE_GROUP) {
        QStringList paths;
        for (Resources const* resources : mtResourceGroups)
            paths.append(resources->path());
        // A group counts as one only if a resource file with its name plus ".res" is among the
        // known ones. Otherwise the error is reported and the box is carried on as a plain node.
        if (indexOfFileName(name.fullName() + QStringLiteral(".res"), paths) >= 0)
            group = true;
        else
            error(QStringLiteral("Error 10042: Unknown resource group '") + shortName(name) +
                  QStringLiteral("' found in data flow"));
    }

    int index = -1;
    // A group drawn more than once shares one element, so its policies and hops add up. Plain
    // nodes get a new element for each box, even under the same name.
    if (group) {
        for (std::size_t i = 0; i < mtElements.size(); ++i) {
            Element const& existing = *mtElements[i];
            if (existing.mbIsSource && existing.mbIsGroup && existing.moName == name) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    if (index < 0) {
        auto added = std::make_unique<Element>();
        added->mbIsSource = true;
        added->mbIsGroup = group;
        added->moName = name;
        mtElements.push_back(std::move(added));
        index = elementCount() - 1;
    }
    // The reference outlives the growth of mtElements during the walk because the vector holds
    // pointers: a reallocation moves the pointers, not the elements.
    Element& source = element(index);
    // A source names itself as its source. removeSource() uses this number to find the receivers
    // that belong to it.
    source.miSourceIndex = index;

    QList<int> ticked;
    selectedPolicies(node, ticked);
    if (ticked.isEmpty()) {
        if (group)
            error(QStringLiteral("Error 10172: Source group '") + shortName(name) +
                  QStringLiteral("' has no selected policies"));
        else
            error(QStringLiteral("Error 10043: Source node '") + shortName(name) +
                  QStringLiteral("' has no selected policies"));
    }
    for (int policy : ticked)
        appendOnce(source.mtContinuousPolicies, policy);
    // At the source nothing has travelled yet, so each policy is open to both kinds of mover. The
    // two lists differ only further along, where the kind of hop decides which one a policy
    // enters.
    source.mtBatchPolicies = source.mtContinuousPolicies;

    getTargets(source, node, section, index);

    // A group drawn earlier may already have hops from that box and then stays. This has to be the
    // last step, because removal destroys the element that "source" refers to.
    if (source.mtSends.isEmpty()) {
        QTRACE(eTraceApplication, TraceTesting, << "Source" << name.fullName() << "sends nothing, removed");
        removeSource(index);
    }
}

// Takes a source element that sends nothing out of the list, with the
// receiving elements made for it (nothing reaches them), and renumbers the
// source indexes of the elements behind it so that each still names its
// source.
void DataFlowGraph::removeSource(int index)
{
    // Maps old positions to new ones, -1 for removed elements. Example: source 2 with receiver 3,
    // then a reverse source 4 with its receiver 5. Removing 2 drops 2 and 3, giving {0, 1, -1, -1,
    // 2, 3}; old 4 becomes 2 and old 5 becomes 3, both with source index 2.
    std::vector<int> newIndex(mtElements.size(), -1);
    std::vector<std::unique_ptr<Element>> kept;
    for (std::size_t i = 0; i < mtElements.size(); ++i) {
        if (static_cast<int>(i) == index || mtElements[i]->miSourceIndex == index)
            continue;
        newIndex[i] = static_cast<int>(kept.size());
        // Moving leaves a null pointer behind in mtElements, so the old list must not be read
        // again before it is replaced at the end.
        kept.push_back(std::move(mtElements[i]));
    }
    for (auto& element : kept) {
        int const old = element->miSourceIndex;
        element->miSourceIndex = old >= 0 && static_cast<std::size_t>(old) < newIndex.size() ? newIndex[old] : -1;
    }
    mtElements = std::move(kept);
}

// ---------------------------------------------------------------- the walk

void DataFlowGraph::getTargets(Element& source, QDomElement const& node, QDomElement const& section, int sourceIndex)
{
    // mtWalk holds the boxes from the source down to the current one, for the loop check in
    // ordinaryHop(). The loop below has no early return, so this entry is matched by the removal
    // at the end.
    mtWalk.append(node);
    for (QDomElement link = node.firstChildElement(CONNECTION); !link.isNull();
         link = link.nextSiblingElement(CONNECTION)) {
        if (link.attribute(DIRECTION) != FROM)
            continue;
        QDomElement const mover = findNodeOfType(section, DATA_MOVER, linkId(link));
        // A connection whose other end is not a mover in the same section is skipped with a trace
        // only.
        if (mover.isNull()) {
            QTRACE(eTraceApplication, TraceTesting, << "No mover" << linkId(link) << "for" << nameOf(node));
            continue;
        }
        // Counts the usable destinations of this mover so far. symmetricHop() rejects the second
        // and later ones, and zero after the loop is an error.
        int destinations = 0;
        for (QDomElement out = mover.firstChildElement(CONNECTION); !out.isNull();
             out = out.nextSiblingElement(CONNECTION)) {
            if (out.attribute(DIRECTION) != FROM)
                continue;
            QDomElement const destination = findNode(section, linkId(out));
            if (destination.isNull()) {
                warning(QStringLiteral("Warning 10112: Data flow contains Mover with missing destination node"));
                continue;
            }
            QString const type = typeOf(destination);
            int processingType = 0;
            // Rejected and unknown types are skipped before the count goes up, so a mover leading
            // only to a DataDestination also gets error 10054.
            if (type == QStringLiteral("DataDestination")) {
                error(QStringLiteral("Error 10113: Data flow contains Mover with invalid destination node type"));
                continue;
            } else if (type == QStringLiteral("MirrorDestination")) {
                processingType = eProcessingMirror;
            } else if (type == QStringLiteral("RepositoryDestination")) {
                processingType = eProcessingRepository;
            } else if (type == QStringLiteral("ForeignDestination")) {
                processingType = eProcessingForeign;
            } else if (type == RESOURCE_NODE) {
                // The destination's type, not the mover's name, makes a hop symmetric.
                processingType = eProcessingSymmetric;
            } else {
                continue;
            }
            ++destinations;
            // The receiver is a local object: the hop functions fill it and store a copy in
            // mtElements at their end. Until then it serves as the "source" of the next recursion
            // level.
            Element receiver;
            receiver.moName = Quarn::MachineName(nameOf(destination));
            receiver.miSourceIndex = sourceIndex;
            // Each receiver extends its own copy of the route, so branches leaving the same source
            // do not see each other's hops.
            receiver.moRoute = Route(source.moRoute);
            if (processingType == eProcessingSymmetric)
                symmetricHop(source, receiver, node, mover, out, destination, destinations);
            else
                ordinaryHop(source, receiver, mover, destination, processingType, section, sourceIndex);
        }
        if (destinations == 0)
            error(QStringLiteral("Error 10054: Node '") + shortName(source.moName) +
                  QStringLiteral("' is connected to a mover that has no destination"));
    }
    mtWalk.removeLast();
}

void DataFlowGraph::ordinaryHop(Element& source, Element& receiver, QDomElement const& mover,
                                QDomElement const& destination, int processingType, QDomElement const& section,
                                int sourceIndex)
{
    // The comparison is by box in the drawing, not by machine name: two boxes for the same machine
    // on one path are no loop. Without this check a circular drawing would recurse without end.
    if (mtWalk.contains(destination)) {
        error(QStringLiteral("Error 10179: Data flow contains a loop through '") + shortName(destination) +
              QLatin1Char('\''));
        return;
    }
    int const kind = moverKind(nameOf(mover));
    auto hop = std::make_shared<NetworkParams>(mover, kind, uiValues(mover), elementId(mover), source.moName,
                                               receiver.moName, mtPolicies, compiler());
    // The hop has to be in the route before the recursion, because onward receivers start from a
    // copy of this route.
    receiver.moRoute.addHop(*hop);
    if (!hop->forwardPolicies().isEmpty())
        filterAvailablePolicies(receiver, source, *hop);
    else
        error(QStringLiteral("Error 10047: Mover between '") + shortName(source.moName) + QStringLiteral("' and '") +
              shortName(receiver.moName) + QStringLiteral("' has no selected policies"));
    // The order matters: the targets need the policies filtered above, and the recursion needs
    // them to fill the onward hops. Only then is it known what the receiver really uses.
    addTargets(receiver, destination, kind, processingType);
    getTargets(receiver, destination, section, sourceIndex);
    // Trims on the way back. If the hop offers policies 0 and 1 and the receiver stores only 1 and
    // sends nothing on, the used list handed over is {1}. Deeper hops are trimmed first, so a
    // policy that nobody uses further out does not count here.
    hop->removeUnavailablePolicies(usedPolicies(receiver), source.moName.fullName(), source.miSourceIndex, sourceIndex);
    if (!hop->forwardPolicies().isEmpty()) {
        QTRACE(eTraceApplication, TraceTesting, << "Send from" << source.moName.fullName() << "to"
                                                << receiver.moName.fullName() << "forwards"
                                                << static_cast<int>(hop->forwardPolicies().size()) << "policies");
        source.mtSends.append(hop);
    } else {
        QTRACE(eTraceApplication, TraceTesting,
               << "Hop from" << source.moName.fullName() << "to" << receiver.moName.fullName() << "unused, dropped");
    }
    // The receiver is recorded even if its hop was dropped. As the recursion records its receivers
    // first, the farthest nodes of a path stand before the nearer ones.
    addReceivingElement(receiver);
}

void DataFlowGraph::symmetricHop(Element& source, Element& receiver, QDomElement const& node, QDomElement const& mover,
                                 QDomElement const& link, QDomElement const& destination, int destinations)
{
    // An onward connection does not return at once, so one of the following errors can still be
    // reported for the same mover.
    bool valid = true;
    for (QDomElement onward = destination.firstChildElement(CONNECTION); !onward.isNull();
         onward = onward.nextSiblingElement(CONNECTION)) {
        if (onward.attribute(DIRECTION) == FROM) {
            error(QStringLiteral("Error 10048: Symetric mover items may not have onward connections"));
            valid = false;
            break;
        }
    }
    if (source.mbIsGroup) {
        error(QStringLiteral("Error 10049: Symetric mover source items may not be used with resource groups"));
        return;
    }
    // The count is a running one: with two destinations the first has already been accepted when
    // the second is rejected.
    if (destinations > 1) {
        error(QStringLiteral("Error 10050: Symetric movers may have only one destination"));
        return;
    }
    if (source.moName == receiver.moName) {
        error(QStringLiteral("Error 10051: Symetric mover cannot connect a node to itself"));
        return;
    }
    if (!valid)
        return;

    int const kind = moverKind(nameOf(mover));
    // This hop gets the id of the source box and the one back gets the id of the destination box,
    // the id by which the walk found it. An ordinary hop gets the mover's id instead.
    auto hop = std::make_shared<NetworkParams>(mover, kind, uiValues(mover), elementId(node), source.moName,
                                               receiver.moName, mtPolicies, compiler());
    // With nothing ticked on the mover the error is reported and both directions are still
    // recorded, but the source gets no hop from here. If it has no other, readSource() removes it.
    if (hop->forwardPolicies().isEmpty()) {
        error(QStringLiteral("Error 10052: Symetric mover does not contain any selected policies"));
    } else {
        receiver.moRoute.addHop(*hop);
        source.mtSends.append(hop);
    }
    filterAvailablePolicies(receiver, source, *hop);
    addSymmetricTargets(receiver, destination);
    addReceivingElement(receiver);

    // The same mover carries the destination's data back to the source.
    auto back = std::make_shared<NetworkParams>(linkId(link), source.moName, *hop);
    auto reverse = std::make_unique<Element>();
    reverse->mbIsSource = true;
    reverse->moName = receiver.moName;
    reverse->mtSends.append(back);
    selectedPolicies(destination, reverse->mtContinuousPolicies);
    // The receiver has just been added and the reverse source has not, so the current count is
    // exactly the position it will take. If the receiver is element 3, the reverse source becomes
    // 4 and names itself.
    reverse->miSourceIndex = elementCount();
    int const reverseIndex = reverse->miSourceIndex;
    mtElements.push_back(std::move(reverse));
    Element const& reverseSource = element(reverseIndex);

    // The way back starts a route of its own with a single hop; it does not continue the route
    // that led to the destination.
    Element returning;
    returning.moName = source.moName;
    returning.miSourceIndex = reverseIndex;
    returning.moRoute.addHop(*back);
    filterAvailablePolicies(returning, reverseSource, *back);
    addSymmetricTargets(returning, node);
    addReceivingElement(returning);
}

// Fills the receiver with the policies that the source has and the hop forwards. Example: the
// source has continuous {0, 2} and batch {1}, and the hop forwards 1 and 2. A continuous mover
// gives the receiver continuous {2}; a batch mover gives it batch {2, 1}.
void DataFlowGraph::filterAvailablePolicies(Element& receiver, Element const& source, NetworkParams const& hop) const
{
    switch (hop.index()) {
    case eMoverContinuous:
    case eMoverSymmetric:
        // Data that arrived in batches cannot go on continuously, so only the continuous list is
        // asked.
        for (int policy : source.mtContinuousPolicies) {
            if (hop.forwardsPolicy(policy))
                appendOnce(receiver.mtContinuousPolicies, policy);
        }
        break;
    case eMoverBatch:
        for (QList<int> const* list : {&source.mtContinuousPolicies, &source.mtBatchPolicies}) {
            for (int policy : *list) {
                if (hop.forwardsPolicy(policy))
                    appendOnce(receiver.mtBatchPolicies, policy);
            }
        }
        break;
    default:
        break;
    }
}

// Makes one target for each pair of store and ticked policy in the destination box. The receiver's
// policy lists must be filled before the call, since policies that do not arrive are ignored.
void DataFlowGraph::addTargets(Element& receiver, QDomElement const& destination, int kind, int processingType)
{
    for (QDomElement group = uiValues(destination).firstChildElement(); !group.isNull();
         group = group.nextSiblingElement()) {
        QString const storeName = nameOf(group);
        QString const storeFile = group.attribute(QStringLiteral("filename"));
        for (QDomElement box = group.firstChildElement(); !box.isNull(); box = box.nextSiblingElement()) {
            if (!box.tagName().startsWith(POLICY_BOX) || box.attribute(VALUE) != CHECKED)
                continue;
            QString const name = box.attribute(POLICY_NAME);
            int const policy = policyIndex(name);
            if (policy < 0) {
                error(QStringLiteral("Error 10117: Data flow node '") + shortName(receiver.moName) +
                      QStringLiteral("' references unknown policy '") + name + QLatin1Char('\''));
                continue;
            }
            if (!receiver.mtContinuousPolicies.contains(policy) && !receiver.mtBatchPolicies.contains(policy)) {
                QTRACE(eTraceApplication, TraceTesting, << "Policy" << name << "does not reach"
                                                        << receiver.moName.fullName() << ", store" << storeName
                                                        << "ignores it");
                continue;
            }
            auto target = std::make_unique<Target>();
            target->msStoreName = storeName;
            target->msStoreFile = storeFile;
            target->miProcessingType = processingType;
            target->miMoverKind = kind;
            target->msPolicyName = name;
            target->miPolicyIndex = policy;
            target->miNodeId = elementId(destination);
            target->mtOperations = selectedOperations(receiver.moName, kind, group, processingType, policy);
            // A target without operations is not kept, so usedPolicies() does not count its policy
            // and the hop may lose it.
            if (target->mtOperations.isEmpty())
                warning(QStringLiteral("Warning 10123: Policy '") + name +
                        QStringLiteral("' is selected on target node '") + shortName(receiver.moName) +
                        QStringLiteral("' but has no operations selected"));
            else
                receiver.mtTargets.push_back(std::move(target));
        }
    }
}

// Collects the ids of the ticked operations of one policy in one store and checks that this kind
// of destination can run them. The policy index must be valid; addTargets() has checked it.
QList<int> DataFlowGraph::selectedOperations(Quarn::MachineName const& name, int kind, QDomElement const& group,
                                             int processingType, int policy)
{
    QList<int> result;
    Policy const* owner = mtPolicies.at(policy);
    QString const store = nameOf(group);
    QString const node = shortName(name);
    for (QDomElement box = group.firstChildElement(); !box.isNull(); box = box.nextSiblingElement()) {
        if (!box.tagName().startsWith(OPERATION_BOX) || box.attribute(POLICY_NAME) != owner->name() ||
            box.attribute(VALUE) != CHECKED)
            continue;
        int const id = static_cast<int>(box.attribute(OPERATION_NODE_ID).toUInt());
        OperationEntry const operation = owner->operationById(id);
        int const operationKind = operation.meKind;
        QString const kindWord = DataOperation::operationKindName(operationKind);
        // An empty title stands for three cases, told apart below: the operation exists but is not
        // linked into the policy's chain, no operation has this id, or it exists without a name.
        // None of them is recorded.
        if (operation.msTitle.isEmpty()) {
            OperationEntry unlinked;
            if (owner->unlinkedOperationById(id, unlinked))
                error(QStringLiteral("Error 10150: ") + DataOperation::operationDefaultName(unlinked.meKind) +
                      QStringLiteral(" operation '") + unlinked.msTitle + QStringLiteral("' (Id ") +
                      QString::number(id) + QStringLiteral(") is not linked into the chain of data operations of "
                                                           "policy '") +
                      owner->name() +
                      QStringLiteral("': link it to the chain's last operation (an AND Connection in both boxes)"));
            else if (operation.meKind == eOperationUnknown)
                error(QStringLiteral("Error 10150: No data operation of policy '") + owner->name() +
                      QStringLiteral("' has the Id ") + QString::number(id) + QStringLiteral(" that store '") + store +
                      QStringLiteral("' on ") + node + QStringLiteral(" selects"));
            else
                error(QStringLiteral("Error 10150: Unnamed ") + kindWord +
                      QStringLiteral(" operation found in policy '") + owner->name() + QLatin1Char('\''));
            continue;
        }
        QString const what = QStringLiteral(" cannot process ") + kindWord + QStringLiteral(" operation '") +
                             operation.msTitle + QStringLiteral("' in policy '") + owner->name() + QLatin1Char('\'');
        switch (processingType) {
        case eProcessingMirror:
            if (operationKind != eOperationMirror)
                error(QStringLiteral("Error 10151: Mirror store '") + store + QStringLiteral("' on ") + node + what);
            // The id is recorded even after the error. The target is kept, and the user does not
            // get the misleading warning that no operation is selected.
            result.append(id);
            break;
        case eProcessingRepository:
            if (operationKind == eOperationUnknown || operationKind == eOperationBlock ||
                operationKind == eOperationLog || operationKind == eOperationShred ||
                operationKind == eOperationLocalSnapshot)
                error(QStringLiteral("Error 10152: Repository '") + store + QStringLiteral("' on ") + node + what);
            else if ((operationKind == eOperationCdp || operationKind == eOperationMirror) && kind == eMoverBatch)
                error(QStringLiteral("Error 10153: Batch mode repository '") + store + QStringLiteral("' on ") + node +
                      what);
            result.append(id);
            break;
        case eProcessingForeign:
            if (operationKind != eOperationVersion && operationKind != eOperationBackup)
                error(QStringLiteral("Error 10156: Foreign node ") + node + what);
            result.append(id);
            break;
        default:
            QTRACE(eTraceApplication, TraceTesting, << "Processing type" << processingType << "records no operation");
            break;
        }
    }
    return result;
}

// Makes one target for each store section of a symmetric node. Unlike addTargets() it does not ask
// whether the policy reaches the receiver; checkProcessing() reports and removes such targets
// later.
void DataFlowGraph::addSymmetricTargets(Element& receiver, QDomElement const& node)
{
    for (QDomElement group = uiValues(node).firstChildElement(); !group.isNull(); group = group.nextSiblingElement()) {
        // This section holds the ticks that selectedPolicies() reads and is not a store.
        if (group.tagName() == POLICIES_TO_APPLY)
            continue;
        // The first entry of a section alone names both the policy and the operation; further
        // entries are not read.
        QDomElement const first = group.firstChildElement();
        if (first.isNull())
            continue;
        QString const name = first.attribute(POLICY_NAME);
        int const policy = name.isEmpty() ? -1 : policyIndex(name);
        if (policy < 0)
            continue;
        int const id = static_cast<int>(first.attribute(OPERATION_NODE_ID).toUInt());
        QStringList paths;
        int const count = mtPolicies.at(policy)->includePaths(paths);

        auto target = std::make_unique<Target>();
        // The node's id keeps names apart when a machine is drawn twice: box 12 of machine alpha
        // with a section named Left gives "alpha (12) Left". The label keeps the plain section
        // name.
        target->msStoreName = shortName(receiver.moName) + QStringLiteral(" (") + QString::number(elementId(node)) +
                              QStringLiteral(") ") + nameOf(group);
        target->msStoreLabel = nameOf(group);
        target->miProcessingType = eProcessingSymmetric;
        target->miMoverKind = eMoverSymmetric;
        target->msPolicyName = name;
        target->miPolicyIndex = policy;
        target->miNodeId = elementId(node);
        target->miDataStore = -1;
        target->mtOperations.append(id);
        // Symmetric replication works on a single path. With several the first is used and error
        // 10091 follows; with none an empty path is passed and error 10090 follows. The target is
        // kept in both cases.
        target->moMirror = MirrorParams(group, receiver.moName, target->msStoreName,
                                        count > 0 ? paths.first() : QString(), compiler());
        receiver.mtTargets.push_back(std::move(target));

        if (count == 0 || (count == 1 && paths.first().isEmpty()))
            error(QStringLiteral("Error 10090: Policy '") + name +
                  QStringLiteral("' selected for symetric replication on ") + shortName(receiver.moName) +
                  QStringLiteral(" has no paths in its' data classification"));
        else if (count > 1)
            error(QStringLiteral("Error 10091: Policy '") + name +
                  QStringLiteral("' selected for symetric replication on ") + shortName(receiver.moName) +
                  QStringLiteral(" has more than one path in its' data classification"));
    }
}

// Compares the receiver with the elements recorded so far, so each pair is seen once, when the
// later one arrives. Only continuous policies are compared, and a clash is reported without
// keeping the receiver out.
bool DataFlowGraph::addReceivingElement(Element const& receiver)
{
    bool ok = true;
    for (auto const& existing : mtElements) {
        Element const& other = *existing;
        if (other.mbIsSource || other.moName != receiver.moName ||
            other.moRoute.moverId() != receiver.moRoute.moverId() || other.moRoute == receiver.moRoute)
            continue;
        QString const origin = other.miSourceIndex >= 0 && other.miSourceIndex < elementCount()
                                   ? shortName(element(other.miSourceIndex).moName)
                                   : QString();
        for (int policy : receiver.mtContinuousPolicies) {
            if (!other.mtContinuousPolicies.contains(policy))
                continue;
            error(QStringLiteral("Error 10060: Node '") + shortName(other.moName) +
                  QStringLiteral("' receives policy data for policy '") + policyName(policy) +
                  QStringLiteral("' generated by source '") + origin + QStringLiteral("' from more than one mover"));
            ok = false;
        }
    }
    // Stores a copy, so later changes to the caller's receiver are not seen here, except those
    // made to its shared hops.
    mtElements.push_back(std::make_unique<Element>(receiver));
    return ok;
}

// A policy is used if a store here processes it or an onward hop still forwards it. The answer is
// complete only after addTargets() and getTargets() have filled the receiver.
QList<int> DataFlowGraph::usedPolicies(Element const& receiver) const
{
    QList<int> used;
    for (auto const& target : receiver.mtTargets)
        appendOnce(used, target->miPolicyIndex);
    for (auto const& send : receiver.mtSends) {
        for (int policy : send->forwardPolicies())
            appendOnce(used, policy);
    }
    return used;
}

// Works in two passes: the first only reports, the second cuts hops and targets down to what
// arrives. The order must stay, because the first pass reports targets that the second one
// removes.
bool DataFlowGraph::checkProcessing()
{
    bool ok = true;
    for (std::size_t e = 0; e < mtElements.size(); ++e) {
        Element const& current = *mtElements[e];
        for (auto const& target : current.mtTargets) {
            bool received = false;
            for (auto const& sender : mtElements) {
                // Skips the element itself and others for the same machine in the same role. A
                // match below goes by machine name and policy, whichever source the data comes
                // from.
                if (sender->moName == current.moName && sender->mbIsGroup == current.mbIsGroup &&
                    sender->mbIsSource == current.mbIsSource)
                    continue;
                for (auto const& send : sender->mtSends) {
                    if (send->destination() == current.moName && send->forwardsPolicy(target->miPolicyIndex)) {
                        received = true;
                        break;
                    }
                }
                if (received)
                    break;
            }
            if (!received) {
                error(QStringLiteral("Error 10063: Node '") + shortName(current.moName) +
                      QStringLiteral("' has processing instructions for policy '") + policyName(target->miPolicyIndex) +
                      QStringLiteral("' yet does not receive that policy"));
                ok = false;
            }
        }
        // The same data reaching a node again must not be processed by the
        // same operation into another store.
        for (auto const& target : current.mtTargets) {
            // Starting behind the current element looks at each pair once. Example: operation 5 of
            // one policy going to store A here and to store B in a later element of the same
            // machine and source is a conflict; operations 5 and 6 are not.
            for (std::size_t x = e + 1; x < mtElements.size(); ++x) {
                Element const& later = *mtElements[x];
                if (later.moName != current.moName || later.miSourceIndex != current.miSourceIndex)
                    continue;
                for (auto const& other : later.mtTargets) {
                    if (other->miPolicyIndex != target->miPolicyIndex || other->msStoreName == target->msStoreName)
                        continue;
                    bool conflict = false;
                    for (int operation : target->mtOperations) {
                        if (other->mtOperations.contains(operation)) {
                            conflict = true;
                            break;
                        }
                    }
                    if (conflict) {
                        error(QStringLiteral("Error 10064: Node '") + shortName(current.moName) +
                              QStringLiteral("' has conflicting processing instructions for policy '") +
                              target->msPolicyName);
                        ok = false;
                    }
                }
            }
        }
    }
    for (std::size_t e = 0; e < mtElements.size(); ++e) {
        Element& current = *mtElements[e];
        QList<int> const& continuous = current.mtContinuousPolicies;
        // A batch hop may carry what arrived either way, a continuous or symmetric one only what
        // arrived continuously, the same rule as in filterAvailablePolicies(). Targets are kept if
        // their policy is in either list.
        QList<int> both = continuous;
        for (int policy : current.mtBatchPolicies)
            appendOnce(both, policy);
        for (auto const& send : current.mtSends) {
            if (send->index() == eMoverContinuous || send->index() == eMoverSymmetric)
                send->removeUnavailablePolicies(continuous, current.moName.fullName(), current.miSourceIndex,
                                                static_cast<int>(e));
            else if (send->index() == eMoverBatch)
                send->removeUnavailablePolicies(both, current.moName.fullName(), current.miSourceIndex,
                                                static_cast<int>(e));
        }
        auto& targets = current.mtTargets;
        for (auto it = targets.begin(); it != targets.end();) {
            if (both.contains((*it)->miPolicyIndex)) {
                ++it;
                continue;
            }
            QTRACE(eTraceApplication, TraceTesting, << "Target" << (*it)->msStoreName << "on"
                                                    << current.moName.fullName() << "does not receive policy"
                                                    << (*it)->msPolicyName << ", removed");
            // erase() returns the element that follows, so the iterator is advanced only when a
            // target is kept.
            it = targets.erase(it);
        }
    }
    // Tells only whether the first pass found an error; targets removed in the second pass do not
    // change it.
    return ok;
}

// ------------------------------------------------------------------- dump

void DataFlowGraph::dump() const
{
    QTRACE(eTraceApplication, TraceTesting, << "==========DATAFLOW TABLE===========");
    for (int e = 0; e < elementCount(); ++e) {
        Element const& current = element(e);
        QTRACE(eTraceApplication, TraceTesting, << e << (current.mbIsGroup ? "Resource group" : "Node")
                                                << current.moName.fullName() << "source" << current.miSourceIndex
                                                << (current.mbIsSource ? "(source)" : ""));
        for (auto const& send : current.mtSends) {
            QStringList names;
            for (int policy : send->forwardPolicies())
                names.append(policyName(policy));
            QTRACE(eTraceApplication, TraceTesting, << "  send to" << send->destination().fullName()
                                                    << moverKindName(send->index()) << names.join(", "));
        }
        for (auto const& target : current.mtTargets) {
            QTRACE(eTraceApplication, TraceTesting, << "  target store" << target->msStoreName
                                                    << moverKindName(target->miMoverKind) << "type"
                                                    << target->miProcessingType << "policy" << target->msPolicyName);
            // policyName() copes with a bad index by itself, but the list access below does not,
            // so it is guarded here.
            if (target->miPolicyIndex < 0 || target->miPolicyIndex >= mtPolicies.size())
                continue;
            for (int operation : target->mtOperations)
                QTRACE(eTraceApplication, TraceTesting,
                       << "    operation" << operation
                       << mtPolicies.at(target->miPolicyIndex)->operationTitle(operation));
        }
    }
    QTRACE(eTraceApplication, TraceTesting, << "===================================");
}
