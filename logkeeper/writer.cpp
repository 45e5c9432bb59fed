#include "logkeeper/writer.h"

#include "logkeeper/logfields.h"

Writer::Request::Request() : meKind(eKindRecord), muiLevel(0), moCommand(LogFields::options())
{
}

Writer::Request::Request(Quarn::Msg const& message)
    : meKind(eKindMessage), muiLevel(0), moCommand(LogFields::options()), moMessage(message)
{
}
