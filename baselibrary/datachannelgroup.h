#ifndef QUARN_DATACHANNELGROUP_H
#define QUARN_DATACHANNELGROUP_H

#include "baselibrary/datachannel.h"
#include "baselibrary/extent.h"

#include <QHash>
#include <QList>

#include <boost/shared_ptr.hpp>

namespace Quarn {

// What a thread wants from one receiving packet channel: fill a destination
// (a copy request) or hand over the channel's next receive buffer (a buffer
// request). A request is a handle on one shared record; copies compare and
// hash equal. An unused request looks finished (complete, result eDown).
class DatachannelRequest {
public:
    struct Data {
        Datachannel moChannel;
        Extent moDestination;
        bool mbBufferWanted = false;
        Datachannel::Result meResult = Datachannel::eDown;
        bool mbComplete = true;
    };

    DatachannelRequest();
    explicit DatachannelRequest(Datachannel const& channel);

    bool datachannel(Datachannel const& channel);
    Datachannel& datachannel() const { return mpoData->moChannel; }
    bool request(void* data, unsigned length);
    bool request(Extent const& destination);
    bool requestBuffer();
    bool getBuffer(Extent& buffer) const;
    bool releaseBuffer();
    Datachannel::Result result() const { return mpoData->meResult; }
    bool complete() const { return mpoData->mbComplete; }
    unsigned hash() const;
    explicit operator bool() const;
    bool operator==(DatachannelRequest const& other) const { return mpoData == other.mpoData; }

private:
    friend class DatachannelGroup;

    boost::shared_ptr<Data> mpoData;
};

inline unsigned qHash(DatachannelRequest const& request)
{
    return request.hash();
}

// Waits on several packet channels and the thread's messages at once: wait
// serves every request and returns when at least one completed, handling
// the messages that arrive meanwhile. One request per channel id; the id
// list keeps the order of adding. Belongs to one thread.
class DatachannelGroup {
public:
    DatachannelGroup();

    bool add(DatachannelRequest const& request);
    bool remove(DatachannelRequest const& request);
    bool wait(MsgResult& result);
    explicit operator bool() const { return !mtRequests.isEmpty(); }

private:
    QHash<unsigned, DatachannelRequest> mtRequests;
    QList<unsigned> mtIds;
};

} // namespace Quarn

#endif
