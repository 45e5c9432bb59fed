// Install and probe: the posts a master and a node exchange before their
// machines are linked. The master finds a node (discovery), sends it probes
// (to admit it, to withdraw it, to set its view of its admission right), and
// keeps a copy of every node's profile from the node's install posts; a node
// answers the probes of its master (or of any master while it has none) with
// an install post. Every such post carries a proof under the suite key and
// is believed only with a valid one.

#include "nodewarden/nodewarden.h"

#include "nodewarden/listtext.h"
#include "nodewarden/nodeaddresser.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <optional>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// The post's name goes into the proof: sign() takes it from these constants and acceptPost() takes
// it from the received message. A changed text must therefore change on master and nodes together,
// or their posts are refused.
QString const PROBE = QStringLiteral("HubMpxProbePost");
QString const INSTALL = QStringLiteral("HubMpxInstallPost");
QString const ADDRESS_FOR_PROBE = QStringLiteral("NodeAddressForProbePost");
QString const PEER_ADDRESS = QStringLiteral("HubMpxPeerAddress");
QString const REFUSAL_COUNT = QStringLiteral("NodeMgrRefusalCount");
QString const MACHINE = QStringLiteral("Machine");
QString const STANZA = QStringLiteral("Quarn");
QString const NAME_ITEM = QStringLiteral("Name");
QString const MASTER = QStringLiteral("Master");
QString const AUTHORIZED = QStringLiteral("Authorized");
QString const NET_DETAILS = QStringLiteral("NetDetails");

QString tr(char const* text)
{
    return QCoreApplication::translate("NodeWarden", text);
}

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// An item that exists but is not a list counts as absent, so a post carrying, say, a plain string
// under a list's name is handled like one without the item.
bool hasList(XmlList const& list, QString const& name)
{
    XmlListIterator const it = list.first(name);
    return !it.isNull() && it.type() == XmlList::eTypeList;
}

// Missing, wrongly typed and empty lists all come back as an empty list. Callers that test
// isEmpty() rely on this: an empty ProbeNewProfile is treated as no profile at all.
XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    if (hasList(list, name))
        list.get(out, name);
    return out;
}

// A name can occur more than once in a list and look-ups take the first one, so the old items are
// removed in a loop before the new one is created. Afterwards exactly one item of that name is
// left.
template <typename T> void replaceItem(XmlList& list, QString const& name, T const& value)
{
    while (!list.first(name).isNull())
        list.remove(name);
    list.set(name, value, XmlList::eSetCreate);
}

} // namespace

// ------------------------------------------------------------------ proofs

bool NodeWarden::fromLocalMultiplexer(Msg const& message) const
{
    // This tells which hop delivered the post, not who wrote it: posts of other machines also
    // arrive through the local hub. The author is established separately, by the proof in
    // acceptPost().
    MsgAddress const& source = message.source();
    return source.type() == Quarn::eAddressAttached && source.id() == MsgAddress::Multiplexer &&
           fromThisMachine(message);
}

// Decides whether a post may be acted on. The caller gives the name the post claims as sender and
// the destinations it may be signed for; true comes back for a valid proof and nothing else. A
// refusal is logged here, so callers just stop.
bool NodeWarden::acceptPost(Msg const& message, QString const& sender, QStringList const& destinations)
{
    // The hub adds the address the post came from; the sender signed the
    // body without it.
    XmlList body = message.body();
    QString peer;
    if (!body.first(PEER_ADDRESS).isNull()) {
        // The address is taken out of a clone, so the message keeps it for later readers. Should
        // one item of that name stay in the body, the check would run over other content than the
        // sender signed.
        body = body.clone();
        body.get(peer, PEER_ADDRESS);
        while (!body.first(PEER_ADDRESS).isNull())
            body.remove(PEER_ADDRESS);
    }
    PostProof::ResultE const result = moProofs.check(message.name(), body, sender, destinations);
    if (result == PostProof::eProofValid)
        return true;
    // The name is still a mere claim at this point and serves the log text alone.
    QString const claimed = sender.isEmpty() ? PostProof::claimedSender(body) : sender;
    QString const reason = QString::fromLatin1(PostProof::reasonText(result));
    // Anyone who can reach the hub can send posts: of those from one
    // address refused for one reason, one is written in each window and the
    // others are counted.
    unsigned heldBack = 0;
    // Address and reason together form the key, so a second kind of refusal from the same address
    // still gets its own line. When admit() lets a refusal through, heldBack says how many earlier
    // ones of that key were not written.
    if (!peer.isEmpty() && !moRefusals.admit(peer + QLatin1Char('\n') + reason, heldBack)) {
        // One timer serves all keys, and the flag keeps further refusals from setting another. The
        // flag takes the result of Timer::set, so if no timer could be set the next refusal held
        // back tries again.
        if (!mbRefusalCountDue)
            mbRefusalCountDue = Quarn::Timer::set(REFUSAL_COUNT, static_cast<unsigned>(refusalWindowMs()), QString());
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Refused" << message.name() << "from" << claimed << "at" << peer
                                                   << ":" << reason);
    // The count of earlier refusals goes out before the new one, which keeps the log in order of
    // time. Example: one refusal is written, four more are held back, and if the next is admitted
    // before the timer has reported them, the log gets "4 further posts" and then the new line.
    if (heldBack != 0)
        logRefusalCount(peer, reason, heldBack);
    wardenLog(eLogLevelFailure,
              message.name() == PROBE ? tr("Probe from %1m refused: %2s") : tr("Install request from %1m refused: %2s"),
              MachineName(claimed), reason);
    return false;
}

