#ifndef MICROSCHEDULER_SCHEDULERENGINE_H
#define MICROSCHEDULER_SCHEDULERENGINE_H

#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

#include <atomic>
#include <list>
#include <memory>

// Turns a bandwidth schedule file into "SchedulerChangeBandwidth" messages to
// the thread that created it, at the schedule's times. A function object run
// on a thread of its own: the creator builds it, the thread runs its own copy,
// and from then on only that thread touches the lists and flags (its handlers
// run inside its own waits), so nothing is locked. It holds the windows of
// today and tomorrow as timers in due order and loads each later day at that
// day's midnight. "SchedulerShutDown" and "ChangeScheduleFile" are obeyed only
// when they come from the creating thread.
class SchedulerEngine {
public:
    SchedulerEngine(QString const& scheduleFile, QString const& name);
    SchedulerEngine(SchedulerEngine const& other) = default;

    void operator()();

    QString const& scheduleFile() const { return msScheduleFile; }

    // The engine's clock is the local wall clock moved by this many seconds;
    // tests move it to put the schedule's edges a few seconds ahead.
    static void setClockOffset(qint64 seconds) { sClockOffset = seconds; }
    static QDateTime now();

    // One window of the file.
    struct Schedule {
        QTime moStartTime;
        quint64 miDurationSeconds = 0;
        int miBandwidth = -1;
        int miUnitIndex = 0;
        QStringList mtDays;
    };
    // One pending change.
    struct Timer {
        QDateTime moWhen;
        int miBandwidth = -1;
        int miUnitIndex = 0;
    };

private:
    void runInContext();
    bool loadScheduleFile(QString const& path);
    bool loadSchedule(class Quarn::XmlList const& file);
    bool startTimers();
    bool loadTimers(QDate const& date, bool loadPastEvent);
    void startTimeCount();
    void sendBandwidth(int bandwidth, int unitIndex);
    void post(QString const& name);
    bool fromCreator(Quarn::Msg const& msg) const;
    Quarn::MsgResult handleShutDown(Quarn::Msg const& msg);
    Quarn::MsgResult handleChangeScheduleFile(Quarn::Msg const& msg);

    Quarn::ThreadComms moComms;
    int miDefaultBandwidth = -1;
    int miDefaultUnitIndex = 0;
    std::list<std::shared_ptr<Schedule>> mtSchedules;
    std::list<std::shared_ptr<Timer>> mtTimers;
    QString msScheduleFile;
    bool mbEventStarted = false;
    // The last bandwidth sent, and whether the next send is a new file's
    // first (not sent again when it is the one in force).
    bool mbSent = false;
    int miSentBandwidth = 0;
    int miSentUnitIndex = 0;
    bool mbReloaded = false;
    bool mbShutDown = false;
    // The last date whose windows are loaded: one day ahead of today.
    QDate moLoadedThrough;

    static std::atomic<qint64> sClockOffset;
};

#endif
