#ifndef QUARN_CHILDMANAGER_H
#define QUARN_CHILDMANAGER_H

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>

namespace Quarn {

class Trace;

// The base of every long-running component of a context: the service object
// of a process or a worker thread. It owns the component's message handlers,
// its children (worker threads, processes the hub started for it, peers it
// watches), its life-cycle state and the messages it deferred, and runs the
// shut-down, freeze and thaw protocol.
//
// Everything but nextId() belongs to the one thread that runs the component:
// the built-in handlers run there inside Msg::wait, so nothing is locked. The
// process-wide id counter is guarded by moIdMutex. Shut-down and freeze
// requests are taken only from the component itself, its parent (or a thread
// of this process linked to it, such as the manager that started a worker),
// the local hub and the node manager; a freeze lasts at most freezeLimit()
// seconds.
// Not copyable: the handlers it registered are bound to this object.
class ChildManager {
public:
    enum State {
        CMStarting = 0,
        CMRunning = 1,
        CMFreezing = 2,
        CMFrozen = 3,
        CMThawing = 4,
        CMStopping = 5,
        CMStopped = 6
    };

    enum HonorHubShutdown { eHonorHubShutdown = 1, eDoNotHonorHubShutdown = 2 };

    // One child as the manager sees it. Shared by pointer: a component may
    // keep its own pointer after the manager has dropped the child, and may
    // derive its own record from this one.
    class Child {
    public:
        enum WaitForExit { eWaitForExit = 1, eDoNotWaitForExit = 2 };
        enum Freeze { eFreeze = 1, eDoNotFreeze = 2 };
        enum ShutdownOnExit { eShutdownOnExit = 1, eDoNotShutdownOnExit = 2 };

        Child();
        // A worker thread, known by the name it connects under.
        Child(boost::shared_ptr<boost::thread> const& thread, QString const& name, Freeze freeze,
              ShutdownOnExit shutdownOnExit);
        // A process or a peer context.
        Child(QString const& name, MsgAddress const& address, WaitForExit waitForExit, Freeze freeze,
              ShutdownOnExit shutdownOnExit);
        Child(Child const& other) = default;
        Child& operator=(Child const& other) = default;
        virtual ~Child();

        bool send(QString const& name, XmlList const& body, QString const& cookie) const;
        bool sendFlushed(QString const& name, XmlList const& body, QString const& cookie) const;

        State state() const { return meState; }
        virtual void state(State state);
        QString const& name() const { return msName; }
        void name(QString const& name) { msName = name; }
        MsgAddress const& address() const { return moAddress; }
        void address(MsgAddress const& address) { moAddress = address; }
        boost::shared_ptr<boost::thread> thread() const { return moThread; }
        void thread(boost::shared_ptr<boost::thread> const& thread) { moThread = thread; }
        bool peer() const { return mbPeer; }
        WaitForExit waitForExit() const { return meWaitForExit; }
        Freeze freezes() const { return meFreeze; }
        ShutdownOnExit shutdownOnExit() const { return meShutdownOnExit; }

        // Tells the child to stop; true when the manager may drop it now.
        bool shutdown();
        void join();

    private:
        friend class ChildManager;

        bool sendMessage(QString const& name, XmlList const& body, QString const& cookie, bool flush) const;
        bool freeze();

        boost::shared_ptr<boost::thread> moThread;
        QString msName;
        MsgAddress moAddress;
        State meState;
        bool mbPeer;
        WaitForExit meWaitForExit;
        Freeze meFreeze;
        ShutdownOnExit meShutdownOnExit;
    };

    using ChildPointer = boost::shared_ptr<Child>;
    using ChildList = QList<ChildPointer>;

    // Met once the manager is stopping.
    class ConditionDone : public MsgCondition {
    public:
        explicit ConditionDone(ChildManager& manager);
        ConditionDone(ConditionDone const& other) = default;
        ~ConditionDone() override;
        bool done() override;

    protected:
        ChildManager& moManager;
    };

    // Met by the next message of one name, or once the manager is stopping.
    // Registered from construction to destruction on the building thread.
    class ConditionMsg : public MsgCondition {
    public:
        ConditionMsg(ChildManager& manager, QString const& name);
        ConditionMsg(ConditionMsg const&) = delete;
        ConditionMsg& operator=(ConditionMsg const&) = delete;
        ~ConditionMsg() override;
        bool done() override;
        void reset() override;
        Msg const& message() const { return moMessage; }
        void name(QString const& name);
        QString const& name() const { return msName; }

    protected:
        virtual MsgResult handler(Msg const& msg);

        ChildManager& moManager;
        QString msName;
        Msg moMessage;
        MsgHandlerPointer moHandler;
    };

    // As ConditionMsg, for the message of that name carrying one cookie.
    class ConditionMsgWithCookie : public ConditionMsg {
    public:
        ConditionMsgWithCookie(ChildManager& manager, QString const& name, QString const& cookie);
        ~ConditionMsgWithCookie() override;
        QString const& cookie() const { return msCookie; }

