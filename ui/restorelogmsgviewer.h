#ifndef QUARN_UI_RESTORELOGMSGVIEWER_H
#define QUARN_UI_RESTORELOGMSGVIEWER_H

#include "ui/logmsgviewer.h"

// The log viewer of the restore utility's Logs tab: the records of restores
// instigated from this machine, read from the master's log keeper (also on
// a node that is not the master, where it works without node lists).
class RestoreLogMsgViewer : public LogMsgViewer {
    Q_OBJECT
public:
    // The restore instigator field's name.
    static QString instigatorField();

    using LogMsgViewer::LogMsgViewer;

    void initialise() override;

Q_SIGNALS:
    void statusChanged(QString sStatus);
};

#endif
