/*
 * Plays a schedule as one loop of timed message waits: the file's rows become a queue of bandwidth
 * changes, and the loop sleeps until the front one is due and then sends it. A run connects to the
 * creator, registers two message handlers, loads the file and then enters the loop. The handlers
 * run inside the waits and alter the queue, the loaded-through date and the shutdown flag beneath
 * the waiting code, so what was read before a wait may be stale after it. A handler's exit result
 * ends the wait, and the flag tells a shutdown from a reload. Loading appends to the queue, so
 * dates have to be loaded in rising order.
 */
#include "microscheduler/schedulerengine.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/trace.h"

#include <QFileInfo>
#include <QLocale>
#include <utility>

// The operands arrive as one macro argument, a chain that starts with <<, so a comma outside
// parentheses would split it.
#define SCHEDULER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

// Static, so one offset moves the clock of all engines at once; atomic because the thread that
// sets it need not be the one that reads it.
std::atomic<qint64> SchedulerEngine::sClockOffset{0};

namespace {

QString const CHANGE_BANDWIDTH = QStringLiteral("SchedulerChangeBandwidth");

// The fixed English short day name ("Mon" ... "Sun"), whatever the system's
// language, so that a file reads the same everywhere.
QString dayName(QDate const& date) { return QLocale::c().dayName(date.dayOfWeek(), QLocale::ShortFormat); }

// Whole seconds to wait until `when`, rounded up so that nothing is sent early;
// never negative.
int secondsUntil(QDateTime const& from, QDateTime const& when)
{
    qint64 const msecs = from.msecsTo(when);
    if (msecs <= 0)
        return 0;
    // Adding 999 before the division does the rounding: 1500 ms gives 2499 / 1000 = 2 s, while
    // exactly 1000 ms stays at 1 s. The cap below keeps a far-off date from overflowing the int.
    qint64 const seconds = (msecs + 999) / 1000;
    return seconds > 0x7fffffff ? 0x7fffffff : static_cast<int>(seconds);
}

} // namespace

SchedulerEngine::SchedulerEngine(QString const& scheduleFile, QString const& name)
    : moComms(name), msScheduleFile(scheduleFile)
{
}

QDateTime SchedulerEngine::now() { return QDateTime::currentDateTime().addSecs(sClockOffset.load()); }

void SchedulerEngine::operator()()
{
    // The context has to outlive the connection, the handlers and the waits, so it stays on this
    // frame until runInContext() returns.
    Quarn::Context context(Quarn::Context::eContextMonitored, 1, moComms.name());
    if (!context) {
        moComms.failed();
        return;
    }
    runInContext();
}

void SchedulerEngine::runInContext()
{
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    if (!moComms.address().isValid()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: target address not valid");
        moComms.disconnect();
        return;
    }
    Quarn::MsgHandlerPointer const changeFile(new Quarn::MsgHandlerFunction(
        [this](Quarn::Msg const& msg) { return handleChangeScheduleFile(msg); }));
    Quarn::MsgHandlerPointer const shutDown(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleShutDown(msg); }));
    // Registered before the file is loaded, because loadScheduleFile() itself waits for messages
    // when the file is missing or unusable, and a new file name or a shutdown must be able to end
    // that wait.
    Quarn::Msg::addHandler(QStringLiteral("ChangeScheduleFile"), changeFile);
    Quarn::Msg::addHandler(QStringLiteral("SchedulerShutDown"), shutDown);
    // True means that the timer loop should run, not that this file was loaded: the timers may
    // come from another file that a message named during the wait inside the call.
    if (loadScheduleFile(msScheduleFile)) {
        startTimeCount();
    } else {
        SCHEDULER_TRACE(TraceAlways, << "Scheduelr: cannot start timer");
        post(QStringLiteral("SchedulerFailedToLoadSchedule"));
    }
    // The handlers hold a pointer to this engine, so they are taken out before the run ends.
    Quarn::Msg::removeHandler(QStringLiteral("ChangeScheduleFile"), changeFile);
    Quarn::Msg::removeHandler(QStringLiteral("SchedulerShutDown"), shutDown);
    moComms.disconnect();
}

