#ifndef REPLICATION_DISTRIBUTOR_SCHEDULERENGINE_H
#define REPLICATION_DISTRIBUTOR_SCHEDULERENGINE_H

#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"

#include <QString>

// The body of a remote dispatcher's bandwidth schedule thread. This engine
// knows no schedule: once linked to its dispatcher it reports the bandwidth as
// unlimited ("SchedulerChangeBandwidth" -1), keeps the schedule file a new rule
// set names ("ChangeScheduleFile"), and ends on "SchedulerShutDown". Copied
// onto its thread; everything after the copy runs there.
class SchedulerEngine {
public:
    SchedulerEngine(QString const& scheduleFile, QString const& name);

    void operator()();

    QString const& scheduleFile() const { return msScheduleFile; }

private:
    void run();
    Quarn::MsgResult handleChangeScheduleFile(Quarn::Msg const& msg);

    Quarn::ThreadComms moComms;
    QString msScheduleFile;
};

#endif
