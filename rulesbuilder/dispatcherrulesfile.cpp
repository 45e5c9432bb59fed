#include "rulesbuilder/dispatcherrulesfile.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/dataflowgraph.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/policy.h"

#include "baselibrary/trace.h"

#include <QFileInfo>

using Quarn::eTraceApplication;

namespace {

struct LoggingFlags {
    bool mbBlocked = false;
    bool mbCreate = false;
    bool mbWrite = false;
    bool mbAppend = false;
    bool mbRead = false;
    bool mbDelete = false;
    bool mbMove = false;

    bool operator==(LoggingFlags const& other) const
    {
        return mbBlocked == other.mbBlocked && mbCreate == other.mbCreate && mbWrite == other.mbWrite &&
               mbAppend == other.mbAppend && mbRead == other.mbRead && mbDelete == other.mbDelete &&
               mbMove == other.mbMove;
    }
};

LoggingFlags loggingFlagsOf(Policy const* policy)
{
    LoggingFlags flags;
    policy->loggingFlags(flags.mbBlocked, flags.mbCreate, flags.mbWrite, flags.mbAppend, flags.mbRead,
                         flags.mbDelete, flags.mbMove);
    return flags;
}

bool sameSendSettings(NetworkParams const& one, NetworkParams const& other)
{
    return scheduleText(one) == scheduleText(other) && one.netCompression() == other.netCompression();
}

} // namespace

QString scheduleText(NetworkParams const& send)
{
    return send.hasSchedule() ? send.scheduleFile() : QString();
}

void writeScheduleFile(XmlRulesFile& file, NetworkParams const& send)
{
    if (!send.hasSchedule())
        return;
    QString const fileName = QFileInfo(send.scheduleFile()).fileName();
    QString const name = fileName.section(QLatin1Char('.'), 0, 0) + QStringLiteral(".cfg");
    // The schedule was found a regular file of the saved work when the send
    // was read; it is looked at again now that it is copied.
    Compiler* compiler = file.compiler();
    if (compiler == nullptr || !isFileInFolder(send.scheduleFile(), compiler->uiSavesDir()) ||
        !file.copyIntoFolder(send.scheduleFile(), name))
        QTRACE(eTraceApplication, TraceNormal, << "Schedule" << fileName << "not copied into" << file.directory());
    file.writeValue(QStringLiteral("ScheduleFile"), name, Quarn::XmlList::TYPE_STRING);
}

DispatcherRulesFile::DispatcherRulesFile(Quarn::MachineName const& node, Compiler* compiler)
    : XmlRulesFile(FILE_NAME, QStringLiteral("2.1"), node, compiler,
                   QStringLiteral("Error 10065: Failed to open dispatcher rules file for '"))
{
    if (!fileOk())
        reportFailure();
}

DispatcherRulesFile::~DispatcherRulesFile()
{
    if (mtEntries.empty())
        return;
    if (!fileOk()) {
        QTRACE(eTraceApplication, TraceAlways, << "Dispatcher rules of" << node().fullName() << "not written");
        return;
    }
    buildStreams();
    writeStreams();
}

void DispatcherRulesFile::append(Policy const* policy, Route const& route, std::shared_ptr<NetworkParams> const& send,
                                 ForeignNode const* node, bool logging, bool snapshot)
{
    auto entry = std::make_unique<Entry>();
    entry->mpoPolicy = policy;
    entry->msPolicyName = policy->name();
    entry->mpoForeignNode = node != nullptr && node->valid() ? node : nullptr;
    entry->moRoute = route;
    entry->mbLogging = logging;
    entry->mbLocalSnapshot = snapshot;
    entry->mpoSend = send;
    mtEntries.push_back(std::move(entry));
}

void DispatcherRulesFile::addReplication(QString const& target, std::shared_ptr<NetworkParams> const& send,
                                         Policy const* policy)
{
    QTRACE(eTraceApplication, TraceTesting,
           << "Dispatch" << policy->name() << "from" << node().fullName() << "to" << target);
    append(policy, Route(*send), send, nullptr, false, false);
}

void DispatcherRulesFile::addBatch(Route const& route, std::shared_ptr<NetworkParams> const& send, Policy const* policy)
{
    QTRACE(eTraceApplication, TraceTesting, << "Dispatch batch" << policy->name() << "from" << node().fullName());
    append(policy, route, send, nullptr, false, false);
}

