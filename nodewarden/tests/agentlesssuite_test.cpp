// Real hub programs with the real node manager: a master adds a file share
// behind a proxy node and a cloud store; the proxy's verifier answers at once
// that it cannot log on here, the catalogue store admits the cloud store, and
// the account's password shows nowhere but in its own file.

#include "nodewarden/tests/suiteconsole.h"
#include "test/support/hubnode.h"

#include "baselibrary/xmllist.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using Quarn::XmlList;
using Quarn::XmlListIterator;

using namespace suite;

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'a');
QString const MASTER = QStringLiteral("master@0001");
QString const PROXY = QStringLiteral("proxy@0002");
QString const SHARE = QStringLiteral("fileshare");
QString const CLOUD = QStringLiteral("cloudstore");
QString const PASSWORD = QStringLiteral("Otter-Pa55word-2718");

// The share and the cloud store use the same account, so one search for one password at the end
// covers both.
XmlList account()
{
    XmlList account = emptyList();
    account.set(QStringLiteral("Username"), QStringLiteral("backup"), XmlList::eSetModify);
    account.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetModify);
    return account;
}

// The proxy is named in its short form, "proxy" for proxy@0002, so the master has to match it to
// the full name in its node list. The empty domain makes the verifier try a server logon.
XmlList shareDetails()
{
    XmlList paths = emptyList();
    paths.set(QStringLiteral("path"), QStringLiteral("//fileserver/data/projects"), XmlList::eSetCreate);
    XmlList address = emptyList();
    address.set(QStringLiteral("Domain"), QString(), XmlList::eSetModify);
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("proxyName"), QStringLiteral("proxy"), XmlList::eSetModify);
    configuration.set(QStringLiteral("server"), QStringLiteral("fileserver"), XmlList::eSetModify);
    configuration.set(QStringLiteral("pathList"), paths, XmlList::eSetModify);
    configuration.set(QStringLiteral("Address"), address, XmlList::eSetModify);
    configuration.set(QStringLiteral("Authorization"), account(), XmlList::eSetModify);
    XmlList details = emptyList();
    details.set(QStringLiteral("Name"), SHARE, XmlList::eSetModify);
    details.set(QStringLiteral("Type"), QStringLiteral("RemoteFileSystem"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    return details;
}

// Has neither proxyName nor server, so no proxy node is involved: the catalogue store on the
// master is the one that checks this account.
XmlList cloudDetails()
{
    XmlList configuration = emptyList();
    configuration.set(QStringLiteral("Authorization"), account(), XmlList::eSetModify);
    XmlList details = emptyList();
    details.set(QStringLiteral("Name"), CLOUD, XmlList::eSetModify);
    details.set(QStringLiteral("Type"), QStringLiteral("Nirvanix"), XmlList::eSetModify);
    details.set(QStringLiteral("Configuration"), configuration, XmlList::eSetModify);
    return details;
}

// Asks to authorize a node. With AwaitValidation set, the test reads the outcome of the check from
// the reply itself, including the reason for a refusal.
XmlList authorizeBody(QString const& name)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("State"), true, XmlList::eSetModify);
    body.set(QStringLiteral("AwaitValidation"), true, XmlList::eSetModify);
    return body;
}

// The name stands both here and inside the details, and the two must agree in this test, as later
// requests and state lookups use the same constant.
XmlList addBody(QString const& name, XmlList const& details)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    body.set(QStringLiteral("NodeDetails"), details, XmlList::eSetModify);
    return body;
}

} // namespace

