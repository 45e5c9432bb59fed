#ifndef REPLICATION_CATALOGSTORE_VERSIONMANAGER_H
#define REPLICATION_CATALOGSTORE_VERSIONMANAGER_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"

#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace Quarn {
class LuceneChildManager;
}

// Turns one version event of the repository into catalogue records: finds
// the version's family (the chain of versions of one file across renames and
// rewrites), decides whether the event is a new version at all, writes the
// version record and its retention records, and retires the versions that
// fall out of a count-based retention.
//
// Either all four index connections are up (`mbConnected`) or none is; they
// share one wait condition on the owner. Every add and commit is bracketed by
// the owner's processingLucene so the owner never freezes in the middle of
// one. Runs on its owner's thread only; the cloud version manager derives
// from it.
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
    bool isConnected() const { return mbConnected; }
    // Connected, and every connection to the servers still works.
    bool connectionsValid() const
    {
        return mbConnected && moVersionDb.isValid() && moVersionSearchDb.isValid() && moRetentionDb.isValid() &&
               moRetentionSearchDb.isValid();
    }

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

    Quarn::LuceneChildManager* mpoOwner;
    MdDb moVersionDb;
    MdDb moVersionSearchDb;
    MdDb moRetentionDb;
    MdDb moRetentionSearchDb;
    bool mbConnected;
    boost::shared_ptr<Quarn::ChildManager::ConditionDone> mpoCondition;
};

#endif
