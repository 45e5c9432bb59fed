/*
 * Turns filter rules into a tree of path-component patterns and uses it to choose which
 * directories and files of each volume go into the two spool lists. build() has to succeed first;
 * addVolume() then gives each accepted volume a root of its own, cut from the rule tree, and
 * scanVolumeList() walks those volumes. The walk carries two things down: the nodes whose patterns
 * still match, and a hash of rule ids with their include state. Directory numbers and paths
 * gathered on the way let a second walk complete hard-link groups. A failed spool write ends the
 * scan with ResyncAbort, while single entries that can't be read are collected and logged at the
 * end.
 */
#include "replication/resync/searchtree.h"

#include "replication/resync/dirscan.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/resynctrace.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/pagedlist.h"

namespace {

constexpr unsigned WRITE_OPERATION = eOpWrite;
QChar const STAR = QLatin1Char('*');
// The special files a session names one by one in the system log; the
// count tells of the rest.
constexpr qsizetype MAXIMUM_NAMED_SPECIAL_FILES = 100;

QString const RESYNC_TAG = QStringLiteral("Resynchronization");
QString const VALIDATE_TAG = QStringLiteral("Validate");

} // namespace

// Sorts a path component into one of five match types by its first star, so that matches() needs
// only plain string comparisons. "log*" becomes the prefix "log", "*.tmp" the suffix ".tmp", and
// "a*b" both a prefix and a suffix.
SearchTree::Node::Node(QString const& name) : msName(name), meType(eMatchExact), muiMinLength(0)
{
    qsizetype const star = name.indexOf(STAR);
    if (star < 0) {
        meType = eMatchExact;
    } else if (name.size() == 1) {
        meType = eMatchAll;
    } else if (star == name.size() - 1) {
        meType = eMatchPrefix;
        msPrefix = name.left(star);
    } else if (star == 0) {
        meType = eMatchSuffix;
        msSuffix = name.mid(1);
    } else {
        meType = eMatchPrefixSuffix;
        msPrefix = name.left(star);
        msSuffix = name.mid(star + 1);
        // The star may stand for nothing, so the shortest match is the pattern less one character:
        // "a*b" has 3 characters and needs a name of at least 2.
        muiMinLength = static_cast<unsigned>(name.size() - 1);
    }
}

// Compares with case as it stands; matchingChildren() therefore expects a name that has already
// been folded to suit the patterns.
bool SearchTree::Node::matches(QString const& name) const
{
    switch (meType) {
    case eMatchExact:
        return name == msName;
    case eMatchAll:
        return true;
    case eMatchPrefix:
        return name.startsWith(msPrefix);
    case eMatchSuffix:
        return name.endsWith(msSuffix);
    case eMatchPrefixSuffix:
        // The length test keeps prefix and suffix from sharing characters. For "aba*ba" the name
        // "aba" starts with "aba" and ends with "ba", but its 3 characters are fewer than the 5
        // needed, so it does not match.
        return static_cast<unsigned>(name.size()) >= muiMinLength && name.startsWith(msPrefix) &&
               name.endsWith(msSuffix);
    }
    return false;
}

// Finds a child by the text of its pattern, not by matching, and creates it if there is none.
// Rules with the same leading components thus share nodes, while "a*" and "abc" stay separate
// children even though both match the name "abc".
SearchTree::NodePtr SearchTree::Node::child(QString const& component)
{
    for (NodePtr const& node : mtChildren) {
        if (node->msName == component)
            return node;
    }
    NodePtr node(new Node(component));
    mtChildren.append(node);
    return node;
}

// Appends without looking for an earlier entry of the same rule. Where the list is copied into a
// hash, the last entry for a rule id decides.
void SearchTree::Node::addRule(unsigned ruleId, bool include)
{
    mtRules.append(RuleRef{ruleId, include});
}

// Recurses through the children, so the Begin and End lines of a child lie nested between those of
// its parent.
void SearchTree::Node::dump() const
{
    RESYNC_TRACE(TraceDebug, << "Begin Node" << msName);
    switch (meType) {
    case eMatchExact:
        RESYNC_TRACE(TraceDebug, << "Match" << msName);
        break;
    case eMatchAll:
        RESYNC_TRACE(TraceDebug, << "Match *");
        break;
    case eMatchPrefix:
        RESYNC_TRACE(TraceDebug, << "Match" << msPrefix + STAR);
        break;
    case eMatchSuffix:
        RESYNC_TRACE(TraceDebug, << "Match" << STAR + msSuffix);
        break;
    case eMatchPrefixSuffix:
        RESYNC_TRACE(TraceDebug, << "Match" << msPrefix + STAR + msSuffix);
        break;
    }
    if (!mtRules.isEmpty()) {
        RESYNC_TRACE(TraceDebug, << "Begin RuleList");
        for (RuleRef const& ref : mtRules)
            RESYNC_TRACE(TraceDebug, << "RuleId" << ref.muiRuleId << "Include" << ref.mbInclude);
        RESYNC_TRACE(TraceDebug, << "End RuleList");
    }
    if (!mtChildren.isEmpty()) {
        RESYNC_TRACE(TraceDebug, << "Begin Children");
        for (NodePtr const& node : mtChildren)
            node->dump();
        RESYNC_TRACE(TraceDebug, << "End Children");
    }
    RESYNC_TRACE(TraceDebug, << "End Node" << msName);
}

