// The store's snapshot-browse thread in a one-node suite whose node is its
// own master: the real hub, node manager, catalogue proxy and store with
// its search servers. The test's context stands in for the repository
// reader (it serves a directory of 250 entries page by page) and is also
// the requestor of the browses, which go through the proxy. A second suite
// links the store's hub with two more, each running the real proxy, that
// take turns as the master. A third runs the real repository program over
// a store with a real snapshot, and holds the listing against the export
// tool's.

#include "replication/catalogstore/store/tests/catalogstoretest.h"

#include "replication/catalogstore/store/mdbrowser.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"
#include "replication/common/repbrowser.h"
#include "replication/common/repmetadata.h"
#include "replication/common/securitydescriptor.h"

#include "replication/repository/dirkey.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/sinkhandle.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "platform/accounts.h"

#include "baselibrary/results.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace CatalogStoreTest;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

unsigned const ENTRIES = 250;
QString const BROWSE_REQ = QStringLiteral("MetaDataSnapShotBrowseReq");
QString const BROWSE_REPLY = QStringLiteral("MetaDataSnapShotBrowseReply");
FileHandle const SNAPSHOT(0x7001, 0x51, 2, 4);
FileHandle const DIRECTORY(0x7002, 0x51, 1, 4);

// One listed entry of the stand-in's directory.
struct EntryS {
    int type;
    QString name;
    unsigned modTime;
    QString owner;
    unsigned long long size;
};

// The directory's entries: files, every 40th a directory, the 7th a
// symbolic link.
EntryS entryAt(unsigned number)
{
    int const type = number % 40 == 0 ? 2 : (number == 7 ? 5 : 1);
    return EntryS{type, QStringLiteral("entry%1").arg(number, 3, 10, QLatin1Char('0')), 1700000000u + number,
                  QStringLiteral("S-1-22-1-%1").arg(1000 + number % 3), number * 1000ull};
}

XmlList result(std::uint32_t opcode)
{
    XmlList item = HubNode::emptyList();
    item.set(QStringLiteral("Opcode"), static_cast<int>(opcode), XmlList::eSetModify);
    item.set(QStringLiteral("Error"), 0, XmlList::eSetModify);
    return item;
}

