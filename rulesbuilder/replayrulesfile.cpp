/*
 * Works out the replay streams a node needs for the data it receives and writes them to its rules
 * file. addTarget() only queues copies of the targets; the grouping and writing run in the
 * destructor, in a fixed order. aggregate() groups the operations stored on this node into
 * streams, and stage() attaches operations sent on from here to the stream that brings their data
 * in. buildContent() then turns each stream into XML, and allocateReplayId() compares that with
 * the streams loaded by the constructor to keep an old identifier or take a new one.
 */
#include "rulesbuilder/replayrulesfile.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/filtertags.h"
#include "rulesbuilder/nodeprofile.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/processingparams.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QHash>

using Quarn::eTraceApplication;

namespace {

QString const REPLAY_STREAM = QStringLiteral("ReplayStream");
QString const REPLAY_ID = QStringLiteral("ReplayId");
QString const RESYNC_REQUIRED = QStringLiteral("ResyncRequired");
QString const FILTER_TYPE = QStringLiteral("FilterType");
QString const SOURCE_MACHINE = QStringLiteral("SourceMachine");
QString const ROUTE = QStringLiteral("Route");
QString const BATCH_MODE = QStringLiteral("BatchMode");
QString const MIRROR = QStringLiteral("Mirror");
QString const REPOSITORY = QStringLiteral("Repository");
QString const POLICIES = QStringLiteral("Policies");
QString const STORE_NAME = QStringLiteral("StoreName");
QString const SOURCE = QStringLiteral("Source");
QString const TARGET = QStringLiteral("Target");
QString const APPEND_SOURCE_MACHINE = QStringLiteral("AppendSourceMachine");
QString const FILE_SYSTEM = QStringLiteral("FileSystem");
QString const REMOTE_FILE_SYSTEM = QStringLiteral("RemoteFileSystem");

// Same numbers as ProcessingParams::TYPE_MIRROR to TYPE_SYMMETRIC, so the two sets have to change
// together.
constexpr int STORE_MIRROR = 1;
constexpr int STORE_REPOSITORY = 2;
constexpr int STORE_FOREIGN = 3;
constexpr int STORE_SYMMETRIC = 4;
constexpr int MOVER_BATCH = 2;

void addString(Quarn::XmlList& list, QString const& name, QString const& value)
{
    list.set(name, value, Quarn::XmlList::eSetCreate);
}

void addUint(Quarn::XmlList& list, QString const& name, quint32 value)
{
    list.set(name, static_cast<unsigned>(value), Quarn::XmlList::eSetCreate);
}

void addBool(Quarn::XmlList& list, QString const& name, bool value)
{
    list.set(name, value, Quarn::XmlList::eSetCreate);
}

bool hasItem(Quarn::XmlList const& list, QString const& name)
{
    return !list.first(name).isNull();
}

// An item missing from either list makes the result false, even when it is missing from both.
bool stringsEqual(Quarn::XmlList const& one, Quarn::XmlList const& other, QString const& name)
{
    QString a;
    QString b;
    return one.get(a, name) && other.get(b, name) && a == b;
}

bool listItemsEqual(Quarn::XmlList const& one, Quarn::XmlList const& other, QString const& name)
{
    Quarn::XmlList a;
    Quarn::XmlList b;
    return one.get(a, name) && other.get(b, name) && ReplayRulesFile::listsEqual(a, b);
}

} // namespace

// filterTags may be null, in which case allocateReplayId() numbers streams from muiLastLocalId.
// Previous streams are loaded only when the file opened, because without it nothing is written and
// no identifier is needed.
ReplayRulesFile::ReplayRulesFile(Quarn::MachineName const& node, FilterTags* filterTags, Compiler* compiler)
    : XmlRulesFile(FILE_NAME, QStringLiteral("1.1"), node, compiler,
                   QStringLiteral("Error 10094: Failed to open replay rules file for '")),
      mpoFilterTags(filterTags), muiLastLocalId(0)
{
    if (!fileOk()) {
        reportFailure();
        return;
    }
    loadPreviousStreams();
}

