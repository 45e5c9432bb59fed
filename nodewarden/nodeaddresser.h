#ifndef NODEWARDEN_NODEADDRESSER_H
#define NODEWARDEN_NODEADDRESSER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>

// A short-lived worker that turns a machine's name and network details into
// the list of its addresses, so that no blocking name look-up happens on the
// node manager's own thread. It answers its creator with one message named
// by the reply name, holding "Discover" (the machine name) and, when anything
// was found, "Data" with one "Address" item per address, and ends.
//
// Every "Address" item of the details is a candidate: an IPv4 address stays
// as it is, anything else is looked up as a host name (cut at its first "@").
// A candidate may end in " <port>" (several hubs on one machine): the port
// is kept on every address found for it. Without candidates the machine's
// node name is looked up.
//
// A worker that cannot link to its creator cannot answer: it reports itself
// failed instead (the creator's child manager hears "MsgDisconnectedPost"
// under the thread's name), and the creator answers itself without "Data"
// (answerWithoutData), so no requester is left waiting.
//
// The object owns copies of everything it works on; after start it belongs
// to its thread; the two flags are read by the creator.
class NodeAddresser : public Quarn::ChildManager {
public:
    NodeAddresser(QString const& threadName, Quarn::MachineName const& machine, Quarn::XmlList const& details,
                  QString const& replyName);

    // Runs the worker on a new thread; null when no thread could be made.
    static boost::shared_ptr<boost::thread> start(boost::shared_ptr<NodeAddresser> const& worker);

    // The addresses found for the machine, in order, without repeats.
    static QStringList resolve(Quarn::MachineName const& machine, Quarn::XmlList const& details);

    // The thread has left its body (it can be joined at once).
    bool isDone() const { return mbDone.load(); }
    // The answer went to the creator.
    bool answered() const { return mbAnswered.load(); }
    QString const& threadName() const { return msThreadName; }
    Quarn::MachineName const& machine() const { return moMachine; }

    // The answer a worker gives when nothing was found: "Discover" only.
    static Quarn::XmlList answerWithoutData(Quarn::MachineName const& machine);

    // For tests: called before the worker links to its creator; false makes
    // the link fail. Null (the default) links every worker.
    using LinkHookT = bool (*)(QString const& threadName);
    static void setLinkHook(LinkHookT hook);

private:
    void body();

    QString const msThreadName;
    Quarn::ThreadComms moComms;
    Quarn::MachineName const moMachine;
    Quarn::XmlList const moDetails;
    QString const msReplyName;
    Quarn::Context::Type const meType;
    std::atomic<bool> mbDone;
    std::atomic<bool> mbAnswered;
};

#endif
