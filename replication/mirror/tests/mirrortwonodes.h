#ifndef REPLICATION_MIRROR_TESTS_MIRRORTWONODES_H
#define REPLICATION_MIRROR_TESTS_MIRRORTWONODES_H

// Two nodes whose hubs the multiplexer links, each with the real node
// manager, the stand-in node statistics, the distributor program and a
// capture daemon: A's over the protected tree, B's over a volume that holds
// the mirror point. A replicates the "Documents" and "Logs" policies to
// B; B's rule set mirrors them from A into the mirror point, and B's
// distributor starts the mirror program for A.
//
// The test process is A's test console (its environment points at A's
// home); B is watched through its files and traces.
//
// For the receiver's tests B can instead be a data sink of the test's own
// (startSinkB): B's hub with the node manager, the node statistics, the
// distributor and the receiver in its program table, but neither capture
// daemon nor mirror, so that a context of the test process attached to B's
// hub starts the receiver and plays the sink.

#include "replication/distributor/tests/distributortestnode.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"

#include <QFileInfo>

#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

class MirrorTwoNodes {
public:
    static inline QString const ALPHA = QStringLiteral("hosta@0001");
    static inline QString const BETA = QStringLiteral("hostb@0002");
    static constexpr unsigned RULE_SET = 5;
    static constexpr int WAIT_MS = 120000;
    static inline QByteArray const SUITE_KEY = QByteArray(64, 'a');
    static inline QString const STORE_NAME = QStringLiteral("Live copy");
    static inline std::string const OUTSIDE = "outside";
    // Where B keeps what was renamed out of the protected space: at the
    // mount point of the mirror point's volume.
    QString recycleBin() const { return treeB() + QStringLiteral("/Keldram-RecycleBin"); }

    // Journaled capture of every change anywhere on the protected volumes
    // but beneath a folder named "outside" (OUTSIDE), which lies out of the
    // protected space: rules 1 to 10 are "Documents", 30 to 32 "Logs".
    static std::string captureRules()
    {
        std::string text = "$" + std::to_string(RULE_SET) + "\n";
        int id = 1;
        for (char const* operation : {"open", "create", "mkdir", "write", "close", "rename", "unlink", "truncate",
                                      "setattr", "setea", "setsecurity", "link", "symlink"}) {
            text += "[" + std::to_string(id) + "]\naction=log_changed_and_data\npath=*/\n-path=*/" + OUTSIDE +
                    "/\noperation=" + operation + "\nmode=journaled\n";
            id = id == 10 ? 30 : id + 1;
        }
        return text;
    }

    MirrorTwoNodes() : moA(ALPHA, SUITE_KEY), moB(BETA, SUITE_KEY) {}
    ~MirrorTwoNodes() { stop(); }

    DistributorTestNode& a() { return moA; }
    DistributorTestNode& b() { return moB; }
    CaptureDaemon* daemonA() { return mpoDaemonA.get(); }
    CaptureDaemon* daemonB() { return mpoDaemonB.get(); }
    // The tree A protects, and B's mirror point of it.
    QString tree() const { return QFileInfo(moA.home()).path() + QStringLiteral("/tree"); }
    QString mirrorPoint() const { return QFileInfo(moB.home()).path() + QStringLiteral("/tree/mirror"); }
    QString treeB() const { return QFileInfo(moB.home()).path() + QStringLiteral("/tree"); }

    bool prepare()
    {
        if (!moA.prepare())
            return false;
        moA.node().addService(QStringLiteral("resyncemitter"), QStringLiteral(QUARN_RESYNCEMITTER_PROGRAM), 0, true);
        moB.node().reservePorts();
        QDir().mkpath(moB.home() + QStringLiteral("/db/config"));
        Quarn::XmlList stanza = HubNode::emptyList();
        stanza.set(QStringLiteral("Master"), ALPHA, Quarn::XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moA.node().profile().set(QStringLiteral("Quarn"), stanza, Quarn::XmlList::eSetModify);
        Quarn::XmlList nodeStanza = stanza.clone();
        nodeStanza.set(QStringLiteral("MasterNetDetails"), details(moA.node().address()), Quarn::XmlList::eSetModify);
        moB.node().profile().set(QStringLiteral("Quarn"), nodeStanza, Quarn::XmlList::eSetModify);
        if (qEnvironmentVariableIsSet("MIRROR_TEST_VERBOSE")) {
            for (DistributorTestNode* node : {&moA, &moB})
                node->node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"),
                                           Quarn::XmlList::eSetModify);
        }
        Quarn::XmlList list = HubNode::emptyList();
        Quarn::XmlList alpha = machineEntry(ALPHA);
        alpha.set(QStringLiteral("NetworkRules"), RULE_SET, Quarn::XmlList::eSetModify);
        alpha.set(QStringLiteral("NetworkLatest"), RULE_SET, Quarn::XmlList::eSetModify);
        list.set(QStringLiteral("Machine"), alpha, Quarn::XmlList::eSetCreate);
        Quarn::XmlList beta = machineEntry(BETA);
        beta.set(QStringLiteral("NetDetails"), details(moB.node().address()), Quarn::XmlList::eSetModify);
        beta.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        list.set(QStringLiteral("Machine"), beta, Quarn::XmlList::eSetCreate);
        moA.node().addConfig(QStringLiteral("nodewarden.cfg"), list);
        Quarn::XmlList own = HubNode::emptyList();
        own.set(QStringLiteral("Machine"), machineEntry(BETA), Quarn::XmlList::eSetCreate);
        moB.node().addConfig(QStringLiteral("nodewarden.cfg"), own);
        return QDir().mkpath(mirrorPoint()) && writeSenderRuleSet(rulesDirectory(moA)) &&
               writeReceiverRuleSet(rulesDirectory(moB), tree(), mirrorPoint()) && writeMasterCopies();
    }

