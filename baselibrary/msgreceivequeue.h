#ifndef QUARN_MSGRECEIVEQUEUE_H
#define QUARN_MSGRECEIVEQUEUE_H

#include "baselibrary/ipcresult.h"
#include "baselibrary/msg.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <deque>

namespace Quarn {

class IpcPacket;

// How a data channel carries its buffers. None is a refused or unset
// transport; best lets the receive queue choose.
enum DatachannelTransportE : unsigned int {
    eTransportNone = 0,
    eTransportBest = 1,
    eTransportIpc = 2,
    eTransportMemory = 3,
    eTransportFile = 4
};

// The receive queue of a messaging endpoint: the messages received and not yet
// taken (first in, first out), one packet list per registered data channel,
// and per message name an allowlist of authorizations deciding which received
// messages are accepted. A name whose list is empty refuses every message of
// that name. Used by the owning thread only: nothing is locked.
class MsgReceiveQueue {
public:
    MsgReceiveQueue();
    ~MsgReceiveQueue();

    void enqueue(Msg const& msg);
    void prepend(Msg const& msg);
    void enqueueOnce(Msg const& msg);
    bool dequeue(Msg& msg);
    // Files a received packet: messages join the message list (after the
    // authorization test), data packets their channel's list; anything else,
    // and data for an unknown channel, is dropped.
    void enqueue(boost::shared_ptr<IpcPacket> const& packet);

    bool authorized(Msg const& msg) const;
    void addAuthorization(QString const& name, QByteArray const& authorization);
    void removeAuthorization(QString const& name, QByteArray const& authorization);

    void addDatachannel(unsigned int channel, DatachannelTransportE transport);
    void removeDatachannel(unsigned int channel);
    IpcResult dataAvailable(unsigned int channel) const;
    IpcResult dataAvailable(QList<unsigned int> const& channels) const;
    boost::shared_ptr<IpcPacket> dequeueData(IpcResult& result, unsigned int channel);
    // The number of packets queued for the channel, all of which are dropped.
    unsigned int availableAcks(unsigned int channel);
    // Rewrites `transport` to what a new channel of this endpoint gets; 0 is a
    // refusal.
    void dataTransportType(unsigned int& transport) const;

    bool isEmpty() const { return mtMessages.empty(); }
    unsigned int size() const { return static_cast<unsigned int>(mtMessages.size()); }

private:
    struct Channel {
        DatachannelTransportE meTransport;
        std::deque<boost::shared_ptr<IpcPacket>> mtPackets;
    };
    struct AuthorizationEntry {
        QByteArray mqAuthorization;
        unsigned int muiUses;
    };

    MsgReceiveQueue(MsgReceiveQueue const&);
    MsgReceiveQueue& operator=(MsgReceiveQueue const&);

    std::deque<Msg> mtMessages;
    QHash<unsigned int, Channel> mtChannels;
    QHash<QString, QList<AuthorizationEntry>> mtAuthorizations;
};

} // namespace Quarn

#endif
