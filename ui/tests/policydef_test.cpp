// The policy page on the installed palettes and forms, offscreen: a policy
// drawn and filled, saved as its three work files, opened again, described,
// refused when empty or badly named, protected while in use, and kept in
// the editor when its save fails.

#include "ui/attributearea.h"
#include "ui/definearea.h"
#include "ui/definitionfiles.h"
#include "ui/dynamicpalette.h"
#include "ui/opendialog.h"
#include "ui/policydef.h"
#include "ui/saveasdialog.h"
#include "ui/titledframe.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"
#include "ui/tests/policypagetest.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>

#include <functional>
#include <memory>

using namespace GraphTest;
using namespace RulesBuilderTest;
using namespace PolicyPage;

namespace {

// A home with the console's installed resources, the process in its gui
// folder (templates name their forms from there).
class PolicyPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(moHome.home() + QStringLiteral("/resources")));
        ASSERT_TRUE(
            QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), moHome.home() + QStringLiteral("/resources/gui")));
        msPrevious = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(Quarn::FixedPath::guiHome()));
        ASSERT_TRUE(QDir().mkpath(saves()));
    }
    void TearDown() override { QDir::setCurrent(msPrevious); }

    QString saves(QString const& name = QString()) const
    {
        return name.isEmpty() ? moHome.saves() : moHome.saves() + QLatin1Char('/') + name;
    }

    HomeEnvironment moHome;
    QString msPrevious;
};

QString uiValue(QByteArray const& file, QString const& widget)
{
    QDomDocument const document = parse(file);
    QDomNodeList const found = document.elementsByTagName(widget);
    return found.isEmpty() ? QStringLiteral("(none)") : found.at(0).toElement().attribute(QStringLiteral("value"));
}

} // namespace

void prepareConsoleTests() {}

TEST_F(PolicyPageTest, ADrawnPolicySavedAsBackup1GivesItsThreeFilesAndOpensAgain)
{
    Boxes boxes;
    Page page;
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Untitled"));
    // The operation canvas comes first, the classification canvas second.
    EXPECT_EQ(page.defineArea(0), page.operationArea());
    EXPECT_EQ(page.defineArea(1), page.classificationArea());
    EXPECT_EQ(page.operationArea()->canvasSize(), QSize(168, 2000));
    EXPECT_EQ(page.classificationArea()->canvasSize(), QSize(5000, 2000));
    drawFinance(page);
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Untitled (Changed)"));
    // The canvas last clicked shows its attributes.
    EXPECT_EQ(page.attributeStack()->currentIndex(), page.operationPage());

    page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QStringLiteral("Finance copies"));
    ASSERT_TRUE(page.save());
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Backup1"));
    EXPECT_FALSE(page.isChanged());
    EXPECT_EQ(page.fileName(), saves(QStringLiteral("Backup1")));

    // The policy file: operation, then classification, by full path.
    QByteArray const expected = "<root>\n"
                                "    <Description value=\"Finance copies\"/>\n"
                                "    <Policy name=\"Backup1\">\n"
                                "        <Operation>\n"
                                "            <Details filename=\"" +
                                saves(QStringLiteral("Backup1.opr")).toUtf8() +
                                "\"/>\n"
                                "        </Operation>\n"
                                "        <Classification>\n"
                                "            <Details filename=\"" +
                                saves(QStringLiteral("Backup1.cls")).toUtf8() +
                                "\"/>\n"
                                "        </Classification>\n"
                                "    </Policy>\n"
                                "</root>\n";
    EXPECT_EQ(fileBytes(saves(QStringLiteral("Backup1.plc"))), expected);
    QByteArray const classification = fileBytes(saves(QStringLiteral("Backup1.cls")));
    QByteArray const operation = fileBytes(saves(QStringLiteral("Backup1.opr")));
    EXPECT_EQ(uiValue(classification, QStringLiteral("pathIncludeTextEdit")), QStringLiteral("/data/finance"));
    // The form's values sit under the page the compiler reads.
    EXPECT_EQ(parse(classification)
                  .elementsByTagName(QStringLiteral("pathIncludeTextEdit"))
                  .at(0)
                  .parentNode()
                  .toElement()
                  .tagName(),
              QStringLiteral("Attributes"));
    EXPECT_EQ(uiValue(classification, QStringLiteral("Description")), QStringLiteral("Finance copies"));
    EXPECT_EQ(parse(operation).documentElement().firstChildElement(QStringLiteral("Node")).attribute(
                  QStringLiteral("defaultname")),
              QStringLiteral("Version"));
    EXPECT_EQ(uiValue(operation, QStringLiteral("titleLineEdit")), QStringLiteral("Finance versions"));

    // Another page opens it through the open dialog's name: both canvases
    // and the description come back.
    Page other;
    QSignalSpy opened(&other, &LoadAndSave::openSucceeded);
    *other.openNamePointer() = QStringLiteral("Backup1");
    QMetaObject::invokeMethod(&other, "openDefinition");
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(other.operationArea()->nodeCount(), 1);
    EXPECT_EQ(other.classificationArea()->nodeCount(), 1);
    EXPECT_EQ(other.description(), QStringLiteral("Finance copies"));
    EXPECT_EQ(other.titleFrame()->caption(), QStringLiteral("Defined - Backup1"));

    // A plain save keeps the description in the policy file and writes the
    // graphs without it.
    other.setDescription(QStringLiteral("Finance copies, hourly"));
    other.defineAreaChanged();
    ASSERT_TRUE(other.save());
    EXPECT_EQ(readDescription(saves(QStringLiteral("Backup1.plc"))), QStringLiteral("Finance copies, hourly"));
    EXPECT_EQ(uiValue(fileBytes(saves(QStringLiteral("Backup1.cls"))), QStringLiteral("Description")), QString());
    EXPECT_EQ(uiValue(fileBytes(saves(QStringLiteral("Backup1.cls"))), QStringLiteral("pathIncludeTextEdit")),
              QStringLiteral("/data/finance"));
    // Nothing changed: nothing is written.
    QFile::remove(saves(QStringLiteral("Backup1.opr")));
    EXPECT_TRUE(other.save());
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("Backup1.opr"))));

    // The open dialog lists it and shows its description.
    OpenDialog dialog(&other, QStringLiteral(".plc"), other.openNamePointer(), true);
    ASSERT_EQ(dialog.list()->count(), 1);
    dialog.list()->setCurrentRow(0);
    EXPECT_EQ(dialog.nameEdit()->text(), QStringLiteral("Backup1"));
    EXPECT_EQ(dialog.descriptionView()->toPlainText(), QStringLiteral("Finance copies, hourly"));
}

