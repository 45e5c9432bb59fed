#include "rulesbuilder/policy.h"

#include "rulesbuilder/dataclassification.h"

#include "baselibrary/trace.h"

#include <QFileInfo>

#include <limits>

using Quarn::eTraceApplication;

namespace {

// The size of the file-system operation vocabulary: the tags one data set
// reserves.
constexpr qint64 TAGS_PER_DATA_SET = 27;

QString modeText(CommsMode mode)
{
    switch (mode) {
    case eCommsJournaled:
        return QStringLiteral("journaled");
    case eCommsSync:
        return QStringLiteral("sync");
    default:
        return QStringLiteral("async");
    }
}

QStringList pathsOf(QList<DataClassification*> const& classifications)
{
    QStringList paths;
    for (DataClassification const* classification : classifications)
        paths.append(classification->path());
    return paths;
}

QStringList pathsOf(QList<DataOperation*> const& operations)
{
    QStringList paths;
    for (DataOperation const* operation : operations)
        paths.append(operation->path());
    return paths;
}

} // namespace

Policy::Policy(QString const& path, QList<DataClassification*>& classifications, QList<DataOperation*>& operations,
               Compiler* compiler)
    : UiWorkFile(path, compiler), mtClassifications(classifications), mtOperations(operations),
      meCommsMode(eCommsAsync), mbNewTags(false), miFilterType(0), miFirstTag(0), miLastTag(-1), miTagCount(0)
{
}

Policy::~Policy() = default;

QString Policy::quotedName() const
{
    return QLatin1Char('\'') + name() + QLatin1Char('\'');
}

// ----------------------------------------------------------------- reading

int Policy::read()
{
    if (!UiWorkFile::read()) {
        warning(QStringLiteral("Warning 10079: Failed to read policy ") + quotedName());
        return 0;
    }
    QDomElement const policy = rootElement(QStringLiteral("Policy"));
    if (policy.isNull()) {
        warning(QStringLiteral("Warning 10078: Policy file '") + name() + QStringLiteral(".plc' contains no policy"));
        return 0;
    }
    QTRACE(eTraceApplication, TraceTesting, << "Read policy file: " << fileName());

    QDomElement const classificationElement = policy.firstChildElement(QStringLiteral("Classification"));
    if (classificationElement.isNull()) {
        warning(QStringLiteral("Warning 10080: Policy ") + quotedName() +
                QStringLiteral(" contains no data classification details"));
    } else {
        auto classification = std::make_unique<DataClassification>(
            detailsAttribute(classificationElement, QStringLiteral("filename")), compiler());
        QString const classificationFile = classification->fileName();
        if (indexOfFileName(classificationFile, pathsOf(mtClassifications)) >= 0) {
            QTRACE(eTraceApplication, TraceTesting, << "Classification file already used" << classificationFile);
            error(QStringLiteral("Error 10075: Policy ") + quotedName() +
                  QStringLiteral(" Unsupported reference to data classification file: ") + classificationFile);
        } else if (classification->read() == 0) {
            QTRACE(eTraceApplication, TraceTesting, << "No data sets in classification" << classificationFile);
            error(QStringLiteral("Error 10004: No valid data classifications found in policy ") + quotedName());
        } else {
            // The set is in place while its operations are checked, so that
            // each is checked against the ones before it.
            mtSets.push_back(std::make_unique<PolicySet>());
            PolicySet& set = *mtSets.back();
            set.miClassificationIndex = static_cast<int>(mtClassifications.size());
            if (miFilterType == 0)
                miFilterType = classification->filterType();
            else if (miFilterType != classification->filterType())
                error(QStringLiteral("Error 10161: Policy ") + quotedName() +
                      QStringLiteral(" contains data classifications that require incompatible filter types"));
            if (!mtClassificationCrcs.contains(classification->crc()))
                mtClassificationCrcs.append(classification->crc());
            mtClassifications.append(classification.release());

            for (QDomElement element = policy.firstChildElement(QStringLiteral("Operation")); !element.isNull();
                 element = element.nextSiblingElement(QStringLiteral("Operation"))) {
                auto operation = std::make_unique<DataOperation>(
                    detailsAttribute(element, QStringLiteral("filename")), miFilterType, compiler());
                QString const operationFile = operation->fileName();
                if (indexOfFileName(operationFile, pathsOf(mtOperations)) >= 0) {
                    QTRACE(eTraceApplication, TraceTesting, << "Operation file already used" << operationFile);
                    error(QStringLiteral("Error 10073: Policy ") + quotedName() +
                          QStringLiteral(" Unsupported reference to data operation file: ") + operationFile);
                } else if (operation->read() == 0) {
                    QTRACE(eTraceApplication, TraceTesting, << "No operations in" << operationFile);
                    error(QStringLiteral("Error 10005: No data operations found in policy ") + quotedName());
                } else if (!checkOperation(*operation)) {
                    QTRACE(eTraceApplication, TraceTesting, << "Operations of" << operationFile << "not used");
                } else {
                    int const index = static_cast<int>(mtOperations.size());
                    quint32 const crc = operation->crc();
                    if (!mtOperationCrcs.contains(crc))
                        mtOperationCrcs.append(crc);
                    bool const replicates = operation->replicates();
                    CommsMode const mode = operation->commsMode();
                    mtOperations.append(operation.release());
                    combineFilterOps(set, index);
                    set.mtOperationIndexes.append(index);
                    if (replicates)
                        meCommsMode = mode;
                }
            }
            if (set.mtOperationIndexes.isEmpty())
                mtSets.pop_back();
        }
        if (!classificationElement.nextSiblingElement(QStringLiteral("Classification")).isNull())
            warning(QStringLiteral("Warning 10076: Policy ") + quotedName() +
                    QStringLiteral(" contains more than one set of data classification details"));
    }
    for (QDomElement node = policy.nextSiblingElement(QStringLiteral("Node")); !node.isNull();
         node = node.nextSiblingElement(QStringLiteral("Node"))) {
        if (isHeadNode(node)) {
            warning(QStringLiteral("Warning 10077: Policy file '") + name() +
                    QStringLiteral(".plc' contains more than one policy definition"));
            break;
        }
    }
    return setCount();
}

