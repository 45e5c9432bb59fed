#include "baselibrary/contextfailure.h"

namespace Quarn {

namespace {

struct FailureS {
    ContextFailure::CauseE meCause = ContextFailure::eCauseNone;
    QString msDetail;
};

thread_local FailureS tFailure;

} // namespace

ContextFailure::CauseE ContextFailure::cause()
{
    return tFailure.meCause;
}

QString ContextFailure::detail()
{
    return tFailure.msDetail;
}

void ContextFailure::note(CauseE cause, QString const& detail)
{
    if (tFailure.meCause != eCauseNone)
        return;
    tFailure.meCause = cause;
    tFailure.msDetail = detail;
}

void ContextFailure::clear()
{
    tFailure = FailureS();
}

} // namespace Quarn
