/*
 * Fills one object of the restore tree from a catalogue record and answers the views' questions
 * about it. fromResult(), setRedirectTarget() or initialiseGroup() settles what the object is, and
 * addItem() then places it, because placement is refused while the kind is still uncommitted.
 * Reads go through getDatum(), which may forward to a counterpart, a representative child or an
 * enclosing snapshot before it falls back to the object's own values. displayDatum() formats that
 * result and toolTipDatum() extends the formatted text. Checked state, browse status and timeline
 * entries also cross between linked or nested objects, so a change here can reach another view's
 * tree.
 */
#include "ui/recoveryobject.h"

#include "ui/guisettings.h"
#include "ui/iconcache.h"
#include "ui/node.h"
#include "ui/nodemodel.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/trace.h"

#include <QApplication>
#include <QBrush>
#include <QLocale>
#include <QTimeZone>

namespace {

// Shared by all models in the process. It changes in fromResult() and in the destructor, and
// mbCounted pairs the two so that an object is counted at most once.
unsigned guiObjectCount = 0;

bool isResultKind(int kind)
{
    return kind == eBackupFile || kind == eBackupDirectory || kind == eVersion || kind == eCdp || kind == eSnapshot;
}

// Goes through text so that a number and a numeric string are both accepted. A missing or
// unreadable value becomes 0 and so gives 1 January 1970 UTC, which is a valid QDateTime; callers
// cannot detect absence with isValid().
QDateTime fromSeconds(QVariant const& value)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(value.toString().toULongLong()), QTimeZone::utc());
}

QBrush const& consistentBrush()
{
    static QBrush const brush(Qt::green, Qt::SolidPattern);
    return brush;
}

QBrush const& inconsistentBrush()
{
    static QBrush const brush(Qt::yellow, Qt::SolidPattern);
    return brush;
}

} // namespace

RecoveryObject::RecoveryObject(RecoveryObjectModel* model, boost::shared_ptr<RestoreFieldData> fieldData)
    : mpoModel(model), mpoFieldData(std::move(fieldData))
{
}

RecoveryObject::~RecoveryObject()
{
    // Children go first, while this object's members are still intact.
    deleteChildren();
    if (mpoCounterpart) {
        if (mpoCounterpart->mpoCounterpart == this)
            mpoCounterpart->mpoCounterpart = nullptr;
        mpoCounterpart = nullptr;
    }
    if (mbCounted) {
        // Guards the unsigned counter: decrementing 0 would wrap round to a huge count.
        if (guiObjectCount == 0) {
            restoreAssertTrace("false");
        } else {
            --guiObjectCount;
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Decrement recovery object count");
        }
    }
}

unsigned RecoveryObject::objectCount()
{
    return guiObjectCount;
}

RecoveryObject const* RecoveryObject::effective() const
{
    RecoveryObject const* object = this;
    while (object->miKind == eRedirected && object->mpoCounterpart)
        object = object->mpoCounterpart;
    return object;
}

// Gives a null string for an id the field data does not know, which matches none of the name
// comparisons made by the callers.
QString RecoveryObject::luceneName(int id) const
{
    if (!mpoFieldData || id < 0 || !mpoFieldData->hasField(id))
        return QString();
    return mpoFieldData->fieldData(id).luceneName;
}

bool RecoveryObject::fromResult(Quarn::Results::Result const& result, QString const& storeMachine)
{
    if (!mpoFieldData) {
        restoreAssertTrace("mpoFieldData");
        return true;
    }
    for (Quarn::Results::Field const& field : result)
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Name" << field.name() << "Value" << field.value());
    // Walks the fields the field data expects, not those the record happens to hold, so a surplus
    // field in the record is traced above but not stored.
    QList<int> const received = mpoFieldData->receivedFields();
    for (int id : received) {
        FieldDefinition const& definition = mpoFieldData->fieldData(id);
        bool found = true;
        QString const text = result.value(&found, definition.luceneName);
        QTRACE(Quarn::eTraceApplication, TraceDebug,
               << "Attempting to read field" << definition.luceneName << "with ID" << id << "found" << text);
        QVariant value;
        int const type = definition.dataType;
        // Dates and plain numbers pass through 32 bits: toUInt() gives 0 for text above
        // 4294967295, as for text that is no number. Sizes need the 64-bit branch, since a file
        // over 4 GiB would otherwise read as 0.
        if (type == eDataTypeDate || type == eDataTypeNumber)
            value = text.toUInt();
        else if (type == eDataTypeSize)
            value = text.toULongLong();
        else if (type != eDataTypeUnqueryable && type <= eDataTypeIgnored)
            value = text;
        // The kind is derived while the fields are read, so if a record has both type fields the
        // one received later decides.
        setTypeFromField(definition.luceneName, value, storeMachine);
        mtDatums.insert(static_cast<unsigned>(id), value);
    }
    // Tested after the loop because the kind is known only once the type fields have been read.
    // The flag keeps a second fill of the same object from counting it again.
    if (isResultKind(miKind) && !mbCounted) {
        mbCounted = true;
        ++guiObjectCount;
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Increment recovery object count");
    }
    return true;
}

