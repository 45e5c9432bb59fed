#ifndef NODEWARDEN_MACHINESTATE_H
#define NODEWARDEN_MACHINESTATE_H

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

class NodeList;

// One machine as this node knows it: its name and addresses (or, for an
// agentless node, its description), whether the master authorized it, the
// state of its hub link as the multiplexer last reported it, what its profile
// allows it to be, which rules it runs and which the master holds for it, its
// version, and the messages waiting for the hub's next word about it.
//
// An entry is valid once its name and its addresses or agentless details are
// known; the operations that change an entry do nothing on an invalid one.
// The node list owns the entries and does all locking: every operation runs
// under the node list's lock.
class MachineState {
public:
    enum KindE { eKindNode = 0, eKindTemporary = 1, eKindAgentless = 2 };

    // A message held until the hub answers about this machine.
    struct PendingMessage {
        QString msAwaited;
        Quarn::Msg moMessage;
        bool mbOnlyOnSuccess;
        unsigned muiQueuedAt;
    };

    static QString const UNKNOWN;
    static QString const CONNECTED;
    static QString const AUTHORIZED;
    static QString const UNAUTHORIZED;

    MachineState();
    // From a "Machine" entry of the node list's file.
    MachineState(Quarn::XmlList const& entry, bool refresh, NodeList* owner);
    // From a name and its net details (kinds 0 and 1) or agentless details.
    MachineState(Quarn::MachineName const& name, Quarn::XmlList const& details, int kind, unsigned reqdByRules,
                 bool refresh, NodeList* owner);

    bool isValid() const { return mbValid; }
    int kind() const { return miKind; }
    bool isLocal() const { return mbIsLocal; }
    Quarn::MachineName const& name() const { return moName; }
    QString const& hubState() const { return msHubState; }
    bool filterAvailable() const { return mbFilterAvailable; }
    Quarn::XmlList const& netDetails() const { return moNetDetails; }
    Quarn::XmlList const& agentlessDetails() const { return moAgentlessDetails; }
    bool authorized() const { return mbAuthorized; }
    bool hasRules() const { return mbHasRules; }
    bool filterRules() const { return mbFilterRules; }
    bool batchRules() const { return mbBatchRules; }
    bool mirrorRules() const { return mbMirrorRules; }
    bool repositoryRules() const { return mbRepositoryRules; }
    bool backupRules() const { return mbBackupRules; }
    bool forwardRules() const { return mbForwardRules; }
    bool canFilter() const { return mbCanFilter; }
    bool canMirror() const { return mbCanMirror; }
    bool canRepository() const { return mbCanRepository; }
    bool canBackup() const { return mbCanBackup; }
    bool canDisasterRecovery() const { return mbCanDisasterRecovery; }
    unsigned activeRules() const { return muiActiveRules; }
    unsigned latestRules() const { return muiLatestRules; }
    unsigned networkRules() const { return muiNetworkRules; }
    unsigned networkLatest() const { return muiNetworkLatest; }
    unsigned reqdByRules() const { return muiReqdByRules; }
    QString const& version() const { return msVersion; }
    QList<PendingMessage> const& pendingMessages() const { return mtPending; }

    void setAuthorized(bool authorized, bool refresh);
    void setCapabilities();
    void checkRules();
    void setFilterAvailable(bool available) { mbFilterAvailable = available; }
    // Only a non-zero id, and never on the local entry.
    void setReqdByRules(unsigned id);
    void setNetDetails(Quarn::XmlList const& details);
    void setAgentlessDetails(Quarn::XmlList const& details);
    void setHubState(QString const& state) { msHubState = state; }
    void setActiveRules(unsigned id) { muiActiveRules = id; }
    void setLatestRules(unsigned id) { muiLatestRules = id; }

    // The link carries traffic ("Authorized" or "Connected").
    bool isReachable() const;
    // The machine's hub answers ("Authorized", "Unauthorized" or "Connected").
    bool isVisible() const;

    void addPendingMessage(QString const& awaited, Quarn::Msg const& message, bool onlyOnSuccess);
    // Sends (or, after a failure, drops) every message waiting for `name`.
    void checkMsgsOnHubResponse(QString const& name, bool success);

    // Whether a rules file holds rules: filter and batch rules files need a
    // line beginning "operation="; other files a stream of that name with
    // policies and machines.
    static bool rulesFileHasRules(QString const& path, QString const& stream);

private:
    void clearRules();

    bool mbValid;
    int miKind;
    bool mbIsLocal;
    Quarn::MachineName moName;
    QString msHubState;
    bool mbFilterAvailable;
    Quarn::XmlList moNetDetails;
    Quarn::XmlList moAgentlessDetails;
    bool mbAuthorized;
    bool mbHasRules;
    bool mbFilterRules;
    bool mbBatchRules;
    bool mbMirrorRules;
    bool mbRepositoryRules;
    bool mbBackupRules;
    bool mbForwardRules;
    bool mbCanFilter;
    bool mbCanMirror;
    bool mbCanRepository;
    bool mbCanBackup;
    bool mbCanDisasterRecovery;
    unsigned muiActiveRules;
    unsigned muiLatestRules;
    unsigned muiNetworkRules;
    unsigned muiNetworkLatest;
    unsigned muiReqdByRules;
    QString msVersion;
    QList<PendingMessage> mtPending;
    NodeList* mpoOwner;
};

#endif
