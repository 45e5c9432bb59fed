/*
 * Sorts a policy's streams by kind: addStream raises the flags that match the stream's type and
 * appends it to the list, and rejects a null stream or an unhandled kind.
 */
#include "replication/common/dispolicyinfo.h"

#include "replication/common/disstream.h"

#include "baselibrary/trace.h"

DisPolicyInfo::DisPolicyInfo(DisPolicy const& policy)
    : DisPolicy(policy), mbReplicated(false), mbForwarded(false), mbMirrored(false), mbReplayed(false)
{
}

bool DisPolicyInfo::addStream(DisStreamPtr const& stream)
{
    if (!stream)
        return false;
    switch (stream->type()) {
    case DisStream::eReplication:
        mbReplicated = true;
        break;
    case DisStream::eForward:
        mbForwarded = true;
        break;
    // A mirror counts as replayed as well, so replayed() is true for mirror and repository streams
    // alike.
    case DisStream::eMirror:
        mbMirrored = true;
        mbReplayed = true;
        break;
    case DisStream::eRepository:
        mbReplayed = true;
        break;
    case DisStream::eCloudStorage:
        break;
    default:
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Ignore these for now");
        return false;
    }
    mtStreams.append(stream);
    return true;
}
