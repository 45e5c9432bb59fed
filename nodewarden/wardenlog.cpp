#include "nodewarden/wardenlog.h"

#include "baselibrary/context.h"

namespace {

QString const TAG = QStringLiteral("Node Manager");

} // namespace

void wardenLog(LogLevelE level, QString const& text)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

void wardenLog(LogLevelE level, QString const& text, Quarn::MachineName const& machine)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text << machine;
    log->sendMessage();
}

void wardenLog(LogLevelE level, QString const& text, unsigned number)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text << number;
    log->sendMessage();
}

void wardenLog(LogLevelE level, QString const& text, unsigned number, QString const& first, QString const& second)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text << number << first << second;
    log->sendMessage();
}

void wardenLog(LogLevelE level, QString const& text, Quarn::MachineName const& first, Quarn::MachineName const& second)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text << first << second;
    log->sendMessage();
}

void wardenLog(LogLevelE level, QString const& text, Quarn::MachineName const& machine, QString const& detail)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text << machine << detail;
    log->sendMessage();
}

void wardenStateLog(LogProcessStateE state)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseStateLogging(TAG, TAG, state);
    log->sendMessage();
}
