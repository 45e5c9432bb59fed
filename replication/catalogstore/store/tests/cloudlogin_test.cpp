// The store's cloud log-in for the node manager in a one-node suite: a real
// hub, the node manager (the master) holding cloud nodes, the store program
// and a quarncloud child. The node manager admits a cloud through the store,
// which gives the cloud location its index in cloudlocationmap.cfg.

#include "replication/catalogstore/store/tests/catalogstoretest.h"
#include "replication/catalogstore/webservice/tests/cloudservice.h"

#include "baselibrary/config.h"

#include <QFile>

#include <functional>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;
using Quarn::XmlList;

namespace {

QString const GOOD = QStringLiteral("cloudgood");
QString const BAD = QStringLiteral("cloudbad");

#define SKIP_WITHOUT_JAVA()                                                                      \
    do {                                                                                         \
        if (!javaAvailable())                                                                    \
            GTEST_SKIP() << "No Java or no search server in this build";                        \
    } while (0)

// A cloud node of the node manager's list, its account as an administrator
// writes it (the node manager moves it into the node's credentials file).
XmlList cloudNode(QString const& name, quint16 port, QString const& password)
{
    XmlList details = HubNode::emptyList();
    details.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), cloudtest::configuration(port, password), XmlList::eSetModify);
    XmlList entry = HubNode::emptyList();
    entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    entry.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
    return entry;
}

XmlList authorizeBody(QString const& name, bool state)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    body.set(QStringLiteral("AwaitValidation"), true, XmlList::eSetModify);
    return body;
}

// Asks the node manager to admit or release a node; its reply.
XmlList authorize(HubLineProgram& console, QString const& name, bool state)
{
    static int cookies = 0;
    int const from = static_cast<int>(console.lines().size());
    console.command(QStringLiteral("send - NodeWarden NodeWarden NodeAuthorizeRequest a%1 %2")
                        .arg(++cookies)
                        .arg(QString::fromLatin1(authorizeBody(name, state).toBinary().toHex())));
    int const at = console.waitFor(
        [](QString const& line) { return line.startsWith(QStringLiteral("got NodeAuthorizeReply ")); }, WAIT_MS, from);
    XmlList out;
    if (at >= 0)
        out.fromBinary(QByteArray::fromHex(console.lines()[at].split(QLatin1Char(' ')).value(4).toLatin1()));
    return out;
}

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file under a directory that holds text.
QStringList filesWith(QString const& directory, QByteArray const& text)
{
    QStringList found;
    QDirIterator it(directory, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        if (readAll(path).contains(text))
            found.append(path);
    }
    return found;
}

} // namespace

