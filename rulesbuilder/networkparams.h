#ifndef RULESBUILDER_NETWORKPARAMS_H
#define RULESBUILDER_NETWORKPARAMS_H

#include "baselibrary/machinename.h"

#include <QDomElement>
#include <QList>
#include <QString>

class Compiler;
class Policy;

// The settings of one mover hop of the data flow: the policies it forwards
// (indexes into the compiler's policy list, in the order of the mover's check
// boxes), whether the data are compressed on the network and the schedule the
// transfer follows. The data-flow graph shares one object between the element
// the hop leaves and the route of the element it reaches, and trims the
// forwarding list once it knows what is used downstream.
//
// A schedule is only ever a regular file below the saved-work folder reached
// without a link: the rules generation copies it into rules sent to nodes.
// Invariant: hasSchedule() implies such a file existed when the hop was read.
class NetworkParams {
public:
    NetworkParams(QDomElement const& node, int index, QDomElement const& uiValues, int id,
                  Quarn::MachineName const& source, Quarn::MachineName const& destination, QList<Policy*>& policies,
                  Compiler* compiler);
    // The same hop in another direction: id and destination from the
    // arguments, everything else from other.
    NetworkParams(int id, Quarn::MachineName const& destination, NetworkParams const& other);

    // Keeps only the forwarded policies listed in keep, in their order.
    void removeUnavailablePolicies(QList<int> const& keep, QString const& item, int source, int target);
    bool forwardsPolicy(int policyIndex) const { return mtForwardPolicies.contains(policyIndex); }

    int id() const { return miId; }
    int index() const { return miIndex; }
    Quarn::MachineName const& destination() const { return moDestination; }
    QList<int> const& forwardPolicies() const { return mtForwardPolicies; }
    bool netCompression() const { return mbNetCompression; }
    bool hasSchedule() const { return mbHasSchedule; }
    QString const& scheduleFile() const { return msScheduleFile; }
    QList<Policy*>& policies() const { return mtPolicies; }
    Compiler* compiler() const { return mpoCompiler; }

private:
    void readPolicies(QDomElement const& route, Quarn::MachineName const& source);

    int miId;
    int miIndex;
    Quarn::MachineName moDestination;
    QList<int> mtForwardPolicies;
    bool mbNetCompression;
    bool mbHasSchedule;
    QString msScheduleFile;
    QList<Policy*>& mtPolicies;
    Compiler* mpoCompiler;
};

// True when path names a regular file inside the folder (at any depth) that
// is reached from the folder without passing through a symbolic link.
bool isFileInFolder(QString const& path, QString const& folder);

#endif
