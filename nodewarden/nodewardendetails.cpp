// The node manager's own details: the operating system and network addresses
// in the profile, the master in the node list, and the details other
// processes report (filter availability, contacts' new addresses).

#include "nodewarden/nodewarden.h"

#include "nodewarden/listtext.h"

#include "baselibrary/systeminfo.h"
#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::SystemInfo;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

struct OsItem {
    char const* mpcKey;
    unsigned muiDefault;
};

OsItem const OS_ITEMS[] = {{"Type", 0}, {"Version", 0}, {"Edition", 0}, {"Level", 0}, {"Bits", 32}, {"Chassis", 0}};

} // namespace

void NodeWarden::setupOsDetails()
{
    unsigned const current[] = {SystemInfo::osType(),
                                SystemInfo::osVersion(),
                                SystemInfo::osEdition(),
                                SystemInfo::getSystemLevel(),
                                SystemInfo::is64bitPlatform() ? 64u : 32u,
                                SystemInfo::getSystemChassis()};
    XmlList const stored = moProfile.osDetails();
    bool differs = false;
    for (std::size_t i = 0; i < std::size(OS_ITEMS); ++i) {
        unsigned value = OS_ITEMS[i].muiDefault;
        stored.get(value, QString::fromLatin1(OS_ITEMS[i].mpcKey));
        if (value != current[i])
            differs = true;
    }
    if (differs) {
        XmlList details = emptyList();
        for (std::size_t i = 0; i < std::size(OS_ITEMS); ++i)
            details.set(QString::fromLatin1(OS_ITEMS[i].mpcKey), current[i], XmlList::eSetCreate);
        if (!moProfile.setOsDetails(details))
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to store the operating system details");
    }
    localAddressCheck(false);
}

void NodeWarden::setupNodeDetails()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setupNodeDetails");
    mbIsMaster = moProfile.isMaster();
    moMasterName = moProfile.masterName();
    mbAuthorized = moProfile.authorized();
    if (!mbIsMaster) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Get master details for" << moMasterName.fullName());
        moNodeList.setMaster(moMasterName);
        addMasterToList();
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Node Authorized:" << mbAuthorized << "by master:"
                                                   << moMasterName.fullName() << "(Local: " << mbIsMaster << ")");
}

bool NodeWarden::addMasterToList()
{
    // A master known by neither name nor address leaves nothing to look up.
    if (Profile::isUnnamedMaster(moMasterName) && moProfile.masterAddressMissing()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Cannot add master to hub. No net details");
        mbMasterAddressPending = false;
        return false;
    }
    // The look-up is bounded: when it finds nothing in time, the next
    // address check tries again.
    XmlList const addresses = moProfile.findMasterAddresses();
    if (addresses.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Cannot add master to hub. No net details");
        mbMasterAddressPending = true;
        return false;
    }
    mbMasterAddressPending = false;
    if (moNodeList.contains(moMasterName))
        moNodeList.updateNetDetails(moMasterName, addresses, 0);
    else
        moNodeList.addMachine(moMasterName, addresses, 0, false, Msg());
    return true;
}

void NodeWarden::localAddressCheck(bool remove)
{
    XmlList const stored = moNodeList.netDetails(moLocalName.fullName().isEmpty() ? moProfile.localName() : moLocalName);
    XmlList const sorted = moProfile.sortAddresses(moInterfaces());
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "localAddressCheck" << listText(stored) << "Sorted"
                                                  << listText(sorted));
    if (!NodeList::sameNetDetails(stored, sorted)) {
        if (moProfile.setNetDetails(sorted))
            mbAddressesChanged = true;
        else
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to store the new address list");
    }
    if (mbAddressesChanged) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Advertise new/changed address list:\n" << listText(sorted));
        mbAddressesChanged = false;
        if (mbAdvertiseAddresses && !mbIsMaster)
            moNodeList.advertiseNodes(remove ? NodeList::eAdvertiseRemoveAndAdd : NodeList::eAdvertiseUpdate);
        // A master known by its address alone cannot be named in the post's
        // proof: it learns the new addresses when it probes this node.
        if (mbAdvertiseAddresses && !mbIsMaster && !Profile::isUnnamedMaster(moMasterName)) {
            XmlList body = emptyList();
            body.set(QStringLiteral("Destination"), moMasterName.fullName(), XmlList::eSetModify);
            if (mbAuthorized) {
                body.set(QStringLiteral("InstallSenderName"), moLocalName.fullName(), XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderOsDetails"), moProfile.osDetails(), XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderVersion"), moProfile.version(), XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderCapabilities"), moProfile.capabilities(), XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderNetDetails"), sorted, XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderAuthorized"), true, XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderActiveRules"), moNodeList.activeRulesRef(moLocalName),
                         XmlList::eSetModify);
                body.set(QStringLiteral("InstallSenderLatestRules"), moNodeList.latestRulesRef(moLocalName),
                         XmlList::eSetModify);
            } else {
                body.set(QStringLiteral("InstallSenderProfile"), moProfile.content(), XmlList::eSetModify);
            }
            body.set(QStringLiteral("InstallSenderFilterAvailable"), moNodeList.filterState(moLocalName),
                     XmlList::eSetModify);
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Send install:" << listText(body));
            if (moProofs.sign(body, QStringLiteral("HubMpxInstallPost"), moLocalName.fullName(), moMasterName.fullName()))
                Msg(MsgAddress(MsgAddress::Multiplexer), QStringLiteral("HubMpxInstallPost"), body).send(false);
        }
    }
    if (mbMasterAddressPending && !mbIsMaster)
        addMasterToList();
}

MsgResult NodeWarden::handleContactUpdatePost(Msg const& message)
{
    // New addresses of contacts come from the master (or, when rules are
    // activated, from this node itself); nobody else may move them.
    if (!fromThisMachine(message) && message.source().machine() != moMasterName) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore contact update from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    XmlList const body = message.body();
    for (XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Got" << it.name() << static_cast<int>(it.type()));
        if (it.name() != QLatin1String("Machine") || it.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = it.getXmlList();
        QString name;
        XmlList details = emptyList();
        if (!entry.get(name, QStringLiteral("Name")) || !entry.get(details, QStringLiteral("Details")))
            continue;
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node" << name << "Net details updated");
        moNodeList.updateNetDetails(MachineName(name), details, 0);
    }
    return Quarn::eMsgResultHandled;
}

MsgResult NodeWarden::handleDistribFilterStatePost(Msg const& message)
{
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Filter state post' from remote node"
                                                       << message.source().machine().fullName());
        return Quarn::eMsgResultHandled;
    }
    moNodeList.setFilterState(moLocalName, message.get(QStringLiteral("FilterConnected"), false));
    return Quarn::eMsgResultHandled;
}

MsgResult NodeWarden::handleFilterStatePost(Msg const& message)
{
    if (mbIsMaster)
        moNodeList.setFilterState(message.source().machine(), message.get(QStringLiteral("FilterAvailable"), false));
    return Quarn::eMsgResultHandled;
}
