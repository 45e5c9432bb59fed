#ifndef QUARN_UI_HORIZONTALSCHEDULER_H
#define QUARN_UI_HORIZONTALSCHEDULER_H

#include "microscheduler/schedulerbase.h"

// The bandwidth schedule of a data-mover node as a page of the node's
// details: the bandwidth schedule editor laid out in one wide row, without
// its file-name field and its Ok and Cancel buttons, reporting every change
// of the schedule by scheduleChanged(). The document and its file handling
// are the editor's; this class only places the controls and signals.
//
// Use: construct, call setInitialLayout() once, then loadSchedule(path) to
// show a node's file and saveSchedule(path) to write it back.
class HorizontalScheduler : public SchedulerBase {
    Q_OBJECT
public:
    HorizontalScheduler(QString const& fileName, QWidget* parent);

    void setInitialLayout() override;

    // The file of a node's bandwidth schedule in the saves folder.
    static QString scheduleFilePath(QString const& nodeId);
    // Names the file and reads it into the controls; false when the file is
    // missing or not a complete bandwidth schedule.
    bool loadSchedule(QString const& path);
    // Names the file and writes the controls' schedule to it.
    bool saveSchedule(QString const& path);

Q_SIGNALS:
    void scheduleChanged();

public Q_SLOTS:
    void changed();
};

#endif
