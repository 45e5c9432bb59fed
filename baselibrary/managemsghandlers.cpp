#include "baselibrary/managemsghandlers.h"

#include "baselibrary/trace.h"

namespace Quarn {

ManageMsgHandlers::ManageMsgHandlers() = default;

ManageMsgHandlers::~ManageMsgHandlers()
{
    removeAll();
}

void ManageMsgHandlers::record(QString const& name, MsgHandlerPointer const& handler)
{
    mtRecord.emplace_hint(mtRecord.lower_bound(name), name, handler);
}

void ManageMsgHandlers::add(QString const& name, MsgHandlerPointer const& handler)
{
    record(name, handler);
    Msg::addHandler(name, handler);
}

void ManageMsgHandlers::add(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler)
{
    record(name, handler);
    Msg::addHandler(name, authorization, handler);
}

void ManageMsgHandlers::remove(QString const& name)
{
    auto const range = mtRecord.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        Msg::removeHandler(it->first, it->second);
    mtRecord.erase(range.first, range.second);
}

void ManageMsgHandlers::remove(QString const& name, MsgHandlerPointer const& handler)
{
    auto const range = mtRecord.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.get() == handler.get()) {
            Msg::removeHandler(it->first, it->second);
            mtRecord.erase(it);
            return;
        }
    }
}

void ManageMsgHandlers::removeAll()
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:RemoveAll" << mtRecord.size());
    for (auto const& entry : mtRecord)
        Msg::removeHandler(entry.first, entry.second);
    mtRecord.clear();
    QTRACE(eTraceMsg, TraceDebug, << "OUT:removeAll");
}

void ManageMsgHandlers::removeAllExcept(QStringList const& names)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:RemoveAllExcept" << mtRecord.size());
    for (auto it = mtRecord.begin(); it != mtRecord.end();) {
        if (names.contains(it->first, Qt::CaseSensitive)) {
            ++it;
            continue;
        }
        Msg::removeHandler(it->first, it->second);
        it = mtRecord.erase(it);
    }
    QTRACE(eTraceMsg, TraceDebug, << "OUT:removeAllExcept");
}

} // namespace Quarn
