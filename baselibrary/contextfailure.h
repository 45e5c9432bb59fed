#ifndef QUARN_CONTEXTFAILURE_H
#define QUARN_CONTEXTFAILURE_H

#include <QString>

namespace Quarn {

// Why the last context the calling thread tried to build could not be
// built: kept so that a program whose Context::run returned false can tell
// the user what to mend. Each thread keeps its own; a context being built
// clears it first, so after a successful build the cause is eCauseNone.
class ContextFailure {
public:
    enum CauseE {
        eCauseNone = 0,
        // No home directory is set or found.
        eCauseNoHome = 1,
        // A run-time, trace or configuration directory could not be made
        // or is open to other users; the detail says which.
        eCauseDirectories = 2,
        // Nothing accepted a connection on the hub's port; the detail is
        // the port.
        eCauseNoHub = 3,
        // The hub's local secret file could not be read; the detail is its
        // path. The hub refuses an attach without it.
        eCauseSecret = 4,
        // The hub was reached but did not accept the attach.
        eCauseRefused = 5,
        // Messaging could not be set up for another reason.
        eCauseMessaging = 6
    };

    static CauseE cause();
    static QString detail();

    // Kept for the calling thread; the first cause noted after clear()
    // stays (a later step failing because of it does not replace it).
    static void note(CauseE cause, QString const& detail = QString());
    static void clear();
};

} // namespace Quarn

#endif