// Runs in four stages: start two linked hubs, add the share and have its proxy refuse it, add the
// cloud store and have it admitted, then stop everything and search for the password. The stages
// build on each other, so the set-up steps use ASSERT and end the test when they fail.
TEST(AgentlessSuiteTest, ShareIsRefusedAtOnceByItsProxyAndCloudStoreIsAdmittedWithoutShowingThePassword)
{
    QTemporaryDir dir;
    HubNode master(MASTER, dir.filePath(QStringLiteral("master")), SUITE_KEY);
    HubNode proxy(PROXY, dir.filePath(QStringLiteral("proxy")), SUITE_KEY);
    // Ports are reserved on both nodes before either is configured, because each side's
    // configuration below contains the other's address.
    master.reservePorts();
    proxy.reservePorts();
    for (HubNode* node : {&master, &proxy}) {
        node->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        node->addService(QStringLiteral("Distributor"), QStringLiteral(QUARN_DISTRIBUTOR_HELPER), 2);
        // Verbose tracing gives the password as many chances as possible to show up in a trace
        // file, which makes the search at the end worth more.
        node->profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"), XmlList::eSetModify);
        XmlList stanza = emptyList();
        stanza.set(QStringLiteral("Master"), MASTER, XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        // Only the proxy needs to be told where its master is. The master learns the proxy's
        // address from the Machine entry in its nodewarden.cfg.
        if (node == &proxy)
            stanza.set(QStringLiteral("MasterNetDetails"), addresses(master.address()), XmlList::eSetModify);
        node->profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    }
    // The catalogue store runs on the master alone. Without it nothing could admit the cloud
    // store.
    master.addService(QStringLiteral("CatalogStore"), QStringLiteral(QUARN_CATALOGSTORE_HELPER), 3);
    XmlList entry = emptyList();
    entry.set(QStringLiteral("Name"), PROXY, XmlList::eSetModify);
    entry.set(QStringLiteral("NetDetails"), addresses(proxy.address()), XmlList::eSetModify);
    // The proxy is authorized from the start, so the test does not have to admit it before using
    // it for the share.
    entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    XmlList list = emptyList();
    list.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
    master.addConfig(QStringLiteral("nodewarden.cfg"), list);
    ASSERT_TRUE(master.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    // The master's listener must be up before the proxy starts, so that the proxy finds it when it
    // first tries to link.
    ASSERT_TRUE(master.waitForLinkListener(WAIT_MS));
    ASSERT_TRUE(proxy.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    ASSERT_TRUE(proxy.waitForLinkListener(WAIT_MS));

    Console console;
    ASSERT_TRUE(console.start(master));
    // The proxy has to be linked before the share is authorized, since the verification request
    // travels over that link. Without the assertion below, a missing link would look like a
    // refusal.
    XmlList info = console.nodeInfoUntil(
        [](XmlList const& got) { return stateOf(got, PROXY, QStringLiteral("HubState")) == QLatin1String("Connected"); });
    ASSERT_EQ(stateOf(info, PROXY, QStringLiteral("HubState")), QStringLiteral("Connected"));

    // The share joins the list; the answer holds its details without the
    // account.
    XmlList added = console.ask(QStringLiteral("NodeMgrAddAgentlessNodeRequest"), addBody(SHARE, shareDetails()),
                                QStringLiteral("NodeMgrAddAgentlessNodeReply"));
    // Set to the opposite of the expected value before each reply is read, so that a value left
    // from an earlier reply cannot satisfy the check.
    bool result = false;
    EXPECT_TRUE(added.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    EXPECT_FALSE(added.toBinary().contains(PASSWORD.toUtf8()));
    XmlList echoed;
    EXPECT_TRUE(added.get(echoed, QStringLiteral("NodeDetails")));
    QString server;
    XmlList configuration;
    echoed.get(configuration, QStringLiteral("Configuration"));
    configuration.get(server, QStringLiteral("server"));
    // Shows that the details were echoed with their configuration, so the missing password is not
    // due to an empty reply.
    EXPECT_EQ(server, QStringLiteral("fileserver"));

    // The proxy cannot log on to a file server here: it says so at once.
    QElapsedTimer clock;
    clock.start();
    XmlList const refused =
        console.ask(QStringLiteral("NodeAuthorizeRequest"), authorizeBody(SHARE), QStringLiteral("NodeAuthorizeReply"));
    // Twenty seconds leave room for a slow machine but still tell a prompt refusal from a request
    // that was left to run into a long wait.
    EXPECT_LT(clock.elapsed(), 20000);
    result = true;
    EXPECT_TRUE(refused.get(result, QStringLiteral("Result")));
    EXPECT_FALSE(result);
    QString text;
    refused.get(text, QStringLiteral("String"));
    // The verifier's own text has come from the proxy through the master to the console, so the
    // refusal is the logon's and not a timeout's.
    EXPECT_TRUE(text.contains(QStringLiteral("not supported on this platform"))) << text.toStdString();
    info = console.ask(QStringLiteral("NodeInfoRequest"), emptyList(), QStringLiteral("NodeInfoReply"));
    // A refused share stays in the list, unauthorized. One request is enough, as the refusal has
    // already been answered.
    EXPECT_EQ(stateOf(info, SHARE, QStringLiteral("Authorized")), QStringLiteral("false"));

    // The cloud store: the catalogue store logs in with the account.
    added = console.ask(QStringLiteral("NodeMgrAddAgentlessNodeRequest"), addBody(CLOUD, cloudDetails()),
                        QStringLiteral("NodeMgrAddAgentlessNodeReply"));
    result = false;
    EXPECT_TRUE(added.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    XmlList const admitted =
        console.ask(QStringLiteral("NodeAuthorizeRequest"), authorizeBody(CLOUD), QStringLiteral("NodeAuthorizeReply"));
    result = false;
    EXPECT_TRUE(admitted.get(result, QStringLiteral("Result")));
    EXPECT_TRUE(result);
    // Polls instead of asking once, so the test does not depend on the node list showing the new
    // state at the very moment the reply arrives.
    info = console.nodeInfoUntil(
        [](XmlList const& got) { return stateOf(got, CLOUD, QStringLiteral("Authorized")) == QLatin1String("true"); });
    EXPECT_EQ(stateOf(info, CLOUD, QStringLiteral("Authorized")), QStringLiteral("true"));

    // The console and both hubs are ended before the files are read, so the search sees what they
    // wrote while shutting down as well.
    console.finish();
    EXPECT_TRUE(proxy.stop());
    EXPECT_TRUE(master.stop());

    // No password in any file of either home (the account's own file
    // aside), nor in anything the console got.
    QByteArray const utf8 = PASSWORD.toUtf8();
    // The same text as QString holds it in memory, two bytes for each unit: 19 characters give 38
    // bytes. A file that stored the raw string would not match the UTF-8 form.
    QByteArray const utf16(reinterpret_cast<char const*>(PASSWORD.utf16()), PASSWORD.size() * 2);
    int traces = 0;
    // Hidden files and subdirectories are included, so both nodes' homes under the temporary
    // directory are searched to the bottom.
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        // The one place where the password is meant to be. Skipping by directory leaves out the
        // credentials of both nodes added here.
        if (path.contains(QStringLiteral("/db/config/credentials/")))
            continue;
        if (path.contains(QStringLiteral("/runtime/trace/")))
            ++traces;
        QByteArray const bytes = readAll(path);
        EXPECT_FALSE(bytes.contains(utf8) || bytes.contains(utf16)) << path.toStdString();
    }
    // Guards the search itself: if tracing were off or its directory moved, the loop would find no
    // password simply because there was nothing to read.
    EXPECT_GT(traces, 0);
    for (QString const& line : console.lines()) {
        // A console line that holds a message has five words, the last being the body in
        // hexadecimal. It has to be decoded first, because the password would not be recognizable
        // in the hex text. Other lines leave the body empty and pass.
        QStringList const words = line.split(QLatin1Char(' '));
        XmlList body;
        if (words.size() == 5)
            body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
        EXPECT_FALSE(body.toBinary().contains(utf8)) << line.left(80).toStdString();
    }
}
