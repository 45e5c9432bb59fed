#ifndef MONITOR_COMMON_SENDERCHECK_H
#define MONITOR_COMMON_SENDERCHECK_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

// Whether a message came from where its handler allows: a context of this
// machine reached directly (never over a link), one expected context (a
// thread linked to this one, or the peer a request went to), or the
// process's own messaging (its timer). A refusal is traced with the sender and
// the message's name; the handler then drops the message.
namespace SenderCheck {

// A context attached directly to this machine's hub.
bool fromThisMachine(Quarn::Msg const& message, QString const& machine);
// The expected context (same address, or same machine and context id).
bool fromContext(Quarn::Msg const& message, Quarn::MsgAddress const& expected);
// A thread of the local hub (Router, Multiplexer, ...), by its well-known number.
bool fromHub(Quarn::Msg const& message, unsigned hubThread);
// The process's own messaging: its timer thread.
bool fromOwnProcess(Quarn::Msg const& message);
// The expected context, or the process's own messaging (a linked thread of
// this process may reach it either way).
bool fromThread(Quarn::Msg const& message, Quarn::MsgAddress const& expected);

}

#endif
