#ifndef QUARN_LOGKEEPER_INTERNALSENDER_H
#define QUARN_LOGKEEPER_INTERNALSENDER_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

// Whether a message that only the log keeper's own threads and timer send
// came from one of them: the expected context of this process, or the
// process's own messaging (its timer). Anything that came through the hub
// from another context is refused, and the refusal traced with the sender
// and the message's name.
class InternalSender {
public:
    static bool from(Quarn::Msg const& message, Quarn::MsgAddress const& expected);
    // A message of the process's own messaging: the timer's.
    static bool fromOwnProcess(Quarn::Msg const& message);
    // Whether two addresses name one context.
    static bool sameContext(Quarn::MsgAddress const& source, Quarn::MsgAddress const& expected);
};

#endif
