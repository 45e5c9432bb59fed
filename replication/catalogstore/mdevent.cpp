#include "replication/catalogstore/mdevent.h"

#include "baselibrary/trace.h"

#include <QtEndian>

#define MDEVENT_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

struct TypeNameS {
    int type;
    char const* name;
};

TypeNameS const TYPE_NAMES[] = {
    {MdEvent::eUnknown, "Unknown"},
    {MdEvent::eVersion, "Version"},
    {MdEvent::eSnapshot, "Snapshot"},
    {MdEvent::eNewFile, "NewFile"},
    {MdEvent::eCopyFile, "CopyFile"},
    {MdEvent::eDeleteFile, "DeleteFile"},
    {MdEvent::eRenameFile, "RenameFile"},
    {MdEvent::eSnapshotDeduped, "SnapshotDeduped"},
    {MdEvent::eVersionResync, "VersionResync"},
    {MdEvent::eVersionReleased, "VersionReleased"},
    {MdEvent::eVersionDeduped, "VersionDeduped"},
    {MdEvent::eVersionWeak, "VersionWeak"},
    {MdEvent::eSnapshotUser, "SnapshotUser"},
    {MdEvent::eDeleteStore, "DeleteStore"},
    {MdEvent::eSnapshotResync, "SnapshotResync"},
    {MdEvent::eDeleteSnapshot, "DeleteSnapshot"},
};

std::uint32_t word32(char const* at)
{
    return qFromLittleEndian<quint32>(at);
}

std::uint64_t word64(char const* at)
{
    return qFromLittleEndian<quint64>(at);
}

QByteArray const NULL_HANDLE(MdEvent::HANDLE_SIZE, '\0');

} // namespace

// ---- MdEvent ---------------------------------------------------------------

MdEvent::MdEvent(char const* data, unsigned size)
    : mqData(QByteArray::fromRawData(data, static_cast<qsizetype>(size))), mpcHeader(nullptr), muiReadPosition(0)
{
    decode();
}

MdEvent::MdEvent(MdEvent const& other)
    : mqData(other.mqData.constData(), other.mqData.size()), mpcHeader(nullptr), mtRules(other.mtRules),
      muiReadPosition(other.muiReadPosition)
{
    if (other.mpcHeader != nullptr)
        attach();
}

MdEvent& MdEvent::operator=(MdEvent const& other)
{
    if (this != &other) {
        mqData = QByteArray(other.mqData.constData(), other.mqData.size());
        mpcHeader = nullptr;
        mtRules = other.mtRules;
        muiReadPosition = other.muiReadPosition;
        if (other.mpcHeader != nullptr)
            attach();
    }
    return *this;
}

MdEvent::~MdEvent() = default;

void MdEvent::attach()
{
    moReader.fromRawData(mqData);
    mpcHeader = static_cast<char const*>(moReader.takeData(HEADER_SIZE));
    for (qsizetype i = 0; mpcHeader != nullptr && i < mtRules.size(); ++i)
        moReader.takeUint32();
}

void MdEvent::decode()
{
    moReader.fromRawData(mqData);
    if (static_cast<unsigned>(mqData.size()) < HEADER_SIZE) {
        MDEVENT_TRACE(TraceAlways, << "Failed to extract base event data");
        return;
    }
    mpcHeader = static_cast<char const*>(moReader.takeData(HEADER_SIZE));
    if (mpcHeader == nullptr) {
        MDEVENT_TRACE(TraceAlways, << "Failed to extract base event data");
        return;
    }
    std::uint32_t const count = word32(mpcHeader + 84);
    // The count bounds the loop; every id is read from bytes that are there.
    while (static_cast<std::uint32_t>(mtRules.size()) < count) {
        bool ok = false;
        std::uint32_t const rule = moReader.takeUint32(&ok);
        if (!ok)
            break;
        mtRules.append(rule);
    }
    MDEVENT_TRACE(TraceDebug, << "rulecount = " << count << "rule list size = "
                              << static_cast<unsigned>(mtRules.size()));
    if (static_cast<std::uint32_t>(mtRules.size()) < count) {
        mtRules.clear();
        invalidate();
    }
}

void MdEvent::invalidate()
{
    mpcHeader = nullptr;
}

int MdEvent::headerType() const
{
    return mpcHeader == nullptr ? 0 : static_cast<int>(word32(mpcHeader));
}

