#ifndef REPLICATION_DISTRIBUTOR_TESTS_DISTRIBUTORTWONODES_H
#define REPLICATION_DISTRIBUTOR_TESTS_DISTRIBUTORTWONODES_H

// Two protected nodes whose hubs the multiplexer links, each with the real
// node manager, the stand-in node statistics and the distributor program:
// node A, the master, captures a tree through the capture daemon mounted
// over it and replicates the "Documents" policy to node B, whose
// distributor takes A's entries through its net collector and stores them
// in B's stand-in repository. Both run rule set RULE_SET.
//
// The test process is A's test console (its environment points at A's
// home); B's files are written by path, and B's distributor is watched
// through its traces and what B's stand-ins record.

#include "replication/distributor/tests/distributortestnode.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include <QFileInfo>

#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

class DistributorTwoNodes {
public:
    static inline QString const ALPHA = QStringLiteral("hosta@0001");
    static inline QString const BETA = QStringLiteral("hostb@0002");
    static constexpr unsigned RULE_SET = 5;
    static constexpr int WAIT_MS = 120000;
    static inline QByteArray const SUITE_KEY = QByteArray(64, 'a');

    // Journaled capture of creates, writes and closes anywhere on the
    // protected volumes, as rules 1 to 3 of "Documents".
    static std::string captureRules()
    {
        std::string text = "$" + std::to_string(RULE_SET) + "\n";
        int id = 1;
        for (char const* operation : {"create", "write", "close"})
            text += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                    "\nmode=journaled\n";
        return text;
    }

    DistributorTwoNodes() : moA(ALPHA, SUITE_KEY), moB(BETA, SUITE_KEY) {}
    ~DistributorTwoNodes() { stop(); }

    DistributorTestNode& a() { return moA; }
    DistributorTestNode& b() { return moB; }
    CaptureDaemon* daemon() { return mpoDaemon.get(); }
    // The tree A protects.
    QString tree() const { return mpoDaemon ? QString::fromStdString(mpoDaemon->tree()) : QString(); }

    // Writes both nodes' configuration and rule sets (A's stream to B under
    // the bandwidth schedule named, none when empty); the test process then
    // points at A.
    bool prepare(QString const& schedule = QString())
    {
        if (!moA.prepare())
            return false;
        moB.node().reservePorts();
        QDir().mkpath(moB.home() + QStringLiteral("/db/config"));

        // A is the master and admits B; B knows A as its master.
        Quarn::XmlList stanza = HubNode::emptyList();
        stanza.set(QStringLiteral("Master"), ALPHA, Quarn::XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, Quarn::XmlList::eSetModify);
        moA.node().profile().set(QStringLiteral("Quarn"), stanza, Quarn::XmlList::eSetModify);
        Quarn::XmlList nodeStanza = stanza.clone();
        nodeStanza.set(QStringLiteral("MasterNetDetails"), details(moA.node().address()), Quarn::XmlList::eSetModify);
        moB.node().profile().set(QStringLiteral("Quarn"), nodeStanza, Quarn::XmlList::eSetModify);

        // DISTRIBUTOR_TEST_VERBOSE: every process of both nodes traces in detail.
        if (qEnvironmentVariableIsSet("DISTRIBUTOR_TEST_VERBOSE")) {
            for (DistributorTestNode* node : {&moA, &moB})
                node->node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"),
                                           Quarn::XmlList::eSetModify);
        }

        // A's own entry holds the network's state: RULE_SET distributed and
        // active on every node.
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

