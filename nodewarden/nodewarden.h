#ifndef NODEWARDEN_NODEWARDEN_H
#define NODEWARDEN_NODEWARDEN_H

#include "nodewarden/nodelist.h"
#include "nodewarden/postproof.h"
#include "nodewarden/profile.h"
#include "nodewarden/repositorymgr.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/loglimiter.h"
#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QHostAddress>
#include <QList>

#include <boost/shared_ptr.hpp>

#include <functional>
#include <optional>

class NodeAddresser;

// The node manager of one node, the context "NodeWarden" of its hub: it owns
// the node's profile and node list, keeps its own node's details current,
// tells the hub's multiplexer which machines to link to, answers the other
// processes' questions about the network and, on the master, runs the rules
// thread and a one-second heartbeat. It serves messages on the process's main
// thread until the hub tells it to stop; every handler runs there, one at a
// time.
//
// isMaster, masterName and authorized copy the profile's values and are
// refreshed by setupNodeDetails. The handler groups follow three conditions:
// master handlers from start-up to the end of the loop on the master,
// every-node handlers from start-up, authorized-node handlers whenever this
// node is authorized.
//
// Master and admission changes keep the node list and the profile (this
// node's, or the master's copy of a node's) in agreement: a change that the
// profile cannot take is taken back from the node list. Install and probe
// posts are believed only with a valid proof (PostProof); requests that
// change membership only from this machine.
class NodeWarden : public Quarn::ChildManager {
public:
    using InterfaceSource = std::function<QList<QHostAddress>()>;

    static QString const NAME;
    static QString const TITLE;
    static unsigned const ATTACH_FLAGS = 0x47;
    static constexpr unsigned long long REFUSAL_WINDOW_MS = 60000;

    NodeWarden();
    ~NodeWarden() override;

    // Start-up, message loop and shut-down. False when the start-up failed
    // (the master's rules thread did not start): nothing was served then.
    bool run();

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    void enableAuthorizedHandlers(bool enable);
    // Tells the local distributor to run no rules, so that it stops moving data.
    void stopDataMovers();
    void sendRestartRequest(unsigned rulesSetId);

    void setupOsDetails();
    void setupNodeDetails();
    void localAddressCheck(bool remove);

    Quarn::MsgResult handleContactUpdatePost(Quarn::Msg const& message);
    Quarn::MsgResult handleDistribFilterStatePost(Quarn::Msg const& message);
    Quarn::MsgResult handleFilterStatePost(Quarn::Msg const& message);
    Quarn::MsgResult handleHeartbeat(Quarn::Msg const& message);

    // Rules sets: distribution requests, reception and activation.
    Quarn::MsgResult handleDistributeRulesRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleLatestDistributionRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleGetRulesIdRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleDistribNewRulesReply(Quarn::Msg const& message);
    Quarn::MsgResult handleRulesUpdate(Quarn::Msg const& message);
    Quarn::MsgResult handleRulesFileReceived(Quarn::Msg const& message);
    Quarn::MsgResult handleActivateRulesRequest(Quarn::Msg const& message);
    // The ids of the rules sets kept under the rules base that are older than
    // active, newest first by name.
    static QList<unsigned> previousRulesIds(unsigned active);
    // The last good filter rules this node keeps: a copy of the filter rules
    // of the last set put in force, which the distributor gives the capture
    // daemon when the set in force cannot give it its own. keepFilterRules
    // takes those of a set that has them.
    static QString lastGoodFilterRules();
    static void keepFilterRules(unsigned id);

    // Master choice.
    Quarn::MsgResult handleMasterRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleSetMasterRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleConfigSetRequest(Quarn::Msg const& message);

    // Admission (master).
    Quarn::MsgResult handleAuthorizeRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleNodeRemoveRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleCloudAuthReply(Quarn::Msg const& message);
    Quarn::MsgResult handleVerifyNodeReply(Quarn::Msg const& message);
    bool isAuthorizationPending(QString const& name) const;
    // Answers the first waiting authorization that the message (an install
    // post answering an admission probe, a cloud or verification answer)
    // completes; false when it names none.
    bool checkWaitingAuthorizationRequests(Quarn::Msg const& message);
    // Answers and drops the waiting authorizations that expired by `now`
    // (seconds since 1970).
    void expireAuthorizations(unsigned now);
    QList<Quarn::XmlList> const& pendingAuthorizations() const { return mtPendingAuthorizations; }

    // Agentless nodes: the master's list, a proxy's verifier.
    Quarn::MsgResult handleAddAgentlessNodeRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleVerifyNodeRequest(Quarn::Msg const& message);

    // Temporary connections between two nodes, asked of the master, and the
    // temporary contacts the master asks of each node.
    struct PendingTempConnection {
        Quarn::Msg moRequest;
        unsigned muiExpiry;
    };
    Quarn::MsgResult handleEnableTempConnection(Quarn::Msg const& message);
    Quarn::MsgResult handleTempContactRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleTempContactReply(Quarn::Msg const& message);
    // Fails and drops the temporary-connection requests that expired by
    // `now` (seconds since 1970).
    void expireTempConnections(unsigned now);
    QList<PendingTempConnection> const& pendingTempConnections() const { return mtPendingTempConnections; }