int MdEvent::eventType() const
{
    return headerType();
}

QList<std::uint32_t> const& MdEvent::rules() const
{
    static QList<std::uint32_t> const none;
    return mpcHeader == nullptr ? none : mtRules;
}

std::uint32_t MdEvent::storeId() const
{
    return mpcHeader == nullptr ? 0 : word32(mpcHeader + 4);
}

std::uint64_t MdEvent::sequence() const
{
    return mpcHeader == nullptr ? 0 : word64(mpcHeader + 8);
}

std::uint32_t MdEvent::ruleSet() const
{
    return mpcHeader == nullptr ? 0 : word32(mpcHeader + 80);
}

QByteArray MdEvent::objectHandle() const
{
    return mpcHeader == nullptr ? QByteArray() : QByteArray(mpcHeader + 16, HANDLE_SIZE);
}

QByteArray MdEvent::secondHandle() const
{
    return mpcHeader == nullptr ? QByteArray() : QByteArray(mpcHeader + 48, HANDLE_SIZE);
}

QString MdEvent::handleText(QByteArray const& handle)
{
    return QString::fromLatin1(handle.toBase64());
}

QString MdEvent::typeName(int type)
{
    for (TypeNameS const& entry : TYPE_NAMES) {
        if (entry.type == type)
            return QLatin1String(entry.name);
    }
    return QString();
}

QString MdEvent::typeName() const
{
    if (mpcHeader == nullptr)
        return QStringLiteral("Invalid");
    return typeName(headerType());
}

QString MdEvent::details() const
{
    if (mpcHeader == nullptr)
        return QString();
    QStringList parts;
    parts << QStringLiteral("Event details:") << QStringLiteral("EventName:") + typeName()
          << QStringLiteral("StoreId:") + QString::number(storeId())
          << QStringLiteral("ObjId:") + handleText(objectHandle())
          << QStringLiteral("EventSeqNum:") + QString::number(sequence())
          << QStringLiteral("ObjPrevId:") + handleText(secondHandle());
    return parts.join(QLatin1Char(','));
}

void MdEvent::display() const
{
    if (mpcHeader == nullptr) {
        MDEVENT_TRACE(TraceDebug, << "Invalid Event");
        return;
    }
    MDEVENT_TRACE(TraceDebug, << "Event" << typeName() << "ReplayId" << storeId() << "Sequence"
                              << QString::number(sequence(), 16) << "RuleSet" << ruleSet() << "Rule Count"
                              << static_cast<unsigned>(mtRules.size()));
    for (std::uint32_t const rule : mtRules)
        MDEVENT_TRACE(TraceDebug, << rule);
}

void MdEvent::traceHandle(QString const& name, QByteArray const& handle)
{
    if (handle.size() < static_cast<qsizetype>(HANDLE_SIZE))
        return;
    char const* bytes = handle.constData();
    std::uint32_t const kind = word32(bytes + 16);
    QString const high = QString::number(word64(bytes + 8), 16);
    QString const low = QString::number(word64(bytes), 16);
    QString shown;
    switch (kind) {
    case 0:
        shown = QStringLiteral("(Invalid)");
        break;
    case 1:
    case 4:
        shown = QStringLiteral("(%1 %2 %3 %4)")
                    .arg(kind == 1 ? QStringLiteral("Raw") : QStringLiteral("FileId"), high, low)
                    .arg(word32(bytes + 24));
        break;
    default: {
        QString const kindName = kind == 2   ? QStringLiteral("Passive")
                                 : kind == 3 ? QStringLiteral("Snapshot")
                                             : QStringLiteral("Unknown%1").arg(kind);
        shown = QStringLiteral("(%1 %2 %3 %4 %5)")
                    .arg(kindName, high, low, QString::number(word32(bytes + 20), 16))
                    .arg(word32(bytes + 24));
        break;
    }
    }
    MDEVENT_TRACE(TraceVerbose, << "Handle values," << name << "-" << shown);
}

// ---- ObjectEvent -------------------------------------------------------------

ObjectEvent::ObjectEvent(char const* data, unsigned size) : MdEvent(data, size)
{
}

QString ObjectEvent::location() const
{
    return QLatin1Char('/') + mtPathElements.join(QLatin1Char('/'));
}

QString ObjectEvent::fullPath() const
{
    QString path = location();
    if (!msFileName.isEmpty())
        path += QLatin1Char('/') + msFileName;
    return path;
}

