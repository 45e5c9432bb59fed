/*
 * Turns one cloud configuration list into an application with its address and login. The list is
 * handed in by the caller or asked from the node manager by message, and both constructors end in
 * loadConfig(), which checks the sections and builds the application. On the second way, a node
 * that refers to a credentials file has its account read from disk and put into the list first, so
 * loadConfig() sees the same form either way. Failures are traced and show as an object that is
 * not valid. Host names are resolved only when addresses are first asked for.
 */
#include "replication/catalogstore/webservice/cloud.h"

#include "replication/catalogstore/webservice/cloudcomm.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"
#include "platform/atomicfile.h"

#include <QUrl>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const AUTHORIZATION = QStringLiteral("Authorization");
QString const CONFIGURATION = QStringLiteral("Configuration");
// An account is a few short texts.
qint64 const CREDENTIALS_MAX = 64 * 1024;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// The sub-list of the name; empty when it is missing or no list.
XmlList listOf(XmlList const& list, QString const& name, bool* found = nullptr)
{
    XmlList out = emptyList();
    XmlListIterator const it = list.first(name);
    // The type is tested before get(), so a plain text under that name counts as missing. `found`
    // lets a caller tell a missing section from one that is there but empty, as both return an
    // empty list.
    bool const present = !it.isNull() && it.type() == XmlList::eTypeList && list.get(out, name);
    if (found != nullptr)
        *found = present;
    if (!present)
        out = emptyList();
    return out;
}

// A list can hold several entries of one name, so the old ones are removed until none is left.
// With two "Authorization" entries, the result has just the new one, and a later look-up cannot
// meet an old value.
template <typename T> void replaceItem(XmlList& list, QString const& name, T const& value)
{
    while (!list.first(name).isNull())
        list.remove(name);
    list.set(name, value, XmlList::eSetCreate);
}

} // namespace

