/*
 * Keeps what was reported of one machine and picks the icon that stands for it. fromXml reads
 * three sub-lists through the helpers below, which write a field only when its key is there, so a
 * partial report changes part of the node. isUp and getIcon then compare the stored strings
 * exactly: a hub state that is not listed counts as down, and an unlisted OS level ends in the
 * unknown icon unless an earlier rule has chosen one.
 */
#include "ui/node.h"

#include "ui/iconcache.h"

namespace {

// The found flag tells a missing list from one that is present but empty.
Quarn::XmlList subList(Quarn::XmlList const& list, QString const& name, bool& found)
{
    Quarn::XmlList out;
    out.clear();
    found = list.get(out, name);
    return out;
}

// The value is read into a local first, so a missing key leaves the field as it was.
void readString(Quarn::XmlList const& list, QString const& key, QString& field)
{
    QString value;
    if (list.get(value, key))
        field = value;
}

void readBool(Quarn::XmlList const& list, QString const& key, bool& field)
{
    bool value = false;
    if (list.get(value, key))
        field = value;
}

} // namespace

Node::Node(QString const& name)
    : moName(name), mbAuthorized(false), mbExtinct(false), msHubState(QStringLiteral("Authorized")),
      msChassisName(QStringLiteral("Desktop")), mbFilter(false), mbDisasterRecovery(false),
      msOsName(QStringLiteral("Windows")), msOsLevel(QStringLiteral("Workstation"))
{
}

Node::~Node() = default;

bool Node::isWindows() const
{
    return msOsName.contains(QLatin1String("Windows"), Qt::CaseSensitive);
}

bool Node::isUp() const
{
    return msHubState == QLatin1String("Authorized") || msHubState == QLatin1String("Unauthorized") ||
           msHubState == QLatin1String("Connecting") || msHubState == QLatin1String("Connected");
}

boost::shared_ptr<QIcon> Node::getIcon() const
{
    // The order is the precedence: extinct beats disaster recovery, which beats level and chassis.
    if (mbExtinct)
        return unknownNodeIcon();
    bool const up = isUp();
    if (mbDisasterRecovery)
        return up ? drNodeUpIcon() : drNodeDownIcon();
    bool const isVirtual = msChassisName == QLatin1String("Virtual");
    // For a server only "Virtual" matters; a server with a "Laptop" chassis gets the plain server
    // icon.
    if (msOsLevel == QLatin1String("Server")) {
        if (isVirtual)
            return up ? serverVmNodeUpIcon() : serverVmNodeDownIcon();
        return up ? serverNodeUpIcon() : serverNodeDownIcon();
    }
    if (msOsLevel == QLatin1String("Workstation")) {
        if (isVirtual)
            return up ? workstationVmNodeUpIcon() : workstationVmNodeDownIcon();
        // The node manager names a desktop chassis "Server/Workstation".
        if (msChassisName == QLatin1String("Desktop") || msChassisName == QLatin1String("Server/Workstation"))
            return up ? workstationNodeUpIcon() : workstationNodeDownIcon();
        if (msChassisName == QLatin1String("Laptop"))
            return up ? laptopNodeUpIcon() : laptopNodeDownIcon();
    }
    // Reached by an unlisted OS level, or by a workstation whose chassis name matches none of the
    // tests above.
    return unknownNodeIcon();
}

bool Node::fromXml(Quarn::XmlList const& info)
{
    // One flag serves the three lookups in turn, so each test must follow its own subList call.
    bool found = false;
    Quarn::XmlList const states = subList(info, QStringLiteral("States"), found);
    if (found) {
        readBool(states, QStringLiteral("Authorized"), mbAuthorized);
        readString(states, QStringLiteral("HubState"), msHubState);
    }
    Quarn::XmlList const os = subList(info, QStringLiteral("OsDetails"), found);
    if (found) {
        readString(os, QStringLiteral("OsName"), msOsName);
        readString(os, QStringLiteral("OsLevel"), msOsLevel);
        readString(os, QStringLiteral("ChassisName"), msChassisName);
    }
    Quarn::XmlList const capabilities = subList(info, QStringLiteral("Capabilities"), found);
    if (found) {
        readBool(capabilities, QStringLiteral("Filter"), mbFilter);
        readBool(capabilities, QStringLiteral("DisasterRecovery"), mbDisasterRecovery);
    }
    return true;
}