// Turns the two type fields into a kind and ignores any other field. RecordType belongs to a
// search record, so that branch also stores the machine the record came from as the repository
// name.
void RecoveryObject::setTypeFromField(QString const& name, QVariant const& value, QString const& storeMachine)
{
    if (name == QLatin1String("RecordType")) {
        int const type = value.toString().toInt();
        // For example, 1 gives a version and 3 or 7 a snapshot, while 2, or text that is no
        // number, ends as a backup file. icon() later tells 7 from 3 by reading the stored record
        // type again.
        miKind = type == 1 ? eVersion : (type == 3 || type == 7) ? eSnapshot : eBackupFile;
        int const repository = mpoFieldData->repositoryNameField();
        if (repository >= 0)
            mtDatums.insert(static_cast<unsigned>(repository), storeMachine);
    } else if (name == QLatin1String("dir_entry_type")) {
        int const type = value.toString().toInt();
        // Values above 10 leave the kind as it was, so an object with no other type field stays
        // uncommitted and addItem() will refuse it.
        if (type > 10)
            return;
        if (type == 1) {
            miKind = eBackupFile;
        } else if (type == 2 || type == 10) {
            miKind = eBackupDirectory;
        } else {
            // Remaining values up to 10 are traced but still get a usable kind: 8 becomes a
            // directory and, for instance, 3 becomes a file, so the entry can be placed in the
            // tree.
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Unhandled snapshot item type" << type);
            miKind = type == 8 ? eBackupDirectory : eBackupFile;
        }
    }
}

bool RecoveryObject::isValidRelationship(int parentKind, int childKind)
{
    auto in = [parentKind](std::initializer_list<int> kinds) {
        return std::find(kinds.begin(), kinds.end(), parentKind) != kinds.end();
    };
    switch (childKind) {
    case eBackupItem:
    case eBackupFile:
    case eBackupDirectory:
        return in({eRoot, eBackupDirectory, eSnapshot, eRedirected, eGrouper});
    case eItem:
    case eVersion:
    case eCdp:
        return in({eRoot, eVersionGroup, eRedirected, eGrouper});
    case eVersionGroup:
    case eSnapshot:
    case eGrouper:
        return in({eRoot, eRedirected, eGrouper});
    case eRedirected:
        return in({eRoot, eVersionGroup, eItem, eBackupItem, eBackupDirectory, eSnapshot, eRedirected, eGrouper});
    default:
        return false;
    }
}

// Makes the same two tests as addItem() without tracing, and takes null as a refusal, whereas
// addItem() needs a real object.
bool RecoveryObject::accepts(RecoveryObject const* child) const
{
    return child && !child->mpoParent && isValidRelationship(miKind, child->miKind);
}

// On success this object owns the child and will delete it. On false nothing has changed and the
// child still belongs to the caller.
bool RecoveryObject::addItem(RecoveryObject* child)
{
    if (child->mpoParent) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "The new recovery object must not be in an" << "existing hierarchy."
               << "Child Parent: " << static_cast<void const*>(child->mpoParent));
        return false;
    }
    if (!isValidRelationship(miKind, child->miKind)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "A child of this type cannot be added to the parent"
               << "Parent type: " << typeName() << "Child type: " << child->typeName());
        return false;
    }
    mtChildren.append(child);
    // Row and parent must be set before setTimelineMode() below, which climbs from the child's
    // parent to find timeline hosts.
    child->miRow = childCount() - 1;
    child->mpoParent = this;
    // A child arriving under a checked parent starts checked, so entries browsed after the user
    // ticked a snapshot match it.
    child->mbChecked = isChecked();
    // Passing the child its own mode changes no mode, but it registers the child, and entries it
    // brings along, with the hosts above their new place.
    child->setTimelineMode(child->miTimelineMode);
    if (miKind == eVersionGroup && child->miRow > 0 && mpoFieldData) {
        // Sequence numbers are compared as numbers: as texts "9" would beat "10".
        int const seqField = mpoFieldData->seqNumField();
        RecoveryObject const* current = mtChildren.at(miRepresentative);
        if (child->getDatum(seqField).toString().toULongLong() > current->getDatum(seqField).toString().toULongLong())
            miRepresentative = child->miRow;
    }
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Added child, now" << childCount() << "children");
    return true;
}

