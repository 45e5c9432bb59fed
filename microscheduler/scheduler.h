#ifndef MICROSCHEDULER_SCHEDULER_H
#define MICROSCHEDULER_SCHEDULER_H

#include "microscheduler/schedulerbase.h"

// The editor window of the microscheduler program: the base editor laid out
// on one grid, without the default-throttle box (so its files keep no default
// limit).
class Scheduler : public SchedulerBase {
    Q_OBJECT
public:
    explicit Scheduler(QWidget* parent = nullptr) : SchedulerBase(parent) {}
    void setInitialLayout() override;
};

#endif
