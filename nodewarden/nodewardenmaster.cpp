// Master choice: who the master of this node is, and the requests of local
// processes that name a new master, clear it, or reset it to a master known
// only by its address (with the node's own address lists).

#include "nodewarden/nodewarden.h"

#include "nodewarden/listtext.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QCoreApplication>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString tr(char const* text)
{
    return QCoreApplication::translate("NodeWarden", text);
}

// An empty name in a request stands for no master. It becomes the profile's unnamed placeholder,
// so the caller can compare, store and trace one MachineName in both cases: "" gives
// Profile::unnamedMaster(), while "alpha" stays "alpha".
MachineName masterOf(QString const& name)
{
    return MachineName(name.isEmpty() ? Profile::unnamedMaster() : name);
}

} // namespace

// The reply carries a master name only if the node is authorized and that master is a named one.
// In the other two cases Name goes out empty, so the requester cannot tell them apart; only the
// trace can.
MsgResult NodeWarden::handleMasterRequest(Msg const& message)
{
    XmlList body = Quarn::emptyXmlList();
    QString name;
    if (!mbAuthorized)
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Master requested: Unauthorised node ");
    else if (Profile::isUnnamedMaster(moMasterName))
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Master requested: authorised, but unnamed master");
    else
        name = moMasterName.fullName();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    message.reply(QStringLiteral("NodeMgrMasterReply"), body);
    return Quarn::eMsgResultHandled;
}

// Both handlers that change the master call this after moMasterName has its new value, and only if
// the node was authorized before. Flag, node list entry, handlers and data movers have to go
// together: otherwise part of the node would still act on the authorization given under the old
// master.
void NodeWarden::dropAuthorization()
{
    mbAuthorized = false;
    moNodeList.setAuthorized(moLocalName, false);
    enableAuthorizedHandlers(false);
    stopDataMovers();
}

