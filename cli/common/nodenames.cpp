/*
 * Gathers this machine and those the node manager lists in load(), and lets matching() compare a
 * user's text with them; before load() there is nothing to match.
 */
#include "cli/common/nodenames.h"

#include "baselibrary/context.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllistnested.h"

namespace Quarn::Cli {

namespace {

// How long the node manager may take to send its list.
int const LIST_SECONDS = 30;

} // namespace

bool NodeNames::load(ServiceRequest& request)
{
    mtMachines = {Context::machineName()};
    if (request.send(QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"), emptyXmlList()))
        moList = request.wait(QStringLiteral("NodeMgrNotifyNodeInfoPost"), LIST_SECONDS);
    if (!moList.isValid())
        return false;
    for (XmlListIterator item = moList.body().first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeList)
            continue;
        MachineName name;
        item.getXmlList().get(name, QStringLiteral("Name"));
        // This machine was put in first, so its own entry in the list is a repeat and is dropped
        // like an empty name.
        if (!name.fullName().isEmpty() && !mtMachines.contains(name))
            mtMachines.append(name);
    }
    return true;
}

QList<MachineName> NodeNames::matching(QString const& text) const
{
    // `vm@1` is compared with full names, `vm` with node names only, so a bare name can match
    // several machines.
    bool const full = text.contains(QLatin1Char('@'));
    QList<MachineName> found;
    for (MachineName const& machine : mtMachines) {
        QString const name = full ? machine.fullName() : machine.nodeName();
        if (name.compare(text, Qt::CaseInsensitive) == 0)
            found.append(machine);
    }
    return found;
}

} // namespace Quarn::Cli
