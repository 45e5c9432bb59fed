// The second node's console, as `keldram --name report --autostart` starts it
// there: this program run again by a test of the suite, attached to that
// node's hub, through the console's own start-up. It plays the user: once
// the window is usable and the named search has found the reports, it checks
// them all and restores them under the folder it is given with the common
// prefix trimmed, and once the restore has finished reads the Logs tab until
// this restore's entries show, then closes the window. What
// it saw is checked here; the restored files are checked by the test that
// started it. Started again, it follows the suite's hubs as that test stops
// and starts them.
#include "ui/browsetab.h"
#include "ui/keldramgui.h"
#include "ui/logfielddata.h"
#include "ui/logmsgmodel.h"
#include "ui/logtab.h"
#include "ui/maindialog.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/restorelogmsgviewer.h"
#include "ui/restoreprogresswidget.h"
#include "ui/restoresettingsdialog.h"
#include "ui/restorewidget.h"
#include "ui/searchtab.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/restoreutil_console.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

// What the user met, in the order met.
struct SeenS {
    QString msFirstStatus;
    bool mbFirstEnabled = true;
    bool mbUsable = false;
    int miFound = -1;
    QString msMachineTerm;
    bool mbOptionsShown = false;
    bool mbMachineBoxEnabled = true;
    QString msMachineChosen;
    bool mbProgressShown = false;
    QString msEndStatus;
    QString msStatusBar;
    QStringList mtBoxes;
    // The Logs tab's rows once this restore's entries showed: text and
    // restore instigator.
    QStringList mtLogTexts;
    QStringList mtInstigators;
};

enum class StepE { eUsable, eFound, eRestoring, eLogs, eDone };

// Notes the window's status and state as it is first shown, before any
// message has been dispatched to it.
class FirstShow : public QObject {
public:
    explicit FirstShow(SeenS& seen) : moSeen(seen) { qApp->installEventFilter(this); }
    ~FirstShow() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* const window = qobject_cast<MainDialog*>(watched);
        if (window && event->type() == QEvent::Show && !mbShown) {
            mbShown = true;
            moSeen.msFirstStatus = window->statusBar()->currentMessage();
            moSeen.mbFirstEnabled = window->restoreWidget()->isEnabled();
        }
        return false;
    }

private:
    SeenS& moSeen;
    bool mbShown = false;
};

MainDialog* shownWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* const window = qobject_cast<MainDialog*>(widget);
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}

// Runs the console here as `keldram` with the name and autostart given
// starts it, in a context of its own; `first` runs in that context before
// the console is made. False, with a failure, when the context did not run.
bool runKeldram(int& result, QString const& name, bool autostart, std::function<void()> const& first = {})
{
    bool const ran = Quarn::Context::run(
        [&] {
            if (first)
                first();
            KeldramGUI console;
            console.setOptions(name, autostart, false);
            result = console.run();
        },
        Quarn::Context::eContextAttached, 0, QStringLiteral("keldram"));
    if (!ran)
        ADD_FAILURE() << Quarn::ContextFailure::detail().toStdString();
    return ran;
}