bool Policy::checkOperation(DataOperation const& operation) const
{
    bool replicate = operation.replicates();
    bool blocks = operation.blocksWrite();
    bool clash = false;
    for (auto const& set : mtSets) {
        for (int index : set->mtOperationIndexes) {
            DataOperation const* other = mtOperations.at(index);
            if (operation.replicates() && other->commsMode() != operation.commsMode())
                clash = true;
            replicate = replicate || other->replicates();
            blocks = blocks || other->blocksWrite();
        }
    }
    if (clash) {
        error(QStringLiteral("Error 10074: Policy ") + quotedName() +
              QStringLiteral(" contains incompatible comms modes in its' data operations"));
        return false;
    }
    if (replicate && blocks) {
        error(QStringLiteral("Error 10086: Policy ") + quotedName() +
              QStringLiteral(" cannot contain data operations that replicate data and also block writing to files"));
        return false;
    }
    return true;
}

void Policy::combineFilterOps(PolicySet& set, int operationIndex)
{
    DataOperation const* operation = mtOperations.at(operationIndex);
    DataClassification const* classification = mtClassifications.at(set.miClassificationIndex);
    QTRACE(eTraceApplication, TraceTesting,
           << "Combine" << operation->actionCount() << "actions into" << static_cast<int>(set.mtFilterOps.size())
           << "filter operations");
    for (int a = 0; a < operation->actionCount(); ++a) {
        FsAction const& action = operation->actionAt(a);
        bool found = false;
        for (auto& filterOp : set.mtFilterOps) {
            if (filterOp->msOperation == action.msOperation) {
                filterOp->msAction = DataOperation::combineAction(filterOp->msAction, action.msAction);
                found = true;
            }
        }
        if (found)
            continue;
        for (int element = 0; element < classification->dataSetCount(); ++element)
            set.mtFilterOps.push_back(
                std::make_unique<FilterOp>(FilterOp{action.msOperation, action.msAction, action.meMode, -1, element}));
    }
    QTRACE(eTraceApplication, TraceTesting, << "Now" << static_cast<int>(set.mtFilterOps.size()) << "filter operations");
}

// -------------------------------------------------------------------- tags

int Policy::allocateTags(int firstTag, bool newTags)
{
    mbNewTags = newTags;
    qint64 next = firstTag;
    for (auto& set : mtSets) {
        QTRACE(eTraceApplication, TraceTesting,
               << "Allocate tags of" << name() << "set with" << static_cast<int>(set->mtFilterOps.size())
               << "filter operations from" << static_cast<long long>(next));
        for (std::size_t i = 0; i < set->mtFilterOps.size(); ++i)
            set->mtFilterOps[i]->miTag = static_cast<int>(next + static_cast<qint64>(i));
        DataClassification const* classification = mtClassifications.at(set->miClassificationIndex);
        for (int element = 0; element < classification->dataSetCount(); ++element) {
            qint64 count = 1;
            int const term = classification->findTerm(element, QStringLiteral("sets"), 0);
            if (term >= 0) {
                QString const& text = classification->dataSet(element).mtTerms.at(term);
                bool ok = false;
                unsigned const value = text.mid(text.indexOf(QLatin1Char('=')) + 1).toUInt(&ok);
                count = ok ? value : 0;
            }
            next += TAGS_PER_DATA_SET * count;
            // A range beyond what a tag can hold stops at the largest tag.
            if (next > std::numeric_limits<int>::max())
                next = std::numeric_limits<int>::max();
        }
    }
    miFirstTag = firstTag;
    miLastTag = lastTag();
    miTagCount = static_cast<int>(next - firstTag);
    QTRACE(eTraceApplication, TraceTesting, << "Tags reserved" << miTagCount << "next" << static_cast<long long>(next));
    return miTagCount;
}