QByteArray bytesOf(AlignedPackBuffer& packer)
{
    Quarn::Extent const bytes = packer.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QList<XmlList> opsOf(Msg const& msg)
{
    QList<XmlList> ops;
    XmlList const body = msg.body();
    for (Quarn::XmlListIterator it = body.first(QStringLiteral("Op")); !it.isNull(); it.next(QStringLiteral("Op")))
        ops.append(it.getXmlList());
    return ops;
}

int opcodeOf(XmlList const& op)
{
    int code = -1;
    op.get(code, QStringLiteral("Opcode"));
    return code;
}

// One reply the requestor got: its status and entries.
struct PageS {
    int status = -1;
    QList<EntryS> entries;
    bool hasSnapId = false;
};

// The test thread as the node's repository reader and as a requestor.
// Reader requests are served as they come (a listing's next page can be
// held back); everything else is kept for the test.
class Stand {
public:
    explicit Stand(QString const& source) : msSource(source) {}

    // The machine the reader names as the snapshot's source.
    void source(QString const& machine) { msSource = machine; }

    // Leaves the browse thread's connect requests unanswered until
    // connectReader().
    void holdConnect() { mbHoldConnect = true; }
    void connectReader()
    {
        mbHoldConnect = false;
        for (Msg const& held : mtHeldConnects)
            serve(held);
        mtHeldConnects.clear();
    }

    // Holds back the next listing continuation until release().
    void holdNextPage() { mbHold = true; }
    void release()
    {
        mbHold = false;
        for (Msg const& held : mtHeld)
            answer(held);
        mtHeld.clear();
    }
    bool holding() const { return !mtHeld.isEmpty(); }

    // Serves until `done` holds or the time is up.
    bool pump(std::function<bool()> const& done, int timeoutMs = WAIT_MS)
    {
        QDeadlineTimer const deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            Msg const msg = Msg::receive(0);
            if (!msg.isValid()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            serve(msg);
        }
        return true;
    }

    // The replies to the browse of `cookie` up to its last (a status other
    // than 2).
    bool collect(QList<PageS>& pages, QString const& cookie)
    {
        bool last = false;
        return pump([&] {
            for (auto it = mtInbox.begin(); it != mtInbox.end();) {
                if (it->name() != BROWSE_REPLY || it->getCookie() != cookie) {
                    ++it;
                    continue;
                }
                PageS page;
                it->body().get(page.status, QStringLiteral("status"));
                QString id;
                page.hasSnapId = it->body().get(id, QStringLiteral("snap_id"));
                Quarn::Results results;
                if (it->rawData())
                    results.unpack(it->rawData());
                for (Quarn::Results::Result const& one : results) {
                    bool ok = true;
                    page.entries.append(EntryS{one.value(&ok, QStringLiteral("dir_entry_type")).toInt(),
                                               one.value(&ok, QStringLiteral("dir_entry_name")),
                                               one.value(&ok, QStringLiteral("dir_entry_mod_time")).toUInt(),
                                               one.value(&ok, QStringLiteral("dir_entry_owner")),
                                               one.value(&ok, QStringLiteral("dir_entry_size")).toULongLong()});
                    // The fields in their order.
                    QStringList names;
                    for (Quarn::Results::Field const& field : one)
                        names.append(field.name());
                    EXPECT_EQ(names, (QStringList{QStringLiteral("dir_entry_type"), QStringLiteral("dir_entry_name"),
                                                  QStringLiteral("dir_entry_mod_time"),
                                                  QStringLiteral("dir_entry_owner"), QStringLiteral("dir_entry_size")}));
                    EXPECT_TRUE(ok);
                }
                it = mtInbox.erase(it);
                pages.append(page);
                if (page.status != 2) {
                    last = true;
                    return true;
                }
            }
            return last;
        });
    }

    // Sends a browse to the proxy (of `machine`, when given); its cookie.
    QString browse(QString const& snapId, QString const& node = QStringLiteral("/data/dir"),
                   QString const& machine = QString())
    {
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("CatalogProxyReqTarget"), Quarn::Context::machineName().fullName(),
                 XmlList::eSetModify);
        body.set(QStringLiteral("node"), node, XmlList::eSetModify);
        body.set(QStringLiteral("snap_id"), snapId, XmlList::eSetModify);
        QString const cookie = QStringLiteral("b%1").arg(++muiCookies);
        Msg request(proxy(machine), BROWSE_REQ, body);
        request.setCookie(cookie);
        EXPECT_TRUE(request.send(true));
        return cookie;
    }

    void stop(QString const& cookie)
    {
        Msg stop(proxy(), QStringLiteral("MetadataStopSearchReq"), HubNode::emptyList());
        stop.setCookie(cookie);
        EXPECT_TRUE(stop.send(true));
    }

    static MsgAddress proxy(QString const& machine = QString())
    {
        return machine.isEmpty() ? MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"))
                                 : MsgAddress(Quarn::MachineName(machine), QStringLiteral("CatalogProxy"),
                                              QStringLiteral("CatalogStore"));
    }
    static MsgAddress browser()
    {
        return MsgAddress(QStringLiteral("MetadataBrowser"), QStringLiteral("CatalogStore"));
    }

    bool connected() const { return mbConnected; }
    QList<QList<int>> const& requests() const { return mtRequests; }
    // Whether a message of that name and cookie has come.
    bool has(QString const& name, QString const& cookie) const
    {
        for (Msg const& msg : mtInbox)
            if (msg.name() == name && msg.getCookie() == cookie)
                return true;
        return false;
    }
    // Whether the message of that cookie came back undeliverable.
    bool lost(QString const& cookie) const
    {
        for (Msg const& msg : mtInbox)
            if (msg.name() == QStringLiteral("HubRtrUndeliverableMessagePost") &&
                msg.get(QStringLiteral("Cookie"), QString()) == cookie)
                return true;
        return false;
    }
    int inboxCount(QString const& name) const
    {
        int n = 0;
        for (Msg const& msg : mtInbox)
            n += msg.name() == name ? 1 : 0;
        return n;
    }

    // A reader reply of no request of the browser's, as a page of one
    // entry that ends the listing.
    void sendStray()
    {
        AlignedPackBuffer packer;
        appendEntry(packer, 999, EntryS{1, QStringLiteral("stray"), 1, QStringLiteral("x"), 1});
        XmlList page = result(RepBrowser::eOpReadDir);
        page.set(QStringLiteral("DirEOF"), true, XmlList::eSetModify);
        Msg stray(browser(), RepBrowser::OP_REPLY, replyBody({result(RepBrowser::eOpPutFh), page}));
        stray.setCookie(QStringLiteral("stray"));
        stray.rawData(boost::make_shared<Quarn::Buffer>(bytesOf(packer)));
        EXPECT_TRUE(stray.send(true));
    }

private:
    static XmlList replyBody(QList<XmlList> const& items)
    {
        XmlList body = HubNode::emptyList();
        for (XmlList const& item : items)
            body.set(QStringLiteral("Op"), item, XmlList::eSetCreate);
        body.set(QStringLiteral("ReplyError"), 0, XmlList::eSetModify);
        return body;
    }

    static void appendEntry(AlignedPackBuffer& packer, std::uint64_t cookie, EntryS const& entry)
    {
        RepMetadata record;
        RepMetadata::Stream data;
        data.msName = QStringLiteral("Data");
        data.mulSize = entry.size;
        record.setFromStream(data);
        record.setObjectType(entry.type == 2 ? 2 : 1);
        record.setOwner(entry.owner);
        record.setModTime(entry.modTime);
        packer.append(static_cast<unsigned long long>(cookie));
        packer.append(static_cast<unsigned>(entry.type));
        packer.append(entry.name);
        record.serialize(packer);
        packer.paddedExtent();
    }

    void serve(Msg const& msg)
    {
        if (msg.name() == RepBrowser::CONNECT_REQUEST && mbHoldConnect) {
            mtHeldConnects.append(msg);
            return;
        }
        if (msg.name() == RepBrowser::CONNECT_REQUEST) {
            XmlList body = HubNode::emptyList();
            body.set(QStringLiteral("Error"), 0, XmlList::eSetModify);
            msg.reply(RepBrowser::CONNECT_REPLY, body);
            mbConnected = true;
            return;
        }
        if (msg.name() == RepBrowser::DISCONNECT_POST)
            return;
        if (msg.name() != RepBrowser::OP_REQUEST) {
            mtInbox.append(msg);
            return;
        }
        QList<int> codes;
        for (XmlList const& op : opsOf(msg))
            codes.append(opcodeOf(op));
        mtRequests.append(codes);
        if (mbHold && codes.size() == 2 && codes[0] == RepBrowser::eOpPutFh && codes[1] == RepBrowser::eOpReadDir) {
            mtHeld.append(msg);
            return;
        }
        answer(msg);
    }

    void answer(Msg const& msg)
    {
        QList<XmlList> const ops = opsOf(msg);
        QList<int> codes;
        for (XmlList const& op : ops)
            codes.append(opcodeOf(op));
        if (codes.contains(RepBrowser::eOpMetadata)) {
            RepMetadata record;
            record.setType(RepMetadata::eSnapshot);
            record.setObjectType(2);
            record.setSourceMachine(msSource);
            AlignedPackBuffer packer;
            record.serialize(packer);
            msg.reply(RepBrowser::OP_REPLY, boost::make_shared<Quarn::Buffer>(bytesOf(packer)),
                      replyBody({result(RepBrowser::eOpPutFh), result(RepBrowser::eOpMetadata)}));
            return;
        }
        if (!codes.contains(RepBrowser::eOpReadDir)) {
            msg.reply(RepBrowser::OP_REPLY, replyBody({}));
            return;
        }
        unsigned long long from = 0;
        unsigned count = 0;
        ops.last().get(from, QStringLiteral("ReadDirCookie"));
        ops.last().get(count, QStringLiteral("ReadDirCount"));
        unsigned const to = std::min<unsigned>(ENTRIES, static_cast<unsigned>(from) + count);
        AlignedPackBuffer packer;
        for (unsigned number = static_cast<unsigned>(from) + 1; number <= to; ++number)
            appendEntry(packer, number, entryAt(number));
        QList<XmlList> items;
        for (int code : codes) {
            if (code == RepBrowser::eOpGetFh) {
                XmlList fh = result(RepBrowser::eOpGetFh);
                fh.set(QStringLiteral("FileHandle"), DIRECTORY.toBytes(), XmlList::eSetModify);
                items.append(fh);
            } else if (code == RepBrowser::eOpReadDir) {
                XmlList page = result(RepBrowser::eOpReadDir);
                page.set(QStringLiteral("DirEOF"), to >= ENTRIES, XmlList::eSetModify);
                items.append(page);
            } else {
                items.append(result(static_cast<std::uint32_t>(code)));
            }
        }
        msg.reply(RepBrowser::OP_REPLY, boost::make_shared<Quarn::Buffer>(bytesOf(packer)), replyBody(items));
    }

    QString msSource;
    bool mbHold = false;
    bool mbHoldConnect = false;
    bool mbConnected = false;
    unsigned muiCookies = 0;
    QList<Msg> mtInbox;
    QList<Msg> mtHeld;
    QList<Msg> mtHeldConnects;
    QList<QList<int>> mtRequests;
};

