#ifndef REPLICATION_DISTRIBUTOR_NETCONNECTION_H
#define REPLICATION_DISTRIBUTOR_NETCONNECTION_H

#include "replication/distributor/netconnectionloglist.h"

#include "replication/common/logheader.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/datachannelgroup.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QByteArray>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>

// The receiving end of one link from another node's dispatcher: it reads the
// entries the dispatcher streams over its data channel (a setup part, a header
// part sized by it, a body sized by the header; one read outstanding at a
// time), queues them for the controller to route, and sends "AckLog" back as
// the local destinations acknowledge them. Above the high watermark of bytes
// awaiting acknowledgement its read leaves the collector's group, and it comes
// back at or below the low watermark.
//
// A link that breaks the framing (a setup or header part that does not
// decode, a body larger than a record can be), whose channel fails, or that
// carries an entry from an origin its sender may not carry, is marked broken
// and reads nothing more; the collector then ends it.
//
// The read state and the acknowledgement passes run on the net collector's
// thread only; the controller's thread takes and hands back entries through
// the log list, which locks itself, and alone keeps the expected sequence.
class NetConnection {
public:
    // Whether entries captured at `origin` may come over a link from `sender`.
    using OriginCheck = std::function<bool(Quarn::MachineName const& sender, Quarn::MachineName const& origin)>;

    enum BrokenE { eNotBroken = 0, eBrokenChannel, eBrokenFraming, eBrokenOrigin };

    static constexpr unsigned SETUP_LENGTH = 8;

    NetConnection(Quarn::Msg const& connect, Quarn::MsgAddress const& controller, std::uint32_t highWatermark,
                  std::uint32_t lowWatermark, OriginCheck originCheck = OriginCheck());
    NetConnection(NetConnection const&) = delete;
    NetConnection& operator=(NetConnection const&) = delete;

    // Advances the read; true when an entry arrived while nothing of this
    // link awaited acknowledgement.
    bool service(std::uint32_t& bytes, Quarn::DatachannelGroup& group);
    // Sends the acknowledgements that became due and lifts a pause; true
    // while entries still await acknowledgement.
    bool sendAcks(Quarn::DatachannelGroup& group);

    // For the controller: the next entry to route (false when none), and an
    // entry handed back to be offered first again.
    bool nextLog(LogListItem& item);
    void requeueLog(LogListItem const& item);

    Quarn::Datachannel const& channel() const { return moChannel; }
    Quarn::DatachannelRequest const& request() const { return moRequest; }
    Quarn::MsgAddress const& senderAddress() const { return moSenderAddress; }
    NetConnectionLogList& logList() { return moLogList; }
    bool isPaused() const { return mbPaused; }
    BrokenE broken() const { return meBroken; }
    // The origin an entry was refused for (eBrokenOrigin).
    Quarn::MachineName const& refusedOrigin() const { return moRefusedOrigin; }

private:
    bool requestSetup();
    bool processBody(std::uint32_t& bytes, Quarn::DatachannelGroup& group);
    void reportDecodeError() const;

    std::uint32_t const muiHighWatermark;
    std::uint32_t const muiLowWatermark;
    NetConnectionLogList moLogList;
    Quarn::MsgAddress const moSenderAddress;
    Quarn::MsgAddress const moControllerAddress;
    Quarn::Datachannel moChannel;
    Quarn::DatachannelRequest moRequest;
    LogHeader moHeader;
    unsigned char maucSetupPart[SETUP_LENGTH];
    QByteArray mqHeaderPart;
    QByteArray mqBody;
    int miReadState;
    std::uint64_t mulExpectedSequence;
    char mszRecordText[4096];
    char mszRecordDetails[256];
    Quarn::Msg moGotLogsMsg;
    bool mbPaused;
    OriginCheck moOriginCheck;
    BrokenE meBroken;
    Quarn::MachineName moRefusedOrigin;
};

using NetConnectionPtr = boost::shared_ptr<NetConnection>;

#endif
