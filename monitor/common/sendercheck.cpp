/*
 * Decides whether a message's source address is one its handler accepts. Each public check
 * compares address type, context id or machine and returns true on a match; otherwise it ends in
 * refused(), which traces the sender and supplies the false result. sameContext() is the
 * comparison behind fromContext() and fromThread().
 */
#include "monitor/common/sendercheck.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

namespace {

bool refused(Quarn::Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Message refused from" << message.source() << message.name());
    return false;
}

bool sameContext(Quarn::MsgAddress const& source, Quarn::MsgAddress const& expected)
{
    // Tested first, so that an expected address not yet set matches no sender, not even one whose
    // own address is invalid.
    if (!source.isValid() || !expected.isValid())
        return false;
    if (source == expected)
        return true;
    // Addresses that differ as a whole still match when type, machine and a non-zero context id
    // agree.
    return source.type() == expected.type() && source.id() != 0 && source.id() == expected.id() &&
           source.machine() == expected.machine();
}

}

namespace SenderCheck {

bool fromThisMachine(Quarn::Msg const& message, QString const& machine)
{
    Quarn::MsgAddress const& source = message.source();
    if (source.type() == Quarn::eAddressAttached && !machine.isEmpty() && source.machine().fullName() == machine)
        return true;
    return refused(message);
}

bool fromContext(Quarn::Msg const& message, Quarn::MsgAddress const& expected)
{
    if (sameContext(message.source(), expected))
        return true;
    return refused(message);
}

// The same hub thread is accepted in three forms: a hub link with its number, its well-known
// address, or a context attached on this machine.
bool fromHub(Quarn::Msg const& message, unsigned hubThread)
{
    Quarn::MsgAddress const& source = message.source();
    if (!source.isValid())
        return refused(message);
    if (source.type() == Quarn::eAddressHubLink && source.id() == hubThread)
        return true;
    if (source == Quarn::MsgAddress(static_cast<Quarn::MsgAddress::WellKnownE>(hubThread)))
        return true;
    if (source.type() == Quarn::eAddressAttached && source.id() == hubThread &&
        source.machine() == Quarn::Context::machineName())
        return true;
    return refused(message);
}

bool fromOwnProcess(Quarn::Msg const& message)
{
    if (message.source().type() == Quarn::eAddressLocal)
        return true;
    return refused(message);
}

bool fromThread(Quarn::Msg const& message, Quarn::MsgAddress const& expected)
{
    if (message.source().type() == Quarn::eAddressLocal || sameContext(message.source(), expected))
        return true;
    return refused(message);
}

}
