#ifndef MONITOR_NODEMETRICS_NODEMETRICSCOMMS_H
#define MONITOR_NODEMETRICS_NODEMETRICSCOMMS_H

#include "monitor/nodemetrics/feedqueue.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/threadcomms.h"

#include <QByteArray>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <memory>

// The comms thread of node metrics: it alone owns the data channel to the
// local director that asked last, sets it up on the service thread's word
// ("ConnectToLC"), and sends each text of the feed queue as one buffer.
//
// Runs on its own thread with a context of its own; every member is touched
// by that thread only, except the queue, which guards itself. A text that does
// not fit one buffer is refused whole, never cut.
class NodeMetricsComms : public Quarn::ChildManager {
public:
    static QString const THREAD_NAME;

    NodeMetricsComms(Quarn::ThreadComms const& comms, std::shared_ptr<FeedQueue> const& queue);
    ~NodeMetricsComms() override;

    // The thread's body: builds the thread's context and serves until the
    // service shuts it down.
    void run();

    // The send details this thread offers a local director.
    static Quarn::XmlList sendDetails(Quarn::MsgAddress const& director);
    // Whether a record of these bytes fits one buffer of a channel whose
    // buffers hold bufferSize bytes.
    static bool fits(QByteArray const& bytes, unsigned bufferSize);

private:
    Quarn::MsgResult handleConnectRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleConnection(Quarn::Msg const& msg);
    Quarn::MsgResult handleDisconnect(Quarn::Msg const& msg);
    Quarn::MsgResult processQueue(Quarn::Msg const& msg);
    void drain();

    Quarn::ThreadComms moThreadComms;
    Quarn::Datachannel moFeedChannel;
    std::shared_ptr<FeedQueue> mpoQueue;
    // The local director the last connect request went to; its reply alone
    // sets the channel up.
    Quarn::MsgAddress moDirector;
    boost::shared_ptr<ConditionDone> mpoDone;
};

#endif
