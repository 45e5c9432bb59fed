#include "baselibrary/msgaddress.h"

#include "baselibrary/context.h"
#include "baselibrary/legacyhash.h"
#include "baselibrary/trace.h"

namespace Quarn {

namespace {

QString const OBJECT_NAME = QStringLiteral("MsgAddress");
QString const ITEM_TYPE = QStringLiteral("Type");
QString const ITEM_ID = QStringLiteral("Id");
QString const ITEM_MACHINE = QStringLiteral("Machine");
QString const ITEM_ROUTE = QStringLiteral("Route");
QString const ITEM_NAME = QStringLiteral("Name");
QString const ITEM_GROUP = QStringLiteral("Group");

bool usableName(QString const& name, QString const& group)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !group.contains(QLatin1Char('/'));
}

bool attachedType(MsgAddressType type)
{
    return type == eAddressAttached || type == eAddressAttachedRouted;
}

void noDelete(MsgAddressData const*) {}

} // namespace

boost::once_flag MsgAddress::moOnce = BOOST_ONCE_INIT;
MsgAddressData* MsgAddress::mpoInvalid = nullptr;

void MsgAddress::initialize()
{
    mpoInvalid = new MsgAddressData{eAddressInvalid, 0, MsgRoute(), QString(), QString(), BinaryAddress(), 0};
}

MsgAddress::DataPointer MsgAddress::invalid()
{
    boost::call_once(moOnce, &MsgAddress::initialize);
    return DataPointer(mpoInvalid, &noDelete);
}

MsgAddress::DataPointer MsgAddress::make(MsgAddressType type, unsigned int id, MsgRoute const& route,
                                         QString const& name, QString const& group, Extent const* binary)
{
    boost::shared_ptr<MsgAddressData> data(new MsgAddressData{type, id, route, group, name, BinaryAddress(), 0});
    if (attachedType(type)) {
        data->meType = route.length() < 2 ? eAddressAttached : eAddressAttachedRouted;
        unsigned int const start = id != 0 ? id : legacyHash(name) ^ legacyHash(group);
        data->muiHash = start ^ route.destination().hash();
    } else {
        data->moRoute = MsgRoute();
        data->muiHash = id;
    }
    if (binary != nullptr) {
        data->moBinary = BinaryAddress(*binary);
        // Decoded now, so that readers on other threads never decode it.
        data->moBinary.hash();
    } else {
        data->moBinary = BinaryAddress(*data);
    }
    return data;
}

MsgAddress::MsgAddress() : mpoData(invalid()) {}

MsgAddress::MsgAddress(WellKnownE thread) : MsgAddress(Context::machineName(), thread) {}

MsgAddress::MsgAddress(MachineName const& machine, WellKnownE thread) : mpoData(invalid())
{
    fromRoute(MsgRoute(machine), static_cast<unsigned int>(thread), nullptr);
    traceFailure();
}

MsgAddress::MsgAddress(unsigned int id) : MsgAddress(Context::machineName(), id) {}

MsgAddress::MsgAddress(MachineName const& machine, unsigned int id) : mpoData(invalid())
{
    fromRoute(MsgRoute(machine), id, nullptr);
    traceFailure();
}

MsgAddress::MsgAddress(QString const& name, QString const& group) : MsgAddress(Context::machineName(), name, group) {}

MsgAddress::MsgAddress(MachineName const& machine, QString const& name, QString const& group) : mpoData(invalid())
{
    fromRoute(MsgRoute(machine), name, group, nullptr);
    traceFailure();
}

MsgAddress::MsgAddress(MsgRoute const& route, QString const& name, QString const& group) : mpoData(invalid())
{
    fromRoute(route, name, group, nullptr);
    traceFailure();
}

MsgAddress::MsgAddress(MsgRoute const& route, unsigned int id) : mpoData(invalid())
{
    fromRoute(route, id, nullptr);
    traceFailure();
}

MsgAddress::MsgAddress(MsgAddressType type, unsigned int id) : mpoData(invalid())
{
    fromType(type, id, nullptr);
    traceFailure();
}

