#ifndef QUARN_MSGCONDITION_H
#define QUARN_MSGCONDITION_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <boost/shared_ptr.hpp>

namespace Quarn {

class Messaging;

// What ends a condition wait (Msg::wait(MsgCondition&, int)): the done flag,
// and the result the wait returns once the condition is met. Subclasses set
// both themselves; the condition stays met until reset(). A condition is
// used by one thread at a time.
class MsgCondition {
public:
    MsgCondition();
    MsgCondition(MsgCondition const& other) = default;
    MsgCondition& operator=(MsgCondition const& other) = default;
    virtual ~MsgCondition();

    virtual bool done();
    virtual void reset();
    MsgResult result() const;

protected:
    bool mbDone;
    MsgResult meResult;
};

// The condition of the named waits: met by the first awaited message from
// the sender filter (the invalid address accepts any sender), which it keeps.
class Condition : public MsgCondition {
public:
    explicit Condition(MsgAddress const& from);

    // The handler offered each awaited message: takes the first one from the
    // filter's sender and declines everything else.
    MsgResult handler(Msg const& msg);
    Msg const& message() const { return moMessage; }

private:
    MsgAddress moFrom;
    Msg moMessage;
};

// Met once the endpoint the calling thread had when the condition was made is
// gone or has lost its hub link (its socket is the invalid handle); the
// result is then eMsgResultExit.
class Msg::HubDisconnected : public MsgCondition {
public:
    HubDisconnected();
    HubDisconnected(HubDisconnected const& other) = default;
    HubDisconnected& operator=(HubDisconnected const& other) = default;
    ~HubDisconnected() override;

    bool done() override;

private:
    boost::shared_ptr<Messaging> mpoEndpoint;
};

} // namespace Quarn

#endif