void NodeWarden::logRefusalCount(QString const& peer, QString const& reason, unsigned count)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways, << count << "further posts from" << peer << "refused:" << reason);
    wardenLog(eLogLevelFailure, tr("%1i further posts from %2s were refused: %3s"), count, peer, reason);
}

MsgResult NodeWarden::handleRefusalCount(Msg const&)
{
    // The timer has fired, so the flag is cleared first; otherwise no new timer would be set,
    // neither below nor in acceptPost().
    mbRefusalCountDue = false;
    // The key is split at its first line break: the part before it is the address, everything
    // after it the reason. "peerA\nreasonB" with count 4 is logged as 4 further posts from peerA
    // refused for reasonB.
    for (auto const& [key, count] : moRefusals.takeHeldBack())
        logRefusalCount(key.section(QLatin1Char('\n'), 0, 0), key.section(QLatin1Char('\n'), 1), count);
    // Senders whose window has not passed yet are counted at the next turn.
    if (moRefusals.holdsBack())
        mbRefusalCountDue = Quarn::Timer::set(REFUSAL_COUNT, static_cast<unsigned>(refusalWindowMs()), QString());
    return Quarn::eMsgResultHandled;
}

// Values outside 1 to 3600 seconds, and texts that are no number, give the default. "30" yields
// 30000 ms, while "0", "abc" and "3601" yield REFUSAL_WINDOW_MS. The upper limit gives 3600000 ms,
// which still fits the unsigned value the timer calls cast to.
unsigned long long NodeWarden::refusalWindowMs()
{
    // A test shortens the window.
    bool ok = false;
    unsigned const seconds = qEnvironmentVariable("QUARN_REFUSAL_LOG_SECONDS").toUInt(&ok);
    return ok && seconds >= 1 && seconds <= 3600 ? seconds * 1000ull : REFUSAL_WINDOW_MS;
}

// Signs and sends one probe. The extra items decide what kind of probe it is (see
// handleProbePost()), and the details tell where the destination can be reached. The result covers
// the sending alone; the node's answer arrives later as an install post.
bool NodeWarden::sendProbe(QString const& destination, XmlList const& details, XmlList const& extra)
{
    // Works on a clone so that the caller's list gets neither the destination details nor the
    // proof.
    XmlList body = extra.clone();
    body.set(QStringLiteral("Destination Details"), details, XmlList::eSetModify);
    // Signing comes after the last change to the body, because an item added later would not match
    // the proof and the receiver would refuse the post.
    if (!moProofs.sign(body, PROBE, moLocalName.fullName(), destination)) {
        wardenLog(eLogLevelFailure, tr("No probe sent to %1m: the suite key cannot be read"), MachineName(destination));
        return false;
    }
    return Msg(MsgAddress(MsgAddress::Multiplexer), PROBE, body).send(false);
}

// --------------------------------------------------------------- discovery

