#ifndef QUARN_UI_TESTS_RESTOREUTIL_FIXTURE_H
#define QUARN_UI_TESTS_RESTOREUTIL_FIXTURE_H

// The restore utility against a suite of two nodes: this machine is the
// master, with a real hub, node manager, catalogue proxy, catalogue restore
// program, restore director and acceptor; a second node runs its own hub,
// node manager, director and acceptor. The test process is the console
// (in-process, on the master) and, on threads of their own, the stores
// behind the proxy: a search handler (which also answers the node model's
// search for the distinct machines) and a snapshot browser that answer from
// the tree the test wrote on disk, the repository's restore agent (the
// restore tests' stand-in, serving the same tree with the records of the
// repository's RestoreWriter) and the log keeper (which also serves the
// restore log viewer). The second node's console is this program run again,
// attached to that node's hub.

#include "restorejobsuite.h"

#include "ui/tests/restoreutil_console.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace RestoreUtilTest {

using Record = QList<QPair<QString, QString>>;

QString const MASTER = RestoreJob::MACHINE;
QString const NODE = RestoreJob::OTHER;

// What the catalogue stand-ins answer and what they were asked.
struct CatalogueS {
    // Version records (search), snapshot records.
    QList<Record> mtVersions;
    QList<Record> mtSnapshots;
    // Snapshot id -> the folder on disk that holds its tree (browse).
    QHash<QString, QString> mtSnapshotRoots;
    // Extra entries a browse of this "node" adds (a large reply).
    QString msLargeNode;
    int miLargeCount = 0;
    QStringList mtBrowsedNodes;
    // Machines whose data the store holds besides those of the records.
    QStringList mtStoredMachines;
};

bool suiteUp();
// Before the hubs stop: this process's clients of the master's hub go, and
// no later test can run.
void noteSuiteEnded();
HubNode& masterNode();
HubNode& otherNode();
RestoreJob::Repository& repository();
RestoreJob::LogKeeper& logKeeper();
// Under the catalogue stand-ins' lock.
void catalogue(std::function<void(CatalogueS&)> const& change);
QStringList browsedNodes();
QString scratch();

} // namespace RestoreUtilTest

#endif
