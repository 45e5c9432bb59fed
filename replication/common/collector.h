#ifndef REPLICATION_COMMON_COLLECTOR_H
#define REPLICATION_COMMON_COLLECTOR_H

#include "replication/common/datasink.h"
#include "replication/common/disrules.h"
#include "replication/common/disstream.h"
#include "replication/common/logheader.h"
#include "replication/common/loglist.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

// The replay side's receiver of one source machine: it opens the data
// channel its dispatcher offered, starts one data sink per destination
// stream of the rule set in force, reads log entries off the channel and
// queues each, once, on the LogList of every sink serving a policy the
// entry names. It acknowledges each policy towards the dispatcher with the
// smallest sequence its sinks have reached, stops reading while a sink's
// list is stalled, and starts and retires sinks as the rule set moves up.
//
// Everything runs on the collector's thread; the sinks are reached only by
// messages, their LogLists and their locked accessors. The policy hashes
// hold only sinks that are still children: a sink that ends, for whatever
// reason, leaves them (and the stall check) at once. Subclasses name the
// streams and make the sinks.
class Collector : public Quarn::ChildManager {
public:
    // One sink thread, child of the collector.
    class SinkInfo : public Quarn::ChildManager::Child {
    public:
        SinkInfo(boost::shared_ptr<boost::thread> const& thread, QString const& name, LogListPtr const& logList,
                 DataSinkPtr const& sink, Quarn::MsgAddress const& pingAddress);

        LogListPtr const& logList() const { return mpoLogList; }
        DataSinkPtr const& sink() const { return mpoSink; }
        Quarn::Msg const& gotLogs() const { return moGotLogs; }
        Quarn::Msg const& sourceDown() const { return moSourceDown; }
        Quarn::Msg const& ping() const { return moPing; }
        // Builds the messages addressed to the sink once it is ready.
        void ready();

    private:
        LogListPtr mpoLogList;
        Quarn::Msg moGotLogs;
        Quarn::Msg moSourceDown;
        Quarn::Msg moPing;
        DataSinkPtr mpoSink;
    };
    using SinkInfoPtr = boost::shared_ptr<SinkInfo>;

    explicit Collector(Quarn::Msg const& sourceData);
    ~Collector() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;
    virtual void run();
    virtual DataSinkPtr createDataSink(QString const& name, DisStreamPtr const& stream, LogListPtr const& logList) = 0;
    virtual QList<DisStreamPtr> streams() = 0;

    Quarn::MachineName const& source() const { return moSource; }
    Quarn::MsgAddress const& dispatcher() const { return moDispatcher; }
    DisRules const& rules() const { return moRules; }
    unsigned currentRuleSet() const { return muiCurrentRuleSet; }
    QList<SinkInfoPtr> sinks() const;

    // The acknowledgement check, run by the channel's and the stall wait's
    // conditions.
    void checkAcks();

protected:
    Quarn::Msg const& sourceData() const { return moSourceData; }

private:
    class ConditionCheckAcks;
    class ConditionUnstalled;

    void registerHandler(QString const& name, Quarn::MsgResult (Collector::*handler)(Quarn::Msg const&));
    void receiveLoop();
    void receiveOne();
    bool receiveBody(LogEntry& entry);
    void skipBytes(unsigned size);
    void startDataSinks();
    void startDataSink(DisStreamPtr const& stream);
    void retireUnneededSinks();
    void handOver(SinkInfoPtr const& sink, LogEntryPtr const& entry);
    void resyncAllSinks(QString const& reason);
    void forgetSink(Quarn::MsgAddress const& address, bool byAddress, SinkInfoPtr const& info);
    void pruneGoneSinks();
    bool anySinkStalled();
    Quarn::MsgResult handleListStores(Quarn::Msg const& msg);
    Quarn::MsgResult handleSinkRetired(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncRequired(Quarn::Msg const& msg);
    Quarn::MsgResult handleDispatcherRetire(Quarn::Msg const& msg);
    Quarn::MsgResult handlePongPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleUndeliverable(Quarn::Msg const& msg);

    Quarn::Msg moSourceData;
    Quarn::MsgAddress moDispatcher;
    Quarn::Datachannel moChannel;
    unsigned muiCurrentRuleSet;
    QMultiHash<unsigned, SinkInfoPtr> mtCurrentPolicies;
    unsigned muiPreviousRuleSet;
    QMultiHash<unsigned, SinkInfoPtr> mtPreviousPolicies;
    char mszText[4096];
    char mszDetails[256];
    Quarn::MachineName moSource;
    LogHeader moHeader;
    bool mbStalled;
    DisRules moRules;
    QHash<unsigned, std::uint64_t> mtLastAcknowledged;
    QByteArray mqBody;
    // Resync required bodies for sinks that were still starting, by name.
    QMultiHash<QString, Quarn::XmlList> mtHeldResyncRequired;
    // What a sink's rising acknowledgement wakes, from the sink's thread: a
    // copy of the channel while it is open, under its own lock. Shared with
    // the sinks, which may outlive the collector.
    struct AckWakeS {
        std::mutex moLock;
        Quarn::Datachannel moChannel;
    };
    std::shared_ptr<AckWakeS> mpoAckWake;
};

#endif
