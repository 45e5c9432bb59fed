/*
 * Turns results into their enumerator names for traces; operator<< writes what ipcResultText()
 * returns.
 */
#include "baselibrary/ipcresult.h"

#include "baselibrary/trace.h"

namespace Quarn {

char const* ipcResultText(IpcResult result)
{
    // Without a default label, a compiler can warn when a new enumerator has no case here.
    switch (result) {
    case eIpcResultOk:
        return "eIpcResultOk";
    case eIpcResultPending:
        return "eIpcResultPending";
    case eIpcResultAgain:
        return "eIpcResultAgain";
    case eIpcResultClosed:
        return "eIpcResultClosed";
    case eIpcResultCorrupt:
        return "eIpcResultCorrupt";
    case eIpcResultTooBig:
        return "eIpcResultTooBig";
    case eIpcResultTimeout:
        return "eIpcResultTimeout";
    case eIpcResultTooSmall:
        return "eIpcResultTooSmall";
    case eIpcResultMessagePending:
        return "eIpcResultMessagePending";
    case eIpcResultReady:
        return "eIpcResultReady";
    case eIpcResultNotHandled:
        return "eIpcResultNotHandled";
    }
    // Reached by numbers that have no enumerator, such as 1 or 5, which then trace as empty text.
    return "";
}

Trace& operator<<(Trace& trace, IpcResult result)
{
    return trace << ipcResultText(result);
}

} // namespace Quarn
