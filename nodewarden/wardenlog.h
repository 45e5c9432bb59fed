#ifndef NODEWARDEN_WARDENLOG_H
#define NODEWARDEN_WARDENLOG_H

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"

#include <QString>

// System-log records of the node manager, under its tag "Node Manager":
// level 2 for events, 3 for a damaged or dropped configuration entry, 4 for a
// refusal or failure. "%1m" in the text takes the machine, "%1i" the number.
// Nothing is sent when the calling thread's context has no system log.
void wardenLog(LogLevelE level, QString const& text);
void wardenLog(LogLevelE level, QString const& text, Quarn::MachineName const& machine);
void wardenLog(LogLevelE level, QString const& text, unsigned number);
void wardenLog(LogLevelE level, QString const& text, unsigned number, QString const& first, QString const& second);
// "%1m" and "%2m" take the two machines.
void wardenLog(LogLevelE level, QString const& text, Quarn::MachineName const& first, Quarn::MachineName const& second);
// "%1m" takes the machine, "%2s" the detail.
void wardenLog(LogLevelE level, QString const& text, Quarn::MachineName const& machine, QString const& detail);
// Any mix of texts, machines and numbers, taken by the text's markers in order.
template <typename... Args>
void wardenLogWith(LogLevelE level, QString const& text, Args const&... args)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    ((log->initialiseMessage(QStringLiteral("Node Manager"), level, Quarn::Log::Attributes()) << text) << ... << args);
    log->sendMessage();
}
// The process-state records ("%1s is starting", ...) under the same tag.
void wardenStateLog(LogProcessStateE state);

#endif
