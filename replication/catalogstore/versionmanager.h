#ifndef REPLICATION_CATALOGSTORE_VERSIONMANAGER_H
#define REPLICATION_CATALOGSTORE_VERSIONMANAGER_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace Quarn {
class LuceneChildManager;
}

// Makes the catalogue's records of one repository version event. It looks up
// which earlier versions the file's history links the event to (a rename or
// a rewrite keeps the history going), drops an event that adds no version,
// adds the version's own record and the records of its retentions, and ends
// the older versions that a retention by count no longer keeps.
//
// Either all four index connections are up (`mbConnected`) or none is; they
// share one wait condition on the owner. Every add and commit is bracketed by
// the owner's processingLucene so the owner never freezes in the middle of
// one. Runs on its owner's thread only; the cloud version manager derives
// from it.
//
// In batches (queueWrites) the records go out without a wait for each, and
// commitAll() is the batch's one round trip on each server: it commits, and
// tells which events' records the servers refused as malformed; a write they
// could not carry out leaves the batch unconfirmed, to be written again (the
// connection counts as lost, MdDb). Until then the batch's
// own versions are found by their family look-up from `mtPending` (the index
// finds only what was committed); `mtVersionAdds` and `mtRetentionAdds` map
// the batch's queued adds to the events in `mtBatchEvents`. All three are
// emptied by a commit that both servers confirmed.
class VersionManager {
public:
    enum ResultE : int { eFailed = 0, eCreated = 1, eDiscarded = 2 };

    explicit VersionManager(Quarn::LuceneChildManager* owner);
    virtual ~VersionManager();
    VersionManager(VersionManager const&) = delete;
    VersionManager& operator=(VersionManager const&) = delete;

    virtual bool createVersionCommand(Quarn::LuceneComm::Command& command, VersionEvent& event, MdRules& rules,
                                      unsigned long long familyId);
    virtual bool writeRetention(VersionEvent& event, unsigned long long familyId, MdRules& rules,
                                bool& retireByCount);
    virtual bool commitAll();

    bool connect();
    void disconnect();

    // From here on the records of each version are queued (see the class
    // comment); false: each add waits for its server, as the cloud version
    // manager's callers want.
    void queueWrites(bool queued)
    {
        mbQueued = queued;
        moVersionDb.holdQueued(queued);
        moRetentionDb.holdQueued(queued);
    }
    // Each version written from here on first deletes the records an earlier
    // run may have written for it (an event written again after a crash,
    // whose writes a server may have committed by itself).
    void replaceWrites(bool replace) { mbReplacing = replace; }
    // Versions written since the last confirmed commit.
    bool batchOpen() const { return !mtBatchEvents.isEmpty(); }
    // The records of the events whose queued records a server refused as
    // malformed, as the last confirmed commitAll() found them; forgotten
    // once taken.
    QList<QByteArray> takeRefusedEvents();
    bool isConnected() const { return mbConnected; }
    // Connected, and every connection to the servers still works.
    bool connectionsValid() const
    {
        return mbConnected && moVersionDb.isValid() && moVersionSearchDb.isValid() && moRetentionDb.isValid() &&
               moRetentionSearchDb.isValid();
    }
    // A server refused a delete that makes way for a record written again
    // (a server started again that has not yet opened its index): the
    // writes are to be tried again, not the event given up. Cleared by
    // connect().
    bool serverRefused() const { return mbServerRefused; }

    // 0 failed, 1 created, 2 discarded (ResultE).
    int createVersion(unsigned long long& familyId, bool& retireByCount, VersionEvent& event, MdRules& rules);
    bool writeObjectRecord(Quarn::LuceneComm::Command& record, VersionEvent& event, unsigned long long familyId,
                           MdRules& rules);
    bool retireVersions(VersionEvent& event);

protected:
    // The family of the event's previous object; `attempts` searches, the
    // fast database committed between them. A miss leaves the event's own
    // sequence number as the family id.
    void uniqueId(unsigned long long& familyId, bool& found, QString& lastPath, bool& previousResync,
                  unsigned long long& previousSequence, VersionEvent& event, int attempts);
    int checkVersionEvent(unsigned long long& familyId, VersionEvent& event, MdRules& rules, bool found,
                          QString const& lastPath);
    static bool isNewObject(VersionEvent const& event) { return event.prevIsNull() || event.treatAsNew(); }
    // The version of the batch that is the newest of its object, as the
    // family look-up reads it from the index.
    struct PendingS {
        unsigned long long familyId = 0;
        unsigned long long sequence = 0;
        QString path;
        bool resynced = false;
    };
    static QString pendingKey(unsigned int storeId, QString const& objectId);
    // The batch's event of a queued add's sequence number, in `refused`.
    void collectRefused(QList<std::uint64_t> const& sequences, QHash<std::uint64_t, qsizetype> const& adds,
                        QList<qsizetype>& refused) const;

    Quarn::LuceneChildManager* mpoOwner;
    MdDb moVersionDb;
    MdDb moVersionSearchDb;
    MdDb moRetentionDb;
    MdDb moRetentionSearchDb;
    bool mbConnected;
    boost::shared_ptr<Quarn::ChildManager::ConditionDone> mpoCondition;
    bool mbQueued = false;
    bool mbReplacing = false;
    bool mbServerRefused = false;
    QHash<QString, PendingS> mtPending;
    QList<QByteArray> mtBatchEvents;
    QHash<std::uint64_t, qsizetype> mtVersionAdds;
    QHash<std::uint64_t, qsizetype> mtRetentionAdds;
    QList<QByteArray> mtRefusedEvents;
};

#endif
