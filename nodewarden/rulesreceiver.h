#ifndef NODEWARDEN_RULESRECEIVER_H
#define NODEWARDEN_RULESRECEIVER_H

#include "nodewarden/wardenthread.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/msgaddress.h"

#include <QDir>
#include <QString>

#include <atomic>

// A node's receiver of one rules set offered by its master's sender: it
// opens the receiving end of a data channel from that sender, answers the
// offer ("RulesUpdateReply"), stores every file of the stream in the node's
// directory for the set (filter rules rewritten for this node), acknowledges
// each file to the sender and, at the end, tells its node manager whether the
// whole set arrived. A file appears under its name only once it is complete,
// so a receiver stopped mid-file leaves nothing under that file's name.
//
// Everything after construction belongs to the receiver's thread; mbAbort is
// set there too, by the stop request.
class RulesReceiver : public WardenThread {
public:
    static QString const THREAD_NAME;

    RulesReceiver(QString const& threadName, Quarn::MsgAddress const& sender, unsigned rulesId);

    unsigned rulesId() const { return muiRulesId; }

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void serve() override;
    void tearDown() override;

private:
    Quarn::MsgAddress const moSender;
    unsigned const muiRulesId;
    Quarn::Datachannel moChannel;
    QDir moRulesDir;
    bool mbAbort;
    boost::shared_ptr<Quarn::MsgCondition> mpoDone;
};

#endif