TEST(CloudLogin, TheNodeManagerAdmitsACloudThroughTheStoreWhichGivesItsLocationAnIndex)
{
    SKIP_WITHOUT_JAVA();
    QTemporaryDir dir;
    cloudtest::CloudService service(dir.path());
    ASSERT_NE(service.port(), 0);
    StoreNode store;
    XmlList nodes = HubNode::emptyList();
    nodes.set(QStringLiteral("Machine"), cloudNode(GOOD, service.port(), cloudtest::PASSWORD), XmlList::eSetCreate);
    nodes.set(QStringLiteral("Machine"), cloudNode(BAD, service.port(), QStringLiteral("wrong-Secret-9")),
              XmlList::eSetCreate);
    store.node().addConfig(QStringLiteral("nodewarden.cfg"), nodes);
    Quarn::Config const commands(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString());
    store.node().addConfig(QStringLiteral("nvnxcommands.cfg"), commands);
    store.node().addConfig(QStringLiteral("cloud.cfg"), cloudtest::allowingPlainHttp(HubNode::emptyList()));
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("%1s has started"), 1, WAIT_MS));
    HubLineProgram console;
    ASSERT_TRUE(attachHelper(store, console));
    QString const map = store.catalog() + QStringLiteral("/cloudlocationmap.cfg");

    // A wrong password: not admitted, and no index is given.
    XmlList reply = authorize(console, BAD, true);
    bool result = true;
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")));
    EXPECT_FALSE(result);
    QString text;
    reply.get(text, QStringLiteral("String"));
    EXPECT_EQ(text, QStringLiteral("Authentication failure"));
    EXPECT_FALSE(readAll(map).contains("LocationEntry"));

    // The right account: admitted, and the location gets index 1.
    reply = authorize(console, GOOD, true);
    result = false;
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result) << reply.toBinary().toStdString();
    QByteArray const first = readAll(map);
    EXPECT_EQ(first.count("LocationEntry"), 1);
    Quarn::Config const written(map, QString());
    XmlList entry;
    ASSERT_TRUE(written.get(entry, QStringLiteral("LocationEntry")));
    unsigned index = 0;
    QString cloud;
    QString application;
    EXPECT_TRUE(entry.get(index, QStringLiteral("Index")));
    EXPECT_TRUE(entry.get(cloud, QStringLiteral("cloud")));
    EXPECT_TRUE(entry.get(application, QStringLiteral("cloudApp")));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(cloud.toLower(), QStringLiteral("nirvanix"));
    EXPECT_EQ(application, cloudtest::APPLICATION);

    // Released and admitted once more: the location keeps its index.
    reply = authorize(console, GOOD, false);
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    reply = authorize(console, GOOD, true);
    EXPECT_TRUE(reply.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    EXPECT_EQ(readAll(map), first);

    // A log-in request from any other context is refused and traced; it
    // reaches no cloud and writes no location.
    XmlList details = HubNode::emptyList();
    details.set(QStringLiteral("Name"), QStringLiteral("intruder"), XmlList::eSetModify);
    XmlList configuration = cloudtest::configuration(service.port());
    XmlList address;
    configuration.get(address, QStringLiteral("Address"));
    address.set(QStringLiteral("Application"), QStringLiteral("Other"), XmlList::eSetModify);
    configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("AgentlessDetails"), details, XmlList::eSetModify);
    send(console, QStringLiteral("MdsCloudAuthMsg"), body, QStringLiteral("x1"));
    QDeadlineTimer const deadline(WAIT_MS);
    while (store.storeTrace(QStringLiteral("Refused 'MdsCloudAuthMsg'")).isEmpty() && !deadline.hasExpired())
        console.waitFor([](QString const&) { return true; }, 200, static_cast<int>(console.lines().size()));
    EXPECT_FALSE(store.storeTrace(QStringLiteral("Refused 'MdsCloudAuthMsg'")).isEmpty());
    for (QString const& line : console.lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("got MdsCloudAuthReply"))) << line.toStdString();
    EXPECT_EQ(readAll(map), first);

    // No password or application key in a reply, a trace or the system log.
    for (QString const& secret : {cloudtest::PASSWORD, cloudtest::APP_KEY, QStringLiteral("wrong-Secret-9")}) {
        for (QString const& line : console.lines())
            EXPECT_FALSE(QByteArray::fromHex(line.split(QLatin1Char(' ')).value(4).toLatin1()).contains(secret.toUtf8()));
        EXPECT_TRUE(filesWith(store.node().home() + QStringLiteral("/runtime/trace"), secret.toUtf8()).isEmpty())
            << secret.toStdString();
    }
    std::vector<EntryS> const entries = store.entries();
    for (EntryS const& one : entries) {
        for (QString const& secret : {cloudtest::PASSWORD, cloudtest::APP_KEY})
            EXPECT_FALSE(one.msText.contains(secret) || one.msString.contains(secret));
    }
}

