#include "scheduler/schedule.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"
#include "scheduler/scheduleclock.h"


#define SCHEDULE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

namespace {

QString text(QDateTime const& when) { return when.isValid() ? when.toString(Qt::ISODate) : QStringLiteral("(invalid)"); }

std::vector<ScheduleElement> copies(std::vector<ScheduleElement> const& elements) { return elements; }

} // namespace

Schedule::Schedule(QString const& name, QString const& fileName, unsigned int ruleSetId, Quarn::Config* timesConfig,
                   bool saveTimes)
    : msFileName(Quarn::FixedPath::rules(ruleSetId) + QLatin1Char('/') + fileName), muiRuleSetId(ruleSetId),
      mbSaveTimes(saveTimes), msName(name), mpoTimesConfig(timesConfig)
{
    if (ruleSetId == 0) {
        SCHEDULE_TRACE(TraceNormal, << "Rules inactive: Rule set 0");
        return;
    }
    if (!load(msFileName, QString())) {
        SCHEDULE_TRACE(TraceAlways, << "Failed to open the schedule file" << msFileName);
        return;
    }
    if (isEmpty()) {
        SCHEDULE_TRACE(TraceNormal, << "Empty schedule file" << msFileName);
        return;
    }
    for (Quarn::XmlListIterator item = first(); !item.isNull(); item.next()) {
        if (item.name() == QLatin1String("ScheduleElement") && item.type() == Quarn::XmlList::eTypeList)
            addElement(item.getXmlList(), ruleSetId);
    }
    Quarn::XmlList data;
    if (get(data, QStringLiteral("ScheduleData")))
        mtScheduleData = data;
    mbValid = !mtTriggers.empty();
}

Schedule::Schedule(QString const& name, unsigned int ruleSetId, Quarn::Config* timesConfig, bool saveTimes)
    : muiRuleSetId(ruleSetId), mbSaveTimes(saveTimes), msName(name), mpoTimesConfig(timesConfig)
{
}

Schedule::Schedule(Schedule const& other)
    : Quarn::Config(other), mbValid(other.mbValid), msFileName(other.msFileName), muiRuleSetId(other.muiRuleSetId),
      mtTriggers(copies(other.mtTriggers)), mtExclusions(copies(other.mtExclusions)),
      mtFallbacks(copies(other.mtFallbacks)), moNextOccurrence(other.moNextOccurrence),
      moLastOccurrence(other.moLastOccurrence), miTriggerIndex(other.miTriggerIndex),
      miFallbackIndex(other.miFallbackIndex), mbSaveTimes(other.mbSaveTimes), msName(other.msName),
      mtScheduleData(other.mtScheduleData.clone()), mtTriggerTarget(other.mtTriggerTarget.clone()),
      mpoTimesConfig(other.mpoTimesConfig)
{
}

Schedule& Schedule::operator=(Schedule const& other)
{
    if (this != &other) {
        Quarn::Config::operator=(other);
        mbValid = other.mbValid;
        msFileName = other.msFileName;
        muiRuleSetId = other.muiRuleSetId;
        mtTriggers = other.mtTriggers;
        mtExclusions = other.mtExclusions;
        mtFallbacks = other.mtFallbacks;
        moNextOccurrence = other.moNextOccurrence;
        moLastOccurrence = other.moLastOccurrence;
        miTriggerIndex = other.miTriggerIndex;
        miFallbackIndex = other.miFallbackIndex;
        mbSaveTimes = other.mbSaveTimes;
        msName = other.msName;
        mtScheduleData = other.mtScheduleData.clone();
        mtTriggerTarget = other.mtTriggerTarget.clone();
        mpoTimesConfig = other.mpoTimesConfig;
    }
    return *this;
}

bool Schedule::addElement(Quarn::XmlList const& element, unsigned int ruleSetId)
{
    if (element.isEmpty())
        return false;
    ScheduleElement added(element, ruleSetId);
    if (!added.isValid())
        return false;
    switch (added.role()) {
    case ScheduleElement::eExclude:
        mtExclusions.push_back(added);
        break;
    case ScheduleElement::eTrigger:
        mtTriggers.push_back(added);
        mbValid = true;
        break;
    case ScheduleElement::eFallback:
        mtFallbacks.push_back(added);
        break;
    default:
        return false;
    }
    return true;
}

bool Schedule::addRepeatPeriod(RepeatUnitE unit, unsigned int count, unsigned int ruleSetId)
{
    ScheduleElement added(unit, count, ruleSetId);
    if (!added.isValid())
        return false;
    mtTriggers.push_back(added);
    mbValid = true;
    return true;
}

QDateTime Schedule::moveOutsideExclusions(QDateTime const& t) const
{
    QDateTime result = t;
    if (!result.isValid())
        return result;
    int moves = 0;
    for (size_t index = 0; index < mtExclusions.size();) {
        ScheduleElement const& exclusion = mtExclusions[index];
        ++index;
        if (exclusion.contains(result)) {
            SCHEDULE_TRACE(TraceDebug, << "Excluded by exclusion element" << static_cast<unsigned>(index - 1));
            result = exclusion.moveOutside(result);
            if (result.isValid()) {
                if (++moves >= SEARCH_LIMIT)
                    result = QDateTime();
                else
                    index = 0;
            }
        }
        if (!result.isValid())
            break;
    }
    if (!result.isValid())
        SCHEDULE_TRACE(TraceAlways, << "Exclusion of" << text(t) << "lasts for eternity");
    return result;
}

