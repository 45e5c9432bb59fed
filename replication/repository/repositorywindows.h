#ifndef REPLICATION_REPOSITORY_REPOSITORYWINDOWS_H
#define REPLICATION_REPOSITORY_REPOSITORYWINDOWS_H

#include "replication/repository/sink.h"

#include "filtertools/logrecord.h"

#include "baselibrary/nottobackup.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

// The sink of a store whose source writes Windows-form capture records: a
// Windows file system, or a Linux one through the capture daemon, whose
// records are the same kinds with Linux paths. It applies one record at a
// time on the sink's thread: namespace changes and opens here
// (repositorywindows.cpp), data, attributes, security, extended attributes
// and reparse data in repositorywindowsdata.cpp.
//
// A Windows source names objects case-insensitively below a source folder
// separated by "\"; a Linux source case-sensitively with "/". Opens live in
// the sink's open-handle table under the record's open number from their
// create, open or re-open record to their close; objects the store does not
// keep, or whose changes it missed, are held there as markers so that later
// records on the same number are absorbed. Holds no state of its own.
class RepositoryWindows : public Sink {
public:
    enum SourceE { eWindowsSource = 0, eLinuxSource = 1 };

    RepositoryWindows(SourceE source, boost::shared_ptr<Manager> const& owner, Quarn::MsgAddress const& acknowledge,
                      QString const& name, ReplayStreamPtr const& stream, LogListPtr const& logList,
                      Store::Pointer const& store);
    ~RepositoryWindows() override;

    bool processLog(LogEntry& entry) override;

protected:
    // What every by-path applier decides once the path is known.
    struct DecisionS {
        Quarn::NotToBackup::OpType meOperation = Quarn::NotToBackup::eNothing;
        Store::DedupE meDedup = Store::Dedup;
        Store::VersioningS moVersioning;
    };

    // Source path to store path; sets the current path.
    bool translate(QStringList& path, QString& stream, LogPath const& block);
    void decide(DecisionS& decision, LogEntry const& entry, QStringList const& path, bool directory,
                QString const& user, QList<std::uint32_t> const& rules);
    Quarn::NotToBackup::OpType verdict(bool directory);
    void logInvalidWrite();

    bool opCreateWin(LogEntry& entry);
    bool opReOpenWin(LogEntry& entry);
    bool opRenameWin(LogEntry& entry);
    bool opLinkWin(LogEntry& entry);
    bool opUnlinkWin(LogEntry& entry);
    bool opClose(LogEntry& entry);
    bool opResyncWin(LogEntry& entry);

    bool opWrite(LogEntry& entry);
    bool opWritePathWin(LogEntry& entry);
    bool opTruncateWin(LogEntry& entry);
    bool opSetAttrWin(LogEntry& entry);
    bool opSetSecurityWin(LogEntry& entry);
    bool opSetEaWin(LogEntry& entry);
    bool opSymlinkWin(LogEntry& entry);
    bool opSetFsctlWin(LogEntry& entry);
    bool opSetValidLengthWin(LogEntry& entry);
    bool opSetQuotaWin(LogEntry& entry);
    bool opSetVolumeInfoWin(LogEntry& entry);

    static QString processName(LogEntry const& entry);
    static QString text(LogBuffer const& buffer);

private:
    bool mbLinuxSource;
};

#endif
