#include "nodewarden/nodeverifier.h"

#include "nodewarden/credentials.h"
#include "nodewarden/wardenthread.h"

#include "baselibrary/msg.h"
#include "baselibrary/remotefilesystem.h"
#include "baselibrary/trace.h"

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using Quarn::XmlListIterator;

QString const NodeVerifier::THREAD_PREFIX = QStringLiteral("Node Verifier");

namespace {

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

QString stringOf(XmlList const& list, QString const& name)
{
    QString value;
    list.get(value, name);
    return value;
}

} // namespace

NodeVerifier::NodeVerifier(QString const& threadName, MsgAddress const& requester, XmlList const& details)
    : msThreadName(threadName), moComms(threadName), moRequester(requester), moDetails(details.clone()),
      moConfiguration(emptyList()), moAddress(emptyList()), moAuthorization(emptyList()),
      meType(workerContextType(Quarn::Context::type()))
{
}

boost::shared_ptr<boost::thread> NodeVerifier::start(boost::shared_ptr<NodeVerifier> const& worker)
{
    try {
        return boost::shared_ptr<boost::thread>(new boost::thread([worker] { worker->body(); }));
    } catch (boost::thread_resource_error const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to start thread" << worker->msThreadName);
        return boost::shared_ptr<boost::thread>();
    }
}

bool NodeVerifier::verify()
{
    if (!moDetails.isValid() || moDetails.isEmpty() || !hasList(moDetails, AgentlessCredentials::CONFIGURATION) ||
        moDetails.first(QStringLiteral("Name")).isNull()) {
        msResult = QStringLiteral("Invalid system verification attempt");
        return false;
    }
    moConfiguration = listOf(moDetails, AgentlessCredentials::CONFIGURATION);
    msName = stringOf(moDetails, QStringLiteral("Name"));
    moAddress = listOf(moConfiguration, QStringLiteral("Address"));
    if (stringOf(moConfiguration, QStringLiteral("server")).isEmpty()) {
        msResult = QStringLiteral("Invalid/undefined server name");
        return false;
    }
    if (!hasList(moConfiguration, AgentlessCredentials::AUTHORIZATION)) {
        msResult = QStringLiteral("Invalid system authorization details");
        return false;
    }
    moAuthorization = listOf(moConfiguration, AgentlessCredentials::AUTHORIZATION);
    return authenticate();
}

bool NodeVerifier::checkPaths(QStringList const& paths, QStringList const& shares, QString& result)
{
    for (QString const& item : paths) {
        if (!item.startsWith(QStringLiteral("//")))
            continue;
        qsizetype const slash = item.indexOf(QLatin1Char('/'), 2);
        if (slash < 0)
            continue;
        qsizetype const end = item.indexOf(QLatin1Char('/'), slash + 1);
        QString const share = item.mid(slash + 1, end < 0 ? -1 : end - slash - 1);
        if (shares.contains(share, Qt::CaseInsensitive)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Found share" << share << "for" << item);
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to find share" << share << "for" << item);
        result = QStringLiteral("Path list specified unknown share: ") + item.left(slash + 1) + share;
        return false;
    }
    result.clear();
    return true;
}

bool NodeVerifier::authenticate()
{
    QString const server = stringOf(moConfiguration, QStringLiteral("server"));
    QString const domain = stringOf(moAddress, QStringLiteral("Domain"));
    QString const user = stringOf(moAuthorization, QStringLiteral("Username"));
    QString const password = stringOf(moAuthorization, QStringLiteral("Password"));
    QStringList paths;
    XmlList const pathList = listOf(moConfiguration, QStringLiteral("pathList"));
    for (XmlListIterator it = pathList.first(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeString)
            paths.append(it.getString());
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "authenticate()" << server << domain << user);

    Quarn::RemoteFileSystem::UncDomain domainEntity(domain);
    Quarn::RemoteFileSystem::UncServer serverEntity(server);
    if (!serverEntity.isValid()) {
        msResult = QStringLiteral("Unknown/invalid server name");
        return false;
    }
    if (paths.isEmpty()) {
        msResult = QStringLiteral("Empty path list");
        return false;
    }
    bool const viaDomain = !domain.isEmpty();
    Quarn::RemoteFileSystem::UncEntity& entity =
        viaDomain ? static_cast<Quarn::RemoteFileSystem::UncEntity&>(domainEntity) : serverEntity;
    if (!entity.logon(user, password)) {
        msResult = viaDomain ? QStringLiteral("Domain logon failed.") : QStringLiteral("Server logon failed.");
        // A logon this platform cannot attempt says so instead of blaming
        // the account.
        msResult += entity.lastError().isEmpty() ? QStringLiteral(" Invalid username/password")
                                                 : QStringLiteral(" ") + entity.lastError();
        return false;
    }
    bool verified = false;
    QStringList shares;
    if (!serverEntity.getShares(shares)) {
        msResult = QStringLiteral("Failed to enumerate available shares");
    } else if (shares.isEmpty()) {
        msResult = QStringLiteral("Server has no shares");
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Available shares:" << shares.size());
        for (QString const& share : shares)
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Share:" << share);
        verified = checkPaths(paths, shares, msResult);
    }
    entity.logoff();
    return verified;
}

XmlList NodeVerifier::answer(bool verified) const
{
    // The details go back without the account.
    XmlList details = moDetails.clone();
    XmlList configuration = listOf(details, AgentlessCredentials::CONFIGURATION);
    if (hasList(details, AgentlessCredentials::CONFIGURATION) &&
        !configuration.first(AgentlessCredentials::AUTHORIZATION).isNull()) {
        while (!configuration.first(AgentlessCredentials::AUTHORIZATION).isNull())
            configuration.remove(AgentlessCredentials::AUTHORIZATION);
        details.set(AgentlessCredentials::CONFIGURATION, configuration, XmlList::eSetModify);
    }
    XmlList body = emptyList();
    body.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    body.set(QStringLiteral("Verified"), verified, XmlList::eSetModify);
    if (!verified && !msResult.isEmpty())
        body.set(QStringLiteral("Result"), msResult, XmlList::eSetModify);
    return body;
}

void NodeVerifier::body()
{
    bool linked = false;
    bool const ran = runInThreadContext(meType, msThreadName, [this, &linked] {
        if (!moComms.connect(Quarn::Log::eProxyThroughParent)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to setup comms to verify a node");
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node verifier thread is done");
            return;
        }
        linked = true;
        initialize(CMRunning, eDoNotHonorHubShutdown);
        bool const verified = verify();
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Verified:" << verified << msResult);
        Msg(moRequester, QStringLiteral("NodeMgrVerifyNodeReply"), answer(verified)).send(true);
        release();
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Node verifier thread is done");
        moComms.disconnect();
    });
    if (!ran || !linked)
        moComms.failed();
}