// The store's side alone, with a stand-in node manager that sees the
// replies: a request without details, and a log-in whose reply names the
// node but carries no account.
TEST(CloudLogin, TheReplyNamesTheNodeAndLeavesTheAccountOut)
{
    SKIP_WITHOUT_JAVA();
    QTemporaryDir dir;
    cloudtest::CloudService service(dir.path());
    ASSERT_NE(service.port(), 0);
    StoreNode store;
    Quarn::Config const commands(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString());
    store.node().addConfig(QStringLiteral("nvnxcommands.cfg"), commands);
    store.node().addConfig(QStringLiteral("cloud.cfg"), cloudtest::allowingPlainHttp(HubNode::emptyList()));
    ASSERT_TRUE(store.start(store.storeConfig(), false));
    HubLineProgram warden;
    ASSERT_TRUE(attachHelper(store, warden,
                             {QStringLiteral("--name"), QStringLiteral("NodeWarden"), QStringLiteral("--group"),
                              QStringLiteral("NodeWarden"), QStringLiteral("--ready")}));
    // Sends a request; the first later reply that accept takes, waited for up
    // to timeoutMs (replies to earlier requests may still come).
    auto const askOnce = [&](XmlList const& request, int timeoutMs,
                             std::function<bool(XmlList const&)> const& accept) {
        int const from = static_cast<int>(warden.lines().size());
        send(warden, QStringLiteral("MdsCloudAuthMsg"), request, QStringLiteral("r1"));
        auto const decode = [](QString const& line) {
            XmlList out;
            out.fromBinary(QByteArray::fromHex(line.split(QLatin1Char(' ')).value(4).toLatin1()));
            return out;
        };
        int const at = warden.waitFor(
            [&](QString const& line) {
                return line.startsWith(QStringLiteral("got MdsCloudAuthReply ")) && accept(decode(line));
            },
            timeoutMs, from);
        return at >= 0 ? decode(warden.lines()[at]) : XmlList();
    };
    auto const any = [](XmlList const&) { return true; };
    // Without a node manager no log entry reaches a log keeper: ask until
    // the store has set up its handlers and answers.
    XmlList reply;
    QDeadlineTimer const deadline(WAIT_MS);
    while (reply.first(QStringLiteral("success")).isNull() && !deadline.hasExpired())
        reply = askOnce(HubNode::emptyList(), 1000, any);
    ASSERT_FALSE(reply.first(QStringLiteral("success")).isNull());
    bool success = true;
    EXPECT_TRUE(reply.get(success, QStringLiteral("success")));
    EXPECT_FALSE(success);
    XmlList details;
    EXPECT_TRUE(reply.get(details, QStringLiteral("AgentlessDetails")));
    EXPECT_TRUE(details.isEmpty());

    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("AgentlessDetails"), cloudNode(GOOD, service.port(), cloudtest::PASSWORD).first(
                                                      QStringLiteral("AgentlessDetails")).getXmlList(),
             XmlList::eSetModify);
    reply = askOnce(body, WAIT_MS, [](XmlList const& got) {
        XmlList named;
        return got.get(named, QStringLiteral("AgentlessDetails")) && !named.isEmpty();
    });
    success = false;
    EXPECT_TRUE(reply.get(success, QStringLiteral("success")));
    EXPECT_TRUE(success);
    ASSERT_TRUE(reply.get(details, QStringLiteral("AgentlessDetails")));
    QString name;
    EXPECT_TRUE(details.get(name, QStringLiteral("Name")));
    EXPECT_EQ(name, GOOD);
    XmlList configuration;
    ASSERT_TRUE(details.get(configuration, QStringLiteral("Configuration")));
    EXPECT_TRUE(configuration.first(QStringLiteral("Authorization")).isNull());
    QByteArray const bytes = reply.toBinary();
    EXPECT_FALSE(bytes.contains(cloudtest::PASSWORD.toUtf8()));
    EXPECT_FALSE(bytes.contains(cloudtest::APP_KEY.toUtf8()));
    EXPECT_TRUE(readAll(store.catalog() + QStringLiteral("/cloudlocationmap.cfg")).contains("LocationEntry"));
}
