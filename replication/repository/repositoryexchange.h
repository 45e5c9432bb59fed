#ifndef REPLICATION_REPOSITORY_REPOSITORYEXCHANGE_H
#define REPLICATION_REPOSITORY_REPOSITORYEXCHANGE_H

#include "replication/repository/sink.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QStringList>

#include <cstdint>

// One mail-store object between its create and close records: its store
// path and the keys under which its open streams sit in the sink's
// open-handle table.
class ExchangeObject {
public:
    ExchangeObject() = default;
    explicit ExchangeObject(QStringList const& path) : mtPath(path) {}

    QStringList const& path() const { return mtPath; }
    void addStream(QByteArray const& name, std::uint32_t key) { mtStreams.insert(name, key); }
    // 0 when the object has no such stream.
    std::uint32_t streamKey(QByteArray const& name) const { return mtStreams.value(name, 0); }
    // Takes every stream's handle out of the sink's table, adding their
    // writes to the total; false when a key had no handle.
    bool close(std::uint64_t& writes, Sink& sink);

private:
    QStringList mtPath;
    QMap<QByteArray, std::uint32_t> mtStreams;
};

// The sink of a store whose source is the Exchange filter: records name
// mail-store objects by an opaque sequence and a path below the source
// folder ("/"-separated, compared case-insensitively), and carry their
// contents as named streams. The open objects are not kept across a
// restart; records for an object created before it fail or are ignored.
// Everything belongs to the sink's thread; the stream key counter only
// grows and never hands out 0.
class RepositoryExchange : public Sink {
public:
    RepositoryExchange(boost::shared_ptr<Manager> const& owner, Quarn::MsgAddress const& acknowledge,
                       QString const& name, ReplayStreamPtr const& stream, LogListPtr const& logList,
                       Store::Pointer const& store);
    ~RepositoryExchange() override;

    bool processLog(LogEntry& entry) override;
    void closeAllFiles() override;

protected:
    bool translateAsList(QStringList& path, char const* source);

    bool createObject(LogEntry& entry);
    bool createStream(LogEntry& entry);
    bool writeStream(LogEntry& entry);
    bool closeObject(LogEntry& entry);
    bool deleteObject(LogEntry& entry);

    QHash<QByteArray, ExchangeObject> mtObjects;
    std::uint32_t muiStreamKey = 0;
    QString msEmpty;
};

#endif
