// adminnode: the nodes of the system from a shell. Through the node manager
// it authorizes, deauthorizes, deletes, discovers and lists nodes; through a
// node's distributor it lists, validates and resynchronises the node's
// replication paths; the central monitoring controller gives a node's
// statistics. In interactive mode the candidates are listed with numbers and
// the user's choice is read from standard input.
//
// Every failure - a refusal, a reply that did not come, a service that is
// not running, an unrecognised choice - is a line on standard error and exit
// code 1.

#include "cli/common/clitool.h"
#include "cli/common/nodenames.h"
#include "cli/common/servicerequest.h"
#include "cli/configset/networkaddress.h"
#include "monitor/common/statreply.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllistnested.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace po = boost::program_options;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::XmlList;
using Quarn::XmlListIterator;
using Quarn::Cli::printLine;
using Quarn::Cli::ServiceRequest;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const DISTRIBUTOR = QStringLiteral("Distributor");
int const REPLY_SECONDS = 30;
// The node manager answers an authorization once the node confirmed it, or
// when its own wait of 300 seconds for the confirmation ends.
int const AUTHORIZE_REPLY_SECONDS = 330;
// How long a discovery waits for the node to answer.
int const DISCOVER_SECONDS = 30;

char const* const NODE_MANAGER_TIMEOUT = "Timed out waiting for reply from node manager";
char const* const PATH_LIST_TIMEOUT = "Timed out waiting for path list";

// One replication path as a distributor lists it.
struct StorePath {
    QString SourceNode;
    QString SourceName;
    QString StoreName;
    QString StoreType;
};

// The source name as a person reads it: a store of a node's whole
// protected data (every repository store, and a mirror without a source
// path) has none.
QString shownSourceName(StorePath const& path)
{
    return path.SourceName.isEmpty() ? QStringLiteral("(all paths)") : path.SourceName;
}

// Whether the node's hub link says it can be reached: "reachable",
// "unreachable" or, while its hub has not yet told, "unknown".
QString reachability(QString const& hubState)
{
    if (hubState == QLatin1String("Connected") || hubState == QLatin1String("Authorized") ||
        hubState == QLatin1String("Unauthorized"))
        return QStringLiteral("reachable");
    if (hubState == QLatin1String("Unavailable") || hubState == QLatin1String("Disconnecting") ||
        hubState == QLatin1String("Invalid"))
        return QStringLiteral("unreachable");
    return QStringLiteral("unknown");
}

// The listing filter and the choice tables, shared by the printouts and the
// interactive actions of one run (single-threaded).
bool listAuthorized = false;
bool listUnauthorized = false;
bool numberNodes = false;
std::vector<std::pair<QString, MachineName>> nodeChoices;
std::vector<std::pair<QString, StorePath>> pathChoices;

QString translated(char const* text)
{
    return QCoreApplication::translate("AdminNode", text);
}

// Why a wait for `service` ended without its answer; `timeout` is the line
// for a reply that did not come in time.
QString unanswered(ServiceRequest const& request, QString const& service, char const* timeout)
{
    switch (request.failure()) {
    case ServiceRequest::eFailureTimeout:
        return QString::fromLatin1(timeout);
    case ServiceRequest::eFailureUndeliverable:
    case ServiceRequest::eFailureEnded:
        return QStringLiteral("The %1 is not running").arg(service);
    case ServiceRequest::eFailureHubGone:
        return QStringLiteral("The hub went away while waiting for the %1").arg(service);
    case ServiceRequest::eFailureSend:
    case ServiceRequest::eFailureNone:
        break;
    }
    return QStringLiteral("Unable to send the request to the %1").arg(service);
}

// ---- Node manager ---------------------------------------------------------