// The target must exist and must not itself be redirected, because its link is overwritten to
// point back here and effective() would then go round in a circle.
void RecoveryObject::setRedirectTarget(RecoveryObject* target)
{
    mpoCounterpart = target;
    miKind = eRedirected;
    target->mpoCounterpart = this;
    // Accessors such as familyId() take the field id from this object's field data but the value
    // from the target, so both must use the same numbering.
    mpoFieldData = target->mpoFieldData;
}

// The grouped model chooses the kind; under any other model the object becomes a version group.
// Only a grouper stores the label, as a version group takes its name from its representative
// child.
void RecoveryObject::initialiseGroup(QString const& label)
{
    auto const* grouped = dynamic_cast<RecoveryObjectModelGrouped const*>(mpoModel);
    miKind = grouped ? grouped->groupKind() : eVersionGroup;
    if (miKind == eGrouper && mpoFieldData) {
        int const name = mpoFieldData->nameField();
        if (name >= 0)
            mtDatums.insert(static_cast<unsigned>(name), label);
    }
}

// Each child leaves the list before it is deleted, so the list does not hold a dead pointer while
// destructors run.
void RecoveryObject::deleteChildren()
{
    while (!mtChildren.isEmpty())
        delete mtChildren.takeFirst();
}

QList<RecoveryObject*> RecoveryObject::createRestoreList() const
{
    QList<RecoveryObject*> list;
    bool belongs = false;
    switch (miKind) {
    case eUncommitted:
    case eRoot:
    case eVersionGroup:
    case eItem:
    case eBackupItem:
    case eGrouper:
        // Roots and groups are not restorable themselves, but the walk below still visits their
        // children.
        break;
    case eBackupFile:
    case eBackupDirectory:
    case eRedirected:
        belongs = isChecked();
        if (belongs && mpoParent) {
            int const parentKind = mpoParent->effectiveType();
            // A checked snapshot or directory already covers what it holds. With a snapshot, a
            // directory in it and a file in that all checked, the directory is dropped because of
            // the snapshot and the file because of the directory, leaving one entry. Only the
            // direct parent is consulted.
            if ((parentKind == eSnapshot || parentKind == eBackupDirectory) && mpoParent->mbChecked)
                belongs = false;
        }
        break;
    default:
        belongs = isChecked();
        break;
    }
    if (belongs)
        list.append(const_cast<RecoveryObject*>(effective()));
    for (RecoveryObject const* c : mtChildren)
        list += c->createRestoreList();
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "OUT:" << "RecoveryObject::createRestoreList" << list.size());
    return list;
}

// An object is not its own descendant, and a null ancestor gives false.
bool RecoveryObject::isDescendantOf(RecoveryObject const* ancestor) const
{
    for (RecoveryObject const* p = mpoParent; p; p = p->mpoParent) {
        if (p == ancestor)
            return true;
    }
    return false;
}

int RecoveryObject::depth() const
{
    int n = 0;
    for (RecoveryObject const* p = mpoParent; p; p = p->mpoParent)
        ++n;
    return n;
}

RecoveryObject* RecoveryObject::child(int i) const
{
    return i >= 0 && i < childCount() ? mtChildren.at(i) : nullptr;
}

bool RecoveryObject::isInSnapshot() const
{
    if (!mpoParent)
        return false;
    int const parentKind = mpoParent->effectiveType();
    return parentKind == eSnapshot || parentKind == eBackupDirectory;
}

int RecoveryObject::timelineEntryCount() const
{
    return mpoTimelineEntries ? static_cast<int>(mpoTimelineEntries->size()) : 0;
}

RecoveryObject* RecoveryObject::timelineEntry(int i) const
{
    if (!mpoTimelineEntries || i < 0 || i >= mpoTimelineEntries->size())
        return nullptr;
    return mpoTimelineEntries->at(i);
}

