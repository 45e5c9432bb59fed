/*
 * Adds a commit step to the freezing of child processes and holds the base class's state check
 * back while miProcessingLucene is not 0.
 */
#include "baselibrary/lucenechildmanager.h"

#include "baselibrary/trace.h"

namespace Quarn {

bool LuceneChildManager::checkForFreeze()
{
    return processingLucene() ? true : ChildManager::checkForFreeze();
}

void LuceneChildManager::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    QTRACE_IN(eTraceChildManager, << "LuceneChildManager::checkState" << miProcessingLucene);
    if (miProcessingLucene == 0) {
        ChildManager::checkState(changed, result, msg);
        if (state() == CMFreezing) {
            // The commit waits until the children are frozen, and frozen() is reported only once
            // it has succeeded.
            if (childrenFrozen()) {
                if (commitAll()) {
                    frozen();
                    waitForThaw();
                    // Any state but CMRunning after the wait ends in an exit result.
                    if (state() != CMRunning)
                        result = eMsgResultExit;
                } else {
                    QTRACE(eTraceChildManager, TraceAlways, << "Failed to commit state, start thaw");
                    thaw();
                    // With nothing left to thaw the requester hears of the
                    // failed freeze now, not at some later message.
                    if (childrenThawed())
                        thawed();
                }
            }
            // Only ever raises the flag, so a change the base class reported is kept.
            if (!changed)
                changed = state() != CMFreezing;
        }
    }
    // Stands outside the test above, so stopping is noticed during Lucene processing too.
    if (state() == CMStopping && childCount() == 0)
        result = eMsgResultExit;
    QTRACE_OUT(eTraceChildManager, << "LuceneChildManager::checkState" << changed);
}

} // namespace Quarn
