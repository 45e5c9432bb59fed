/*
 * Runs the trace level dialog against real trace buffers in shared memory and checks both what its
 * widgets show and what it writes. A test gets buffers from the fixture, passes their ids with
 * matching name and id texts to a dialog, drives the combo boxes and buttons, and reads levels
 * back through a fresh attachment. The fixture points the registry and home settings at a
 * temporary directory before it creates the context. Tests that enter a modal loop queue a timer
 * first, because the call that enters the loop returns only when it ends.
 */
#include "processwatch/settracedialog.h"
#include "processwatch/tests/testapplication.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using Quarn::SetTraceDialog;
using Quarn::SharedMemoryId;
using Quarn::SharedMemoryProvider;
using Quarn::SharedMemoryUser;
using Quarn::Trace;


// Fontconfig keeps its configuration for the life of the process.
extern "C" char const* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

unsigned const APPLICATION_MODULE = 1024;

// Trace buffers of processes, made by the test in shared memory, and the
// dialog's own context (whose trace names the modules).
class SetTraceDialogTest : public ::testing::Test {
protected:
    // Qt needs the application object before the first widget exists. The environment variables
    // are set before the paths are reset and initialised, and the context comes last because it is
    // made on top of those paths. A failed ASSERT here skips the test body, but TearDown still
    // runs.
    void SetUp() override
    {
        testApplication();
        ASSERT_TRUE(moDir.isValid());
        qputenv("QUARN_REGISTRY", QFile::encodeName(moDir.filePath(QStringLiteral("registry.cfg"))));
        ASSERT_TRUE(QDir().mkpath(moDir.filePath(QStringLiteral("home"))));
        qputenv("QUARN_HOME", QFile::encodeName(moDir.filePath(QStringLiteral("home"))));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mpoContext.reset(new Quarn::Context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Trace Dialog")));
        ASSERT_TRUE(static_cast<bool>(*mpoContext));
    }

    // Undoes SetUp backwards: buffers, context, environment, paths. The dialog is a local of the
    // test body and is already gone by now, so it does not outlive its buffers.
    void TearDown() override
    {
        mtProviders.clear();
        mpoContext.reset();
        qunsetenv("QUARN_HOME");
        qunsetenv("QUARN_REGISTRY");
        Quarn::FixedPath::reset();
    }

    // A trace buffer with every module at `level`.
    SharedMemoryId buffer(TraceLevelE level)
    {
        // The provider goes into the fixture, so the buffer stays in existence after this call;
        // the user below is attached just for the write. Module 0 in setLevel means all modules.
        mtProviders.emplace_back(new SharedMemoryProvider(Quarn::TRACE_BUFFER_MINIMUM_SIZE));
        SharedMemoryId const id = mtProviders.back()->id();
        SharedMemoryUser const user(id);
        Trace::setLevel(user.address(), level, 0);
        return id;
    }

    static TraceLevelE level(SharedMemoryId const& id, unsigned module)
    {
        // The temporary attachment lives until the end of the full expression, so the address is
        // still mapped while getLevel reads it.
        return Trace::getLevel(SharedMemoryUser(id).address(), module);
    }

    static int moduleIndex(SetTraceDialog const& dialog, unsigned module)
    {
        return dialog.moduleCombo()->findData(module);
    }

    // The button index is also the level's number, for example 3 for TraceVerbose and 4 for
    // TraceDebug; -1 means that no button is checked.
    static int checkedLevel(SetTraceDialog const& dialog)
    {
        for (int i = 0; i < 5; ++i) {
            if (dialog.levelButton(i)->isChecked())
                return i;
        }
        return -1;
    }

    QTemporaryDir moDir;
    std::unique_ptr<Quarn::Context> mpoContext;
    std::vector<std::unique_ptr<SharedMemoryProvider>> mtProviders;
};

} // namespace

TEST_F(SetTraceDialogTest, ListsTheProcessesAndTheModules)
{
    SetTraceDialog dialog({buffer(TraceNormal), buffer(TraceNormal)},
                          {{QStringLiteral("Message Helper"), QStringLiteral("101")},
                           {QStringLiteral("Distributor"), QStringLiteral("102")}});
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Set trace level"));
    ASSERT_EQ(dialog.processCombo()->count(), 2);
    EXPECT_EQ(dialog.processCombo()->itemText(1), QStringLiteral("Distributor"));
    EXPECT_EQ(dialog.idValue()->text(), QStringLiteral("101"));
    dialog.processCombo()->setCurrentIndex(1);
    EXPECT_EQ(dialog.idValue()->text(), QStringLiteral("102"));

    EXPECT_EQ(dialog.moduleCombo()->itemText(0), QStringLiteral("All modules"));
    EXPECT_EQ(dialog.moduleCombo()->itemData(0).toUInt(), 0u);
    QList<QPair<QString, unsigned>> const modules = Trace::moduleList();
    ASSERT_FALSE(modules.isEmpty());
    ASSERT_EQ(dialog.moduleCombo()->count(), modules.size() + 1);
    for (int i = 0; i < modules.size(); ++i) {
        EXPECT_EQ(dialog.moduleCombo()->itemText(i + 1), modules[i].first);
        EXPECT_EQ(dialog.moduleCombo()->itemData(i + 1).toUInt(), modules[i].second);
    }
    EXPECT_GE(moduleIndex(dialog, APPLICATION_MODULE), 1);
    EXPECT_EQ(dialog.moduleCombo()->itemText(moduleIndex(dialog, APPLICATION_MODULE)), QStringLiteral("APPLICATION"));
    EXPECT_EQ(checkedLevel(dialog), -1);
}

