#ifndef QUARN_UI_RESTOREPROGRESSWIDGET_H
#define QUARN_UI_RESTOREPROGRESSWIDGET_H

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

// The panel that shows the progress of the restore job a tab started: an
// overall line and bar, the name of the item being restored and a line and
// bar for that item. The tab sets the job's cookie, size and mode; the
// widget's own rrProgress handler takes only posts that carry that cookie
// and come from the controller the tab started (set with the cookie).
// Bars never hold more than the largest signed 32-bit value: larger sizes
// are scaled. The handler lives as long as the widget. GUI thread only.
class RestoreProgressWidget : public QWidget {
    Q_OBJECT

public:
    RestoreProgressWidget();
    ~RestoreProgressWidget() override;

    void addHandlers();
    Quarn::MsgResult handleProgressUpdate(Quarn::Msg const& msg);

    QString cookie() const { return msCookie; }
    // The controller whose progress is shown; an invalid address takes none.
    void setController(Quarn::MsgAddress const& address) { moController = address; }
    Quarn::MsgAddress const& controller() const { return moController; }
    bool isSnapshotMode() const { return mbSnapshotMode; }
    // The bytes the controller last said were restored.
    unsigned long long restoredBytes() const { return mulDone; }
    QLabel* totalLabel() const { return mpoTotalLabel; }
    QProgressBar* totalBar() const { return mpoTotalBar; }
    QLabel* currentNameLabel() const { return mpoCurNameLabel; }
    QLabel* currentLabel() const { return mpoCurLabel; }
    QProgressBar* currentBar() const { return mpoCurBar; }

public Q_SLOTS:
    void reset();
    void setCookie(QString sCookie);
    void setTotalSize(qulonglong ulSize);
    void setSnapshotMode(bool bSnapshotMode);

private:
    QString msCookie;
    Quarn::MsgAddress moController;
    unsigned long long muiTotalSize = 0;
    unsigned long long muiCurSize = 0;
    unsigned long long mulDone = 0;
    Quarn::ConvertableDataSize moTotalSize;
    Quarn::ConvertableDataSize moTotalDone;
    Quarn::ConvertableDataSize moCurSize;
    Quarn::ConvertableDataSize moCurDone;
    bool mbSnapshotMode = false;
    Quarn::ManageMsgHandlers moHandlers;
    QLabel* mpoTotalLabel;
    QProgressBar* mpoTotalBar;
    QLabel* mpoCurNameLabel;
    QLabel* mpoCurLabel;
    QProgressBar* mpoCurBar;
};

#endif
