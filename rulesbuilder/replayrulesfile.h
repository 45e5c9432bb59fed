#ifndef RULESBUILDER_REPLAYRULESFILE_H
#define RULESBUILDER_REPLAYRULESFILE_H

#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/xmlrulesfile.h"

#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

class FilterTags;
class Policy;

// The writer of a receiving node's "replayrules.cfg": one "ReplayStream" per
// stream of data that arrives at one of the node's stores from one source
// along one route, as the node's mirror and repository services apply it.
// Target records are added as the node's generation walks them; when the
// writer is destroyed their operations are grouped into as few streams as
// the rules allow, operations staged through the node towards foreign
// destinations join the repository stream that carries them, each stream is
// described from the model and given a replay identifier that stays the same
// from one compile to the next while the stream does.
//
// Identifiers: a stream keeps the identifier of the first stream of the
// node's previous file (in the latest rules) that it matches; otherwise it
// takes the tag table's next one. A stream that cannot be described (its
// store's settings are missing) is not written and takes no identifier: the
// node would refuse the whole set for it. Policies and the tag table are the
// compiler's and outlive the writer.
class ReplayRulesFile : public XmlRulesFile {
public:
    static inline QString const FILE_NAME = QStringLiteral("replayrules.cfg");

    ReplayRulesFile(Quarn::MachineName const& node, FilterTags* filterTags, Compiler* compiler);
    ~ReplayRulesFile() override;

    void addTarget(NodeEntry const& source, Policy const* policy, TargetInfo const& target);

    // Deep equality of two lists: the same names and value types in the
    // same order, equal values, nested lists alike.
    static bool listsEqual(Quarn::XmlList const& one, Quarn::XmlList const& other);
    static bool itemsEqual(Quarn::XmlListIterator one, Quarn::XmlListIterator other);

private:
    // What the stream needs of the source node's entry.
    struct SourceNode {
        Quarn::MachineName moName;
        int miForeign = 0;
        QString msType;
        Quarn::MachineName moProxy;
    };

    // One received policy from one source.
    struct Entry {
        Policy const* mpoPolicy = nullptr;
        SourceNode moSource;
        int miSourceIndex = -1;
        int miMoverType = 0;
        std::vector<TargetProcessing> mtProcessing;
        Route moRoute;
    };

    struct StreamPolicy {
        Policy const* mpoPolicy = nullptr;
        QList<int> mtOperationIds;
    };

    struct StagedStore {
        int miDataStore = -1;
        QString msStoreName;
        int miStoreType = 0;
        std::vector<StreamPolicy> mtPolicies;
    };

    struct Stream {
        QString msStoreName;
        int miDataStore = -1;
        int miStoreType = 0;
        int miFilterType = 0;
        int miMoverType = 0;
        SourceNode moSource;
        int miSourceIndex = -1;
        int miCommsMode = 0;
        int miNodeId = 0;
        Route moRoute;
        std::vector<StreamPolicy> mtPolicies;
        std::vector<StreamPolicy> mtLocalPolicies;
        std::vector<StagedStore> mtStagedStores;
        Quarn::XmlList moContent;
        quint32 muiReplayId = 0;
    };

    void loadPreviousStreams();
    void aggregate(std::vector<Entry>& staged);
    bool canAdd(Stream const& stream, TargetProcessing const& processing, Entry const& entry);
    static void addOperation(std::vector<StreamPolicy>& policies, Policy const* policy, int operationId);
    void stage(std::vector<Entry>& staged);
    void buildContent(Stream& stream) const;
    void addHeader(Stream const& stream, Quarn::XmlList& content) const;
    static Quarn::XmlList policiesList(std::vector<StreamPolicy> const& policies);
    Quarn::XmlList cloudList(StagedStore const& store) const;
    void allocateReplayId(Stream& stream);
    bool streamMatch(Quarn::XmlList const& content, Quarn::XmlList const& previous, Stream const& stream,
                     bool& resync) const;
    QString policyName(Policy const* policy) const;

    std::vector<Entry> mtEntries;
    std::vector<std::unique_ptr<Stream>> mtStreams;
    QList<Quarn::XmlList> mtPreviousStreams;
    FilterTags* mpoFilterTags;
    // Identifiers of a writer without a tag table.
    quint32 muiLastLocalId;
};

#endif
