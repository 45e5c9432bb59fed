#ifndef REPLICATION_COMMON_DISDATAOP_H
#define REPLICATION_COMMON_DISDATAOP_H

#include "baselibrary/xmllist.h"

#include <QString>

namespace Quarn {
class Trace;
}

// A data operation of a policy: what the policy asks of its destinations
// (replicate, keep versions, block, index, ...). Each concrete class parses
// its own stanza in its constructor; a stanza with a defect leaves the
// operation id 0, and an operation with id 0 reports eInvalid, which its
// policy refuses. Built once while a rule set is read, read-only after.
class DisDataOp {
public:
    enum TypeE {
        eInvalid = 0,
        eReplicate = 1,
        eVersion = 2,
        eCdp = 3,
        eBackup = 4,
        eBlock = 5,
        eIndex = 6,
        eTrack = 7,
        eShred = 8,
        eClassificationTag = 9
    };

    explicit DisDataOp(Quarn::XmlList const& stanza);
    virtual ~DisDataOp();
    virtual TypeE type() const = 0;

    unsigned operationId() const { return muiOperationId; }
    QString const& name() const { return msName; }

protected:
    // The type when the operation id is set, else eInvalid.
    TypeE typeIfValid(TypeE type) const { return muiOperationId != 0 ? type : eInvalid; }

    unsigned muiOperationId;
    QString msName;
};

Quarn::Trace& operator<<(Quarn::Trace& trace, DisDataOp::TypeE type);

// A data operation that keeps data for a time: its retention and recovery
// objectives, as the stanza gives them (the catalogue interprets them).
class RetentionDataOp : public DisDataOp {
public:
    explicit RetentionDataOp(Quarn::XmlList const& stanza);

    QString const& retention() const { return msRetention; }
    QString const& recoveryPointObjective() const { return msRecoveryPointObjective; }
    QString const& recoveryTimeObjective() const { return msRecoveryTimeObjective; }

protected:
    QString msRetention;
    QString msRecoveryPointObjective;
    QString msRecoveryTimeObjective;
};

class ReplicateDataOp : public RetentionDataOp {
public:
    explicit ReplicateDataOp(Quarn::XmlList const& stanza) : RetentionDataOp(stanza) {}
    TypeE type() const override { return typeIfValid(eReplicate); }
};

class VersionDataOp : public RetentionDataOp {
public:
    explicit VersionDataOp(Quarn::XmlList const& stanza) : RetentionDataOp(stanza) {}
    TypeE type() const override { return typeIfValid(eVersion); }
};

class CdpDataOp : public RetentionDataOp {
public:
    explicit CdpDataOp(Quarn::XmlList const& stanza) : RetentionDataOp(stanza) {}
    TypeE type() const override { return typeIfValid(eCdp); }
};

class BackupDataOp : public RetentionDataOp {
public:
    explicit BackupDataOp(Quarn::XmlList const& stanza) : RetentionDataOp(stanza) {}
    TypeE type() const override { return typeIfValid(eBackup); }
};

class BlockDataOp : public DisDataOp {
public:
    explicit BlockDataOp(Quarn::XmlList const& stanza);
    TypeE type() const override { return typeIfValid(eBlock); }

    bool blockCreate() const { return mbBlockCreate; }
    bool blockRead() const { return mbBlockRead; }
    bool blockWrite() const { return mbBlockWrite; }
    bool blockDelete() const { return mbBlockDelete; }
    bool blockMove() const { return mbBlockMove; }
    bool logBlocked() const { return mbLogBlocked; }

private:
    bool mbBlockCreate;
    bool mbBlockRead;
    bool mbBlockWrite;
    bool mbBlockDelete;
    bool mbBlockMove;
    bool mbLogBlocked;
};

class IndexDataOp : public DisDataOp {
public:
    explicit IndexDataOp(Quarn::XmlList const& stanza);
    TypeE type() const override { return typeIfValid(eIndex); }

    bool indexFileNameAndAttribs() const { return mbIndexFileNameAndAttribs; }
    bool indexMetaData() const { return mbIndexMetaData; }
    bool indexFullContents() const { return mbIndexFullContents; }

private:
    bool mbIndexFileNameAndAttribs;
    bool mbIndexMetaData;
    bool mbIndexFullContents;
};

class TrackDataOp : public DisDataOp {
public:
    explicit TrackDataOp(Quarn::XmlList const& stanza);
    TypeE type() const override { return typeIfValid(eTrack); }

    bool logCreate() const { return mbLogCreate; }
    bool logRead() const { return mbLogRead; }
    bool logWrite() const { return mbLogWrite; }
    bool logDelete() const { return mbLogDelete; }
    bool logMove() const { return mbLogMove; }

private:
    bool mbLogCreate;
    bool mbLogRead;
    bool mbLogWrite;
    bool mbLogDelete;
    bool mbLogMove;
};

class ShredDataOp : public DisDataOp {
public:
    explicit ShredDataOp(Quarn::XmlList const& stanza) : DisDataOp(stanza) {}
    TypeE type() const override { return typeIfValid(eShred); }
};

class ClassificationTagDataOp : public DisDataOp {
public:
    explicit ClassificationTagDataOp(Quarn::XmlList const& stanza);
    TypeE type() const override { return typeIfValid(eClassificationTag); }

    QString const& sensitivity() const { return msSensitivity; }
    QString const& group() const { return msGroup; }
    QString const& customType() const { return msCustomType; }
    QString const& customValue() const { return msCustomValue; }

private:
    QString msSensitivity;
    QString msGroup;
    QString msCustomType;
    QString msCustomValue;
};

#endif
