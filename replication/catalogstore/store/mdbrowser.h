#ifndef REPLICATION_CATALOGSTORE_STORE_MDBROWSER_H
#define REPLICATION_CATALOGSTORE_STORE_MDBROWSER_H

#include "replication/catalogstore/mddb.h"
#include "replication/common/filehandle.h"
#include "replication/common/repbrowser.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/returningpeer.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/results.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

class Browser;
class Proxy;

// The catalogue store's browse thread ("Metadata Store Browser"): it keeps a
// connection to the local repository reader, registers with the catalogue
// proxy of the master, and answers the proxy's snapshot browse requests one
// directory page (at most 100 entries) at a time.
//
// All handlers run on the thread. Requests are answered strictly in arrival
// order: the pending list holds every request not yet answered, and only the
// call that found it empty processes it, so a request arriving during a wait
// for the reader is only queued. Browse and stop messages are taken only from
// the proxy the thread registered with. Each reader request carries a cookie
// of its own and only the reply with that cookie is taken for it.
class Browse : public Quarn::ChildManager {
public:
    static QString const NAME;
    static QString const CONTEXT_NAME;
    static QString const GROUP;
    static unsigned const PAGE_SIZE = 100;

    enum StatusE : int {
        eStatusMore = 2,
        eStatusFailed = 5,
        eStatusLast = 6,
        eStatusNotConnected = 36,
        eStatusCancelled = 68,
        eStatusNotAccessible = 132
    };

    explicit Browse(QString const& name);
    ~Browse() override;

    // The thread body: builds the context and runs the worker in it.
    void thread();
    void run();

    Quarn::MsgResult handleBrowseReq(Quarn::Msg const& msg);
    Quarn::MsgResult handleStopSearch(Quarn::Msg const& msg);
    bool validSnapshot(QString const& snapshotId);
    bool sourceMachine(QString& machine, FileHandle const& snapshot);

    // The non-empty components of a "/"-separated path.
    static QStringList pathComponents(QString const& path);
    // One result of a listed entry, fields in their order.
    static Quarn::Results::Result entryResult(RepBrowser::EntryS const& entry);

    // The reader's reply to `request`, sent with a cookie of its own; an
    // invalid message when none came.
    Quarn::Msg askReader(Quarn::Msg request);
    // Sends a reader request with a fresh cookie and does not wait.
    void postReader(Quarn::Msg request);

    RepBrowser& reader() { return moReader; }

private:
    friend class Browser;
    friend class Proxy;

    // A sender that may send browse and stop messages: the registered proxy.
    bool fromProxy(Quarn::MsgAddress const& source) const;
    void answer(Quarn::Msg const& request);
    // Lists a directory, replying page by page; the status of the last page.
    int list(Quarn::Msg const& request, Quarn::XmlList& body, Quarn::Results& results, std::uint32_t requestor,
             QString const& snapshotId, FileHandle const& snapshot, QString const& path);
    bool takeCancelled(std::uint32_t requestor);
    void reply(Quarn::Msg const& request, Quarn::XmlList const& body, Quarn::Results const& results);

    Quarn::ThreadComms moComms;
    boost::shared_ptr<Browser> mpoBrowser;
    boost::shared_ptr<Proxy> mpoProxy;
    QList<Quarn::Msg> mtPending;
    MdDb moIndex;
    QList<std::uint32_t> mtCancelled;
    RepBrowser moReader;
    std::uint64_t mulNextCookie = 0;
};

// The browse thread's connection to the local repository reader: a peer that
// asks the reader to connect when it runs and tells it to disconnect when it
// stops or goes. Connected is true only between the reader's accepting reply
// and the peer's stop. A reader that ends, or refuses the connection, is
// waited for and asked again: the thread goes on meanwhile, its requests
// answered as not connected.
class Browser {
public:
    class BrowserPeer : public Quarn::ReturningPeer {
    public:
        explicit BrowserPeer(Browse& worker);
        ~BrowserPeer() override;
        using ReturningPeer::state;
        void state(Quarn::ChildManager::State state) override;

        Browse& moWorker;
        bool mbConnected = false;
    };

    // Met once the browser is connected, or its thread stops.
    class ConditionReady : public Quarn::MsgCondition {
    public:
        explicit ConditionReady(Browser& browser) : moBrowser(browser) {}
        bool done() override;
        bool connected() const { return mbConnected; }

    private:
        Browser& moBrowser;
        bool mbConnected = false;
    };

    explicit Browser(Browse& worker);
    ~Browser();

    bool ready(bool& connected);
    bool waitReady();
    bool connected() const { return mpoPeer->mbConnected; }
    Quarn::MsgResult handleConnectReply(Quarn::Msg const& msg);

private:
    Browse& moWorker;
    boost::shared_ptr<BrowserPeer> mpoPeer;
    Quarn::MsgHandlerPointer mpoHandler;
};

// A registration with the catalogue proxy of the master (the browse
// thread's, the search program's): a peer whose address follows the master,
// which registers whenever it runs. Registered is true only between the
// proxy's reply and the peer's next change of state. A proxy that ends, or
// that the hub cannot reach yet (its link is not up), is waited for and
// asked again, so the registration outlives both.
class Proxy {
public:
    static QString const PROXY_NAME;
    static QString const PROXY_GROUP;

    class ProxyPeer : public Quarn::ReturningPeer {
    public:
        explicit ProxyPeer(Quarn::ChildManager& worker);
        using ReturningPeer::state;
        void state(Quarn::ChildManager::State state) override;

        bool mbRegistered = false;
    };

    explicit Proxy(Quarn::ChildManager& worker);
    ~Proxy();

    void masterChanged();
    Quarn::MsgResult handleRegisterReply(Quarn::Msg const& msg);

    Quarn::MachineName const& master() const { return moMaster.master(); }
    bool registered() const { return mpoPeer->mbRegistered; }
    Quarn::MsgAddress const& address() const { return mpoPeer->address(); }
    // Whether `source` names the proxy this thread registered with.
    bool isProxy(Quarn::MsgAddress const& source) const;

private:
    Quarn::MasterReachable moMaster;
    boost::shared_ptr<ProxyPeer> mpoPeer;
    Quarn::MsgHandlerPointer mpoHandler;
    bool mbAdded = false;
};

#endif
