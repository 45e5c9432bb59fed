#ifndef QUARN_CLI_DIAGBUNDLE_STATERESET_H
#define QUARN_CLI_DIAGBUNDLE_STATERESET_H

#include <QString>

namespace Quarn::Diag {

// Wiping a node's replication state while the suite is stopped: the rules
// sets, the state files of the run-time folder, the capture journal, the
// driver's exchange folder, the dispatcher cache, the traces and the dumps.
// Folders are emptied, never removed, without following a link or leaving
// their mount; a folder that is "/" or holds the home is never emptied.
class StateReset {
public:
    // False when refused (the suite runs) or a folder was not safe to empty.
    bool reset();

    // Whether emptying directory is allowed: not "/", not the home or a
    // folder above it.
    static bool safeToEmpty(QString const& directory);
};

} // namespace Quarn::Diag

#endif