int Policy::lastTag() const
{
    for (auto set = mtSets.rbegin(); set != mtSets.rend(); ++set) {
        if (!(*set)->mtFilterOps.empty())
            return (*set)->mtFilterOps.back()->miTag;
    }
    return 0;
}

// ----------------------------------------------------------------- queries

bool Policy::loggingFlags(bool& logBlocked, bool& create, bool& write, bool& append, bool& read, bool& del,
                          bool& move) const
{
    bool any = false;
    for (auto const& set : mtSets) {
        for (int index : set->mtOperationIndexes) {
            bool b = false, c = false, w = false, a = false, r = false, d = false, m = false;
            any = mtOperations.at(index)->loggingFlags(b, c, w, a, r, d, m) || any;
            logBlocked = logBlocked || b;
            create = create || c;
            write = write || w;
            append = append || a;
            read = read || r;
            del = del || d;
            move = move || m;
        }
    }
    return any;
}

bool Policy::logBlocked(bool* out) const
{
    bool blocked = false, create = false, write = false, append = false, read = false, del = false, move = false;
    bool const any = loggingFlags(blocked, create, write, append, read, del, move);
    if (out != nullptr)
        *out = blocked;
    return any;
}

bool Policy::hasLogChanged() const
{
    for (auto const& set : mtSets) {
        for (auto const& filterOp : set->mtFilterOps) {
            if (filterOp->msAction == QStringLiteral("log_changed") ||
                filterOp->msAction == QStringLiteral("log_changed_and_location") ||
                filterOp->msAction == QStringLiteral("log_changed_and_data"))
                return true;
        }
    }
    return false;
}

bool Policy::hasBlock() const
{
    for (auto const& set : mtSets) {
        for (auto const& filterOp : set->mtFilterOps) {
            if (filterOp->msAction == QStringLiteral("block_operation"))
                return true;
        }
    }
    return false;
}

bool Policy::hasLocalSnapshot() const
{
    for (auto const& set : mtSets) {
        for (int index : set->mtOperationIndexes) {
            DataOperation const* operation = mtOperations.at(index);
            for (int i = 0; i < operation->operationCount(); ++i) {
                if (operation->operationAt(i).meKind == eOperationLocalSnapshot)
                    return true;
            }
        }
    }
    return false;
}

OperationEntry Policy::operationById(int id) const
{
    for (auto const& set : mtSets) {
        for (int index : set->mtOperationIndexes) {
            DataOperation const* operation = mtOperations.at(index);
            for (int i = 0; i < operation->operationCount(); ++i) {
                if (operation->operationAt(i).miId == id)
                    return operation->operationAt(i);
            }
        }
    }
    return OperationEntry{eOperationUnknown, id, QString(), boost::any()};
}

bool Policy::unlinkedOperationById(int id, OperationEntry& out) const
{
    for (auto const& set : mtSets) {
        for (int index : set->mtOperationIndexes) {
            for (OperationEntry const& entry : mtOperations.at(index)->unlinkedOperations()) {
                if (entry.miId == id) {
                    out = entry;
                    return true;
                }
            }
        }
    }
    return false;
}

QString Policy::operationTitle(int id) const
{
    return operationById(id).msTitle;
}

int Policy::includePaths(QStringList& paths) const
{
    for (auto const& set : mtSets) {
        DataClassification const* classification = mtClassifications.at(set->miClassificationIndex);
        for (auto const& filterOp : set->mtFilterOps)
            classification->includePaths(filterOp->miElement, paths);
    }
    return static_cast<int>(paths.size());
}

void Policy::toXmlList(Quarn::XmlList& out) const
{
    for (auto const& set : mtSets)
        mtClassifications.at(set->miClassificationIndex)->toXmlList(out);
}

