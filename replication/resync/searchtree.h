#ifndef REPLICATION_RESYNC_SEARCHTREE_H
#define REPLICATION_RESYNC_SEARCHTREE_H

#include "replication/resync/fileio.h"

#include "filterdriver/common/filterrules.h"

#include "baselibrary/msgpending.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <memory>

class Dirscan;
class LinkData;

namespace Quarn {
class PagedList;
}

// The sender's map of what the filter rules protect, and its scan of the
// source. The paths of the write rules that capture data or block the write
// become a tree of component patterns below one root; each rule hangs, as an
// include or an exclude reference, on the node of the last component of each
// of its paths. Rule zero stays out of the tree: its directory paths filter
// volumes and directories first. The tree keeps the volumes some rule
// reaches, each with a root merged from every node that matches it.
//
// The scan walks every chosen volume depth first, numbers its directories,
// has the file I/O layer judge and describe each entry, and appends the
// records to the session's two spool lists. A record that cannot be stored,
// like a directory that cannot be listed, is never passed over in silence:
// the first ends the session, the second leaves the directory without
// markers (the receiver then keeps what it has of it) and is logged.
//
// Built and used by one sender session on its thread; nothing is removed
// once added.
class SearchTree {
public:
    // Rule id to whether the rule applies from the directory down (false: it
    // stops here unless a deeper include takes it up again).
    using RuleHash = QHash<unsigned, bool>;

    struct RuleRef {
        unsigned muiRuleId = 0;
        bool mbInclude = false;
        bool operator==(RuleRef const& other) const = default;
    };

    enum NodeType { eMatchExact = 0, eMatchAll = 1, eMatchPrefix = 2, eMatchSuffix = 3, eMatchPrefixSuffix = 4 };

    struct Node;
    using NodePtr = boost::shared_ptr<Node>;
    using NodeList = QList<NodePtr>;

    // One component pattern; its type follows from the first '*' of the
    // name, later ones being ordinary characters of the suffix.
    struct Node {
        explicit Node(QString const& name);

        bool matches(QString const& name) const;
        // The first child of exactly that name, made when there is none.
        NodePtr child(QString const& component);
        void addRule(unsigned ruleId, bool include);
        void dump() const;

        QString msName;
        NodeList mtChildren;
        QList<RuleRef> mtRules;
        NodeType meType;
        QString msPrefix;
        QString msSuffix;
        unsigned muiMinLength;
    };

    struct Volume {
        QString msName;
        quint64 muiId = 0;
        NodePtr mpoRoot;
    };

    // Where a numbered directory lies: the 1-based volume index (0 for the
    // root of all volumes) and its path below the volume root.
    struct VolumePath {
        unsigned muiVolumeIndex = 0;
        QString msPath;
        bool operator==(VolumePath const& other) const = default;
    };
    using DirectoryHash = QHash<quint64, VolumePath>;

    SearchTree();
    ~SearchTree();

    // Loads the wanted rules of rulesFile and builds the pattern tree; true
    // when a root was made.
    bool build(QSet<unsigned> const& ruleIds, QString const& rulesFile, FileIOPtr const& fileIO);
    void ruleZeroPaths(QSet<QString>& paths) const;
    bool findVolumes();
    bool addVolume(QString const& name, QStringList const& components, quint64 id);
    int checkVolumes() const;
    void dumpTree() const;
    void dumpVolumes() const;
    void addPath(unsigned ruleId, FilterRules::Path const& path, bool include);
    bool selectVolume(QString const& name, quint64 id);
    bool excludedByRuleZero(QString const& path) const;
    RuleHash buildRuleHash(NodeList const& nodes, RuleHash const& parent) const;
    bool ruleIncludedBelow(unsigned ruleId, NodeList const& nodes, bool include) const;
    bool saveDirectory(RuleHash const& hash) const;

    // The whole scan into the two lists.
    void scanVolumeList(boost::shared_ptr<LinkData> const& linkData,
                        boost::shared_ptr<Quarn::PagedList> const& directoryList,
                        boost::shared_ptr<Quarn::PagedList> const& fileList, QStringList const& partialPaths,
                        bool validate, bool batchMode);
    bool scanDirectory(NodeList const& nodes, RuleHash const& hash, quint64 number, QString const& path, bool wanted,
                       ResyncTreePtr const& subtree);
    void saveDirectory(int& state, quint64 number, QString const& path, Dirscan& scanner,
                       QList<unsigned> const& ruleIds);
    void saveFile(int& state, QString const& path, Dirscan& scanner, QList<unsigned> const& ruleIds);
    void scanDirectoryForLinks(NodeList const& nodes, RuleHash const& hash, QString const& path);
    void addLinkedFile(QString const& path, Dirscan& scanner);

    NodePtr const& root() const { return mpoRoot; }
    QList<Volume> const& volumes() const { return mtVolumes; }
    Volume const& currentVolume() const { return moCurrentVolume; }
    DirectoryHash const& directoryHash() const { return mtDirectoryHash; }
    std::shared_ptr<FilterRules> const& rules() const { return mpoRules; }
    // What the last scan left out: directories it could not list, files it
    // could not describe (volume-relative paths), and the special files
    // (FIFOs, sockets, devices) that are not protected (full paths), with
    // their kinds.
    QStringList const& unlistedDirectories() const { return mtUnlisted; }
    QStringList const& undescribedFiles() const { return mtUndescribed; }
    QStringList const& skippedNames() const { return mtSkippedNames; }
    QStringList const& skippedKinds() const { return mtSkippedKinds; }

private:
    // The children of nodes that match a folded name, in order.
    NodeList matchingChildren(NodeList const& nodes, QString const& folded) const;
    // The never-protect checks of a subdirectory or file; true when it is
    // to be judged.
    bool directoryAllowed(QString const& full) const;
    bool fileAllowed(QString const& full, QString const& name) const;
    // The never-protect check, the matching nodes and the rule hash of a
    // subdirectory; false when it is neither to be scanned nor described.
    bool reachedDirectory(NodeList const& nodes, RuleHash const& hash, QString const& full, QString const& name,
                          NodeList& childNodes, RuleHash& childHash) const;
    void handlePending();
    void append(Quarn::PagedList& list, ResyncRecord const& record);
    void noteSkippedNames(Dirscan& scanner, QString const& path);
    void logLeftOut();
    NodePtr volumeRoot(RuleHash const& hash, NodeList const& nodes) const;

    std::shared_ptr<FilterRules> mpoRules;
    NodePtr mpoRoot;
    QList<Volume> mtVolumes;
    FileIOPtr mpoFileIO;
    quint64 muiDirectoryNumber;
    quint64 muiEntryNumber;
    boost::shared_ptr<LinkData> mpoLinkData;
    boost::shared_ptr<Quarn::PagedList> mpoDirectoryList;
    boost::shared_ptr<Quarn::PagedList> mpoFileList;
    DirectoryHash mtDirectoryHash;
    Volume moCurrentVolume;
    Quarn::MsgPending moPending;
    FilterRules::Rule const* mpoRuleZero;
    unsigned muiMissingLinks;
    bool mbValidate;
    bool mbBatchMode;
    QStringList mtUnlisted;
    QStringList mtUndescribed;
    QStringList mtSkippedNames;
    QStringList mtSkippedKinds;
};

#endif
