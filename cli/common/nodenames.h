#ifndef QUARN_CLI_NODENAMES_H
#define QUARN_CLI_NODENAMES_H

#include "cli/common/servicerequest.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"

#include <QList>
#include <QString>

namespace Quarn::Cli {

// The machines the node manager of this machine lists, for the tools that
// take a node as a user names it: by its full name "<node>@<id>", or by its
// node name alone, letter case aside, as every screen shows it. This machine
// always counts as listed.
//
// Used on the tool's main thread, inside its context.
class NodeNames {
public:
    // Asks the node manager for its list through `request` (a request to the
    // node manager); false when no list came, `request.failure()` saying why.
    bool load(ServiceRequest& request);

    // The node manager's list as it came (its node information post).
    Msg const& list() const { return moList; }

    // The machines `text` names.
    QList<MachineName> matching(QString const& text) const;

private:
    Msg moList;
    QList<MachineName> mtMachines;
};

} // namespace Quarn::Cli

#endif
