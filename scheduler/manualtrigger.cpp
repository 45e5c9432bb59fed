#include "scheduler/manualtrigger.h"

#include "baselibrary/trace.h"

#define RULE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

ManualTrigger::ManualTrigger(Quarn::XmlList const& element)
{
    if (element.isEmpty()) {
        RULE_TRACE(TraceVerbose, << "Manual trigger given empty XML");
        return;
    }
    Quarn::XmlList trigger;
    if (!element.get(trigger, QStringLiteral("ManualTrigger"))) {
        RULE_TRACE(TraceVerbose, << "Manual trigger given XML without a trigger entry");
        return;
    }
    if (!trigger.get(msActivationName, QStringLiteral("ActivationName"))) {
        RULE_TRACE(TraceVerbose, << "Manual trigger XML contains no activation name");
        return;
    }
    mbValid = true;
}

bool ManualTrigger::matches(QString const& name) const
{
    return mbValid && name.compare(msActivationName, Qt::CaseInsensitive) == 0;
}