void expectWholeListing(QList<PageS> const& pages)
{
    ASSERT_EQ(pages.size(), 3) << "first status " << (pages.isEmpty() ? -1 : pages[0].status);
    int const statuses[] = {2, 2, 6};
    int const sizes[] = {100, 100, 50};
    unsigned number = 1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i].status, statuses[i]) << i;
        ASSERT_EQ(pages[i].entries.size(), sizes[i]) << i;
        for (EntryS const& got : pages[i].entries) {
            EntryS const want = entryAt(number++);
            EXPECT_EQ(got.type, want.type) << qPrintable(want.name);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.modTime, want.modTime) << qPrintable(want.name);
            EXPECT_EQ(got.owner, want.owner) << qPrintable(want.name);
            EXPECT_EQ(got.size, want.size) << qPrintable(want.name);
        }
    }
}

} // namespace

TEST(MdBrowser, PathComponentsAreTheNonEmptyParts)
{
    struct CaseS {
        char const* path;
        QStringList components;
    } const cases[] = {{"", {}},
                       {"/", {}},
                       {"data", {QStringLiteral("data")}},
                       {"/data//dir/", {QStringLiteral("data"), QStringLiteral("dir")}},
                       {"a b/c", {QStringLiteral("a b"), QStringLiteral("c")}}};
    for (CaseS const& one : cases)
        EXPECT_EQ(Browse::pathComponents(QString::fromUtf8(one.path)), one.components) << one.path;
}

