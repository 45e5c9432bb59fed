#ifndef QUARN_PLATFORM_PROCESSHOLDERS_H
#define QUARN_PLATFORM_PROCESSHOLDERS_H

#include <QList>
#include <QString>

namespace Quarn::Platform {

// Finds the processes that hold something inside a directory tree: their
// working directory, their root directory or an open file lies at or below
// it. The answer is a snapshot of the process table as read from /proc; a
// process that ends while it is read is left out, and so is the calling
// process. Paths are those the kernel reports, so a tree is given in
// canonical form (no symbolic links, no "." or ".."). Holds no state.
class ProcessHolders {
public:
    enum HoldE : unsigned int { eHoldWorkingDirectory = 1, eHoldRoot = 2, eHoldOpenFile = 3 };

    struct HolderS {
        long long miPid = 0;
        QString msProgram;  // the process's command name
        QString msPath;     // what it holds inside the tree
        HoldE meHold = eHoldOpenFile;
    };

    // Every hold inside tree, by process id, then working directory, root,
    // open files in descriptor order.
    static QList<HolderS> inside(QString const& tree);
    // "working directory", "root", "open file".
    static QString holdName(HoldE hold);
};

} // namespace Quarn::Platform

#endif