    // B's hub with its services, B's capture daemon over the volume of the
    // mirror point, and B's distributor, up to the point where its threads
    // run.
    bool startB(std::string& failure)
    {
        if (!mbBServices) {
            moB.node().addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
            moB.node().addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 2);
            moB.node().addService(QStringLiteral("mirror"), QStringLiteral(QUARN_MIRROR_PROGRAM), 0, true);
            moB.node().addService(QStringLiteral("resyncacceptor"), QStringLiteral(QUARN_RESYNCACCEPTOR_PROGRAM), 0,
                                  true);
            mbBServices = true;
        }
        return startBNode(true, failure);
    }

    // B's hub, B's capture daemon when it has one, and B's distributor, up
    // to the point where its threads run.
    bool startBNode(bool withCapture, std::string& failure)
    {
        if (!moB.node().startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !moB.node().waitForLinkListener(WAIT_MS)) {
            failure = "node B did not start";
            return false;
        }
        if (withCapture && !mpoDaemonB && !startCapture(moB, mpoDaemonB, std::string(), failure))
            return false;
        if (!moB.startDistributor()) {
            failure = "B's distributor did not start";
            return false;
        }
        miBStarts += 1;
        if (!moB.waitForTrace(QStringLiteral("All threads initialized successfully"), miBStarts, WAIT_MS)) {
            failure = "B's distributor did not get ready";
            return false;
        }
        return true;
    }

    // B as the receiver's tests' data sink: the hub with its services and
    // its distributor (which A's stream must reach before A's distributor
    // lets a resynchronisation's data flow), but no capture daemon, and no
    // mirror in its program table: the receiver is the one program a
    // request starts there.
    bool startSinkB(std::string& failure)
    {
        if (!mbBServices) {
            moB.node().addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
            moB.node().addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 2);
            moB.node().addService(QStringLiteral("resyncacceptor"), QStringLiteral(QUARN_RESYNCACCEPTOR_PROGRAM), 0,
                                  true);
            mbBServices = true;
        }
        return startBNode(false, failure);
    }

    bool startA(std::string& failure)
    {
        if (!moA.start() || !moA.node().waitForLinkListener(WAIT_MS)) {
            failure = "node A did not start";
            return false;
        }
        if (!startCapture(moA, mpoDaemonA, captureRules(), failure))
            return false;
        if (!moA.startDistributor() || !moA.waitDistributorReady(WAIT_MS)) {
            failure = "A's distributor did not get ready";
            return false;
        }
        return true;
    }

    void stop()
    {
        if (moB.node().hubRunning()) {
            moB.node().stop();
            moB.waitForDistributorExit(WAIT_MS);
        }
        for (std::unique_ptr<CaptureDaemon>* daemon : {&mpoDaemonA, &mpoDaemonB}) {
            if (*daemon && (*daemon)->running())
                (*daemon)->stop(SIGTERM);
        }
        moA.stop();
        mpoDaemonA.reset();
        mpoDaemonB.reset();
    }

    // B's distributor lists its stores: whether the mirror's was among them
    // and, in needsResync, whether its resynchronisation is required.
    bool listStore(bool& needsResync)
    {
        Quarn::MsgAddress const distributor(Quarn::MachineName(BETA), QStringLiteral("Distributor"),
                                            QStringLiteral("Distributor"));
        if (!Quarn::Msg(distributor, QStringLiteral("DistribListStores"), HubNode::emptyList()).send(true))
            return false;
        Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("DistribListStoresReply"), 60);
        if (!reply.isValid())
            return false;
        for (Quarn::XmlListIterator item = reply.body().first(QStringLiteral("StoreDetails")); !item.isNull();
             item.next(QStringLiteral("StoreDetails"))) {
            Quarn::XmlList const store = item.getXmlList();
            QString name;
            QString type;
            store.get(name, QStringLiteral("StoreName"));
            store.get(type, QStringLiteral("StoreType"));
            if (name != STORE_NAME || type != QStringLiteral("Mirror"))
                continue;
            needsResync = false;
            store.get(needsResync, QStringLiteral("StoreNeedsResync"));
            return true;
        }
        return false;
    }

    // Asks for a Full resynchronisation of the mirror as the master's
    // console does ("DistribResync" to the distributor that runs the store,
    // B's, after the listing through which it finds the store); false when
    // the store was not listed.
    bool requestResync()
    {
        bool needsResync = false;
        if (!listStore(needsResync))
            return false;
        Quarn::XmlList which = HubNode::emptyList();
        which.set(QStringLiteral("SourceNode"), ALPHA.section(QLatin1Char('@'), 0, 0), Quarn::XmlList::eSetModify);
        which.set(QStringLiteral("StoreType"), QStringLiteral("Mirror"), Quarn::XmlList::eSetModify);
        which.set(QStringLiteral("StoreName"), STORE_NAME, Quarn::XmlList::eSetModify);
        Quarn::MsgAddress const distributor(Quarn::MachineName(BETA), QStringLiteral("Distributor"),
                                            QStringLiteral("Distributor"));
        return Quarn::Msg(distributor, QStringLiteral("DistribResync"), which).send(true);
    }

    // B's rule set, here and in the master's copies, anew with the mirror
    // stream's "Source" as given (the rules compiler writes a path with its
    // final separator; an empty one is allowed); what starts after reads it.
    bool setSource(QString const& source)
    {
        return writeReceiverRuleSet(rulesDirectory(moB), source, mirrorPoint()) && writeMasterCopies();
    }

    // B's rule set, here and in the master's copies, anew with the mirror
    // stream's SyncKeepDestFiles as given; what starts after reads it.
    bool setKeepDestFiles(bool keepDestFiles)
    {
        return writeReceiverRuleSet(rulesDirectory(moB), tree(), mirrorPoint(), keepDestFiles) && writeMasterCopies();
    }

    static QString rulesDirectory(DistributorTestNode& node)
    {
        return node.home() + QStringLiteral("/db/rules/") + QString::number(RULE_SET);
    }

