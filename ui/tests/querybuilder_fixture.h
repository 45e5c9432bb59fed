#ifndef QUARN_UI_TESTS_QUERYBUILDER_FIXTURE_H
#define QUARN_UI_TESTS_QUERYBUILDER_FIXTURE_H

// The query builder tests run attached to a scratch suite of their own (a
// real hub and node manager on one machine, its own master), so that the
// process has a machine name and the node manager answers. The suite is
// made before the first test and stopped after the last.

#include "ui/querybuilderfielddata.h"
#include "ui/tests/querytesthelpers.h"

#include "test/support/consolesuite.h"

#include <QIcon>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

namespace QueryBuilderTest {

ConsoleSuite& suite();
QTemporaryDir& scratch();
// This process's machine, as its context address names it.
QString localMachine();

// A field file with one field of each data type: id = 100 + data type, named
// "t<type>", all searchable; data types 8 and 10 carry value lists.
FieldDataPtr allTypesFieldData();

// The cache key of the icon an item model gives for a decoration.
qint64 iconKey(QVariant const& decoration);

} // namespace QueryBuilderTest

#endif
