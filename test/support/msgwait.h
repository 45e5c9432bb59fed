#ifndef TEST_SUPPORT_MSGWAIT_H
#define TEST_SUPPORT_MSGWAIT_H

// Waiting in a test on a condition while the calling context's messages are
// served (so that handlers registered by the test run meanwhile).

#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <functional>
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

#endif
