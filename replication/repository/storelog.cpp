#include "replication/repository/storelog.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/context.h"

void storeLog(LogLevelE level, QString const& text)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(QStringLiteral("Repository"), level, Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

void reportLostStream(unsigned long long streamId)
{
    REPOSITORY_TRACE(TraceAlways, << "Lost stream" << Quarn::hex << streamId);
    storeLog(eLogLevelWarning, QStringLiteral("Internal Error: lost stream"));
}
