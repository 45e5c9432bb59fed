#ifndef TEST_SUPPORT_MSGWAIT_H
#define TEST_SUPPORT_MSGWAIT_H

// Waiting in a test on a condition while the calling context's messages are
// served (so that handlers registered by the test run meanwhile).

#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

class PredicateCondition : public Quarn::MsgCondition {
public:
    explicit PredicateCondition(std::function<bool()> predicate) : moPredicate(std::move(predicate)) {}
    bool done() override { return mbDone = mbDone || moPredicate(); }

private:
    std::function<bool()> moPredicate;
};

// Serves this context's messages until `predicate` holds; false when it did
// not within about `seconds`.
inline bool serveUntil(std::function<bool()> const& predicate, int seconds)
{
    for (int round = 0; round < seconds; ++round) {
        PredicateCondition condition(predicate);
        Quarn::Msg::wait(condition, 1);
        if (predicate())
            return true;
    }
    return predicate();
}

// Polls `predicate`, without serving messages, until it holds; false when it
// did not within `milliseconds`. For conditions other threads or processes
// make true.
inline bool pollUntil(std::function<bool()> const& predicate, int milliseconds)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#endif
