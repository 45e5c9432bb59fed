#ifndef REPLICATION_REPOSITORY_REPOSITORYPOSIX_H
#define REPLICATION_REPOSITORY_REPOSITORYPOSIX_H

#include "replication/repository/nodeinfo.h"
#include "replication/repository/sink.h"

#include <QStringList>

#include <cstdint>

// The sink of a store whose source writes Posix-form capture records: each
// by-path record is applied on its own, and create, open, write and close
// are separate records, writes naming the open by its number. Names compare
// case-sensitively below a source folder separated by "/"; every store call
// runs without a never-protect verdict. Holds nothing beyond the sink's
// open-handle table, used on the sink's thread alone.
class RepositoryPosix : public Sink {
public:
    RepositoryPosix(boost::shared_ptr<Manager> const& owner, Quarn::MsgAddress const& acknowledge,
                    QString const& name, ReplayStreamPtr const& stream, LogListPtr const& logList,
                    Store::Pointer const& store);
    ~RepositoryPosix() override;

    bool processLog(LogEntry& entry) override;

protected:
    // The store path of a source path: below the source folder, under the
    // stream's target.
    bool translate(QStringList& path, char const* source);

    bool CloseOp(LogEntry& entry);
    bool writeOp(LogEntry& entry);
    bool opCreatePosix(LogEntry& entry);
    bool opOopenPosix(LogEntry& entry);
    bool opMkdirPosix(LogEntry& entry);
    bool opMknodPosix(LogEntry& entry);
    bool opSymlinkPosix(LogEntry& entry);
    bool opRename(LogEntry& entry);
    bool opRmdirPosix(LogEntry& entry);
    bool opEaSetPosix(LogEntry& entry);
    bool opEaRemovePosix(LogEntry& entry);
    bool opAttrSet(LogEntry& entry);
    bool opLinkPosix(LogEntry& entry);
    bool opUnlinkPosix(LogEntry& entry);
    bool opWritePath(LogEntry& entry);
    bool opTruncatePosix(LogEntry& entry);

private:
    bool makeObject(LogEntry& entry, char const* file, std::uint32_t mode, bool withMode, std::uint32_t uid,
                    NodeInfo::CaseSensitivityE sensitivity, std::uint32_t kind, Store::DedupE dedup,
                    char const* failure);
    Store::VersioningS versioning(LogEntry const& entry, QList<std::uint32_t> const& rules) const;
    QList<std::uint32_t> filteredRules(LogEntry const& entry, QStringList const& path);
    void logInvalidWrite();
};

#endif