// All four address items must be present. The first one missing ends the constructor before
// `mbValid` is set, though the items read so far stay filled in.
Cloud::Application::Application(XmlList const& address, XmlList const& authorization)
{
    if (!address.get(msName, QStringLiteral("Application"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get application name");
        return;
    }
    if (!address.get(msUrl, QStringLiteral("Url"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get application url," << msName);
        return;
    }
    QString port;
    if (!address.get(port, QStringLiteral("Port"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get application port," << msName);
        return;
    }
    if (!address.get(msBasePath, QStringLiteral("BasePath"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get basepath," << msName);
        return;
    }
    bool number = false;
    // A port that is no number becomes 0 and does not make the application invalid: "8080" gives
    // 8080, "http" gives 0.
    muiPort = port.toUInt(&number);
    if (!number)
        muiPort = 0;
    // The last step decides: only a login that tests as true makes the application valid.
    Login const login(authorization);
    if (login) {
        moLogin = login;
        mbValid = true;
    }
}

// Resolves on the first call and keeps the answer for later ones. A failed look-up is not kept:
// the caller gets an empty list, and the next call tries again.
QList<QHostAddress> Cloud::Application::addresses()
{
    if (moHostInfo.addresses().isEmpty()) {
        QHostInfo info;
        if (CloudComm::resolveUrl(info, msUrl))
            moHostInfo = info;
    }
    return moHostInfo.addresses();
}

// The clone gives the cloud a list of its own, apart from the one the caller holds.
Cloud::Cloud(XmlList const& configuration) : moConfiguration(configuration.clone())
{
    mbValid = loadConfig();
}

// Waits for the node manager's reply, so constructing can block for up to NODE_INFO_SECONDS. The
// name given here is then overwritten by loadConfig() with the provider's spelling in the
// configuration.
Cloud::Cloud(QString const& cloudName, QString const& applicationName) : msName(cloudName)
{
    XmlList const configuration = nodeAuth(cloudName, applicationName);
    if (configuration.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get cloud configuration from node manager");
        return;
    }
    moConfiguration = configuration;
    mbValid = loadConfig();
}

std::shared_ptr<Cloud::Application> Cloud::application(QString const& name) const
{
    // An unknown name gives a null pointer, which callers have to test for, as
    // Api::commandParams() does.
    return mtApplications.value(name);
}

XmlList Cloud::credentialsOf(QString const& nodeName)
{
    // The node manager's rule: the file named after the node, percent-encoded
    // so that no name reaches outside the directory.
    if (nodeName.isEmpty() || Quarn::FixedPath::config().isEmpty())
        return emptyList();
    // A node named "../x" leads to "..%2Fx.cfg" inside the credentials directory, since the slash
    // is encoded. "@" is exempt and stays readable in the file name.
    QString const path = Quarn::FixedPath::config() + QStringLiteral("/credentials/") +
                         QString::fromLatin1(QUrl::toPercentEncoding(nodeName, "@")) + QStringLiteral(".cfg");
    QByteArray bytes;
    unsigned error = 0;
    XmlList secrets;
    // The read comes first because fromBinary() needs its bytes. An unreadable file and one that
    // holds no valid list both give an empty list, which nodeAuth() takes as a reason to pass over
    // the node.
    if (Quarn::Platform::readFile(path, CREDENTIALS_MAX, bytes, error) != Quarn::Platform::eReadFileOk ||
        !secrets.fromBinary(bytes)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read the credentials of" << nodeName
                                                       << Quarn::TraceErrorCode(error));
        return emptyList();
    }
    return secrets;
}

// Returns the configuration of the first node that fits both names and has a usable account, or an
// empty list if there is none or the node manager does not answer. A node that fails a test is
// skipped and the search goes on.
XmlList Cloud::nodeAuth(QString const& cloudName, QString const& applicationName)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "NodeAuth: Request the nodes from the node manager");
    Quarn::MsgAddress const nodeWarden(NODE_WARDEN, NODE_WARDEN);
    XmlList result = emptyList();
    if (!Quarn::Msg(nodeWarden, QStringLiteral("NodeInfoRequest"), emptyList()).send(true)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get node list from node manager");
        return result;
    }
    // The request carries no filter, so the reply is searched here for the wanted node.
    Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("NodeInfoReply"), NODE_INFO_SECONDS);
    if (!reply.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get node list from node manager");
        return result;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got node information\n" << Quarn::traceForm(reply.body()));
    XmlList const& body = reply.body();
    for (XmlListIterator it = body.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const node = it.getXmlList();
        XmlList const details = listOf(node, QStringLiteral("AgentlessDetails"));
        if (details.isEmpty())
            continue;
        XmlList configuration = listOf(details, CONFIGURATION);
        if (configuration.isEmpty())
            continue;
        QString provider;
        // The configured provider is what `cloudName` is matched against, ignoring case; the
        // node's own name plays no part in the choice.
        if (!configuration.get(provider, QStringLiteral("Provider")) ||
            provider.compare(cloudName, Qt::CaseInsensitive) != 0)
            continue;
        bool hasAddress = false;
        XmlList const address = listOf(configuration, QStringLiteral("Address"), &hasAddress);
        QString application;
        if (!hasAddress || !address.get(application, QStringLiteral("Application")) ||
            application.compare(applicationName, Qt::CaseInsensitive) != 0)
            continue;
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Found cloud info" << cloudName << "," << applicationName);
        XmlList const authorization = listOf(configuration, AUTHORIZATION);
        if (authorization.isEmpty())
            continue;
        XmlList account = authorization;
        // The presence of the item is what counts; its value is not read. The file is found from
        // the node's name instead, and without a name credentialsOf() returns an empty list and
        // the node is skipped.
        if (!authorization.first(QStringLiteral("CredentialsFile")).isNull()) {
            QString name;
            node.get(name, QStringLiteral("Name"));
            account = credentialsOf(name);
            if (account.isEmpty())
                continue;
        }
        // Cloned before the change, so that putting the account in cannot alter the reply that
        // `body` and the iterator still refer to.
        configuration = configuration.clone();
        replaceItem(configuration, AUTHORIZATION, account);
        result = configuration;
        break;
    }
    return result;
}

// Checks the sections in order and stops at the first that is missing or empty, each with its own
// trace. Nothing is added to the applications unless all of them passed.
bool Cloud::loadConfig()
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN: loadConfig:" << Quarn::traceForm(moConfiguration));
    if (!moConfiguration.get(msName, QStringLiteral("Provider"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get cloud name");
        return false;
    }
    bool found = false;
    XmlList const address = listOf(moConfiguration, QStringLiteral("Address"), &found);
    if (!found) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get cloud address section, cloud" << msName);
        return false;
    }
    if (address.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No applications in cloud applications list, cloud"
                                                       << msName);
        return false;
    }
    // Taken as it stands: a reference to a credentials file is followed in nodeAuth() only, so a
    // list passed to the constructor must hold the account itself.
    XmlList const authorization = listOf(moConfiguration, AUTHORIZATION);
    if (authorization.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Application authorization section is empty, cloud"
                                                       << msName);
        return false;
    }
    if (!loadApplication(address, authorization)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to load applications, cloud" << msName);
        return false;
    }
    return true;
}

bool Cloud::loadApplication(XmlList const& address, XmlList const& authorization)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "IN:" << "Cloud::loadApplication");
    auto application = std::make_shared<Application>(address, authorization);
    // Tested before the insert, so only valid applications are ever handed out by application().
    if (!application->isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error creating application");
        return false;
    }
    mtApplications.insert(application->name().toLower(), application);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "adding application" << application->name() << "url"
                                                  << application->url() << "port" << application->port()
                                                  << "basepath" << application->basePath());
    return true;
}
