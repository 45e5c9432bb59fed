/*
 * Works out when scheduled windows open, from schedule elements that name week days, days of the
 * month or dates in a calendar file. Each rule supplies only nextStartTime; WindowRule builds the
 * next run time, the test for being inside a window and the move out of one on top of it, mostly
 * by looking from one duration before the moment asked about. The constructors read the time,
 * duration and chosen days, and set mbValid only when there is something usable. An invalid rule
 * or time yields an invalid QDateTime, which callers must check for.
 */
#include "scheduler/windowrule.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <algorithm>

#define RULE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

QString text(QDateTime const& when) { return when.isValid() ? when.toString(Qt::ISODate) : QStringLiteral("(invalid)"); }

// A name that is absent and one stored as false both count as not set.
bool flag(Quarn::XmlList const& list, QString const& name)
{
    bool value = false;
    return list.get(value, name) && value;
}

// "moveOutside" gives up after this many moves.
constexpr int MOVE_LIMIT = 364;

} // namespace

// Without a "Time" the window is the whole day from midnight, and a "Duration" in the element is
// not looked at. With a "Time" the window lasts one second unless "Duration" says otherwise, and
// text that fits neither format means midnight.
void WindowRule::readTimeAndDuration(Quarn::XmlList const& element)
{
    QString time;
    if (element.get(time, QStringLiteral("Time"))) {
        moTime = QTime::fromString(time, QStringLiteral("hh:mm"));
        if (!moTime.isValid())
            moTime = QTime::fromString(time, QStringLiteral("hh:mm:ss"));
        if (!moTime.isValid())
            moTime = QTime(0, 0, 0);
        muiDuration = 1;
        element.get(muiDuration, QStringLiteral("Duration"));
    } else {
        moTime = QTime(0, 0, 0);
        muiDuration = 86400;
    }
}

// Walks day by day from t to the first qualifying day. A start equal to t counts: with a start
// time of 10:00, t at 10:00 gives today, while 10:00:00.001 gives the next qualifying day.
template <typename Qualifies>
QDateTime WindowRule::scanDays(QDateTime const& t, Qualifies qualifies) const
{
    if (!mbValid || !t.isValid()) {
        RULE_TRACE(TraceVerbose, << "Cannot get next start time for invalid" << className() << "or time");
        return QDateTime();
    }
    QDate date = t.date();
    QTime scanTime = t.time();
    // Only the first day is held against t's time of day; later days scan from midnight, so their
    // start can't be missed.
    for (int day = 0; day < SCAN_DAYS; ++day, date = date.addDays(1), scanTime = QTime(0, 0, 0)) {
        if (qualifies(date) && scanTime <= moTime)
            return QDateTime(date, moTime);
    }
    RULE_TRACE(TraceVerbose, << "No next start time available from" << text(t));
    return QDateTime();
}

// Inclusive also accepts a moment inside an open window and returns it unchanged; otherwise only a
// start later than `from` will do.
QDateTime WindowRule::nextRunTime(QDateTime const& from, bool inclusive) const
{
    if (!mbValid) {
        RULE_TRACE(TraceVerbose, << "Cannot get next run time for invalid" << className());
        return QDateTime();
    }
    if (!from.isValid()) {
        RULE_TRACE(TraceVerbose, << "Cannot get next run time for invalid time");
        return QDateTime();
    }
    QDateTime result;
    if (inclusive) {
        // Looking back one duration finds a window that is still open. For a start at 10:00
        // lasting 600 seconds, 10:05 looks from 09:55, finds 10:00 and returns 10:05. At 10:10 the
        // same start is found but its window has just ended, so the next start is taken.
        QDateTime const start = nextStartTime(from.addSecs(-static_cast<qint64>(muiDuration)));
        if (start.isValid() && start < from)
            result = start.addSecs(muiDuration) > from ? from : nextStartTime(from);
        else
            result = start;
    } else {
        result = nextStartTime(from);
        // Where nextStartTime may return `from` itself, asking again a millisecond later steps
        // past that start.
        if (!startsStrictlyAfter() && result.isValid() && result == from)
            result = nextStartTime(from.addMSecs(1));
    }
    if (result.isValid())
        RULE_TRACE(TraceDebug, << "Next run time" << text(result));
    else
        RULE_TRACE(TraceVerbose, << "No next time available from" << text(from));
    return result;
}