MsgAddress::MsgAddress(Extent const& binary, MsgRoute const& route, QString const& name, QString const& group)
    : mpoData(invalid())
{
    fromRoute(route, name, group, &binary);
    traceFailure();
}

MsgAddress::MsgAddress(Extent const& binary, MsgRoute const& route, unsigned int id) : mpoData(invalid())
{
    fromRoute(route, id, &binary);
    traceFailure();
}

MsgAddress::MsgAddress(Extent const& binary, MsgAddressType type, unsigned int id) : mpoData(invalid())
{
    fromType(type, id, &binary);
    traceFailure();
}

MsgAddress::MsgAddress(BinaryAddress const& binary) : mpoData(invalid())
{
    binary.address(*this);
}

MsgAddress::MsgAddress(XmlList const& list) : mpoData(invalid())
{
    if (!list.isObject(OBJECT_NAME))
        return;
    unsigned int type = 0;
    list.get(type, ITEM_TYPE);
    MsgRoute route;
    switch (type) {
    case eAddressAttached: {
        MachineName machine;
        list.get(machine, ITEM_MACHINE);
        route = MsgRoute(machine);
        break;
    }
    case eAddressAttachedRouted: {
        XmlList form;
        if (list.get(form, ITEM_ROUTE))
            route = MsgRoute(form);
        if (!route)
            return;
        break;
    }
    case eAddressLocal:
    case eAddressHubLink: {
        unsigned int id = 0;
        list.get(id, ITEM_ID);
        fromType(static_cast<MsgAddressType>(type), id, nullptr);
        return;
    }
    default:
        return;
    }
    QString name;
    if (list.get(name, ITEM_NAME)) {
        QString group;
        list.get(group, ITEM_GROUP);
        fromRoute(route, name, group, nullptr);
    } else {
        unsigned int id = 0;
        list.get(id, ITEM_ID);
        fromRoute(route, id, nullptr);
    }
}

void MsgAddress::fromRoute(MsgRoute const& route, unsigned int id, Extent const* binary)
{
    if (id != 0 && route)
        mpoData = make(eAddressAttached, id, route, QString(), QString(), binary);
}

void MsgAddress::fromRoute(MsgRoute const& route, QString const& name, QString const& group, Extent const* binary)
{
    if (usableName(name, group) && route)
        mpoData = make(eAddressAttached, 0, route, name, group, binary);
}

void MsgAddress::fromType(MsgAddressType type, unsigned int id, Extent const* binary)
{
    if ((type == eAddressLocal || type == eAddressHubLink) && id != 0)
        mpoData = make(type, id, MsgRoute(), QString(), QString(), binary);
}

void MsgAddress::traceFailure() const
{
    if (!isValid())
        QTRACE(eTraceMsg, TraceAlways, << "Error: `*this' failed.");
}

unsigned int MsgAddress::id() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:id ," << mpoData->muiId);
    return mpoData->muiId;
}

MachineName const& MsgAddress::machine() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:machine ," << mpoData->moRoute.destination().fullName());
    return mpoData->moRoute.destination();
}

MsgRoute const& MsgAddress::route() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:route ," << mpoData->moRoute.length());
    return mpoData->moRoute;
}

QString const& MsgAddress::name() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:name ," << mpoData->msName);
    return mpoData->msName;
}

QString const& MsgAddress::group() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:group ," << mpoData->msGroup);
    return mpoData->msGroup;
}

void MsgAddress::clear()
{
    mpoData = invalid();
}

