#ifndef REPLICATION_REPOSITORY_EVENTCHANNEL_H
#define REPLICATION_REPOSITORY_EVENTCHANNEL_H

#include "baselibrary/extent.h"
#include "baselibrary/msgaddress.h"

#include <QString>

#include <cstdint>
#include <mutex>

namespace Quarn {
class ChildManager;
}

// The channel that carries the stores' change events to the catalogue store,
// made once by the manager at start-up and shared with every store.
//
// With no store to raise events, this channel sets nothing up and sends
// nothing: it is usable (so start-up goes on), every send is refused and it
// never has events waiting. The lock serialises sends from store threads.
class EventChannel {
public:
    // The channel's directory name under the repository directory.
    static inline QString const NAME = QStringLiteral("repository-events");

    EventChannel(Quarn::ChildManager& owner, QString const& path, Quarn::MsgAddress const& peer);
    EventChannel(EventChannel const&) = delete;
    EventChannel& operator=(EventChannel const&) = delete;
    ~EventChannel();

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

    QString const& path() const { return msPath; }
    Quarn::MsgAddress const& peer() const { return moPeer; }

    // True when the record was handed to the channel.
    bool send(Quarn::Extent const& record);
    // The number of events sent and not yet taken; true only when it is
    // known and not 0.
    bool unprocessedEvents(std::uint64_t& count) const;

private:
    std::mutex moLock;
    QString const msPath;
    Quarn::MsgAddress const moPeer;
    bool mbValid;
};

#endif