// Requires at least one child, which getDatum() and displayDatum() check first. The first child
// steps in when the stored row is out of range.
RecoveryObject const* RecoveryObject::representativeChild() const
{
    RecoveryObject const* chosen = child(miRepresentative);
    return chosen ? chosen : mtChildren.constFirst();
}

// Used for trace output. Kinds without a name here are given by number, so a version group reads
// "2".
QString RecoveryObject::typeName() const
{
    switch (miKind) {
    case eUncommitted:
        return QStringLiteral("Uncommitted");
    case eRoot:
        return QStringLiteral("Root");
    case eBackupFile:
    case eBackupDirectory:
        return QStringLiteral("Backup");
    case eVersion:
        return QStringLiteral("Version");
    case eCdp:
        return QStringLiteral("CDP");
    case eSnapshot:
        return QStringLiteral("Snapshot");
    case eRedirected:
        return QStringLiteral("Redirected");
    case eGrouper:
        return QStringLiteral("Grouper");
    default:
        return QString::number(miKind);
    }
}

// The flag is written on both ends: isChecked() reads the target's, while createRestoreList()
// reads a parent's own flag directly. Children are not touched.
void RecoveryObject::setChecked(bool checked)
{
    if (miKind == eRedirected && mpoCounterpart)
        mpoCounterpart->setChecked(checked);
    mbChecked = checked;
}

void RecoveryObject::setBrowseStatus(int status)
{
    // Ends the exchange between linked objects. Setting A stores the status and calls B, B stores
    // it and calls A back, and A returns here. The status must therefore be stored before the
    // counterpart is called.
    if (status == miBrowseStatus)
        return;
    miBrowseStatus = status;
    if (mpoCounterpart)
        mpoCounterpart->setBrowseStatus(status);
    if (mpoModel) {
        // Going back to "none" discards the browsed children, so the next browse starts from an
        // empty object. On receiving, the model is told that this object is the parent for the
        // entries to come.
        if (status == eBrowseNone)
            mpoModel->deleteChildren(this);
        else if (status == eBrowseReceiving)
            mpoModel->setProspectiveParent(this);
        mpoModel->itemChanged(this);
    }
}

// Mode 1 makes this object a host that collects entries, mode 2 makes it an entry, and 0 is
// neither. Calling it again with the unchanged mode is meaningful: it repeats the registration
// after the tree above has changed.
void RecoveryObject::setTimelineMode(int mode)
{
    if (mode != miTimelineMode) {
        if (miTimelineMode == 1) {
            mpoTimelineEntries.reset();
            // An object without a parent has no place in the tree yet, so there is no row to
            // refresh.
            if (mpoModel && mpoParent)
                mpoModel->itemChanged(this);
        }
        miTimelineMode = mode;
        if (mode == 1)
            mpoTimelineEntries = std::make_unique<QList<RecoveryObject*>>();
    }
    if (miTimelineMode == 2) {
        // An entry reports to all hosts above it, not just the nearest. The contains() test keeps
        // repeated calls from adding it, or its date, twice.
        for (RecoveryObject* a = mpoParent; a; a = a->mpoParent) {
            if (a->miTimelineMode == 1 && a->mpoTimelineEntries && !a->mpoTimelineEntries->contains(this)) {
                a->mpoTimelineEntries->append(this);
                if (mpoModel)
                    mpoModel->addTimelineDate(a, this);
            }
        }
    }
    // Lets entries already below find a host that has just been created. A child in mode 0 ends
    // the walk along its branch.
    if (miTimelineMode != 0) {
        for (RecoveryObject* c : mtChildren)
            c->setTimelineMode(c->miTimelineMode);
    }
}

void RecoveryObject::trace() const
{
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Node: " << static_cast<void const*>(this) << "Number of children: " << childCount() << "Parent: "
           << static_cast<void const*>(mpoParent) << "Row: " << miRow);
    for (RecoveryObject const* c : mtChildren)
        c->trace();
}

// Values.