MsgResult NodeWarden::handleDiscoverNodePost(Msg const& message)
{
    MachineName const machine(message.get(QStringLiteral("Discover"), QString()));
    XmlList const details = message.get(QStringLiteral("Data"), emptyList());
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Attempt to discover" << machine.fullName());
    // Discovery makes this machine look up addresses and send probes, so a request from another
    // machine is traced and dropped.
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Received 'Discover Node' from remote node"
                                                        << message.source().machine().fullName());
        return Quarn::eMsgResultHandled;
    }
    startDiscovery(machine, details);
    return Quarn::eMsgResultHandled;
}

// Starts the look-up and returns without waiting for it. The worker runs in its own thread and
// replies with the post named by ADDRESS_FOR_PROBE; handleAddressForProbePost() then sends the
// probe. If the thread ends without a reply, checkState() closes the discovery.
void NodeWarden::startDiscovery(MachineName const& machine, XmlList const& details)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send find node address(es):" << machine.fullName() << "details:"
                                                    << listText(details));
    // The number makes the name unique, so two discoveries of the same machine can run side by
    // side. The name is also the key in mtDiscoveries, and the reply and the disconnect message
    // are matched to it by their cookie.
    QString const name = QStringLiteral("nodemgr-addresses") + ChildManager::nextId();
    boost::shared_ptr<NodeAddresser> const worker(new NodeAddresser(name, machine, details, ADDRESS_FOR_PROBE));
    boost::shared_ptr<boost::thread> const thread = NodeAddresser::start(worker);
    // Nothing has been registered yet, so a thread that fails to start leaves no entry to clean
    // up.
    if (!thread) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to find address(es) of" << machine.fullName());
        return;
    }
    mtDiscoveries.insert(name, worker);
    addChild(ChildPointer(new Child(thread, name, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit)));
}

MsgResult NodeWarden::handleAddressForProbePost(Msg const& message)
{
    // Only the look-up threads of this process answer.
    if (message.source().type() != Quarn::eAddressLocal && !fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore node address reply from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    // The entry goes as soon as a reply is there, with or without an address. When the thread ends
    // later, checkState() finds no entry and does not report the discovery a second time.
    mtDiscoveries.remove(message.getCookie());
    XmlList const body = message.body();
    QString const discover = message.get(QStringLiteral("Discover"), QString());
    XmlList const data = message.get(QStringLiteral("Data"), emptyList());
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "got node addresser reply:" << listText(body));
    if (data.first(QStringLiteral("Address")).isNull()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to find address(es) of" << discover);
        return Quarn::eMsgResultHandled;
    }
    // The probe carries neither ProbeNewProfile nor ProbeAuthState, and that is what makes it a
    // discovery probe for the receiver: it is answered but changes no settings there. The master's
    // own name and address go along so that the node knows where to send its install post.
    XmlList extra = emptyList();
    extra.set(QStringLiteral("ProbeMasterName"), moMasterName.fullName(), XmlList::eSetModify);
    extra.set(QStringLiteral("ProbeMasterDetails"), moNodeList.netDetails(moMasterName), XmlList::eSetModify);
    if (sendProbe(discover, data, extra))
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent HUBMPX_PROBE_POST to" << discover);
    return Quarn::eMsgResultHandled;
}

void NodeWarden::checkState(bool& changed, Quarn::MsgResult& result, Msg const& msg)
{
    ChildManager::checkState(changed, result, msg);
    moRepositoryManager.checkState(changed, result, msg);
    // A look-up thread that ended without answering (it could not link):
    // its discovery ends as one without addresses.
    if (msg.name() == QLatin1String("MsgDisconnectedPost") && mtDiscoveries.contains(msg.getCookie())) {
        // A thread may have replied and ended while its reply still waits to be handled;
        // answered() keeps that case from being traced as a failure. The late reply then finds its
        // entry already gone, which does no harm, as it carries all it needs itself.
        boost::shared_ptr<NodeAddresser> const worker = mtDiscoveries.take(msg.getCookie());
        if (worker && !worker->answered())
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to find address(es) of"
                                                           << worker->machine().fullName());
    }
}

// ------------------------------------------------------------------- probe