// An authorize, deauthorize or remove request and its answer: `done` on
// standard output, or the node manager's refusal text on standard error.
int nodeManagerChange(QString const& name, XmlList const& body, QString const& replyName, int seconds,
                      QString const& done)
{
    ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
    Msg reply;
    if (request.send(name, body))
        reply = request.wait(replyName, seconds);
    if (!reply.isValid()) {
        printLine(std::cerr, unanswered(request, QStringLiteral("node manager"), NODE_MANAGER_TIMEOUT));
        return 1;
    }
    if (reply.get(QStringLiteral("Result"), false)) {
        printLine(std::cout, done);
        return 0;
    }
    QString text = reply.get(QStringLiteral("String"), QString());
    if (text.isEmpty())
        text = QStringLiteral("The node manager refused the request");
    printLine(std::cerr, text);
    return 1;
}

int sendNodeAuthorize(QString const& name, bool state)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return nodeManagerChange(QStringLiteral("NodeAuthorizeRequest"), body, QStringLiteral("NodeAuthorizeReply"),
                             AUTHORIZE_REPLY_SECONDS,
                             (state ? QStringLiteral("Authorized ") : QStringLiteral("Deauthorized ")) + name);
}

int sendNodeRemove(QString const& name)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    return nodeManagerChange(QStringLiteral("NodeMgrNodeRemoveRequest"), body, QStringLiteral("NodeMgrNodeRemoveReply"),
                             REPLY_SECONDS, QStringLiteral("Removed ") + name + QStringLiteral(" from the node list"));
}

// The names of the nodes of a node-information post.
QSet<QString> nodeNames(Msg const& info)
{
    QSet<QString> names;
    for (XmlListIterator item = info.body().first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        MachineName name;
        item.getXmlList().get(name, QStringLiteral("Name"));
        if (!name.fullName().isEmpty())
            names.insert(name.fullName());
    }
    return names;
}

// The full name of the node of a node-information post that `text` names:
// by its full name, its node name (letter case aside) or one of its
// addresses; empty when none.
QString listedNode(Msg const& info, QString const& text)
{
    QString const wanted = text.trimmed();
    for (XmlListIterator item = info.body().first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const node = item.getXmlList();
        MachineName name;
        node.get(name, QStringLiteral("Name"));
        if (name.fullName().isEmpty())
            continue;
        bool named = name.fullName().compare(wanted, Qt::CaseInsensitive) == 0 ||
                     name.nodeName().compare(wanted, Qt::CaseInsensitive) == 0;
        XmlList const details = Quarn::nestedXmlList(node, QStringLiteral("Details"));
        for (XmlListIterator address = details.first(); !named && !address.isNull(); address.next())
            named = address.type() == XmlList::eTypeString && address.getString().trimmed() == wanted;
        if (named)
            return name.fullName();
    }
    return QString();
}

