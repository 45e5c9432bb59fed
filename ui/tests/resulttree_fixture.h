#ifndef QUARN_UI_TESTS_RESULTTREE_FIXTURE_H
#define QUARN_UI_TESTS_RESULTTREE_FIXTURE_H

// The result tree tests run attached to a scratch one-node suite: a real hub
// and node manager, the real catalogue proxy and a stand-in search handler
// behind it (test/support/searchstore_helper), so that searches go the whole
// way through the proxy. The suite is made before the first test and
// stopped after the last.

#include "ui/restorefielddata.h"

#include "test/support/consolesuite.h"

#include "baselibrary/results.h"

#include <QList>
#include <QPair>
#include <QString>

#include <boost/shared_ptr.hpp>

namespace ResultTreeTest {

typedef QList<QPair<QString, QString>> Record;

ConsoleSuite& suite();
boost::shared_ptr<RestoreFieldData> shipped(char const* file);
// The records as the catalogue hands them over: packed, then unpacked.
Quarn::Results::ResultList packed(QList<Record> const& records);
Record snapshot(QString const& policy, QString const& machine, QString const& time, QString const& id);
Record entry(int type, QString const& name, QString const& size = QStringLiteral("10"));

// The stand-in handler's answers to the next searches (see the helper).
void setStoreScript(QStringList const& lines);
// Kills the proxy and waits until the hub has let it go; startProxy starts
// it again with the stand-in handler registered with it.
bool stopProxy();
bool startProxy();
// Whether the stand-in says the line (waiting for it a while).
bool storeSaid(QString const& line);

} // namespace ResultTreeTest

#endif
