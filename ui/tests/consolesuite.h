#ifndef UI_TESTS_CONSOLESUITE_H
#define UI_TESTS_CONSOLESUITE_H

// For console tests over a live suite: the master's hub and node manager
// (with the real rules compiler unless a test names another), and a second
// node with its own hub, node manager and stand-in distributor, admitted by
// the master. The test process attaches to the master's hub as the console
// does, in the master's gui folder.

#include "ui/guisettings.h"

#include "nodewarden/tests/suiteconsole.h"
#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace ConsoleSuite {

using Quarn::XmlList;

inline QByteArray const SUITE_KEY = QByteArray(64, 'b');
inline QString const MASTER = QStringLiteral("master@0001");
inline QString const SECOND = QStringLiteral("fin@0002");

class SuiteTest : public ::testing::Test {
protected:
    // The program the master's hub starts as the rules compiler (none when
    // empty), and whether the second node takes part.
    virtual QString compiler() const { return QStringLiteral(QUARN_RULESBUILDER_PROGRAM); }
    virtual bool withSecondNode() const { return true; }
    virtual QString secondMachine() const { return SECOND; }
    // Whether the master node is its own master (else it names another).
    virtual bool ownMaster() const { return true; }
    // The name the test process attaches under.
    virtual QString consoleName() const { return QStringLiteral("ConsoleSuite"); }
    // The roles a node's profile allows; every node may capture.
    virtual QStringList rolesOf(HubNode const& node) const
    {
        Q_UNUSED(node);
        return {QStringLiteral("Filter")};
    }

    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        // For a look at the homes and traces afterwards.
        moDirectory.setAutoRemove(qEnvironmentVariableIsEmpty("COMPILESUITE_KEEP"));
        QStringList machines{MASTER};
        if (withSecondNode())
            machines << secondMachine();
        mtNodes = suite::authorizedSuite(moDirectory, machines, SUITE_KEY);
        HubNode& first = *mtNodes.front();
        if (!ownMaster()) {
            XmlList stanza;
            first.profile().get(stanza, QStringLiteral("Quarn"));
            stanza.set(QStringLiteral("Master"), QStringLiteral("other@0009"), XmlList::eSetModify);
            first.profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
        }
        if (!compiler().isEmpty())
            first.addService(QStringLiteral("rulesbuilder"), compiler(), 0);
        for (auto const& node : mtNodes) {
            XmlList os = HubNode::emptyList();
            os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
            XmlList machine = HubNode::emptyList();
            machine.set(QStringLiteral("Name"), node->machine(), XmlList::eSetModify);
            machine.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
            machine.set(QStringLiteral("NetDetails"), suite::addresses(node->address()), XmlList::eSetModify);
            node->profile().set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
            // Linux nodes with their roles allowed, and the master's copy of
            // each profile.
            XmlList quarn;
            node->profile().get(quarn, QStringLiteral("Quarn"));
            for (QString const& role : rolesOf(*node)) {
                XmlList allowed = HubNode::emptyList();
                allowed.set(QStringLiteral("Allowed"), true, XmlList::eSetModify);
                quarn.set(role, allowed, XmlList::eSetModify);
            }
            node->profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
            ASSERT_TRUE(QDir().mkpath(RulesBuilderTest::profilesOf(first.home())));
            ASSERT_TRUE(RulesBuilderTest::writeText(RulesBuilderTest::profilesOf(first.home()) + QLatin1Char('/') +
                                                        node->machine() + QStringLiteral(".cfg"),
                                                    node->profile().toBinary()));
        }
        // The console's resources in the master's home.
        ASSERT_TRUE(QDir().mkpath(first.home() + QStringLiteral("/resources")));
        ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_GUI_RESOURCES), first.home() + QStringLiteral("/resources/gui")));
        ASSERT_TRUE(QDir().mkpath(saves()));
        for (auto const& node : mtNodes) {
            ASSERT_TRUE(node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
            ASSERT_TRUE(node->waitForLinkListener(HubNode::WAIT_MS * 2));
        }
        QProcessEnvironment const own = first.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, own.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(first.routerPort());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        QString const console = consoleName();
        mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached, 0, console, console, console);
        ASSERT_TRUE(*mpoContext) << Quarn::ContextFailure::cause() << " "
                                 << Quarn::ContextFailure::detail().toStdString();
        GuiSettings::setMaster(Quarn::MachineName(MASTER));
        msPrevious = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(Quarn::FixedPath::guiHome()));
    }

    void TearDown() override
    {
        QDir::setCurrent(msPrevious);
        mpoContext.reset();
        for (auto const& node : mtNodes)
            node->stop();
        Quarn::FixedPath::reset();
    }

    HubNode& master() { return *mtNodes.front(); }
    HubNode& second() { return *mtNodes.back(); }
    QString saves(QString const& name = QString()) const
    {
        QString const folder = RulesBuilderTest::savesOf(mtNodes.front()->home());
        return name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
    }

    QTemporaryDir moDirectory;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
    std::unique_ptr<Quarn::Context> mpoContext;
    QString msPrevious;
};

} // namespace ConsoleSuite

#endif