TEST_F(PolicyPageTest, EmptyWorkspacesAreRefused)
{
    Boxes boxes;
    Page page;
    page.mfDialog = saveAsAnswer(QStringLiteral("Half"), QString());
    drop(page.classificationArea(), page.classificationPalette(), QStringLiteral("Folders and files"));
    EXPECT_FALSE(page.save());
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error saving: Failed to save!\nOperation Workspace is empty")});
    EXPECT_EQ(page.classificationArea()->nodeCount(), 1);
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("Half.cls"))));

    boxes.mtTexts.clear();
    page.classificationArea()->graph().clear();
    EXPECT_FALSE(page.save());
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error saving: Failed to save empty definition")});
    // Both empty: the policy is reset to an untitled one.
    EXPECT_FALSE(page.isChanged());
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Untitled"));
    EXPECT_TRUE(QDir(saves()).entryList(QDir::Files).isEmpty());
}

TEST_F(PolicyPageTest, APolicyInUseIsNotDeletedAndAnUnusedOneIs)
{
    Boxes boxes;
    boxes.mfAnswer = [](QString const&) { return QMessageBox::Yes; };
    Page page;
    drawFinance(page);
    page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QString());
    ASSERT_TRUE(page.save());
    // A data flow routes it by name.
    ASSERT_TRUE(writeText(saves(QStringLiteral("dataflow.dfl")),
                          "<root><Section id=\"Flow\"><Node type=\"ResourceNode\" name=\"fin@host-f\"><UiValues>"
                          "<Policies><PolicyCheckBox1 type=\"QCheckBox\" value=\"Checked\" policyname=\"Backup1\"/>"
                          "</Policies></UiValues></Node></Section></root>"));
    *page.openNamePointer() = QStringLiteral("Backup1");
    QMetaObject::invokeMethod(&page, "deleteFile");
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Delete: This policy is in use")});
    for (char const* file : {"Backup1.plc", "Backup1.cls", "Backup1.opr"})
        EXPECT_TRUE(QFile::exists(saves(QLatin1String(file)))) << file;

    // Without its user it goes, with its three files, and the open editor
    // becomes an untitled one.
    boxes.mtTexts.clear();
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("dataflow.dfl"))));
    QSignalSpy deleted(&page, &LoadAndSave::deletedFile);
    QMetaObject::invokeMethod(&page, "deleteFile");
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Delete: Are you sure you want to delete thispolicy?")});
    EXPECT_EQ(deleted.count(), 1);
    for (char const* file : {"Backup1.plc", "Backup1.cls", "Backup1.opr"})
        EXPECT_FALSE(QFile::exists(saves(QLatin1String(file)))) << file;
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Untitled"));
    EXPECT_EQ(page.operationArea()->nodeCount(), 0);
}