QVariant RecoveryObject::getDatum(int id) const
{
    if (miKind == eRedirected)
        return mpoCounterpart ? mpoCounterpart->getDatum(id) : QVariant();
    if (!mpoFieldData || id < 0 || !mpoFieldData->hasField(id))
        return QVariant();
    QString const name = luceneName(id);
    if (miKind == eVersionGroup) {
        // A group has no size, so its size column holds the number of children as a plain integer,
        // which displayDatum() words as versions.
        if (name == QLatin1String("FileSize"))
            return childCount();
        if (!mtChildren.isEmpty()
            && (id == mpoFieldData->repositoryNameField() || name == QLatin1String("FileLocation")
                || name == QLatin1String("FileName") || name == QLatin1String("Machine")))
            return representativeChild()->getDatum(id);
    }
    // A snapshot has no file name; its time takes that place as raw seconds.
    if (miKind == eSnapshot && name == QLatin1String("FileName"))
        return ownDatum(mpoFieldData->mTimeField());
    // Browse entries do not supply these values themselves, so they come from the parent. The call
    // repeats upwards: a file in a directory in a snapshot asks the directory, which asks the
    // snapshot.
    if (isInSnapshot()
        && (id == mpoFieldData->repositoryNameField() || name == QLatin1String("DateTime")
            || name == QLatin1String("PolicyName") || name == QLatin1String("StoreName")
            || name == QLatin1String("Machine")))
        return mpoParent->getDatum(id);
    return ownDatum(id);
}

QVariant RecoveryObject::displayDatum(int id) const
{
    if (miKind == eRedirected)
        return mpoCounterpart ? mpoCounterpart->displayDatum(id) : QVariant();
    if (!mpoFieldData || id < 0 || !mpoFieldData->hasField(id))
        return QVariant();
    FieldDefinition const& definition = mpoFieldData->fieldData(id);
    QString const& name = definition.luceneName;
    if (miKind == eVersionGroup) {
        if (name == QLatin1String("FileSize"))
            return QApplication::tr("%n version(s)", nullptr, childCount());
        if (!mtChildren.isEmpty()
            && (id == mpoFieldData->repositoryNameField() || name == QLatin1String("FileLocation")
                || name == QLatin1String("FileName") || name == QLatin1String("Machine")))
            return representativeChild()->displayDatum(id);
    } else if (miKind == eBackupFile || miKind == eVersion) {
        if (name == QLatin1String("FileLocation")) {
            QString text = getDatum(id).toString();
            // Drops the slash before a drive letter: "/C:/Users" has a colon at index 2 and
            // becomes "C:/Users", while "/home" is kept.
            if (text.startsWith(QLatin1Char('/')) && text.size() > 2 && text.at(2) == QLatin1Char(':'))
                text.remove(0, 1);
            return text;
        }
    } else if (miKind == eBackupDirectory) {
        if (name == QLatin1String("dir_entry_size"))
            return QVariant();
    } else if (miKind == eSnapshot) {
        if (name == QLatin1String("FileName")) {
            // Formatted through the time field's own definition, so the name column shows a date
            // in the user's locale and not the raw seconds.
            QVariant const taken = displayDatum(mpoFieldData->mTimeField());
            if (isConsistent())
                return taken;
            return QApplication::tr("%1 (may lack changes)").arg(taken.toString());
        }
    }
    QVariant const value = getDatum(id);
    switch (definition.dataType) {
    case eDataTypeDate: {
        unsigned long long const seconds = value.toString().toULongLong();
        // Zero also stands for a missing or unreadable time, and a blank cell is better than a
        // date in 1970.
        if (seconds == 0)
            return QVariant();
        QDateTime const local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds)).toLocalTime();
        return QLocale::system().toString(local, QLocale::ShortFormat);
    }
    case eDataTypeMachine:
        return Quarn::MachineName(value.toString()).nodeName();
    case eDataTypeSize:
        // A size the record does not carry (a snapshot's) is unknown, not 0.
        if (!value.isValid())
            return QVariant();
        return Quarn::ConvertableDataSize::normalised(value.toULongLong());
    case eDataTypeValueList:
    case eDataTypeOrderedValueList: {
        QString const text = value.toString();
        auto const it = definition.valueNameByData.constFind(text);
        // A value with no known name is shown as it was received.
        if (it != definition.valueNameByData.constEnd())
            return QCoreApplication::translate("RecoveryObject", it.value().toUtf8().constData());
        return value;
    }
    default:
        return value;
    }
}

