#ifndef NODEWARDEN_NODELIST_H
#define NODEWARDEN_NODELIST_H

#include "nodewarden/machinestate.h"

#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

class Profile;

// The machines this node knows, one MachineState per machine, persisted in
// "nodewarden.cfg" (temporary contacts and the unnamed-master placeholder
// stay in memory only). On the master it holds every node of the network; on
// a regular node the node itself, its master, the contacts its rules make it
// talk to and temporary contacts.
//
// The list keeps the hub's multiplexer in step with itself (every remote,
// non-agentless machine is in the multiplexer's table with its addresses and
// whether traffic is allowed), follows the link state of those machines, holds
// messages until a machine's link is up, and tells registered local processes
// of changes of the master's state, of node information and of rules sets.
//
// moMutex guards every field; it is not recursive, so operations that call
// each other use the "Locked" variants, which expect it held. Messages are
// sent while it is held; sending never waits. The handlers run on the thread
// that called start (the node manager's main thread); the rules threads use
// the other operations.
class NodeList {
public:
    enum AdvertiseModeE { eAdvertiseAdd = 0, eAdvertiseUpdate = 1, eAdvertiseInvalid = 2, eAdvertiseRemoveAndAdd = 3 };

    static QString const FILE_NAME;

    explicit NodeList(Profile& profile);
    ~NodeList();
    NodeList(NodeList const&) = delete;
    NodeList& operator=(NodeList const&) = delete;

    // Registers the list's handlers on the calling thread and advertises the
    // known machines to the multiplexer.
    void start();
    // Takes the handlers back (the destructor does too).
    void stop();

    bool addMachine(Quarn::MachineName const& name, Quarn::XmlList const& netDetails, unsigned reqdByRules,
                    bool temporary, Quarn::Msg const& pending);
    bool addAgentlessNode(Quarn::MachineName const& name, Quarn::XmlList const& agentlessDetails);
    bool updateNetDetails(Quarn::MachineName const& name, Quarn::XmlList const& netDetails, unsigned reqdByRules);
    bool updateAgentlessDetails(Quarn::MachineName const& name, Quarn::XmlList const& agentlessDetails);
    bool validateNetDetails(Quarn::MachineName const& name, Quarn::XmlList const& netDetails);
    Quarn::XmlList netDetails(Quarn::MachineName const& name);
    Quarn::XmlList agentlessDetails(Quarn::MachineName const& name);
    bool deleteMachine(Quarn::MachineName const& name);
    void removeRemoteMachines();
    void removeRulesDirectories();
    bool removeActiveRulesDir(Quarn::MachineName const& name);
    bool removeLatestRulesDir(Quarn::MachineName const& name);
    bool setAuthorized(Quarn::MachineName const& name, bool authorized);
    bool setMaster(Quarn::MachineName const& name);
    Quarn::MachineName findMachine(QString const& text);
    bool contains(Quarn::MachineName const& name);
    bool isAgentless(Quarn::MachineName const& name);
    bool isTemporary(Quarn::MachineName const& name);
    bool isAuthorized(Quarn::MachineName const& name);
    bool isVisible(Quarn::MachineName const& name);
    bool isAuthorizedAndVisible(Quarn::MachineName const& name);
    QString hubState(Quarn::MachineName const& name);
    bool machineState(Quarn::MachineName const& name, bool& authorized, bool& hasRules, bool& upToDate,
                      bool& latestPending);
    void setFilterState(Quarn::MachineName const& name, bool available);
    bool filterState(Quarn::MachineName const& name);
    void refreshCapabilities(Quarn::MachineName const& name);
    unsigned activeRulesRef(Quarn::MachineName const& name);
    unsigned latestRulesRef(Quarn::MachineName const& name);

    // Rules-set references and the contacts a rules set brings.
    void setActiveRulesRef(Quarn::MachineName const& name, unsigned id);
    void setLatestRulesRef(Quarn::MachineName const& name, unsigned id);
    void setReqdByRulesRef(Quarn::MachineName const& name, unsigned id);
    unsigned reqdByRulesRef(Quarn::MachineName const& name);
    void setNetworkRulesRef(unsigned id);
    void setNetworkLatestRef(unsigned id);
    void loadContacts(unsigned rulesId);
    void deleteOldContacts(unsigned rulesId);

    // Keeping the multiplexer in step.
    static bool sameNetDetails(Quarn::XmlList const& first, Quarn::XmlList const& second);
    Quarn::XmlList sortRemoteAddresses(Quarn::XmlList const& remote);
    void advertiseNodes(int mode);
    void actOnHubReply(Quarn::MachineName const& name, QString const& replyName, bool success);
    bool sendMsgWhenNodeConnected(Quarn::MachineName const& name, Quarn::Msg const& message);
    void disseminateAddressChange(Quarn::MachineName const& name, Quarn::XmlList const& details);
    Quarn::XmlList contactChanges(Quarn::MachineName const& node);
    void sendContactChanges(Quarn::MachineName const& node);

    // Node information.
    Quarn::XmlList getNodeInfo(Quarn::XmlList const& filter, QString const& name);
    static void readMachinesFilter(Quarn::XmlList const& filter, QStringList& include, QStringList& exclude);

