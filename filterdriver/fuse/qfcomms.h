#ifndef FILTERDRIVER_FUSE_QFCOMMS_H
#define FILTERDRIVER_FUSE_QFCOMMS_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstdint>
#include <vector>

class QfClientPort;

// Port types of the command and logging ports (each port's server cookie).
enum QfPortTypeE : unsigned { eQfPortCommand = 1, eQfPortSyncLogging = 2, eQfPortAsyncLogging = 3 };

// Creates "\QFilterUserCommand", "\QFilterSyncLogging" and
// "\QFilterAsyncLogging", one client each.
QfStatus QfCreateCommsPorts();

QfStatus QfCommsPortConnect(unsigned portType, QfClientPort* client, void** connectionCookie);
void QfCommsPortDisconnect(void* connectionCookie);
// One message of a command or logging port: the header rules, the command,
// the reply.
QfStatus QfCommsMessage(unsigned portType, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output);

#endif
