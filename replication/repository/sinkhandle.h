#ifndef REPLICATION_REPOSITORY_SINKHANDLE_H
#define REPLICATION_REPOSITORY_SINKHANDLE_H

#include "replication/repository/dirkey.h"
#include "replication/repository/store.h"

#include "replication/common/datasink.h"

#include "baselibrary/trace.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace Quarn {
class PagedList;
}

class ActiveHandle;
class ActiveStream;

// One file of the source held open on the sink side: the store's active
// handle of the file and the stream the source opened, kept by the sink's
// open-handle table under the open's sequence number.
//
// Kind 1 (eActive) holds both references and the entry's link id; kinds 2
// (eExcluded: the file is not kept) and 3 (eNeedsResync: the open was never
// seen) are markers with every member empty, and the operations accept and
// drop what they are given. mbDataStream always says whether msStream is
// "Data". Used only on the thread that applies the store's changes.
class SinkHandle : public DataSink::OpenHandle {
public:
    enum KindE : unsigned { eActive = 1, eExcluded = 2, eNeedsResync = 3 };
    using Pointer = boost::shared_ptr<SinkHandle>;

    // An open stream of a file of the store; starts a version of the file
    // when the rules passed ask for one.
    SinkHandle(unsigned kind, std::shared_ptr<ActiveHandle> handle, std::shared_ptr<ActiveStream> stream,
               DirKey const& key, QStringList const& path, QString const& streamName, QString const& user,
               QString const& process, std::uint32_t ruleSet, QList<std::uint32_t> const& rules);
    // A marker.
    explicit SinkHandle(unsigned kind);
    // Closes the stream through the active handle.
    ~SinkHandle() override;
    SinkHandle(SinkHandle const&) = delete;
    SinkHandle& operator=(SinkHandle const&) = delete;

    std::uint32_t link() const { return muiLink; }
    QString const& user() const { return msUser; }
    QString const& process() const { return msProcess; }
    QString const& streamName() const { return msStreamName; }
    bool isDataStream() const { return mbDataStream; }
    std::uint32_t writeCount() const { return muiWriteCount; }

    // The data-range operations pass the source time on only for the Data
    // stream (0 otherwise), so that a named stream leaves the file's times.
    bool write(std::uint32_t sourceTime, std::uint64_t offset, void const* data, unsigned length,
               bool withinLength);
    // Replaces the file's "Security" stream (made when missing) by the data.
    bool writeSecurity(void const* data, unsigned length);
    bool truncate(std::uint32_t sourceTime, std::uint64_t size, std::uint32_t options, bool flag);
    bool dirty();
    bool sparse();
    bool zeroData(std::uint32_t sourceTime, std::uint64_t from, std::uint64_t to);
    bool attr(bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created, bool setAttributes,
              std::uint32_t attributes);
    bool removeStream();
    std::uint32_t nodeType() const;
    bool renameStream(QString const& newName);
    std::uint64_t fileId() const;
    std::uint64_t size();
    DirKey directoryKey() const;
    std::shared_ptr<ActiveHandle> activeHandle() const { return mpoHandle; }
    std::shared_ptr<ActiveStream> stream() const { return mpoStream; }

    void display(std::uint32_t sequence, TraceLevelE level) const;

private:
    std::uint32_t muiLink;
    QString msUser;
    QString msProcess;
    std::shared_ptr<ActiveHandle> mpoHandle;
    std::shared_ptr<ActiveStream> mpoStream;
    QString msStreamName;
    bool mbDataStream;
    std::uint32_t muiWriteCount;
};

// The sink's open files by the source's open sequence number, kept in the
// data sink's open-handle hash (which holds only SinkHandles), and their
// records in the store's state file between runs. Used only on the sink's
// thread.
//
// Saved form, each record packed aligned from a fresh buffer: a count record
// (u32), then per handle: sequence u32, file id u64, file node u64, stream
// index u32 (1-based within one save, shared by handles sharing a stream; 0
// for markers), stream id u64, stream name, directory id u64, entry name,
// user, process, kind u32 (the node type for open files), link u32. The
// stream index only tells which handles share a stream: a writer that keeps
// one numbering over many writes (the durable table) may use any numbers.
class SinkHandleTable {
public:
    using Hash = QHash<unsigned, DataSink::OpenHandlePtr>;
    static constexpr std::uint32_t NO_HANDLE = 0xFFFFFFFFu;

    explicit SinkHandleTable(Hash& table) : mtTable(table) {}

    void insert(std::uint32_t sequence, SinkHandle::Pointer const& handle);
    void insertMarker(std::uint32_t sequence, unsigned kind);
    // Never empty: an unknown sequence number gets a needs-resync marker.
    SinkHandle::Pointer handle(std::uint32_t sequence);
    SinkHandle::Pointer removeHandle(std::uint32_t sequence);

    // How load takes a saved handle back. eKept: the state of a clean stop,
    // whose save kept the file's node and its stream for the next run.
    // eLive: a table written while the store ran, whose files are found
    // again as the store's live tree has them (the file's current node, its
    // stream of that id or name); a file or stream that is gone is dropped.
    enum ReopenE { eKept, eLive };

    // Writes the handles after the store's own records and empties the table
    // once the count is written; false when a write failed, and then the
    // list must not replace the state file.
    bool save(Quarn::PagedList& state);
    // The records save writes, packed, with the table left as it is.
    QList<QByteArray> records();
    // The stream index of a stream in records that number them so.
    using Numbering = std::function<unsigned(ActiveStream const*)>;
    QList<QByteArray> records(Numbering const& numbering);
    // Reads what save wrote from the list positioned after the store's
    // records; handles whose stream or file cannot be had again are dropped.
    void load(Store& store, Quarn::PagedList& state, ReopenE reopen = eKept);
    // The same from the records themselves, the count first.
    void load(Store& store, QList<QByteArray> const& records, ReopenE reopen);

private:
    // Hands each record to put, the count first, until put fails; keep: the
    // table is saved for the next run, which takes its files back as eKept.
    // Streams are numbered 1, 2, ... in the order met unless numbering is
    // given.
    bool pack(bool keep, std::function<bool(Quarn::Extent const&)> const& put, Numbering const& numbering = {});
    // Takes the records that next hands over, the count first.
    void load(Store& store, std::function<bool(QByteArray&)> const& next, ReopenE reopen);

    Hash& mtTable;
};

#endif