void DispatcherRulesFile::addForeignBatch(Route const& route, std::shared_ptr<NetworkParams> const& send,
                                          ForeignNode const* foreign, Policy const* policy)
{
    QTRACE(eTraceApplication, TraceTesting,
           << "Dispatch batch" << policy->name() << "of" << (foreign != nullptr ? foreign->name() : QString())
           << "from" << node().fullName());
    append(policy, route, send, foreign, false, false);
}

void DispatcherRulesFile::addLogging(Policy const* policy)
{
    QTRACE(eTraceApplication, TraceTesting, << "Logging stream of" << policy->name() << "on" << node().fullName());
    append(policy, Route(), nullptr, nullptr, true, false);
}

void DispatcherRulesFile::addLocalSnapshot(Policy const* policy)
{
    QTRACE(eTraceApplication, TraceTesting, << "Snapshot stream of" << policy->name() << "on" << node().fullName());
    append(policy, Route(), nullptr, nullptr, false, true);
}

// ------------------------------------------------------------ merging

void DispatcherRulesFile::buildStreams()
{
    while (!mtEntries.empty()) {
        std::unique_ptr<Entry> const first = std::move(mtEntries.front());
        mtEntries.erase(mtEntries.begin());
        auto stream = std::make_unique<Stream>();
        Stream& s = *stream;
        LoggingFlags flags;
        if (first->mbLogging) {
            s.mbLogging = true;
            flags = loggingFlagsOf(first->mpoPolicy);
            s.mbLogBlocked = flags.mbBlocked;
            s.mbLogCreate = flags.mbCreate;
            s.mbLogWrite = flags.mbWrite;
            s.mbLogAppend = flags.mbAppend;
            s.mbLogRead = flags.mbRead;
            s.mbLogDelete = flags.mbDelete;
            s.mbLogMove = flags.mbMove;
        } else if (first->mbLocalSnapshot) {
            s.mbLocalSnapshot = true;
        } else {
            s.mpoSend = first->mpoSend;
            s.muiNodeId = first->mpoSend != nullptr ? static_cast<quint32>(first->mpoSend->id()) : 0;
            s.mtRoutes.append(first->moRoute);
        }
        if (first->mpoForeignNode != nullptr)
            s.mtRemotes.append(RemoteNodePolicies{first->mpoForeignNode, {first->msPolicyName}});
        else
            s.mtPolicies.append(first->msPolicyName);

        bool const replication = !s.mbLogging && !s.mbLocalSnapshot;
        bool const batch = replication && s.mpoSend != nullptr && s.mpoSend->index() == eMoverBatch;
        for (auto it = mtEntries.begin(); it != mtEntries.end();) {
            Entry const& x = **it;
            bool merged = false;
            if (s.mbLogging && x.mbLogging) {
                if (loggingFlagsOf(x.mpoPolicy) == flags && !s.mtPolicies.contains(x.msPolicyName)) {
                    s.mtPolicies.append(x.msPolicyName);
                    merged = true;
                }
            } else if (s.mbLocalSnapshot && x.mbLocalSnapshot) {
                s.mtPolicies.append(x.msPolicyName);
                merged = true;
            } else if (replication && !x.mbLogging && !x.mbLocalSnapshot && s.mpoSend != nullptr &&
                       x.mpoSend != nullptr) {
                bool const xBatch = x.mpoSend->index() == eMoverBatch;
                if (batch) {
                    if (xBatch && x.moRoute.equals(s.mtRoutes.first(), true) &&
                        sameSendSettings(*x.mpoSend, *s.mpoSend)) {
                        if (x.mpoForeignNode != nullptr) {
                            RemoteNodePolicies* remote = nullptr;
                            for (RemoteNodePolicies& candidate : s.mtRemotes) {
                                if (*candidate.mpoNode == *x.mpoForeignNode) {
                                    remote = &candidate;
                                    break;
                                }
                            }
                            if (remote != nullptr)
                                remote->mtPolicies.append(x.msPolicyName);
                            else
                                s.mtRemotes.append(RemoteNodePolicies{x.mpoForeignNode, {x.msPolicyName}});
                        } else if (!s.mtPolicies.contains(x.msPolicyName)) {
                            s.mtPolicies.append(x.msPolicyName);
                        }
                        merged = true;
                    }
                } else if (!xBatch && sameSendSettings(*x.mpoSend, *s.mpoSend)) {
                    if (!s.mtRoutes.contains(x.moRoute))
                        s.mtRoutes.append(x.moRoute);
                    if (!s.mtPolicies.contains(x.msPolicyName))
                        s.mtPolicies.append(x.msPolicyName);
                    merged = true;
                }
            }
            if (merged)
                it = mtEntries.erase(it);
            else
                ++it;
        }
        mtStreams.push_back(std::move(stream));
    }
}