// A host address (with the port of a hub that does not use the usual one)
// also goes as the address to probe, so the node manager need not resolve
// it as a name. The node list is watched from before the request: a node
// that answers the probe joins it as an unauthorized node, which is said;
// when none joins within DISCOVER_SECONDS the tool says so and fails (a node
// that refuses the master says why only on its own side).
int sendDiscoverNode(QString const& text)
{
    ServiceRequest watch(NODE_WARDEN, NODE_WARDEN);
    watch.setCookie(QStringLiteral("AdminNodeDiscover"));
    Msg info;
    if (watch.send(QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"), Quarn::emptyXmlList()))
        info = watch.wait(QStringLiteral("NodeMgrNotifyNodeInfoPost"), REPLY_SECONDS);
    if (!info.isValid()) {
        printLine(std::cerr, unanswered(watch, QStringLiteral("node manager"), NODE_MANAGER_TIMEOUT));
        return 1;
    }
    QSet<QString> const known = nodeNames(info);
    QString const listed = listedNode(info, text);
    if (!listed.isEmpty()) {
        printLine(std::cout, QStringLiteral("Node %1 is listed already (adminnode -l shows whether it is authorized)")
                                 .arg(listed));
        return 0;
    }

    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Discover"), text, XmlList::eSetModify);
    NetworkAddress const address(text);
    if (address.isValid() && address.mask() == 0xFFFFFFFFu) {
        XmlList data = Quarn::emptyXmlList();
        data.set(QStringLiteral("Address"), text.trimmed(), XmlList::eSetCreate);
        body.set(QStringLiteral("Data"), data, XmlList::eSetModify);
    }
    ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
    if (!request.send(QStringLiteral("DiscoverNodePost"), body, true)) {
        printLine(std::cerr, unanswered(request, QStringLiteral("node manager"), NODE_MANAGER_TIMEOUT));
        return 1;
    }
    printLine(std::cout, QStringLiteral("Asked the node manager to discover ") + text);
    QDeadlineTimer const deadline(DISCOVER_SECONDS * 1000);
    while (!deadline.hasExpired()) {
        int const seconds = static_cast<int>((deadline.remainingTime() + 999) / 1000);
        Msg const update = watch.wait(QStringLiteral("NodeMgrNotifyNodeInfoPost"), std::max(1, seconds));
        if (!update.isValid())
            break;
        for (QString const& name : nodeNames(update)) {
            if (known.contains(name))
                continue;
            printLine(std::cout, QStringLiteral("Node %1 answered and is listed as unauthorized; admit it with "
                                                "adminnode -a %1")
                                     .arg(name));
            return 0;
        }
    }
    printLine(std::cerr, QStringLiteral("No new node answered %1 within %2 seconds: check that its suite runs, that "
                                        "this machine reaches it on its link port (30304 unless set) and that it has "
                                        "this suite's key (a node with another key logs \"proof does not match\")")
                             .arg(text)
                             .arg(DISCOVER_SECONDS));
    return 1;
}

void printNodeList(Msg const& message)
{
    int number = 0;
    for (XmlListIterator item = message.body().first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const node = item.getXmlList();
        MachineName name;
        node.get(name, QStringLiteral("Name"));
        QString details;
        XmlList const detailList = Quarn::nestedXmlList(node, QStringLiteral("Details"));
        for (XmlListIterator detail = detailList.first(); !detail.isNull(); detail.next()) {
            if (detail.type() == XmlList::eTypeString)
                details += detail.getString() + QLatin1Char(' ');
        }
        bool authorized = false;
        XmlList const states = Quarn::nestedXmlList(node, QStringLiteral("States"));
        states.get(authorized, QStringLiteral("Authorized"));
        QString hubState;
        states.get(hubState, QStringLiteral("HubState"));
        QString osName;
        Quarn::nestedXmlList(node, QStringLiteral("OsDetails")).get(osName, QStringLiteral("OsName"));
        QString version;
        node.get(version, QStringLiteral("Version"));
        if ((listAuthorized || listUnauthorized) && !(listAuthorized && authorized) &&
            !(listUnauthorized && !authorized))
            continue;
        QString const state = authorized ? translated("Authorized") : translated("Unauthorized");
        // The reachability goes last: the OS name before it may hold blanks.
        QString line = name.fullName() + QLatin1Char(' ') + details + QLatin1Char(' ') + state + QLatin1Char(' ') +
                       version + QLatin1Char(' ') + osName + QLatin1Char(' ') + reachability(hubState);
        if (numberNodes) {
            QString const key = QString::number(number++);
            line = key + QStringLiteral("  ") + line;
            nodeChoices.emplace_back(key, name);
        }
        printLine(std::cout, line);
    }
}

// Registers for the node information and prints the list it brings; false
// (and `failure` on standard output) when none came.
bool listNodes(char const* timeout)
{
    ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
    request.setCookie(QStringLiteral("AdminNodeCli"));
    Quarn::Cli::NodeNames names;
    if (!names.load(request)) {
        printLine(std::cerr, unanswered(request, QStringLiteral("node manager"), timeout));
        return false;
    }
    printNodeList(names.list());
    return true;
}

// The machine a command line names: a full name "<node>@<id>" as it is; a
// node name alone (the name every screen shows) is looked up, letter case
// aside, among this machine and the nodes the node manager lists. False,
// with the line on standard error, when no node or more than one has it.
bool resolveNode(QString const& text, MachineName& machine)
{
    if (text.contains(QLatin1Char('@'))) {
        machine = MachineName(text);
        return true;
    }
    ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
    request.setCookie(QStringLiteral("AdminNodeCli"));
    Quarn::Cli::NodeNames names;
    bool const listed = names.load(request);
    QList<MachineName> const found = names.matching(text);
    if (!listed && found.isEmpty()) {
        printLine(std::cerr, unanswered(request, QStringLiteral("node manager"), NODE_MANAGER_TIMEOUT));
        return false;
    }
    if (found.size() == 1) {
        machine = found.first();
        return true;
    }
    if (found.isEmpty())
        printLine(std::cerr, QStringLiteral("Unknown node %1: adminnode -l lists the nodes").arg(text));
    else
        printLine(std::cerr, QStringLiteral("More than one node is named %1: give its full name (adminnode -l)").arg(text));
    return false;
}

// ---- Distributor ----------------------------------------------------------

// The path list of the machine's distributor, with the machine it came
// from; an invalid message (and the line on standard error) when none came.
Msg requestStoreList(MachineName const& machine)
{
    ServiceRequest request(machine, DISTRIBUTOR, DISTRIBUTOR);
    if (!request.send(QStringLiteral("DistribListStores"), Quarn::emptyXmlList())) {
        printLine(std::cerr, QStringLiteral("Unable to send store list request for ") + machine.fullName());
        return Msg();
    }
    printLine(std::cout, QStringLiteral("Sent store list request for ") + machine.fullName());
    Msg const reply = request.wait(QStringLiteral("DistribListStoresReply"), REPLY_SECONDS);
    if (!reply.isValid())
        printLine(std::cerr, unanswered(request, QStringLiteral("distributor of ") + machine.fullName(),
                                        PATH_LIST_TIMEOUT));
    return reply;
}

void printPathList(Msg const& message, bool numbered)
{
    pathChoices.clear();
    if (message.body().isEmpty()) {
        printLine(std::cout, "No paths to validate");
        return;
    }
    int number = 0;
    for (XmlListIterator item = message.body().first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = item.getXmlList();
        StorePath path;
        entry.get(path.SourceNode, QStringLiteral("SourceNode"));
        entry.get(path.SourceName, QStringLiteral("SourceName"));
        entry.get(path.StoreName, QStringLiteral("StoreName"));
        entry.get(path.StoreType, QStringLiteral("StoreType"));
        QString const text = path.StoreType + QLatin1Char(' ') + path.SourceNode + QStringLiteral(": ") +
                             shownSourceName(path) + QStringLiteral(" -> ") + path.StoreName;
        if (numbered) {
            QString const key = QString::number(number++);
            printLine(std::cout, key + text);
            pathChoices.emplace_back(key, path);
        } else {
            printLine(std::cout, text);
        }
    }
}

// A validation (`validate`) or resynchronisation request for one path.
int sendPathRequest(MachineName const& machine, StorePath const& path, bool validate)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("StoreType"), path.StoreType, XmlList::eSetModify);
    body.set(QStringLiteral("SourceNode"), path.SourceNode, XmlList::eSetModify);
    body.set(QStringLiteral("SourceName"), path.SourceName, XmlList::eSetModify);
    body.set(QStringLiteral("StoreName"), path.StoreName, XmlList::eSetModify);
    ServiceRequest request(machine, DISTRIBUTOR, DISTRIBUTOR);
    QString const what = validate ? QStringLiteral("validation") : QStringLiteral("resync");
    if (request.send(validate ? QStringLiteral("DistribValidate") : QStringLiteral("DistribResync"), body, true)) {
        printLine(std::cout, QStringLiteral("Sent %1 request for %2 to %3 on machine %4")
                                 .arg(what, shownSourceName(path), path.StoreName, path.SourceNode));
        return 0;
    }
    printLine(std::cerr, QStringLiteral("Failed to send %1 request for %2 %3 on machine %4")
                             .arg(what, shownSourceName(path), path.StoreName, path.SourceNode));
    return 1;
}

