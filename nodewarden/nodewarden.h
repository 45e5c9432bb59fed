#ifndef NODEWARDEN_NODEWARDEN_H
#define NODEWARDEN_NODEWARDEN_H

#include "nodewarden/nodelist.h"
#include "nodewarden/profile.h"
#include "nodewarden/repositorymgr.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QHostAddress>
#include <QList>

#include <functional>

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
class NodeWarden : public Quarn::ChildManager {
public:
    using InterfaceSource = std::function<QList<QHostAddress>()>;

    static QString const NAME;
    static QString const TITLE;
    static unsigned const ATTACH_FLAGS = 0x47;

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

private:
    using Handler = Quarn::MsgResult (NodeWarden::*)(Quarn::Msg const&);

    Quarn::MsgHandlerPointer handler(Handler member);
    void registerMasterHandlers();
    void registerNodeHandlers();
    // Puts the master's addresses into the node list; false when none were found.
    bool addMasterToList();
    void serve();
    void finish(bool started);
    bool fromThisMachine(Quarn::Msg const& message) const;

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
};

#endif