// ------------------------------------------------------------ writing

void DispatcherRulesFile::writeStreams()
{
    for (auto const& stream : mtStreams)
        writeStream(*stream);
}

void DispatcherRulesFile::writeStream(Stream const& stream)
{
    bool const replication = !stream.mbLogging && !stream.mbLocalSnapshot;
    beginList(stream.mbLogging         ? QStringLiteral("LoggingStream")
              : stream.mbLocalSnapshot ? QStringLiteral("SnapshotStream")
                                       : QStringLiteral("ReplicationStream"));
    writeUint32(QStringLiteral("NodeId"), stream.muiNodeId);
    beginList(QStringLiteral("TargetMachines"));
    if (!replication) {
        writeMachine(QStringLiteral("Machine"), node().fullName(), QStringList());
    } else {
        for (Route const& route : stream.mtRoutes) {
            if (route.size() == 0) {
                QTRACE(eTraceApplication, TraceNormal, << "Route without hops skipped on" << node().fullName());
                continue;
            }
            QStringList hops;
            for (RouteHop const& hop : route.hops())
                hops.append(hop.moNode.fullName());
            writeMachine(QStringLiteral("Machine"), route.lastNode().fullName(), hops);
        }
    }
    endList();
    if (stream.mbLogging) {
        writeFlag(QStringLiteral("LogBlocked"), stream.mbLogBlocked);
        writeFlag(QStringLiteral("LogCreate"), stream.mbLogCreate);
        writeFlag(QStringLiteral("LogWrite"), stream.mbLogWrite);
        writeFlag(QStringLiteral("LogAppend"), stream.mbLogAppend);
        writeFlag(QStringLiteral("LogRead"), stream.mbLogRead);
        writeFlag(QStringLiteral("LogDelete"), stream.mbLogDelete);
        writeFlag(QStringLiteral("LogMove"), stream.mbLogMove);
    }
    if (replication && stream.mpoSend != nullptr) {
        int const kind = stream.mpoSend->index();
        if (kind == eMoverContinuous || kind == eMoverSymmetric) {
            writeBool(QStringLiteral("NetworkCompression"), stream.mpoSend->netCompression());
            writeScheduleFile(*this, *stream.mpoSend);
        } else if (kind == eMoverBatch) {
            writeBool(QStringLiteral("NetworkCompression"), stream.mpoSend->netCompression());
            writeBool(QStringLiteral("BatchMode"), true);
        }
    }
    // The nodes take no replication stream without policies: one that only
    // carries the data of foreign nodes names their policies.
    QStringList policies = stream.mtPolicies;
    if (policies.isEmpty() && replication) {
        for (RemoteNodePolicies const& remote : stream.mtRemotes) {
            for (QString const& name : remote.mtPolicies) {
                if (!policies.contains(name))
                    policies.append(name);
            }
        }
    }
    if (!policies.isEmpty()) {
        beginList(QStringLiteral("Policies"));
        for (QString const& name : std::as_const(policies))
            writeValue(QStringLiteral("Policy"), name, Quarn::XmlList::TYPE_STRING);
        endList();
    }
    if (!stream.mtRemotes.isEmpty()) {
        beginList(QStringLiteral("RemotePolicies"));
        for (RemoteNodePolicies const& remote : stream.mtRemotes) {
            beginList(QStringLiteral("Node"));
            beginList(QStringLiteral("RemoteFileSystem"));
            writeValue(QStringLiteral("Name"), remote.mpoNode->name(), Quarn::XmlList::TYPE_STRING);
            // Credentials go into the node's rules only, never into a trace.
            writeXmlList(QStringLiteral("Address"), remote.mpoNode->addressSettings());
            writeXmlList(QStringLiteral("Authorization"), remote.mpoNode->authSettings());
            writeXmlList(QStringLiteral("Configuration"), remote.mpoNode->settings());
            endList();
            beginList(QStringLiteral("Policies"));
            for (QString const& name : remote.mtPolicies)
                writeValue(QStringLiteral("Policy"), name, Quarn::XmlList::TYPE_STRING);
            endList();
            endList();
        }
        endList();
    }
    endList();
}
