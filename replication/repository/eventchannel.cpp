#include "replication/repository/eventchannel.h"

#include "replication/repository/repositorytrace.h"

EventChannel::EventChannel(Quarn::ChildManager&, QString const& path, Quarn::MsgAddress const& peer)
    : msPath(path), moPeer(peer), mbValid(true)
{
    REPOSITORY_TRACE(TraceDebug, << "Event channel" << path << "to" << peer);
}

EventChannel::~EventChannel() = default;

bool EventChannel::send(Quarn::Extent const& record)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceDebug, << "No event channel to send a" << record.size() << "byte event");
    return false;
}

bool EventChannel::unprocessedEvents(std::uint64_t& count) const
{
    count = 0;
    return false;
}
