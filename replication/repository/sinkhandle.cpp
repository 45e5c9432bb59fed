#include "replication/repository/sinkhandle.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streamhandle.h"

namespace {

QString const SECURITY = QStringLiteral("Security");

} // namespace

SinkHandle::SinkHandle(unsigned kind, std::shared_ptr<ActiveHandle> handle, std::shared_ptr<ActiveStream> stream,
                       DirKey const& key, QStringList const& path, QString const& streamName, QString const& user,
                       QString const& process, std::uint32_t ruleSet, QList<std::uint32_t> const& rules)
    : DataSink::OpenHandle(kind),
      muiLink(key.linkNumber()),
      msUser(user),
      msProcess(process),
      mpoHandle(std::move(handle)),
      mpoStream(std::move(stream)),
      msStreamName(streamName),
      mbDataStream(streamName == NodeInfo::DATA),
      muiWriteCount(0)
{
    if (mpoHandle)
        mpoHandle->version(key, path, msUser, msProcess, ruleSet, rules);
}

SinkHandle::SinkHandle(unsigned kind)
    : DataSink::OpenHandle(kind), muiLink(0), mbDataStream(false), muiWriteCount(0)
{
}

SinkHandle::~SinkHandle()
{
    if (mpoHandle && mpoStream)
        mpoHandle->closeStream(*mpoStream);
}

bool SinkHandle::write(std::uint32_t sourceTime, std::uint64_t offset, void const* data, unsigned length,
                       bool withinLength)
{
    ++muiWriteCount;
    if (kind() != eActive)
        return true;
    if (!mpoHandle || !mpoStream)
        return false;
    if (mbDataStream && mpoHandle->type() == DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Attempt to write to data stream of a directory ignored");
        return true;
    }
    return mpoHandle->write(*mpoStream, mbDataStream ? sourceTime : 0, offset, data, length, withinLength, muiLink);
}

bool SinkHandle::writeSecurity(void const* data, unsigned length)
{
    if (kind() != eActive)
        return true;
    if (!mpoHandle)
        return false;
    std::shared_ptr<ActiveStream> security = mpoHandle->openStream(SECURITY, Store::DoNotDedup, muiLink);
    if (!security)
        security = mpoHandle->createStream(SECURITY, Store::DoNotDedup, muiLink);
    if (!security)
        return false;
    bool const result = mpoHandle->truncate(*security, 0, 0, 0, true, muiLink) &&
                        mpoHandle->write(*security, 0, 0, data, length, false, muiLink);
    mpoHandle->closeStream(*security);
    return result;
}

bool SinkHandle::truncate(std::uint32_t sourceTime, std::uint64_t size, std::uint32_t options, bool flag)
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->truncate(*mpoStream, mbDataStream ? sourceTime : 0, size, options, flag, muiLink);
}

bool SinkHandle::dirty()
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->dirty(*mpoStream, muiLink);
}

bool SinkHandle::sparse()
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->sparse(*mpoStream, muiLink);
}

bool SinkHandle::zeroData(std::uint32_t sourceTime, std::uint64_t from, std::uint64_t to)
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->zeroData(*mpoStream, mbDataStream ? sourceTime : 0, from, to, muiLink);
}

bool SinkHandle::attr(bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created,
                      bool setAttributes, std::uint32_t attributes)
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle)
        return kind() != eActive;
    return mpoHandle->attr(setModified, modified, setCreated, created, setAttributes, attributes, muiLink);
}

bool SinkHandle::removeStream()
{
    if (kind() == eActive && mpoHandle && mpoStream)
        mpoHandle->removeStream(*mpoStream, muiLink);
    return true;
}

std::uint32_t SinkHandle::nodeType() const
{
    if (kind() != eActive || !mpoHandle)
        return 1;
    return mpoHandle->type();
}

bool SinkHandle::renameStream(QString const& newName)
{
    mbDataStream = newName == NodeInfo::DATA;
    if (kind() != eActive)
        return true;
    if (!mpoHandle || !mpoStream)
        return false;
    bool const result = mpoHandle->renameStream(*mpoStream, newName, muiLink);
    if (result)
        msStreamName = newName;
    return result;
}

std::uint64_t SinkHandle::fileId() const
{
    return kind() == eActive && mpoHandle ? mpoHandle->fileId() : 0;
}

std::uint64_t SinkHandle::size()
{
    if (kind() == eExcluded || !mpoHandle || !mpoStream)
        return 0;
    return mpoHandle->size(*mpoStream);
}

DirKey SinkHandle::directoryKey() const
{
    if (!mpoHandle)
        return DirKey();
    return *mpoHandle->dirKey(muiLink);
}

void SinkHandle::display(std::uint32_t sequence, TraceLevelE level) const
{
    if (Quarn::Trace::trace(Quarn::eTraceApplication, level) == nullptr)
        return;
    REPOSITORY_TRACE(level, << "SinkHandle Start" << sequence);
    REPOSITORY_TRACE(level, << "Link     " << muiLink);
    REPOSITORY_TRACE(level, << "Stream   " << msStreamName);
    switch (kind()) {
    case eActive:
        if (mpoHandle)
            mpoHandle->trace(level);
        else
            REPOSITORY_TRACE(TraceAlways, << "Sink handle with no active handle!!!");
        if (mpoStream && *mpoStream)
            mpoStream->handle()->trace(level);
        else
            REPOSITORY_TRACE(TraceAlways, << "Sink handle with no active stream!!!");
        break;
    case eExcluded:
        REPOSITORY_TRACE(level, << "Excluded");
        break;
    case eNeedsResync:
        REPOSITORY_TRACE(level, << "NeedsResync");
        break;
    default:
        break;
    }
    REPOSITORY_TRACE(level, << "SinkHandle End");
}
