#ifndef FILTERDRIVER_EXCHANGE_INTERFACES_EXCHANGEFILTERINTERFACES_H
#define FILTERDRIVER_EXCHANGE_INTERFACES_EXCHANGEFILTERINTERFACES_H

#include <QString>

// The interface of the Exchange filter component, which captures changes in
// Exchange stores beside the file-system capture.
struct IExchangeFilter;

// The distributor's wrapper of the Exchange filter: it creates the component
// and turns each of its calls into a boolean result. There is no Exchange on
// Linux, so no component is ever created here: the interface pointer stays
// null and every operation answers false with the trace "Filter interface
// instance invalid", which lets the distributor go on without the filter.
// Created, used and released on one thread.
class ExchangeFilterInterfaces {
public:
    ExchangeFilterInterfaces();
    ~ExchangeFilterInterfaces();

    ExchangeFilterInterfaces(ExchangeFilterInterfaces const&) = delete;
    ExchangeFilterInterfaces& operator=(ExchangeFilterInterfaces const&) = delete;

    bool created() const { return mbCreated; }

    bool notifyNewRuleID(int ruleSet);
    bool requestLogLocation(QString& location);
    bool handleInjectPolicyEvent(QString const& first, QString const& second, int third, int fourth,
                                 QString const& fifth, QString const& sixth);
    bool startSnapshot(QString const& name, int first, int second, int third);
    bool stopSnapshot(QString const& name, int first, int second, int third);
    bool setTraceLevel(int level);

private:
    // False, with the trace, when no component is there.
    bool instanceValid(char const* operation) const;

    IExchangeFilter* mpIExchangeFilter;
    bool mbCreated;
};

#endif
