#ifndef RULESBUILDER_DISPATCHERRULESFILE_H
#define RULESBUILDER_DISPATCHERRULESFILE_H

#include "rulesbuilder/route.h"
#include "rulesbuilder/xmlrulesfile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class ForeignNode;
class NetworkParams;
class Policy;

// The writer of a node's "dispatcherrules.cfg": the streams the node's
// replication processes create for the data the node produces itself —
// replication streams to its targets (continuous, symmetric or in batch,
// also for the proxied foreign nodes whose file systems it reads), logging
// streams and snapshot streams. Each add call records one entry for one
// policy; when the writer is destroyed, entries that may share a stream are
// merged and the streams written in the order of their first entries.
//
// Policies and foreign nodes are the compiler's and outlive the writer.
class DispatcherRulesFile : public XmlRulesFile {
public:
    static inline QString const FILE_NAME = QStringLiteral("dispatcherrules.cfg");

    DispatcherRulesFile(Quarn::MachineName const& node, Compiler* compiler);
    ~DispatcherRulesFile() override;

    void addReplication(QString const& target, std::shared_ptr<NetworkParams> const& send, Policy const* policy);
    void addBatch(Route const& route, std::shared_ptr<NetworkParams> const& send, Policy const* policy);
    void addForeignBatch(Route const& route, std::shared_ptr<NetworkParams> const& send, ForeignNode const* node,
                         Policy const* policy);
    void addLogging(Policy const* policy);
    void addLocalSnapshot(Policy const* policy);

private:
    // One add call.
    struct Entry {
        Policy const* mpoPolicy = nullptr;
        QString msPolicyName;
        // The proxied foreign node whose data is sent; null for all but a
        // foreign batch entry.
        ForeignNode const* mpoForeignNode = nullptr;
        Route moRoute;
        bool mbLogging = false;
        bool mbLocalSnapshot = false;
        std::shared_ptr<NetworkParams> mpoSend;
    };

    struct RemoteNodePolicies {
        ForeignNode const* mpoNode = nullptr;
        QStringList mtPolicies;
    };

    // One written stream.
    struct Stream {
        bool mbLogging = false;
        bool mbLocalSnapshot = false;
        bool mbLogBlocked = false;
        bool mbLogCreate = false;
        bool mbLogWrite = false;
        bool mbLogAppend = false;
        bool mbLogRead = false;
        bool mbLogDelete = false;
        bool mbLogMove = false;
        std::shared_ptr<NetworkParams> mpoSend;
        quint32 muiNodeId = 0;
        QList<Route> mtRoutes;
        QStringList mtPolicies;
        QList<RemoteNodePolicies> mtRemotes;
    };

    void append(Policy const* policy, Route const& route, std::shared_ptr<NetworkParams> const& send,
                ForeignNode const* node, bool logging, bool snapshot);
    void buildStreams();
    void writeStreams();
    void writeStream(Stream const& stream);

    std::vector<std::unique_ptr<Entry>> mtEntries;
    std::vector<std::unique_ptr<Stream>> mtStreams;
};

// The text a send's schedule is compared by: its schedule file when it
// follows one, else empty.
QString scheduleText(NetworkParams const& send);

// For a continuous or forwarded stream whose send follows a schedule: copies
// the schedule into the node's folder as its base name (up to the first
// ".") + ".cfg" and writes "ScheduleFile" with that name. A failed copy is
// traced and ignored.
void writeScheduleFile(XmlRulesFile& file, NetworkParams const& send);

#endif
