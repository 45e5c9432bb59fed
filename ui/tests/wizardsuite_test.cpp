// The Block and Track pages against a live suite: the master's hub and node
// manager, and a second node that may mirror and keep a repository but not
// capture. Each page asks the real node manager for the machines that may
// capture and lists only those, from the answer to its own request, while
// the other page waits for its own; the Block wizard then wires the master
// into the data flow.

#include "ui/blockpage.h"
#include "ui/trackpage.h"
#include "ui/wizardpages.h"
#include "ui/tests/consolesuite.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"

#include "test/support/msgwait.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QSignalSpy>

#include <memory>

namespace {

QString const NODE = QStringLiteral("n1@host-x");
int const WAIT_SECONDS = 120;

class WizardSuiteTest : public ConsoleSuite::SuiteTest {
protected:
    QString compiler() const override { return QString(); }
    QString secondMachine() const override { return NODE; }
    QString consoleName() const override { return QStringLiteral("WizardSuite"); }
    QStringList rolesOf(HubNode const& node) const override
    {
        if (node.machine() == NODE)
            return {QStringLiteral("Mirror"), QStringLiteral("Repository")};
        return {QStringLiteral("Filter")};
    }
};

QStringList namesOf(QComboBox const* list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->itemText(row) + QLatin1Char(' ') + list->itemData(row, SOURCE_NAME_ROLE).toString();
    return out;
}

} // namespace

void prepareConsoleTests() {}

TEST_F(WizardSuiteTest, EachPageListsTheCaptureMachinesTheNodeManagerAnswersItAndTheWizardWiresOneIn)
{
    ASSERT_TRUE(RulesBuilderTest::writeText(saves(QStringLiteral("dataflow.dfl")),
                                            "<root><Section id=\"Data Flow 1\"/></root>"));
    BoxRecorder boxes;
    BlockWizard wizard(nullptr);
    auto* const block = new BlockPage(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")}, nullptr);
    wizard.addPage(block);
    TrackPage track(QStringLiteral("Data Flow 1"), {QStringLiteral("Data Flow 1")}, nullptr);
    QStringList const expected{QStringLiteral("master ") + ConsoleSuite::MASTER};
    ASSERT_TRUE(serveUntil(
        [&] { return namesOf(block->sourceList()) == expected && namesOf(track.sourceList()) == expected; },
        WAIT_SECONDS))
        << namesOf(block->sourceList()).join(QLatin1Char('|')).toStdString() << " / "
        << namesOf(track.sourceList()).join(QLatin1Char('|')).toStdString();

    block->pathEdit()->setText(QStringLiteral("/srv/master"));
    wizard.show();
    QAbstractButton* const finish = wizard.button(QWizard::FinishButton);
    ASSERT_TRUE(processUntil([&] { return finish->isVisible() && finish->isEnabled(); }));
    QSignalSpy finished(&wizard, qOverload<QString>(&Wizard::finishedWizard));
    finish->click();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(finished.count(), 1);
    QDomElement const node = GraphTest::parse(GraphTest::fileBytes(saves(QStringLiteral("dataflow.dfl"))))
                                 .documentElement()
                                 .firstChildElement(QStringLiteral("Section"))
                                 .firstChildElement(QStringLiteral("Node"));
    EXPECT_EQ(node.attribute(QStringLiteral("name")), ConsoleSuite::MASTER);
    EXPECT_EQ(node.firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("master"));
    EXPECT_TRUE(QFileInfo::exists(saves(QStringLiteral("Block Policy.plc"))));
}
