#include "filterdriver/fuse/qfsynthetic.h"

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfglobals.h"

#include <mutex>

void QfRelogOpenFiles(bool snapshot)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moContextsLock);
    for (auto* node = gQfDriverGlobals.mtOpenContexts.first(); node != nullptr; node = node->mpoNext) {
        QfStreamHandleContext* const context = node->moPayload;
        std::uint32_t const flags = context->muiFlags.load();
        if ((flags & eQfContextOpenLogged) != 0 && (flags & eQfContextCloseLogged) == 0)
            context->setFlags(eQfContextRulesChanged);
        if (snapshot)
            context->clearFlags(eQfContextResyncRequired | eQfContextResyncLogged);
    }
}
