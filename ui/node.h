#ifndef QUARN_UI_NODE_H
#define QUARN_UI_NODE_H

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QIcon>
#include <QString>

#include <boost/shared_ptr.hpp>

// One machine of the console's node list, keyed by its full name: what the
// node manager last reported of it, and whether it is known only from the
// catalogue (extinct). Fields not yet reported keep their defaults: an
// unadmitted Windows desktop workstation whose hub state is "Authorized".
class Node {
public:
    explicit Node(QString const& name);
    virtual ~Node();

    Quarn::MachineName const& getName() const { return moName; }
    QString const& getOsName() const { return msOsName; }
    QString const& getHubState() const { return msHubState; }
    QString const& getChassisName() const { return msChassisName; }
    QString const& getOsLevel() const { return msOsLevel; }
    bool isAuthorized() const { return mbAuthorized; }
    bool isExtinct() const { return mbExtinct; }
    bool hasFilter() const { return mbFilter; }
    bool hasDisasterRecovery() const { return mbDisasterRecovery; }
    void setAuthorized(bool authorized) { mbAuthorized = authorized; }
    void setExtinct(bool extinct) { mbExtinct = extinct; }
    void setFilter(bool filter) { mbFilter = filter; }

    bool isWindows() const;
    // Whether the hub link is in a state that counts as up.
    bool isUp() const;
    boost::shared_ptr<QIcon> getIcon() const;
    // Takes the states, system details and capabilities of one machine's
    // node information; what it lacks stays as it was. Always true.
    bool fromXml(Quarn::XmlList const& info);

private:
    Quarn::MachineName moName;
    bool mbAuthorized;
    bool mbExtinct;
    QString msHubState;
    QString msChassisName;
    bool mbFilter;
    bool mbDisasterRecovery;
    QString msOsName;
    QString msOsLevel;
};

#endif
