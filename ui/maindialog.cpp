/*
 * Puts the restore page into two hosts: a window of its own, and a frame that serves as a page of
 * the main window. The window builds the page disabled, and initialise() then starts the page and
 * hangs a callback on the master watcher that enables or disables it. A socket notifier drives
 * message dispatch; a result other than success or timeout leads to exitWithMessage(), which marks
 * the window as ended and quits. The frame needs no watcher, since it takes this machine as the
 * master.
 */
#include "ui/maindialog.h"

#include "ui/consolebox.h"
#include "ui/guisettings.h"
#include "ui/keldramgui.h"
#include "ui/restorewidget.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QStatusBar>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

MainDialog::MainDialog(QString const& sName, bool autoStart)
    : QMainWindow(nullptr), mpoEnclosureFrame(new QFrame),
      mpoRestoreWidget(new RestoreWidget(statusBar(), sName, autoStart))
{
    // ~0u means there is no hub socket. mpoNotifier then stays null, which is why later uses test
    // it.
    unsigned const socket = Quarn::Msg::socket();
    if (socket != ~0u)
        mpoNotifier = new QSocketNotifier(static_cast<qintptr>(socket), QSocketNotifier::Read, this);
    setObjectName(QStringLiteral("MainWindow"));
    mpoEnclosureFrame->setObjectName(QStringLiteral("EnclosureFrame"));
    mpoRestoreWidget->setObjectName(QStringLiteral("DynamicWidget"));
    auto* const layout = new QGridLayout(mpoEnclosureFrame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoRestoreWidget);
    mpoRestoreWidget->setEnabled(false);
    setCentralWidget(mpoEnclosureFrame);
    statusBar()->showMessage(tr("Contacting master..."));
    QByteArray const geometry = GuiSettings::clientWindowGeometry();
    if (geometry.isEmpty())
        resize(1024, 768);
    else
        restoreGeometry(geometry);
    setWindowTitle(tr("Keldram Restore Utility"));
    if (mpoNotifier)
        connect(mpoNotifier, &QSocketNotifier::activated, this, &MainDialog::receiveMessages);
}

MainDialog::~MainDialog()
{
    // The callback captures this, so it is taken off before the members it works on are destroyed.
    moMasterWatcher.callback(Quarn::MasterReachable::Callback());
    delete mpoNotifier;
}

// The page is initialised before the callback is set, because handleMasterState() may activate one
// of its tabs.
void MainDialog::initialise()
{
    mpoRestoreWidget->initialise();
    moMasterWatcher.callback(boost::make_shared<boost::function<void()>>([this] { handleMasterState(); }));
}

// The two tests differ: a reachable master without a name enables the page but still shows the
// waiting text and activates no tab.
void MainDialog::handleMasterState()
{
    bool const reachable = static_cast<bool>(moMasterWatcher);
    mpoRestoreWidget->setEnabled(reachable);
    if (!reachable || moMasterWatcher.master().fullName().isEmpty())
        statusBar()->showMessage(tr("The master is not reachable. Waiting for it to make contact..."));
    else
        mpoRestoreWidget->activateCurrentTab();
}

void MainDialog::receiveMessages(QSocketDescriptor oSocket, QSocketNotifier::Type eType)
{
    Q_UNUSED(oSocket);
    Q_UNUSED(eType);
    if (mbEnded)
        return;
    // Zero seconds: takes what has arrived without blocking the GUI. Handlers run inside this call
    // and may end the window, hence the second look at mbEnded.
    Quarn::MsgResult const result = Quarn::Msg::wait(0);
    if (result == Quarn::eMsgResultOk || result == Quarn::eMsgResultTimeout || mbEnded)
        return;
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "MainDialog: the hub link is gone" << result);
    if (KeldramGUI::shutdownReceived())
        exitWithMessage(tr("Hub Shutdown Started"), tr("The hub has sent notification that it has started shutdown"));
    else
        exitWithMessage(tr("Socket closed"),
                        tr("The UI messaging socket has closed. This could be caused by the hub shutting down."));
}

void MainDialog::exitWithMessage(QString rsProblem, QString rsDescription)
{
    // The flag and the notifier come before the box: a closed socket stays readable, and would
    // call receiveMessages() again while the box is open.
    mbEnded = true;
    if (mpoNotifier)
        mpoNotifier->setEnabled(false);
    KeldramGUI::noteHubGone();
    if (!QFileInfo::exists(Quarn::FixedPath::home() + QStringLiteral("/bin/uninstall.tmp")))
        criticalBox(this, rsProblem, rsDescription + tr(" Exiting..."));
    QCoreApplication::quit();
}

void MainDialog::closeEvent(QCloseEvent* poEvent)
{
    GuiSettings::saveClientWindowGeometry(saveGeometry());
    QWidget::closeEvent(poEvent);
}

AdminRestore::AdminRestore(QWidget* poParent, QStatusBar* poStatusBar)
    : QFrame(poParent), mpoRestoreWidget(new RestoreWidget(poStatusBar, QString(), false))
{
    GuiSettings::setMaster(Quarn::Context::address().machine());
    mpoRestoreWidget->initialise();
    mpoRestoreWidget->activateCurrentTab();
    setObjectName(QStringLiteral("EnclosureFrame"));
    mpoRestoreWidget->setObjectName(QStringLiteral("DynamicWidget"));
    auto* const layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoRestoreWidget);
}

AdminRestore::~AdminRestore() = default;