        return writeSenderRuleSet(rulesDirectory(moA), schedule) && writeReceiverRuleSet(rulesDirectory(moB)) &&
               writeMasterCopies();
    }

    // B's hub with its services, B's stand-in repository and B's distributor,
    // up to the point where its threads run.
    bool startB()
    {
        if (!mbBServices) {
            moB.node().addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
            moB.node().addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_HELPER), 2);
            mbBServices = true;
        }
        if (!moB.node().startHub(QStringLiteral(QUARN_HUB_PROGRAM)) || !moB.node().waitForLinkListener(WAIT_MS))
            return false;
        if (!moB.startRepository() || !moB.startDistributor())
            return false;
        miBStarts += 1;
        return moB.waitForTrace(QStringLiteral("All threads initialized successfully"), miBStarts, WAIT_MS);
    }

    // Stops B's hub, and with it B's distributor.
    bool stopB()
    {
        bool const clean = moB.node().stop();
        moB.waitForDistributorExit(WAIT_MS);
        return clean;
    }

    // A's hub, the capture daemon over A's tree (A's home is the daemon's
    // home, so the distributor finds its ports and journals) and A's
    // distributor, ready.
    bool startA(std::string& failure, bool withCapture = true)
    {
        if (!moA.start()) {
            failure = "node A did not start";
            return false;
        }
        if (!moA.node().waitForLinkListener(WAIT_MS)) {
            failure = "node A's network did not start";
            return false;
        }
        if (withCapture && !startCapture(failure))
            return false;
        if (!moA.startDistributor() || !moA.waitDistributorReady(WAIT_MS)) {
            failure = "A's distributor did not get ready";
            return false;
        }
        return true;
    }

    bool startCapture(std::string& failure)
    {
        std::string const root = QFileInfo(moA.home()).path().toStdString();
        ::chmod(root.c_str(), 0755);
        mpoDaemon = std::make_unique<CaptureDaemon>(root);
        std::ofstream(mpoDaemon->home() + "/filter/rules") << captureRules();
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        return mpoDaemon->start(failure);
    }

    void stop()
    {
        if (moB.node().hubRunning())
            stopB();
        if (mpoDaemon && mpoDaemon->running())
            mpoDaemon->stop(SIGTERM);
        moA.stop();
        mpoDaemon.reset();
    }

    // Writes a file in A's protected tree.
    bool writeInTree(QString const& name, QByteArray const& bytes = QByteArray("some data")) const
    {
        return DistributorTestNode::writeFile(tree() + QLatin1Char('/') + name, bytes);
    }

    // The lines "<source> <policy> <sequence>" B's repository applied.
    QStringList appliedAtB() const
    {
        return DistributorTestNode::readLines(moB.home() + QStringLiteral("/Repository.applied"));
    }

    // The lines "<source> <sequence> <owner>|<user>" of the WIN CREATE
    // records B's repository received.
    QStringList namesAtB() const
    {
        return DistributorTestNode::readLines(moB.home() + QStringLiteral("/Repository.names"));
    }

    static QString rulesDirectory(DistributorTestNode& node, unsigned ruleSet = RULE_SET)
    {
        return node.home() + QStringLiteral("/db/rules/") + QString::number(ruleSet);
    }

    // A: Documents to B over a replication stream under the bandwidth
    // schedule named (none when empty); the capture rules.
    static bool writeSenderRuleSet(QString const& directory, QString const& schedule = QString())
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
        Quarn::XmlList policies = HubNode::emptyList();
        policies.set(QStringLiteral("Policy"), QStringLiteral("Documents"), Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("Policies"), policies, Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("ScheduleFile"), schedule, Quarn::XmlList::eSetCreate);
        stream.set(QStringLiteral("BatchMode"), false, Quarn::XmlList::eSetCreate);
        Quarn::XmlList streams = HubNode::emptyList();
        streams.set(QStringLiteral("ReplicationStream"), stream, Quarn::XmlList::eSetCreate);
        return DistributorTestNode::writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), streams.toBinary()) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/replayrules.cfg"), emptyFile()) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/filterrules.cfg"),
                                              QByteArray::fromStdString(captureRules()));
    }

private:
    // The master's copies of each node's files of the set, in its active and
    // latest folders, as a completed distribution leaves them: a node that
    // reports another set is sent these and told to run RULE_SET (with none
    // for a node, the master would tell it to run no rules at all).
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

    // B: A's Documents, routed through B, into B's repository.
    static bool writeReceiverRuleSet(QString const& directory)
    {
        if (!writeCommon(directory))
            return false;
        Quarn::XmlList made = HubNode::emptyList();
        made.set(QStringLiteral("ReplayId"), 42u, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("NodeId"), 2u, Quarn::XmlList::eSetCreate);
        Quarn::XmlList source = HubNode::emptyList();
        source.set(QStringLiteral("Name"), ALPHA, Quarn::XmlList::eSetCreate);
        source.set(QStringLiteral("OsType"), 3u, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("SourceMachine"), source, Quarn::XmlList::eSetCreate);
        Quarn::XmlList route = HubNode::emptyList();
        route.set(QStringLiteral("Name"), BETA, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Route"), route, Quarn::XmlList::eSetCreate);
        Quarn::XmlList rule = HubNode::emptyList();
        rule.set(QStringLiteral("FirstRule"), 1u, Quarn::XmlList::eSetCreate);
        rule.set(QStringLiteral("DataOp"), 1u, Quarn::XmlList::eSetCreate);
        Quarn::XmlList policies = HubNode::emptyList();
        policies.set(QStringLiteral("Documents"), rule, Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Policies"), policies, Quarn::XmlList::eSetCreate);
        Quarn::XmlList store = HubNode::emptyList();
        store.set(QStringLiteral("StoreName"), QStringLiteral("Test store"), Quarn::XmlList::eSetCreate);
        store.set(QStringLiteral("Target"), QStringLiteral("/store/42"), Quarn::XmlList::eSetCreate);
        made.set(QStringLiteral("Repository"), store, Quarn::XmlList::eSetCreate);
        Quarn::XmlList replays = HubNode::emptyList();
        replays.set(QStringLiteral("ReplayStream"), made, Quarn::XmlList::eSetCreate);
        return DistributorTestNode::writeFile(directory + QStringLiteral("/dispatcherrules.cfg"), emptyFile()) &&
               DistributorTestNode::writeFile(directory + QStringLiteral("/replayrules.cfg"), replays.toBinary());
    }

    DistributorTestNode moA;
    DistributorTestNode moB;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    bool mbBServices = false;
    int miBStarts = 0;
};

#endif
