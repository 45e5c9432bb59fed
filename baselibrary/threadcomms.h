#ifndef QUARN_THREADCOMMS_H
#define QUARN_THREADCOMMS_H

#include "baselibrary/log.h"
#include "baselibrary/msgaddress.h"

#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {

class Messaging;
class XmlList;

// The handle through which a thread that starts a worker and the worker
// itself link their two messaging endpoints, learn of each other's start and
// end, and exchange messages directly (never through the hub).
//
// The creating thread constructs it with a name and hands a copy to the
// worker; the worker calls connect once its own context exists, send while it
// runs and disconnect before it ends (or failed when it never got going). The
// creator is told with "MsgConnectedPost" and "MsgDisconnectedPost", whose
// cookie is the name. One object is used by one thread at a time; the creator
// endpoint is touched from the worker only through the endpoint's
// thread-safe linking operations. A copy is never connected.
class ThreadComms {
public:
    explicit ThreadComms(QString const& name);
    ThreadComms(ThreadComms const& other);
    ThreadComms& operator=(ThreadComms const& other);
    ~ThreadComms();

    // On the worker thread: links its endpoint with the creator's. `proxy` is
    // whether its system log then travels through the creator.
    bool connect(Log::Proxy proxy);
    bool disconnect();
    void failed();
    // On the creating thread: true, and the link address becomes the
    // thread's own address.
    bool sameThread();
    void send(QString const& name, XmlList const& body) const;

    MsgAddress const& address() const;
    QString const& name() const;
    void name(QString const& name);

private:
    QString msName;
    boost::shared_ptr<Messaging> mpoCreator;
    MsgAddress moAddress;
};

} // namespace Quarn

#endif
