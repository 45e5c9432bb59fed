// Who the master is, and the requests that change it, driven in-process over
// the scripted hub: one table for the set-master request, one for the
// configuration-set request.

#include "nodewarden/nodewarden.h"

#include "wardentest.h"

#include "baselibrary/msgroute.h"
#include "platform/atomicfile.h"

#include <QHostAddress>

#include <functional>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

// MASTER is the master that the node profiles start with, and OTHER is the one requests try to
// change to. The address carries a port after a space, the form used when several hubs share one
// machine.
QString const MASTER = QStringLiteral("master@0001");
QString const OTHER = QStringLiteral("other@0005");
QString const MASTER_ADDRESS = QStringLiteral("127.0.0.1 40001");

// Hook run before a temporary file is renamed over the real one; returning false stops the rename.
// Only the profile is refused, so other files can still be saved and a failure can be put down to
// the profile alone.
bool refuseProfileSave(QString const& temporaryPath)
{
    return !temporaryPath.endsWith(QStringLiteral("/profile.cfg.tmp"));
}

// Builds a request addressed to this process. Only the sender differs between cases, and that is
// what the handlers judge a request as local or remote by.
Msg request(MsgAddress const& from, QString const& name, XmlList const& body)
{
    return Msg(Quarn::Authorization(), from, Quarn::Context::address(), name, body);
}

// Body of the post by which the multiplexer reports a machine's connection state; the machine is
// given as a route, not as a plain name.
XmlList statePost(QString const& machine, QString const& state)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Route"), Quarn::MsgRoute(MachineName(machine)).toXml(), XmlList::eSetModify);
    body.set(QStringLiteral("State"), state, XmlList::eSetModify);
    return body;
}

// The state a case starts from.
enum StartE { eNoProfile, eLiveMaster, eUnauthorizedNode, eAuthorizedNode, eAuthorizedConnected };

// What a reply said. A success is expected to have an empty text, and a refusal may have one too,
// so the result and the text are compared separately.
struct Outcome {
    bool mbResult = false;
    QString msText;
    XmlList moProfile;
};