// The end of a window is outside it: 10:00 for 600 seconds holds 10:09:59 but not 10:10.
bool WindowRule::contains(QDateTime const& t) const
{
    bool inside = false;
    if (startsStrictlyAfter()) {
        // The first start after t - d is the only one whose window can hold t.
        if (mbValid && t.isValid() && muiDuration > 0) {
            QDateTime const start = nextStartTime(t.addSecs(-static_cast<qint64>(muiDuration)));
            inside = start.isValid() && start <= t && t < start.addSecs(muiDuration);
        }
    } else {
        inside = t.isValid() && nextRunTime(t, true) == t;
    }
    RULE_TRACE(TraceDebug, << "Element" << (inside ? "contains" : "doesn't contain") << text(t));
    return inside;
}

// Returns t itself when no window holds it, otherwise a time just after the window, or after a run
// of adjoining ones. The result is invalid if MOVE_LIMIT moves don't get out, as with whole-day
// windows on every day.
QDateTime WindowRule::moveOutside(QDateTime const& t) const
{
    RULE_TRACE(TraceDebug, << "moveOutside(" << text(t));
    if (!mbValid || !t.isValid())
        return QDateTime();
    if (muiDuration == 0)
        return t.addSecs(1);
    QDateTime current = t;
    for (int move = 0; move < MOVE_LIMIT; ++move) {
        QDateTime const start = nextStartTime(current.addSecs(-static_cast<qint64>(muiDuration)));
        if (!start.isValid() || start > current) {
            RULE_TRACE(TraceDebug, << "Moved" << text(t) << "outside to" << text(current));
            return current;
        }
        // The extra second matters: from exactly start + duration, the next look back would begin
        // at this same start and could find it again. From 10:05 in a 600-second window opened at
        // 10:00 the move goes to 10:10:01, and the next look begins at 10:00:01.
        current = start.addSecs(static_cast<qint64>(muiDuration) + 1);
    }
    RULE_TRACE(TraceDebug, << "Moved" << text(t) << "outside to" << text(QDateTime()));
    return QDateTime();
}

// Valid only if at least one day and at least one week are chosen. "All" sets every flag, and a
// day or week listed as false beside it does not clear its flag.
DaysOfWeek::DaysOfWeek(Quarn::XmlList const& element) : DaysOfWeek()
{
    bool dayChosen = false, weekChosen = false;
    Quarn::XmlList weekDays;
    if (element.get(weekDays, QStringLiteral("WeekDays"))) {
        static QString const dayNames[7] = {QStringLiteral("Monday"),   QStringLiteral("Tuesday"),
                                            QStringLiteral("Wednesday"), QStringLiteral("Thursday"),
                                            QStringLiteral("Friday"),   QStringLiteral("Saturday"),
                                            QStringLiteral("Sunday")};
        static QString const weekNames[5] = {QStringLiteral("First"), QStringLiteral("Second"),
                                             QStringLiteral("Third"), QStringLiteral("Fourth"),
                                             QStringLiteral("Fifth")};
        Quarn::XmlList days;
        if (weekDays.get(days, QStringLiteral("Days"))) {
            if (flag(days, QStringLiteral("All"))) {
                mtDayFlags.fill(true);
                dayChosen = true;
            }
            for (int day = 0; day < 7; ++day)
                if (flag(days, dayNames[day]))
                    mtDayFlags[day] = dayChosen = true;
        }
        Quarn::XmlList weeks;
        if (weekDays.get(weeks, QStringLiteral("WeekNumbers"))) {
            if (flag(weeks, QStringLiteral("All"))) {
                mtWeekFlags.fill(true);
                weekChosen = true;
            }
            for (int week = 0; week < 5; ++week)
                if (flag(weeks, weekNames[week]))
                    mtWeekFlags[week] = weekChosen = true;
            if (flag(weeks, QStringLiteral("Last")))
                mbLastWeek = weekChosen = true;
        }
    }
    readTimeAndDuration(element);
    mbValid = dayChosen && weekChosen;
    if (!mbValid)
        RULE_TRACE(TraceVerbose, << "Invalid Week days schedule element");
}

