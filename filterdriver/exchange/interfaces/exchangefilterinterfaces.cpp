#include "filterdriver/exchange/interfaces/exchangefilterinterfaces.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

ExchangeFilterInterfaces::ExchangeFilterInterfaces() : mpIExchangeFilter(nullptr), mbCreated(false)
{
    QTRACE_IN(eTraceApplication, << "ExchangeFilterInterfaces");
    QTRACE(eTraceApplication, TraceNormal,
           << "failed to instance Quarn.ExchangeFilter: no Exchange filter component on this platform");
    QTRACE_OUT(eTraceApplication, << "ExchangeFilterInterfaces");
}

ExchangeFilterInterfaces::~ExchangeFilterInterfaces()
{
    if (mpIExchangeFilter != nullptr)
        QTRACE(eTraceApplication, TraceDebug, << "mpIExchangeFilter released");
}

bool ExchangeFilterInterfaces::instanceValid(char const* operation) const
{
    QTRACE_IN(eTraceApplication, << operation);
    if (mpIExchangeFilter == nullptr) {
        QTRACE(eTraceApplication, TraceNormal, << "Filter interface instance invalid");
        QTRACE_OUT(eTraceApplication, << operation);
        return false;
    }
    return true;
}

bool ExchangeFilterInterfaces::notifyNewRuleID(int /*ruleSet*/)
{
    return instanceValid("notifyNewRuleID");
}

bool ExchangeFilterInterfaces::requestLogLocation(QString& /*location*/)
{
    return instanceValid("requestLogLocation");
}

bool ExchangeFilterInterfaces::handleInjectPolicyEvent(QString const& /*first*/, QString const& /*second*/,
                                                       int /*third*/, int /*fourth*/, QString const& /*fifth*/,
                                                       QString const& /*sixth*/)
{
    return instanceValid("handleInjectPolicyEvent");
}

bool ExchangeFilterInterfaces::startSnapshot(QString const& /*name*/, int /*first*/, int /*second*/, int /*third*/)
{
    return instanceValid("startSnapshot");
}

bool ExchangeFilterInterfaces::stopSnapshot(QString const& /*name*/, int /*first*/, int /*second*/, int /*third*/)
{
    return instanceValid("stopSnapshot");
}

bool ExchangeFilterInterfaces::setTraceLevel(int level)
{
    if (!instanceValid("setTraceLevel"))
        return false;
    QTRACE(eTraceApplication, TraceNormal, << "attempting to set trace to" << level);
    return false;
}