bool Policy::implementableOn(Quarn::MachineName const& node, int osType, int osVersion) const
{
    for (auto const& set : mtSets) {
        DataClassification const* classification = mtClassifications.at(set->miClassificationIndex);
        for (auto const& filterOp : set->mtFilterOps) {
            if (classification->appliesToOs(filterOp->miElement, osType, osVersion) &&
                !classification->pathKindMatches(filterOp->miElement, osType)) {
                QTRACE(eTraceApplication, TraceTesting,
                       << "Policy" << name() << "data set" << filterOp->miElement << "does not suit node"
                       << node.fullName());
                return false;
            }
        }
    }
    return true;
}

bool Policy::checkBatchFlow(Quarn::MachineName const& node, int osType, int osVersion) const
{
    bool otherTerms = false;
    bool wrongPaths = false;
    bool version = false;
    bool backup = false;
    for (auto const& set : mtSets) {
        DataClassification const* classification = mtClassifications.at(set->miClassificationIndex);
        for (auto const& filterOp : set->mtFilterOps) {
            if (classification->hasOtherTerms(filterOp->miElement)) {
                otherTerms = true;
                break;
            }
            if (classification->appliesToOs(filterOp->miElement, osType, osVersion) &&
                !classification->pathKindMatches(filterOp->miElement, osType))
                wrongPaths = true;
        }
        for (int index : set->mtOperationIndexes) {
            DataOperation const* operation = mtOperations.at(index);
            for (int i = 0; i < operation->operationCount(); ++i) {
                if (operation->operationAt(i).meKind == eOperationVersion)
                    version = true;
                else if (operation->operationAt(i).meKind == eOperationBackup)
                    backup = true;
            }
        }
    }
    QString const implements =
        QStringLiteral("Node ") + node.nodeName() + QStringLiteral(" implements policy ") + quotedName();
    bool ok = true;
    if (otherTerms) {
        error(QStringLiteral("Error 10173: ") + implements +
              QStringLiteral(" but it contains a data classification that cannot be used in a batch flow"));
        ok = false;
    }
    if (wrongPaths) {
        error(QStringLiteral("Error 10174: ") + implements +
              QStringLiteral(" but it contains a data classification incompatible with the source node"));
        ok = false;
    }
    if (version && !backup) {
        error(QStringLiteral("Error 10175: ") + implements +
              QStringLiteral(" but policies that contain a version operation must also contain a backup operation "
                             "when being used in a batch flow"));
        ok = false;
    }
    if (logBlocked(nullptr) || hasBlock() || hasLocalSnapshot()) {
        error(QStringLiteral("Error 10176: ") + implements +
              QStringLiteral(" but it contains an operation that cannot be used in a batch flow"));
        ok = false;
    }
    return ok;
}

bool Policy::writeFilterRules(QTextStream& out, int osType, int osVersion) const
{
    for (auto const& set : mtSets) {
        if (set->mtFilterOps.empty())
            continue;
        out << "#\n"
            << "# Policy '" << name() << "' (" << miFirstTag << " - " << (miFirstTag + miTagCount - 1) << ")\n"
            << "#\n";
        DataClassification const* classification = mtClassifications.at(set->miClassificationIndex);
        for (auto const& filterOp : set->mtFilterOps) {
            if (!classification->appliesToOs(filterOp->miElement, osType, osVersion))
                continue;
            out << '[' << filterOp->miTag << "]\n";
            classification->writeTerms(filterOp->miElement, out);
            out << "operation=" << filterOp->msOperation << '\n'
                << "action=" << filterOp->msAction << '\n'
                << "mode=" << modeText(filterOp->meMode) << '\n'
                << '\n';
        }
    }
    return true;
}

void Policy::trace() const
{
    bool blocked = false, create = false, write = false, append = false, read = false, del = false, move = false;
    loggingFlags(blocked, create, write, append, read, del, move);
    QTRACE(eTraceApplication, TraceTesting,
           << "Policy" << name() << "comms mode" << modeText(meCommsMode) << "log blocked" << blocked << "create"
           << create << "write" << write << "read" << read << "delete" << del << "move" << move);
    for (auto const& set : mtSets) {
        QTRACE(eTraceApplication, TraceTesting, << "  Classification" << set->miClassificationIndex);
        for (int index : set->mtOperationIndexes)
            QTRACE(eTraceApplication, TraceTesting, << "  Operations" << index);
        for (auto const& filterOp : set->mtFilterOps)
            QTRACE(eTraceApplication, TraceTesting,
                   << "    " << filterOp->msOperation << filterOp->msAction << modeText(filterOp->meMode) << "tag"
                   << filterOp->miTag << "element" << filterOp->miElement);
    }
}