SearchTree::SearchTree()
    : muiDirectoryNumber(0), muiEntryNumber(0), mpoRuleZero(nullptr), muiMissingLinks(0), mbValidate(false),
      mbBatchMode(false)
{
}

SearchTree::~SearchTree() = default;

// Loads the wanted rules and spreads their paths over a new tree. Returns false before the tree is
// replaced when loading fails or leaves no rule at all.
bool SearchTree::build(QSet<unsigned> const& ruleIds, QString const& rulesFile, FileIOPtr const& fileIO)
{
    mpoFileIO = fileIO;
    QString const rootName = mpoFileIO->rootName();
    // The first character of the root name goes to the rules; the test for an empty name keeps
    // at(0) inside the string.
    mpoRules = std::make_shared<FilterRules>(rootName.isEmpty() ? QLatin1Char('/') : rootName.at(0));
    // Names on a case-sensitive volume are met as they are written, so the
    // rules keep theirs.
    mpoRules->setKeepNameCase(mpoFileIO->caseSensitivity() == Qt::CaseSensitive);
    // Rule ids are unsigned in the tree but int in FilterRules, so they are converted here and
    // again wherever the rule table is searched.
    QSet<int> wanted;
    for (unsigned id : ruleIds)
        wanted.insert(static_cast<int>(id));
    QSet<int> const operations{static_cast<int>(WRITE_OPERATION)};
    QSet<int> const actions{eActionLogChangedAndData, eActionBlockOperation};
    if (!mpoRules->load(wanted, operations, actions, rulesFile, static_cast<int>(mpoFileIO->ruleMatchMode())) ||
        mpoRules->rules().isEmpty()) {
        RESYNC_TRACE(TraceAlways, << "No rules to build the search tree from" << rulesFile);
        return false;
    }
    mpoRoot.reset(new Node(QString()));
    QMap<int, FilterRules::Rule> const& table = mpoRules->rules();
    auto const zero = table.constFind(0);
    // This points at an element of the rule table itself, so it holds only as long as that table
    // is not changed.
    mpoRuleZero = zero == table.constEnd() ? nullptr : &zero.value();
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        // Rule 0 gets no nodes in the tree. It is asked separately, through excludedByRuleZero(),
        // and can only take paths away.
        if (it.key() == 0)
            continue;
        unsigned const id = static_cast<unsigned>(it.key());
        FilterRules::Rule const& rule = it.value();
        QList<FilterRules::Attribute> const& paths = rule.list(eAttrPath);
        // A rule without paths covers the whole tree, so it sits on the root, but only if it names
        // no file system type or names eFsFixedRW among them.
        if (paths.isEmpty()) {
            QList<int> const types = rule.fsTypes();
            if (types.isEmpty() || types.contains(eFsFixedRW))
                mpoRoot->addRule(id, true);
            continue;
        }
        // A rule whose first path is an exclusion means everything but that path. With "exclude
        // tmp" as its first path, rule 5 is put on the root as included and on the node "tmp" as
        // excluded.
        if (!paths.first().mbInclude)
            mpoRoot->addRule(id, true);
        for (FilterRules::Attribute const& path : paths)
            addPath(id, path.moPath, path.mbInclude);
    }
    // Without paths rule 0 excludes nothing, and a null pointer lets the later checks return at
    // once.
    if (mpoRuleZero != nullptr && !mpoRuleZero->hasPaths())
        mpoRuleZero = nullptr;
    return true;
}

// Adds the text of included and excluded paths alike; what the set already holds stays in it.
void SearchTree::ruleZeroPaths(QSet<QString>& paths) const
{
    if (mpoRuleZero == nullptr)
        return;
    for (FilterRules::Attribute const& path : mpoRuleZero->list(eAttrPath))
        paths.insert(path.moPath.msText);
}

// Hands the tree itself to the file layer; volumes get into mtVolumes through addVolume().
bool SearchTree::findVolumes()
{
    return mpoFileIO->selectVolumes(this);
}

// Builds a volume's root out of all nodes that its mount path reached. The root and its direct
// children are new nodes, but everything deeper is shared with the rule tree and with other
// volumes, so a change down there would show in all of them.
SearchTree::NodePtr SearchTree::volumeRoot(RuleHash const& hash, NodeList const& nodes) const
{
    NodePtr root(new Node(QString()));
    RuleHash merged = hash;
    for (NodePtr const& node : nodes) {
        for (NodePtr const& child : node->mtChildren) {
            // Children with the same pattern text from different nodes are joined in one. Their
            // own children are only appended, so the same text may occur twice one level down;
            // matching looks at every child and copes with that.
            NodePtr const target = root->child(child->msName);
            target->mtChildren.append(child->mtChildren);
            target->mtRules.append(child->mtRules);
        }
        // Rules on the reached nodes replace the state inherited from further up, because the
        // deeper path is the more specific one.
        for (RuleRef const& ref : node->mtRules)
            merged.insert(ref.muiRuleId, ref.mbInclude);
    }
    for (auto it = merged.constBegin(); it != merged.constEnd(); ++it)
        root->addRule(it.key(), it.value());
    return root;
}