TEST(MdBrowser, ListsSnapshotDirectoriesPageByPageThroughTheProxy)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    store.node().addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
    ASSERT_TRUE(store.start(store.storeConfig()));
    // The proxy and the store each say so.
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("%1s has started"), 2));
    QString const snapId = SNAPSHOT.toString();
    {
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        ASSERT_TRUE(StoreIndexes::add(eSnapshotDb, MdDbFields::eSnapshot, {snapId}));
    }
    NodeContext context(store.node(), RepBrowser::READER_NAME, RepBrowser::READER_GROUP);
    ASSERT_TRUE(context.isValid());
    Stand stand(store.node().machine());
    // Before the reader connects the thread has not registered: the proxy
    // ends a browse at once and the thread never sees it.
    {
        stand.holdConnect();
        QString const early = stand.browse(snapId);
        ASSERT_TRUE(stand.pump([&] { return stand.has(QStringLiteral("RequestorSearchFinished"), early); }));
        EXPECT_FALSE(stand.has(BROWSE_REPLY, early));
        EXPECT_TRUE(store.storeTrace(QStringLiteral("CatalogProxyBrowse")).isEmpty());
        stand.connectReader();
    }
    // The thread connects to the reader, then registers with the master's
    // proxy.
    ASSERT_TRUE(stand.pump([&] { return stand.connected(); }));
    ASSERT_TRUE(stand.pump([&] {
        return store.positions(QStringLiteral("%1m has registered to handle browse requests")).size() == 1;
    }));

    // A browse from the snapshot's source machine (here also the master).
    QList<PageS> pages;
    ASSERT_TRUE(stand.collect(pages, stand.browse(snapId)));
    expectWholeListing(pages);
    EXPECT_TRUE(pages[0].hasSnapId);
    // The listing asked for the path and at most 100 entries a page.
    ASSERT_GE(stand.requests().size(), 4);
    EXPECT_EQ(stand.requests()[1], (QList<int>{24, 15, 15, 10, 26}));
    EXPECT_EQ(stand.requests()[2], (QList<int>{22, 26}));

    // The master may list a snapshot taken on another machine.
    {
        stand.source(QStringLiteral("other@0002"));
        QList<PageS> got;
        ASSERT_TRUE(stand.collect(got, stand.browse(snapId)));
        expectWholeListing(got);
        stand.source(store.node().machine());
    }

    // Failures: no snapshot id; a snapshot without records.
    struct CaseS {
        QString id;
        int status;
    } const cases[] = {{QString(), 5}, {FileHandle(0x9999, 0x51, 2, 9).toString(), 132}};
    for (CaseS const& one : cases) {
        QList<PageS> failed;
        ASSERT_TRUE(stand.collect(failed, stand.browse(one.id))) << qPrintable(one.id);
        ASSERT_EQ(failed.size(), 1) << qPrintable(one.id);
        EXPECT_EQ(failed[0].status, one.status) << qPrintable(one.id);
        EXPECT_TRUE(failed[0].entries.isEmpty()) << qPrintable(one.id);
    }

    // A stray reader reply between two pages is not taken for a page.
    {
        stand.holdNextPage();
        QString const cookie = stand.browse(snapId);
        QList<PageS> got;
        ASSERT_TRUE(stand.pump([&] { return stand.holding(); }));
        stand.sendStray();
        stand.release();
        ASSERT_TRUE(stand.collect(got, cookie));
        expectWholeListing(got);
    }

    // A stop between two pages ends the listing with 68 and no entries.
    {
        stand.holdNextPage();
        QString const cookie = stand.browse(snapId);
        ASSERT_TRUE(stand.pump([&] { return stand.holding(); }));
        stand.stop(cookie);
        ASSERT_TRUE(stand.pump([&] { return !store.storeTrace(QStringLiteral("Browse stop for requestor")).isEmpty(); }));
        stand.release();
        QList<PageS> got;
        ASSERT_TRUE(stand.collect(got, cookie));
        ASSERT_EQ(got.size(), 2);
        EXPECT_EQ(got[0].status, 2);
        EXPECT_EQ(got[0].entries.size(), 100);
        EXPECT_EQ(got[1].status, 68);
        EXPECT_TRUE(got[1].entries.isEmpty());
    }

    // A request that arrives during a listing is answered after it.
    {
        stand.holdNextPage();
        QString const first = stand.browse(snapId);
        ASSERT_TRUE(stand.pump([&] { return stand.holding(); }));
        QString const second = stand.browse(QString());
        ASSERT_TRUE(stand.pump([&] { return !store.storeTrace(QStringLiteral("Browse request queued behind")).isEmpty(); }));
        stand.release();
        QList<PageS> got;
        ASSERT_TRUE(stand.collect(got, first));
        expectWholeListing(got);
        QList<PageS> after;
        ASSERT_TRUE(stand.collect(after, second));
        ASSERT_EQ(after.size(), 1);
        EXPECT_EQ(after[0].status, 5);
    }

    // A browse sent by another context than the proxy is refused.
    {
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("RequestorId"), 4242u, XmlList::eSetModify);
        body.set(QStringLiteral("snap_id"), snapId, XmlList::eSetModify);
        Msg direct(Stand::browser(), QStringLiteral("CatalogProxyBrowse"), body);
        direct.setCookie(QStringLiteral("direct"));
        ASSERT_TRUE(direct.send(true));
        ASSERT_TRUE(stand.pump([&] { return !store.storeTrace(QStringLiteral("Refused 'CatalogProxyBrowse'")).isEmpty(); }));
        // A browse through the proxy after it is answered, and nothing for
        // the refused one.
        QList<PageS> got;
        ASSERT_TRUE(stand.collect(got, stand.browse(QString())));
        EXPECT_EQ(stand.inboxCount(QStringLiteral("CatalogProxyBrowseResult")), 0);
    }
}

namespace {

// A line of `program` from `from` on that `accept` takes, as far as it has
// written; -1 when none yet.
int seen(HubLineProgram& program, std::function<bool(QString const&)> const& accept, int from = 0)
{
    program.drain();
    for (int i = from; i < static_cast<int>(program.lines().size()); ++i)
        if (accept(program.lines()[i]))
            return i;
    return -1;
}


// A hub of another machine running the real catalogue proxy, with a
// stand-in node manager and a console context that sends browses.
class ProxyNode {
public:
    explicit ProxyNode(QString const& machine) : moNode(machine, moDir.filePath(QStringLiteral("node")), SUITE_KEY)
    {
        moNode.reservePorts();
        moNode.addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
    }
    ~ProxyNode() { moNode.stop(WAIT_MS); }