void ObjectEvent::setPath(QString const& path)
{
    setPathElements(path.split(QLatin1Char('/'), Qt::KeepEmptyParts));
}

void ObjectEvent::setPathElements(QStringList const& elements)
{
    mtPathElements = elements;
    if (!mtPathElements.isEmpty())
        msFileName = mtPathElements.takeLast();
}

// ---- FileEvent ---------------------------------------------------------------

FileEvent::FileEvent(char const* data, unsigned size) : ObjectEvent(data, size), mqDirectory(NULL_HANDLE)
{
    if (!isValid())
        return;
    switch (headerType()) {
    case eNewFile:
    case eRenameFile: {
        QString path;
        if (!reader().take(path)) {
            MDEVENT_TRACE(TraceAlways, << "Failed to get path from file event");
            invalidate();
            return;
        }
        if (reader().available() != 0) {
            MDEVENT_TRACE(TraceDebug, << "Data available after path in file event");
            invalidate();
            return;
        }
        MDEVENT_TRACE(TraceVerbose, << "Event file : " << path);
        setPath(path);
        return;
    }
    case eCopyFile: {
        if (reader().available() == 0) {
            MDEVENT_TRACE(TraceAlways, << "No file information available in copy event");
            return;
        }
        QByteArray information;
        if (!reader().take(information)) {
            invalidate();
            return;
        }
        if (reader().available() != 0) {
            MDEVENT_TRACE(TraceDebug, << "Data available after file info in file event");
            invalidate();
            return;
        }
        MDEVENT_TRACE(TraceDebug, << "Size of directory handle buffer:" << static_cast<unsigned>(information.size())
                                  << ", size of RepObjHandle" << HANDLE_SIZE);
        if (information.size() != static_cast<qsizetype>(HANDLE_SIZE))
            MDEVENT_TRACE(TraceAlways, << "Error: `uiAvailable == sizeof(RepObjHandle)' failed.");
        // A shorter block names no directory: nothing is guessed.
        if (information.size() < static_cast<qsizetype>(HANDLE_SIZE)) {
            invalidate();
            return;
        }
        mqDirectory = information.left(HANDLE_SIZE);
        traceHandle(QStringLiteral("directory"), mqDirectory);
        return;
    }
    case eDeleteFile:
        return;
    default:
        MDEVENT_TRACE(TraceAlways, << "Attempt to create file event from non-file event data");
        invalidate();
        return;
    }
}

// ---- VersionEvent ------------------------------------------------------------

VersionEvent::VersionEvent(char const* data, unsigned size)
    : ObjectEvent(data, size), mbPrevIsNull(false), mbTreatAsNew(false)
{
    if (!isValid())
        return;
    mbPrevIsNull = secondHandle() == NULL_HANDLE;
    switch (headerType()) {
    case eVersion:
    case eVersionResync:
    case eVersionWeak: {
        QString path;
        if (!reader().take(path) || !reader().take(msUser) || !reader().take(msProcess) ||
            !moMetadata.deserialize(reader()) || reader().available() != 0) {
            invalidate();
            return;
        }
        MDEVENT_TRACE(TraceDebug, << "Event path : " << path);
        setPath(path);
        return;
    }
    case eVersionReleased:
    case eVersionDeduped:
        if (reader().available() != 0)
            invalidate();
        return;
    default:
        MDEVENT_TRACE(TraceAlways, << "Attempt to create version event from non-version event data");
        invalidate();
        return;
    }
}

int VersionEvent::eventType() const
{
    int const type = MdEvent::eventType();
    return type == eVersionWeak && mbTreatAsNew ? static_cast<int>(eVersion) : type;
}

QByteArray VersionEvent::prevHandle() const
{
    return mbTreatAsNew ? NULL_HANDLE : secondHandle();
}

// ---- SnapshotEvent -----------------------------------------------------------

