#ifndef QUARN_TESTS_TESTHUB_H
#define QUARN_TESTS_TESTHUB_H

// A scripted stand-in for the local hub, for tests of attached contexts. It
// listens on the loopback address (a port the system chooses), accepts one
// link at a time and answers the exchanges an attaching context makes:
//   HubMgrAttachRequest           -> HubMgrAttachReply (after checking "Secret")
//   HubMgrTraceBufferRequest      -> HubMgrTraceBufferReply (no window, or the one in the options)
//   HubMgrConnectionEnableRequest -> HubRtrConnectionEnableReply
//   HubRtrConnectionDetachPost    -> closes the link
// A request with a wrong secret is refused by closing the link. Every other
// message goes into an inbox the test reads; the test can post messages to
// the context and close the link. The hub serves on a thread of its own.
//
// HubEnvironment gives a test a home directory of its own, with the hub's
// secret file in its run-time directory, and points the attach at the hub.

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace QuarnTest {

class TestHub {
public:
    struct Options {
        QString machine = QStringLiteral("testmachine");
        unsigned int processId = 4711;
        // Posts sent on the link just before the attach reply.
        QStringList earlyPosts;
        // When false the enable request goes unanswered.
        bool answerEnable = true;
        // The "MachineName" of the attach reply when not empty (a reply that
        // contradicts its own source, which the context refuses).
        QString replyMachine;
        // The body of the trace-buffer reply: empty lends no window, a shared
        // memory id under "Id" lends that window.
        Quarn::XmlList traceBufferReply;
    };

    // A message the hub received from the context, with its cookie.
    struct Received {
        QString name;
        QString cookie;
        Quarn::MsgAddress source;
        Quarn::MsgAddress destination;
        Quarn::XmlList body;
    };

    explicit TestHub(QByteArray const& secret);
    TestHub(QByteArray const& secret, Options const& options);
    ~TestHub();
    TestHub(TestHub const&) = delete;
    TestHub& operator=(TestHub const&) = delete;

    bool isValid() const { return mbValid; }
    unsigned int port() const { return muiPort; }
    Options const& options() const { return moOptions; }
    // Where the hub sends from: a context on the hub's machine.
    Quarn::MsgAddress peerAddress() const;
    // The physical address the hub gives the attaching context.
    Quarn::MsgAddress contextAddress() const;

    // Sends a message to the context over the link (from peerAddress()).
    void post(QString const& name, Quarn::XmlList const& body, QString const& cookie);
    // The next message from the context outside the hub exchanges; false
    // when none came within timeoutMs.
    bool next(Received& received, long long timeoutMs);
    // Drops the current link, as a hub that goes away.
    void closeLink();

    // Counts of what happened, for assertions; waitFor* block until the count
    // reaches `count` or timeoutMs passes.
    bool waitForAttaches(unsigned int count, long long timeoutMs);
    bool waitForDetaches(unsigned int count, long long timeoutMs);
    bool waitForRefusals(unsigned int count, long long timeoutMs);
    Quarn::XmlList lastAttachBody();

private:
    struct Link;

    void run();
    // Applies the test's close request and outbox; false once stopped.
    bool takeCommands(std::unique_ptr<Link>& link);
    void wake();
    void serve(Link& link);
    void handle(Link& link, Quarn::Msg const& msg);
    void sendTo(Link& link, Quarn::MsgAddress const& destination, Quarn::MsgAddress const& source,
                QString const& name, Quarn::XmlList const& body, QString const& cookie);
    bool waitForCount(unsigned int const& counter, unsigned int count, long long timeoutMs);

    QByteArray mqSecret;
    Options moOptions;
    bool mbValid;
    unsigned int muiPort;
    std::mutex moMutex;
    std::condition_variable moChanged;
    bool mbStop;
    bool mbCloseLink;
    std::deque<Received> mtInbox;
    std::deque<Received> mtOutbox;
    unsigned int muiAttaches;
    unsigned int muiDetaches;
    unsigned int muiRefusals;
    Quarn::XmlList moLastAttachBody;
    struct Sockets;
    std::unique_ptr<Sockets> mpoSockets;
    std::thread moThread;
};

// A home directory with a run-time directory holding the hub secret, made the
// process's fixed paths for the life of the object; the attach port points at
// `port`. Restores the previous environment when destroyed.
class HubEnvironment {
public:
    static QByteArray const SECRET;

    HubEnvironment();
    ~HubEnvironment();
    HubEnvironment(HubEnvironment const&) = delete;
    HubEnvironment& operator=(HubEnvironment const&) = delete;

    bool isValid() const { return mbValid; }
    void usePort(unsigned int port);
    // Replaces the secret file's content.
    bool writeSecret(QByteArray const& secret);

private:
    QTemporaryDir moDir;
    bool mbValid;
    QByteArray mqSavedHome;
    QByteArray mqSavedRegistry;
};

} // namespace QuarnTest

#endif