// Every path of the machine's distributor, one request each.
int allPaths(MachineName const& machine, bool validate)
{
    Msg const reply = requestStoreList(machine);
    if (!reply.isValid())
        return 1;
    printPathList(reply, true);
    MachineName const from = reply.source().machine().fullName().isEmpty() ? machine : reply.source().machine();
    int code = 0;
    for (auto const& [key, path] : pathChoices)
        code |= sendPathRequest(from, path, validate);
    return code;
}

// The five fields of "machine%SourceNode%SourceName%StoreName%StoreType";
// empty unless there are five and all but the source name (empty for a
// path of the whole node, as -v lists it) hold something.
QStringList pathFields(std::string const& text)
{
    QStringList const fields = QString::fromStdString(text).split(QLatin1Char('%'));
    if (fields.size() != 5)
        return QStringList();
    for (int field : {0, 1, 3, 4}) {
        if (fields[field].isEmpty())
            return QStringList();
    }
    return fields;
}

int pathFromText(std::string const& text, bool validate)
{
    QStringList const fields = pathFields(text);
    MachineName machine;
    if (!resolveNode(fields[0], machine))
        return 1;
    StorePath const path{fields[1], fields[2], fields[3], fields[4]};
    return sendPathRequest(machine, path, validate);
}

// ---- Statistics -----------------------------------------------------------

