#ifndef REPLICATION_REPOSITORY_METADATAREQUESTS_H
#define REPLICATION_REPOSITORY_METADATAREQUESTS_H

#include "replication/repository/managerthread.h"
#include "replication/repository/storecache.h"

#include "replication/common/filehandle.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/extent.h"

#include <QString>

#include <cstdint>

// The catalogue requests thread ("Repository Metadata Requests"): it opens
// the request channel of the catalogue store (through the manager, which
// passes the messages on) and carries out each request record the catalogue
// store writes to it, one per buffer: release a file node, delete a snapshot
// (the release of a snapshot handle), erase a store marked for deletion,
// update a snapshot's policy details. Deleted snapshots and stores are told
// to the statistics thread.
//
// Record (integers little-endian):
//    0  u32 kind: 1 Release, 3 DeleteStore, 4 UpdateSnapshot (others skipped)
//    4  32 bytes FileHandle
//   UpdateSnapshot only:
//   36  u32 policy, 40 u32 operation id, 44 u32 rule set, 48 u8 indexed,
//   49  label, UTF-8, ended by a zero byte
// A record shorter than its kind needs, or an UpdateSnapshot whose label has
// no zero byte, is skipped with a log entry. A request that fails while the
// repository shuts down ends the thread, its buffer kept for the next start;
// any other failure is logged once and retried, with a growing pause, the
// record staying first.
//
// Everything belongs to the thread.
class MetadataRequests : public Manager::Thread, public Quarn::ChildManager {
public:
    static inline QString const NAME = QStringLiteral("Repository Metadata Requests");
    static inline QString const RETRY_POST = QStringLiteral("MetadataRequestsRetryPost");
    static constexpr std::uint32_t KIND_RELEASE = 1;
    static constexpr std::uint32_t KIND_DELETE_STORE = 3;
    static constexpr std::uint32_t KIND_UPDATE_SNAPSHOT = 4;
    static constexpr unsigned HANDLE_OFFSET = 4;
    static constexpr unsigned RECORD_SIZE = 36;
    static constexpr unsigned UPDATE_FIXED_SIZE = 49;
    // The shortest UpdateSnapshot: an empty label and its zero byte.
    static constexpr unsigned UPDATE_MINIMUM_SIZE = 50;
    static constexpr unsigned FIRST_RETRY_MS = 250;
    static constexpr unsigned LAST_RETRY_MS = 60000;

    explicit MetadataRequests(boost::shared_ptr<Manager> const& manager);
    ~MetadataRequests() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

protected:
    void threadMain() override;

private:
    enum OutcomeE { eOutcomeDone, eOutcomeFailed };

    OutcomeE perform(Quarn::Extent const& record, QString& what);
    OutcomeE releaseHandle(FileHandle const& handle, QString& what);
    OutcomeE deleteStore(FileHandle const& handle, QString& what);
    OutcomeE deleteSnapshot(FileHandle const& handle, QString& what);
    OutcomeE updateSnapshot(FileHandle const& handle, Quarn::Extent const& record, QString& what);
    void notify(QString const& type, FileHandle const& handle);
    bool pause(unsigned milliseconds);

    StoreCache moStores;
};

#endif
