#ifndef REPLICATION_CATALOGSTORE_RETIREMENT_RETIREMENT_H
#define REPLICATION_CATALOGSTORE_RETIREMENT_RETIREMENT_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/retention.h"

#include "baselibrary/pagedlist.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>

namespace Quarn {
class LuceneChildManager;
}

// Removes from the catalogue, and from the repository, what the retention
// records no longer keep: retention records whose time has passed, file
// families beyond their count of versions, the file life records no backup
// snapshot needs any more, and, on request, one snapshot or a whole store.
//
// Every index operation goes through a connection handed in by the caller and
// is bracketed by the calling worker's processingLucene, so the worker does
// not freeze in the middle of one. Every repository request goes to the
// catalogue store's main context; a reply that does not come within the
// reply limit counts as a failure. An object whose release cannot be handed
// on keeps its version (or snapshot) and retention records, so the next pass
// tries again.
//
// The only state kept between calls is the retained-object table (Base64
// object id -> receiver), which the owner replaces as a whole; retirement by
// time skips every record whose object is in it. One thread uses an object.
class Retirement {
public:
    using RetainedTable = QHash<QString, int>;

    // Records read per search round, and per page of a round.
    static unsigned const DEFAULT_ROUND_SIZE = 100000;
    static unsigned const PAGE_SIZE = 1000;
    // The longest wait for the catalogue store's answer to a repository
    // request.
    static int const REPLY_LIMIT_SECONDS = 60;

    enum RepositoryOperationE : std::uint32_t { eReleaseObject = 1, eDeleteStore = 3 };

    Retirement();

    bool retireTimes(Quarn::LuceneChildManager& manager, MdDb& snapshot, MdDb& mainSnapshot, MdDb& version,
                     MdDb& fastRetention, MdDb& slowRetention);
    bool retireTimesVersion(Quarn::LuceneChildManager& manager, unsigned now, MdDb& fastRetention,
                            MdDb& slowRetention, MdDb& version);
    bool retireTimesSnapshot(Quarn::LuceneChildManager& manager, unsigned now, MdDb& fastRetention,
                             MdDb& slowRetention, MdDb& snapshot, MdDb& mainSnapshot);
    // `retired` counts the records whose retention record was deleted.
    bool retireTimesList(Quarn::LuceneChildManager& manager, Quarn::PagedList& list, MdDb& deleteIndex,
                         MdDb& countIndex, MdDb& third, MdDb& fourth, unsigned* retired = nullptr);
    bool getAllRecords(Quarn::LuceneChildManager& manager, Quarn::PagedList& list, unsigned& highestRetention,
                       unsigned& matches, MdDb::Command const& search, MdDb& index);
    bool retireVersions(Quarn::LuceneChildManager& manager, std::uint32_t storeId, std::uint64_t familyId,
                        std::uint64_t highestSequence, MdDb& version, MdDb& searchIndex, MdDb& deleteIndex);
    // `deleted` tells whether the retention record went (a release that
    // could not be handed on keeps it).
    bool retireVersionRecord(Quarn::LuceneChildManager& manager, unsigned count, RetentionRec const& record,
                             MdDb& deleteIndex, MdDb& version, bool* deleted = nullptr);
    bool retireSnapshotRecord(Quarn::LuceneChildManager& manager, unsigned count, RetentionRec const& record,
                              MdDb& deleteIndex, MdDb& snapshot, MdDb& mainSnapshot, bool* deleted = nullptr);
    bool getObjectRetentionCount(Quarn::LuceneChildManager& manager, unsigned& count, RetentionRec const& record,
                                 MdDb& index);
    unsigned countStoreSnapshots(std::uint32_t storeId, MdDb& index);
    bool getStoreSnapshotsAndInstance(Quarn::LuceneChildManager& manager, unsigned& previous, unsigned& next,
                                      unsigned instance, MdDb& index, RetentionRec const& record);
    bool retireSnapshotFiles(Quarn::LuceneChildManager& manager, MdDb& searchIndex, MdDb& deleteIndex,
                             RetentionRec const& record);
    bool retireRepositoryObject(Quarn::LuceneChildManager& manager, unsigned char const* objectId);
    bool deleteVersionObject(Quarn::LuceneChildManager& manager, MdDb& version, QString const& objectId,
                             std::uint64_t sequence);
    bool isRetained(RetentionRec const& record) const;
    void setRetainedObjects(RetainedTable const& table);
    static bool toRetentionRecord(RetentionRec& record, MdDb::Reply const& result);

    bool retireSnapshot(bool& queue, Quarn::LuceneChildManager& manager, std::uint32_t replayId,
                        QString const& snapshotHandle, MdDb& fastRetention, MdDb& slowRetention, MdDb& snapshot,
                        MdDb& mainSnapshot);
    bool retireStore(std::uint32_t replayId, QString const& storeHandle, Quarn::LuceneChildManager& manager,
                     MdDb& snapshot, MdDb& version, MdDb& fastRetention, std::uint32_t storeLocationId);

    // True for the text of a 32-byte handle that is not all zero.
    static bool isHandle(QString const& text);
    // The 36 bytes of a repository request: operation and handle.
    static QByteArray repositoryRequest(std::uint32_t operation, unsigned char const* handle);
    // Records per search round; lowered by tests.
    void roundSize(unsigned size) { muiRoundSize = size == 0 ? DEFAULT_ROUND_SIZE : size; }
    unsigned roundSize() const { return muiRoundSize; }

private:
    // Sends one request to the catalogue store and waits for its answer.
    bool sendRepositoryRequest(Quarn::LuceneChildManager& manager, QByteArray const& data);
    // Rounds of expired records of one kind until none is left.
    bool retireExpired(Quarn::LuceneChildManager& manager, MdDb::Command const& search, bool versions,
                       MdDb& fastRetention, MdDb& slowRetention, MdDb& third, MdDb& fourth);

    RetainedTable mtRetained;
    unsigned muiRoundSize;
};

#endif