    bool start()
    {
        auto const attached = [](QString const& line) { return line.startsWith(QStringLiteral("attached ")); };
        return moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM), WAIT_MS) &&
               moNode.attach(moWarden, QStringLiteral(QUARN_MSG_HELPER), WARDEN_ARGUMENTS) &&
               moWarden.waitFor(attached, WAIT_MS) >= 0 &&
               moNode.attach(moConsole, QStringLiteral(QUARN_MSG_HELPER),
                             {QStringLiteral("--name"), QStringLiteral("BrowseConsole"), QStringLiteral("--group"),
                              QStringLiteral("Console")}) &&
               moConsole.waitFor(attached, WAIT_MS) >= 0;
    }

    // The console browses `target`'s snapshot through the proxy of `proxy`
    // ("-": this machine's).
    void browse(QString const& proxy, QString const& target, QString const& snapId, QString const& cookie)
    {
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("CatalogProxyReqTarget"), target, XmlList::eSetModify);
        body.set(QStringLiteral("node"), QStringLiteral("/data/dir"), XmlList::eSetModify);
        body.set(QStringLiteral("snap_id"), snapId, XmlList::eSetModify);
        moConsole.command(QStringLiteral("send %1 CatalogProxy CatalogStore %2 %3 %4")
                              .arg(proxy, BROWSE_REQ, cookie, hexOf(body)));
    }

    // The statuses of the browse replies of `cookie` the console has got.
    QList<int> statuses(QString const& cookie)
    {
        moConsole.drain();
        QList<int> found;
        for (QString const& line : moConsole.lines()) {
            QStringList const words = line.split(QLatin1Char(' '));
            int status = -1;
            if (words.size() == 5 && words[1] == BROWSE_REPLY && words[3] == cookie) {
                bodyOfLine(line).get(status, QStringLiteral("status"));
                found.append(status);
            }
        }
        return found;
    }

    HubNode& node() { return moNode; }
    QString machine() const { return moNode.machine(); }

    QTemporaryDir moDir;
    HubNode moNode;
    HubLineProgram moWarden;
    HubLineProgram moConsole;
};

} // namespace

// The store's node and two others that take turns as the master, each hub
// with a stand-in node manager that links it with the others; the store's
// node manager tells the browse thread who the master is.
TEST(MdBrowser, RegistersWithEachNewMasterAndListsOnlyForTheMasterAndTheSource)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    ProxyNode first(QStringLiteral("masterone@0002"));
    ProxyNode second(QStringLiteral("mastertwo@0003"));
    StoreNode store;
    store.node().reservePorts();
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(store.start(store.storeConfig(), false));
    HubLineProgram warden;
    ASSERT_TRUE(attachHelper(store, warden, WARDEN_ARGUMENTS));
    ASSERT_TRUE(linkHubs(warden, {&first.node(), &second.node()}));
    ASSERT_TRUE(linkHubs(first.moWarden, {&store.node(), &second.node()}));
    // The hubs link by themselves once told to, a hub that meets another
    // not listening yet trying again later; the second master's hub takes no
    // links until the thread has heard of it (below).
    ASSERT_TRUE(waitForTrace(store, QStringLiteral("Wait for the node manager to become ready")));
    QString const snapId = SNAPSHOT.toString();
    {
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        ASSERT_TRUE(StoreIndexes::add(eSnapshotDb, MdDbFields::eSnapshot, {snapId}));
    }
    NodeContext context(store.node(), RepBrowser::READER_NAME, RepBrowser::READER_GROUP);
    ASSERT_TRUE(context.isValid());
    QString const here = store.node().machine();
    Stand stand(here);
    ASSERT_TRUE(stand.pump([&] { return stand.connected(); }));

    // Tells the thread that `master` is the master, as the node manager does.
    auto const tell = [&warden](QString const& master) {
        XmlList state = HubNode::emptyList();
        state.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetModify);
        state.set(QStringLiteral("Master"), master, XmlList::eSetModify);
        state.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        warden.command(QStringLiteral("send - MetadataBrowser CatalogStore NodeMgrMasterStatePost - ") + hexOf(state));
    };
    // Tells it so until a browse from here through that machine's proxy
    // reaches the thread (the proxy forwards browses only to the threads
    // registered with it; a browse the hub could not carry yet is sent again).
    auto const registersWith = [&](QString const& master) {
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            tell(master);
            QString const cookie = stand.browse(QString(), QStringLiteral("/"), master);
            if (!stand.pump([&] {
                    return stand.has(BROWSE_REPLY, cookie) ||
                           stand.has(QStringLiteral("RequestorSearchFinished"), cookie) || stand.lost(cookie);
                }))
                return false;
            if (stand.has(BROWSE_REPLY, cookie)) {
                QList<PageS> pages;
                return stand.collect(pages, cookie) && pages.size() == 1 && pages[0].status == 5;
            }
            QDeadlineTimer const pause(200);
            stand.pump([&] { return pause.hasExpired(); });
        }
        return false;
    };

    // The first master: the thread registers with its proxy, and a browse
    // from the snapshot's source machine through it lists the directory.
    ASSERT_TRUE(registersWith(first.machine()));
    {
        QList<PageS> pages;
        ASSERT_TRUE(stand.collect(pages, stand.browse(snapId, QStringLiteral("/data/dir"), first.machine())));
        expectWholeListing(pages);
    }

    // The master is lost, then another one is found whose hub takes no
    // links yet: the store's hub answers that the new master's proxy cannot
    // be reached, and the thread asks again until it registers with it once
    // that hub takes links.
    XmlList lost = HubNode::emptyList();
    lost.set(QStringLiteral("State"), QStringLiteral("Unavailable"), XmlList::eSetModify);
    warden.command(QStringLiteral("send - MetadataBrowser CatalogStore NodeMgrMasterStatePost - ") + hexOf(lost));
    QString const unreached = QStringLiteral("'CatalogProxy' Has exited unexpectedly");
    int const unreachedSoFar = static_cast<int>(store.storeTrace(unreached).size());
    tell(second.machine());
    ASSERT_TRUE(waitForTrace(store, unreached, unreachedSoFar + 1));
    ASSERT_TRUE(linkHubs(second.moWarden, {&store.node(), &first.node()}));
    ASSERT_TRUE(registersWith(second.machine()));

    // The old master's proxy still forwards to the thread, which refuses it.
    {
        int const before = static_cast<int>(store.storeTrace(QStringLiteral("Refused 'CatalogProxyBrowse'")).size());
        QString const cookie = stand.browse(snapId, QStringLiteral("/data/dir"), first.machine());
        ASSERT_TRUE(stand.pump([&] {
            return static_cast<int>(store.storeTrace(QStringLiteral("Refused 'CatalogProxyBrowse'")).size()) > before;
        }));
        EXPECT_FALSE(stand.has(BROWSE_REPLY, cookie));
    }

    // A machine that is now neither the master nor the snapshot's source
    // gets 132 and no entries: the reader is asked for the source machine
    // only.
    {
        qsizetype const asked = stand.requests().size();
        first.browse(second.machine(), here, snapId, QStringLiteral("third"));
        ASSERT_TRUE(stand.pump([&] { return !first.statuses(QStringLiteral("third")).isEmpty(); }));
        EXPECT_EQ(first.statuses(QStringLiteral("third")), QList<int>{132});
        for (qsizetype i = asked; i < stand.requests().size(); ++i)
            EXPECT_FALSE(stand.requests()[i].contains(RepBrowser::eOpReadDir)) << i;
        int const at = seen(first.moConsole, [](QString const& line) {
            return line.startsWith(QStringLiteral("got ") + BROWSE_REPLY + QLatin1Char(' '));
        });
        ASSERT_GE(at, 0);
        QString id;
        EXPECT_TRUE(bodyOfLine(first.moConsole.lines()[at]).get(id, QStringLiteral("snap_id")));
        EXPECT_EQ(id, snapId);
    }

    // The new master lists a snapshot taken on another machine.
    {
        stand.source(QStringLiteral("other@0009"));
        second.browse(QStringLiteral("-"), here, snapId, QStringLiteral("master"));
        ASSERT_TRUE(stand.pump([&] {
            QList<int> const got = second.statuses(QStringLiteral("master"));
            return !got.isEmpty() && got.last() != 2;
        }));
        EXPECT_EQ(second.statuses(QStringLiteral("master")), (QList<int>{2, 2, 6}));
    }
}

