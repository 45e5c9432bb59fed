#ifndef RULESBUILDER_DATAOPERATION_H
#define RULESBUILDER_DATAOPERATION_H

#include "rulesbuilder/uiworkfile.h"

#include <QList>
#include <QString>

#include <boost/any.hpp>

// What an operation box does; taken from its "defaultname".
enum OperationKind {
    eOperationUnknown = 0,
    eOperationVersion = 1,
    eOperationCdp = 2,
    eOperationMirror = 3,
    eOperationBackup = 4,
    eOperationBlock = 5,
    eOperationIndex = 6,
    eOperationLog = 7,
    eOperationShred = 8,
    eOperationClassificationTag = 9,
    eOperationLocalSnapshot = 10
};

// How replicated changes travel.
enum CommsMode { eCommsJournaled = 0, eCommsSync = 1, eCommsAsync = 2, eCommsNotChosen = 3 };

// One operation name's access level ("log_access" .. "block_operation").
struct FsAction {
    QString msOperation;
    QString msAction;
    CommsMode meMode;
};

// One operation box: its kind, id, title and the kind's parameter record.
struct OperationEntry {
    OperationKind meKind;
    int miId;
    QString msTitle;
    boost::any moParams;
};

struct BlockParamsT {
    bool mbCreate = false;
    bool mbWrite = false;
    bool mbRead = false;
    bool mbDel = false;
    bool mbMove = false;
    bool mbLog = false;
};

struct TrackParamsT {
    bool mbCreate = false;
    bool mbWrite = false;
    bool mbRead = false;
    bool mbDel = false;
    bool mbMove = false;
};

struct ReplicationParamsT {
    QString msRetentionType;
    unsigned muiRetentionCount = 0;
    QString msRetentionUnits;
    QString msRpoType;
    unsigned muiRpoCount = 0;
    QString msRpoUnits;
    QString msRto;
    QString msSchedule;
    bool mbSnapshot = false;
};

struct ShredParamsT {};

struct ClassificationParamsT {
    QString msConfidentiality;
    QString msGroup;
    QString msCustomType;
    QString msCustomValue;
};

struct IndexParamsT {
    bool mbFileName = false;
    bool mbMetaData = false;
    bool mbFullContent = false;
};

// The reader of a data-operation work file (".opr"): the chain of operation
// boxes of one file becomes a list of operation entries, the merged access
// level of every file-system (or Exchange) operation name, a few summary
// flags and the comms mode its replicating boxes chose.
//
// Invariants after read(): every action's mode is the file's comms mode,
// which is then never "not chosen"; an operation name appears once in the
// action list, at the strongest level any box asked for.
class DataOperation : public UiWorkFile {
public:
    DataOperation(QString const& path, int filterType, Compiler* compiler);
    ~DataOperation() override;

    // Reads the file; the number of operation boxes visited (0 when it
    // cannot be read or holds none).
    int read();

    void setAction(QString const& operation, QString const& action);

    bool replicates() const { return mbReplicates; }
    bool blocksWrite() const { return mbBlocksWrite; }
    bool blocksAll() const { return mbBlocksAll; }
    CommsMode commsMode() const { return meCommsMode; }
    int filterType() const { return miFilterType; }
    int actionCount() const { return static_cast<int>(mtFsActions.size()); }
    FsAction const& actionAt(int index) const { return mtFsActions.at(index); }
    int operationCount() const { return static_cast<int>(mtOperations.size()); }
    OperationEntry const& operationAt(int index) const { return mtOperations.at(index); }
    // The boxes of the file that its chain does not reach (their kind, id
    // and title only): they are not read and take no part in the policy.
    QList<OperationEntry> const& unlinkedOperations() const { return mtUnlinked; }

    // Copies the seven logging flags out; true when any is set.
    bool loggingFlags(bool& logBlocked, bool& create, bool& write, bool& append, bool& read, bool& del,
                      bool& move) const;
    void trace() const;

    static QString operationKindName(int kind);
    // The kind's "defaultname" in the work file ("Mirror", "Cdp", ...).
    static QString operationDefaultName(int kind);
    static int operationKindFromName(QString const& defaultName);
    // The stronger of two access levels.
    static QString combineAction(QString const& current, QString const& added);

private:
    OperationEntry startEntry(QDomElement const& node, QDomElement const& attributes) const;
    void readReplication(QDomElement const& node, QDomElement const& attributes, OperationKind kind);
    bool readBlock(QDomElement const& node, QDomElement const& attributes);
    bool readTrack(QDomElement const& node, QDomElement const& attributes);
    void readIndex(QDomElement const& node, QDomElement const& attributes);
    void readShred(QDomElement const& node, QDomElement const& attributes);
    void readClassificationTag(QDomElement const& node, QDomElement const& attributes);
    QString quotedName() const;

    bool mbLogBlocked;
    bool mbLogCreate;
    bool mbLogWrite;
    bool mbLogAppend;
    bool mbLogRead;
    bool mbLogDelete;
    bool mbLogMove;
    bool mbReplicates;
    bool mbBlocksWrite;
    bool mbBlocksAll;
    CommsMode meCommsMode;
    int miFilterType;
    QList<FsAction> mtFsActions;
    QList<OperationEntry> mtOperations;
    QList<OperationEntry> mtUnlinked;
};

#endif
