#ifndef REPLICATION_MIRROR_TESTS_TESTMIRROR_H
#define REPLICATION_MIRROR_TESTS_TESTMIRROR_H

#include "replication/mirror/mirror.h"
#include "replication/mirror/mirrorport.h"

#include "filtertools/logrecord.h"

#include <QString>

#include <boost/make_shared.hpp>

#include <cstring>

// A mirror sink driven in-process without a rule set: the source prefix,
// separator and mirror point are set directly, and the appliers and the
// state section are reachable.
class TestMirror : public Mirror {
public:
    TestMirror(QString const& name, MirrorPort* port, QString const& prefix, QString const& target,
               QChar separator = QLatin1Char('/'))
        : Mirror(Quarn::MsgAddress(), name, ReplayStreamPtr(), boost::make_shared<LogList>(), ResyncTreePtr(), port)
    {
        msSourcePrefix = prefix;
        mcSeparator = separator;
        updateState(ReplayStreamPtr(), prefix, prefix, target, target, static_cast<CommsModeE>(0));
    }

    void setOverride(ReplicationSecurity const& security) { moSecurityOverride = security; }
    void setSequence(std::uint64_t sequence) { moStateFile.sequenceNumber(sequence); }
    bool resyncRequired() const { return (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0; }
    void closeStateFile() { moStateFile.close(); }
    QHash<unsigned, OpenHandlePtr>& handles() { return openHandles(); }
    QStringList partialPaths() const { return mpoPartialPaths->paths(); }
    bool sinkValid() const { return mbValid; }
    void setReceiver(Quarn::MsgAddress const& receiver) { moReceiver = receiver; }
};

// A record of a kind with its file id; the rest is zero.
inline LogRecord testRecord(std::uint32_t type, std::uint32_t fileId)
{
    LogRecord record;
    std::memset(&record, 0, sizeof record);
    record.packetType = type;
    record.sequence = 1;
    record.flags = LOG_FLAG_ALLOCATED;
    record.item.fileId.fileId = fileId;
    return record;
}

// path must outlive the record.
inline LogPath testPath(char const* path)
{
    return LogPath{1, const_cast<char*>(path), 0, 0, const_cast<char*>(""), 0};
}

#endif
