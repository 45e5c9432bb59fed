#ifndef QUARN_UI_MAINDIALOG_H
#define QUARN_UI_MAINDIALOG_H

#include "baselibrary/masterreachable.h"

#include <QFrame>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QString>

class QCloseEvent;
class QStatusBar;
class RestoreWidget;

// The console's own window on a node that is not the master: the restore
// page alone. It stays disabled until the master can be reached (and again
// whenever it cannot), dispatches the console's messages on the GUI thread
// when the hub socket has data, and ends the console when the hub goes.
// Once ended it handles no further messages. GUI thread only.
class MainDialog : public QMainWindow {
    Q_OBJECT

public:
    MainDialog(QString const& sName, bool autoStart);
    ~MainDialog() override;

    void initialise();
    void handleMasterState();

    RestoreWidget* restoreWidget() const { return mpoRestoreWidget; }
    Quarn::MasterReachable const& masterWatcher() const { return moMasterWatcher; }

private Q_SLOTS:
    void receiveMessages(QSocketDescriptor oSocket, QSocketNotifier::Type eType);
    void exitWithMessage(QString rsProblem, QString rsDescription);

protected:
    void closeEvent(QCloseEvent* poEvent) override;

private:
    QFrame* mpoEnclosureFrame;
    RestoreWidget* mpoRestoreWidget;
    Quarn::MasterReachable moMasterWatcher;
    QSocketNotifier* mpoNotifier = nullptr;
    bool mbEnded = false;
};

// Page 6 ("Restore") of the master's main window: the restore page in a
// frame, writing its status texts to the main window's status bar.
class AdminRestore : public QFrame {
    Q_OBJECT

public:
    AdminRestore(QWidget* poParent, QStatusBar* poStatusBar);
    ~AdminRestore() override;

    RestoreWidget* restoreWidget() const { return mpoRestoreWidget; }

private:
    RestoreWidget* mpoRestoreWidget;
};

#endif
