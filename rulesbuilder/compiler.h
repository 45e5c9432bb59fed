#ifndef RULESBUILDER_COMPILER_H
#define RULESBUILDER_COMPILER_H

#include "rulesbuilder/dataflowgraph.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <memory>

class DataClassification;
class DataOperation;
class FilterTags;
class ForeignNode;
class NetworkParams;
class Policy;
class PolicyAssignments;
class ProcessingParams;
class Resources;
class Route;
struct NodeEntry;

// One compilation of the console's saved work into every node's rules files,
// and the reporter through which every reader and writer of the compiler
// speaks to the administrator.
//
// A run is single-threaded: the Compiler, its readers and its writers are
// used only on the thread that runs compile(). The Compiler owns the model
// objects in its lists and frees them when it is destroyed; readers and
// writers hold a pointer to it that they do not own.
//
// The run's steps: prepare the new-rules folder and the compile log, load
// the previous tag table, read the saved work (policy files, policies with
// their tags, resource groups, assignments, foreign nodes, the data flow and
// the data stores), build the node entries with their sends and receives,
// validate them, write every node's rules files, save the tag table and
// describe the result. Every step runs whatever the earlier ones found; only
// building the nodes and validation gate what follows.
//
// The new rules are complete or absent: each file takes its name only once
// it is whole, the tag table (which the distribution looks for) is saved
// last, and a compile that fails removes every node folder it made.
//
// Reporting: errors and warnings reach the parent (or the console streams),
// the compile log and the counts once per distinct text; information lines
// are neither deduplicated nor counted. The log is written only while
// mbLogOpen is set.
class Compiler {
public:
    static inline QString const COMPILE_LOG = QStringLiteral("compileinfo.txt");
    static inline QString const TAG_FILE = QStringLiteral("filtertags.frt");
    static inline QString const ASSIGNMENTS_FILE = QStringLiteral("policy-assignments.pla");
    static inline QString const DATA_FLOW_FILE = QStringLiteral("dataflow.dfl");

    explicit Compiler(unsigned phase);
    virtual ~Compiler();

    // One whole run; true when no error was reported.
    bool compile();

    void info(QString const& text);
    void warning(QString const& text);
    void error(QString const& text);

    // Empties a directory: its sub-directories (recursively) and files go,
    // hidden entries stay. A link is removed itself, never followed.
    bool deleteDir(QString const& path);

    unsigned phase() const { return muiPhase; }
    Quarn::MsgAddress const& parent() const { return moParent; }
    unsigned errorCount() const { return muiErrorCount; }
    unsigned warningCount() const { return muiWarningCount; }
    QString const& uiSavesDir() const { return msUiSavesDir; }
    QString const& rulesDir() const { return msRulesDir; }
    QDateTime const& startTime() const { return moStartTime; }
    bool logOpen() const { return mbLogOpen; }
    bool generateRules() const { return mbGenerateRules; }

    QList<DataClassification*>& classifications() { return mtClassifications; }
    QList<DataOperation*>& operations() { return mtOperations; }
    QList<Policy*>& policies() { return mtPolicies; }
    QList<Resources*>& resourceGroups() { return mtResourceGroups; }
    QList<DataFlowGraph*>& dataFlows() { return mtDataFlows; }
    QList<ProcessingParams*>& dataStores() { return mtDataStores; }
    QStringList& policyFiles() { return mtPolicyFiles; }
    QList<PolicyAssignments*>& assignments() { return mtAssignments; }
    QList<ForeignNode*>& foreignNodes() { return mtForeignNodes; }
    QList<NodeEntry*>& nodes() { return mtNodes; }
    QList<NodeEntry*> const& nodes() const { return mtNodes; }
    FilterTags* filterTags() const { return mpoFilterTags; }

    // Loading the saved work, in the order compile() runs them; each true
    // when it reported no error.
    bool readPolicyFileList();
    bool readPolicies();
    bool readResourceGroups();
    bool readAssignments();
    bool readForeignNodes();
    bool readDataFlow();
    bool readDataStores();

