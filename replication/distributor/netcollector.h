#ifndef REPLICATION_DISTRIBUTOR_NETCOLLECTOR_H
#define REPLICATION_DISTRIBUTOR_NETCOLLECTOR_H

#include "replication/distributor/netconnection.h"

#include "baselibrary/datachannelgroup.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/samplecollector.h"
#include "baselibrary/threadcomms.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>

// The distributor's thread that takes links from other nodes' dispatchers:
// addressable as the context "NetCollector" in group "Distributor", it accepts
// each "DispatcherConnect" from a node the rules name as sending here, answers
// with its receiving channel's details, reads every link's entries for the
// controller, and sends their acknowledgements back, on entry arrival and on a
// one-second heartbeat that runs only while acknowledgements are outstanding.
// A link ends when its sender's process exits, or when the link breaks the
// framing or carries an entry its sender may not carry.
//
// The thread runs a copy. Everything here runs on that thread; the
// connections are shared with the controller, which makes and drops them
// (Hooks) and takes their entries under its own lock.
class NetCollector {
public:
    struct Hooks {
        // Makes the connection for a "DispatcherConnect" and lists it with
        // the controller.
        std::function<NetConnectionPtr(Quarn::Msg const&)> createConnection;
        // Takes a connection off the controller's list.
        std::function<void(NetConnectionPtr const&)> removeConnection;
        // Whether the rules name the node as sending here; empty accepts.
        std::function<bool(Quarn::MachineName const&)> acceptSender;
    };

    static constexpr unsigned HEARTBEAT_MS = 1000;

    NetCollector(QString const& name, Hooks hooks, boost::shared_ptr<Quarn::SampleCollector> const& netInSamples);

    void operator()();

    std::size_t connectionCount() const { return static_cast<std::size_t>(mqConnections.size()); }

private:
    void run();
    void serviceConnections();
    void endConnection(NetConnectionPtr const& connection);
    void endBrokenConnections();

    Quarn::MsgResult handleShutdown(Quarn::Msg const& msg);
    Quarn::MsgResult handleConnect(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncRequired(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessExited(Quarn::Msg const& msg);
    Quarn::MsgResult handleHeartbeat(Quarn::Msg const& msg);

    Quarn::ThreadComms moComms;
    Hooks moHooks;
    boost::shared_ptr<Quarn::SampleCollector> mpNetInSamples;
    Quarn::DatachannelGroup moGroup;
    QList<NetConnectionPtr> mqConnections;
    bool mbTimerStopped;
};

#endif