#if defined(QUARN_REPOSITORY_PROGRAM) && defined(QUARN_STOREEXPORT)

namespace {

std::uint64_t const REAL_STORE = 0x5b;
std::uint32_t const REAL_T0 = 1650000000;
QStringList const REAL_DIRECTORY{QStringLiteral("data"), QStringLiteral("dir")};
// An entry of a browse reply.
using ListedS = EntryS;

// One entry the real store's directory is built with.
struct BuiltS {
    QString name;
    bool directory = false;
    bool link = false;
    std::uint32_t modTime = 0;
    unsigned uid = 0;
    QByteArray data;
};

// The directory's entries: every 40th a directory, the 7th a symbolic link
// to the first, the others files of a few hundred bytes at most; the owners
// take turns.
BuiltS builtAt(unsigned number, QList<unsigned> const& uids)
{
    BuiltS entry;
    entry.name = QStringLiteral("entry%1").arg(number, 3, 10, QLatin1Char('0'));
    entry.directory = number % 40 == 0;
    entry.link = number == 7;
    entry.modTime = REAL_T0 + number * 61;
    entry.uid = uids[static_cast<qsizetype>(number % static_cast<unsigned>(uids.size()))];
    if (!entry.directory && !entry.link) {
        entry.data.resize(static_cast<qsizetype>(number * 13));
        for (qsizetype i = 0; i < entry.data.size(); ++i)
            entry.data[i] = static_cast<char>('a' + (i + number) % 26);
    }
    return entry;
}

// A user as a replication source names an owner ("\\<domain>\<account>");
// empty when the uid has no account here.
QString ownerName(unsigned uid)
{
    QString domain;
    QString account;
    unsigned error = 0;
    if (!Quarn::Platform::lookupAccountSid(Quarn::Platform::sidForUser(uid), domain, account, error))
        return QString();
    return QStringLiteral("\\\\") + domain + QLatin1Char('\\') + account;
}

// Up to three users of this machine that have accounts.
QList<unsigned> namedUsers()
{
    QList<unsigned> uids;
    for (unsigned uid = 0; uid < 100 && uids.size() < 3; ++uid)
        if (!ownerName(uid).isEmpty())
            uids.append(uid);
    return uids;
}

// The test process's installation paths on a node's home and repository
// for the life of the object, before the node's hub has written its
// registry: what the process makes there is the node's.
class NodePaths {
public:
    explicit NodePaths(StoreNode& store)
    {
        for (char const* name : NAMES)
            mtSaved.append(qMakePair(QByteArray(name), qgetenv(name)));
        QFile registry(moScratch.filePath(QStringLiteral("registry.cfg")));
        bool const made = moScratch.isValid() && registry.open(QIODevice::WriteOnly) &&
                          QDir().mkpath(store.node().home()) && QDir().mkpath(store.repository()) &&
                          QDir().mkpath(store.catalog());
        registry.close();
        for (char const* name : NAMES)
            qunsetenv(name);
        qputenv("QUARN_HOME", QFile::encodeName(store.node().home()));
        qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
        qputenv("QUARN_REPOSITORY", QFile::encodeName(store.repository()));
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(store.catalog()));
        Quarn::FixedPath::reset();
        mbValid = made && Quarn::FixedPath::initialize() && Quarn::FixedPath::repository() == store.repository();
    }
    ~NodePaths()
    {
        for (auto const& saved : mtSaved) {
            if (saved.second.isNull())
                qunsetenv(saved.first.constData());
            else
                qputenv(saved.first.constData(), saved.second);
        }
        Quarn::FixedPath::reset();
    }

