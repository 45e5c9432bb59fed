#ifndef QUARN_UI_LOGTAB_H
#define QUARN_UI_LOGTAB_H

#include <QString>
#include <QWidget>

class RestoreLogMsgViewer;

// The restore utility's "Logs" tab on a node that is not the master: the
// restore log viewer, which shows the entries of restores instigated from
// this machine. GUI thread only.
class LogTab : public QWidget {
    Q_OBJECT

public:
    LogTab();
    ~LogTab() override;

    virtual void activate();
    void initialise();

    RestoreLogMsgViewer* viewer() const { return mpoViewer; }

Q_SIGNALS:
    void statusChanged(QString sStatusText);

private:
    RestoreLogMsgViewer* mpoViewer;
};

#endif