// Holds one NodeWarden at a time. The tables run many cases inside one test, so prepare rebuilds
// the warden and its files for each case, while the hub connection is made once and kept.
class MasterChoiceTest : public WardenHubTest {
protected:
    // The rename hook is global to the process and would reach into later tests if left set. The
    // warden is destroyed before the base fixture cleans up beneath it.
    void TearDown() override
    {
        Quarn::Platform::setBeforeRenameHook(nullptr);
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    // Brings files, warden and node list to the given start state. The profile has to be on disk
    // before the warden is created and started, and the messages this causes are thrown away at
    // the end.
    void prepare(StartE start)
    {
        // The old warden must be gone before its files are removed, and the files must be removed
        // because the previous case may have changed them.
        mWarden.reset();
        QFile::remove(configPath(QStringLiteral("profile.cfg")));
        QFile::remove(configPath(QStringLiteral("nodewarden.cfg")));
        switch (start) {
        case eNoProfile:
            break;
        case eLiveMaster:
            writeProfile(LOCAL, true);
            break;
        case eUnauthorizedNode:
            writeProfile(MASTER, false, {MASTER_ADDRESS});
            break;
        case eAuthorizedNode:
        // Both authorized starts share the same profile; they differ only in the state post played
        // further down.
        case eAuthorizedConnected:
            writeProfile(MASTER, true, {MASTER_ADDRESS});
            break;
        }
        // Later calls within the same test find the context already there and must not attach a
        // second time.
        if (!mContext)
            attach();
        mWarden.reset(new NodeWarden());
        // A fixed interface address keeps the outcome independent of the network of the machine
        // that runs the tests.
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.3"))}; });
        // Names that are no addresses are looked up; none answers here.
        mWarden->profile().setAddressWait(2);
        mWarden->nodeList().start();
        mWarden->setupNodeDetails();
        // Adds this machine if starting up did not, so that the setAuthorized call below has an
        // entry to work on.
        if (!mWarden->nodeList().contains(MachineName(LOCAL)))
            mWarden->nodeList().addMachine(MachineName(LOCAL), emptyList(), 0, false, Msg());
        if (start == eAuthorizedNode || start == eAuthorizedConnected)
            mWarden->nodeList().setAuthorized(MachineName(LOCAL), true);
        // The connection is reported the way the hub does it, by a message from the multiplexer,
        // instead of being set directly in the list.
        if (start == eAuthorizedConnected)
            play(multiplexer(), QStringLiteral("HubMpxMachineStatePost"), statePost(MASTER, QStringLiteral("Connected")));
        // Calling atHub collects what the setup has sent into mtSeen, and the clear then drops it.
        // Without this, a log record or rules request from the setup would be counted as the
        // case's own.
        atHub();
        mtSeen.clear();
    }

    // Calls the handler directly, then waits at the hub for the named reply and unpacks it. Any
    // name other than the set-master request goes to the config-set handler, so a third kind of
    // request needs its own branch here.
    Outcome ask(QString const& name, QString const& replyName, XmlList const& body, MsgAddress const& from,
                bool failSave = false)
    {
        if (failSave)
            Quarn::Platform::setBeforeRenameHook(&refuseProfileSave);
        Msg const message = request(from, name, body);
        if (name == QLatin1String("NodeMgrSetMasterRequest"))
            mWarden->handleSetMasterRequest(message);
        else
            mWarden->handleConfigSetRequest(message);
        // Removed at once, so that the refusal covers the handler call only and the next prepare
        // can save as usual.
        Quarn::Platform::setBeforeRenameHook(nullptr);
        Outcome outcome;
        TestHub::Received reply;
        EXPECT_TRUE(nextAtHub(replyName, reply)) << replyName.toStdString();
        reply.body.get(outcome.mbResult, QStringLiteral("Result"));
        reply.body.get(outcome.msText, QStringLiteral("String"));
        outcome.moProfile = emptyList();
        reply.body.get(outcome.moProfile, QStringLiteral("Profile"));
        return outcome;
    }

    // The texts of the system-log records sent so far.
    QStringList logTexts()
    {
        // Fetches what has arrived at the hub first; mtSeen alone may lag behind what was sent.
        atHub();
        QStringList texts;
        for (TestHub::Received const& received : mtSeen) {
            QString text;
            if (received.name == QLatin1String("LogKeeperLocalWriteLog") && received.body.get(text, QStringLiteral("Arg")))
                texts.append(text);
        }
        return texts;
    }

    // Reads the profile afresh from disk instead of asking the warden, so it shows what was really
    // saved and can be compared with the state in memory.
    static XmlList savedStanza()
    {
        Quarn::Config const saved(configPath(QStringLiteral("profile.cfg")), QString());
        XmlList stanza = emptyList();
        saved.get(stanza, QStringLiteral("Quarn"));
        return stanza;
    }

    // Empty until the first prepare, so a test must call that before it uses the warden.
    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

// A node tells its master's name only once it is authorized. The unauthorized node has MASTER in
// its profile but still answers with an empty name, and a live master answers with its own.
TEST_F(MasterChoiceTest, MasterRequestNamesOnlyAnAdmittingNamedMaster)
{
    struct Case {
        char const* what;
        StartE start;
        QString expected;
    } const cases[] = {
        {"unauthorized node", eUnauthorizedNode, QString()},
        {"authorized node", eAuthorizedNode, MASTER},
        {"live master", eLiveMaster, LOCAL},
    };
    for (Case const& c : cases) {
        prepare(c.start);
        mWarden->handleMasterRequest(request(remoteContext(), QStringLiteral("NodeMgrMasterRequest"), emptyList()));
        TestHub::Received reply;
        ASSERT_TRUE(nextAtHub(QStringLiteral("NodeMgrMasterReply"), reply)) << c.what;
        // Starts as a word that no case expects, so a reply without a Name cannot pass for one
        // with an empty name.
        QString name = QStringLiteral("absent");
        reply.body.get(name, QStringLiteral("Name"));
        EXPECT_EQ(name, c.expected) << c.what;
    }
}

// Each row gives a start state, a request, the reply, and what must hold afterwards. A refused
// request leaves master and authorization as they were. A successful one always ends unauthorized,
// even when forced, because the new master has not admitted this node yet.
TEST_F(MasterChoiceTest, SetMasterTable)
{
    // Force is left out unless asked for, so the unforced rows test a request without the field,
    // not one with false in it.
    auto const named = [](QString const& name, bool force = false) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        if (force)
            body.set(QStringLiteral("Force"), true, XmlList::eSetModify);
        body.set(QStringLiteral("Details"), addressList({QStringLiteral("10.0.0.5")}), XmlList::eSetModify);
        return body;
    };
    struct Case {
        char const* what;
        StartE start;
        XmlList body;
        bool remote;
        bool failSave;
        bool result;
        QString text;
        QString master;       // in the profile afterwards ("" for none)
        bool authorized;      // in the profile afterwards
        // True in just those rows where an authorized node changes or clears its master. An
        // unauthorized node that changes its master asks nothing of the distributor, and neither
        // does a refused request.
        bool stopsDataMovers; // rules set 0 asked of the distributor
    };
    Case const cases[] = {
        {"from another machine", eUnauthorizedNode, named(OTHER), true, false, false,
         QStringLiteral("Illegal request to set master"), MASTER, false, false},
        {"without a profile", eNoProfile, named(OTHER), false, false, false,
         QStringLiteral("Failed to read the profile.cfg file"), QString(), false, false},
        {"on the live master", eLiveMaster, named(OTHER), false, false, false,
         QStringLiteral("Attempted to demote live master"), LOCAL, true, false},
        {"naming this machine", eUnauthorizedNode, named(LOCAL), false, false, false,
         QStringLiteral("Attempted to promte node to be master"), MASTER, false, false},
        {"authorized and connected", eAuthorizedConnected, named(OTHER), false, false, false,
         QStringLiteral("Attempted to change master when authorized and connected"), MASTER, true, false},
        {"authorized and connected, forced", eAuthorizedConnected, named(OTHER, true), false, false, true, QString(),
         OTHER, false, true},
        {"authorized, not connected", eAuthorizedNode, named(OTHER), false, false, true, QString(), OTHER, false,
         true},
        {"unauthorized", eUnauthorizedNode, named(OTHER), false, false, true, QString(), OTHER, false, false},
        {"without a name clears", eAuthorizedNode, emptyList(), false, false, true, QString(), QString(), false, true},
        {"profile save fails", eAuthorizedNode, named(OTHER), false, true, false,
         QStringLiteral("Unable to update profile"), MASTER, true, false},
    };
    for (Case const& c : cases) {
        prepare(c.start);
        Outcome const outcome = ask(QStringLiteral("NodeMgrSetMasterRequest"), QStringLiteral("NodeMgrSetMasterReply"),
                                    c.body, c.remote ? remoteContext() : localContext(), c.failSave);
        EXPECT_EQ(outcome.mbResult, c.result) << c.what;
        EXPECT_EQ(outcome.msText, c.text) << c.what;
        // Without a profile there is no saved master to compare, but the check below that no data
        // mover was stopped still applies.
        if (c.start != eNoProfile) {
            XmlList const stanza = savedStanza();
            QString master;
            stanza.get(master, QStringLiteral("Master"));
            EXPECT_EQ(master, c.master) << c.what;
            bool authorized = false;
            stanza.get(authorized, QStringLiteral("Authorized"));
            EXPECT_EQ(authorized, c.authorized) << c.what;
            // Node list, profile and node manager agree.
            MachineName const expected(c.master.isEmpty() ? Profile::unnamedMaster() : c.master);
            // A cleared master is an empty name on disk but Profile::unnamedMaster() in memory, so
            // expected translates between the two. In the row where the save fails, all of these
            // must still show MASTER and authorized: memory may not run ahead of the file.
            EXPECT_EQ(mWarden->masterName(), expected) << c.what;
            EXPECT_EQ(mWarden->nodeList().masterName(), expected) << c.what;
            EXPECT_EQ(mWarden->authorized(), c.authorized) << c.what;
            EXPECT_EQ(mWarden->nodeList().localAuthorized(), c.authorized) << c.what;
        }
        atHub();
        bool stopped = false;
        for (TestHub::Received const& received : mtSeen)
            stopped = stopped || received.name == QLatin1String("DistribNewRulesRequest");
        EXPECT_EQ(stopped, c.stopsDataMovers) << c.what;
    }
}

// Covers two things the table does not: the log records, and that clearing removes the Master
// entry.
TEST_F(MasterChoiceTest, SetMasterLogsWhatItDid)
{
    prepare(eAuthorizedNode);
    ask(QStringLiteral("NodeMgrSetMasterRequest"), QStringLiteral("NodeMgrSetMasterReply"), emptyList(), localContext());
    EXPECT_TRUE(logTexts().contains(QStringLiteral("Node master cleared")));
    // The table reads the name into a string and cannot tell a missing entry from an empty one;
    // this check demands that the entry is gone.
    EXPECT_TRUE(savedStanza().first(QStringLiteral("Master")).isNull());
    // Also empties mtSeen, so the records checked next belong to the second request alone.
    prepare(eUnauthorizedNode);
    XmlList body = emptyList();
    body.set(QStringLiteral("Name"), OTHER, XmlList::eSetModify);
    ask(QStringLiteral("NodeMgrSetMasterRequest"), QStringLiteral("NodeMgrSetMasterReply"), body, remoteContext());
    // The request is refused but still logged. The record carries the text with its placeholder
    // unfilled, and contains compares whole strings, so the template must match exactly.
    EXPECT_TRUE(logTexts().contains(QStringLiteral("Recived set master request from remote node %1m")));
}

// Details resets the master and AddressLists stores address preferences; a request may carry
// either or both. A reset gives an address, not an admitted name, so after a successful one the
// profile names no master. If the reset is refused, the lists sent with it are not stored either.
TEST_F(MasterChoiceTest, ConfigSetTable)
{
    // An empty address still sends Details, only with nothing in it. That counts as a reset and
    // succeeds, whereas a request with neither Details nor AddressLists fails without a text.
    auto const reset = [](QString const& address, bool force = false) {
        XmlList body = emptyList();
        body.set(QStringLiteral("Details"), address.isEmpty() ? emptyList() : addressList({address}),
                 XmlList::eSetModify);
        if (force)
            body.set(QStringLiteral("Force"), true, XmlList::eSetModify);
        return body;
    };
    // Takes the body by value and returns the extended copy, so it can wrap any request. Its
    // single preferred entry is what the size check of 1 further down counts.
    auto const withLists = [](XmlList body) {
        XmlList lists = emptyList();
        lists.set(QStringLiteral("PreferredAddresses"), addressList({QStringLiteral("10.1")}), XmlList::eSetModify);
        body.set(QStringLiteral("AddressLists"), lists, XmlList::eSetModify);
        return body;
    };
    XmlList capabilities = emptyList();
    capabilities.set(QStringLiteral("Capabilities"), addressList({QStringLiteral("x")}), XmlList::eSetModify);
    struct Case {
        char const* what;
        StartE start;
        XmlList body;
        bool remote;
        bool failSave;
        bool result;
        QString text;
        QString master;   // in the profile afterwards ("" for none)
        bool listsStored; // the preferred list reached the profile
    };
    // The live master refuses a reset but accepts address lists on their own. This machine's exact
    // name is refused as a master, while the same name with @0007 added is taken as another
    // machine and accepted.
    Case const cases[] = {
        {"from another machine", eUnauthorizedNode, withLists(reset(OTHER)), true, false, false,
         QStringLiteral("Illegal request to set config"), MASTER, false},
        {"without a profile", eNoProfile, reset(OTHER), false, false, false,
         QStringLiteral("Failed to read the profile.cfg file"), QString(), false},
        {"reset on the live master", eLiveMaster, withLists(reset(QStringLiteral("10.0.0.9"))), false, false, false,
         QStringLiteral("Cannot demote the live master node"), LOCAL, false},
        {"address lists on the live master", eLiveMaster, withLists(emptyList()), false, false, true, QString(), LOCAL,
         true},
        {"this machine's name", eUnauthorizedNode, reset(LOCAL), false, false, false,
         QStringLiteral("Attempted to promote node to be master"), MASTER, false},
        {"this machine's name with a suffix", eUnauthorizedNode, reset(LOCAL + QStringLiteral("@0007")), false, false,
         true, QString(), QString(), false},
        {"authorized and connected", eAuthorizedConnected, reset(QStringLiteral("10.0.0.9")), false, false, false,
         QStringLiteral("Attempted to change master when authorized and connected"), MASTER, false},
        {"authorized and connected, forced", eAuthorizedConnected, withLists(reset(QStringLiteral("10.0.0.9"), true)),
         false, false, true, QString(), QString(), true},
        {"empty details", eUnauthorizedNode, reset(QString()), false, false, true, QString(), QString(), false},
        {"neither details nor lists", eUnauthorizedNode, emptyList(), false, false, false, QString(), MASTER, false},
        {"capabilities only", eUnauthorizedNode, capabilities, false, false, false, QString(), MASTER, false},
        {"profile save fails", eAuthorizedNode, reset(QStringLiteral("10.0.0.9")), false, true, false,
         QStringLiteral("Unable to update profile"), MASTER, false},
    };
    for (Case const& c : cases) {
        prepare(c.start);
        Outcome const outcome = ask(QStringLiteral("NodeMgrConfigSetRequest"), QStringLiteral("NodeMgrConfigSetReply"),
                                    c.body, c.remote ? remoteContext() : localContext(), c.failSave);
        EXPECT_EQ(outcome.mbResult, c.result) << c.what;
        EXPECT_EQ(outcome.msText, c.text) << c.what;
        if (c.start == eNoProfile)
            continue;
        // The whole profile comes back, also after a refusal.
        XmlList machine = emptyList();
        EXPECT_TRUE(outcome.moProfile.get(machine, QStringLiteral("Machine"))) << c.what;
        XmlList const stanza = savedStanza();
        QString master;
        stanza.get(master, QStringLiteral("Master"));
        EXPECT_EQ(master, c.master) << c.what;
        MachineName const expected(c.master.isEmpty() ? Profile::unnamedMaster() : c.master);
        EXPECT_EQ(mWarden->masterName(), expected) << c.what;
        EXPECT_EQ(mWarden->nodeList().masterName(), expected) << c.what;
        // The profiles that prepare writes are expected to have no preferred addresses, so 1 can
        // only come from this request and 0 means that its lists were not taken.
        EXPECT_EQ(mWarden->profile().preferredAddresses().size(), c.listsStored ? 1 : 0) << c.what;
        // Picks the successful resets that sent no lists. For the suffixed name, the saved details
        // must hold that one string; for empty details, both sides are empty lists. The forced
        // reset is left out because it also stores lists.
        if (c.result && !c.listsStored && c.master.isEmpty()) {
            // The reset keeps the given address as the master's.
            XmlList details = emptyList();
            stanza.get(details, QStringLiteral("MasterNetDetails"));
            XmlList given = emptyList();
            c.body.get(given, QStringLiteral("Details"));
            EXPECT_EQ(stringsOf(details, QStringLiteral("Address")), stringsOf(given, QStringLiteral("Address")))
                << c.what;
        }
    }
}