// Writing waits until destruction because a stream can gather operations from any queued target,
// so the full set must be known first. The policies, the compiler and filterTags are used here and
// must still exist.
ReplayRulesFile::~ReplayRulesFile()
{
    if (mtEntries.empty())
        return;
    if (!fileOk()) {
        QTRACE(eTraceApplication, TraceAlways, << "Replay rules of" << node().fullName() << "not written");
        return;
    }
    std::vector<Entry> staged;
    aggregate(staged);
    stage(staged);
    for (auto const& stream : mtStreams) {
        // Content stays empty when the data store index is out of range, its settings are
        // undefined, or the store type is neither mirror, symmetric nor repository.
        buildContent(*stream);
        if (stream->moContent.isEmpty()) {
            // A stream the node could not take is left out whole.
            QTRACE(eTraceApplication, TraceAlways,
                   << "Replay stream of store" << stream->msStoreName << "on" << node().fullName()
                   << "has no settings, not written");
            continue;
        }
        // Runs after buildContent(), since matching works on the finished content, and after the
        // empty check, so a skipped stream uses up no identifier.
        allocateReplayId(*stream);
        writeXmlList(REPLAY_STREAM, stream->moContent);
    }
}

QString ReplayRulesFile::policyName(Policy const* policy) const
{
    return policy != nullptr ? policy->name() : QString();
}

// Copies the source, route and operations, so those objects may go away after the call. The policy
// is kept as a pointer, must not be null and has to outlive this writer, since the steps run by
// the destructor dereference it.
void ReplayRulesFile::addTarget(NodeEntry const& source, Policy const* policy, TargetInfo const& target)
{
    Entry entry;
    entry.mpoPolicy = policy;
    entry.moSource = SourceNode{source.moName, source.miForeign, source.msType, source.moProxy};
    entry.miSourceIndex = target.miSource;
    entry.miMoverType = target.miMoverType;
    for (auto const& processing : target.mtProcessing)
        entry.mtProcessing.push_back(*processing);
    entry.moRoute = target.moRoute;
    mtEntries.push_back(std::move(entry));
}

// ------------------------------------------------------- previous streams

void ReplayRulesFile::loadPreviousStreams()
{
    // The node name becomes a directory in the path below, so only a plain one is used. Without
    // earlier rules mtPreviousStreams stays empty, and every stream gets a new identifier and a
    // resync.
    QString const latest = Quarn::FixedPath::masterRulesLatest();
    if (latest.isEmpty() || !isPlainName(node().fullName()))
        return;
    Quarn::Config previous;
    QString const path = latest + QLatin1Char('/') + node().fullName() + QLatin1Char('/') + FILE_NAME;
    if (!NodeProfile::loadExisting(previous, path)) {
        QTRACE(eTraceApplication, TraceTesting, << "No previous replay rules for" << node().fullName());
        return;
    }
    for (Quarn::XmlListIterator it = previous.first(); !it.isNull();) {
        Quarn::XmlList stream;
        unsigned id = 0;
        if (it.name() == REPLAY_STREAM && it.type() == Quarn::XmlList::eTypeList && previous.get(stream, it) &&
            stream.get(id, REPLAY_ID))
            mtPreviousStreams.append(stream);
        if (!it.next())
            break;
    }
    QTRACE(eTraceApplication, TraceTesting,
           << "Previous replay streams of" << node().fullName() << static_cast<int>(mtPreviousStreams.size()));
}

// ------------------------------------------------------------ aggregation

