#ifndef QUARN_UI_MONITORLOGMSGVIEWER_H
#define QUARN_UI_MONITORLOGMSGVIEWER_H

#include "ui/logmsgviewer.h"

#include <QStringList>

// The log viewer of the monitor page: no criteria on screen; the page asks
// for the records of the machines it selects from a level on, and clears the
// errors the viewer shows that nobody cleared yet.
class MonitorLogMsgViewer : public LogMsgViewer {
    Q_OBJECT
public:
    using LogMsgViewer::LogMsgViewer;

    void initialise() override;
    void showLogsForNodes(QStringList const& machines, int level);
    void clearErrors(QString const& acknowledgement);
};

#endif