QDateTime Schedule::findFallback(ScheduleElement const& trigger, QDateTime const& t, int& fallback) const
{
    QDateTime result;
    fallback = -1;
    QDateTime current = t;
    for (int pass = 0; pass < SEARCH_LIMIT; ++pass) {
        for (size_t index = 0; index < mtFallbacks.size(); ++index) {
            ScheduleElement const& element = mtFallbacks[index];
            QDateTime run = element.nextRunTime(current, true);
            int tries = 0;
            while (run.isValid()) {
                QDateTime const moved = moveOutsideExclusions(run);
                if (!moved.isValid())
                    break;
                if (element.contains(moved)) {
                    if (!result.isValid() || moved < result) {
                        result = moved;
                        fallback = static_cast<int>(index);
                    }
                    break;
                }
                if (++tries >= SEARCH_LIMIT)
                    break;
                run = element.nextRunTime(moved, false);
            }
        }
        if (result.isValid()) {
            SCHEDULE_TRACE(TraceVerbose, << "Trigger is excluded. Fallback found:" << text(result));
            return result;
        }
        SCHEDULE_TRACE(TraceVerbose, << "Trigger is excluded. No fallback found. Retry trigger");
        current = trigger.nextRunTime(current, false);
        if (!current.isValid()) {
            SCHEDULE_TRACE(TraceVerbose, << "Failed to find fallback or next trigger time");
            fallback = -1;
            return QDateTime();
        }
        QDateTime const moved = moveOutsideExclusions(current);
        if (moved.isValid()) {
            if (trigger.contains(moved)) {
                fallback = -1;
                return moved;
            }
            current = moved;
        }
    }
    fallback = -1;
    return QDateTime();
}

QDateTime Schedule::getNextOccurrence(QDateTime const& from, bool inclusive)
{
    if (!mbValid || !from.isValid())
        return QDateTime();
    SCHEDULE_TRACE(TraceVerbose, << "Get next occurance for" << msName << (inclusive ? " inclusive " : " exclusive ")
                                 << "from" << text(from));
    QDateTime result;
    int bestTrigger = -1, bestFallback = -1;
    for (size_t index = 0; index < mtTriggers.size(); ++index) {
        ScheduleElement const& trigger = mtTriggers[index];
        QDateTime t = trigger.nextRunTime(from, inclusive);
        int fallback = -1;
        if (!t.isValid())
            continue;
        if (result.isValid() && !(t < result))
            continue;
        bool needFallback = false;
        if (trigger.type() == ScheduleElement::eRepeatPeriod && !mtFallbacks.empty()) {
            needFallback = true;
        } else {
            QDateTime const moved = moveOutsideExclusions(t);
            if (!moved.isValid()) {
                needFallback = true;
            } else if (moved != t) {
                t = moved;
                if (!trigger.contains(t)) {
                    needFallback = true;
                    SCHEDULE_TRACE(TraceVerbose, << "Exclusion moved trigger to" << text(t) << "Fallback required");
                } else {
                    SCHEDULE_TRACE(TraceVerbose, << "Exclusion moved trigger to" << text(t) << "Still in trigger window");
                }
            }
        }
        if (needFallback) {
            QDateTime const found = findFallback(trigger, t, fallback);
            if (found.isValid()) {
                t = found;
            } else {
                SCHEDULE_TRACE(TraceVerbose, << "Trigger is excluded. No fallback or further trigger found");
                t = trigger.nextRunTime(t, false);
                fallback = -1;
            }
        }
        if (t.isValid() && (!result.isValid() || t < result)) {
            result = t;
            bestTrigger = static_cast<int>(index);
            bestFallback = fallback;
        }
    }
    if (result.isValid()) {
        miTriggerIndex = bestTrigger;
        miFallbackIndex = bestFallback;
        SCHEDULE_TRACE(TraceVerbose, << "Next occurance for" << msName << text(result));
    } else {
        miTriggerIndex = miFallbackIndex = -1;
        SCHEDULE_TRACE(TraceVerbose, << "No Next occurance for" << msName);
    }
    return result;
}

QDateTime Schedule::calculateNextOccurrence()
{
    if (!mbValid)
        return moNextOccurrence;
    QDateTime const now = ScheduleClock::now();
    QDateTime next;
    if (moLastOccurrence.isValid()) {
        next = getNextOccurrence(moLastOccurrence, false);
        if (!next.isValid() || next < now)
            next = getNextOccurrence(now, true);
    } else {
        next = getNextOccurrence(now, true);
    }
    moNextOccurrence = next;
    saveTimes();
    return next;
}

