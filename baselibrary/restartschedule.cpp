/*
 * Turns the times at which a service ends into restart decisions. ended() measures from the last
 * start and records when the next one is due; the owner carries it out and then calls started(),
 * which clears the due time and begins the next measurement. Without that call, later ends are
 * still judged by the older start.
 */
#include "baselibrary/restartschedule.h"

#include "baselibrary/config.h"

#include <QString>

#include <algorithm>

namespace Quarn {

namespace {

QString const HUB_CONFIG = QStringLiteral("hub.cfg");
QString const RESTART_SECONDS = QStringLiteral("Service Restart Seconds");

} // namespace

RestartSchedule::RestartSchedule(std::chrono::seconds interval) : mtInterval(interval)
{
    if (mtInterval.count() <= 0)
        mtInterval = std::chrono::seconds(DEFAULT_SECONDS);
}

std::chrono::seconds RestartSchedule::configuredInterval()
{
    ConfigLocal const hub(HUB_CONFIG);
    unsigned seconds = 0;
    if (!hub.get(seconds, RESTART_SECONDS) || seconds == 0)
        seconds = DEFAULT_SECONDS;
    return std::chrono::seconds(seconds);
}

void RestartSchedule::interval(std::chrono::seconds interval)
{
    mtInterval = interval.count() > 0 ? interval : std::chrono::seconds(DEFAULT_SECONDS);
}

RestartSchedule::DecisionE RestartSchedule::ended(Clock::time_point now)
{
    if (!mtStarted || now - *mtStarted >= mtInterval) {
        // Up for the whole interval: the ends in a row count anew.
        muiQuickEnds = 0;
        mtDue = now;
        return eStartNow;
    }
    if (mtDue)
        return eAlreadyDue;
    if (++muiQuickEnds >= QUICK_ENDS_TO_GIVE_UP) {
        // Forgetting the start makes the next ended() answer eStartNow. No due time is left over,
        // since the test above found none.
        mtStarted.reset();
        muiQuickEnds = 0;
        return eGiveUp;
    }
    // At 60 seconds, four quick ends in a row give 60, 120, 240 and 480 seconds after the last
    // start; the fifth has already given up above.
    mtDue = *mtStarted + mtInterval * (1u << (muiQuickEnds - 1));
    return eStartLater;
}

void RestartSchedule::started(Clock::time_point now)
{
    mtStarted = now;
    mtDue.reset();
}

unsigned RestartSchedule::secondsUntilDue(Clock::time_point now) const
{
    if (!mtDue)
        return 0;
    auto const wait = std::chrono::ceil<std::chrono::seconds>(*mtDue - now);
    // A start that is overdue gives a negative wait, which is raised to 0 because the cast to
    // unsigned would make it huge.
    return static_cast<unsigned>(std::max<std::chrono::seconds::rep>(wait.count(), 0));
}

} // namespace Quarn
