#ifndef QUARN_TEST_DATACHANNELS_CHANNELPING_H
#define QUARN_TEST_DATACHANNELS_CHANNELPING_H

#include "baselibrary/datachannel.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"

#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <ostream>

namespace Quarn {

// Met once the partner has ended, so that the channel's polled operations
// stop waiting for a reader that is gone.
class PartnerEnded : public MsgCondition {
public:
    void set()
    {
        mbDone = true;
        meResult = eMsgResultExit;
    }
};

// One ping run: starts the partner program "channelpong" through the hub of
// the target machine, agrees a data channel with it ("PingConnect" with the
// sending details, "PongConnect" with the receiving ones), sends the given
// number of megabytes as 4096-byte buffers of zeros and one final buffer of
// ones, reports the rate and waits until the hub router says that the
// partner has ended.
//
// Every wait also ends when the partner ends or the hub goes, so a lost
// partner never holds the run. Messages about the partner are believed only
// from the router, and "PongConnect" only from the partner. Used on the
// thread of the context that made it.
class ChannelPing : public MsgCondition {
public:
    static unsigned const SEND_BUFFER_SIZE = 4096;

    ChannelPing(MachineName const& machine, unsigned megabytes, QString const& transport, unsigned bufferSize,
                unsigned bufferCount, bool flowControl, bool compression);
    ~ChannelPing() override;
    ChannelPing(ChannelPing const&) = delete;
    ChannelPing& operator=(ChannelPing const&) = delete;

    // The whole ping; results to `out`, failures (naming the step) to
    // `error`. 0 when every step succeeded, else 1.
    int run(std::ostream& out, std::ostream& error);

    // The router's word that a watched context ended: ends the wait when it
    // is the partner.
    MsgResult handleProcessExitedPost(Msg const& msg);

    bool done() override;

    // The sending details for a transport word; an empty list for a word
    // that names no transport.
    static XmlList sendDetails(QString const& transport, MsgAddress const& partner, bool flowControl,
                               bool compression, unsigned bufferSize, unsigned bufferCount);
    // Bytes per millisecond over at least one millisecond.
    static std::uint64_t rate(std::uint64_t bytes, std::uint64_t milliseconds);

private:
    MsgResult handlePongConnect(Msg const& msg);
    MsgResult handleUndeliverable(Msg const& msg);
    bool fromPartner(MsgAddress const& address) const;
    // Waits until the partner answered or ended, or the hub went.
    Msg waitForPong();

    MachineName moMachine;
    std::uint64_t muiTotal;
    QString msTransport;
    unsigned muiBufferSize;
    unsigned muiBufferCount;
    bool mbFlowControl;
    bool mbCompression;
    MsgAddress moPartner;
    Msg moPong;
    bool mbWaitingForPong = false;
    bool mbPartnerEnded = false;
    bool mbFinalWait = false;
    bool mbUndeliverable = false;
    MsgHandlerPointer mpoExitHandler;
    boost::shared_ptr<PartnerEnded> mpoPartnerEnded;
    Datachannel moChannel;
};

} // namespace Quarn

#endif