MsgResult NodeWarden::handleProbePost(Msg const& message)
{
    // Three kinds of probe arrive here. With ProbeNewProfile the node takes over a whole profile,
    // with ProbeAuthState alone it sets its admission flag, and with neither it merely answers. If
    // both items are present the profile decides. A probe that passes the checks ends in an
    // install post to the prober; a refused one gets no answer.
    if (!fromLocalMultiplexer(message)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore probe from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    // Until its proof is checked the post may be one of a flood from anyone
    // who can reach the hub: its list look-ups go to detailed traces only.
    std::optional<Quarn::TraceQuiet> quiet(std::in_place, Quarn::eTraceXmlList, TraceAlways, TraceVerbose);
    XmlList const body = message.body();
    XmlList const newProfile = listOf(body, QStringLiteral("ProbeNewProfile"));
    QString const probeMaster = message.get(QStringLiteral("ProbeMasterName"), QString());
    XmlList const probeDetails = listOf(body, QStringLiteral("ProbeMasterDetails"));
    // Handed back as InstallAuthReply in the answer. The master needs that mark to tell the reply
    // it waits for from an install post that happened to cross its probe.
    bool const authRequest = message.get(QStringLiteral("ProbeAuthRequest"), false);
    // Presence is tested apart from the value, because reading with a default of false would make
    // a missing item look like a withdrawal.
    bool const hasAuthState = !body.first(QStringLiteral("ProbeAuthState")).isNull();
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node Probe message\n" << listText(body));
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Entry" << "ProbeMasterName" << probeMaster);

    // A probe that changes anything must be meant for this machine; a
    // discovery probe may have found it under any name or address.
    bool const discovery = newProfile.isEmpty() && !hasAuthState;
    QStringList const destinations = discovery ? QStringList() : QStringList{moLocalName.fullName()};
    if (probeMaster.isEmpty() || !acceptPost(message, probeMaster, destinations))
        return Quarn::eMsgResultHandled;
    quiet.reset();
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Got a Node Probe message from " << probeMaster);

    MachineName const prober(probeMaster);
    // Taken before any change, since setupNodeDetails() further down can give moMasterName a new
    // value while the checks must go by the old one.
    bool const unnamed = Profile::isUnnamedMaster(moMasterName);
    if (newProfile.isEmpty()) {
        // A prober that is not the node's master gets an answer only while the node has no named
        // master. Nothing is changed for it, even if the probe carries an admission state; that
        // branch is open to the current master alone.
        if (prober != moMasterName) {
            if (!unnamed) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose,
                       << "Wrong master attempting to discover node or confirm/update authorization:" << probeMaster);
                return Quarn::eMsgResultHandled;
            }
            // A node without a master's name may still hold a master's address. With no address
            // stored, any master with a valid proof is answered; with one stored, the prober's
            // details must match it.
            if (!moProfile.masterAddressMissing() && !moProfile.isMasterAddress(probeDetails)) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Wrong master attempting to discover node"
                                                                << probeMaster);
                return Quarn::eMsgResultHandled;
            }
        } else if (hasAuthState) {
            bool const state = message.get(QStringLiteral("ProbeAuthState"), false);
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node probe says authorization:" << state);
            // A repeated probe with the state the node already has writes nothing and restarts
            // nothing, but is still answered below, so the master learns the node's state either
            // way.
            if (state != mbAuthorized) {
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Update authorization flag; profile; & Nodelist");
                // The profile first: memory and node list follow only when
                // it took the change.
                if (moProfile.setAuthorized(state)) {
                    // Flag, node list and handlers change together so that they agree with the
                    // stored profile. On withdrawal the data movers are stopped as well, since
                    // disabling the handlers is a separate step from ending movers already at
                    // work.
                    mbAuthorized = state;
                    moNodeList.setAuthorized(moLocalName, state);
                    moNodeList.updateNetDetails(moMasterName, probeDetails, 0);
                    enableAuthorizedHandlers(state);
                    if (!state)
                        stopDataMovers();
                } else {
                    wardenLog(eLogLevelFailure, tr("Failed to create new local profile"));
                }
            }
        }
    } else {
        QString newMasterText;
        // The checks from here to replaceWith() must all come before it, because it overwrites the
        // node's profile and with it the master and admission they compare against.
        listOf(newProfile, STANZA).get(newMasterText, MASTER);
        MachineName const newMaster(newMasterText);
        // A master can put only itself into a node's profile. A probe from A whose profile names B
        // as master is refused, even with a valid proof.
        if (newMaster != prober) {
            wardenLog(eLogLevelFailure, tr("Probe disallowed from %1m: Attempt to set master to third-party %2m"), prober,
                      newMaster);
            return Quarn::eMsgResultHandled;
        }
        // The new master equals the prober by now, so a difference here means that another master
        // wants the node. A node that belongs to A refuses B; A itself may send new profiles as
        // often as it likes.
        if (newMaster != moMasterName && !unnamed) {
            wardenLog(eLogLevelFailure, tr("Probe disallowed from %1m: Attempt to change master %2m"), prober,
                      moMasterName);
            return Quarn::eMsgResultHandled;
        }
        // For a node that knows its master by address alone, the address takes the place of the
        // name check: the first master to claim it must come with matching details.
        if (unnamed && !moProfile.masterAddressMissing() && !moProfile.isMasterAddress(probeDetails)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to set master to" << listText(probeDetails)
                                                            << "Address already set to"
                                                            << listText(moProfile.masterNetDetails()));
            wardenLog(eLogLevelFailure, tr("Probe disallowed from %1m: Attempt to change master"), prober);
            return Quarn::eMsgResultHandled;
        }
        if (!moProfile.replaceWith(newProfile)) {
            wardenLog(eLogLevelFailure, tr("Failed to create new local profile"));
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Successfully wrote profile.cfg");
            // The profile is read again before setupNodeDetails(), so the node's details are set
            // up from what was stored. The lines after it rely on moMasterName and mbAuthorized
            // being up to date, which is why the old master's name is saved in between.
            moProfile.reload();
            MachineName const oldMaster = moMasterName;
            setupNodeDetails();
            moNodeList.setAuthorized(moLocalName, mbAuthorized);
            enableAuthorizedHandlers(mbAuthorized);
            moNodeList.updateNetDetails(moMasterName, probeDetails, 0);
            // Without this test a new profile from the same master would delete the very entry
            // updated one step earlier.
            if (oldMaster != moMasterName)
                moNodeList.deleteMachine(oldMaster);
            if (mbAuthorized)
                wardenLog(eLogLevelInformation, tr("Node authorized by %1m"), moMasterName);
            else
                stopDataMovers();
        }
    }
    // Also reached when the profile could not be written; the master still gets an install post
    // and can compare the node's state with its own.
    sendInstallPost(prober, probeDetails, authRequest);
    return Quarn::eMsgResultHandled;
}