    bool isValid() const { return mbValid; }

private:
    static constexpr char const* NAMES[] = {"QUARN_HOME",
                                            "QUARN_REGISTRY",
                                            "QUARN_REPOSITORY",
                                            "QUARN_CATALOG_STORE",
                                            "QUARN_REPOSITORY_STORES",
                                            "QUARN_REPOSITORY_STREAMS",
                                            "QUARN_REPOSITORY_STREAM_DATA"};
    QTemporaryDir moScratch;
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    bool mbValid = false;
};

// Makes the entries in the directory of the store, each with its owner
// (the node's own and the descriptor's), its data or link target, and its
// time last; then a snapshot, and after it a file that only the live tree
// holds. The snapshot's instance; 0 on failure.
std::uint32_t fillStore(Store& store, QList<BuiltS> const& entries)
{
    store.timeStamp(REAL_T0);
    Store::VersioningS versioning;
    versioning.msUser = QStringLiteral("user");
    versioning.msProcess = QStringLiteral("process");
    NodeInfo const plain(store.caseSensitivity(), NodeInfo::eNodeInfoNode);
    if (!store.createStream(0, REAL_DIRECTORY, NodeInfo::DATA, plain, DirKey::DIRECTORY, Quarn::Extent(), versioning,
                            Store::Dedup))
        return 0;
    for (BuiltS const& entry : entries) {
        QStringList const path = REAL_DIRECTORY + QStringList{entry.name};
        QByteArray security;
        unsigned const mode = entry.directory ? 0755 : (entry.link ? 0777 : 0644);
        if (!SecurityDescriptor::fromOwnership(entry.uid, 0, mode, {}, security))
            return 0;
        NodeInfo info(store.caseSensitivity(), NodeInfo::eNodeInfoNode);
        info.setOwner(ownerName(entry.uid));
        {
            Store::SinkHandlePointer const made =
                store.createStream(0, path, NodeInfo::DATA, info, entry.directory ? DirKey::DIRECTORY : 1,
                                   Quarn::Extent(security), versioning, Store::Dedup);
            QByteArray const target = QByteArrayLiteral("entry001");
            if (!made || (entry.link && !store.setReparse(made.get(), target.constData(),
                                                          static_cast<unsigned>(target.size()))))
                return 0;
        }
        bool missing = false;
        if (!entry.data.isEmpty() &&
            (!store.writePath(0, path, NodeInfo::DATA, 0, entry.data.constData(),
                              static_cast<unsigned>(entry.data.size()), false, versioning, Store::Dedup, &missing) ||
             missing))
            return 0;
        Store::SinkHandlePointer const sink = store.openSinkHandle(0, path, NodeInfo::DATA, versioning, Store::Dedup);
        if (!sink || !store.attributes(sink.get(), false, 0, false, 0, true, entry.modTime))
            return 0;
    }
    if (!store.snapshot(0, true, 1, 1, 1, {}, QString()))
        return 0;
    std::uint32_t const instance = store.currentInstance();
    QByteArray const later = QByteArrayLiteral("after the snapshot");
    bool missing = false;
    QStringList const path = REAL_DIRECTORY + QStringList{QStringLiteral("later.txt")};
    if (!store.createStream(0, path, NodeInfo::DATA, plain, 1, Quarn::Extent(), versioning, Store::Dedup) ||
        !store.writePath(0, path, NodeInfo::DATA, 0, later.constData(), static_cast<unsigned>(later.size()), false,
                         versioning, Store::Dedup, &missing) ||
        missing)
        return 0;
    return instance;
}

// Builds the store under the node's repository before its hub starts, its
// source the node's machine; the handle of the snapshot (its root in that
// instance), an invalid one on failure.
FileHandle buildStore(StoreNode& node, QList<BuiltS> const& entries)
{
    NodePaths const paths(node);
    if (!paths.isValid())
        return FileHandle();
    auto const streams = boost::make_shared<Streams>();
    if (!streams->isValid())
        return FileHandle();
    streams->beginThread();
    Store::initialize(XmlList(), streams, {});
    FileHandle snapshot;
    {
        Store::StreamS stream;
        stream.muiReplayId = 7;
        stream.moSourceMachine = Quarn::MachineName(node.node().machine());
        stream.msName = QStringLiteral("Source files");
        Store::Pointer const store = Store::create(REAL_STORE, stream, true);
        std::uint32_t const instance = store ? fillStore(*store, entries) : 0;
        if (instance != 0)
            snapshot = FileHandle(store->rootId(), REAL_STORE, FileHandle::eSnapshot, instance);
    }
    Store::shutdown();
    streams->endThread();
    return snapshot;
}

// One entry of an exported directory, as lstat gives it.
struct ExportedS {
    int type = 0;
    bool file = false;
    QString target;
    unsigned modTime = 0;
    QString owner;
    unsigned long long size = 0;
};

