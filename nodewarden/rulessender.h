#ifndef NODEWARDEN_RULESSENDER_H
#define NODEWARDEN_RULESSENDER_H

#include "nodewarden/wardenthread.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <mutex>

// The master's sender of one node's rules set: it offers the set to the
// node's node manager ("RulesUpdate"), and once the node's receiver answers it
// streams the files over a data channel, each followed by the receiver's
// receipt, then the end marker, and tells the rules manager
// ("NodeMgrSenderSuccess") when every file was stored. It never retries: the
// rules manager decides what follows from its success or its end.
//
// The file list is taken once when the thread starts. While it checks, opens
// and reads one file (never while it waits for a receipt) it holds the
// distribution lock, so the rules manager never replaces a node's files under
// it. Everything after construction belongs to the sender's thread.
class RulesSender : public WardenThread {
public:
    // A send of the latest set's staged files, or (active) a re-send of the
    // node's active set.
    RulesSender(QString const& threadName, Quarn::MachineName const& node, unsigned rulesId, bool active);

    // The process-wide lock of the master's distribution directory.
    static std::mutex& distributionLock();

    // Seconds the node has to answer the offer, per wait, and the number of
    // waits; seconds a receipt may take.
    static int const OFFER_WAIT_SECONDS = 60;
    static int const OFFER_WAITS = 5;
    static int const RECEIPT_SECONDS = 120;

protected:
    bool setUp() override;
    void serve() override;
    void tearDown() override;

private:
    Quarn::MsgResult rulesUpdateReplyHandler(Quarn::Msg const& message);
    Quarn::MsgResult undeliverableMessageHandler(Quarn::Msg const& message);
    Quarn::MsgResult undeliverableDataHandler(Quarn::Msg const& message);
    // One file, or the end marker for an empty name.
    bool sendRulesFile(QString const& name);
    bool sendData(char const* data, unsigned count);

    Quarn::MachineName const moNode;
    unsigned const muiRulesId;
    bool const mbActive;
    QDir moSourceDir;
    QStringList mtFiles;
    QString msRefFile;
    Quarn::MsgAddress moReceiver;
    Quarn::Datachannel moChannel;
    boost::shared_ptr<Quarn::MsgCondition> mpoDone;
    Quarn::ManageMsgHandlers moOwnHandlers;
};

#endif