void printNodeMetrics(QString const& text)
{
    QString id;
    QString node;
    QString values;
    splitReplyKey(text, id, node, values);
    printLine(std::cout, QStringLiteral("Staticstics for node ") + node);
    boost::shared_ptr<IconicReply> const reply = parseIconicReply(values);
    std::pair<char const*, QString const*> const shown[] = {
        {"Resyncing: ", &reply->msResync},          {"Resync Required: ", &reply->msResyncReq},
        {"Gone Async: ", &reply->msAsync},          {"Got Error Logs: ", &reply->msLog},
        {"Out Of Date Rules: ", &reply->msRules},   {"Node State: ", &reply->msState},
        {"Stopped Filter: ", &reply->msStopped},    {"Stopped Distribution: ", &reply->msPaused},
    };
    for (auto const& [label, value] : shown) {
        if (value->isEmpty())
            continue;
        bool number = false;
        long long const parsed = value->toLongLong(&number);
        printLine(std::cout, QString::fromLatin1(label) + QString::number(number ? parsed : 0));
    }
}

// The start-of-day services of this machine that do not run, as its hub
// says, one line each: a node whose badges look well may still lack the
// service that keeps its store or its log.
void printServicesDown()
{
    Msg request(Quarn::MsgAddress(Quarn::MsgAddress::Manager), QStringLiteral("HubMgrPersistentProcessListRequest"),
                Quarn::emptyXmlList());
    request.setCookie(QStringLiteral("AdminNodeServices"));
    if (!request.send(true))
        return;
    Msg const reply = Msg::wait(QStringLiteral("HubMgrPersistentProcessListReply"), REPLY_SECONDS);
    if (!reply.isValid() || reply.getCookie() != request.getCookie())
        return;
    XmlList const body = reply.body();
    for (XmlListIterator it = body.first(QStringLiteral("Service")); !it.isNull(); it.next(QStringLiteral("Service"))) {
        XmlList service;
        bool running = true;
        QString serviceName;
        QString status;
        if (!body.get(service, it) || !service.get(running, QStringLiteral("Running")) || running)
            continue;
        service.get(serviceName, QStringLiteral("Name"));
        service.get(status, QStringLiteral("Status"));
        printLine(std::cout, QStringLiteral("Service not running: %1 (%2)").arg(serviceName, status));
    }
}

int requestNodeMetrics(QString const& name)
{
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("MonitorStatRequestNodeNameItem"), name, XmlList::eSetModify);
    body.set(QStringLiteral("MonitorStatRequestIdItem"), QStringLiteral("FakeId"), XmlList::eSetModify);
    ServiceRequest request(QStringLiteral("CentralDirector"), QStringLiteral("Stats"));
    Msg reply;
    if (request.send(QStringLiteral("MonitorStatIconicOneOff"), body))
        reply = request.wait(QStringList{QStringLiteral("MonitorStatValueFeed"), QStringLiteral("MonitorStatNodeNotFound")},
                             REPLY_SECONDS, true);
    if (!reply.isValid()) {
        printLine(std::cerr, unanswered(request, QStringLiteral("central monitoring controller"),
                                        "Timed out waiting for reply from central controller"));
        return 1;
    }
    if (reply.name() == QLatin1String("MonitorStatNodeNotFound")) {
        printLine(std::cerr, "Unable to find statistic for node");
        return 1;
    }
    printNodeMetrics(reply.get(QStringLiteral("MonitorRequestValueFeedItem"), QString()));
    if (Quarn::MachineName(name) == Quarn::Context::machineName())
        printServicesDown();
    return 0;
}

