#ifndef REPLICATION_CATALOGSTORE_CLOUDVERSIONMANAGER_CLOUDVERSIONMANAGER_H
#define REPLICATION_CATALOGSTORE_CLOUDVERSIONMANAGER_CLOUDVERSIONMANAGER_H

#include "replication/catalogstore/locationhash/locationhash.h"
#include "replication/catalogstore/mddb.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <boost/shared_ptr.hpp>

class MdRules;
class VersionEvent;

namespace Quarn {
class LuceneChildManager;
}

// Writes the catalogue records of versions copied to a cloud: a version
// record that names the cloud location (its location id and the
// application as store name) and the cloud's retention records, and hands
// both back so that they can be stored beside the copy in the cloud.
//
// It keeps the part of the version manager that the cloud copy uses (the
// fast version and retention databases, the version record write and the
// commit); the family search and the retirement stay with the version
// service. Connected once by its owner's thread and used by that thread
// only. The current location is empty until setLocation; a location without
// an index in the cloud location map writes nothing.
class CloudVersionManager {
public:
    using Command = Quarn::LuceneComm::Command;

    explicit CloudVersionManager(Quarn::LuceneChildManager* owner);
    virtual ~CloudVersionManager();
    CloudVersionManager(CloudVersionManager const&) = delete;
    CloudVersionManager& operator=(CloudVersionManager const&) = delete;

    // Connects the fast version and retention databases; false (and none
    // connected) when one cannot be reached.
    bool connect();
    void disconnect();
    bool isConnected() const { return mbConnected; }

    void setLocation(QString const& rsCloud, QString const& rsApp);
    CloudLocation const& location() const { return moLocation; }

    // The add command of the version record for the current location.
    virtual bool createVersionCommand(Command& command, VersionEvent& event, MdRules& rules,
                                      unsigned long long familyId);
    // Sends the version record to the version database; record receives it.
    bool writeObjectRecord(Command& record, VersionEvent& event, unsigned long long familyId, MdRules& rules);
    // Writes the cloud's retention records; rRecord receives their command.
    virtual bool writeRetention(Quarn::XmlList& rRecord, VersionEvent& event, unsigned long long familyId,
                                MdRules& rules, bool& retireByCount);
    // Both records for the current location; rRecords receives "Retention"
    // and "Object".
    bool writeCloudRecords(Quarn::XmlList& rRecords, VersionEvent& event, unsigned long long familyId,
                           MdRules& rules, bool& retireByCount);
    bool commitAll();

private:
    // The location id of the current location; 0 when it has no index.
    std::uint32_t locationId();

    Quarn::LuceneChildManager* mpoOwner;
    MdDb moVersionDb;
    MdDb moRetentionDb;
    bool mbConnected = false;
    boost::shared_ptr<Quarn::ChildManager::ConditionDone> mpoCondition;
    CloudLocation moLocation;
    CloudLocationHash moLocations;
};

#endif