QVariant RecoveryObject::toolTipDatum(int id) const
{
    if (miKind == eRedirected)
        return mpoCounterpart ? mpoCounterpart->toolTipDatum(id) : QVariant();
    if (!mpoFieldData || id < 0 || !mpoFieldData->hasField(id))
        return QVariant();
    QVariant const display = displayDatum(id);
    if (miKind == eSnapshot && !isConsistent() && mpoFieldData->fieldData(id).luceneName == QLatin1String("FileName"))
        return QApplication::tr("Taken while its store needed a resynchronization: changes made on the source may be "
                                "missing from this snapshot");
    if (mpoFieldData->fieldData(id).dataType == eDataTypeSize) {
        if (miKind == eSnapshot && !getDatum(id).isValid())
            return QApplication::tr("The catalogue does not record the size of a snapshot. Analyze on the "
                                    "Statistics page (Repositories) counts it.");
        // The exact count is added once the size reaches 1024 bytes: 1536 gains "(1,536 B)" in an
        // English locale, and 1023 gains nothing.
        unsigned long long const bytes = getDatum(id).toULongLong();
        if (!display.toString().isEmpty() && bytes > 1023)
            return QStringLiteral("%1 (%L2 B)").arg(display.toString()).arg(bytes);
    }
    return display;
}

QString RecoveryObject::familyId() const
{
    // Without field data the id is -1, which getDatum() answers with an invalid value, so the
    // result is an empty string. The accessors below use the same fallback, and numeric ones then
    // give 0.
    return getDatum(mpoFieldData ? mpoFieldData->familyIdField() : -1).toString();
}

unsigned RecoveryObject::storeLocationId() const
{
    return getDatum(mpoFieldData ? mpoFieldData->storeLocationIdField() : -1).toString().toUInt();
}

QString RecoveryObject::storeName() const
{
    QString const sName = getDatum(mpoFieldData ? mpoFieldData->storeNameField() : -1).toString();
    // The trace does not stop the call, so callers still have to cope with an empty name.
    if (sName.isEmpty())
        restoreAssertTrace("!sName.isEmpty()");
    return sName;
}

QString RecoveryObject::filterType() const
{
    QString const sName = getDatum(mpoFieldData ? mpoFieldData->filterTypeField() : -1).toString();
    if (sName.isEmpty())
        restoreAssertTrace("!sName.isEmpty()");
    return sName;
}

unsigned long long RecoveryObject::seqNum() const
{
    unsigned long long const uiSeq = getDatum(mpoFieldData ? mpoFieldData->seqNumField() : -1).toString().toULongLong();
    // Zero is reported but returned all the same; it means that no usable sequence number was
    // stored.
    if (uiSeq == 0)
        restoreAssertTrace("0 < uiSeq");
    return uiSeq;
}

RecoveryObject const* RecoveryObject::top() const
{
    RecoveryObject const* object = this;
    while (object->isInSnapshot())
        object = object->mpoParent;
    return object;
}

QString RecoveryObject::rootRecordId() const
{
    RecoveryObject const* t = top();
    return t->getDatum(t->mpoFieldData ? t->mpoFieldData->idField() : -1).toString();
}

QDateTime RecoveryObject::mTime() const
{
    return fromSeconds(getDatum(mpoFieldData ? mpoFieldData->mTimeField() : -1));
}

// A browse entry takes the time of its snapshot, however deep it lies, and not its own
// modification time. Backups and versions outside a snapshot use the repository time instead.
QDateTime RecoveryObject::pointInTime() const
{
    if (effectiveType() == eSnapshot)
        return mTime();
    if (isInSnapshot())
        return mpoParent->pointInTime();
    return fromSeconds(getDatum(mpoFieldData ? mpoFieldData->mTimeReposField() : -1));
}

QString RecoveryObject::differentiator() const
{
    return top()->mTime().toString(GuiSettings::restoreDifferentiatorFormat());
}

QString RecoveryObject::nameComponent() const
{
    int const kind = effectiveType();
    if (kind == eSnapshot)
        return QString();
    QString const name = getDatum(mpoFieldData ? mpoFieldData->nameField() : -1).toString();
    // The slash is added only inside a snapshot, where path() builds the location by joining the
    // components of the parents.
    if (kind == eBackupDirectory && isInSnapshot())
        return name + QLatin1Char('/');
    return name;
}

// The folder part, ending in a slash. Inside a snapshot it is joined from the top: "/" from the
// snapshot, then "home/" and "x/" give "/home/x/". Elsewhere the stored location is used, so
// "/home/x" becomes "/home/x/".
QString RecoveryObject::path() const
{
    if (effectiveType() == eSnapshot)
        return sourcePlatform() == 1 ? QStringLiteral("/") : QString();
    if (isInSnapshot())
        return mpoParent->path() + mpoParent->nameComponent();
    return displayDatum(mpoFieldData ? mpoFieldData->directoryField() : -1).toString() + QLatin1Char('/');
}