    protected:
        MsgResult handler(Msg const& msg) override;

    private:
        QString msCookie;
    };

    // The longest a freeze may last unless set otherwise ("FreezeLimit" of
    // childmanager.cfg, in seconds).
    static unsigned int const DEFAULT_FREEZE_LIMIT = 300;

    ChildManager();
    ChildManager(ChildManager const&) = delete;
    ChildManager& operator=(ChildManager const&) = delete;
    virtual ~ChildManager();

    void initialize(State initial, HonorHubShutdown honor);
    void release();

    bool addMsgHandler(QString const& name, MsgHandlerPointer const& handler);
    void removeMsgHandler(QString const& name);

    bool addChild(ChildPointer const& child);
    bool addPeer(ChildPointer const& child, bool running);
    bool removeChild(ChildPointer const& child);
    bool removePeer(ChildPointer const& child);
    ChildPointer child(QString const& name) const;
    ChildPointer child(MsgAddress const& address) const;
    ChildList childList() const { return mtChildren; }
    unsigned int childCount() const { return static_cast<unsigned int>(mtChildren.size()); }

    bool waitForReady(ChildPointer const& child);
    bool waitForExit(ChildPointer const& child);

    bool contextReady();
    bool shutdown();
    bool shutdownNow();

    State state() const { return meState; }
    bool state(State state);
    bool deferred(Msg const& msg);

    // The context that may shut down and freeze this component besides the
    // local hub and the node manager; the context's parent unless set.
    MsgAddress parent() const;
    void parent(MsgAddress const& address) { moParent = address; }

    // Freeze and thaw.
    bool frozen();
    bool thaw();
    bool thawed();
    bool childrenFrozen() const;
    bool childrenThawed() const;
    bool waitForThaw();
    virtual bool checkForFreeze();
    void simpleFreezeCheckState(bool& changed, MsgResult& result, Msg const& msg);
    bool freezeSuccessful() const { return mbFreezeSuccessful; }
    bool thawSuccessful() const { return mbThawSuccessful; }
    unsigned int freezeLimit() const { return muiFreezeLimit; }
    void freezeLimit(unsigned int seconds) { muiFreezeLimit = seconds == 0 ? DEFAULT_FREEZE_LIMIT : seconds; }

    virtual void checkState(bool& changed, MsgResult& result, Msg const& msg);

    static QString nextId();

private:
    class ConditionReady;
    class ConditionExited;
    class ConditionChildrenExited;
    class ConditionThawed;

    using Handler = MsgResult (ChildManager::*)(Msg const&);

    bool initialized(char const* operation) const;
    void registerHandler(QString const& name, Handler handler);
    bool reserved(QString const& name) const;
    bool allowedRequester(MsgAddress const& source) const;
    bool ownAddress(MsgAddress const& address) const;
    // A thread of this process linked to the calling thread's messaging.
    static bool linkedThread(MsgAddress const& address);
    void sendToRouter(QString const& name, MsgAddress const& address, bool flush) const;
    MsgResult finish(State entry, MsgResult result, Msg const& msg);
    bool ready(bool& ok, ChildPointer const& child) const;
    bool exited(bool& ok, ChildPointer const& child) const;
    // A thread whose context could not attach (the hub refuses new links on
    // its way down) ends without the connect and disconnect posts that keep
    // its entry: it is taken off the list once it has ended, else a release
    // would wait for it for ever.
    void dropThreadsEndedUnconnected();
    bool thawed(bool& ok) const;
    bool freezeExpired() const;
    void freezeTimedOut();
    void display() const;

    MsgResult handleShutdown(Msg const& msg);
    MsgResult handleThreadConnect(Msg const& msg);
    MsgResult handleThreadDisconnect(Msg const& msg);
    MsgResult handleProcessReady(Msg const& msg);
    MsgResult handleProcessExit(Msg const& msg);
    MsgResult handleIpcClosed(Msg const& msg);
    MsgResult handleFreezeRequest(Msg const& msg);
    MsgResult handleFreezeReply(Msg const& msg);
    MsgResult handleThawRequest(Msg const& msg);
    MsgResult handleThawReply(Msg const& msg);

    ChildList mtChildren;
    State meState;
    Msg moPendingRequest;
    MsgAddress moRouter;
    QList<Msg> mtDeferred;
    bool mbInitialized;
    bool mbFreezeSuccessful;
    bool mbThawSuccessful;
    ManageMsgHandlers moHandlers;
    HonorHubShutdown meHonorHubShutdown;
    MsgAddress moParent;
    unsigned int muiFreezeLimit;
    std::chrono::steady_clock::time_point moFreezeStart;

    static unsigned int muiNextId;
    static boost::mutex moIdMutex;
};

Trace& operator<<(Trace& trace, ChildManager::State const& state);

} // namespace Quarn

#endif