TEST(NodeConsole, RestoresTheNamedFilesAsStartedWithAutostart)
{
    if (!RestoreUtilTest::isNodeConsole())
        GTEST_SKIP() << "runs only as the second node's console";
    QString const destination = qEnvironmentVariable(RestoreUtilTest::DESTINATION_VARIABLE);
    ASSERT_FALSE(destination.isEmpty());
    QString const trim = qEnvironmentVariable(RestoreUtilTest::TRIM_VARIABLE, QStringLiteral("/docs/"));
    int const expected = qEnvironmentVariableIsSet(RestoreUtilTest::FOUND_VARIABLE)
                             ? qEnvironmentVariableIntValue(RestoreUtilTest::FOUND_VARIABLE)
                             : 5;
    // This node, the machine of its restores.
    QString self;
    ASSERT_TRUE(Quarn::FixedPath::initialize());

    SeenS seen;
    FirstShow first(seen);
    StepE step = StepE::eUsable;
    QDeadlineTimer const deadline(240000);
    QElapsedTimer lastSearch;
    ModalAnswerer options([&](QWidget* modal) {
        if (auto* const box = qobject_cast<QMessageBox*>(modal)) {
            seen.mtBoxes << box->windowTitle() + QStringLiteral(": ") + box->text();
            box->accept();
            return true;
        }
        auto* const dialog = qobject_cast<RestoreSettingsDialog*>(modal);
        if (!dialog)
            return false;
        seen.mbOptionsShown = true;
        seen.mbMachineBoxEnabled = dialog->machineCombo()->isEnabled();
        seen.msMachineChosen = dialog->machineCombo()->currentData(Qt::UserRole).toString();
        dialog->customLocationRadio()->setChecked(true);
        dialog->sourceMapCombo()->setCurrentIndex(dialog->sourceMapCombo()->findText(trim));
        dialog->destinationEdit()->setText(destination);
        QTimer::singleShot(0, dialog->performButton(), &QPushButton::click);
        return true;
    });
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        MainDialog* const window = shownWindow();
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "the console's window did not get through its steps in time";
            step = StepE::eDone;
            QCoreApplication::quit();
            return;
        }
        if (!window)
            return;
        SearchTab* const tab = window->restoreWidget()->searchTab();
        switch (step) {
        case StepE::eUsable:
            if (!window->restoreWidget()->isEnabled())
                break;
            seen.mbUsable = true;
            step = StepE::eFound;
            break;
        case StepE::eFound: {
            if (tab->isSearching() || tab->statusText() != QStringLiteral("Search complete!"))
                break;
            // The newest version of each file found (a file may have
            // several: one written while its tree was first synchronised
            // has one of each, and a change of owner or mode makes one).
            RecoveryObject& root = tab->dataModel()->root();
            if (tab->defaultTerms().size() > 1)
                seen.msMachineTerm = tab->defaultTerms().at(1).value.toString();
            RecoveryObjectModel* const model = tab->dataModel().get();
            QMap<QString, RecoveryObject*> newest;
            for (int i = 0; i < root.childCount(); ++i) {
                RecoveryObject*& kept = newest[root.child(i)->fullPath()];
                if (!kept || root.child(i)->seqNum() > kept->seqNum())
                    kept = root.child(i);
            }
            for (RecoveryObject* const object : std::as_const(newest))
                model->setData(model->indexOf(object), Qt::Checked, Qt::CheckStateRole);
            seen.miFound = static_cast<int>(newest.size());
            if (seen.miFound != expected) {
                // What it found is checked below; nothing else would follow.
                ADD_FAILURE() << "the search found " << seen.miFound << " files: "
                              << QStringList(newest.keys()).join(u'|').toStdString();
                step = StepE::eDone;
                QCoreApplication::quit();
                break;
            }
            step = StepE::eRestoring;
            // Restore Options opens in an event loop of its own.
            QTimer::singleShot(0, tab->restoreButton(), &QPushButton::click);
            break;
        }
        case StepE::eRestoring:
            seen.mbProgressShown = seen.mbProgressShown || tab->progressWidget()->window()->isVisible();
            // Until Restore Options has closed and the restore has ended.
            if (!seen.mbOptionsShown || QApplication::activeModalWidget() || tab->isRestoring() ||
                tab->statusText() == QStringLiteral("Search complete!"))
                break;
            seen.msEndStatus = tab->statusText();
            seen.msStatusBar = window->statusBar()->currentMessage();
            step = StepE::eLogs;
            window->restoreWidget()->tabWidget()->setCurrentWidget(window->restoreWidget()->logTab());
            break;
        case StepE::eLogs: {
            // Searched again until the entries of this node's restore have
            // reached the master's log keeper.
            RestoreLogMsgViewer* const viewer = window->restoreWidget()->logTab()->viewer();
            if (viewer->mbSearching)
                break;
            int const text = viewer->fieldData()->fieldId(QStringLiteral("Log"));
            int const instigator = viewer->fieldData()->fieldId(RestoreLogMsgViewer::instigatorField());
            QStringList texts;
            QStringList instigators;
            for (int row = 0; row < viewer->model()->rowCount(); ++row) {
                texts << viewer->model()->logAt(row)->mtValues.value(text);
                instigators << viewer->model()->logAt(row)->mtValues.value(instigator);
            }
            if (!instigators.contains(self)) {
                if (!lastSearch.isValid() || lastSearch.elapsed() >= 200) {
                    lastSearch.start();
                    viewer->searchButton()->click();
                }
                break;
            }
            seen.mtLogTexts = texts;
            seen.mtInstigators = instigators;
            step = StepE::eDone;
            window->close();
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            break;
        }
        case StepE::eDone:
            break;
        }
    });
    poll.start();

    int result = -1;
    ASSERT_TRUE(runKeldram(result, QStringLiteral("report"), true,
                           [&] { self = Quarn::Context::machineName().fullName(); }));
    EXPECT_EQ(result, KeldramGUI::eExitClosed);
    EXPECT_EQ(seen.msFirstStatus, QStringLiteral("Contacting master..."));
    EXPECT_FALSE(seen.mbFirstEnabled);
    EXPECT_TRUE(seen.mbUsable);
    EXPECT_EQ(seen.miFound, expected);
    EXPECT_EQ(seen.msMachineTerm, self);
    // Off the master the destination is this node, and cannot be changed.
    EXPECT_TRUE(seen.mbOptionsShown);
    EXPECT_FALSE(seen.mbMachineBoxEnabled);
    EXPECT_EQ(seen.msMachineChosen, self);
    EXPECT_TRUE(seen.mtBoxes.isEmpty()) << seen.mtBoxes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(seen.mbProgressShown);
    EXPECT_EQ(seen.msEndStatus, QStringLiteral("Restore finished"));
    EXPECT_EQ(seen.msStatusBar, QStringLiteral("Restore finished"));
    // The Logs tab: this node's restores, and no other machine's.
    EXPECT_FALSE(seen.mtInstigators.isEmpty());
    EXPECT_EQ(seen.mtInstigators.count(self), seen.mtInstigators.size())
        << seen.mtInstigators.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(seen.mtLogTexts.contains(QStringLiteral("A restore of another machine")))
        << seen.mtLogTexts.join(QLatin1Char('|')).toStdString();
}

