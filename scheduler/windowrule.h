#ifndef SCHEDULER_WINDOWRULE_H
#define SCHEDULER_WINDOWRULE_H

#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QString>
#include <QTime>

#include <array>
#include <vector>

// The date rules whose starts open windows of muiDuration seconds of elapsed
// time: a window holds the moments from its start (included) to its start plus
// the duration (excluded). Starts are local wall-clock date-times; a day step
// keeps the time of day. The rules are values and read only from a schedule
// element's list; a rule that could not be read stays invalid and answers every
// question with an invalid time.
class WindowRule {
public:
    virtual ~WindowRule() = default;

    bool isValid() const { return mbValid; }
    unsigned int duration() const { return muiDuration; }

    // The first start at or after t (Calendar: strictly after t); invalid when
    // there is none within the rule's bounds.
    virtual QDateTime nextStartTime(QDateTime const& t) const = 0;
    QDateTime nextRunTime(QDateTime const& from, bool inclusive) const;
    bool contains(QDateTime const& t) const;
    QDateTime moveOutside(QDateTime const& t) const;

protected:
    // Reads "Time" and "Duration" of the element list.
    void readTimeAndDuration(Quarn::XmlList const& element);
    virtual char const* className() const = 0;
    virtual bool startsStrictlyAfter() const { return false; }
    // Days scanned by the day rules, beginning with t's own date.
    static constexpr int SCAN_DAYS = 365;
    template <typename Qualifies>
    QDateTime scanDays(QDateTime const& t, Qualifies qualifies) const;

    bool mbValid = false;
    QTime moTime = QTime(0, 0, 0);
    unsigned int muiDuration = 0;
};

// Starts on the selected weekdays (ISO numbering, Monday 1) of the selected
// weeks of the month (days 1-7 are week 1, 29-31 week 5) or of the month's last
// seven days.
class DaysOfWeek : public WindowRule {
public:
    DaysOfWeek() { mtDayFlags.fill(false), mtWeekFlags.fill(false); }
    explicit DaysOfWeek(Quarn::XmlList const& element);
    QDateTime nextStartTime(QDateTime const& t) const override;

private:
    char const* className() const override { return "DaysOfWeek"; }
    bool qualifies(QDate const& date) const;

    std::array<bool, 7> mtDayFlags;
    std::array<bool, 5> mtWeekFlags;
    bool mbLastWeek = false;
};

// Starts on the selected days of the month (a day a month lacks is not moved)
// and, when chosen, on the month's last day.
class DaysOfMonth : public WindowRule {
public:
    DaysOfMonth() { mtDayFlags.fill(false); }
    explicit DaysOfMonth(Quarn::XmlList const& element);
    QDateTime nextStartTime(QDateTime const& t) const override;

private:
    char const* className() const override { return "DaysOfMonth"; }
    bool qualifies(QDate const& date) const;

    std::array<bool, 31> mtDayFlags;
    bool mbLastDay = false;
};

// Starts on the dates of a calendar file of the element's rule set, at the
// element's time; mtStartTimes is sorted ascending once, at reading.
class Calendar : public WindowRule {
public:
    Calendar() = default;
    Calendar(Quarn::XmlList const& element, unsigned int ruleSetId);
    QDateTime nextStartTime(QDateTime const& t) const override;

    QString const& fileName() const { return msFileName; }
    std::vector<QDateTime> const& startTimes() const { return mtStartTimes; }

private:
    char const* className() const override { return "Calendar"; }
    bool startsStrictlyAfter() const override { return true; }
    void readCalendarFile();

    QString msFileName;
    std::vector<QDateTime> mtStartTimes;
};

#endif