TEST_F(PolicyPageTest, NamesThatLeaveTheSavesFolderAreRefused)
{
    Boxes boxes;
    boxes.mfAnswer = [](QString const&) { return QMessageBox::Yes; };
    Page page;
    drawFinance(page);
    page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QString());
    ASSERT_TRUE(page.save());
    // A policy's files one folder up, reached by "..".
    QString const outside = moHome.home() + QStringLiteral("/db/saves/Escape");
    for (char const* extension : {".plc", ".cls", ".opr"})
        ASSERT_TRUE(QFile::copy(saves(QStringLiteral("Backup1") + QLatin1String(extension)),
                                outside + QLatin1String(extension)));
    for (QString const& name : {QStringLiteral("../Escape"), QStringLiteral("../Escape.plc"), outside}) {
        boxes.mtTexts.clear();
        *page.openNamePointer() = name;
        QMetaObject::invokeMethod(&page, "deleteFile");
        EXPECT_TRUE(QFile::exists(outside + QStringLiteral(".plc"))) << name.toStdString();
        EXPECT_EQ(boxes.mtTexts.size(), 1) << name.toStdString();
        QSignalSpy failed(&page, &LoadAndSave::openFailed);
        *page.openNamePointer() = name;
        QMetaObject::invokeMethod(&page, "openDefinition");
        EXPECT_EQ(failed.count(), 1) << name.toStdString();
        EXPECT_EQ(page.fileName(), saves(QStringLiteral("Backup1"))) << name.toStdString();
    }
    // A save as under such a name never writes.
    page.defineAreaChanged();
    page.setSaveAsName(QStringLiteral("../Escape2"));
    QSignalSpy refused(&page, &LoadAndSave::saveAsFailed);
    page.saveAsDefinition();
    EXPECT_EQ(refused.count(), 1);
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("2.cls")));
}

TEST_F(PolicyPageTest, ANameWhoseEncodedFormIsTakenIsRefused)
{
    Boxes boxes;
    Page page;
    drawFinance(page);
    page.mfDialog = saveAsAnswer(QStringLiteral("a032b"), QString());
    ASSERT_TRUE(page.save());
    page.defineAreaChanged();
    // "a b" becomes "a032b" on the nodes' forms: the dialog says why and
    // stays open.
    page.mfDialog = saveAsAnswer(QStringLiteral("a b"), QString());
    EXPECT_FALSE(page.saveAs());
    ASSERT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_TRUE(boxes.mtTexts.first().startsWith(QStringLiteral("Save File As: Failed to save definition a b\n")))
        << boxes.mtTexts.first().toStdString();
    EXPECT_FALSE(QFile::exists(saves(QStringLiteral("a b.plc"))));
    // Its own name again is an overwrite, not a clash; a name with "@" or
    // "~" is taken; a dot is not.
    boxes.mtTexts.clear();
    boxes.mfAnswer = [](QString const&) { return QMessageBox::Yes; };
    page.mfDialog = saveAsAnswer(QStringLiteral("a032b"), QString());
    EXPECT_TRUE(page.saveAs());
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Overwrite: Policy already exists. Overwrite?")});
    page.defineAreaChanged();
    page.mfDialog = saveAsAnswer(QStringLiteral("fin@host~1"), QString());
    EXPECT_TRUE(page.saveAs());
    boxes.mtTexts.clear();
    page.mfDialog = saveAsAnswer(QStringLiteral("fin.1"), QString());
    EXPECT_FALSE(page.saveAs());
    ASSERT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_TRUE(boxes.mtTexts.first().startsWith(QStringLiteral("Error saving: Failed to save definition fin.1\n")));
}