    // Node entries with their sends and receives.
    int nodeIndex(Quarn::MachineName const& name) const;
    int resourceGroupIndex(QString const& name) const;
    int addNode(Quarn::MachineName const& name);
    void addSendInfo(NodeEntry& node, int policy, int source, std::shared_ptr<NetworkParams> const& send);
    void addTargetInfo(NodeEntry& node, int source, DataFlowGraph::Target const& target, Route const& route);
    bool buildNodes();

    // Checks every node's roles, systems and operation targets.
    bool validate();

    // The node table in the trace, and what each node implements, sends and
    // receives for the administrator.
    void traceSummary() const;
    void describeRoutes();

    // The foreign-node description of that name; null when none.
    ForeignNode const* foreignNode(QString const& name) const;

    // Every node's rules files; true when no error was reported meanwhile.
    bool generateNodeRules();
    // A node whose name (before its first "@") names a foreign node.
    bool isForeignNode(Quarn::MachineName const& name) const;
    // The node sends the policy over a continuous or symmetric mover.
    bool isContinuousSource(NodeEntry const& node, int policy) const;
    // The node sends the policy in batch to a node of the system.
    bool isBatchSource(NodeEntry const& node, int policy) const;

    // The folder of a node's rules in the new-rules folder, made (mode
    // 0700) when missing; empty when the node's name is not a plain name
    // or the folder cannot be made there.
    QString nodeFolder(Quarn::MachineName const& node);
    // Removes the node folders this run made: a failed compile leaves no
    // node's rules behind.
    void removeNodeFolders();
    // A node's operating-system type and version from its profile; 0 when
    // it has none. Each profile is read once per run.
    unsigned nodeOsType(Quarn::MachineName const& node);
    unsigned nodeOsVersion(Quarn::MachineName const& node);

    // The saved-work folder the run reads from; compile() sets it from the
    // installation's paths before anything is read. Readers driven on their
    // own (tests) are given it here.
    void setUiSavesDir(QString const& path) { msUiSavesDir = path; }
    // The same for the new-rules folder that writers driven on their own
    // write into.
    void setRulesDir(QString const& path) { msRulesDir = path; }

protected:
    // The context that started this process; compile() takes it when it
    // starts. A test stands in for a parent by overriding it.
    virtual Quarn::MsgAddress parentOfRun() const;

private:
    Compiler(Compiler const&) = delete;
    Compiler& operator=(Compiler const&) = delete;

    void clearModel();
    bool prepareRulesDir();
    void openLog();
    bool loadTags();
    void setAsideTagFile(QString const& path);
    void generateFor(int index);
    void checkOperationTargets(NodeEntry const& node, int policy);
    void checkForeignNode(NodeEntry const& node, ForeignNode const& description);
    QString policyName(int index) const;
    QString nodeName(int index) const;
    void reportOutcome();
    void sendFinished(bool ok);
    void report(QString const& text, QString const& messageName, bool toStandardError, char const* tracePrefix);
    // The fix for a message (CompilerHints), reported beneath it.
    void reportHint(QString const& text, QString const& messageName);
    void toParent(QString const& messageName, QString const& text);

    unsigned muiPhase;
    Quarn::MsgAddress moParent;
    QList<DataClassification*> mtClassifications;
    QList<DataOperation*> mtOperations;
    QList<Policy*> mtPolicies;
    QList<Resources*> mtResourceGroups;
    QList<DataFlowGraph*> mtDataFlows;
    QList<ProcessingParams*> mtDataStores;
    QList<PolicyAssignments*> mtAssignments;
    QList<ForeignNode*> mtForeignNodes;
    QList<NodeEntry*> mtNodes;
    FilterTags* mpoFilterTags;
    QString msUiSavesDir;
    QString msRulesDir;
    QStringList mtPolicyFiles;
    QDateTime moStartTime;
    bool mbGenerateRules;
    unsigned muiErrorCount;
    unsigned muiWarningCount;
    QFile moLogFile;
    QTextStream moLog;
    bool mbLogOpen;
    QSet<QString> mtReportedErrors;
    QSet<QString> mtReportedWarnings;
    // Node folders made by this run, by name.
    QStringList mtNodeFolders;
    // Operating-system type and version of the profiles read, by node name.
    QHash<QString, QPair<unsigned, unsigned>> mtNodeSystems;
};

#endif
