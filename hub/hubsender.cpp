#include "hub/hubsender.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

using Quarn::MsgAddress;

bool HubSender::isHubThread(MsgAddress const& source, unsigned slot)
{
    return isThisMachine(source) && source.id() == slot && isHubThreadAddress(source.binary());
}

bool HubSender::isAnyHubThread(MsgAddress const& source)
{
    return isThisMachine(source) && isHubThreadAddress(source.binary());
}

bool HubSender::isThisMachine(MsgAddress const& source)
{
    return source.type() == Quarn::eAddressAttached && !hubMachineName().fullName().isEmpty() &&
           source.machine() == hubMachineName();
}

bool HubSender::isLocalContext(MsgAddress const& source)
{
    if (!isThisMachine(source) || isHubThreadAddress(source.binary()))
        return false;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (!manager)
        return false;
    unsigned const id = manager->processIdFromAddress(source.binary());
    if (id == 0 || id <= MsgAddress::Logger)
        return false;
    return static_cast<bool>(manager->process(MsgAddress(hubMachineName(), id).binary()));
}

bool HubSender::isAttachedContext(MsgAddress const& source)
{
    if (source.type() == Quarn::eAddressAttachedRouted)
        return source.machine() != hubMachineName();
    if (source.type() != Quarn::eAddressAttached)
        return false;
    if (source.machine() != hubMachineName())
        return !source.machine().fullName().isEmpty();
    return isLocalContext(source);
}

bool HubSender::isNodeWarden(MsgAddress const& source)
{
    return source.isValid() && source == nodeWardenAddress();
}