    // What the list says of this node and its master.
    Profile& profile() { return mrProfile; }
    Quarn::MachineName const& localName() const { return moLocalName; }
    bool isMaster() const { return mbIsMaster; }
    Quarn::MachineName masterName();
    QString masterState();
    bool localAuthorized();
    unsigned networkRules();
    unsigned networkLatest();
    bool hubAdvertised();
    // The number of registrations in each watcher list: master state, node
    // information, rules id, network rules id.
    QList<int> watcherCounts();
    // A copy of an entry (an invalid one for a name not in the list).
    MachineState entry(Quarn::MachineName const& name);

    // For MachineState, which runs under the lock.
    bool containsLocked(Quarn::MachineName const& name) const;

private:
    using Machines = QHash<QString, MachineState>;

    bool loadNodeList();
    bool saveNodeList();
    void removeMachine(Quarn::MachineName const& name, bool agentless);
    void removeRemoteMachinesLocked();
    void deleteTempContacts();
    bool isAuthorizedLocked(Quarn::MachineName const& name) const;
    QString hubStateLocked(Quarn::MachineName const& name) const;
    Quarn::XmlList netDetailsLocked(Quarn::MachineName const& name) const;
    bool addMachineLocked(Quarn::MachineName const& name, Quarn::XmlList const& netDetails, unsigned reqdByRules,
                          bool temporary, Quarn::Msg const& pending, std::unique_lock<std::mutex>& lock);
    bool upToDate(MachineState const& state) const;
    Quarn::XmlList nodeInfoItem(MachineState const& state) const;
    Quarn::XmlList getNodeInfoLocked(Quarn::XmlList const& filter, QString const& name) const;
    Quarn::XmlList sortRemoteAddressesLocked(Quarn::XmlList const& remote) const;
    // A copy of the details with "ConnectAllowed" set.
    static Quarn::XmlList withConnectAllowed(Quarn::XmlList const& details, bool allowed);
    bool isLocalSource(Quarn::Msg const& message) const;
    bool isFromLocalHub(Quarn::Msg const& message, char const* what) const;
    void sendToMultiplexer(QString const& name, Quarn::MachineName const& machine, Quarn::XmlList const& details);
    void addHandler(char const* name, Quarn::MsgResult (NodeList::*handler)(Quarn::Msg const&));

    // Hub replies and link states.
    Quarn::MsgResult handleAddNodeReply(Quarn::Msg const& message);
    Quarn::MsgResult handleUpdateNodeReply(Quarn::Msg const& message);
    Quarn::MsgResult handleRemoveNodeReply(Quarn::Msg const& message);
    Quarn::MsgResult handleMachineStatePost(Quarn::Msg const& message);

    // Registrations and notices.
    enum WatchE { eWatchMasterState = 0, eWatchNodeInfo = 1, eWatchRulesId = 2, eWatchNetworkRulesId = 3 };
    void registerWatcher(Quarn::Msg const& message, WatchE kind);
    void unregisterWatcher(Quarn::Msg const& message, WatchE kind);
    QList<Quarn::Msg>& watchers(WatchE kind);
    Quarn::MsgResult handleProcessExitedPost(Quarn::Msg const& message);
    Quarn::MsgResult handleRegisterMasterState(Quarn::Msg const& message);
    Quarn::MsgResult handleUnregisterMasterState(Quarn::Msg const& message);
    Quarn::MsgResult handleRegisterRulesId(Quarn::Msg const& message);
    Quarn::MsgResult handleUnregisterRulesId(Quarn::Msg const& message);
    Quarn::MsgResult handleRegisterNodeInfo(Quarn::Msg const& message);
    Quarn::MsgResult handleUnregisterNodeInfo(Quarn::Msg const& message);
    Quarn::MsgResult handleRegisterNetworkRulesId(Quarn::Msg const& message);
    Quarn::MsgResult handleUnregisterNetworkRulesId(Quarn::Msg const& message);
    Quarn::MsgResult handleNodeInfoRequest(Quarn::Msg const& message);
    Quarn::XmlList masterStateBody(bool blankUnnamed) const;
    void notifyMasterState();
    void notifyNodeInfo(QString const& name);
    void notifyRulesId(unsigned id);
    void notifyNetworkRulesId(unsigned id);

    mutable std::mutex moMutex;
    Profile& mrProfile;
    Quarn::MachineName const moLocalName;
    bool const mbIsMaster;
    Quarn::MachineName moMasterName;
    QString msMasterState;
    bool mbLocalAuthorized;
    unsigned muiNetworkRules;
    unsigned muiNetworkLatest;
    Machines mtMachines;
    QList<Quarn::Msg> mtNodeInfoWatchers;
    QList<Quarn::Msg> mtMasterStateWatchers;
    QList<Quarn::Msg> mtRulesIdWatchers;
    QList<Quarn::Msg> mtNetworkRulesIdWatchers;
    QString const msActiveRulesDir;
    QString const msLatestRulesDir;
    bool mbHubAdvertised;
    Quarn::ManageMsgHandlers moHandlers;
};

#endif