void ReplayRulesFile::aggregate(std::vector<Entry>& staged)
{
    // A route that ends at this node means the data is stored here; any other end means this node
    // passes it on. Only local entries open streams, and the others wait for stage().
    std::vector<Entry> local;
    for (Entry& entry : mtEntries) {
        if (entry.moRoute.lastNode() != node())
            staged.push_back(std::move(entry));
        else
            local.push_back(std::move(entry));
    }
    mtEntries = std::move(local);
    // Entries before head have given all their operations to streams.
    for (std::size_t head = 0; head < mtEntries.size(); ++head) {
        // The first remaining operation opens a stream and canAdd() then compares it with its own
        // values, so each pass removes at least that one and the loop ends. A new field tested in
        // canAdd() must be copied into the stream here too, or the opening operation could be
        // refused and the loop would never finish.
        while (!mtEntries[head].mtProcessing.empty()) {
            Entry const& first = mtEntries[head];
            TargetProcessing const& opening = first.mtProcessing.front();
            auto stream = std::make_unique<Stream>();
            stream->msStoreName = opening.msStore;
            stream->miDataStore = opening.miDataStore;
            stream->miStoreType = opening.miType;
            stream->miFilterType = first.mpoPolicy->filterType();
            stream->miMoverType = first.miMoverType;
            stream->moSource = first.moSource;
            stream->miSourceIndex = first.miSourceIndex;
            stream->miCommsMode = static_cast<int>(first.mpoPolicy->commsMode());
            stream->miNodeId = opening.miNodeId;
            stream->moRoute = first.moRoute;
            // The first erase destroys the element that opening refers to, so nothing below may
            // use it. Example, with equal source, route and modes: entry A has operations on
            // stores 0 and 1, entry B one on store 0. The first pass makes a stream with both
            // store 0 operations, the second a stream for store 1 from A, and B is already empty
            // when head reaches it.
            for (std::size_t e = head; e < mtEntries.size(); ++e) {
                Entry& entry = mtEntries[e];
                for (auto it = entry.mtProcessing.begin(); it != entry.mtProcessing.end();) {
                    if (canAdd(*stream, *it, entry)) {
                        // Both lists start out the same. stage() later adds forwarded operations
                        // to mtPolicies alone, which leaves mtLocalPolicies, written under MDS,
                        // with just what this node stores itself.
                        addOperation(stream->mtPolicies, entry.mpoPolicy, it->miOperationId);
                        addOperation(stream->mtLocalPolicies, entry.mpoPolicy, it->miOperationId);
                        it = entry.mtProcessing.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (!stream->mtPolicies.empty())
                mtStreams.push_back(std::move(stream));
        }
    }
    mtEntries.clear();
}

// Returning false never loses an operation: it stays in its entry and is tried again on a later
// pass of aggregate(). A different store, type, filter or mover is an ordinary reason for a
// separate stream and passes silently.
bool ReplayRulesFile::canAdd(Stream const& stream, TargetProcessing const& processing, Entry const& entry)
{
    if (processing.miDataStore != stream.miDataStore || processing.miType != stream.miStoreType ||
        entry.mpoPolicy->filterType() != stream.miFilterType || entry.miMoverType != stream.miMoverType)
        return false;
    // Different sources always get separate streams, and this test comes before those of comms
    // mode and route, so the errors below concern policies from one source only. The warning is
    // for mirrors whose target would not tell the source machines apart.
    if (entry.miSourceIndex != stream.miSourceIndex) {
        QList<ProcessingParams*> const& stores = compiler()->dataStores();
        if ((stream.miStoreType == STORE_MIRROR || stream.miStoreType == STORE_SYMMETRIC) &&
            processing.miDataStore >= 0 && processing.miDataStore < stores.size() &&
            !stores.at(processing.miDataStore)->mirrorParams().appendSourceMachine())
            compiler()->warning(QStringLiteral("Warning 10124: Data operations from more than one node share mirror "
                                               "destination '") +
                                stream.msStoreName + QStringLiteral("' on node '") + node().nodeName() +
                                QStringLiteral("' but the option 'Append with source machine name' is not set"));
        return false;
    }
    QString const name = node().nodeName();
    QString const firstPolicy = stream.mtPolicies.empty() ? QString() : policyName(stream.mtPolicies.front().mpoPolicy);
    if (static_cast<int>(entry.mpoPolicy->commsMode()) != stream.miCommsMode) {
        error(QStringLiteral("Error 10125: Policies '") + policyName(entry.mpoPolicy) + QStringLiteral("' and '") +
              firstPolicy + QStringLiteral("' cannot both use store '") + stream.msStoreName +
              QStringLiteral("' on node '") + name + QStringLiteral("' as the policies use different comms modes"));
        return false;
    }
    if (entry.moRoute != stream.moRoute) {
        error(QStringLiteral("Error 10126: Policies '") + policyName(entry.mpoPolicy) + QStringLiteral("' and '") +
              firstPolicy + QStringLiteral("' cannot both use store '") + stream.msStoreName +
              QStringLiteral("' on node '") + name + QStringLiteral("' as their data is sent via different routes"));
        return false;
    }
    return true;
}

void ReplayRulesFile::addOperation(std::vector<StreamPolicy>& policies, Policy const* policy, int operationId)
{
    // Keeps first-seen order for policies and operations, which becomes the order in the written
    // lists. Adding (P, 3), (P, 5), (P, 3) leaves one P with 3 and 5.
    for (StreamPolicy& existing : policies) {
        if (existing.mpoPolicy == policy) {
            if (!existing.mtOperationIds.contains(operationId))
                existing.mtOperationIds.append(operationId);
            return;
        }
    }
    policies.push_back(StreamPolicy{policy, {operationId}});
}

// ---------------------------------------------------------------- staging

void ReplayRulesFile::stage(std::vector<Entry>& staged)
{
    for (Entry& entry : staged) {
        // The receiver is saved for the error text before its hop is cut off. On node B the hops
        // B, C shrink to B, which can then equal the route of the stream that brings the data to
        // B.
        Quarn::MachineName const last = entry.moRoute.lastNode();
        entry.moRoute.removeLastHop();
        Stream* found = nullptr;
        for (auto const& stream : mtStreams) {
            // The data store is not compared: a forwarded operation may name another store than
            // the one used here, and only the way the data arrives has to agree. The first match
            // in creation order is taken.
            if (entry.mpoPolicy->filterType() != stream->miFilterType ||
                static_cast<int>(entry.mpoPolicy->commsMode()) != stream->miCommsMode ||
                entry.miSourceIndex != stream->miSourceIndex || entry.moRoute != stream->moRoute)
                continue;
            bool carries = false;
            for (StreamPolicy const& policy : stream->mtPolicies)
                carries = carries || policy.mpoPolicy == entry.mpoPolicy;
            if (carries) {
                found = stream.get();
                break;
            }
        }
        // Data can be passed on only from a stream that already carries the policy, so an entry
        // without one is reported and dropped; the remaining entries are still processed.
        if (found == nullptr) {
            error(QStringLiteral("Error 10164: Node '") + last.nodeName() + QStringLiteral("' cannot receive policy '") +
                  policyName(entry.mpoPolicy) +
                  QStringLiteral("' because that policy has no operations selected in the repository on node '") +
                  node().nodeName() + QLatin1Char('\''));
            continue;
        }
        for (TargetProcessing const& processing : entry.mtProcessing) {
            bool carried = false;
            for (StreamPolicy& policy : found->mtPolicies) {
                if (policy.mpoPolicy == entry.mpoPolicy) {
                    if (!policy.mtOperationIds.contains(processing.miOperationId))
                        policy.mtOperationIds.append(processing.miOperationId);
                    carried = true;
                }
            }
            if (!carried)
                continue;
            StagedStore* store = nullptr;
            for (StagedStore& candidate : found->mtStagedStores) {
                if (candidate.miDataStore == processing.miDataStore && candidate.miStoreType == processing.miType) {
                    store = &candidate;
                    break;
                }
            }
            // One StagedStore stands for each data store and type and can be shared by several
            // policies. The pointer is taken after push_back() because growing the vector can move
            // its elements.
            if (store == nullptr) {
                found->mtStagedStores.push_back(
                    StagedStore{processing.miDataStore, processing.msStore, processing.miType, {}});
                store = &found->mtStagedStores.back();
            }
            addOperation(store->mtPolicies, entry.mpoPolicy, processing.miOperationId);
        }
    }
}

// ------------------------------------------------------------ description

void ReplayRulesFile::buildContent(Stream& stream) const
{
    QList<ProcessingParams*> const& stores = compiler()->dataStores();
    ProcessingParams const* store =
        stream.miDataStore >= 0 && stream.miDataStore < stores.size() ? stores.at(stream.miDataStore) : nullptr;
    Quarn::XmlList& content = stream.moContent;
    if (stream.miStoreType == STORE_MIRROR || stream.miStoreType == STORE_SYMMETRIC) {
        // The return has to come before addHeader(): the destructor recognises an unusable stream
        // by its empty content.
        if (store == nullptr || !store->mirrorParams().defined())
            return;
        MirrorParams const& mirror = store->mirrorParams();
        addHeader(stream, content);
        Quarn::XmlList list;
        addString(list, STORE_NAME, stream.msStoreName);
        addString(list, SOURCE, mirror.sourcePath());
        addString(list, TARGET, mirror.targetPath());
        addBool(list, APPEND_SOURCE_MACHINE, mirror.appendSourceMachine());
        addBool(list, QStringLiteral("SyncKeepDestFiles"), mirror.keepDestFiles());
        addBool(list, QStringLiteral("SyncToLatest"), mirror.syncToLatest());
        addBool(list, QStringLiteral("OptimizeNetXfer"), mirror.optimizeNetXfer());
        addBool(list, QStringLiteral("FastResync"), mirror.fastResync());
        addBool(list, QStringLiteral("SecurityOverride"), mirror.securityOverride());
        // With the override off these three items are absent, so a change to them does not make
        // listsEqual() see a different mirror.
        if (mirror.securityOverride()) {
            addString(list, QStringLiteral("SecurityUser"), mirror.securityUser());
            addString(list, QStringLiteral("SecurityGroup"), mirror.securityGroup());
            addUint(list, QStringLiteral("SecurityUMask"), mirror.securityUMask());
        }
        content.set(MIRROR, list, Quarn::XmlList::eSetCreate);
    } else if (stream.miStoreType == STORE_REPOSITORY) {
        if (store == nullptr || !store->reposParams().defined())
            return;
        ReposParams const& repository = store->reposParams();
        addHeader(stream, content);
        Quarn::XmlList list;
        addString(list, STORE_NAME, stream.msStoreName);
        addString(list, TARGET, repository.storeName());
        addBool(list, QStringLiteral("OptimizeNetXfer"), repository.optimizeNetXfer());
        addBool(list, QStringLiteral("FastResync"), repository.fastResync());
        addBool(list, QStringLiteral("IndexSnapshots"), repository.indexSnapshot());
        addBool(list, QStringLiteral("DedupSnapshots"), repository.dedupSnapshot());
        addBool(list, QStringLiteral("DedupVersions"), repository.dedupVersion());
        if (!repository.excludeFromDedup().isEmpty()) {
            Quarn::XmlList excluded;
            for (QString const& pattern : repository.excludeFromDedup())
                addString(excluded, QStringLiteral("DedupExcludeFile"), pattern);
            list.set(QStringLiteral("DedupExcludeList"), excluded, Quarn::XmlList::eSetCreate);
        }
        content.set(REPOSITORY, list, Quarn::XmlList::eSetCreate);
        Quarn::XmlList metadata;
        metadata.set(POLICIES, policiesList(stream.mtLocalPolicies), Quarn::XmlList::eSetCreate);
        content.set(QStringLiteral("MDS"), metadata, Quarn::XmlList::eSetCreate);
        for (StagedStore const& staged : stream.mtStagedStores) {
            if (staged.miStoreType == STORE_FOREIGN) {
                Quarn::XmlList const cloud = cloudList(staged);
                if (!cloud.isEmpty())
                    content.set(QStringLiteral("Cloud"), cloud, Quarn::XmlList::eSetCreate);
            }
        }
    }
}

void ReplayRulesFile::addHeader(Stream const& stream, Quarn::XmlList& content) const
{
    addUint(content, QStringLiteral("NodeId"), static_cast<quint32>(stream.miNodeId));
    Quarn::XmlList source;
    addString(source, QStringLiteral("Name"), stream.moSource.moName.fullName());
    quint32 osType = compiler()->nodeOsType(stream.moSource.moName);
    if (stream.moSource.miForeign != 0 && stream.moSource.msType == REMOTE_FILE_SYSTEM)
        osType = 1;
    addUint(source, QStringLiteral("OsType"), osType);
    if (stream.moSource.miForeign != 0)
        addString(source, QStringLiteral("NodeType"), stream.moSource.msType);
    if (!stream.moSource.moProxy.nodeName().isEmpty())
        addString(source, QStringLiteral("Proxy"), stream.moSource.moProxy.fullName());
    content.set(SOURCE_MACHINE, source, Quarn::XmlList::eSetCreate);
    Quarn::XmlList route;
    for (RouteHop const& hop : stream.moRoute.hops())
        addString(route, QStringLiteral("Name"), hop.moNode.fullName());
    content.set(ROUTE, route, Quarn::XmlList::eSetCreate);
    // Any other filter type writes no FilterType item, and streamMatch() then rejects every
    // previous stream, so such a stream gets a new identifier on each run.
    if (stream.miFilterType == 1)
        addString(content, FILTER_TYPE, FILE_SYSTEM);
    else if (stream.miFilterType == 2)
        addString(content, FILTER_TYPE, QStringLiteral("Exchange"));
    // Written only when true; streamMatch() reads a missing item as false.
    if (stream.miMoverType == MOVER_BATCH)
        addBool(content, BATCH_MODE, true);
    content.set(POLICIES, policiesList(stream.mtPolicies), Quarn::XmlList::eSetCreate);
}

Quarn::XmlList ReplayRulesFile::policiesList(std::vector<StreamPolicy> const& policies)
{
    // Each policy becomes an item under its own name: one called Nightly with first tag 40 and
    // operations 3 and 5 gives Nightly with FirstRule 40, DataOp 3 and DataOp 5. Since
    // listsEqual() compares in order, a changed first rule or reordered operations count as a
    // change and lead to a resync.
    Quarn::XmlList list;
    for (StreamPolicy const& policy : policies) {
        if (policy.mtOperationIds.isEmpty())
            continue;
        Quarn::XmlList entry;
        addUint(entry, QStringLiteral("FirstRule"), static_cast<quint32>(policy.mpoPolicy->firstTag()));
        for (int id : policy.mtOperationIds)
            addUint(entry, QStringLiteral("DataOp"), static_cast<quint32>(id));
        list.set(policy.mpoPolicy->name(), entry, Quarn::XmlList::eSetCreate);
    }
    return list;
}

Quarn::XmlList ReplayRulesFile::cloudList(StagedStore const& store) const
{
    Quarn::XmlList cloud;
    QList<ProcessingParams*> const& stores = compiler()->dataStores();
    if (store.miDataStore < 0 || store.miDataStore >= stores.size())
        return cloud;
    ForeignDestParams const& settings = stores.at(store.miDataStore)->foreignDestParams();
    if (!settings.valid())
        return cloud;
    QString storeName;
    QString provider;
    Quarn::XmlList address;
    Quarn::XmlList authorization;
    QStringList otherKeys;
    QHash<QString, QString> otherValues;
    for (QString const& text : settings.settings()) {
        // Only the first equals sign splits, so "region=a=b" gives key region and value a=b. Text
        // without one serves as both: "verbose" becomes verbose with value verbose.
        qsizetype const equals = text.indexOf(QLatin1Char('='));
        QString const key = equals < 0 ? text : text.left(equals);
        QString const value = equals < 0 ? text : text.mid(equals + 1);
        if (key.compare(QStringLiteral("store"), Qt::CaseInsensitive) == 0) {
            storeName = value;
        } else if (key.compare(QStringLiteral("provider"), Qt::CaseInsensitive) == 0) {
            provider = value;
        } else if (key.startsWith(QStringLiteral("address"))) {
            // 7 is the length of "address", so "addressHost=h1" is stored as Host in the Address
            // list; the 4 below strips "auth" likewise.
            address.set(key.mid(7), value, Quarn::XmlList::eSetModify);
        } else if (key.startsWith(QStringLiteral("auth"))) {
            // Credentials: into the node's rules, never into a trace.
            authorization.set(key.mid(4), value, Quarn::XmlList::eSetModify);
        } else {
            // The hash has no order, so otherKeys records it. A repeated key keeps its first place
            // and its last value: a=1, b=2, a=3 is written as a=3, b=2.
            if (!otherValues.contains(key))
                otherKeys.append(key);
            otherValues.insert(key, value);
        }
    }
    cloud.set(POLICIES, policiesList(store.mtPolicies), Quarn::XmlList::eSetCreate);
    if (!storeName.isEmpty())
        addString(cloud, QStringLiteral("CloudStore"), storeName);
    if (!provider.isEmpty())
        addString(cloud, QStringLiteral("Provider"), provider);
    if (!address.isEmpty())
        cloud.set(QStringLiteral("Address"), address, Quarn::XmlList::eSetCreate);
    if (!authorization.isEmpty())
        cloud.set(QStringLiteral("Authorization"), authorization, Quarn::XmlList::eSetCreate);
    for (QString const& key : otherKeys)
        addString(cloud, key, otherValues.value(key));
    return cloud;
}

// ------------------------------------------------------------ identifiers

void ReplayRulesFile::allocateReplayId(Stream& stream)
{
    // Looks for the first previous stream that matches and has a non-zero identifier; zero stands
    // for none found and lets the search go on.
    bool resync = true;
    quint32 id = 0;
    for (Quarn::XmlList const& previous : std::as_const(mtPreviousStreams)) {
        if (streamMatch(stream.moContent, previous, stream, resync)) {
            unsigned old = 0;
            previous.get(old, REPLAY_ID);
            id = old;
        }
        if (id != 0)
            break;
    }
    // A new identifier forces a resync whatever the search left in resync. The counter is raised
    // before use, so with muiLastLocalId at 0 the first stream gets 1. maxReplayId() is advanced
    // in place, so the next stream numbered from the same filterTags gets a higher number.
    if (id == 0) {
        resync = true;
        id = mpoFilterTags != nullptr ? ++mpoFilterTags->maxReplayId() : ++muiLastLocalId;
    }
    stream.muiReplayId = id;
    addUint(stream.moContent, REPLAY_ID, id);
    addBool(stream.moContent, RESYNC_REQUIRED, resync);
    QTRACE(eTraceApplication, TraceTesting,
           << "Replay stream" << stream.msStoreName << "on" << node().fullName() << "id" << id << "resync" << resync);
}

bool ReplayRulesFile::streamMatch(Quarn::XmlList const& content, Quarn::XmlList const& previous, Stream const& stream,
                                  bool& resync) const
{
    // Gives two answers: the return value says whether this is the same stream and may keep its
    // identifier, resync whether its data must be synchronised again. Starting at true covers the
    // returns made before the policies are compared.
    resync = true;
    QString newFilter;
    if (!content.get(newFilter, FILTER_TYPE))
        return false;
    QString oldFilter = FILE_SYSTEM;
    previous.get(oldFilter, FILTER_TYPE);
    if (oldFilter != newFilter)
        return false;
    if (!listItemsEqual(content, previous, SOURCE_MACHINE) || !listItemsEqual(content, previous, ROUTE))
        return false;
    bool newBatch = false;
    bool oldBatch = false;
    content.get(newBatch, BATCH_MODE);
    previous.get(oldBatch, BATCH_MODE);
    if (newBatch != oldBatch)
        return false;
    if (hasItem(content, MIRROR) && hasItem(previous, MIRROR)) {
        Quarn::XmlList mine;
        Quarn::XmlList theirs;
        content.get(mine, MIRROR);
        previous.get(theirs, MIRROR);
        // A mirror that differs is still the same stream while store name, source, target and the
        // append flag agree. Changing only FastResync therefore keeps the identifier but returns
        // with resync true, while changing the target ends the match. Equal mirrors go on to the
        // policies check.
        if (!listsEqual(mine, theirs)) {
            bool appendMine = false;
            bool appendTheirs = false;
            return stringsEqual(mine, theirs, STORE_NAME) && stringsEqual(mine, theirs, SOURCE) &&
                   stringsEqual(mine, theirs, TARGET) && mine.get(appendMine, APPEND_SOURCE_MACHINE) &&
                   theirs.get(appendTheirs, APPEND_SOURCE_MACHINE) && appendMine == appendTheirs;
        }
    } else if (hasItem(content, REPOSITORY) && hasItem(previous, REPOSITORY)) {
        Quarn::XmlList mine;
        Quarn::XmlList theirs;
        content.get(mine, REPOSITORY);
        previous.get(theirs, REPOSITORY);
        // Only store name and target identify a repository. Other settings, such as DedupVersions,
        // may change without costing the identifier or causing a resync.
        if (!stringsEqual(mine, theirs, STORE_NAME) || !stringsEqual(mine, theirs, TARGET))
            return false;
    } else {
        return false;
    }
    resync = false;
    // Equal lists are not enough: a policy whose newTags() is set needs a resync even though its
    // name, first rule and operations are unchanged. Policies without operations are passed over
    // because policiesList() does not write them either.
    if (listItemsEqual(content, previous, POLICIES)) {
        for (StreamPolicy const& policy : stream.mtPolicies) {
            if (!policy.mtOperationIds.isEmpty() && policy.mpoPolicy->newTags())
                resync = true;
        }
    } else {
        resync = true;
    }
    return true;
}

bool ReplayRulesFile::listsEqual(Quarn::XmlList const& one, Quarn::XmlList const& other)
{
    return itemsEqual(one.first(), other.first());
}

// Walks both lists in step, so the same items in another order are unequal. The iterators are
// passed by value, so nested calls leave the caller's place alone.
bool ReplayRulesFile::itemsEqual(Quarn::XmlListIterator a, Quarn::XmlListIterator b)
{
    for (; !a.isNull() && !b.isNull(); a.next(), b.next()) {
        if (a.name() != b.name() || a.type() != b.type())
            return false;
        switch (a.type()) {
        case Quarn::XmlList::eTypeList:
            if (!itemsEqual(a.listIterator(), b.listIterator()))
                return false;
            break;
        case Quarn::XmlList::eTypeString:
            if (a.getString() != b.getString())
                return false;
            break;
        case Quarn::XmlList::eTypeInt32:
            if (a.getInt32() != b.getInt32())
                return false;
            break;
        case Quarn::XmlList::eTypeUint32:
            if (a.getUint32() != b.getUint32())
                return false;
            break;
        case Quarn::XmlList::eTypeBool:
            if (a.getBool() != b.getBool())
                return false;
            break;
        // A type not handled here counts as different, which leads to a new identifier or a resync
        // rather than a missed change.
        default:
            return false;
        }
    }
    // Both must run out together: {A, B} against {A} stops with a on B and gives false.
    return a.isNull() && b.isNull();
}
