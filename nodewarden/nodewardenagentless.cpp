// Agentless nodes: the master adds them to its node list, and a proxy node
// has its verifier check a file server's details for the master.

#include "nodewarden/nodewarden.h"

#include "nodewarden/credentials.h"
#include "nodewarden/listtext.h"
#include "nodewarden/nodeverifier.h"

#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

bool hasList(XmlList const& list, QString const& name)
{
    XmlListIterator const it = list.first(name);
    return !it.isNull() && it.type() == XmlList::eTypeList;
}

XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    if (hasList(list, name))
        list.get(out, name);
    return out;
}

} // namespace

MsgResult NodeWarden::handleAddAgentlessNodeRequest(Msg const& message)
{
    QString const name = message.get(QStringLiteral("Name"), QString());
    XmlList const details = listOf(message.body(), QStringLiteral("NodeDetails"));
    MachineName const existing = name.isEmpty() ? MachineName() : moNodeList.findMachine(name);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Add agentless node" << name << "(Existing:"
                                                    << existing.fullName() << ")" << listText(message.body()));
    bool result = false;
    QString text;
    if (!fromThisMachine(message)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Add Agentless Node' from remote node"
                                                       << message.source().machine().fullName());
        text = QStringLiteral("Illegal request to add node");
    } else if (name.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Add Agentless Node' with no node name");
        text = QStringLiteral("Request to add agentless node contained no node name");
    } else if (details.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Add Agentless Node' for" << name
                                                       << "with no node details");
        text = QStringLiteral("Request to add agentless node contained no node details");
    } else if (existing.fullName().isEmpty()) {
        result = isPlainName(name) && moNodeList.addAgentlessNode(MachineName(name), details);
        if (!result)
            text = QStringLiteral("Failed to add agentless node");
    } else if (moNodeList.isAgentless(existing)) {
        result = moNodeList.updateAgentlessDetails(existing, details);
        if (!result)
            text = QStringLiteral("Attempt to update agentless node");
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Add Agentless Node' for" << name
                                                       << "- Node already exists as a full Keldram node");
        text = QStringLiteral("Attempt to add agentless node with same name as an existing node");
    }
    // The details go back as received, but never with the account.
    XmlList echoed = details.clone();
    if (hasList(echoed, AgentlessCredentials::CONFIGURATION)) {
        XmlList configuration = listOf(echoed, AgentlessCredentials::CONFIGURATION);
        if (!configuration.first(AgentlessCredentials::AUTHORIZATION).isNull()) {
            while (!configuration.first(AgentlessCredentials::AUTHORIZATION).isNull())
                configuration.remove(AgentlessCredentials::AUTHORIZATION);
            echoed.set(AgentlessCredentials::CONFIGURATION, configuration, XmlList::eSetModify);
        }
    }
    XmlList reply = emptyList();
    reply.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    reply.set(QStringLiteral("Result"), result, XmlList::eSetModify);
    reply.set(QStringLiteral("String"), text, XmlList::eSetModify);
    reply.set(QStringLiteral("NodeDetails"), echoed, XmlList::eSetModify);
    message.reply(QStringLiteral("NodeMgrAddAgentlessNodeReply"), reply);
    return Quarn::eMsgResultHandled;
}

MsgResult NodeWarden::handleVerifyNodeRequest(Msg const& message)
{
    // Only this node's master has a node verified; the hub has proved the
    // machine a message comes from.
    Quarn::MsgAddress const& source = message.source();
    if (!fromMasterMachine(message) || source.name() != NODE_WARDEN || source.group() != NODE_WARDEN) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'Verify agentless Node' from unexpected process"
                                                       << source.machine().fullName() << source.name()
                                                       << source.group());
        return Quarn::eMsgResultHandled;
    }
    XmlList const details = listOf(message.body(), QStringLiteral("AgentlessDetails"));
    if (details.isEmpty() || !hasList(details, AgentlessCredentials::CONFIGURATION))
        return Quarn::eMsgResultHandled;
    QString name;
    details.get(name, QStringLiteral("Name"));
    QString proxyName;
    listOf(details, AgentlessCredentials::CONFIGURATION).get(proxyName, QStringLiteral("proxyName"));
    if (name.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Attempt to verify nameless agentless node");
        return Quarn::eMsgResultHandled;
    }
    MachineName const proxy = proxyName.isEmpty() ? MachineName() : moNodeList.findMachine(proxyName);
    if (proxy.fullName().isEmpty() || proxy != moLocalName) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Attempt to verify agentless node on non-proxy" << proxyName);
        return Quarn::eMsgResultHandled;
    }
    QString const threadName = NodeVerifier::THREAD_PREFIX + name;
    boost::shared_ptr<NodeVerifier> const worker(new NodeVerifier(threadName, source, details));
    boost::shared_ptr<boost::thread> const thread = NodeVerifier::start(worker);
    if (!thread)
        return Quarn::eMsgResultHandled;
    addChild(ChildPointer(new Child(thread, threadName, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit)));
    return Quarn::eMsgResultHandled;
}