    // Install, probe and discovery.
    Quarn::MsgResult handleDiscoverNodePost(Quarn::Msg const& message);
    Quarn::MsgResult handleAddressForProbePost(Quarn::Msg const& message);
    Quarn::MsgResult handleProbePost(Quarn::Msg const& message);
    Quarn::MsgResult handleInstallPost(Quarn::Msg const& message);
    bool sendInstallPost(Quarn::MachineName const& destination, Quarn::XmlList const& destinationDetails,
                         bool authReply);
    // Signs and sends a probe to the node at `details`; `destination` is the
    // node's name as far as it is known.
    bool sendProbe(QString const& destination, Quarn::XmlList const& details, Quarn::XmlList const& extra);

    // The proof checker of the posts this node manager receives.
    PostProof& proofChecker() { return moProofs; }

    Profile& profile() { return moProfile; }
    NodeList& nodeList() { return moNodeList; }
    bool isMaster() const { return mbIsMaster; }
    Quarn::MachineName const& masterName() const { return moMasterName; }
    bool authorized() const { return mbAuthorized; }
    Quarn::ChildManager::ChildPointer rulesManager() const { return mpoRulesManager; }

    // Where the address check takes the machine's interface addresses from
    // (all of them, by default), and how often it runs.
    void setInterfaceSource(InterfaceSource const& source) { moInterfaces = source; }
    void setAddressCheckSeconds(int seconds) { miAddressCheckSeconds = seconds; }

    static Quarn::MsgAddress distributorAddress();
    // A machine name that can name a file of its own: not empty, not "." or
    // "..", no "/" and no NUL.
    static bool isPlainName(QString const& name);

private:
    using Handler = Quarn::MsgResult (NodeWarden::*)(Quarn::Msg const&);

    Quarn::MsgHandlerPointer handler(Handler member);
    // The system log and trace of a refused install or probe post.
    bool acceptPost(Quarn::Msg const& message, QString const& sender, QStringList const& destinations);
    void logRefusalCount(QString const& peer, QString const& reason, unsigned count);
    Quarn::MsgResult handleRefusalCount(Quarn::Msg const& message);
    static unsigned long long refusalWindowMs();
    bool fromLocalMultiplexer(Quarn::Msg const& message) const;
    // Drops this node's admission after its master changed.
    void dropAuthorization();
    void replyAuthorize(Quarn::Msg const& request, QString const& name, bool state, bool result,
                        QString const& text);
    bool storeMasterCopy(QString const& name, Quarn::XmlList const& profile);
    void startDiscovery(Quarn::MachineName const& machine, Quarn::XmlList const& details);
    void registerMasterHandlers();
    void registerNodeHandlers();
    void registerRulesHandlers();
    void enableRulesHandlers(bool enable);
    // Puts the master's addresses into the node list; false when none were found.
    bool addMasterToList();
    void serve();
    void finish(bool started);
    bool fromThisMachine(Quarn::Msg const& message) const;
    // Whether the message comes from this node's master machine.
    bool fromMasterMachine(Quarn::Msg const& message) const;
    void sendTempContactRequest(Quarn::Msg const& request, QString const& to, QString const& other, bool add);
    void replyTempConnection(Quarn::Msg const& request, bool result);

    Profile moProfile;
    bool mbAdvertiseAddresses;
    bool mbIsMaster;
    Quarn::MachineName moMasterName;
    bool mbAuthorized;
    bool mbAddressesChanged;
    NodeList moNodeList;
    Quarn::ChildManager::ChildPointer mpoRulesManager;
    Quarn::MsgHandlerPointer mpoContactUpdateHandler;
    RepositoryMgr moRepositoryManager;

    Quarn::MachineName moLocalName;
    // The master's addresses could not be found at the last try.
    bool mbMasterAddressPending;
    bool mbAuthorizedHandlersOn;
    Quarn::ManageMsgHandlers moMasterHandlers;
    Quarn::ManageMsgHandlers moNodeHandlers;
    InterfaceSource moInterfaces;
    int miAddressCheckSeconds;
    QList<Quarn::XmlList> mtPendingAuthorizations;
    PostProof moProofs;
    // Refusals of posts written, by sender address and reason; the timer
    // that writes the counts of those held back is set.
    Quarn::LogLimiter moRefusals{1, refusalWindowMs()};
    bool mbRefusalCountDue = false;
    // Discovery look-ups still running, by thread name.
    QHash<QString, boost::shared_ptr<NodeAddresser>> mtDiscoveries;
    // The rules receiver of the set being received (none yet), the source of
    // the last activation request, and the handlers only an admitted node runs.
    Quarn::ChildManager::ChildPointer mpoRulesReceiver;
    Quarn::MsgAddress moActivationRequester;
    // The rules set (never 0) an activation asked the distributor to take that
    // it has not answered yet: a distributor that was down or still starting
    // then gets it again when it asks for its rules at start.
    std::optional<unsigned> moPendingActivation;
    Quarn::ManageMsgHandlers moRulesHandlers;
    Quarn::ManageMsgHandlers moRulesAuthorizedHandlers;
    QList<PendingTempConnection> mtPendingTempConnections;
};

#endif