// Sends the node's whole profile to a master. The hub must know the target's address first, so the
// node list is brought up to date before sending, for an unknown target just for the time of this
// one post.
bool NodeWarden::sendInstallPost(MachineName const& destination, XmlList const& destinationDetails, bool authReply)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "SendInstallPost()");
    if (!moProfile.isLoaded()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to read the profile.cfg file");
        return false;
    }
    // An empty destination stands for the node's own master.
    MachineName const target = destination.fullName().isEmpty() ? moMasterName : destination;
    // Set when the target was put into the node list for this post alone. Example: a node without
    // a master answers a discovery probe from A, which it does not know; A is added, the post is
    // sent, and A is removed again, so answering a probe does not by itself make A a known
    // machine.
    bool temporary = false;
    if (mbIsMaster) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Dont tell hub about" << target.fullName() << "We're Master");
    } else if (!moNodeList.contains(target)) {
        moNodeList.addMachine(target, destinationDetails, 0, false, Msg());
        temporary = true;
    } else if (NodeList::sameNetDetails(moNodeList.netDetails(target), destinationDetails)) {
        // The known details equal the given ones, so the node list is left untouched and the hub
        // hears nothing new.
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Dont update hub about" << target.fullName()
                                                       << "Knows all already");
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Update hub about" << target.fullName() << "(already told:"
                                                       << true << ")");
        moNodeList.updateNetDetails(target, destinationDetails, 0);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Build Node install message and send to" << target.fullName());
    XmlList body = emptyList();
    body.set(QStringLiteral("Destination"), target.fullName(), XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderProfile"), moProfile.content(), XmlList::eSetModify);
    // Written only when true; the receiver reads a missing item as false.
    if (authReply)
        body.set(QStringLiteral("InstallAuthReply"), true, XmlList::eSetModify);
    body.set(QStringLiteral("InstallSenderFilterAvailable"), moNodeList.filterState(moLocalName), XmlList::eSetModify);
    bool sent = false;
    // Signed last, for the same reason as in sendProbe(). The receiver checks the proof against
    // its own full name, so the target's name must be the one that machine uses for itself.
    if (moProofs.sign(body, INSTALL, moLocalName.fullName(), target.fullName())) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Send Install:" << listText(body));
        sent = Msg(MsgAddress(MsgAddress::Multiplexer), INSTALL, body).send(false);
    } else {
        wardenLog(eLogLevelFailure, tr("No install request sent to %1m: the suite key cannot be read"), target);
    }
    // Runs after a failed signing too, so the temporary entry does not outlive the call.
    if (temporary) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Install sent, so remove temp m/c entry");
        moNodeList.deleteMachine(target);
    }
    return sent;
}

