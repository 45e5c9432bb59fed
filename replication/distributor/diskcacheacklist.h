#ifndef REPLICATION_DISTRIBUTOR_DISKCACHEACKLIST_H
#define REPLICATION_DISTRIBUTOR_DISKCACHEACKLIST_H

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

// The sequence numbers a dispatcher wrote to its disk-cache files and that
// still await acknowledgement, grouped by cache file (oldest first; the last
// is the file being written), then by rule and source node. A file may be
// deleted once none of its numbers is pending and it is neither the last
// file nor the one the reader is in. miPendingAcks is the number held over
// all files; each file's pending count is the number it holds.
//
// No lock: the owning queue calls it under its own mutex.
class DiskCacheAckList {
public:
    DiskCacheAckList();

    void addFile(QString const& name);
    void setLastFileSize(std::uint64_t size);
    bool add(std::uint64_t sequence, Quarn::MachineName const& source, QList<unsigned> const& rules);
    void ack(std::uint64_t sequence, Quarn::MachineName const& source, unsigned rule);
    void ackAndRemoveAll();
    bool takeRemovableFile(QString& name, std::uint64_t& size, QString const& readerFile);
    QString firstFile(std::uint64_t& bytes) const;
    int fileCount() const;
    int pendingAcks() const { return miPendingAcks; }
    void clear();
    void display() const;
    Quarn::XmlList pendingSources() const;

private:
    using SequenceHash = QHash<Quarn::MachineName, QList<std::uint64_t>>;
    struct CacheFile {
        QString msName;
        int miPending = 0;
        std::uint64_t mulSize = 0;
        QHash<unsigned, SequenceHash> mqRules;
    };

    QList<std::shared_ptr<CacheFile>> mqFileList;
    int miPendingAcks;
};

#endif
