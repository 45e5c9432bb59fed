#ifndef QUARN_IPCRESULT_H
#define QUARN_IPCRESULT_H

namespace Quarn {

class Trace;

// The result of a packet transfer, and of the waits and flushes built on
// them. The values travel in traces and are kept by callers, so they never
// change; the gaps are values that are never produced.
enum IpcResult {
    eIpcResultOk = 0,
    eIpcResultPending = 2,
    eIpcResultAgain = 3,
    eIpcResultClosed = 4,
    eIpcResultCorrupt = 6,
    eIpcResultTooBig = 7,
    eIpcResultTimeout = 9,
    eIpcResultTooSmall = 12,
    eIpcResultMessagePending = 13,
    eIpcResultReady = 14,
    eIpcResultNotHandled = 15
};

// The enumerator's name; empty for a value without one.
char const* ipcResultText(IpcResult result);

Trace& operator<<(Trace& trace, IpcResult result);

} // namespace Quarn

#endif
