#ifndef FILTERDRIVER_FUSE_QFLOGGING_H
#define FILTERDRIVER_FUSE_QFLOGGING_H

#include <cstdint>

// Records that the rule set changed from one version to another (0: none).
// The record joins the capture stream once the logging thread delivers it;
// until the daemon captures, the change is traced.
void QfLogRulesChanged(std::uint32_t previousVersion, std::uint32_t newVersion, bool wait);

#endif