void SchedulerEngine::sendBandwidth(int bandwidth, int unitIndex)
{
    // The reload mark is cleared by whichever send comes first, sent or suppressed. If 512 with
    // unit index 1 is in force and a new file starts with the same pair, nothing goes out; a later
    // timer with 512 and 1 is sent as usual. mbSent guards the comparison, since the stored pair
    // means nothing before a first send.
    bool const first = std::exchange(mbReloaded, false);
    if (first && mbSent && bandwidth == miSentBandwidth && unitIndex == miSentUnitIndex) {
        SCHEDULER_TRACE(TraceNormal, << "Scheduler: the new file keeps bandwidth" << bandwidth);
        return;
    }
    mbSent = true;
    miSentBandwidth = bandwidth;
    miSentUnitIndex = unitIndex;
    Quarn::XmlList body;
    body.set(QStringLiteral("SchedulerBandwidth"), bandwidth, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("SchedulerBandwidthIndex"), unitIndex, Quarn::XmlList::eSetModify);
    SCHEDULER_TRACE(TraceNormal, << "Scheduler: send bandwidth" << bandwidth << "unit index" << unitIndex);
    moComms.send(CHANGE_BANDWIDTH, body);
}

// These notices have an empty body; the message name carries the whole meaning.
void SchedulerEngine::post(QString const& name) { moComms.send(name, Quarn::XmlList()); }

// Loads the file and queues its timers, or reports the problem and waits for a message. It also
// runs inside handleChangeScheduleFile(), so its waits can be nested within an outer wait.
bool SchedulerEngine::loadScheduleFile(QString const& path)
{
    if (!QFileInfo(path).isFile()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: no schedule file found" << path);
        post(QStringLiteral("SchedulerScheduleFileDoesntExist"));
        // A destination without a schedule is not limited.
        if (!mbEventStarted) {
            sendBandwidth(-1, 0);
            mbEventStarted = true;
        }
        Quarn::MsgResult const result = Quarn::Msg::wait(-1);
        // A "ChangeScheduleFile" that loaded a file ends the wait: its timers run.
        return result == Quarn::eMsgResultExit && !mbShutDown;
    }
    Quarn::Config file(path, QString());
    if (!loadSchedule(file)) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to load schedule");
        post(QStringLiteral("SchedulerNoScheduleLoaded"));
        // True is returned whatever ended this wait, since startTimeCount() checks the shutdown
        // flag before doing anything and otherwise works with the timers a reload has queued.
        Quarn::Msg::wait(-1);
        return true;
    }
    SCHEDULER_TRACE(TraceNormal, << "Scheduler: loaded scheduler. Initialising timer");
    if (!startTimers()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to initialise timer");
        return false;
    }
    SCHEDULER_TRACE(TraceNormal, << "Scheduler: initialised timer");
    return true;
}