// ----------------------------------------------------------------- install

bool NodeWarden::storeMasterCopy(QString const& name, XmlList const& profile)
{
    // The name becomes part of a file path, so callers must have tested it with isPlainName()
    // first. A directory that cannot be made is just traced here; the write below then fails and
    // the caller gets false.
    QString const directory = Quarn::FixedPath::masterProfiles();
    if (!QFileInfo(directory).isDir() && !QDir().mkpath(directory))
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to create master 'profiles' directory");
    QString const path = Quarn::FixedPath::masterProfile(name);
    // Nothing is removed at this point. The old copy stays readable until replaceFile() puts the
    // new one in its place.
    if (QFileInfo::exists(path))
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Deleting existing profile" << path);
    // The new copy replaces the old one whole, or not at all.
    unsigned error = 0;
    // The mode is octal: 0640 lets the owner read and write, the group read, and others do
    // nothing.
    return Quarn::Platform::replaceFile(path, profile.toBinary(), 0640, error);
}

// Install posts come in two forms. One carries the node's full profile, which becomes the master's
// copy; the other carries just name, version, addresses, admission and rule numbers, and updates
// that copy item by item. In both, proof, name, agentless and pending checks come before any
// change to stored data. If the two sides disagree on the admission, a probe can go back to bring
// the node into line.
MsgResult NodeWarden::handleInstallPost(Msg const& message)
{
    if (!fromLocalMultiplexer(message)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore install request from" << message.source());
        return Quarn::eMsgResultHandled;
    }
    // As for probes: quiet list look-ups until the proof is checked.
    std::optional<Quarn::TraceQuiet> quiet(std::in_place, Quarn::eTraceXmlList, TraceAlways, TraceVerbose);
    XmlList const body = message.body();
    // Cloned because the master's name may be filled in below, while the message itself is still
    // needed unchanged for the waiting authorization requests.
    XmlList profile = listOf(body, QStringLiteral("InstallSenderProfile")).clone();
    bool const authReply = message.get(QStringLiteral("InstallAuthReply"), false);
    bool const filterAvailable = message.get(QStringLiteral("InstallSenderFilterAvailable"), false);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Install request received from"
                                                    << message.source().machine().fullName() << "\n"
                                                    << listText(body));
    // A post signed for another master does not pass here, even if its sender is genuine.
    QStringList const here{moLocalName.fullName()};

    if (!profile.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Debug: profile sent");
        // The sender's name lies inside the Machine list, so the profile's structure has to be
        // tested before the proof can be checked against that name.
        if (!hasList(profile, MACHINE)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Install request profile contained no machine details");
            return Quarn::eMsgResultHandled;
        }
        if (!hasList(profile, STANZA)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Install request profile contained no Quarn stanza");
            return Quarn::eMsgResultHandled;
        }
        XmlList const machineItem = listOf(profile, MACHINE);
        QString nameText;
        machineItem.get(nameText, NAME_ITEM);
        if (nameText.isEmpty()) {
            wardenLog(eLogLevelWarning, tr("Install request received containing profile with no node name"));
            return Quarn::eMsgResultHandled;
        }
        // The proof is checked for the name in the profile itself, so a node can hand in a profile
        // under its own name only.
        if (!acceptPost(message, nameText, here))
            return Quarn::eMsgResultHandled;
        quiet.reset();
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received profile\n" << listText(profile));
        MachineName const name(nameText);
        if (!isPlainName(nameText)) {
            wardenLog(eLogLevelWarning, tr("Install request received from %1m with a name no file can have"), name);
            return Quarn::eMsgResultHandled;
        }
        // Going on would overwrite the stored copy and the addresses of the agentless node that
        // already holds this name.
        if (moNodeList.isAgentless(name)) {
            wardenLog(eLogLevelWarning, tr("Install request received from %1m. An agentless node already has that name"),
                      name);
            return Quarn::eMsgResultHandled;
        }
        // While a change of this node's admission is under way, an ordinary install post may still
        // show the state before it and would overwrite the copy. Only the answer marked as a reply
        // to the master's own request gets through.
        if (isAuthorizationPending(nameText) && !authReply) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore install received while state in flux");
            return Quarn::eMsgResultHandled;
        }
        if (!hasList(machineItem, NET_DETAILS)) {
            wardenLog(eLogLevelWarning, tr("Install request received from %1m containing profile with no node address"),
                      name);
            return Quarn::eMsgResultHandled;
        }
        XmlList stanza = listOf(profile, STANZA);
        QString masterText;
        stanza.get(masterText, MASTER);
        // What the node believes about its admission by this master. It stays false when the
        // profile names another master or none, because an admission given elsewhere says nothing
        // about this one.
        bool nodeView = false;
        if (MachineName(masterText) == moLocalName) {
            stanza.get(nodeView, AUTHORIZED);
        } else if (masterText.isEmpty()) {
            // Only the copy kept here gets this master's name; the node's own profile is not
            // touched. A profile naming a different master is stored as it came.
            replaceItem(stanza, MASTER, moLocalName.fullName());
            replaceItem(profile, STANZA, stanza);
        }
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Node install received from" << nameText);
        // Done before the copy is stored, so those waiting for the reply get it even if the write
        // fails.
        if (authReply)
            checkWaitingAuthorizationRequests(message);
        if (!storeMasterCopy(nameText, profile)) {
            wardenLog(eLogLevelFailure, tr("Failed to add %1m: Failed to create new profile"), name);
            return Quarn::eMsgResultHandled;
        }
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Debug: updating GUI");
        // Follows the storing of the copy; the short form below keeps the same order after
        // setVersion() and setCapabilities().
        moNodeList.refreshCapabilities(name);
        XmlList const netDetails = listOf(machineItem, NET_DETAILS);
        if (moNodeList.contains(name)) {
            if (!NodeList::sameNetDetails(moNodeList.netDetails(name), netDetails))
                moNodeList.updateNetDetails(name, netDetails, 0);
        } else {
            moNodeList.addMachine(name, netDetails, 0, false, Msg());
        }
        moNodeList.setFilterState(name, filterAvailable);
        // The master has admitted the node but the node does not know it, for instance because it
        // was set up anew. The fresh copy is marked as admitted and sent back as a new profile.
        // The node answers with another install post, this time with its admission set, so the
        // exchange comes to an end.
        if (!nodeView && moNodeList.isAuthorized(name)) {
            Profile copy(Quarn::FixedPath::masterProfile(nameText));
            // The copy is given the same master name as ProbeMasterName below; the node refuses a
            // profile whose master is not the prober. If the change cannot be made, no probe is
            // sent.
            if (copy.setAdmission(moMasterName, moNodeList.netDetails(moMasterName), true)) {
                XmlList extra = emptyList();
                extra.set(QStringLiteral("ProbeNewProfile"), copy.content(), XmlList::eSetModify);
                extra.set(QStringLiteral("ProbeMasterName"), moMasterName.fullName(), XmlList::eSetModify);
                extra.set(QStringLiteral("ProbeMasterDetails"), moNodeList.netDetails(moMasterName),
                          XmlList::eSetModify);
                sendProbe(nameText, netDetails, extra);
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent probe" << nameText << "is actually authorized");
            }
        }
        return Quarn::eMsgResultHandled;
    }

    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Debug: empty config sent");
    // From here on the short form is handled: there is no profile, so the sender's name comes from
    // an item of its own. Missing flags read as false and missing rule numbers as 0.
    QString const nameText = message.get(QStringLiteral("InstallSenderName"), QString());
    QString const version = message.get(QStringLiteral("InstallSenderVersion"), QString());
    XmlList const osDetails = listOf(body, QStringLiteral("InstallSenderOsDetails"));
    XmlList const netDetails = listOf(body, QStringLiteral("InstallSenderNetDetails"));
    bool const senderAuthorized = message.get(QStringLiteral("InstallSenderAuthorized"), false);
    unsigned const activeRules = message.get(QStringLiteral("InstallSenderActiveRules"), 0u);
    unsigned const latestRules = message.get(QStringLiteral("InstallSenderLatestRules"), 0u);
    if (nameText.isEmpty() || !acceptPost(message, nameText, here))
        return Quarn::eMsgResultHandled;
    quiet.reset();
    MachineName const name(nameText);
    if (!isPlainName(nameText)) {
        wardenLog(eLogLevelWarning, tr("Install request received from %1m with a name no file can have"), name);
        return Quarn::eMsgResultHandled;
    }
    // The master's own record of the admission. It decides over the sender's view wherever the two
    // differ below.
    bool const masterView = moNodeList.isAuthorized(name);
    // Opened after the name test, since the name is part of the path.
    Profile copy(Quarn::FixedPath::masterProfile(nameText));
    if (moNodeList.isAgentless(name)) {
        wardenLog(eLogLevelWarning, tr("Install request received with same node name as existing agentless node"));
        return Quarn::eMsgResultHandled;
    }
    if (isAuthorizationPending(nameText) && !authReply) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore install received while state in flux");
        return Quarn::eMsgResultHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Debug: sVersion is" << version << "and current version is"
                                                  << copy.version());
    if (version != copy.version()) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Debig: updating GUI");
        copy.setVersion(version);
        moNodeList.refreshCapabilities(name);
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Reply: " << nameText << "Sender Authorized:" << senderAuthorized
                                                   << "Actual Authorized:" << masterView);
    if (!osDetails.isEmpty())
        copy.setOsDetails(osDetails);
    // Addresses and capabilities are taken over from admitted nodes alone. Version and system
    // details above are stored for others as well.
    if (masterView) {
        // A changed address is stored in the copy, then in the node list, and then passed on to
        // the other machines.
        if (!moNodeList.validateNetDetails(name, netDetails)) {
            copy.setNetDetails(netDetails);
            moNodeList.updateNetDetails(name, netDetails, 0);
            moNodeList.disseminateAddressChange(name, netDetails);
        }
        moNodeList.sendContactChanges(name);
        // The node's capabilities as it holds them now: a switch changed on
        // the node after its admission counts from its next meeting with
        // the master.
        XmlList const capabilities = listOf(body, QStringLiteral("InstallSenderCapabilities"));
        // An empty or missing list leaves the stored capabilities as they are; it does not mean
        // that the node has none.
        if (!capabilities.first().isNull()) {
            if (copy.setCapabilities(capabilities))
                moNodeList.refreshCapabilities(name);
            else
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to store the capabilities of" << nameText);
        }
    }
    // Two cases come here. The master says yes and the node no: the probe holds ProbeAuthState
    // true and normally a full profile, which the node then installs. The master says no and the
    // node yes: it holds ProbeAuthState false without a profile, and the node withdraws its own
    // admission. When both agree no probe is sent, which keeps the two sides from answering each
    // other endlessly.
    if (senderAuthorized != masterView) {
        XmlList extra = emptyList();
        extra.set(QStringLiteral("ProbeAuthState"), masterView, XmlList::eSetModify);
        extra.set(QStringLiteral("ProbeMasterName"), moMasterName.fullName(), XmlList::eSetModify);
        extra.set(QStringLiteral("ProbeMasterDetails"), moNodeList.netDetails(moMasterName), XmlList::eSetModify);
        // If the copy cannot be marked as admitted, the probe goes out with the state alone, and
        // the node then changes just its flag.
        if (masterView && copy.setAuthorized(true))
            extra.set(QStringLiteral("ProbeNewProfile"), copy.content(), XmlList::eSetModify);
        // Uses the addresses from this post, not the stored ones, because for a node that is not
        // admitted they were not taken over above.
        sendProbe(nameText, netDetails, extra);
    }
    // The check is not run here but handed to the rules manager, and held until the node is
    // connected. A node that sent no rule numbers is checked with 0 for both.
    if (masterView && mpoRulesManager) {
        Msg check(mpoRulesManager->address(), QStringLiteral("NodeMgrRulesCheckPost"), emptyList());
        check.set(NAME_ITEM, nameText, XmlList::eSetModify);
        check.set(QStringLiteral("ActiveRulesId"), activeRules, XmlList::eSetModify);
        check.set(QStringLiteral("LatestRulesId"), latestRules, XmlList::eSetModify);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Check" << activeRules << "is correct rules");
        moNodeList.sendMsgWhenNodeConnected(name, check);
    }
    // Recorded whether or not the node is admitted, as in the profile form.
    moNodeList.setFilterState(name, filterAvailable);
    return Quarn::eMsgResultHandled;
}
