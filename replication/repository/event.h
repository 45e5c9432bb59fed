#ifndef REPLICATION_REPOSITORY_EVENT_H
#define REPLICATION_REPOSITORY_EVENT_H

#include <boost/shared_ptr.hpp>

#include <cstdint>

class EventChannel;

// One change event of a store, bound to the event channel that carries it.
// The manager keeps one whose identifying fields are all zero for the life
// of the process. Used by one thread at a time.
class Event {
public:
    Event(boost::shared_ptr<EventChannel> const& channel, std::uint64_t storeId, std::uint32_t replayId);

    std::uint64_t storeId() const { return muiStoreId; }
    std::uint32_t replayId() const { return muiReplayId; }
    boost::shared_ptr<EventChannel> const& channel() const { return mpoChannel; }

private:
    boost::shared_ptr<EventChannel> mpoChannel;
    std::uint64_t muiStoreId;
    std::uint32_t muiReplayId;
};

#endif
