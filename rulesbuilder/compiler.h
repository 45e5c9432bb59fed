#ifndef RULESBUILDER_COMPILER_H
#define RULESBUILDER_COMPILER_H

#include "baselibrary/msgaddress.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextStream>

class DataClassification;
class DataFlowGraph;
class DataOperation;
class Policy;
class ProcessingParams;
class Resources;

// One compilation of the console's saved work into every node's rules files,
// and the reporter through which every reader and writer of the compiler
// speaks to the administrator.
//
// A run is single-threaded: the Compiler, its readers and its writers are
// used only on the thread that runs compile(). The Compiler owns the model
// objects in its lists and frees them when it is destroyed; readers and
// writers hold a pointer to it that they do not own.
//
// Reporting: errors and warnings reach the parent (or the console streams),
// the compile log and the counts once per distinct text; information lines
// are neither deduplicated nor counted. The log is written only while
// mbLogOpen is set.
class Compiler {
public:
    static inline QString const COMPILE_LOG = QStringLiteral("compileinfo.txt");
    static inline QString const TAG_FILE = QStringLiteral("filtertags.frt");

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

    // The saved-work folder the run reads from; compile() sets it from the
    // installation's paths before anything is read. Readers driven on their
    // own (tests) are given it here.
    void setUiSavesDir(QString const& path) { msUiSavesDir = path; }

protected:
    // The context that started this process; compile() takes it when it
    // starts. A test stands in for a parent by overriding it.
    virtual Quarn::MsgAddress parentOfRun() const;

private:
    Compiler(Compiler const&) = delete;
    Compiler& operator=(Compiler const&) = delete;

    bool prepareRulesDir();
    void openLog();
    void reportOutcome();
    void sendFinished(bool ok);
    void report(QString const& text, QString const& messageName, bool toStandardError, char const* tracePrefix);
    void toParent(QString const& messageName, QString const& text);

    unsigned muiPhase;
    Quarn::MsgAddress moParent;
    QList<DataClassification*> mtClassifications;
    QList<DataOperation*> mtOperations;
    QList<Policy*> mtPolicies;
    QList<Resources*> mtResourceGroups;
    QList<DataFlowGraph*> mtDataFlows;
    QList<ProcessingParams*> mtDataStores;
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
};

#endif
