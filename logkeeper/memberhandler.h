#ifndef QUARN_LOGKEEPER_MEMBERHANDLER_H
#define QUARN_LOGKEEPER_MEMBERHANDLER_H

#include "baselibrary/msg.h"

#include <boost/make_shared.hpp>

// A message handler that calls a member of one of the log keeper's objects;
// the object outlives the handler's registration.
template <typename T>
Quarn::MsgHandlerPointer memberHandler(T* self, Quarn::MsgResult (T::*member)(Quarn::Msg const&))
{
    return boost::make_shared<Quarn::MsgHandlerFunction>(
        [self, member](Quarn::Msg const& msg) { return (self->*member)(msg); });
}

#endif
