#include "baselibrary/wmisession.h"
#include "baselibrary/trace.h"
#include "platform/systemapi.h"

namespace Quarn {

namespace {

typedef QMap<QString, QVariant> ObjectT;
typedef QList<unsigned> ArrayT;

QString const kDefaultNamespace = QStringLiteral("ROOT\\CIMV2");

void setProperty(ObjectT& object, char const* name, QVariant const& value)
{
    object.insert(QString::fromLatin1(name).toLower(), value);
}

QList<ObjectT> computerSystem()
{
    ObjectT object;
    setProperty(object, "Name", Platform::hostName());
    QString vendor;
    if (Platform::dmiAttribute(QStringLiteral("sys_vendor"), vendor))
        setProperty(object, "Manufacturer", vendor);
    QString model;
    if (Platform::dmiAttribute(QStringLiteral("product_name"), model))
        setProperty(object, "Model", model);
    setProperty(object, "NumberOfProcessors", Platform::processorCount());
    return {object};
}

QList<ObjectT> batteries()
{
    QList<ObjectT> objects;
    for (Platform::PowerSupplyS const& supply : Platform::powerSupplies()) {
        if (!Platform::isSystemBattery(supply))
            continue;
        ObjectT object;
        setProperty(object, "Caption", QStringLiteral("Internal Battery"));
        setProperty(object, "DeviceID", supply.msName);
        setProperty(object, "Name", supply.msName);
        objects.append(object);
    }
    return objects;
}

QList<ObjectT> operatingSystem()
{
    QMap<QString, QString> const release = Platform::osRelease();
    ObjectT object;
    QString const caption = release.value(QStringLiteral("PRETTY_NAME"), release.value(QStringLiteral("NAME")));
    setProperty(object, "Caption", caption.isEmpty() ? QStringLiteral("Linux") : caption);
    setProperty(object, "Version", Platform::kernelRelease());
    // Only distributions that name their variant say whether they are a
    // workstation or a server.
    QString const variant = release.value(QStringLiteral("VARIANT_ID")).toLower();
    if (variant == QLatin1String("workstation"))
        setProperty(object, "ProductType", 1u);
    else if (variant == QLatin1String("server"))
        setProperty(object, "ProductType", 3u);
    return {object};
}

QList<ObjectT> systemEnclosure()
{
    ObjectT object;
    QString text;
    bool numeric = false;
    unsigned const type = Platform::dmiAttribute(QStringLiteral("chassis_type"), text) ? text.toUInt(&numeric) : 0;
    if (numeric)
        setProperty(object, "ChassisTypes", QVariant::fromValue(ArrayT{type}));
    return {object};
}

// The objects of a class, or false when the class is not one we answer.
bool objectsOfClass(QString const& className, QList<ObjectT>& objects)
{
    struct Source {
        char const* className;
        QList<ObjectT> (*objects)();
    } const sources[] = {
        {"Win32_ComputerSystem", computerSystem},
        {"Win32_Battery", batteries},
        {"Win32_PortableBattery", [] { return QList<ObjectT>(); }},
        {"Win32_OperatingSystem", operatingSystem},
        {"Win32_SystemEnclosure", systemEnclosure},
    };
    for (Source const& source : sources) {
        if (className.compare(QLatin1String(source.className), Qt::CaseInsensitive) == 0) {
            objects = source.objects();
            return true;
        }
    }
    return false;
}

bool isString(QVariant const& value)
{
    return value.typeId() == QMetaType::QString;
}

bool isArray(QVariant const& value)
{
    return value.typeId() == qMetaTypeId<ArrayT>();
}

unsigned scalarValue(QVariant const& value)
{
    if (value.isNull())
        return 0;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    return value.toUInt();
}

} // namespace

WmiSession::WmiSession(QString const& nameSpace)
    : msNamespace(nameSpace), mbValid(false), mbHaveResultSet(false), miNextObject(0), mbHaveEntry(false)
{
    if (msNamespace.isEmpty()) {
        QTRACE(eTraceWmi, TraceDebug, << "global namesapce empty, using default");
        msNamespace = kDefaultNamespace;
    } else {
        QTRACE(eTraceWmi, TraceDebug, << "using namespace" << msNamespace);
    }
    if (msNamespace.compare(kDefaultNamespace, Qt::CaseInsensitive) != 0) {
        QTRACE(eTraceWmi, TraceAlways, << "Could not connect to WMI namespace" << msNamespace << ". Error code = 0x" << hex
                                       << kInvalidNamespace);
        return;
    }
    QTRACE(eTraceWmi, TraceVerbose, << "Established WmiSession");
    mbValid = true;
}

WmiSession::~WmiSession() = default;

bool WmiSession::executeQuery(QString const& query)
{
    if (!mbValid)
        return false;
    mbHaveResultSet = false;
    mtQueryEnumerator.clear();
    miNextObject = 0;

    // "SELECT * FROM class", in any letter case and spacing.
    QStringList const words = query.simplified().split(QLatin1Char(' '));
    unsigned code = kInvalidQuery;
    QList<EntryT> objects;
    if (words.size() == 4 && words.at(0).compare(QLatin1String("SELECT"), Qt::CaseInsensitive) == 0
        && words.at(1) == QLatin1String("*") && words.at(2).compare(QLatin1String("FROM"), Qt::CaseInsensitive) == 0) {
        code = objectsOfClass(words.at(3), objects) ? 0 : kInvalidClass;
    }
    if (code != 0) {
        QTRACE(eTraceWmi, TraceAlways, << "Query for class failed, error code = 0x" << hex << code << query);
        return false;
    }
    mtQueryEnumerator = objects;
    mbHaveResultSet = true;
    return true;
}

bool WmiSession::nextEntry()
{
    if (!mbHaveResultSet)
        return false;
    QTRACE(eTraceWmi, TraceDebug, << "Call mptQueryEnumerator->Next");
    bool const available = miNextObject < mtQueryEnumerator.size();
    QTRACE(eTraceWmi, TraceDebug, << "Completed mptQueryEnumerator->Next");
    if (!available) {
        // The end of the set: the service answers "false" with no object.
        QTRACE(eTraceWmi, TraceDebug, << "WBEM error code" << kNoMoreObjects);
        return false;
    }
    mtEntry = mtQueryEnumerator.at(miNextObject++);
    mbHaveEntry = true;
    QTRACE(eTraceWmi, TraceDebug, << "WBEM_S_NO_ERROR - Got" << 1u << "results");
    return true;
}

bool WmiSession::property(QString const& name, QVariant& value)
{
    if (!mbHaveEntry)
        return false;
    auto const found = mtEntry.constFind(name.toLower());
    if (found == mtEntry.constEnd()) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field request failed, error code = 0x" << hex << kNotFound << name);
        return false;
    }
    value = found.value();
    return true;
}

