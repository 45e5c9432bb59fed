#ifndef SCHEDULER_SCHEDULE_H
#define SCHEDULER_SCHEDULE_H

#include "baselibrary/config.h"
#include "scheduler/scheduleelement.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

// One job schedule: the triggers, exclusions and fallbacks of a job schedule
// file (plus a repeat-period trigger its owner may add) and the answer to "when
// does it fire next". The Config base holds the loaded file. Valid once a
// trigger was loaded or added, and never invalid again; an invalid schedule
// answers nothing and changes nothing. miTriggerIndex and miFallbackIndex name
// the elements that produced moNextOccurrence (-1: none / the trigger itself).
// The last and next occurrences are stored under msName in the times
// configuration (not owned) whenever the next one is computed. A schedule is a
// value: a copy shares no list or element with its original. Used on its
// owner's thread only.
class Schedule : public Quarn::Config {
public:
    Schedule(QString const& name, QString const& fileName, unsigned int ruleSetId, Quarn::Config* timesConfig,
             bool saveTimes);
    Schedule(QString const& name, unsigned int ruleSetId, Quarn::Config* timesConfig, bool saveTimes);
    Schedule(Schedule const& other);
    Schedule& operator=(Schedule const& other);

    static constexpr char const* TIME_FORMAT = "yyyyMMddhhmmss";
    // The bound of every search: moves out of exclusions, fallback passes and
    // run times tried per fallback.
    static constexpr int SEARCH_LIMIT = 365;

    bool addRepeatPeriod(RepeatUnitE unit, unsigned int count, unsigned int ruleSetId);
    bool isValid() const { return mbValid; }
    QString const& name() const { return msName; }
    QString const& fileName() const { return msFileName; }
    QDateTime const& nextOccurrence() const { return moNextOccurrence; }
    QDateTime const& lastOccurrence() const { return moLastOccurrence; }
    int triggerIndex() const { return miTriggerIndex; }
    int fallbackIndex() const { return miFallbackIndex; }

    void setScheduleData(Quarn::XmlList const& data) { mtScheduleData = data.clone(); }
    void setTriggerTarget(Quarn::XmlList const& target) { mtTriggerTarget = target.clone(); }
    Quarn::XmlList const& triggerTarget() const { return mtTriggerTarget; }
    Quarn::XmlList const& scheduleData() const { return mtScheduleData; }

    void initiateSchedule();
    void occurred(QDateTime const& when);
    QDateTime calculateNextOccurrence();
    QDateTime getNextOccurrence(QDateTime const& from, bool inclusive);
    Quarn::XmlList eventData() const;

    bool hasManualTrigger(QString const& activationName) const;
    bool manualTrigger(QString const& activationName, QString const& userTag);
    QStringList manualTriggerNames() const;

    void loadTimes();
    void saveTimes();

    friend bool operator<(Schedule const& left, Schedule const& right);

private:
    bool addElement(Quarn::XmlList const& element, unsigned int ruleSetId);
    QDateTime moveOutsideExclusions(QDateTime const& t) const;
    QDateTime findFallback(ScheduleElement const& trigger, QDateTime const& t, int& fallback) const;
    bool timesUsable() const;

    bool mbValid = false;
    QString msFileName;
    unsigned int muiRuleSetId = 0;
    std::vector<ScheduleElement> mtTriggers;
    std::vector<ScheduleElement> mtExclusions;
    std::vector<ScheduleElement> mtFallbacks;
    QDateTime moNextOccurrence;
    QDateTime moLastOccurrence;
    int miTriggerIndex = -1;
    int miFallbackIndex = -1;
    bool mbSaveTimes = false;
    QString msName;
    Quarn::XmlList mtScheduleData;
    Quarn::XmlList mtTriggerTarget;
    Quarn::Config* mpoTimesConfig = nullptr;
};

#endif
