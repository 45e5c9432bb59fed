/*
 * Starts one scratch console suite for the whole test program, attaches the process to it through
 * a Context, and hands the suite, its directory and the machine's name to the tests.
 * prepareConsoleTests() must run before the tests are started; googletest then calls SetUp()
 * before the first test and TearDown() after the last. The accessors dereference the file-level
 * pointers, so they may be used only between those two calls.
 */
#include "ui/tests/querybuilder_fixture.h"

#include "ui/guisettings.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

QString const HUB = QStringLiteral(QUARN_HUB_PROGRAM);
QString const NODEWARDEN = QStringLiteral(QUARN_NODEWARDEN_PROGRAM);
QString const RESOURCES = QStringLiteral(QUARN_GUI_RESOURCES);

// The suite lives in the directory and the context attaches to the running suite, so they are made
// in this order.
std::unique_ptr<QTemporaryDir> gpoDirectory;
std::unique_ptr<ConsoleSuite> gpoSuite;
std::unique_ptr<Quarn::Context> gpoContext;

class SuiteEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gpoDirectory = std::make_unique<QTemporaryDir>();
        gpoSuite = std::make_unique<ConsoleSuite>(gpoDirectory->path() + QStringLiteral("/suite"), RESOURCES);
        gpoSuite->node().reservePorts();
        gpoSuite->enterEnvironment();
        // A failed assertion leaves SetUp() at once, and googletest then runs no test.
        ASSERT_TRUE(gpoSuite->start(HUB, NODEWARDEN));
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        gpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0,
                                                      QStringLiteral("querybuilder_tests"));
        ASSERT_TRUE(static_cast<bool>(*gpoContext))
            << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
        GuiSettings::setMaster(Quarn::Context::address().machine());
    }

    void TearDown() override
    {
        // Goes against the order of construction: models and context go while the suite still
        // exists, the directory last.
        GuiSettings::releaseSharedModels();
        gpoContext.reset();
        gpoSuite.reset();
        gpoDirectory.reset();
    }
};

} // namespace

// googletest takes ownership of the environment and deletes it.
void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

namespace QueryBuilderTest {

ConsoleSuite& suite()
{
    return *gpoSuite;
}

QTemporaryDir& scratch()
{
    return *gpoDirectory;
}

QString localMachine()
{
    return Quarn::Context::address().machine().fullName();
}

// "High" stands twice, with the data 3 and 4, so the lists contain a name with several data.
FieldDataPtr allTypesFieldData()
{
    QList<QueryTest::Field> fields;
    for (int type = 0; type <= 11; ++type) {
        QueryTest::Field field;
        field.id = 100 + type;
        field.name = QStringLiteral("t%1").arg(type);
        field.dataType = type;
        if (type == eDataTypeValueList || type == eDataTypeOrderedValueList)
            field.values = {{QStringLiteral("Low"), QStringLiteral("1")},
                            {QStringLiteral("High"), QStringLiteral("3")},
                            {QStringLiteral("High"), QStringLiteral("4")}};
        fields << field;
    }
    return FieldDataPtr(
        new QueryBuilderFieldData(QueryTest::writeFieldFile(scratch(), QStringLiteral("alltypes.cfg"), fields)));
}

qint64 iconKey(QVariant const& decoration)
{
    return qvariant_cast<QIcon>(decoration).cacheKey();
}

} // namespace QueryBuilderTest