private:
    // The node's home is the daemon's home, so that the node's programs
    // find its ports, journals and volume table.
    // A node's capture daemon over its volume, starting on the filter rules
    // given: A's capture the protected tree. B's daemon starts on none, which
    // is what B's own rule set gives it: B's distributor puts that set in
    // force as it starts, and rules of another set in force until then would
    // journal, under load, what B's mirror does through the mount as it
    // starts (its open of the mirror point) before B's set replaced them.
    static bool startCapture(DistributorTestNode& node, std::unique_ptr<CaptureDaemon>& daemon,
                             std::string const& rules, std::string& failure)
    {
        std::string const root = QFileInfo(node.home()).path().toStdString();
        ::chmod(root.c_str(), 0755);
        daemon = std::make_unique<CaptureDaemon>(root);
        if (!rules.empty())
            std::ofstream(daemon->home() + "/filter/rules") << rules;
        // MIRROR_TEST_VERBOSE has the daemons trace to their trace files too.
        daemon->setControl(qEnvironmentVariableIsSet("MIRROR_TEST_VERBOSE") ? "DebugLevel=INFORM\nDebugToFile=TRUE\n"
                                                                            : "DebugLevel=NONE\nDebugToFile=FALSE\n");
        return daemon->start(failure);
    }

    bool writeMasterCopies()
    {
        QString const master = moA.home() + QStringLiteral("/db/master/rules/");
        for (DistributorTestNode* node : {&moA, &moB}) {
            QDir const source(rulesDirectory(*node));
            for (char const* folder : {"active/", "latest/"}) {
                QString const target = master + QLatin1String(folder) + node->machine();
                if (!QDir().mkpath(target))
                    return false;
                for (QString const& name : source.entryList(QDir::Files)) {
                    QFile::remove(target + QLatin1Char('/') + name);
                    if (!QFile::copy(source.filePath(name), target + QLatin1Char('/') + name))
                        return false;
                }
            }
        }
        return true;
    }

    static Quarn::XmlList details(QString const& address)
    {
        Quarn::XmlList list = HubNode::emptyList();
        list.set(QStringLiteral("Address"), address, Quarn::XmlList::eSetCreate);
        return list;
    }

    static Quarn::XmlList machineEntry(QString const& name)
    {
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), name, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("ActiveRules"), RULE_SET, Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("LatestRules"), RULE_SET, Quarn::XmlList::eSetModify);
        return machine;
    }

    static bool writeCommon(QString const& directory)
    {
        if (!QDir().mkpath(directory))
            return false;
        QString const target = directory + QStringLiteral("/policyrules.cfg");
        QFile::remove(target);
        return QFile::copy(QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/policyrules.cfg"),
                           target) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/forwardrules.cfg"), emptyFile());
    }

    static QByteArray emptyFile() { return QByteArray("<quarnxmllist>\n</quarnxmllist>\n"); }

    static Quarn::XmlList policyNames()
    {
        Quarn::XmlList policies = HubNode::emptyList();
        policies.set(QStringLiteral("Policy"), QStringLiteral("Documents"), Quarn::XmlList::eSetCreate);
        policies.set(QStringLiteral("Policy"), QStringLiteral("Logs"), Quarn::XmlList::eSetCreate);
        return policies;
    }

    // A: both policies to B over a replication stream; the capture rules.
    static bool writeSenderRuleSet(QString const& directory)
    {
        if (!writeCommon(directory))
            return false;
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), BETA, Quarn::XmlList::eSetCreate);
        machine.set(QStringLiteral("OsType"), 3u, Quarn::XmlList::eSetCreate);
        Quarn::XmlList targets = HubNode::emptyList();
        targets.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetCreate);
        Quarn::XmlList stream = HubNode::emptyList();
        stream.set(QStringLiteral("TargetMachines"), targets, Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("NodeId"), 2u, Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("NetworkCompression"), false, Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("Policies"), policyNames(), Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("ScheduleFile"), QString(), Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("BatchMode"), false, Quarn::XmlList::eSetCreate);
        Quarn::XmlList streams = HubNode::emptyList();
        streams.set(QStringLiteral("ReplicationStream"), stream, Quarn::XmlList::eSetCreate);
        return DistributorTestNode::writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), streams.toBinary()) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/replayrules.cfg"), emptyFile()) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/filterrules.cfg"),
                                              QByteArray::fromStdString(captureRules()));
    }

    // B: A's two policies, routed through B, mirrored from A's tree into
    // the mirror point.
    static bool writeReceiverRuleSet(QString const& directory, QString const& source, QString const& target,
                                     bool keepDestFiles = false)
    {
        if (!writeCommon(directory))
            return false;
        Quarn::XmlList made = HubNode::emptyList();
        made.set(QStringLiteral("ReplayId"), 42u, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("NodeId"), 2u, Quarn::XmlList::eSetCreate);
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), ALPHA, Quarn::XmlList::eSetCreate);
        machine.set(QStringLiteral("OsType"), 3u, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("SourceMachine"), machine, Quarn::XmlList::eSetCreate);
        Quarn::XmlList route = HubNode::emptyList();
        route.set(QStringLiteral("Name"), BETA, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Route"), route, Quarn::XmlList::eSetCreate);
        Quarn::XmlList policies = HubNode::emptyList();
        for (auto const& [name, first] : {std::pair<char const*, unsigned>{"Documents", 1u}, {"Logs", 30u}}) {
            Quarn::XmlList rule = HubNode::emptyList();
            rule.set(QStringLiteral("FirstRule"), first, Quarn::XmlList::eSetCreate);
            // "Logs" has no data operations of its own.
            if (first == 1)
                rule.set(QStringLiteral("DataOp"), 1u, Quarn::XmlList::eSetCreate);
            policies.set(QString::fromLatin1(name), rule, Quarn::XmlList::eSetCreate);
        }
        made.set(QStringLiteral("Policies"), policies, Quarn::XmlList::eSetCreate);
        Quarn::XmlList mirror = HubNode::emptyList();
        mirror.set(QStringLiteral("StoreName"), STORE_NAME, Quarn::XmlList::eSetCreate);
        mirror.set(QStringLiteral("Source"), source, Quarn::XmlList::eSetCreate);
        mirror.set(QStringLiteral("Target"), target, Quarn::XmlList::eSetCreate);
        mirror.set(QStringLiteral("AppendSourceMachine"), false, Quarn::XmlList::eSetCreate);
        mirror.set(QStringLiteral("SyncKeepDestFiles"), keepDestFiles, Quarn::XmlList::eSetCreate);
        mirror.set(QStringLiteral("SyncToLatest"), false, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Mirror"), mirror, Quarn::XmlList::eSetCreate);
        Quarn::XmlList replays = HubNode::emptyList();
        replays.set(QStringLiteral("ReplayStream"), made, Quarn::XmlList::eSetCreate);
        return DistributorTestNode::writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), emptyFile()) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/replayrules.cfg"), replays.toBinary());
    }

    DistributorTestNode moA;
    DistributorTestNode moB;
    std::unique_ptr<CaptureDaemon> mpoDaemonA;
    std::unique_ptr<CaptureDaemon> mpoDaemonB;
    bool mbBServices = false;
    int miBStarts = 0;
};

#endif
