#include "filterdriver/fuse/qflogging.h"

#include "filterdriver/fuse/qfdebug.h"

void QfLogRulesChanged(std::uint32_t previousVersion, std::uint32_t newVersion, bool wait)
{
    (void)wait;
    QF_TRACE(QF_INFORM, "Rules changed from version %lu to %lu", static_cast<unsigned long>(previousVersion),
             static_cast<unsigned long>(newVersion));
}
