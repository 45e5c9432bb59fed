#ifndef REPLICATION_CATALOGSTORE_DBRECORD_H
#define REPLICATION_CATALOGSTORE_DBRECORD_H

#include "replication/common/repmetadata.h"

#include "baselibrary/lucenecomm.h"

#include <QString>

#include <cstdint>

class MdEvent;
class MdRules;

// The field list of one index record, composed from a catalogue event and
// the rules of its store into a command the caller sends. compose() adds the
// fields in a fixed order; file and version records tell afterwards through
// metadataOk() whether the metadata fields made it (a record without them is
// not sent). A record refers to the command, event and rules, which must
// outlive it; one thread.
class DbRecord {
public:
    using Command = Quarn::LuceneComm::Command;

    DbRecord(Command& command, MdEvent const& event, MdRules& rules, unsigned recordType);
    virtual ~DbRecord();

    virtual void compose();
    virtual void addStoreName();
    virtual void addStoreLocationId();

    unsigned recordType() const { return muiRecordType; }

protected:
    // A text field with empty options, traced.
    void addText(QString const& name, QString const& value);

    Command& moCommand;
    MdEvent const& moEvent;
    MdRules& moRules;
    unsigned muiRecordType;
};

// A record about one object: its id, sequence, filter type and path.
class ObjectDbRecord : public DbRecord {
public:
    ObjectDbRecord(Command& command, MdEvent const& event, MdRules& rules, unsigned recordType);

    void compose() override;
    // The metadata fields of a repository metadata record; false (and none)
    // for an empty one.
    virtual bool metadata(RepMetadata const& metadata);

    bool metadataOk() const { return mbMetadataOk; }

protected:
    bool mbMetadataOk;
};

// A file's born (type 4) or life (type 5) record in a snapshot.
class FileDbRecord : public ObjectDbRecord {
public:
    FileDbRecord(Command& command, MdEvent const& event, MdRules& rules, RepMetadata const& metadata,
                 std::uint32_t bornInstance, std::uint32_t endInstance, QString const& machine,
                 QString const& storeName, unsigned recordType);

    void compose() override;
    void addStoreName() override;

private:
    std::uint32_t muiBornInstance;
    std::uint32_t muiEndInstance;
    QString msMachine;
    QString msStoreName;
    RepMetadata const& moMetadata;
};

// A version record of a file.
class VersionDbRecord : public ObjectDbRecord {
public:
    VersionDbRecord(Command& command, MdEvent const& event, MdRules& rules, std::uint64_t familyId);

    void compose() override;
    void addStoreName() override;
    virtual void addMachine();

protected:
    std::uint64_t mulFamilyId;
};

// The version record of an object's copy in a cloud target.
class VersionCloudDbRecord : public VersionDbRecord {
public:
    VersionCloudDbRecord(Command& command, MdEvent const& event, MdRules& rules, std::uint64_t familyId,
                         std::uint32_t locationId, QString const& name, QString const& cloudStoreName);

    void addStoreName() override;
    void addStoreLocationId() override;

private:
    QString msName;
    QString msCloudStoreName;
    std::uint32_t muiLocationId;
};

// The life record that closes a born record read back from the index.
class FileLifeRecord {
public:
    static void compose(Quarn::LuceneComm::Command& command, Quarn::LuceneComm::Reply const& born,
                        std::uint64_t endInstance);
};

#endif