// The checks form one chain in which each refusal sets text and leaves result false, so only the
// last branch changes the master for good. The order there is node list, profile, then
// moMasterName. Whatever the outcome, control reaches the single reply at the end.
MsgResult NodeWarden::handleSetMasterRequest(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a set master message");
    QString text;
    bool result = false;
    if (!fromThisMachine(message)) {
        MachineName const source = message.source().machine();
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Received 'set master' from remote node" << source.fullName());
        wardenLog(eLogLevelFailure, tr("Recived set master request from remote node %1m"), source);
        text = QStringLiteral("Illegal request to set master");
    } else if (!moProfile.isLoaded()) {
        wardenLog(eLogLevelFailure, tr("SetMaster failed to read the node profile"));
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "SetMaster failed to read the profile.cfg file");
        text = QStringLiteral("Failed to read the profile.cfg file");
    } else {
        // A request without Name counts as one with an empty Name, so both ask to clear the
        // master.
        MachineName const name = masterOf(message.get(QStringLiteral("Name"), QString()));
        bool const unnamed = Profile::isUnnamedMaster(name);
        // Details are optional. Without them the profile gets what the node list already holds for
        // that name.
        XmlList const details = Quarn::hasNestedXmlList(message.body(), QStringLiteral("Details"))
                                    ? Quarn::nestedXmlList(message.body(), QStringLiteral("Details"))
                                    : moNodeList.netDetails(name);
        // Force lifts only the refusal for a node that is authorized and connected. The two
        // refusals before that one, for a live master and for the node's own name, do not look at
        // it.
        bool const force = message.get(QStringLiteral("Force"), false);
        // The old name is kept because the node list may have to be set back to it once the
        // profile has refused.
        MachineName const current = moMasterName;
        if (mbIsMaster) {
            wardenLog(eLogLevelFailure, tr("Attempt to demote live master refused"));
            text = QStringLiteral("Attempted to demote live master");
        } else if (name == moLocalName) {
            wardenLog(eLogLevelFailure, tr("Attempt to promote node to be master refused"));
            text = QStringLiteral("Attempted to promte node to be master");
        } else if (mbAuthorized && !force && moNodeList.hubState(current) == MachineState::CONNECTED) {
            // All three conditions must hold. An authorized node whose hub state for the current
            // master is anything but CONNECTED may change its master without Force.
            wardenLog(eLogLevelFailure, tr("Attempt to change master refused. Node is authorized and connected"));
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot change our master. Node isauthorized and connected to"
                                                            << current.fullName());
            text = QStringLiteral("Attempted to change master when authorized and connected");
        } else if (!moNodeList.setMaster(name)) {
            // The node list is asked before the profile, so nothing has to be undone when it
            // refuses. Clearing and changing differ only in what is logged and answered.
            if (unnamed) {
                wardenLog(eLogLevelFailure, tr("Attempt to clear node master refused"));
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot clear master");
                text = QStringLiteral("Unable to clear master");
            } else {
                wardenLog(eLogLevelFailure, tr("Attempt to set node master to %1m refused"), name);
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot change our master from" << current.fullName()
                                                                << "to" << name.fullName());
                text = QStringLiteral("Unable to change master");
            }
        } else if (!moProfile.setMaster(name, details, mbAuthorized)) {
            // The profile keeps the old master: so does the node list.
            moNodeList.setMaster(current);
            wardenLog(eLogLevelFailure, tr("SetMaster failed to update the node profile"));
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed ito change profile master from"
                                                            << current.fullName() << "to" << name.fullName());
            text = QStringLiteral("Unable to update profile");
        } else {
            // Up to here mbAuthorized still has its old value, which the profile was given along
            // with the new master. dropAuthorization clears it below.
            bool const wasAuthorized = mbAuthorized;
            // The member follows only after node list and profile have both taken the name, so the
            // three agree. A refusal by either leaves it untouched.
            moMasterName = name;
            result = true;
            if (unnamed)
                wardenLog(eLogLevelInformation, tr("Node master cleared"));
            else
                wardenLog(eLogLevelInformation, tr("Node master changed to %1m"), name);
            // Authorization belongs to the old master and does not carry over to the new one, not
            // even when Force was given.
            if (wasAuthorized)
                dropAuthorization();
            // This comes last, so it runs with the new master name and with the authorization
            // already dropped.
            setupNodeDetails();
        }
    }
    // Refusals and success share this reply. Success is Result true with an empty String; a
    // refusal is Result false with the reason in String.
    XmlList reply = Quarn::emptyXmlList();
    reply.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    reply.set(QStringLiteral("String"), text, XmlList::eSetModify);
    message.reply(QStringLiteral("NodeMgrSetMasterReply"), reply);
    return Quarn::eMsgResultHandled;
}