TEST_F(PolicyPageTest, ASaveThatFailsKeepsTheEditsWhereCancelIsOffered)
{
    Boxes boxes;
    Page page;
    drawFinance(page);
    page.mfDialog = saveAsAnswer(QStringLiteral("Backup1"), QString());
    ASSERT_TRUE(page.save());
    // The edit: another folder on the classification's form.
    page.classificationAttributes()
        ->findChild<QTextEdit*>(QStringLiteral("pathIncludeTextEdit"))
        ->setPlainText(QStringLiteral("/data/finance2"));
    page.classificationArea()->recordAttributes(false);
    page.classificationArea()->workspaceChanged();
    auto const edited = [&] {
        QDomElement const node = page.classificationArea()->graph().nodeAt(0, QString());
        return node.elementsByTagName(QStringLiteral("pathIncludeTextEdit"))
                   .at(0)
                   .toElement()
                   .attribute(QStringLiteral("value")) == QLatin1String("/data/finance2");
    };
    ASSERT_TRUE(edited());
    ASSERT_TRUE(page.isChanged());
    // A directory where the classification file goes (root writes anywhere).
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("Backup1.cls"))));
    ASSERT_TRUE(QDir().mkpath(saves(QStringLiteral("Backup1.cls"))));
    boxes.mfAnswer = [](QString const&) { return QMessageBox::Yes; };

    // Leaving the window or the page: it stays, the edits are there.
    EXPECT_FALSE(page.confirmSaveChanges(true, false, true, true));
    EXPECT_FALSE(page.confirmSaveChanges(false, false, true, false));
    EXPECT_TRUE(page.isChanged());
    EXPECT_EQ(page.classificationArea()->nodeCount(), 1);
    EXPECT_TRUE(edited());
    EXPECT_EQ(page.titleFrame()->caption(), QStringLiteral("Defined - Backup1 (Changed)"));
    EXPECT_EQ(boxes.mtTexts.count(QStringLiteral("Save Changes?: Do you want to save the changes to Backup1?")), 2);
    EXPECT_EQ(boxes.mtTexts.count(QStringLiteral("Error saving: Failed to save definition ") +
                                  saves(QStringLiteral("Backup1"))),
              2);

    // The hub gone, no Cancel: the administrator is told.
    boxes.mtTexts.clear();
    EXPECT_TRUE(page.confirmSaveChanges(true, false, false, true));
    EXPECT_TRUE(boxes.mtTexts.contains(QStringLiteral("Save Changes?: The changes to the policy could not be saved")))
        << boxes.mtTexts.join(QLatin1Char('|')).toStdString();

    // "No" once, without clearing: changing pages does not ask again,
    // closing the window does.
    Page quiet;
    drop(quiet.classificationArea(), quiet.classificationPalette(), QStringLiteral("Folders and files"));
    boxes.mtTexts.clear();
    boxes.mfAnswer = [](QString const&) { return QMessageBox::No; };
    EXPECT_TRUE(quiet.confirmSaveChanges(false, false, true, false));
    EXPECT_TRUE(quiet.confirmSaveChanges(false, false, true, false));
    EXPECT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_TRUE(quiet.confirmSaveChanges(true, false, true, true));
    EXPECT_EQ(boxes.mtTexts.size(), 2);
    EXPECT_EQ(boxes.mtTexts.last(), QStringLiteral("Save Changes?: Do you want to save the current policy?"));
}

TEST_F(PolicyPageTest, TheDescriptionEditorMarksThePolicyChanged)
{
    Page page;
    QWidget* shown = nullptr;
    QObject::connect(&page, &LoadAndSave::displayDescriptionDialog,
                     [&](QWidget* dialog, QString const&, QDomElement) { shown = dialog; });
    drop(page.classificationArea(), page.classificationPalette(), QStringLiteral("Folders and files"));
    page.displayDescription();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(page.attributeStack()->currentIndex(), page.classificationPage());
    EXPECT_TRUE(page.classificationArea()->selectedNodes().isEmpty());
    auto* const edit = shown->findChild<QTextEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->setPlainText(QStringLiteral("typed"));
    EXPECT_EQ(page.description(), QStringLiteral("typed"));
    EXPECT_TRUE(page.isChanged());
}

