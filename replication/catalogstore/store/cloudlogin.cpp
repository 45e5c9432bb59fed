/*
 * Takes a log-in request through a chain of steps: details, configuration, address, application
 * name, cloud, session, log-in, location index. The first step that fails leaves the chain with
 * success still false, and both outcomes meet at one reply. The reply is built from the details as
 * far as they were read. Between messages the object keeps only the condition that it passes to
 * each session.
 */
#include "replication/catalogstore/store/cloudlogin.h"

#include "replication/catalogstore/locationhash/locationhash.h"
#include "replication/catalogstore/store/repositorymessages.h"
#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/session.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#define LOGIN_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const AGENTLESS_DETAILS = QStringLiteral("AgentlessDetails");
QString const CONFIGURATION = QStringLiteral("Configuration");
QString const ADDRESS = QStringLiteral("Address");
QString const AUTHORIZATION = QStringLiteral("Authorization");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");

Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

// The node's details as received, without the account.
Quarn::XmlList withoutAccount(Quarn::XmlList const& details)
{
    // The account is taken out of a clone of the configuration, which then replaces the section in
    // the cloned details. Details without a configuration section come back unchanged.
    Quarn::XmlList out = details.clone();
    Quarn::XmlList configuration;
    if (out.get(configuration, CONFIGURATION)) {
        Quarn::XmlList plain = configuration.clone();
        // Repeated until first() finds no entry, so a section that carries two of them loses both.
        while (!plain.first(AUTHORIZATION).isNull())
            plain.remove(AUTHORIZATION);
        out.set(CONFIGURATION, plain, Quarn::XmlList::eSetModify);
    }
    return out;
}

} // namespace

CloudLogin::CloudLogin(std::shared_ptr<Quarn::MsgCondition> done) : mpoDone(std::move(done)) {}

// Machine, name and group must all match; the name alone would also admit a context of that name
// on another machine.
bool CloudLogin::fromNodeWarden(Quarn::Msg const& msg)
{
    Quarn::MsgAddress const& source = msg.source();
    return RepositoryMessages::fromThisMachine(source) && source.name() == NODE_WARDEN &&
           source.group() == NODE_WARDEN;
}

Quarn::MsgResult CloudLogin::handleCloudAuth(Quarn::Msg const& msg)
{
    LOGIN_TRACE(TraceDebug, << "IN:" << "CatalogStore::handleCloudAuth");
    // A refused sender gets no reply, only a trace entry, and the message still counts as handled.
    if (!fromNodeWarden(msg)) {
        LOGIN_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    bool success = false;
    Quarn::XmlList details = emptyList();
    do {
        Quarn::XmlList const body = msg.body();
        if (!body.get(details, AGENTLESS_DETAILS)) {
            // The reply uses details after a failure too, so the list is emptied again whatever
            // the failed get left in it.
            details = emptyList();
            LOGIN_TRACE(TraceAlways, << "Failed to get agentless details from message");
            break;
        }
        Quarn::XmlList configuration;
        if (!details.get(configuration, CONFIGURATION)) {
            LOGIN_TRACE(TraceAlways, << "Failed to get cloud configuration section");
            break;
        }
        Quarn::XmlList address;
        if (!configuration.get(address, ADDRESS)) {
            LOGIN_TRACE(TraceAlways, << "Failed to get cloud address section");
            break;
        }
        QString application;
        if (!address.get(application, QStringLiteral("Application"))) {
            LOGIN_TRACE(TraceAlways, << "Failed to get application name");
            break;
        }
        Cloud const cloud(configuration);
        if (!cloud.isValid()) {
            LOGIN_TRACE(TraceAlways, << "Failed to create cloud, application" << application);
            break;
        }
        Session session(mpoDone, cloud, application);
        if (!session.isValid()) {
            LOGIN_TRACE(TraceAlways, << "Failed to create cloud session" << "cloud" << cloud.name() << "app"
                                     << application);
            break;
        }
        if (session.login() != 0) {
            LOGIN_TRACE(TraceAlways, << "Failed to login to session, cloud:" << cloud.name() << "app:" << application);
            break;
        }
        CloudLocationHash locations(CLOUD_LOCATION_MAP);
        unsigned const index = locations.create(CloudLocation(cloud.name(), application), false);
        LOGIN_TRACE(TraceVerbose, << "Cloud location" << cloud.name() << application << "has index" << index);
        // Index 0 counts as a failure although the log-in worked: 7 gives success true, 0 gives
        // false.
        success = index != 0;
    } while (false);

    Quarn::XmlList reply = emptyList();
    // Failed steps arrive here as well: with no application name, for example, the sender gets its
    // details back, less the account, with success false.
    reply.set(AGENTLESS_DETAILS, withoutAccount(details), Quarn::XmlList::eSetModify);
    reply.set(QStringLiteral("success"), success, Quarn::XmlList::eSetModify);
    msg.reply(QStringLiteral("MdsCloudAuthReply"), reply, Quarn::eMsgDoNotCompress, true);
    return Quarn::eMsgResultHandled;
}
