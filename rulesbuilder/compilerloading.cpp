// The loading steps of a compilation: the saved work read into the
// compiler's lists, in the order the model needs them.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/dataclassification.h"
#include "rulesbuilder/dataflowgraph.h"
#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/filtertags.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/policyassignments.h"
#include "rulesbuilder/processingparams.h"
#include "rulesbuilder/resources.h"

#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

using Quarn::eTraceApplication;

namespace {

// Keeps the order and length of the list, so that position i in the result stands for group i.
// readAssignments hands it to the reader on that footing.
QStringList pathsOf(QList<Resources*> const& groups)
{
    QStringList paths;
    for (Resources const* group : groups)
        paths.append(group->path());
    return paths;
}

} // namespace

// Collects file names only, which is why the reader gets null for the group and policy lists that
// readAssignments later supplies. The order found here becomes the policy index used throughout
// the compilation. Like the other steps, it succeeds when the error count has not moved since
// entry, so errors of earlier steps do not fail it.
bool Compiler::readPolicyFileList()
{
    unsigned const errorsBefore = muiErrorCount;
    PolicyAssignments reader(msUiSavesDir + QLatin1Char('/') + ASSIGNMENTS_FILE, nullptr, nullptr, this);
    reader.policyFileNames(mtPolicyFiles);
    for (QString const& file : mtPolicyFiles)
        QTRACE(eTraceApplication, TraceTesting, << "Policy file:" << file);
    return muiErrorCount == errorsBefore;
}

// Needs the list from readPolicyFileList. With files A, B and C where B holds no elements, B
// raises Error 10006 but still takes index 1, so C is 2 in both mtPolicyFiles and mtPolicies. The
// loop goes on after a failure, and one run reports every empty policy.
bool Compiler::readPolicies()
{
    unsigned const errorsBefore = muiErrorCount;
    for (QString const& file : mtPolicyFiles) {
        // Each policy is handed the same two compiler-wide lists along with its file, not a pair
        // of its own.
        auto* policy = new Policy(file, mtClassifications, mtOperations, this);
        if (policy->read() == 0) {
            QTRACE(eTraceApplication, TraceAlways, << "No policy elements found in policy file " << file);
            error(QStringLiteral("Error 10006: No elements found in policy '") + policy->baseName() +
                  QLatin1Char('\''));
        }
        // Kept whether read or not: a policy's index is its file's position.
        mtPolicies.append(policy);
    }
    QTRACE(eTraceApplication, TraceTesting, << "Total " << static_cast<int>(mtClassifications.size()) << " classes");
    for (qsizetype i = 0; i < mtClassifications.size(); ++i) {
        DataClassification const* classification = mtClassifications.at(i);
        QTRACE(eTraceApplication, TraceTesting,
               << static_cast<int>(i) << ": file " << classification->fileName() << " Id " << classification->crc());
        classification->dump();
    }
    QTRACE(eTraceApplication, TraceTesting, << "Total " << static_cast<int>(mtOperations.size()) << " ops");
    for (qsizetype i = 0; i < mtOperations.size(); ++i) {
        DataOperation const* operation = mtOperations.at(i);
        QTRACE(eTraceApplication, TraceTesting,
               << static_cast<int>(i) << ": file " << operation->fileName() << " Id " << operation->crc());
        operation->trace();
    }
    // Runs once over the complete list, so it has to stay behind the loop that fills mtPolicies.
    mpoFilterTags->issueTags(mtPolicies);
    QTRACE(eTraceApplication, TraceTesting, << "Total " << static_cast<int>(mtPolicies.size()) << " policies");
    for (qsizetype i = 0; i < mtPolicies.size(); ++i) {
        QTRACE(eTraceApplication, TraceTesting, << static_cast<int>(i) << ":: file" << mtPolicies.at(i)->fileName());
        mtPolicies.at(i)->trace();
    }
    return muiErrorCount == errorsBefore;
}

// An empty group is merely warned about and still appended, because a group is known by its
// position: dropping one would shift the index of each group after it.
bool Compiler::readResourceGroups()
{
    unsigned const errorsBefore = muiErrorCount;
    QStringList files;
    {
        // The inner block ends this reader before the groups are loaded; the names live on in
        // files, declared outside.
        PolicyAssignments reader(msUiSavesDir + QLatin1Char('/') + ASSIGNMENTS_FILE, nullptr, nullptr, this);
        reader.resourceFileNames(files);
    }
    for (QString const& file : files) {
        auto* group = new Resources(file, this);
        if (group->read() == 0) {
            QTRACE(eTraceApplication, TraceAlways, << "No resource elements found in resources file " << file);
            warning(QStringLiteral("Warning 10011: No resources found in resource group '") + group->baseName() +
                    QLatin1Char('\''));
        }
        mtResourceGroups.append(group);
    }
    QTRACE(eTraceApplication, TraceTesting,
           << "Total " << static_cast<int>(mtResourceGroups.size()) << " resource groups");
    for (qsizetype i = 0; i < mtResourceGroups.size(); ++i) {
        QTRACE(eTraceApplication, TraceTesting,
               << static_cast<int>(i) << ": Resources " << mtResourceGroups.at(i)->baseName());
        mtResourceGroups.at(i)->dump();
    }
    return muiErrorCount == errorsBefore;
}

