#ifndef REPLICATION_CATALOGSTORE_RETENTION_H
#define REPLICATION_CATALOGSTORE_RETENTION_H

#include "replication/catalogstore/mdrules.h"

#include "baselibrary/lucenecomm.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

class MdDb;
class MdEvent;

namespace Quarn {
class LuceneChildManager;
}

// One retention record in memory: 168 bytes, little-endian, natural
// alignment; the retirement keeps such records in a paged list, so the layout
// is fixed. Time-based records hold their retirement time in seconds since
// 1970 (UTC), count-based ones the number of versions to keep.
struct RetentionRec {
    std::uint32_t eRecordType = 0;
    unsigned char aucObjId[32] = {};
    std::uint32_t uiReserved0 = 0;
    std::uint64_t ulEventSeqNum = 0;
    std::uint32_t uiEventSeqNumIndex = 0;
    std::uint32_t uiStoreId = 0;
    std::uint64_t ulFamilyId = 0;
    std::uint32_t uiInstance = 0;
    bool bIsBackup = false;
    unsigned char aucReserved1[3] = {};
    std::uint32_t uiRetention = 0;
    std::uint32_t uiRetentionType = 0;
    std::uint32_t uiRecoveryPointValue = 0;
    std::uint32_t uiRecoveryPointUnits = 0;
    std::uint32_t uiRecoveryTime = 0;
    std::uint32_t uiFilterType = 0;
    std::uint32_t uiStoreLocationId = 0;
    char acPolicyName[64] = {};
    std::uint32_t uiReserved2 = 0;

    QString objectId() const;
};

static_assert(sizeof(RetentionRec) == 168, "the retention record is 168 bytes");
static_assert(offsetof(RetentionRec, ulEventSeqNum) == 40 && offsetof(RetentionRec, ulFamilyId) == 56 &&
                  offsetof(RetentionRec, bIsBackup) == 68 && offsetof(RetentionRec, uiRetention) == 72 &&
                  offsetof(RetentionRec, uiStoreLocationId) == 96 && offsetof(RetentionRec, acPolicyName) == 100,
              "the retention record's fields sit where the retirement reads them");

// Writes the retention records of one catalogue event into the retention
// index: one for a snapshot (from its snapshot data operation), and for a
// version one per version data operation of each rule that triggered it,
// except that of a rule's count-based retentions only the largest is written.
// Also writes manual and lock records and deletes records.
//
// Every add or delete request is bracketed by the owner's processingLucene,
// so the worker does not freeze while it is in progress; the owner's count is
// back where it started after every call. Made for one event by the writer's
// thread and dropped after; the event, rules, index and owner outlive it.
class Retention {
public:
    using Command = Quarn::LuceneComm::Command;

    enum UnitE : int {
        eUnitInvalid = 0,
        eSeconds = 1,
        eMinutes = 2,
        eHours = 3,
        eDays = 4,
        eWeeks = 5,
        eMonths = 6,
        eYears = 7,
        eVersions = 8,
        eRealtime = 9,
        eLatest = 10
    };
    enum RetentionTypeE : int { eCountBased = 1, eTimeBased = 2 };
    // The latest retirement time a record can hold.
    static constexpr std::uint32_t RETIREMENT_LIMIT = 4294967295u;

    Retention(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index, bool isBackup);
    Retention(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
              std::uint64_t familyId);
    virtual ~Retention();

    virtual void createRecord(RetentionRec& record);
    virtual bool ruleToDataOps(DisDataOpList& out, unsigned ruleId);

    bool writeRecords(Quarn::XmlList& details);
    bool writeRecords();
    // From here on adds go out without waiting for the server, the sequence
    // number of each appended to `sequences`, whose replies the caller reads
    // later (MdDb::takeRefused); null: each add waits.
    void queueAdds(QList<std::uint64_t>* sequences) { mptQueued = sequences; }
    bool writeRecord(RetentionRec& record);
    bool writeLockRecord(RetentionRec& record, QString const& lockCookie);
    void createLockRecord(RetentionRec& record, QString const& lockCookie);
    bool formatRecord(RetentionRec& record, unsigned index, QString const& retention,
                      QString const& recoveryTimeObjective, QString const& recoveryPointObjective,
                      QString const& policyName);
    bool hasVersionCountRecord() const { return mbHasVersionCount; }
    Command const& command() const { return moCommand; }

    static bool units(int& unit, int& retentionType, QString const& text);
    static bool timeObjective(int& code, QString const& text);
    static bool retirementTime(unsigned& result, int unit, int value, QDateTime const& base);
    // retirementTime() from the current local time. Local-time arithmetic
    // has the C library look at the time zone on every call (a stat of the
    // zone file each time), and within one second the answer for a unit and
    // a value is the same: each thread keeps the answers of its current
    // second.
    static bool retirementFromNow(unsigned& result, int unit, int value);
    static bool retentionInfo(QString& retention, QString& recoveryTimeObjective, QString& recoveryPointObjective,
                              DisDataOpPtr const& operation);
    static bool versionValues(RetentionRec& record, QString const& retention, QString const& recoveryTimeObjective,
                              QString const& recoveryPointObjective);
    static bool createManualRecord(Command& command, QString const& objectId, unsigned replayId, int recordType,
                                   int unit, int length);
    static bool writeManualRecord(Quarn::LuceneChildManager* owner, QString& lockCookie, QString const& objectId,
                                  unsigned replayId, int recordType, int unit, int length, MdDb& index);
    static bool writeLockRecord(Quarn::LuceneChildManager* owner, QString& lockCookie, QString const& objectId,
                                unsigned replayId, int recordType, MdDb& index);
    static bool deleteRecord(Quarn::LuceneChildManager* owner, RetentionRec const& record, MdDb& index);
    static bool deleteRecord(Quarn::LuceneChildManager* owner, QByteArray const& objectId, int recordType,
                             std::uint64_t eventSequence, MdDb& index);
    static bool deleteLockRecord(Quarn::LuceneChildManager* owner, QString const& lockCookie,
                                 QString const& objectId, unsigned replayId, int recordType, MdDb& index);
    static bool deleteStoreRecords(unsigned storeId, MdDb& index, unsigned storeLocationId);

protected:
    MdEvent const* event() const { return mpoEvent; }
    MdRules* rules() const { return mpoRules; }

private:
    // The add request of the command built, bracketed for the owner.
    bool addCommand();
    // The records of the event; each one written also goes into `details`
    // when it is given.
    bool writeEventRecords(Quarn::XmlList* details);

    Quarn::LuceneChildManager* mpoOwner;
    MdEvent const* mpoEvent;
    MdRules* mpoRules;
    MdDb* mpoIndex;
    std::uint64_t mulFamilyId;
    bool mbIsBackup;
    Command moCommand;
    bool mbHasVersionCount;
    QList<std::uint64_t>* mptQueued = nullptr;
};

// The retention records of an object's copy in one cloud target: the
// target's own data operations, and the cloud's store location id.
class RetentionCloud : public Retention {
public:
    RetentionCloud(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
                   std::uint64_t familyId, std::uint32_t storeLocationId, QString const& cloud,
                   QString const& application);
    RetentionCloud(Quarn::LuceneChildManager* owner, MdEvent const* event, MdRules* rules, MdDb* index,
                   bool isBackup, std::uint32_t storeLocationId, QString const& cloud, QString const& application);

    void createRecord(RetentionRec& record) override;
    bool ruleToDataOps(DisDataOpList& out, unsigned ruleId) override;

private:
    std::uint32_t muiStoreLocationId;
    QString msCloud;
    QString msApplication;
};

#endif