// Appends the rows to mtSchedules in file order, which loadTimers() relies on: the windows of a
// day have to be listed by rising start time.
bool SchedulerEngine::loadSchedule(Quarn::XmlList const& file)
{
    if (!file.isValid()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: invalid schedule file");
        return false;
    }
    // The default is read ahead of the list so that a file without a list can still put its
    // default bandwidth in force before it is turned down.
    Quarn::XmlList defaults;
    if (!file.get(defaults, QStringLiteral("DefaultBandwidth"))) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get default bandwidth");
        return false;
    }
    defaults.get(miDefaultBandwidth, QStringLiteral("BandwidthValue"));
    defaults.get(miDefaultUnitIndex, QStringLiteral("BandwidthUnitIndex"));
    Quarn::XmlList rows;
    if (!file.get(rows, QStringLiteral("ScheduleList"))) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get schedule list");
        sendBandwidth(miDefaultBandwidth, miDefaultUnitIndex);
        return false;
    }
    for (Quarn::XmlListIterator item = rows.first(); !item.isNull(); item.next()) {
        SCHEDULER_TRACE(TraceNormal, << "Scheduler: START LOADING SCHEDULE");
        if (item.type() != Quarn::XmlList::eTypeList) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get schedule from list");
            return false;
        }
        Quarn::XmlList const row = item.getXmlList();
        auto schedule = std::make_shared<Schedule>();
        QString start;
        row.get(start, QStringLiteral("StartTime"));
        // A start time that does not parse in this format makes the whole file fail, not just its
        // row.
        schedule->moStartTime = QTime::fromString(start, QStringLiteral("hh:mm:ss"));
        if (!schedule->moStartTime.isValid()) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: got invalid time from file");
            return false;
        }
        unsigned int hours = 0, minutes = 0;
        if (!row.get(hours, QStringLiteral("DurationHour")) || !row.get(minutes, QStringLiteral("DurationMinute"))) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get duration");
            return false;
        }
        // Widened before multiplying, so large hour counts do not wrap at 32 bits. 1 hour 30
        // minutes gives 3600 + 1800 = 5400.
        schedule->miDurationSeconds = static_cast<quint64>(hours) * 3600 + static_cast<quint64>(minutes) * 60;
        Quarn::XmlList bandwidth;
        if (!row.get(bandwidth, QStringLiteral("Bandwidth"))) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get bandwidth");
            return false;
        }
        bandwidth.get(schedule->miBandwidth, QStringLiteral("BandwidthValue"));
        bandwidth.get(schedule->miUnitIndex, QStringLiteral("BandwidthUnitIndex"));
        Quarn::XmlList days;
        if (!row.get(days, QStringLiteral("DayList"))) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get day list");
            return false;
        }
        SCHEDULER_TRACE(TraceDebug, << "Scheduler: START PROCESSING DAY LIST");
        for (Quarn::XmlListIterator day = days.first(); !day.isNull(); day.next()) {
            if (day.type() != Quarn::XmlList::eTypeString) {
                SCHEDULER_TRACE(TraceAlways, << "Scheduler: failed to get day");
                return false;
            }
            SCHEDULER_TRACE(TraceDebug, << "Scheduler: day name:" << day.getString());
            schedule->mtDays.append(day.getString());
        }
        SCHEDULER_TRACE(TraceDebug, << "Scheduler: FINISHED PROCESSING DAY LIST");
        SCHEDULER_TRACE(TraceNormal, << "Scheduler: successfully loaded schedule");
        mtSchedules.push_back(schedule);
    }
    return true;
}

bool SchedulerEngine::startTimers()
{
    if (mtSchedules.empty()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: no schedule loaded to start timers");
        post(QStringLiteral("SchedulerNoScheduleLoaded"));
        return false;
    }
    QDate const today = now().date();
    // Today goes first to keep the queue in due order, and with false, so that windows already
    // over are dropped and a running one takes effect at once. Tomorrow is loaded with true
    // because its start times must not be compared with the present time of day.
    if (!loadTimers(today, false)) {
        post(QStringLiteral("SchedulerFailedToLoadEvent"));
        return false;
    }
    loadTimers(today.addDays(1), true);
    moLoadedThrough = today.addDays(1);
    return true;
}