QString RecoveryObject::fullPath() const
{
    return path() + nameComponent();
}

QString RecoveryObject::trimmablePath() const
{
    RecoveryObject const* object = effective();
    if (object->miKind != eSnapshot)
        return object->fullPath();
    // Requires a finished browse, since a listing still arriving may hold one child just for the
    // moment. If "home" holds only "x" and "x" holds two folders, the walk stops at "/home/x/". A
    // single file also ends it, as only folders can be trimmed.
    while (object->miBrowseStatus == eBrowseComplete && object->mtChildren.size() == 1) {
        RecoveryObject const* const only = object->mtChildren.first()->effective();
        if (only->miKind != eBackupDirectory)
            break;
        object = only;
    }
    return object->fullPath();
}

Quarn::MachineName RecoveryObject::repositoryMachine() const
{
    RecoveryObject const* t = top();
    return Quarn::MachineName(
        t->getDatum(t->mpoFieldData ? t->mpoFieldData->repositoryNameField() : -1).toString());
}

Quarn::MachineName RecoveryObject::sourceMachine() const
{
    RecoveryObject const* t = top();
    return Quarn::MachineName(t->getDatum(t->mpoFieldData ? t->mpoFieldData->sourceNameField() : -1).toString());
}

// Gives 2 for Windows, 1 for any other known system and 0 if the node is not in the shared model.
// The local shared pointer keeps that model alive while the node is read.
int RecoveryObject::sourcePlatform() const
{
    QSharedPointer<NodeModel> const nodes = GuiSettings::sharedNodeModel();
    Node const* node = nodes ? nodes->getNode(sourceMachine().fullName()) : nullptr;
    if (!node)
        return 0;
    return node->getOsName().contains(QLatin1String("Windows"), Qt::CaseSensitive) ? 2 : 1;
}

unsigned long long RecoveryObject::size() const
{
    if (effectiveType() == eSnapshot)
        return 0;
    return getDatum(mpoFieldData ? mpoFieldData->sizeField() : -1).toULongLong();
}

// Only the text "1" marks a snapshot as inconsistent, so a record without the field counts as
// consistent.
bool RecoveryObject::isConsistent() const
{
    return getDatum(mpoFieldData ? mpoFieldData->resyncReqdField() : -1).toString() != QLatin1String("1");
}

QIcon RecoveryObject::icon() const
{
    switch (miKind) {
    case eBackupFile:
        return isInSnapshot() ? *documentIcon() : QIcon();
    case eBackupDirectory:
        if (!isInSnapshot())
            return QIcon();
        switch (miBrowseStatus) {
        case eBrowseNone:
            return *folderClosedIcon();
        case eBrowseInProgress:
            return *folderGreenIcon();
        case eBrowseReceiving:
        case eBrowseComplete:
            return *folderIcon();
        case eBrowseFailed:
            return *folderRedIcon();
        default:
            return QIcon();
        }
    case eSnapshot:
        // Checked before the record type, so an inconsistent snapshot is yellow even if its type
        // is 7.
        if (!isConsistent())
            return *formYellowIcon();
        if (getDatum(mpoFieldData ? mpoFieldData->recordTypeField() : -1).toString().toInt() == 7)
            return *formBlueIcon();
        return *formGreenIcon();
    case eRedirected:
        return mpoCounterpart ? mpoCounterpart->icon() : QIcon();
    default:
        return QIcon();
    }
}

// A host answers for its entries, an entry for itself, and any other object with an empty list.
// The order is the same for each request, so index i of the times (0), texts (1) and brushes (2)
// belongs to the same entry.
QList<QVariant> RecoveryObject::timelineValues(int what) const
{
    QList<RecoveryObject const*> entries;
    if (mpoTimelineEntries) {
        for (RecoveryObject const* e : *mpoTimelineEntries)
            entries.append(e);
    } else if (miTimelineMode == 2) {
        entries.append(this);
    }
    QList<QVariant> values;
    for (RecoveryObject const* e : entries) {
        if (what == 0)
            values.append(e->pointInTime());
        else if (what == 1)
            values.append(e->pointInTime().toString(Qt::TextDate));
        else if (what == 2)
            values.append(e->isConsistent() ? consistentBrush() : inconsistentBrush());
    }
    return values;
}