// ---- Interactive choice ---------------------------------------------------

QString readWord()
{
    std::string word;
    if (!(std::cin >> word))
        word.clear();
    return QString::fromStdString(word);
}

// The node the user picks from the numbered list; false (and the line) when
// the word names none.
bool chooseNode(QString const& prompt, MachineName& chosen)
{
    printLine(std::cout, prompt);
    QString const word = readWord();
    for (auto const& [key, name] : nodeChoices) {
        if (key == word) {
            chosen = name;
            return true;
        }
    }
    printLine(std::cerr, QStringLiteral("Node selection unrecognized ") + word);
    return false;
}

int choosePath(MachineName const& node, bool validate)
{
    Msg const reply = requestStoreList(node);
    if (!reply.isValid())
        return 1;
    printPathList(reply, true);
    if (pathChoices.empty())
        return 0;
    printLine(std::cout, "Enter number to select path");
    QString const word = readWord();
    for (auto const& [key, path] : pathChoices) {
        if (key == word) {
            MachineName const from = reply.source().machine().fullName().isEmpty() ? node : reply.source().machine();
            return sendPathRequest(from, path, validate);
        }
    }
    printLine(std::cerr, QStringLiteral("Path selection not recognised ") + word);
    return 1;
}

int interactive(po::variables_map const& options)
{
    // The first action of the chain decides which nodes are offered.
    char const* const chain[] = {"authorize",     "unauthorize", "delete",           "list-validation", "validate-all-paths",
                                 "validate-path", "resync",      "resync-all-paths", "nodemetrics"};
    std::string action;
    for (char const* name : chain) {
        if (options.count(name)) {
            action = name;
            break;
        }
    }
    if (action.empty())
        return 0;
    listAuthorized = action == "unauthorize";
    listUnauthorized = action == "authorize" || action == "delete";
    numberNodes = true;
    if (!listNodes("Timed out waiting for reply from node manager. If node name is known then try non interactive "
                   "mode"))
        return 1;
    QString const prompt = action == "nodemetrics" ? QStringLiteral("Enter number to select node")
                                                   : QStringLiteral("Enter number to select node ");
    MachineName node;
    if (!chooseNode(prompt, node))
        return 1;
    QString const name = node.fullName();
    if (action == "authorize")
        return sendNodeAuthorize(name, true);
    if (action == "unauthorize")
        return sendNodeAuthorize(name, false);
    if (action == "delete")
        return sendNodeRemove(name);
    if (action == "list-validation") {
        Msg const reply = requestStoreList(node);
        if (!reply.isValid())
            return 1;
        printPathList(reply, false);
        return 0;
    }
    if (action == "validate-all-paths")
        return allPaths(node, true);
    if (action == "validate-path")
        return choosePath(node, true);
    if (action == "resync")
        return choosePath(node, false);
    if (action == "resync-all-paths")
        return allPaths(node, false);
    return requestNodeMetrics(name);
}

// ---- Body -----------------------------------------------------------------

std::string value(po::variables_map const& options, char const* name)
{
    return options[name].as<std::string>();
}

QString text(po::variables_map const& options, char const* name)
{
    return QString::fromStdString(value(options, name));
}