TEST_F(SetTraceDialogTest, WithOneProcessTheCurrentLevelOfAModuleIsShown)
{
    SharedMemoryId const id = buffer(TraceNormal);
    SharedMemoryUser const user(id);
    Trace::setLevel(user.address(), TraceVerbose, APPLICATION_MODULE);
    Trace::setLevel(user.address(), static_cast<TraceLevelE>(9), Quarn::eTraceMsg);
    SetTraceDialog dialog({id}, {{QStringLiteral("Message Helper"), QStringLiteral("101")}});

    // This module is chosen first so that button 3 is checked when the module with level 9 comes
    // next; the second check then shows that the choice was left as it was.
    dialog.moduleCombo()->setCurrentIndex(moduleIndex(dialog, APPLICATION_MODULE));
    EXPECT_EQ(checkedLevel(dialog), 3);
    // A value above Debug shows no other level.
    dialog.moduleCombo()->setCurrentIndex(moduleIndex(dialog, Quarn::eTraceMsg));
    EXPECT_EQ(checkedLevel(dialog), 3);
    dialog.moduleCombo()->setCurrentIndex(moduleIndex(dialog, Quarn::eTraceContext));
    EXPECT_EQ(checkedLevel(dialog), 2);
    dialog.moduleCombo()->setCurrentIndex(0);
    EXPECT_EQ(checkedLevel(dialog), -1);
}

TEST_F(SetTraceDialogTest, WithSeveralProcessesNoLevelIsShownAndTheChosenOneIsWrittenToAll)
{
    SharedMemoryId const first = buffer(TraceNormal);
    // Different starting levels make it visible later that modules which were not chosen keep
    // their own value in each process.
    SharedMemoryId const second = buffer(TraceAlways);
    SetTraceDialog dialog({first, second}, {{QStringLiteral("One"), QStringLiteral("101")},
                                            {QStringLiteral("Two"), QStringLiteral("102")}});
    dialog.levelButton(1)->setChecked(true);
    dialog.moduleCombo()->setCurrentIndex(moduleIndex(dialog, APPLICATION_MODULE));
    EXPECT_EQ(checkedLevel(dialog), -1);

    dialog.levelButton(4)->setChecked(true);
    dialog.setButton()->click();
    EXPECT_EQ(level(first, APPLICATION_MODULE), TraceDebug);
    EXPECT_EQ(level(second, APPLICATION_MODULE), TraceDebug);
    EXPECT_EQ(level(first, Quarn::eTraceContext), TraceNormal);
    EXPECT_EQ(level(second, Quarn::eTraceContext), TraceAlways);

    // "All modules" and Debug: every module of every process.
    dialog.moduleCombo()->setCurrentIndex(0);
    dialog.levelButton(4)->setChecked(true);
    dialog.setButton()->click();
    for (SharedMemoryId const& id : {first, second}) {
        for (unsigned module = 1; module <= 1024; ++module)
            ASSERT_EQ(level(id, module), TraceDebug) << module;
    }
    // The process combo changes only the id shown.
    dialog.processCombo()->setCurrentIndex(1);
    // Both buffers are at TraceDebug by now, so TraceAlways in both shows that the write is not
    // limited to the process selected in the combo; module 7 serves as a sample.
    dialog.levelButton(0)->setChecked(true);
    dialog.setButton()->click();
    EXPECT_EQ(level(first, 7), TraceAlways);
    EXPECT_EQ(level(second, 7), TraceAlways);
}

TEST_F(SetTraceDialogTest, SettingWithoutALevelWarnsAndWritesNothing)
{
    SharedMemoryId const id = buffer(TraceNormal);
    SetTraceDialog dialog({id}, {{QStringLiteral("One"), QStringLiteral("101")}});
    QString title;
    QString text;
    // click() does not return while the message box is open, so this is queued first and runs
    // inside the box's own event loop. Without a box there is nothing to read and the texts stay
    // empty, which fails the checks below.
    QTimer::singleShot(0, [&title, &text] {
        QMessageBox* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    dialog.setButton()->click();
    EXPECT_EQ(title, QStringLiteral("Failed to set level"));
    EXPECT_EQ(text, QStringLiteral("No trace level selected to set"));
    EXPECT_EQ(level(id, APPLICATION_MODULE), TraceNormal);
}

TEST_F(SetTraceDialogTest, CloseAcceptsTheDialog)
{
    SetTraceDialog dialog({buffer(TraceNormal)}, {{QStringLiteral("One"), QStringLiteral("101")}});
    // exec() blocks, so the click is queued beforehand. Naming the dialog as context drops the
    // call if the dialog is destroyed first.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.closeButton()->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}