// Comes after the policy files and resource groups are listed, as the reader is given both lists
// to relate its entries to.
bool Compiler::readAssignments()
{
    unsigned const errorsBefore = muiErrorCount;
    QStringList const groupFiles = pathsOf(mtResourceGroups);
    // Owned here until the read has succeeded. A reader without assignments is destroyed on return
    // and mtAssignments gains nothing; buildNodes then works with an empty list of entries.
    auto reader = std::make_unique<PolicyAssignments>(msUiSavesDir + QLatin1Char('/') + ASSIGNMENTS_FILE,
                                                      &groupFiles, &mtPolicyFiles, this);
    if (reader->read() < 1) {
        QTRACE(eTraceApplication, TraceAlways, << "No policy assignments found in policy assignments file");
        warning(QStringLiteral(
            "Warning 10012: No nodes have been assigned any policies. No rules files will be generated"));
    } else {
        mtAssignments.append(reader.release());
    }
    for (PolicyAssignments const* assignments : mtAssignments)
        assignments->dump();
    return muiErrorCount == errorsBefore;
}

// Has to run before buildNodes, whose addNode consults these descriptions. An unusable file can be
// dropped without a placeholder, since foreign nodes are found by name and not by position.
bool Compiler::readForeignNodes()
{
    unsigned const errorsBefore = muiErrorCount;
    QDir const saves(msUiSavesDir);
    // In name order, so that the same work compiles to the same rules.
    for (QString const& file : saves.entryList({QStringLiteral("*.for")}, QDir::Files, QDir::Name)) {
        auto node = std::make_unique<ForeignNode>(saves.filePath(file), this);
        if (node->valid())
            mtForeignNodes.append(node.release());
        else
            QTRACE(eTraceApplication, TraceTesting, << "Foreign node file" << file << "is not used");
    }
    return muiErrorCount == errorsBefore;
}

// Takes the groups and policies already loaded. The graph is appended whatever read() returns, so
// a later step finds one even after errors.
bool Compiler::readDataFlow()
{
    unsigned const errorsBefore = muiErrorCount;
    auto* graph = new DataFlowGraph(msUiSavesDir + QLatin1Char('/') + DATA_FLOW_FILE, mtResourceGroups, mtPolicies, this);
    graph->read();
    mtDataFlows.append(graph);
    graph->dump();
    return muiErrorCount == errorsBefore;
}

// Gives each target the position of its definition in mtDataStores. Three targets naming a.sto,
// b.sto and a.sto get 0, 1 and 0, with a.sto loaded once. A target left with a negative index gets
// Error 10121 from addTargetInfo, unless its type is foreign.
bool Compiler::readDataStores()
{
    unsigned const errorsBefore = muiErrorCount;
    // The data-store index of each definition file met so far; -1 for one
    // that names no usable file.
    QHash<QString, int> seenFiles;
    QSet<QString> seenStoreNames;
    for (DataFlowGraph* graph : mtDataFlows) {
        for (int e = 0; e < graph->elementCount(); ++e) {
            DataFlowGraph::Element& element = graph->element(e);
            for (auto const& target : element.mtTargets) {
                // A mirror defined in the data flow itself has no file to share, so each such
                // target gets an entry of its own and any store file it names is not looked at.
                if (target->moMirror.defined()) {
                    mtDataStores.append(new ProcessingParams(target->miProcessingType, target->moMirror));
                    target->miDataStore = static_cast<int>(mtDataStores.size()) - 1;
                    continue;
                }
                QString const file = target->msStoreFile;
                if (file.isEmpty())
                    continue;
                auto const seen = seenFiles.constFind(file);
                if (seen != seenFiles.constEnd()) {
                    if (seen.value() >= 0)
                        target->miDataStore = seen.value();
                    continue;
                }
                QString const path = msUiSavesDir + QLatin1Char('/') + file;
                // The name must name a definition in the saves folder itself.
                if (!isPlainName(file) || !QFileInfo(path).isFile()) {
                    QTRACE(eTraceApplication, TraceAlways,
                           << "Data store definition" << file << "of store" << target->msStoreName << "not found");
                    // Remembering the failure keeps the file from being looked up and traced again
                    // for each further target that names it.
                    seenFiles.insert(file, -1);
                    continue;
                }
                // Built from the first target that names the file: its store name, its processing
                // type and its element's node. Later targets with the same file reuse this entry.
                auto* store =
                    new ProcessingParams(target->msStoreName, path, target->miProcessingType, element.moName, this);
                mtDataStores.append(store);
                target->miDataStore = static_cast<int>(mtDataStores.size()) - 1;
                seenFiles.insert(file, target->miDataStore);
                if (target->miProcessingType != ProcessingParams::TYPE_REPOSITORY)
                    continue;
                QString const storeName = store->reposParams().storeName();
                if (storeName.isEmpty())
                    continue;
                // Reached once per definition file, as repeats were sent on above. Two targets on
                // a.sto therefore raise nothing, while a.sto and b.sto both giving the name "main"
                // raise Error 10171.
                if (seenStoreNames.contains(storeName))
                    error(QStringLiteral("Error 10171: Repository store names '") + storeName +
                          QStringLiteral("' is used in multiple repository store definitions"));
                else
                    seenStoreNames.insert(storeName);
            }
        }
    }
    QTRACE(eTraceApplication, TraceTesting, << "Data stores: " << static_cast<int>(mtDataStores.size()));
    for (qsizetype i = 0; i < mtDataStores.size(); ++i)
        QTRACE(eTraceApplication, TraceTesting,
               << "  " << static_cast<int>(i) << " : " << mtDataStores.at(i)->baseName() << " file: "
               << mtDataStores.at(i)->fileName());
    return muiErrorCount == errorsBefore;
}