// The window follows the hubs, as the test that started it stops them: it is
// disabled with the waiting text while the master's hub is down and usable
// again once it is back, and it says that its own hub shut down and quits.
// Each step is announced on standard output for that test.
TEST(NodeConsole, FollowsTheHubsAndQuitsWhenItsOwnGoes)
{
    if (!RestoreUtilTest::isNodeConsole())
        GTEST_SKIP() << "runs only as the second node's console";
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    BoxRecorder boxes;
    QStringList const steps{QStringLiteral("usable"), QStringLiteral("waiting"), QStringLiteral("usable again")};
    int step = 0;
    QString waitingText;
    QDeadlineTimer const deadline(240000);
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "the window did not follow the hubs in time, at step " << step;
            QCoreApplication::quit();
            return;
        }
        MainDialog* const window = shownWindow();
        if (!window || step >= steps.size())
            return;
        bool const enabled = window->restoreWidget()->isEnabled();
        if (step == 1) {
            if (enabled)
                return;
            waitingText = window->statusBar()->currentMessage();
        } else if (!enabled) {
            return;
        }
        std::printf("node console: %s\n", qPrintable(steps.at(step)));
        std::fflush(stdout);
        ++step;
    });
    poll.start();

    int result = -1;
    ASSERT_TRUE(runKeldram(result, QString(), false));
    EXPECT_EQ(step, steps.size());
    EXPECT_EQ(waitingText, QStringLiteral("The master is not reachable. Waiting for it to make contact..."));
    EXPECT_EQ(boxes.mtTexts, QStringList{QStringLiteral("Hub Shutdown Started: The hub has sent notification that "
                                                        "it has started shutdown Exiting...")});
    // A console whose hub went ends in failure.
    EXPECT_EQ(result, KeldramGUI::eExitFailed);
}

