#include "replication/repository/event.h"

#include "replication/repository/eventchannel.h"

Event::Event(boost::shared_ptr<EventChannel> const& channel, std::uint64_t storeId, std::uint32_t replayId)
    : mpoChannel(channel), muiStoreId(storeId), muiReplayId(replayId)
{
}