namespace {

// A document of two canvases whose second may be empty on save (as the
// data-flow editor's is).
class TwoCanvases : public LoadAndSave {
public:
    TwoCanvases() : LoadAndSave(QStringLiteral("Sample"), QStringLiteral(".smp"), nullptr, QString(), false)
    {
        mpoTitleFrame = new TitledFrame(QStringLiteral("Sample"), QString(), this);
        addDefineArea(QStringLiteral("DynamicPalette"), QStringLiteral(".one"), QStringLiteral("One"),
                      QStringLiteral("First Workspace"), this, MenuActionsList(), QStringLiteral("Attributes"), true,
                      false, false, false, false, false, false, true, true, false, false);
        addDefineArea(QStringLiteral("OperationPalette"), QStringLiteral(".two"), QStringLiteral("Two"),
                      QStringLiteral("Second Workspace"), this, MenuActionsList(), QStringLiteral("Attributes"), true,
                      false, false, false, false, false, false, true, true, true, false);
    }
};

} // namespace

TEST_F(PolicyPageTest, ACanvasThatMayBeEmptyIsSavedEmpty)
{
    Boxes boxes;
    PolicyDef palettes;
    TwoCanvases document;
    EXPECT_TRUE(document.defineArea(1)->isExcludedFromSave());
    // Both without nodes: only the one that may not be empty counts as empty.
    document.defineAreaChanged();
    EXPECT_FALSE(document.save());
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Error saving: Failed to save!\nFirst Workspace is empty")});
    boxes.mtTexts.clear();
    drop(document.defineArea(0), palettes.classificationPalette(), QStringLiteral("Folders and files"));
    document.defineAreaChanged();
    document.setSaveAsName(QStringLiteral("Sample1"));
    document.saveAsDefinition();
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(document.fileName(), saves(QStringLiteral("Sample1")));
    // Its file is written all the same, with no node in it.
    EXPECT_TRUE(QFile::exists(saves(QStringLiteral("Sample1.one"))));
    ASSERT_TRUE(QFile::exists(saves(QStringLiteral("Sample1.two"))));
    EXPECT_TRUE(parse(fileBytes(saves(QStringLiteral("Sample1.two"))))
                    .documentElement()
                    .firstChildElement(QStringLiteral("Node"))
                    .isNull());
    // A plain save too.
    document.defineAreaChanged();
    ASSERT_TRUE(QFile::remove(saves(QStringLiteral("Sample1.two"))));
    EXPECT_TRUE(document.save());
    EXPECT_TRUE(QFile::exists(saves(QStringLiteral("Sample1.two"))));
}

namespace {

// The shipped policy as scripts/run puts it in a new home's saves folder.
void copyShippedPolicy(QString const& saves, QString const& demo)
{
    QDir const shipped(QStringLiteral(QUARN_SOURCE_DIR "/config/saves"));
    for (QString const& name : {QStringLiteral("demo.plc"), QStringLiteral("demo.cls"), QStringLiteral("demo.opr")}) {
        QString text = readText(shipped.filePath(name));
        text.replace(QStringLiteral("@SAVES@"), saves).replace(QStringLiteral("@DEMO@"), demo);
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + name, text.toUtf8())) << name.toStdString();
    }
}

} // namespace