// The body may hold two independent parts: Details resets the master, AddressLists changes the
// node's own addresses. The master part runs first, and its refusal also stops the address part. A
// body with neither part changes nothing and gets Result false with an empty String.
MsgResult NodeWarden::handleConfigSetRequest(Msg const& message)
{
    XmlList const body = message.body();
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got a set config message\n" << listText(body));
    QString text;
    bool result = false;
    if (!fromThisMachine(message)) {
        MachineName const source = message.source().machine();
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Received 'set config' from remote node" << source.fullName());
        wardenLog(eLogLevelFailure, tr("Recived set config request from remote node %1m"), source);
        text = QStringLiteral("Illegal request to set config");
    } else if (!moProfile.isLoaded()) {
        wardenLog(eLogLevelFailure, tr("ConfigSet failed to read the node profile"));
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "ConfigSet failed to read the profile.cfg file");
        text = QStringLiteral("Failed to read the profile.cfg file");
    } else {
        if (Quarn::hasNestedXmlList(body, QStringLiteral("Details"))) {
            // No name is read from the request here: the new master is the unnamed one, and what
            // is known of it goes into the profile through details.
            MachineName const unnamed(Profile::unnamedMaster());
            XmlList details = Quarn::nestedXmlList(body, QStringLiteral("Details"));
            QString address;
            // Details that are present but empty mean that the node list's entry for the unnamed
            // master is used. Address is then not read and stays empty, which skips the comparison
            // with the local node below.
            if (details.isEmpty())
                details = moNodeList.netDetails(unnamed);
            else
                details.get(address, QStringLiteral("Address"));
            bool const force = message.get(QStringLiteral("Force"), false);
            MachineName const current = moMasterName;
            if (mbIsMaster) {
                wardenLog(eLogLevelFailure, tr("Attempt to demote live master refused"));
                text = QStringLiteral("Cannot demote the live master node");
            } else if (!address.isEmpty() && address == moLocalName.nodeName()) {
                // With no name to compare, the address is what shows that the request points back
                // at this node. An Address equal to the local nodeName() is refused; an empty one
                // names nobody and passes.
                wardenLog(eLogLevelFailure, tr("Attempt to promote node to be master refused"));
                text = QStringLiteral("Attempted to promote node to be master");
            } else if (mbAuthorized && !force && moNodeList.hubState(current) == MachineState::CONNECTED) {
                // Force works as in handleSetMasterRequest: it lifts this refusal, but neither of
                // the two before it.
                wardenLog(eLogLevelFailure, tr("Attempt to change master refused. Node is authorized and connected"));
                QTRACE(Quarn::eTraceApplication, TraceVerbose,
                       << "Cannot change our master. Node is authorized and connected to" << current.fullName());
                text = QStringLiteral("Attempted to change master when authorized and connected");
            } else if (!moNodeList.setMaster(unnamed)) {
                wardenLog(eLogLevelFailure, tr("Attempt to reset node master refused"));
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Cannot reset master ");
                text = QStringLiteral("Unable to reset master");
            } else if (!moProfile.setMaster(unnamed, details, mbAuthorized)) {
                // The node list has already switched to the unnamed master, so it must go back to
                // the old one that the profile still holds.
                moNodeList.setMaster(current);
                wardenLog(eLogLevelFailure, tr("ConfigSet failed to update the node profile"));
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to change profile master from"
                                                                << current.fullName() << "to" << unnamed.fullName());
                text = QStringLiteral("Unable to update profile");
            } else {
                bool const wasAuthorized = mbAuthorized;
                // As in handleSetMasterRequest, the name changes first, then the authorization
                // goes, then the node details are set up from the new state.
                moMasterName = unnamed;
                wardenLog(eLogLevelInformation, tr("Node master reset"));
                if (wasAuthorized)
                    dropAuthorization();
                setupNodeDetails();
                result = true;
            }
        }
        // An empty text means that the master part was either absent or successful. If a live
        // master gets both parts, text is already set by the refusal and the address lists stay as
        // they are.
        if (text.isEmpty() && Quarn::hasNestedXmlList(body, QStringLiteral("AddressLists"))) {
            XmlList const lists = Quarn::nestedXmlList(body, QStringLiteral("AddressLists"));
            XmlList const fixed = Quarn::nestedXmlList(lists, QStringLiteral("FixedAddresses"));
            XmlList const preferred = Quarn::nestedXmlList(lists, QStringLiteral("PreferredAddresses"));
            XmlList const barred = Quarn::nestedXmlList(lists, QStringLiteral("BarredAddresses"));
            XmlList const removed = Quarn::nestedXmlList(lists, QStringLiteral("RemoveAddresses"));
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Set address lists...");
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Preferred:" << listText(preferred));
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Barred:" << listText(barred));
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Remove:" << listText(removed));
            if (moProfile.setAddressLists(fixed, preferred, barred, removed)) {
                wardenLog(eLogLevelInformation, tr("Node address(es) updated"));
                // The flag is set before the check, so localAddressCheck already runs with it.
                mbAddressesChanged = true;
                localAddressCheck(true);
                result = true;
            } else {
                wardenLog(eLogLevelFailure, tr("ConfigSet failed to update the node address lists"));
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed change profile address lists");
                text = QStringLiteral("Unable to update profile");
            }
        }
    }
    XmlList reply = Quarn::emptyXmlList();
    reply.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    reply.set(QStringLiteral("String"), text, XmlList::eSetModify);
    // The content is read after both parts have run, so the changes made above come before it.
    reply.set(QStringLiteral("Profile"), moProfile.content(), XmlList::eSetModify);
    message.reply(QStringLiteral("NodeMgrConfigSetReply"), reply);
    return Quarn::eMsgResultHandled;
}
