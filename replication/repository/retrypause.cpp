/*
 * Parks the calling thread in a message wait that ends with the timer's post or with a change of
 * the manager's state.
 */
#include "replication/repository/retrypause.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/msg.h"
#include "baselibrary/timer.h"

bool pauseForRetry(Quarn::ChildManager& manager, QString const& timerPost, unsigned milliseconds)
{
    Quarn::ChildManager::ConditionMsg retry(manager, timerPost);
    if (!Quarn::Timer::set(timerPost, milliseconds, QString())) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to set the retry timer" << timerPost);
        return false;
    }
    Quarn::MsgResult const result = Quarn::Msg::wait(retry, -1);
    // The wait can end before the timer has fired, so the timer is cancelled whatever the result.
    Quarn::Timer::cancel(timerPost);
    return result == Quarn::eMsgResultOk && manager.state() == Quarn::ChildManager::CMRunning &&
           retry.message().isValid();
}
