#ifndef QUARN_UI_RECOVERYOBJECT_H
#define QUARN_UI_RECOVERYOBJECT_H

#include "ui/restorefielddata.h"

#include "baselibrary/machinename.h"
#include "baselibrary/results.h"

#include <QDateTime>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QString>
#include <QVariant>

#include <boost/shared_ptr.hpp>

#include <memory>

class RecoveryObjectModel;

// What a recovery object is. Each value is a set of flag bits, and callers
// test single bits: a backup file, for one, also carries the backup-item and
// restorable-item bits, so every check for a restorable item takes it in.
enum RecoveryObjectTypeE {
    eUncommitted = 0,
    eRoot = 1,
    eVersionGroup = 2,
    eItem = 4,
    eBackupItem = 12,
    eBackupFile = 28,
    eBackupDirectory = 44,
    eVersion = 68,
    eCdp = 132,
    eSnapshot = 256,
    eRedirected = 512,
    eGrouper = 1024
};

// Where the browse of a snapshot or directory stands.
enum BrowseStatusE {
    eBrowseNone = 0,
    eBrowseInProgress = 1,
    eBrowseReceiving = 2,
    eBrowseComplete = 3,
    eBrowseFailed = 4
};

// One row of the restore views: a search hit, a snapshot or backup, a browse
// entry, a group row, or a Redirected stand-in for an object of another
// view. Objects form an owning tree below their model's root; the values are
// one catalogue record's, kept by field id and read through the field data.
//
// Invariants: a placed object's row is its index in its parent's children and
// it is never moved; counterpart links are mutual and both are cleared when
// either end dies; a timeline host's entries are descendants of it. The
// process-wide count holds the live objects filled from a record. GUI thread
// only.
class RecoveryObject {
public:
    RecoveryObject(RecoveryObjectModel* model, boost::shared_ptr<RestoreFieldData> fieldData);
    ~RecoveryObject();
    RecoveryObject(RecoveryObject const&) = delete;
    RecoveryObject& operator=(RecoveryObject const&) = delete;

    bool fromResult(Quarn::Results::Result const& result, QString const& storeMachine);
    bool addItem(RecoveryObject* child);
    // Whether `child` may be placed here now (free and of an allowed kind).
    bool accepts(RecoveryObject const* child) const;
    void setRedirectTarget(RecoveryObject* target);
    void initialiseGroup(QString const& label);
    void deleteChildren();
    QList<RecoveryObject*> createRestoreList() const;
    bool isDescendantOf(RecoveryObject const* ancestor) const;
    int depth() const;
    static bool isValidRelationship(int parentKind, int childKind);
    static unsigned objectCount();

    RecoveryObjectModel* model() const { return mpoModel; }
    RecoveryObject* parentObject() const { return mpoParent; }
    RecoveryObject* redirectTarget() const { return mpoCounterpart; }
    int row() const { return miRow; }
    int childCount() const { return static_cast<int>(mtChildren.size()); }
    RecoveryObject* child(int i) const;
    boost::shared_ptr<RestoreFieldData> fieldData() const { return mpoFieldData; }
    int kind() const { return miKind; }
    int effectiveType() const { return effective()->miKind; }
    int effectiveStatus() const { return effective()->miBrowseStatus; }
    bool isChecked() const { return effective()->mbChecked; }
    // The flag set on this object itself.
    bool ownChecked() const { return mbChecked; }
    bool isInSnapshot() const;
    int representative() const { return miRepresentative; }
    int timelineMode() const { return miTimelineMode; }
    int timelineEntryCount() const;
    RecoveryObject* timelineEntry(int i) const;
    QString typeName() const;

    void setChecked(bool checked);
    void setBrowseStatus(int status);
    void setTimelineMode(int mode);
    void setRoot() { miKind = eRoot; }
    void trace() const;

    // Values.
    QVariant getDatum(int id) const;
    QVariant displayDatum(int id) const;
    QVariant toolTipDatum(int id) const;
    QString familyId() const;
    unsigned storeLocationId() const;
    QString storeName() const;
    QString filterType() const;
    unsigned long long seqNum() const;
    QString rootRecordId() const;
    QDateTime mTime() const;
    QDateTime pointInTime() const;
    QString differentiator() const;
    QString nameComponent() const;
    QString path() const;
    QString fullPath() const;
    // The path whose leading folders a restore may trim: for a whole
    // snapshot that of the deepest folder it holds alone, as far as it has
    // been browsed (the protected folder: "/home/x/demo/"), for anything
    // else its own full path.
    QString trimmablePath() const;
    Quarn::MachineName repositoryMachine() const;
    Quarn::MachineName sourceMachine() const;
    int sourcePlatform() const;
    unsigned long long size() const;
    bool isConsistent() const;
    QIcon icon() const;
    QList<QVariant> timelineValues(int what) const;

private:
    RecoveryObject const* effective() const;
    void setTypeFromField(QString const& name, QVariant const& value, QString const& storeMachine);
    QString luceneName(int id) const;
    // Own datum, or an invalid value.
    QVariant ownDatum(int id) const { return id < 0 ? QVariant() : mtDatums.value(static_cast<unsigned>(id)); }
    bool countsAsResult() const;
    RecoveryObject const* top() const;
    // For a group with children: the child whose values stand for it.
    RecoveryObject const* representativeChild() const;

    RecoveryObjectModel* mpoModel;
    RecoveryObject* mpoParent = nullptr;
    int miRow = -1;
    QList<RecoveryObject*> mtChildren;
    boost::shared_ptr<RestoreFieldData> mpoFieldData;
    QHash<unsigned, QVariant> mtDatums;
    int miKind = eUncommitted;
    int miRepresentative = 0;
    RecoveryObject* mpoCounterpart = nullptr;
    bool mbChecked = false;
    int miBrowseStatus = eBrowseNone;
    int miTimelineMode = 0;
    std::unique_ptr<QList<RecoveryObject*>> mpoTimelineEntries;
    bool mbCounted = false;
};

#endif