// Decides whether any rule can reach the volume and, if so, stores it with its own root. The
// components of its mount path are followed down the rule tree, collecting the rules passed on the
// way. Returns false for a volume that rule 0 excludes, that no rule reaches, or when there is no
// tree.
bool SearchTree::addVolume(QString const& name, QStringList const& components, quint64 id)
{
    bool accepted = false;
    if (excludedByRuleZero(mpoFileIO->normalisePath(name))) {
        accepted = false;
    } else if (components.isEmpty()) {
        if (mpoRoot) {
            mtVolumes.append(Volume{name, id, volumeRoot(RuleHash(), NodeList{mpoRoot})});
            accepted = true;
        }
    } else if (mpoRoot) {
        NodeList current{mpoRoot};
        RuleHash hash;
        for (QString const& component : components) {
            if (current.isEmpty())
                break;
            NodeList next;
            for (NodePtr const& node : current) {
                for (NodePtr const& child : node->mtChildren) {
                    if (child->matches(component)) {
                        RESYNC_TRACE(TraceDebug, << "Add to next node list" << component);
                        next.append(child);
                    } else {
                        RESYNC_TRACE(TraceDebug, << child->msName << "does not match" << component);
                    }
                }
                for (RuleRef const& ref : node->mtRules)
                    hash.insert(ref.muiRuleId, ref.mbInclude);
            }
            current = next;
        }
        // A rule excluded on the way down no longer speaks for the volume. If one of the last
        // nodes includes it again, volumeRoot() puts it back from that node.
        for (auto it = hash.begin(); it != hash.end();) {
            if (!it.value())
                it = hash.erase(it);
            else
                ++it;
        }
        // Either is enough: an included rule from further up covers the whole volume, and a
        // remaining node means that a rule path ends at the volume or goes on inside it.
        if (!hash.isEmpty() || !current.isEmpty()) {
            mtVolumes.append(Volume{name, id, volumeRoot(hash, current)});
            accepted = true;
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT::addVolume" << name << components.join(QLatin1Char('/')) << id << accepted);
    return accepted;
}

// Returns 0 when at least one volume was accepted and -1 when there is none.
int SearchTree::checkVolumes() const
{
    return mtVolumes.isEmpty() ? -1 : 0;
}

void SearchTree::dumpTree() const
{
    if (mpoRoot)
        mpoRoot->dump();
}

void SearchTree::dumpVolumes() const
{
    for (Volume const& volume : mtVolumes) {
        RESYNC_TRACE(TraceDebug, << "Begin Volume" << volume.msName);
        RESYNC_TRACE(TraceDebug, << "Device" << volume.muiId);
        if (volume.mpoRoot)
            volume.mpoRoot->dump();
        RESYNC_TRACE(TraceDebug, << "End Volume" << volume.msName);
    }
}

// Walks or creates one node per component and puts the rule on the last. A path without a
// directory part stays on the root and so counts from the top of the tree.
void SearchTree::addPath(unsigned ruleId, FilterRules::Path const& path, bool include)
{
    NodePtr node = mpoRoot;
    if (path.mbHasDirectory) {
        for (QString const& component : path.mtComponents)
            node = node->child(component);
    }
    RESYNC_TRACE(TraceDebug, << "Add rule" << ruleId << "to" << node->msName);
    node->addRule(ruleId, include);
}

// Copies the stored volume and gives it the id that the caller has just read. When the name is
// unknown, the current volume is left empty and not at its previous value.
bool SearchTree::selectVolume(QString const& name, quint64 id)
{
    moCurrentVolume = Volume();
    for (Volume const& volume : mtVolumes) {
        if (volume.msName == name) {
            moCurrentVolume = volume;
            moCurrentVolume.muiId = id;
            return true;
        }
    }
    return false;
}

// Goes through the paths of rule 0 in order, the last one that changes the state deciding. Entries
// with a file name are passed over, since only directories are judged here.
bool SearchTree::excludedByRuleZero(QString const& path) const
{
    if (mpoRuleZero == nullptr)
        return false;
    QList<FilterRules::Attribute> const& paths = mpoRuleZero->list(eAttrPath);
    if (paths.isEmpty())
        return false;
    // The state before any match is the opposite of the first entry: a list that opens with an
    // exclusion starts as included. If an exclusion and a later inclusion both match, the state
    // goes from true to false and back to true.
    bool included = !paths.first().mbInclude;
    for (FilterRules::Attribute const& attribute : paths) {
        FilterRules::Path const& rulePath = attribute.moPath;
        // An entry that agrees with the current state can't change it, so its path is not
        // compared.
        if (attribute.mbInclude != included && rulePath.mbHasDirectory && rulePath.moFileName.text().isEmpty() &&
            rulePath.matchDirectory(path))
            included = attribute.mbInclude;
    }
    return !included;
}

// Works out the rules in force in a directory from those of its parent and the nodes it matched.
// An exclusion removes a rule only if nothing below that node includes it again; otherwise the
// rule stays with the value false, so that the walk still gets down to the inclusion.
SearchTree::RuleHash SearchTree::buildRuleHash(NodeList const& nodes, RuleHash const& parent) const
{
    RuleHash hash = parent;
    RESYNC_TRACE(TraceDebug, << "Add rules for" << nodes.size() << "nodes to" << hash.size() << "hash");
    QSet<unsigned> removed;
    for (NodePtr const& node : nodes) {
        node->dump();
        for (RuleRef const& ref : node->mtRules) {
            if (!ref.mbInclude && !ruleIncludedBelow(ref.muiRuleId, node->mtChildren, true)) {
                RESYNC_TRACE(TraceDebug, << "Rule" << ref.muiRuleId << "Is not included again");
                removed.insert(ref.muiRuleId);
            }
        }
    }
    for (NodePtr const& node : nodes) {
        for (RuleRef const& ref : node->mtRules)
            hash.insert(ref.muiRuleId, ref.mbInclude);
    }
    // Removal comes after all insertions, so a final exclusion on one matching node wins over an
    // inclusion on another, whatever their order. If "tmp" excludes rule 5 for good, rule 5 is
    // missing from the hash of "tmp" and of all directories below it that don't include it again.
    for (unsigned id : removed)
        hash.remove(id);
    return hash;
}

// Searches depth first and counts the given nodes themselves, so a caller that asks about what
// lies below a node passes that node's children.
bool SearchTree::ruleIncludedBelow(unsigned ruleId, NodeList const& nodes, bool include) const
{
    for (NodePtr const& node : nodes) {
        for (RuleRef const& ref : node->mtRules) {
            if (ref.muiRuleId == ruleId && ref.mbInclude == include)
                return true;
        }
        if (ruleIncludedBelow(ruleId, node->mtChildren, include))
            return true;
    }
    return false;
}

// True when at least one included rule has paths but no file names. Rules that pick files by name
// don't by themselves cause the directory to be recorded.
bool SearchTree::saveDirectory(RuleHash const& hash) const
{
    RESYNC_TRACE(TraceDebug, << "IN:saveDirectory" << hash.size());
    bool result = false;
    if (mpoRules) {
        QMap<int, FilterRules::Rule> const& table = mpoRules->rules();
        for (auto it = hash.constBegin(); it != hash.constEnd() && !result; ++it) {
            if (!it.value())
                continue;
            auto const rule = table.constFind(static_cast<int>(it.key()));
            if (rule != table.constEnd() && rule->hasPaths() && !rule->hasFileNames())
                result = true;
        }
    }
    RESYNC_TRACE(TraceDebug, << "OUT:saveDirectory ," << result);
    return result;
}

// Scans every accepted volume into the two lists and, for a partial resynchronisation, goes over
// the volumes once more for hard links outside the chosen paths. ResyncAbort from any step leaves
// the lists unfinished and skips the closing log entries.
void SearchTree::scanVolumeList(boost::shared_ptr<LinkData> const& linkData,
                                boost::shared_ptr<Quarn::PagedList> const& directoryList,
                                boost::shared_ptr<Quarn::PagedList> const& fileList, QStringList const& partialPaths,
                                bool validate, bool batchMode)
{
    RESYNC_TRACE(TraceVerbose, << "IN:scanVolumeList");
    mpoLinkData = linkData;
    mpoDirectoryList = directoryList;
    mpoFileList = fileList;
    // Numbers, paths and left-out names belong to one scan and start afresh, while the rules and
    // the accepted volumes are kept.
    muiDirectoryNumber = 0;
    muiEntryNumber = 0;
    mtDirectoryHash.clear();
    mtUnlisted.clear();
    mtUndescribed.clear();
    mtSkippedNames.clear();
    mtSkippedKinds.clear();
    mbValidate = validate;
    mbBatchMode = batchMode;

    ResyncTreePtr const partial = mpoFileIO->partialPathList(partialPaths);
    quint64 const root = mpoFileIO->rootRecord(muiDirectoryNumber, *mpoDirectoryList, muiEntryNumber, *mpoFileList,
                                               mbBatchMode);
    RESYNC_TRACE(TraceVerbose, << "DirectoryHash" << root << 0 << QString());
    // This hash leads from a directory number to its volume index and path. Link paths store only
    // the number of their parent, so addLinkedFile() needs it to tell where a known link lies.
    mtDirectoryHash.insert(root, VolumePath{0, QString()});

    for (bool more = mpoFileIO->firstVolume(); more; more = mpoFileIO->nextVolume()) {
        quint64 const number = mpoFileIO->volumeNumber();
        unsigned const index = mpoFileIO->volumeIndex();
        RESYNC_TRACE(TraceVerbose, << "DirectoryHash" << number << index << QString());
        mtDirectoryHash.insert(number, VolumePath{index, QString()});
        quint64 id = 0;
        VolumeEntry const volume = mpoFileIO->volumeEntry(id);
        RESYNC_TRACE(TraceVerbose, << "Scan Volume" << volume.msRoot);
        // A volume that addVolume() did not accept has no root and is not scanned.
        if (!selectVolume(volume.msRoot, id))
            continue;
        NodeList const nodes{moCurrentVolume.mpoRoot};
        RuleHash const hash = buildRuleHash(nodes, RuleHash());
        ResyncTreePtr subtree;
        // A null subtree means no restriction from here down, which is the case for a full scan.
        if (!partial || partial->directoryPathIncluded(subtree, volume.msRoot))
            scanDirectory(nodes, hash, number, QString(), false, partial ? subtree : partial);
    }

    // Hard links to one file may lie in different directories, and a partial scan may have met
    // only some of them. This runs after all volumes, when the groups hold every name the first
    // walk found.
    if (!partialPaths.isEmpty()) {
        for (bool more = mpoFileIO->firstVolume(); more; more = mpoFileIO->nextVolume()) {
            quint64 id = 0;
            VolumeEntry const volume = mpoFileIO->volumeEntry(id);
            RESYNC_TRACE(TraceVerbose,
                         << "Look for missing links on volume" << volume.msRoot << QString::number(id, 16));
            muiMissingLinks = 0;
            if (mpoLinkData) {
                for (LinkData::Group const& group : mpoLinkData->groups()) {
                    // Groups are counted, not single names: a file with 3 links of which 1 is
                    // known adds one, not two.
                    if (group.moInfo.muiVolumeSerial == id &&
                        static_cast<unsigned>(group.mtPaths.size()) != group.moInfo.muiLinkCount)
                        ++muiMissingLinks;
                }
            }
            if (muiMissingLinks == 0)
                continue;
            RESYNC_TRACE(TraceVerbose, << "Scan Volume" << volume.msRoot << "for" << muiMissingLinks << "links");
            if (selectVolume(volume.msRoot, id)) {
                NodeList const nodes{moCurrentVolume.mpoRoot};
                scanDirectoryForLinks(nodes, buildRuleHash(nodes, RuleHash()), QString());
            }
        }
    }
    logLeftOut();
    RESYNC_TRACE(TraceVerbose, << "OUT:scanVolumeList");
}

// Keeps every child that matches, because several patterns may fit the same name: "abc" is matched
// by "abc", "a*" and "*", and each may lead to different rules further down.
SearchTree::NodeList SearchTree::matchingChildren(NodeList const& nodes, QString const& folded) const
{
    NodeList found;
    RESYNC_TRACE(TraceDebug, << "Check" << nodes.size() << "nodes");
    for (NodePtr const& node : nodes) {
        RESYNC_TRACE(TraceDebug, << "Check" << node->mtChildren.size() << "children of" << node->msName);
        for (NodePtr const& child : node->mtChildren) {
            if (child->matches(folded))
                found.append(child);
        }
    }
    RESYNC_TRACE(TraceDebug, << found.size() << "children match");
    return found;
}

bool SearchTree::directoryAllowed(QString const& full) const
{
    Quarn::NotToBackup::OpType const type = mpoFileIO->directoryOpType(full);
    if (type == Quarn::NotToBackup::eExclude) {
        RESYNC_TRACE(TraceVerbose, << "NotToBackup excluded directory" << full);
        return false;
    }
    // Live-only directories are left out of a validation but not of a resynchronisation.
    if (mbValidate && type == Quarn::NotToBackup::eLiveOnly) {
        RESYNC_TRACE(TraceVerbose, << "NotToBackup LiveOnly directory in validate" << full);
        return false;
    }
    return true;
}

// Tells whether the walk should look at a subdirectory, and fills in the nodes and rules for it.
// The two results are set only once the directory has passed directoryAllowed().
bool SearchTree::reachedDirectory(NodeList const& nodes, RuleHash const& hash, QString const& full,
                                  QString const& name, NodeList& childNodes, RuleHash& childHash) const
{
    if (!directoryAllowed(mpoFileIO->appendName(full, name, false)))
        return false;
    childNodes = matchingChildren(nodes, mpoFileIO->lowerCase(name));
    childHash = buildRuleHash(childNodes, hash);
    RESYNC_TRACE(TraceDebug, << "RuleHash has" << childHash.size() << "entries");
    // Nodes without rules still count: for the rule path "a/b/c" the directory "a" has an empty
    // hash, yet has to be entered to get to "c".
    return !childNodes.isEmpty() || !childHash.isEmpty();
}

bool SearchTree::fileAllowed(QString const& full, QString const& name) const
{
    Quarn::NotToBackup::OpType const type = mpoFileIO->fileOpType(full, name);
    if (type == Quarn::NotToBackup::eExclude) {
        RESYNC_TRACE(TraceVerbose, << "NotToBackup excluded file" << full << name);
        return false;
    }
    if (mbValidate && type == Quarn::NotToBackup::eLiveOnly) {
        RESYNC_TRACE(TraceVerbose, << "NotToBackup LiveOnly file in validate" << full << name);
        return false;
    }
    return true;
}

// Called on entry to each directory, so a message that arrives during a listing waits until the
// walk enters the next one. With no handler set nothing happens.
void SearchTree::handlePending()
{
    if (moPending && !moPending.handle())
        throw ResyncAbort(QStringLiteral("Failed to handle message"));
}

// A failed write throws instead of dropping the record, so the scan never goes on with a gap in a
// list.
void SearchTree::append(Quarn::PagedList& list, ResyncRecord const& record)
{
    if (!list.write(record.extent())) {
        RESYNC_TRACE(TraceAlways, << "### Failed to write spool record" << list.lastError());
        throw ResyncAbort(QStringLiteral("Failed to write spool record"));
    }
}

// Names and kinds go into two lists whose entries belong together by position; logLeftOut() reads
// them in pairs.
void SearchTree::noteSkippedNames(Dirscan& scanner, QString const& path)
{
    for (QString const& name : scanner.skippedNames())
        mtSkippedNames.append(mpoFileIO->appendName(mpoFileIO->joinPath(path), name, false));
    mtSkippedKinds.append(scanner.skippedKinds());
}

// Writes what the rules select below one directory and returns whether the caller has to record
// the directory itself. The state is 0 while nothing is selected, 2 when only files are, and 1
// when the directory must be recorded. A recorded child raises its parent to 1, so all directories
// above it are recorded too.
bool SearchTree::scanDirectory(NodeList const& nodes, RuleHash const& hash, quint64 number, QString const& path,
                               bool wanted, ResyncTreePtr const& subtree)
{
    RESYNC_TRACE(TraceVerbose, << "IN:scanDirectory" << number << path << wanted);
    handlePending();
    // Both numbers are taken before any entry is read, so they are lower than those of everything
    // inside. If the directory counter stands at 10, the marker is 11, the first child gets 12 and
    // that child's own marker is 13.
    quint64 const entry = ++muiEntryNumber;
    quint64 const marker = ++muiDirectoryNumber;
    int state = saveDirectory(hash) ? 1 : 0;
    QString const full = mpoFileIO->joinPath(path);
    bool listed = true;
    // A directory excluded by rule 0 is not read, but it still counts as listed and goes on to
    // newDirectory().
    if (!excludedByRuleZero(full)) {
        DirscanPtr const scanner = mpoFileIO->dirscan(number, path);
        // A listing that failed is no empty directory: its markers would
        // have the receiver delete what it holds of it.
        if (!scanner || !scanner->valid()) {
            listed = false;
            // The path is relative to the volume and empty for its top directory, which is
            // therefore noted by its full path.
            mtUnlisted.append(path.isEmpty() ? full : path);
            RESYNC_TRACE(TraceAlways, << "### Failed to list" << full);
        } else {
            noteSkippedNames(*scanner, path);
            RESYNC_TRACE(TraceVerbose, << "Process Entries in" << path);
            while (scanner->next()) {
                QString const name = scanner->name();
                RESYNC_TRACE(TraceDebug, << "Next" << name);
                if (scanner->isDirectory()) {
                    ResyncTreePtr below;
                    if (subtree && !subtree->directoryIncluded(below, name)) {
                        RESYNC_TRACE(TraceVerbose, << "Not part of resynchronization" << name);
                        continue;
                    }
                    NodeList childNodes;
                    RuleHash childHash;
                    if (!reachedDirectory(nodes, hash, full, name, childNodes, childHash))
                        continue;
                    // The number is used up even if the child is not recorded in the end, so
                    // directory numbers may have gaps.
                    quint64 const childNumber = ++muiDirectoryNumber;
                    QString const childPath = mpoFileIO->appendName(path, name, false);
                    QList<unsigned> ruleIds;
                    bool childWanted = false;
                    bool const descend =
                        mpoFileIO->filterFile(childWanted, ruleIds, *mpoRules, childHash, path, name);
                    // The child is scanned before its own record is written, because only the scan
                    // shows whether something below needs it. Without a descent the filter's
                    // answer alone decides.
                    bool const described =
                        descend ? scanDirectory(childNodes, childHash, childNumber, childPath, childWanted, below)
                                : childWanted;
                    if (described)
                        saveDirectory(state, childNumber, childPath, *scanner, ruleIds);
                } else {
                    // Files are taken only where the partial path covers the directory as a whole,
                    // not where it merely leads to something deeper.
                    if (subtree && !subtree->wholeDirectoryIncluded(name)) {
                        RESYNC_TRACE(TraceVerbose, << "Not part of resynchronization" << name);
                        continue;
                    }
                    if (!fileAllowed(full, name))
                        continue;
                    QList<unsigned> ruleIds;
                    bool fileWanted = false;
                    // Files are judged by the rules of the directory they lie in. Only fileWanted
                    // matters here, since the return value tells whether to descend.
                    mpoFileIO->filterFile(fileWanted, ruleIds, *mpoRules, hash, path, name);
                    if (fileWanted)
                        saveFile(state, path, *scanner, ruleIds);
                }
            }
        }
    }
    if (wanted)
        state = 1;
    // The final state is known only after all entries have been handled, so this comes last,
    // although it passes on the numbers taken at the start.
    if (listed && !mpoFileIO->newDirectory(static_cast<unsigned>(state), *mpoDirectoryList, *mpoFileList, number,
                                           marker, entry, full)) {
        RESYNC_TRACE(TraceAlways, << "### Failed to write spool record" << full);
        throw ResyncAbort(QStringLiteral("Failed to write spool record"));
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:scanDirectory" << path << "," << (state == 1));
    return state == 1;
}

// Records a subdirectory in the directory list. The state belongs to the parent being scanned,
// which now has to be recorded as well, even if it held only files so far.
void SearchTree::saveDirectory(int& state, quint64 number, QString const& path, Dirscan& scanner,
                               QList<unsigned> const& ruleIds)
{
    RESYNC_TRACE(TraceVerbose, << "IN:saveDirectory" << scanner.id() << number << path);
    if (state == 0 || state == 2)
        state = 1;
    ResyncRecord& record = mpoFileIO->directoryRecord(number, path, scanner, ruleIds);
    // A directory that can't be described ends the session, unlike a file, which is only noted and
    // left out.
    if (record.length() < ResyncRecord::FIXED_SIZE || record.fields().muiType == 0) {
        RESYNC_TRACE(TraceAlways, << "### Failed to get file information for" << path);
        throw ResyncAbort(QStringLiteral("Failed to get file information"));
    }
    if (!mtDirectoryHash.contains(number)) {
        unsigned const index = mpoFileIO->volumeIndex();
        RESYNC_TRACE(TraceVerbose, << "DirectoryHash" << number << index << path);
        mtDirectoryHash.insert(number, VolumePath{index, path});
    }
    append(*mpoDirectoryList, record);
}

// Adds a file to the file list and, if it has more than one link, to the link data. The state
// rises from 0 to 2 before the record is made, so a file that can't be described still marks its
// directory as one with files.
void SearchTree::saveFile(int& state, QString const& path, Dirscan& scanner, QList<unsigned> const& ruleIds)
{
    if (state == 0)
        state = 2;
    QString const name = scanner.name();
    RESYNC_TRACE(TraceVerbose, << "File:" << name);
    quint64 const number = ++muiEntryNumber;
    ResyncRecord* const record = mpoFileIO->fileRecord(number, scanner, ruleIds);
    if (record == nullptr) {
        mtUndescribed.append(mpoFileIO->appendName(path, name, false));
        return;
    }
    ResyncRecord::Fields const fields = record->fields();
    if (fields.muiLinkCount > 1 && mpoLinkData)
        mpoLinkData->addFile(*record, name);
    // A directory that holds only selected files may never get a record of its own, so its path is
    // stored here; without it a later link search could not recognise the directory.
    if (!mtDirectoryHash.contains(fields.muiParentId)) {
        RESYNC_TRACE(TraceVerbose, << "DirectoryHash" << fields.muiParentId << fields.muiVolumeIndex << path);
        mtDirectoryHash.insert(fields.muiParentId, VolumePath{fields.muiVolumeIndex, path});
    }
    append(*mpoFileList, *record);
}

// Follows the same rules as scanDirectory() but ignores the partial paths and writes no records;
// it only looks for further names of known files. It stops as soon as no group is missing a link.
void SearchTree::scanDirectoryForLinks(NodeList const& nodes, RuleHash const& hash, QString const& path)
{
    RESYNC_TRACE(TraceVerbose, << "IN:scanDirectoryForLinks" << path);
    handlePending();
    QString const full = mpoFileIO->joinPath(path);
    if (excludedByRuleZero(full))
        return;
    // No record is made from this listing, so it needs no directory number and passes 0.
    DirscanPtr const scanner = mpoFileIO->dirscan(0, path);
    if (!scanner || !scanner->valid())
        return;
    RESYNC_TRACE(TraceVerbose, << "Process Entries in" << path);
    while (muiMissingLinks != 0 && scanner->next()) {
        QString const name = scanner->name();
        RESYNC_TRACE(TraceDebug, << "Next" << name);
        if (scanner->isDirectory()) {
            NodeList childNodes;
            RuleHash childHash;
            if (!reachedDirectory(nodes, hash, full, name, childNodes, childHash))
                continue;
            QList<unsigned> ruleIds;
            bool flag = false;
            // Only the return value is used: this walk needs to know whether to descend, not
            // whether the directory itself is wanted.
            if (mpoFileIO->filterFile(flag, ruleIds, *mpoRules, childHash, path, name))
                scanDirectoryForLinks(childNodes, childHash, mpoFileIO->appendName(path, name, false));
        } else {
            if (!fileAllowed(full, name))
                continue;
            QList<unsigned> ruleIds;
            bool fileWanted = false;
            mpoFileIO->filterFile(fileWanted, ruleIds, *mpoRules, hash, path, name);
            if (fileWanted)
                addLinkedFile(path, *scanner);
        }
    }
    RESYNC_TRACE(TraceVerbose, << "OUT:scanDirectoryForLinks" << path);
}

// Adds a newly found name to the group of its file. Files without a group are passed over, so this
// walk extends what the first one found and starts nothing new.
void SearchTree::addLinkedFile(QString const& path, Dirscan& scanner)
{
    QString const name = scanner.name();
    RESYNC_TRACE(TraceVerbose, << "IN:addLinkedFile" << name);
    LinkInfo info;
    if (!mpoLinkData || !mpoFileIO->linkIdentity(info, path, scanner))
        return;
    LinkData::Group* const group = mpoLinkData->find(info);
    if (group == nullptr)
        return;
    // The walk also passes through the part already scanned, so a link with the same name in the
    // same directory is recognised and not added twice.
    for (LinkData::LinkPathPtr const& link : group->mtPaths) {
        if (mpoFileIO->nameCompare(name, link->msName) != 0)
            continue;
        auto const known = mtDirectoryHash.constFind(link->muiParentId);
        if (known != mtDirectoryHash.constEnd() && mpoFileIO->pathCompare(path, known->msPath) == 0)
            return;
    }
    unsigned const index = mpoFileIO->volumeIndex();
    quint64 directory = 0;
    bool found = false;
    // The hash is keyed by number, so finding a path means going through all of it. The volume
    // index has to agree too, because paths are relative to their volume and may occur on several.
    for (auto it = mtDirectoryHash.constBegin(); it != mtDirectoryHash.constEnd(); ++it) {
        if (it->muiVolumeIndex == index && mpoFileIO->pathCompare(it->msPath, path) == 0) {
            directory = it.key();
            found = true;
            break;
        }
    }
    if (!found) {
        // A directory outside the scanned part has no number yet. It gets the next one and is
        // remembered, so further links found in it share that number.
        directory = ++muiDirectoryNumber;
        RESYNC_TRACE(TraceVerbose, << "DirectoryHash" << directory << index << path);
        mtDirectoryHash.insert(directory, VolumePath{index, path});
    }
    LinkPath link;
    link.muiParentId = directory;
    link.msName = name;
    if (mpoLinkData->add(info, link) && muiMissingLinks > 0)
        --muiMissingLinks;
}

// Reports what the scan could not cover, as warnings under the tag of the current mode. Without a
// log nothing is written, and an empty list gives no message.
void SearchTree::logLeftOut()
{
    Quarn::Log* const log = Quarn::Context::logging();
    QString const tag = mbValidate ? VALIDATE_TAG : RESYNC_TAG;
    // Puts a whole list into one message: the count first, then the names joined by commas.
    auto entry = [&](QString const& text, QStringList const& paths) {
        if (paths.isEmpty() || log == nullptr)
            return;
        log->initialiseMessage(tag, eLogLevelWarning, Quarn::Log::Attributes())
            << text << static_cast<unsigned long long>(paths.size()) << paths.join(QStringLiteral(", "));
        log->sendMessage();
    };
    for (QString const& directory : mtUnlisted) {
        if (log == nullptr)
            break;
        log->initialiseMessage(tag, eLogLevelWarning, Quarn::Log::Attributes())
            << QStringLiteral("Directory '%1s' could not be listed; what lies below it was left as it is")
            << directory;
        log->sendMessage();
    }
    entry(QStringLiteral("%1l files could not be opened and were left out: %2s"), mtUndescribed);
    // Each special file is named once, and the count of those left out
    // follows.
    for (qsizetype i = 0; log != nullptr && i < mtSkippedNames.size() && i < MAXIMUM_NAMED_SPECIAL_FILES; ++i) {
        log->initialiseMessage(tag, eLogLevelWarning, Quarn::Log::Attributes())
            << QStringLiteral("not protected: %1s (%2s)") << mtSkippedNames.at(i) << mtSkippedKinds.value(i);
        log->sendMessage();
    }
    // The count covers all special files, not just the named ones: with 150 of them, 100 messages
    // name one each and this one reports 150.
    if (log != nullptr && !mtSkippedNames.isEmpty()) {
        log->initialiseMessage(tag, eLogLevelWarning, Quarn::Log::Attributes())
            << QStringLiteral("%1l special files (FIFOs, sockets, devices) are not protected and were left out")
            << static_cast<unsigned long long>(mtSkippedNames.size());
        log->sendMessage();
    }
}