bool WmiSession::getField(QString const& name, QString& value)
{
    QVariant found;
    if (!property(name, found))
        return false;
    if (!isString(found)) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field string request failed (no string)" << name);
        return false;
    }
    value = found.toString();
    return true;
}

bool WmiSession::getField(QString const& name, unsigned int& value)
{
    QVariant found;
    if (!property(name, found))
        return false;
    if (isString(found)) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field int request failed (got string)" << name);
        return false;
    }
    if (isArray(found)) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field int request failed (got array)" << name);
        return false;
    }
    value = scalarValue(found);
    return true;
}

bool WmiSession::getField(QString const& name, bool& value)
{
    QVariant found;
    if (!property(name, found))
        return false;
    if (isString(found)) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field bool request failed (got string)" << name);
        return false;
    }
    if (isArray(found)) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field bool request failed (got array)" << name);
        return false;
    }
    value = scalarValue(found) != 0;
    return true;
}

bool WmiSession::getField(QString const& name, unsigned int& value, unsigned int index)
{
    QVariant found;
    if (!property(name, found))
        return false;
    if (!isArray(found)) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field int array request failed (not arry)" << name);
        return false;
    }
    ArrayT const array = found.value<ArrayT>();
    if (index >= static_cast<unsigned>(array.size())) {
        QTRACE(eTraceWmi, TraceAlways, << "Class entry field int array request failed (index out of range)" << name << index);
        return false;
    }
    value = array.at(index);
    return true;
}

} // namespace Quarn