bool DaysOfWeek::qualifies(QDate const& date) const
{
    if (!mtDayFlags[date.dayOfWeek() - 1])
        return false;
    // Weeks count from the first of the month, not from Monday: days 1 to 7 are week 1, day 8 is
    // week 2 and day 31 is week 5. "Last" means the final seven days, so 24 to 30 in a 30-day
    // month, where day 24 also belongs to week 4.
    int const week = (date.day() + 6) / 7;
    return mtWeekFlags[week - 1] || (mbLastWeek && date.day() > date.daysInMonth() - 7);
}

QDateTime DaysOfWeek::nextStartTime(QDateTime const& t) const
{
    return scanDays(t, [this](QDate const& date) { return qualifies(date); });
}

DaysOfMonth::DaysOfMonth(Quarn::XmlList const& element) : DaysOfMonth()
{
    bool chosen = false;
    Quarn::XmlList monthly;
    if (element.get(monthly, QStringLiteral("MonthlyDays"))) {
        for (int day = 1; day <= 31; ++day)
            if (flag(monthly, QString::number(day)))
                mtDayFlags[day - 1] = chosen = true;
        if (flag(monthly, QStringLiteral("Last")))
            mbLastDay = chosen = true;
    }
    readTimeAndDuration(element);
    mbValid = chosen;
    if (!mbValid)
        RULE_TRACE(TraceVerbose, << "Invalid monthly days schedule element");
}

bool DaysOfMonth::qualifies(QDate const& date) const
{
    // A chosen 31 simply passes over shorter months, whereas "Last" follows the month's length,
    // such as 28 or 29 in February.
    return mtDayFlags[date.day() - 1] || (mbLastDay && date.day() == date.daysInMonth());
}

QDateTime DaysOfMonth::nextStartTime(QDateTime const& t) const
{
    return scanDays(t, [this](QDate const& date) { return qualifies(date); });
}

Calendar::Calendar(Quarn::XmlList const& element, unsigned int ruleSetId)
{
    if (element.isEmpty())
        return;
    // Must come before the calendar file is read, since moTime becomes part of each stored start.
    readTimeAndDuration(element);
    RULE_TRACE(TraceVerbose, << "Trigger time" << moTime.toString(QStringLiteral("hh:mm:ss")) << "duration"
                             << muiDuration << "secs");
    QString name;
    if (element.get(name, QStringLiteral("Calendar"))) {
        msFileName = Quarn::FixedPath::rules(ruleSetId) + QLatin1Char('/') + name;
        readCalendarFile();
    }
}

// The rule stays usable when single dates are malformed: they are skipped. A readable list with no
// good date is still valid and just has no starts.
void Calendar::readCalendarFile()
{
    RULE_TRACE(TraceVerbose, << "Read calendar file" << msFileName);
    Quarn::Config file;
    if (!file.load(msFileName, QString())) {
        RULE_TRACE(TraceAlways, << "Failed to read calendar file" << msFileName);
        return;
    }
    Quarn::XmlList dates;
    if (!file.get(dates, QStringLiteral("Calendar"))) {
        RULE_TRACE(TraceAlways, << "Failed to read dates from calendar file" << msFileName);
        return;
    }
    for (Quarn::XmlListIterator it = dates.first(); !it.isNull(); it.next()) {
        if (it.name() != QLatin1String("Date") || it.type() != Quarn::XmlList::eTypeString)
            continue;
        QString const value = it.getString();
        QDate const date = QDate::fromString(value, QStringLiteral("yyyyMMdd"));
        if (value.size() != 8 || !date.isValid()) {
            RULE_TRACE(TraceVerbose, << "Got invalid date" << value);
            continue;
        }
        QDateTime const start(date, moTime);
        mtStartTimes.push_back(start);
        RULE_TRACE(TraceDebug, << "Date:" << text(start) << "to" << text(start.addSecs(muiDuration)));
    }
    // The binary search in nextStartTime needs ascending order, so the file may list its dates in
    // any order.
    std::sort(mtStartTimes.begin(), mtStartTimes.end());
    mbValid = true;
}

QDateTime Calendar::nextStartTime(QDateTime const& t) const
{
    if (!mbValid || !t.isValid()) {
        RULE_TRACE(TraceVerbose, << "Cannot get next start time for invalid Calendar or time");
        return QDateTime();
    }
    // Finds the first start strictly later than t, unlike scanDays, which accepts an equal one.
    // Repeated dates are passed over together.
    auto const later = std::upper_bound(mtStartTimes.begin(), mtStartTimes.end(), t);
    return later == mtStartTimes.end() ? QDateTime() : *later;
}