// A new home's console opens the page on the shipped policy: its two
// operations one above the other inside the narrow operation workspace, each
// named as its form names it, the continuous one keeping the latest version
// as the compiler reads a form without retention; and the Open dialog shows
// the policy's description.
TEST_F(PolicyPageTest, TheShippedPolicyOpensWithItsOperationsInSightAndItsDescription)
{
    ASSERT_NO_FATAL_FAILURE(copyShippedPolicy(saves(), moHome.home() + QStringLiteral("/demo")));
    Page page;
    page.resize(1024, 600);
    ASSERT_TRUE(page.openFirstSaved());
    EXPECT_EQ(page.fileName(), saves(QStringLiteral("demo")));
    DefineArea* const operations = page.operationArea();
    ASSERT_EQ(operations->nodeCount(), 2);
    QRect drawn;
    for (int i = 0; i < operations->nodeCount(); ++i) {
        QDomElement const node = operations->graph().nodeAt(i, QString());
        QPoint const at = nodeCoords(node);
        // Icon and label (east of the icon, 100 wide at most) inside the
        // 168-wide canvas, and clear of each other.
        QRect const footprint(at.x() - 2, at.y() - 2, 40 + 100, 36);
        EXPECT_LE(footprint.right(), 168) << i;
        EXPECT_FALSE(drawn.intersects(footprint)) << i;
        drawn = drawn.united(footprint);
        QString const label = node.firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value"));
        QDomElement const title = node.firstChildElement(QStringLiteral("DetailsScreen"))
                                      .firstChildElement(QStringLiteral("UiValues"))
                                      .firstChildElement(QStringLiteral("Attributes"))
                                      .firstChildElement(QStringLiteral("titleLineEdit"));
        EXPECT_EQ(title.attribute(QStringLiteral("value")), label) << i;
    }
    QByteArray const opr = readText(saves(QStringLiteral("demo.opr"))).toUtf8();
    EXPECT_EQ(uiValue(opr, QStringLiteral("retLatestRadio")), QStringLiteral("Checked"));

    // The Open dialog reads the description from the file the page opened.
    QString openName;
    OpenDialog dialog(&page, QStringLiteral(".plc"), &openName, true);
    ASSERT_EQ(dialog.list()->count(), 1);
    dialog.list()->setCurrentRow(0);
    EXPECT_TRUE(dialog.descriptionView()->toPlainText().startsWith(QStringLiteral("Every change of the demo tree")))
        << dialog.descriptionView()->toPlainText().toStdString();
}

// A policy file whose document element is not "root" (one written by hand:
// the rules compiler takes any) still shows its description.
TEST_F(PolicyPageTest, TheDescriptionOfAPolicyWrittenByHandIsShown)
{
    ASSERT_TRUE(writeText(saves(QStringLiteral("byhand.plc")),
                          "<PolicyDocument><Description value=\"Typed in an editor\"/><Policy/></PolicyDocument>"));
    Page page;
    QString openName;
    OpenDialog dialog(&page, QStringLiteral(".plc"), &openName, true);
    ASSERT_EQ(dialog.list()->count(), 1);
    dialog.list()->setCurrentRow(0);
    EXPECT_EQ(dialog.descriptionView()->toPlainText(), QStringLiteral("Typed in an editor"));
}

// Operations dropped one after another onto the narrow operation workspace
// go one below the other, each on the landing zone of the one before, and
// stay inside the canvas.
TEST_F(PolicyPageTest, OperationsDroppedInAChainStayInsideTheOperationWorkspace)
{
    Page page;
    DefineArea* const operations = page.operationArea();
    DynamicPalette* const palette = page.operationPalette();
    QDomDocument const cdp = templateNamed(palette, QStringLiteral("Cdp"));
    ASSERT_GE(operations->graph().addNode(cdp, QPoint(20, 20), true, true, false, QString()), 0);
    for (char const* kind : {"Version", "Mirror", "Index"}) {
        QDomElement const last = operations->graph().nodeAt(operations->nodeCount() - 1, QString());
        QDomElement const zone = last.firstChildElement(QStringLiteral("LandingZone"));
        QPoint const offset(zone.firstChildElement(QStringLiteral("Offset")).attribute(QStringLiteral("x")).toInt(),
                            zone.firstChildElement(QStringLiteral("Offset")).attribute(QStringLiteral("y")).toInt());
        QPoint const landing = nodeCoords(last) + offset + QPoint(4, 4);
        ASSERT_GE(operations->graph().addNode(templateNamed(palette, QLatin1String(kind)), landing, true, true, false,
                                              QString()),
                  0)
            << kind;
    }
    ASSERT_EQ(operations->nodeCount(), 4);
    int previous = -1;
    for (int i = 0; i < operations->nodeCount(); ++i) {
        QPoint const at = nodeCoords(operations->graph().nodeAt(i, QString()));
        EXPECT_LE(at.x() + 34, 168) << i;
        EXPECT_GT(at.y(), previous) << i;
        previous = at.y();
    }
}