void Schedule::initiateSchedule()
{
    SCHEDULE_TRACE(TraceVerbose, << "initiateSchedule" << msName << mbValid);
    if (!mbValid)
        return;
    loadTimes();
    calculateNextOccurrence();
}

void Schedule::occurred(QDateTime const& when)
{
    if (!mbValid)
        return;
    moLastOccurrence = when.isValid() ? when : ScheduleClock::now();
    calculateNextOccurrence();
}

bool Schedule::timesUsable() const { return mpoTimesConfig && mbSaveTimes && !msName.isEmpty(); }

void Schedule::loadTimes()
{
    if (!timesUsable())
        return;
    Quarn::XmlList times;
    if (!mpoTimesConfig->get(times, msName))
        return;
    QString const format = QString::fromLatin1(TIME_FORMAT);
    QString value;
    if (times.get(value, QStringLiteral("LastOccurance"))) {
        moLastOccurrence = QDateTime::fromString(value, format);
        SCHEDULE_TRACE(TraceVerbose, << "loadTimes for" << msName << "Last:" << text(moLastOccurrence));
        if (moLastOccurrence.isValid() && moLastOccurrence > ScheduleClock::now()) {
            SCHEDULE_TRACE(TraceNormal, << "Clear 'last occurance' for" << msName << "as in the future!");
            moLastOccurrence = QDateTime();
        }
    }
    if (times.get(value, QStringLiteral("NextOccurance"))) {
        moNextOccurrence = QDateTime::fromString(value, format);
        SCHEDULE_TRACE(TraceVerbose, << "loadTimes for" << msName << "Next:" << text(moNextOccurrence));
    }
}

void Schedule::saveTimes()
{
    if (!timesUsable()) {
        SCHEDULE_TRACE(TraceVerbose, << "saveTimes SKIP" << msName << (mpoTimesConfig ? "" : "No config"));
        return;
    }
    QString const format = QString::fromLatin1(TIME_FORMAT);
    Quarn::XmlList times;
    if (moLastOccurrence.isValid())
        times.set(QStringLiteral("LastOccurance"), moLastOccurrence.toString(format), Quarn::XmlList::eSetModify);
    if (moNextOccurrence.isValid())
        times.set(QStringLiteral("NextOccurance"), moNextOccurrence.toString(format), Quarn::XmlList::eSetModify);
    if (times.isEmpty())
        return;
    mpoTimesConfig->set(msName, times, Quarn::XmlList::eSetModify);
    if (!mpoTimesConfig->save())
        SCHEDULE_TRACE(TraceAlways, << "Failed to save the times of" << msName << "in" << mpoTimesConfig->fileName());
}

bool Schedule::hasManualTrigger(QString const& activationName) const
{
    for (ScheduleElement const& trigger : mtTriggers)
        if (trigger.type() == ScheduleElement::eManualTrigger && trigger.matches(activationName))
            return true;
    return false;
}

bool Schedule::manualTrigger(QString const& activationName, QString const& userTag)
{
    bool found = false;
    for (size_t index = 0; index < mtTriggers.size(); ++index) {
        ScheduleElement& trigger = mtTriggers[index];
        if (trigger.type() != ScheduleElement::eManualTrigger || !trigger.matches(activationName))
            continue;
        trigger.data().set(QStringLiteral("ManualTrigger"), trigger.activationName(), Quarn::XmlList::eSetModify);
        trigger.data().set(QStringLiteral("UserTag"), userTag, Quarn::XmlList::eSetModify);
        miTriggerIndex = static_cast<int>(index);
        miFallbackIndex = -1;
        moNextOccurrence = ScheduleClock::now();
        found = true;
    }
    return found;
}

QStringList Schedule::manualTriggerNames() const
{
    QStringList names;
    for (ScheduleElement const& trigger : mtTriggers)
        if (trigger.type() == ScheduleElement::eManualTrigger)
            names.append(trigger.activationName());
    return names;
}

Quarn::XmlList Schedule::eventData() const
{
    Quarn::XmlList data = mtScheduleData.clone();
    if (miTriggerIndex < 0 || miTriggerIndex >= static_cast<int>(mtTriggers.size()))
        return data;
    Quarn::XmlList triggerData = mtTriggers[miTriggerIndex].data().clone();
    if (miFallbackIndex >= 0 && miFallbackIndex < static_cast<int>(mtFallbacks.size()) &&
        !mtFallbacks[miFallbackIndex].data().isEmpty())
        triggerData.set(QStringLiteral("FallbackData"), mtFallbacks[miFallbackIndex].data().clone(),
                        Quarn::XmlList::eSetModify);
    if (!triggerData.isEmpty())
        data.set(QStringLiteral("TriggerData"), triggerData, Quarn::XmlList::eSetModify);
    return data;
}

bool operator<(Schedule const& left, Schedule const& right)
{
    bool const leftValid = left.moNextOccurrence.isValid(), rightValid = right.moNextOccurrence.isValid();
    if (!leftValid)
        return false;
    if (!rightValid)
        return true;
    if (left.moNextOccurrence != right.moNextOccurrence)
        return left.moNextOccurrence < right.moNextOccurrence;
    return left.msName < right.msName;
}