bool MsgAddress::operator==(MsgAddress const& other) const
{
    MsgAddressData const& mine = *mpoData;
    MsgAddressData const& theirs = *other.mpoData;
    if (&mine == &theirs)
        return true;
    if (attachedType(mine.meType) && attachedType(theirs.meType)) {
        QTRACE(eTraceMsg, TraceDebug, << "Attached address");
        QTRACE(eTraceMsg, TraceDebug, << "compare" << mine.muiId << "with" << theirs.muiId);
        if (mine.muiId != theirs.muiId) {
            QTRACE(eTraceMsg, TraceDebug, << "Missmatch Id" << mine.muiId << "and" << theirs.muiId);
            return false;
        }
        MachineName const& myMachine = mine.moRoute.destination();
        MachineName const& theirMachine = theirs.moRoute.destination();
        if (myMachine.hash() != theirMachine.hash() || myMachine != theirMachine) {
            QTRACE(eTraceMsg, TraceDebug,
                   << "Missmatch destination" << myMachine.fullName() << "and" << theirMachine.fullName());
            return false;
        }
        if (mine.muiId != 0)
            return true;
        QTRACE(eTraceMsg, TraceDebug, << "Logical address");
        if (mine.msGroup != theirs.msGroup) {
            QTRACE(eTraceMsg, TraceDebug, << "Missmatch Group" << mine.msGroup << "and" << theirs.msGroup);
            return false;
        }
        if (mine.msName != theirs.msName) {
            QTRACE(eTraceMsg, TraceDebug, << "Missmatch Name" << mine.msName << "and" << theirs.msName);
            return false;
        }
        return true;
    }
    if (mine.meType != theirs.meType)
        return false;
    if (mine.meType == eAddressInvalid)
        return true;
    return (mine.meType == eAddressLocal || mine.meType == eAddressHubLink) && mine.muiId == theirs.muiId;
}

bool MsgAddress::operator<(MsgAddress const& other) const
{
    MsgAddressData const& mine = *mpoData;
    MsgAddressData const& theirs = *other.mpoData;
    if (&mine == &theirs)
        return false;
    if (mine.meType != theirs.meType)
        return mine.meType < theirs.meType;
    if (mine.meType == eAddressLocal || mine.meType == eAddressHubLink)
        return mine.muiId < theirs.muiId;
    if (!attachedType(mine.meType))
        return false;
    int const machines = mine.moRoute.destination().fullName().compare(theirs.moRoute.destination().fullName());
    if (machines != 0)
        return machines < 0;
    if (mine.muiId != theirs.muiId)
        return mine.muiId < theirs.muiId;
    if (mine.muiId != 0)
        return false;
    int const groups = mine.msGroup.compare(theirs.msGroup);
    if (groups != 0)
        return groups < 0;
    return mine.msName.compare(theirs.msName) < 0;
}

XmlList MsgAddress::toXml() const
{
    QTRACE_IN(eTraceMsg, << "toXml");
    MsgAddressData const& data = *mpoData;
    XmlList list;
    list.setObjectName(OBJECT_NAME);
    list.set(ITEM_TYPE, static_cast<unsigned int>(data.meType), XmlList::eSetModify);
    list.set(ITEM_ID, data.muiId, XmlList::eSetModify);
    if (attachedType(data.meType)) {
        if (data.meType == eAddressAttached)
            list.set(ITEM_MACHINE, data.moRoute.destination().fullName(), XmlList::eSetModify);
        else
            list.set(ITEM_ROUTE, data.moRoute.toXml(), XmlList::eSetModify);
        if (!data.msName.isEmpty()) {
            list.set(ITEM_NAME, data.msName, XmlList::eSetModify);
            if (!data.msGroup.isEmpty())
                list.set(ITEM_GROUP, data.msGroup, XmlList::eSetModify);
        }
    }
    QTRACE_OUT(eTraceMsg, << "toXml");
    return list;
}

MsgAddress MsgAddress::returnAddress(MsgAddress const& source, unsigned int hops) const
{
    MsgAddress result = source;
    if (!source.isValid()) {
        // The invalid source is its own return address.
    } else if (type() == eAddressAttachedRouted) {
        QTRACE(eTraceMsg, TraceDebug, << "Routed address");
        MsgAddressData const& from = *source.mpoData;
        MsgRoute const back = mpoData->moRoute.returnRoute(from.moRoute.destination(), 0);
        result.mpoData = from.muiId != 0 ? make(eAddressAttached, from.muiId, back, QString(), QString(), nullptr)
                                         : make(eAddressAttached, 0, back, from.msName, from.msGroup, nullptr);
    } else if (hops > 1) {
        result.clear();
    }
    QTRACE_OUT(eTraceMsg, << "returnAddress" << *this << source << hops << result);
    return result;
}

Trace& operator<<(Trace& trace, MsgAddress const& address)
{
    return trace << address.binary() << hex << address.hash();
}

} // namespace Quarn
