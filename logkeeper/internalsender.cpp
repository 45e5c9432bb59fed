/*
 * Tells whether a message came from this process, by its local source address or by an address
 * that names the expected context. Both checks end in refused(), which traces the message and
 * gives the false they return.
 */
#include "logkeeper/internalsender.h"

#include "baselibrary/trace.h"

namespace {

bool refused(Quarn::Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways,
           << "LogKeeper: internal message refused from" << message.source() << message.name());
    return false;
}

} // namespace

bool InternalSender::sameContext(Quarn::MsgAddress const& source, Quarn::MsgAddress const& expected)
{
    if (!source.isValid() || !expected.isValid())
        return false;
    if (source == expected)
        return true;
    // Attached addresses that are not equal as a whole still match on id and machine; an id of 0
    // matches nothing here.
    return source.type() == Quarn::eAddressAttached && expected.type() == Quarn::eAddressAttached &&
           source.id() != 0 && source.id() == expected.id() && source.machine() == expected.machine();
}

bool InternalSender::from(Quarn::Msg const& message, Quarn::MsgAddress const& expected)
{
    if (sameContext(message.source(), expected) || message.source().type() == Quarn::eAddressLocal)
        return true;
    return refused(message);
}

bool InternalSender::fromOwnProcess(Quarn::Msg const& message)
{
    if (message.source().type() == Quarn::eAddressLocal)
        return true;
    return refused(message);
}
