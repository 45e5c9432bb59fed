/*
 * Holds one running suite for the whole test program and gives the tests helpers that work on it.
 * prepareConsoleTests registers an environment whose SetUp fills the shared pointers in order:
 * directory, suite, context, then proxy and store. The functions that control the proxy, write the
 * store's script or wait for its output use those same pointers, so they belong between SetUp and
 * TearDown. The record builders need none of them and can be called at any time.
 */
#include "ui/tests/resulttree_fixture.h"

#include "ui/guisettings.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>

using Quarn::Results;

namespace {

std::unique_ptr<QTemporaryDir> gpoDirectory;
std::unique_ptr<ConsoleSuite> gpoSuite;
std::unique_ptr<Quarn::Context> gpoContext;
std::unique_ptr<HubLineProgram> gpoProxy;
std::unique_ptr<HubLineProgram> gpoStore;

class SuiteEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gpoDirectory = std::make_unique<QTemporaryDir>();
        gpoSuite = std::make_unique<ConsoleSuite>(gpoDirectory->path() + QStringLiteral("/suite"),
                                                  QStringLiteral(QUARN_GUI_RESOURCES));
        gpoSuite->node().reservePorts();
        gpoSuite->enterEnvironment();
        // A failed ASSERT leaves SetUp at once, so the later pointers stay null. The resets in
        // TearDown do nothing on a null pointer and still clear whatever was started.
        ASSERT_TRUE(gpoSuite->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_NODEWARDEN_PROGRAM)));
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        gpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0,
                                                      QStringLiteral("resulttree_tests"));
        ASSERT_TRUE(static_cast<bool>(*gpoContext))
            << Quarn::ContextFailure::cause() << " " << Quarn::ContextFailure::detail().toStdString();
        GuiSettings::setMaster(Quarn::Context::address().machine());
        ASSERT_TRUE(ResultTreeTest::startProxy());
    }

    void TearDown() override
    {
        // Taken down in reverse order of creation: the attached programs before the suite they run
        // in, and the directory last, because the suite's home was made beneath it.
        gpoStore.reset();
        gpoProxy.reset();
        GuiSettings::releaseSharedModels();
        gpoContext.reset();
        gpoSuite.reset();
        gpoDirectory.reset();
    }
};

} // namespace

void prepareConsoleTests()
{
    ::testing::AddGlobalTestEnvironment(new SuiteEnvironment());
}

namespace ResultTreeTest {

ConsoleSuite& suite() { return *gpoSuite; }

boost::shared_ptr<RestoreFieldData> shipped(char const* file)
{
    return boost::make_shared<RestoreFieldData>(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/") +
                                                QLatin1String(file));
}

Results::ResultList packed(QList<Record> const& records)
{
    Results results;
    for (Record const& record : records) {
        Results::Result result;
        for (auto const& field : record)
            result.add(field.first, field.second);
        results.add(result);
    }
    Results back;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(back.unpack(results.pack()));
    return back.resultList();
}

Record snapshot(QString const& policy, QString const& machine, QString const& time, QString const& id)
{
    return {{"RecordType", "3"}, {"PolicyName", policy}, {"Machine", machine},
            {"ClientTime", time}, {"ObjId", id},         {"ResyncReqd", "0"}};
}

Record entry(int type, QString const& name, QString const& size)
{
    return {{"dir_entry_type", QString::number(type)}, {"dir_entry_name", name}, {"dir_entry_size", size},
            {"dir_entry_mod_time", "1700000000"}};
}

void setStoreScript(QStringList const& lines)
{
    // Truncate replaces the earlier script as a whole, so answers from one test do not add to
    // those of the next.
    QFile file(gpoSuite->home() + QStringLiteral("/searchstore_helper.script"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

bool stopProxy()
{
    if (gpoProxy)
        gpoProxy->kill();
    // The hub learns of the end only when it next serves the closed link;
    // until then it takes posts for the proxy and loses them with the link.
    // Once it has let the proxy go, it says so at once to whoever asks.
    Quarn::MsgAddress const proxy = GuiSettings::catalogProxyAddress();
    Quarn::XmlList watched;
    watched.set(QStringLiteral("Address"), proxy.toXml(), Quarn::XmlList::eSetModify);
    if (!Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"),
                    watched)
             .send(true))
        return false;
    // One limit of 60000 ms covers the whole loop. Each short wait lets the clock be checked
    // again, and a post about another process is passed over.
    QDeadlineTimer const deadline(60000);
    while (!deadline.hasExpired()) {
        Quarn::Msg const exited = Quarn::Msg::wait(QStringLiteral("HubRtrProcessExitedPost"), 1);
        Quarn::XmlList address;
        if (exited.isValid() && exited.body().get(address, QStringLiteral("Address")) &&
            Quarn::MsgAddress(address) == proxy)
            return true;
    }
    return false;
}

bool startProxy()
{
    // The old store goes before the proxy is replaced, because it was registered with the proxy
    // that is about to go.
    gpoStore.reset();
    gpoProxy = std::make_unique<HubLineProgram>();
    if (!gpoSuite->node().attach(*gpoProxy, QStringLiteral(QUARN_CATALOGPROXY_PROGRAM)))
        return false;
    // The stand-in registers once the proxy answers.
    gpoStore = std::make_unique<HubLineProgram>();
    if (!gpoSuite->node().attach(*gpoStore, QStringLiteral(QUARN_SEARCHSTORE_HELPER)))
        return false;
    return gpoStore->waitFor(QStringLiteral("registered"), 60000) >= 0;
}

bool storeSaid(QString const& line)
{
    return gpoStore && gpoStore->waitFor(line, 10000) >= 0;
}

} // namespace ResultTreeTest