int body(po::variables_map const& options)
{
    if ((options.count("authorize") && options.count("unauthorize")) ||
        (options.count("delete") && options.count("discover"))) {
        printLine(std::cerr, "Options cannot be used together");
        return 1;
    }
    int code = 0;
    if (options.count("discover")) {
        code |= sendDiscoverNode(text(options, "discover"));
    } else if (options.count("list-all") || options.count("list-authorized") || options.count("list-unathorized")) {
        listAuthorized = !options.count("list-all") && options.count("list-authorized");
        listUnauthorized = !options.count("list-all") && !options.count("list-authorized");
        numberNodes = false;
        if (!listNodes(NODE_MANAGER_TIMEOUT))
            code = 1;
    }

    if (options.count("interactive"))
        return code | interactive(options);
    MachineName node;
    if (options.count("authorize"))
        return code | (resolveNode(text(options, "authorize"), node) ? sendNodeAuthorize(node.fullName(), true) : 1);
    if (options.count("unauthorize"))
        return code | (resolveNode(text(options, "unauthorize"), node) ? sendNodeAuthorize(node.fullName(), false) : 1);
    if (options.count("delete"))
        return code | (resolveNode(text(options, "delete"), node) ? sendNodeRemove(node.fullName()) : 1);
    if (options.count("list-validation")) {
        if (!resolveNode(text(options, "list-validation"), node))
            return 1;
        Msg const reply = requestStoreList(node);
        if (!reply.isValid())
            return 1;
        printPathList(reply, true);
        return code;
    }
    if (options.count("validate-all-paths"))
        return code | (resolveNode(text(options, "validate-all-paths"), node) ? allPaths(node, true) : 1);
    if (options.count("validate-path"))
        return code | pathFromText(value(options, "validate-path"), true);
    if (options.count("resync"))
        return code | pathFromText(value(options, "resync"), false);
    if (options.count("resync-all-paths"))
        return code | (resolveNode(text(options, "resync-all-paths"), node) ? allPaths(node, false) : 1);
    if (options.count("nodemetrics"))
        return code | (resolveNode(text(options, "nodemetrics"), node) ? requestNodeMetrics(node.fullName()) : 1);
    return code;
}

// A replication path that does not have its five fields, named.
std::string badValue(po::variables_map const& options)
{
    for (char const* name : {"validate-path", "resync"}) {
        if (options.count(name) && pathFields(value(options, name)).isEmpty())
            return "Invalid path '" + value(options, name) + "' for --" + name +
                   ": give machine%SourceNode%SourceName%StoreName%StoreType, as adminnode -v lists them";
    }
    return std::string();
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Nodes Authorization/Unauthorization", 80);
    options.add_options()("authorize,a", po::value<std::string>(), "Authorize node")(
        "unauthorize,u", po::value<std::string>(), "Deauthorize node")("delete,D", po::value<std::string>(),
                                                                       "Delete node from list")(
        "discover,d", po::value<std::string>(), "Discover node (IP or DNS resolvable name)");
    po::options_description lists("Nodes Lists", 80);
    lists.add_options()("list-all,l", "List all nodes")("list-authorized,t", "List all authorized nodes")(
        "list-unathorized,o", "List all unauthorized nodes");
    po::options_description validation("Validation", 80);
    validation.add_options()("list-validation,v", po::value<std::string>(), "List all validation paths for node")(
        "validate-path,p", po::value<std::string>()->multitoken(),
        "Validate path for node (use % for seperation of node and path)")(
        "validate-all-paths,P", po::value<std::string>(), "Validate all paths for node");
    po::options_description resync("Resynchronization", 80);
    resync.add_options()("resync,r", po::value<std::string>()->multitoken(),
                         "Resync for node (use % to seperate node and path")(
        "resync-all-paths,R", po::value<std::string>(), "Reync all paths for node");
    po::options_description other("Other", 80);
    other.add_options()("nodemetrics,q", po::value<std::string>(), "Query statistics for node")(
        "interactive,i", "Human friendly interaction mode")("help,h", "Display help");
    options.add(lists).add(validation).add(resync).add(other);

    Quarn::Cli::ToolS tool;
    tool.msProgram = "adminnode";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "error: ";
    tool.miStyle = Quarn::Cli::STYLE_UNIX_EXACT;
    tool.mtActions = {"authorize",       "unauthorize",      "delete",          "discover",      "list-all",
                      "list-authorized", "list-unathorized", "list-validation", "validate-path", "validate-all-paths",
                      "resync",          "resync-all-paths", "nodemetrics"};
    tool.mfCheck = badValue;
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
