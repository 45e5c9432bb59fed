#ifndef SCHEDULER_SCHEDULELIST_H
#define SCHEDULER_SCHEDULELIST_H

#include "baselibrary/childmanager.h"
#include "baselibrary/config.h"
#include "baselibrary/masterreachable.h"
#include "scheduler/schedule.h"

#include <QString>

#include <memory>
#include <vector>

// The job scheduler's worker: the schedules of the node's active rule set,
// kept sorted by their next occurrence, and the one timer "SchedulerTimer" that
// wakes it when the first is due (never later than muiMaxWaitSeconds, so that a
// changed clock is noticed). Backups are sent to the distributor as
// "SchedulerEventPost", local snapshots run the installed snapshot-policy
// program. Everything runs on the process's main thread inside its waits; no
// lock. Handlers take their messages only from the senders entitled to them:
// rule-set notices from the local node manager, timer expiries from this
// process's timer (with the cookie of the last arming), manual triggers and
// their list from contexts of this node or of its master.
class ScheduleList : public Quarn::ChildManager {
public:
    ScheduleList();
    ~ScheduleList() override;

    static constexpr unsigned int DEFAULT_MAX_WAIT_SECONDS = 900;

    void run();

    // "MaxWaitSeconds" in whole days, rounded up.
    static unsigned int maxWaitDays(unsigned int maxWaitSeconds) { return (maxWaitSeconds - 1) / 86400 + 1; }
    // The schedules of a rule set (the list is emptied first).
    void reload(unsigned int ruleSetId);
    std::vector<Schedule> const& schedules() const { return mtSchedules; }

    // Whether a message from `source` comes from the node manager of this
    // machine (`self`), or from a context of this machine or of its master
    // (`master`, empty while unknown).
    static bool isLocalNodeManager(Quarn::MsgAddress const& source, Quarn::MachineName const& self);
    static bool isThisNodeOrMaster(Quarn::MsgAddress const& source, Quarn::MachineName const& self,
                                   Quarn::MachineName const& master);

private:
    void parsePolicy(Quarn::XmlList const& policy);
    void processScheduleList();
    void markFirstOccurred(QDateTime const& when);
    void triggerSchedule(Schedule const& schedule);
    void sortSchedules();
    void armTimer(unsigned int milliseconds);

    bool fromLocalNodeManager(Quarn::Msg const& msg) const;
    bool fromThisNodeOrMaster(Quarn::Msg const& msg) const;

    Quarn::MsgResult handleNotifyRulesId(Quarn::Msg const& msg);
    Quarn::MsgResult handleSchedulerTimer(Quarn::Msg const& msg);
    Quarn::MsgResult handleManualTrigger(Quarn::Msg const& msg);
    Quarn::MsgResult handleListManualTriggers(Quarn::Msg const& msg);

    unsigned int muiRuleSetId = 0;
    std::vector<Schedule> mtSchedules;
    Quarn::ConfigLocal moConfig;
    unsigned int muiMaxWaitSeconds = DEFAULT_MAX_WAIT_SECONDS;
    unsigned int muiMaxWaitDays = 1;
    // The cookie of the armed timer: an expiry with another is not ours.
    QString msTimerCookie;
    std::unique_ptr<Quarn::MasterReachable> mpoMaster;
};

#endif