// Queues two timers for each window that starts later, one for its bandwidth and one for the
// return to the default at its end. loadPastEvent skips the comparison with the present time and
// is meant for dates after today.
bool SchedulerEngine::loadTimers(QDate const& date, bool loadPastEvent)
{
    SCHEDULER_TRACE(TraceNormal, << "Scheduler: loading timer for date:" << date.toString(Qt::ISODate));
    QDateTime const current = now();
    QString const name = dayName(date);
    bool previousSet = false;
    QTime previousEnd;
    for (std::shared_ptr<Schedule> const& row : mtSchedules) {
        if (row->mtDays.isEmpty()) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: no scheduled days in this schedule");
            return false;
        }
        // Day names must match the short English form exactly: "Mon" matches, "mon" or "Monday"
        // does not. Rows for other days are skipped before the overlap check, so windows are
        // compared only within one date.
        if (!row->mtDays.contains(name, Qt::CaseSensitive)) {
            SCHEDULER_TRACE(TraceDebug, << "Scheduler: this schedule has no matching day" << name);
            continue;
        }
        // Equal times pass, as one window may begin just when the one before it ends. A start
        // earlier than that end stops the loading; timers queued up to then stay in the list.
        if (previousSet && previousEnd > row->moStartTime) {
            SCHEDULER_TRACE(TraceAlways, << "Scheduler: interleaved events. Error");
            return false;
        }
        // A window starting exactly now counts as upcoming: its timer is due at once and goes out
        // through the loop.
        if (loadPastEvent || row->moStartTime >= current.time()) {
            // The first window still lies ahead, so the default has to hold until then. The flag
            // limits this to one send for each loaded file.
            if (!mbEventStarted) {
                SCHEDULER_TRACE(TraceNormal,
                                << "Scheduler: no event has started yet. Send first start signal with default bandwidth");
                sendBandwidth(miDefaultBandwidth, miDefaultUnitIndex);
                mbEventStarted = true;
            }
            QDateTime const start(date, row->moStartTime);
            // The last timer is then the earlier window's return to the default, due at the same
            // moment as the new start. With 08:00 for 2 hours and 10:00 for 2 hours, the 10:00
            // default is removed, leaving changes at 08:00, 10:00 and 12:00.
            if (previousSet && previousEnd == row->moStartTime && !mtTimers.empty()) {
                SCHEDULER_TRACE(TraceNormal, << "Scheduler: back to back event. No need for end of duration signal");
                mtTimers.pop_back();
            }
            mtTimers.push_back(std::make_shared<Timer>(Timer{start, row->miBandwidth, row->miUnitIndex}));
            QDateTime const end = start.addSecs(static_cast<qint64>(row->miDurationSeconds));
            mtTimers.push_back(std::make_shared<Timer>(Timer{end, miDefaultBandwidth, miDefaultUnitIndex}));
            previousSet = true;
            previousEnd = end.time();
        } else {
            QDateTime const end =
                QDateTime(current.date(), row->moStartTime).addSecs(static_cast<qint64>(row->miDurationSeconds));
            // At 10:00, a window from 08:00 lasting 4 hours ends at 12:00: its bandwidth is sent
            // now and only the 12:00 return is queued. One lasting exactly 2 hours counts as
            // finished and adds nothing.
            if (end > current) {
                SCHEDULER_TRACE(TraceNormal, << "Scheduler: event has not finished.Send start signal straight away");
                sendBandwidth(row->miBandwidth, row->miUnitIndex);
                mbEventStarted = true;
                mtTimers.push_back(std::make_shared<Timer>(Timer{end, miDefaultBandwidth, miDefaultUnitIndex}));
                // A window that follows this one back to back takes over at
                // its end without a default in between, as for later windows.
                previousSet = true;
                previousEnd = end.time();
            }
        }
    }
    return true;
}

// Each pass reads the clock afresh, loads days that have become due, then handles at most one
// timer or sleeps until midnight. Starting over after every wait is what lets it pick up a queue
// that a reload replaced.
void SchedulerEngine::startTimeCount()
{
    while (!mbShutDown) {
        SCHEDULER_TRACE(TraceDebug, << "Scheduler: in while loop startTimeCount()");
        QDateTime const current = now();
        QDate const today = current.date();
        // Each day's windows are loaded when the day before it begins, also
        // when a timer was pending across that midnight.
        while (moLoadedThrough.isValid() && moLoadedThrough < today.addDays(1)) {
            moLoadedThrough = moLoadedThrough.addDays(1);
            SCHEDULER_TRACE(TraceNormal, << "Scheduler: date has changed");
            loadTimers(moLoadedThrough, true);
        }
        QDateTime const midnight(today.addDays(1), QTime(0, 0, 0));
        if (mtTimers.empty()) {
            SCHEDULER_TRACE(TraceNormal, << "Scheduler: nothing to do for today");
            // A messaging failure is treated as a shutdown; otherwise the loop could spin on a
            // wait that fails at once.
            if (Quarn::Msg::wait(secondsUntil(current, midnight)) == Quarn::eMsgResultIpcError)
                mbShutDown = true;
            if (!moLoadedThrough.isValid())
                moLoadedThrough = today.addDays(1);
            continue;
        }
        // The shared pointer keeps the timer alive through the wait below, even if a reload clears
        // the list meanwhile.
        std::shared_ptr<Timer> const timer = mtTimers.front();
        mtTimers.pop_front();
        // A timer due exactly at midnight is not later than it and is waited for directly.
        if (timer->moWhen > midnight) {
            // Sleep to midnight first, so that the next day's windows load then.
            mtTimers.push_front(timer);
            // The timer is back in the queue before this wait, so a reload during it clears the
            // timer along with the rest; putting it back afterwards would mix an old change into
            // the new file's queue.
            Quarn::MsgResult const result = Quarn::Msg::wait(secondsUntil(current, midnight));
            if (result == Quarn::eMsgResultIpcError)
                mbShutDown = true;
            continue;
        }
        if (timer->moWhen < current)
            SCHEDULER_TRACE(TraceNormal, << "Scheduler: previous schedule overlapped next schedule. Not sending finish "
                                            "signal but start doing next schedule straight away");
        // An overdue timer gives 0 seconds, so several missed changes go out one after another in
        // queue order and the latest ends up in force.
        int const seconds = secondsUntil(current, timer->moWhen);
        SCHEDULER_TRACE(TraceNormal, << "Scheduler: event date time:" << timer->moWhen.toString(Qt::ISODate));
        SCHEDULER_TRACE(TraceNormal, << "Scheduler: number of secs to wait:" << seconds);
        // Any other result drops the timer unsent. A successful reload ends the wait with the exit
        // result, so the old file's change is not sent over the new file's.
        if (Quarn::Msg::wait(seconds) == Quarn::eMsgResultOk) {
            SCHEDULER_TRACE(TraceNormal, << "Scheduler: time after msgwait:" << now().toString(Qt::ISODate));
            sendBandwidth(timer->miBandwidth, timer->miUnitIndex);
        }
    }
    SCHEDULER_TRACE(TraceNormal, << "Scheduler: finished all timers");
}

