#include "rulesbuilder/nodeentry.h"

#include "rulesbuilder/foreignnode.h"

NodeEntry::NodeEntry(Quarn::MachineName const& name)
    : moName(name), miForeign(0), msType(SYSTEM_NODE), mbMirrorTarget(false), mbRepositoryTarget(false)
{
}

NodeEntry::NodeEntry(ForeignNode const& description)
    : moName(description.name()), miForeign(1), msType(description.type()), moProxy(description.proxy()),
      mbMirrorTarget(false), mbRepositoryTarget(false)
{
}

bool NodeEntry::addPolicy(int policy)
{
    if (mtPolicies.contains(policy))
        return false;
    mtPolicies.append(policy);
    return true;
}