SnapshotEvent::SnapshotEvent(char const* data, unsigned size)
    : MdEvent(data, size), muiPolicyId(0), muiOpId(0), mbResyncRequired(false), muiClientTime(0), muiInstance(0)
{
    if (!isValid())
        return;
    MDEVENT_TRACE(TraceDebug, << "Create snapshot event from event data," << "type:" << headerType());
    AlignedUnpackBuffer& in = reader();
    bool ok = false;
    char const* failure = nullptr;
    switch (headerType()) {
    case eSnapshot: {
        unsigned policy = 0;
        unsigned operation = 0;
        unsigned clientTime = 0;
        unsigned instance = 0;
        ok = in.take(policy) && in.take(operation) && in.take(mbResyncRequired) && in.take(clientTime) &&
             in.take(instance);
        muiPolicyId = policy;
        muiOpId = operation;
        muiClientTime = clientTime;
        muiInstance = instance;
        failure = "Failed to extract snapshot event";
        break;
    }
    case eSnapshotUser: {
        unsigned clientTime = 0;
        unsigned instance = 0;
        ok = in.take(mbResyncRequired) && in.take(clientTime) && in.take(instance) && in.take(msLabel);
        muiClientTime = clientTime;
        muiInstance = instance;
        failure = "Failed to extract snapshot user event";
        break;
    }
    case eSnapshotResync: {
        unsigned clientTime = 0;
        unsigned instance = 0;
        ok = in.take(clientTime) && in.take(instance);
        muiClientTime = clientTime;
        muiInstance = instance;
        failure = "Failed to extract snapshot resync event";
        break;
    }
    case eSnapshotDeduped:
        ok = true;
        failure = "Failed to extract snapshot dedup event";
        break;
    default:
        MDEVENT_TRACE(TraceAlways, << "Snapshot event constructor passed wrong event type");
        invalidate();
        return;
    }
    if (!ok || in.available() != 0) {
        MDEVENT_TRACE(TraceAlways, << failure);
        invalidate();
    }
}

void SnapshotEvent::display() const
{
    MdEvent::display();
    if (isValid())
        MDEVENT_TRACE(TraceDebug, << "SnapshotEvent, policy id " << muiPolicyId << "op id " << muiOpId);
}

void DeleteStoreEvent::display() const
{
    MdEvent::display();
    if (isValid())
        MDEVENT_TRACE(TraceDebug, << "DeleteStoreEvent, replay id " << storeId());
}

void DeleteSnapshotEvent::display() const
{
    MdEvent::display();
    if (isValid())
        MDEVENT_TRACE(TraceDebug, << "DeleteSnapshotEvent, replay id " << storeId());
}

// ---- factory -----------------------------------------------------------------

MdEventPtr makeEvent(char const* data, unsigned size)
{
    if (data == nullptr || size < MdEvent::HEADER_SIZE)
        return MdEventPtr();
    int const type = static_cast<int>(word32(data));
    switch (type) {
    case MdEvent::eUnknown:
        MDEVENT_TRACE(TraceAlways, << "unknown repository event");
        return MdEventPtr();
    case MdEvent::eVersion:
    case MdEvent::eVersionResync:
    case MdEvent::eVersionReleased:
    case MdEvent::eVersionDeduped:
    case MdEvent::eVersionWeak:
        MDEVENT_TRACE(TraceDebug, << "Make a VersionEvent");
        return MdEventPtr(new VersionEvent(data, size));
    case MdEvent::eSnapshot:
    case MdEvent::eSnapshotDeduped:
    case MdEvent::eSnapshotUser:
    case MdEvent::eSnapshotResync:
        MDEVENT_TRACE(TraceDebug, << "Make a SnapshotEvent");
        return MdEventPtr(new SnapshotEvent(data, size));
    case MdEvent::eNewFile:
    case MdEvent::eCopyFile:
    case MdEvent::eDeleteFile:
    case MdEvent::eRenameFile: {
        MDEVENT_TRACE(TraceDebug, << "Make a FileEvent");
        boost::shared_ptr<FileEvent> const event(new FileEvent(data, size));
        MDEVENT_TRACE(TraceVerbose, << "Current id" << event->objId() << "previous id" << event->secondId());
        MdEvent::traceHandle(QStringLiteral("objhandle"), event->objectHandle());
        MdEvent::traceHandle(QStringLiteral("id"), event->secondHandle());
        return event;
    }
    case MdEvent::eDeleteStore:
        MDEVENT_TRACE(TraceDebug, << "Make a DeleteStoreEvent");
        return MdEventPtr(new DeleteStoreEvent(data, size));
    case MdEvent::eDeleteSnapshot:
        MDEVENT_TRACE(TraceDebug, << "Make a DeleteSnapshotEvent");
        return MdEventPtr(new DeleteSnapshotEvent(data, size));
    default:
        return MdEventPtr();
    }
}