// The entries of `directory`: type 2 a directory, 1 anything else (files
// and the link), as the browse reports them.
QMap<QString, ExportedS> exportedListing(QString const& directory)
{
    QMap<QString, ExportedS> found;
    QDir const folder(directory);
    for (QString const& name :
         folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        struct stat status {};
        QByteArray const local = QFile::encodeName(folder.filePath(name));
        if (::lstat(local.constData(), &status) != 0)
            continue;
        ExportedS entry;
        entry.type = S_ISDIR(status.st_mode) ? 2 : 1;
        entry.file = S_ISREG(status.st_mode);
        if (S_ISLNK(status.st_mode)) {
            char link[256] = {};
            ssize_t const length = ::readlink(local.constData(), link, sizeof link - 1);
            entry.target = QString::fromUtf8(link, length > 0 ? static_cast<qsizetype>(length) : 0);
        }
        entry.modTime = static_cast<unsigned>(status.st_mtime);
        entry.owner = ownerName(status.st_uid);
        entry.size = static_cast<unsigned long long>(status.st_size);
        found.insert(name, entry);
    }
    return found;
}

} // namespace

// A browse of a real snapshot: the node runs the real repository program,
// whose reader serves a store built before the node started, and the
// listing agrees with what the export tool writes of that snapshot once the
// node has stopped. The store names owners as accounts and the export sets
// uids: each exported uid is named as the source names it.
TEST(MdBrowser, ListsARealSnapshotAsTheExportToolWritesIt)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the export sets owners as root, as CI runs";
    QList<unsigned> const uids = namedUsers();
    ASSERT_FALSE(uids.isEmpty());
    QList<BuiltS> built;
    for (unsigned number = 1; number <= ENTRIES; ++number)
        built.append(builtAt(number, uids));
    StoreNode store;
    store.setRepositoryProgram(QStringLiteral(QUARN_REPOSITORY_PROGRAM));
    store.node().addService(QStringLiteral("CatalogProxy"), QStringLiteral(QUARN_CATALOGPROXY_PROGRAM), 2);
    FileHandle const snapshot = buildStore(store, built);
    ASSERT_FALSE(snapshot.isInvalid());
    QString const snapId = snapshot.toString();
    ASSERT_TRUE(store.start(store.storeConfig()));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("%1s has started"), 2));
    {
        StoreIndexes indexes(store);
        ASSERT_TRUE(indexes.isValid());
        ASSERT_TRUE(StoreIndexes::add(eSnapshotDb, MdDbFields::eSnapshot, {snapId}));
    }

    // The snapshot's source machine browses it once the thread has
    // registered (the thread connects to the reader first).
    QList<PageS> pages;
    {
        NodeContext context(store.node(), QStringLiteral("SnapshotRequestor"), QStringLiteral("Console"));
        ASSERT_TRUE(context.isValid());
        Stand requestor(store.node().machine());
        ASSERT_TRUE(requestor.pump([&] {
            return store.positions(QStringLiteral("%1m has registered to handle browse requests")).size() == 1;
        }));
        ASSERT_TRUE(requestor.collect(pages, requestor.browse(snapId)));
    }
    ASSERT_EQ(pages.size(), 3) << "first status " << (pages.isEmpty() ? -1 : pages[0].status);
    int const statuses[] = {2, 2, 6};
    qsizetype const sizes[] = {100, 100, 50};
    QMap<QString, ListedS> listed;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i].status, statuses[i]) << i;
        EXPECT_EQ(pages[i].entries.size(), sizes[i]) << i;
        for (ListedS const& entry : pages[i].entries) {
            EXPECT_FALSE(listed.contains(entry.name)) << qPrintable(entry.name);
            listed.insert(entry.name, entry);
        }
    }

    // The export of the snapshot, with the store closed.
    ASSERT_TRUE(store.stop());
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QString const target = scratch.filePath(QStringLiteral("export"));
    QProcess tool;
    tool.setProcessEnvironment(store.node().environment());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(QUARN_STOREEXPORT), {QStringLiteral("--snapshot"), QString::number(snapshot.uiInstance),
                                                   QString::number(REAL_STORE, 16), target});
    ASSERT_TRUE(tool.waitForFinished(WAIT_MS));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
    QMap<QString, ExportedS> const exported =
        exportedListing(target + QLatin1Char('/') + REAL_DIRECTORY.join(QLatin1Char('/')));

    // The same names (the file made after the snapshot in neither), types,
    // times, owners and, for files, sizes.
    ASSERT_EQ(exported.size(), static_cast<qsizetype>(ENTRIES));
    EXPECT_EQ(listed.keys(), exported.keys());
    for (auto it = exported.constBegin(); it != exported.constEnd(); ++it) {
        ListedS const got = listed.value(it.key());
        EXPECT_EQ(got.type, it->type) << qPrintable(it.key());
        EXPECT_EQ(got.modTime, it->modTime) << qPrintable(it.key());
        EXPECT_EQ(got.owner, it->owner) << qPrintable(it.key());
        if (it->file)
            EXPECT_EQ(got.size, it->size) << qPrintable(it.key());
    }
    // What the export wrote is what the store was built with: the
    // comparison above is not between two empty or uniform listings.
    for (BuiltS const& entry : built) {
        ExportedS const one = exported.value(entry.name);
        EXPECT_EQ(one.type, entry.directory ? 2 : 1) << qPrintable(entry.name);
        EXPECT_EQ(one.file, !entry.directory && !entry.link) << qPrintable(entry.name);
        EXPECT_EQ(one.target, entry.link ? QStringLiteral("entry001") : QString()) << qPrintable(entry.name);
        EXPECT_EQ(one.modTime, entry.modTime) << qPrintable(entry.name);
        EXPECT_EQ(one.owner, ownerName(entry.uid)) << qPrintable(entry.name);
        if (one.file)
            EXPECT_EQ(one.size, static_cast<unsigned long long>(entry.data.size())) << qPrintable(entry.name);
    }
}

#endif