// The Browse tab of the node's window, as a user restores a folder of a
// snapshot: the search for snapshots lists one, under its policy and machine
// rows; the folders given are expanded from the snapshot's root down (each
// sends its browse), and the last is checked and restored into the folder
// given, without trimming. The restored copy is checked by the test that
// started it.
TEST(NodeConsole, BrowsesTheSnapshotAndRestoresACheckedFolder)
{
    if (!RestoreUtilTest::isNodeConsole())
        GTEST_SKIP() << "runs only as a node's console";
    QString const destination = qEnvironmentVariable(RestoreUtilTest::DESTINATION_VARIABLE);
    QStringList const folders = qEnvironmentVariable(RestoreUtilTest::BROWSE_VARIABLE).split(u'/', Qt::SkipEmptyParts);
    ASSERT_FALSE(destination.isEmpty());
    ASSERT_FALSE(folders.isEmpty());
    QString const wanted = qEnvironmentVariable(RestoreUtilTest::SNAPSHOT_VARIABLE);
    ASSERT_TRUE(Quarn::FixedPath::initialize());

    enum class BrowseStepE { eUsable, eListed, eBrowsing, eRestoring, eDone };
    BrowseStepE step = BrowseStepE::eUsable;
    int snapshots = -1;
    bool grouped = false;
    int depth = 0;
    RecoveryObject* current = nullptr;
    QStringList lastChildren;
    QString missing;
    bool optionsShown = false;
    QString statusBefore;
    QString endStatus;
    QStringList boxes;
    QDeadlineTimer const deadline(240000);
    ModalAnswerer answerer([&](QWidget* modal) {
        if (auto* const box = qobject_cast<QMessageBox*>(modal)) {
            boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
            box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
            return true;
        }
        auto* const dialog = qobject_cast<RestoreSettingsDialog*>(modal);
        if (!dialog)
            return false;
        optionsShown = true;
        dialog->customLocationRadio()->setChecked(true);
        dialog->destinationEdit()->setText(destination);
        QTimer::singleShot(0, dialog->performButton(), &QPushButton::click);
        return true;
    });
    auto childNamed = [](RecoveryObject* parent, QString const& name) -> RecoveryObject* {
        for (int i = 0; i < parent->childCount(); ++i)
            if (parent->child(i)->nameComponent() == name)
                return parent->child(i);
        return nullptr;
    };
    auto finish = [&] {
        step = BrowseStepE::eDone;
        if (MainDialog* const window = shownWindow())
            window->close();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    };
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        MainDialog* const window = shownWindow();
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "the Browse tab did not get through its steps in time, at "
                          << (current ? current->fullPath().toStdString() + " in state " +
                                            std::to_string(current->effectiveStatus())
                                      : std::string("no snapshot"));
            finish();
            return;
        }
        if (!window || step == BrowseStepE::eDone)
            return;
        BrowseTab* const tab = window->restoreWidget()->browseTab();
        switch (step) {
        case BrowseStepE::eUsable:
            if (!window->restoreWidget()->isEnabled())
                break;
            window->restoreWidget()->tabWidget()->setCurrentWidget(tab);
            step = BrowseStepE::eListed;
            // "Confirm search" opens in an event loop of its own.
            QTimer::singleShot(0, tab->searchButton(), &QPushButton::click);
            break;
        case BrowseStepE::eListed: {
            if (QApplication::activeModalWidget() || tab->isSearching() || tab->isCancelling() ||
                tab->statusText() != QStringLiteral("Search complete!"))
                break;
            RecoveryObject& root = tab->dataModel()->root();
            snapshots = root.childCount();
            current = nullptr;
            for (int i = 0; i < root.childCount(); ++i)
                if (wanted.isEmpty() ? root.childCount() == 1 : root.child(i)->rootRecordId() == wanted)
                    current = root.child(i);
            if (!current) {
                finish();
                break;
            }
            // Grouped: policy, machine, snapshot.
            RecoveryObject& groups = tab->groupedDataModel()->root();
            for (int policy = 0; policy < groups.childCount(); ++policy)
                for (int machine = 0; machine < groups.child(policy)->childCount(); ++machine)
                    for (int i = 0; i < groups.child(policy)->child(machine)->childCount(); ++i)
                        grouped = grouped || groups.child(policy)->child(machine)->child(i)->redirectTarget() == current;
            tab->browse(current);
            step = BrowseStepE::eBrowsing;
            break;
        }
        case BrowseStepE::eBrowsing: {
            if (current->effectiveStatus() != eBrowseComplete)
                break;
            if (depth == folders.size()) {
                for (int i = 0; i < current->childCount(); ++i)
                    lastChildren << current->child(i)->nameComponent();
                RecoveryObjectModel* const model = current->model();
                model->setData(model->indexOf(current), Qt::Checked, Qt::CheckStateRole);
                statusBefore = tab->statusText();
                step = BrowseStepE::eRestoring;
                // Restore Options opens in an event loop of its own.
                QTimer::singleShot(0, tab->restoreButton(), &QPushButton::click);
                break;
            }
            RecoveryObject* const next = childNamed(current, folders.at(depth) + QLatin1Char('/'));
            if (!next) {
                missing = folders.at(depth);
                finish();
                break;
            }
            ++depth;
            current = next;
            tab->browse(current);
            break;
        }
        case BrowseStepE::eRestoring:
            // Until Restore Options has closed and the restore has ended.
            if (!optionsShown || QApplication::activeModalWidget() || tab->isRestoring() ||
                tab->statusText() == statusBefore)
                break;
            endStatus = tab->statusText();
            finish();
            break;
        case BrowseStepE::eDone:
            break;
        }
    });
    poll.start();

    int result = -1;
    ASSERT_TRUE(runKeldram(result, QString(), false));
    EXPECT_EQ(result, KeldramGUI::eExitClosed);
    EXPECT_TRUE(wanted.isEmpty() ? snapshots == 1 : snapshots >= 1) << snapshots;
    EXPECT_NE(current, nullptr) << "no snapshot " << wanted.toStdString() << " among " << snapshots;
    EXPECT_TRUE(grouped);
    EXPECT_TRUE(missing.isEmpty()) << "no folder " << missing.toStdString();
    EXPECT_EQ(depth, folders.size());
    std::printf("node console: browsed %s: %s\n", qPrintable(folders.join(u'/')), qPrintable(lastChildren.join(u' ')));
    EXPECT_TRUE(optionsShown);
    EXPECT_EQ(endStatus, QStringLiteral("Restore finished"));
    EXPECT_TRUE(boxes.size() <= 1) << boxes.join(QLatin1Char('|')).toStdString();
}

} // namespace