// The address that the engine sends to is also the only one it takes orders from. Both handlers
// ask this first, before they read the message or change any state.
bool SchedulerEngine::fromCreator(Quarn::Msg const& msg) const
{
    if (msg.source() == moComms.address())
        return true;
    SCHEDULER_TRACE(TraceAlways, << "Scheduler: ignored" << msg.name() << "from a sender other than its creator");
    return false;
}

Quarn::MsgResult SchedulerEngine::handleShutDown(Quarn::Msg const& msg)
{
    if (!fromCreator(msg))
        return Quarn::eMsgResultHandled;
    SCHEDULER_TRACE(TraceNormal, << "Scheduler: got shut down message");
    // Both are needed: the exit result ends the wait in progress, and the flag stops the loop from
    // starting another.
    mbShutDown = true;
    return Quarn::eMsgResultExit;
}

Quarn::MsgResult SchedulerEngine::handleChangeScheduleFile(Quarn::Msg const& msg)
{
    if (!fromCreator(msg))
        return Quarn::eMsgResultHandled;
    if (!msg.isValid()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: got invalid change schedule message");
        return Quarn::eMsgResultHandled;
    }
    QString const name = msg.get(QStringLiteral("ScheduleFileName"), QString());
    if (name.isEmpty()) {
        SCHEDULER_TRACE(TraceAlways, << "Scheduler: got empty file name");
        return Quarn::eMsgResultHandled;
    }
    msScheduleFile = name;
    // Loading only appends, so the old rows and timers must go first or both files would play
    // together. The null date holds back the daily loading until startTimers() sets it for the new
    // file.
    mtSchedules.clear();
    mtTimers.clear();
    moLoadedThrough = QDate();
    // The new file's bandwidth is told as a first file's is (a file that is
    // gone lifts the old limit, one whose windows are all later starts from
    // its default), unless it is the one in force.
    mbEventStarted = false;
    mbReloaded = true;
    // Exit makes the interrupted wait return, so that the loop turns to the new timers instead of
    // sleeping on for the old one.
    if (loadScheduleFile(name) && !mbShutDown) {
        SCHEDULER_TRACE(TraceNormal, << "Scheduler: reloaded schedule");
        return Quarn::eMsgResultExit;
    }
    SCHEDULER_TRACE(TraceAlways, << "Scheduler: cannot reload schedule");
    post(QStringLiteral("SchedulerFailedToLoadSchedule"));
    // A shutdown during the reload ends the wait this handler interrupted too.
    return mbShutDown ? Quarn::eMsgResultExit : Quarn::eMsgResultHandled;
}
