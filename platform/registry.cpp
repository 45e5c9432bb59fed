#include "platform/registry.h"

#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace Quarn::Platform {

namespace {

// A registry holds a handful of paths and settings; anything near this size is
// not a registry file.
constexpr qint64 MAX_REGISTRY_BYTES = 16 * 1024 * 1024;

// Readable by all, written by its owner (root).
constexpr unsigned REGISTRY_FILE_MODE = 0644;
constexpr mode_t REGISTRY_DIRECTORY_MODE = 0755;

QString const MULTI_STRING_ITEM = QStringLiteral("String");

// Makes directory and its missing parents open to every reader whatever the
// process's file-creation mask: every program reads the registry.
bool makeReadableDirectory(QString const& directory)
{
    if (QFileInfo(directory).isDir())
        return true;
    QString const parent = QFileInfo(directory).path();
    if (parent != directory && !makeReadableDirectory(parent))
        return false;
    QByteArray const name = QFile::encodeName(directory);
    if (::mkdir(name.constData(), REGISTRY_DIRECTORY_MODE) != 0)
        return errno == EEXIST && QFileInfo(directory).isDir();
    return ::chmod(name.constData(), REGISTRY_DIRECTORY_MODE) == 0;
}

bool sameName(QString const& a, QString const& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

XmlListIterator findKeyItem(XmlList const& list, QString const& key)
{
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeList && sameName(it.name(), key))
            return it;
    }
    return XmlListIterator();
}

XmlListIterator findValueItem(XmlListIterator const& keyItem, QString const& name)
{
    for (XmlListIterator it = keyItem.listIterator(); !it.isNull(); it.next()) {
        if (sameName(it.name(), name))
            return it;
    }
    return XmlListIterator();
}

bool typeOf(XmlListIterator const& value, Registry::ValueTypeE& type)
{
    switch (value.type()) {
    case XmlList::eTypeString:
        type = Registry::eRegistryString;
        return true;
    case XmlList::eTypeList:
        type = Registry::eRegistryMultiString;
        return true;
    case XmlList::eTypeUint64:
        type = Registry::eRegistryNumber;
        return true;
    default:
        return false;
    }
}

QStringList multiString(XmlListIterator const& value)
{
    QStringList strings;
    for (XmlListIterator it = value.listIterator(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeString)
            strings.append(it.getString());
    }
    return strings;
}

XmlList multiStringList(QStringList const& strings)
{
    XmlList list;
    for (QString const& string : strings)
        list.set(MULTI_STRING_ITEM, string, XmlList::eSetCreate);
    return list;
}

} // namespace

struct Registry::ChangeS {
    ChangeE meChange;
    QString msKey;
    QString msName;
    QString msString;
    QStringList mtStrings;
    unsigned long long muiNumber;
};

QString const Registry::DEFAULT_PATH = QStringLiteral("/etc/quarn/registry.cfg");

QString Registry::path()
{
    QString path = qEnvironmentVariable("QUARN_REGISTRY");
    return path.isEmpty() ? DEFAULT_PATH : path;
}

Registry::Registry() : Registry(path()) {}

Registry::Registry(QString const& filePath) : msFilePath(filePath), mbValid(false), muiError(0)
{
    reload();
}

bool Registry::reload()
{
    XmlList list;
    unsigned error = 0;
    mbValid = load(list, error);
    muiError = error;
    moList = mbValid ? list : XmlList();
    return mbValid;
}

bool Registry::load(XmlList& list, unsigned& error) const
{
    QByteArray data;
    list.clear();
    switch (readFile(msFilePath, MAX_REGISTRY_BYTES, data, error)) {
    case eReadFileOk:
        break;
    case eReadFileMissing:
        error = 0;
        return true;
    case eReadFileTooLarge:
        QTRACE(eTraceConfig, TraceAlways, << "Registry file" << msFilePath << "is larger than" << MAX_REGISTRY_BYTES << "bytes");
        return false;
    default:
        QTRACE(eTraceConfig, TraceAlways, << "Failed to read registry file" << msFilePath << TraceErrorCode(error));
        return false;
    }
    if (!list.fromBinary(data)) {
        QTRACE(eTraceConfig, TraceAlways, << "Registry file" << msFilePath << "is not a valid list");
        error = EBADMSG;
        list.clear();
        return false;
    }
    return true;
}

Registry::ResultE Registry::findValue(QString const& key, QString const& name, XmlListIterator& value) const
{
    if (!mbValid || key.isEmpty() || name.isEmpty())
        return eRegistryFailed;
    XmlListIterator keyItem = findKeyItem(moList, key);
    if (keyItem.isNull())
        return eRegistryNoKey;
    value = findValueItem(keyItem, name);
    return value.isNull() ? eRegistryNoValue : eRegistryOk;
}

Registry::ResultE Registry::readString(QString const& key, QString const& name, QString& value) const
{
    XmlListIterator item;
    ResultE result = findValue(key, name, item);
    if (result != eRegistryOk)
        return result;
    if (item.type() != XmlList::eTypeString)
        return eRegistryWrongType;
    value = item.getString();
    return eRegistryOk;
}

Registry::ResultE Registry::readMultiString(QString const& key, QString const& name, QStringList& values) const
{
    XmlListIterator item;
    ResultE result = findValue(key, name, item);
    if (result != eRegistryOk)
        return result;
    if (item.type() != XmlList::eTypeList)
        return eRegistryWrongType;
    values = multiString(item);
    return eRegistryOk;
}

Registry::ResultE Registry::readNumber(QString const& key, QString const& name, unsigned long long& value) const
{
    XmlListIterator item;
    ResultE result = findValue(key, name, item);
    if (result != eRegistryOk)
        return result;
    if (item.type() != XmlList::eTypeUint64)
        return eRegistryWrongType;
    value = item.getUint64();
    return eRegistryOk;
}

Registry::ResultE Registry::enumerateValues(QString const& key, QList<ValueS>& values) const
{
    if (!mbValid || key.isEmpty())
        return eRegistryFailed;
    XmlListIterator keyItem = findKeyItem(moList, key);
    if (keyItem.isNull())
        return eRegistryNoKey;
    for (XmlListIterator it = keyItem.listIterator(); !it.isNull(); it.next()) {
        ValueS value;
        // Items of other types are not registry values; they are skipped.
        if (!typeOf(it, value.meType))
            continue;
        value.msName = it.name();
        if (value.meType == eRegistryString)
            value.msString = it.getString();
        else if (value.meType == eRegistryNumber)
            value.muiNumber = it.getUint64();
        else
            value.mtStrings = multiString(it);
        values.append(value);
    }
    return eRegistryOk;
}

bool Registry::hasKey(QString const& key) const
{
    return mbValid && !key.isEmpty() && !findKeyItem(moList, key).isNull();
}

QStringList Registry::keys() const
{
    QStringList names;
    if (!mbValid)
        return names;
    for (XmlListIterator it = moList.first(); !it.isNull(); it.next()) {
        if (it.type() == XmlList::eTypeList)
            names.append(it.name());
    }
    return names;
}

Registry::ResultE Registry::writeString(QString const& key, QString const& name, QString const& value)
{
    return change(ChangeS{eChangeWriteString, key, name, value, QStringList(), 0});
}

Registry::ResultE Registry::writeMultiString(QString const& key, QString const& name, QStringList const& values)
{
    return change(ChangeS{eChangeWriteMultiString, key, name, QString(), values, 0});
}

Registry::ResultE Registry::writeNumber(QString const& key, QString const& name, unsigned long long value)
{
    return change(ChangeS{eChangeWriteNumber, key, name, QString(), QStringList(), value});
}

Registry::ResultE Registry::deleteValue(QString const& key, QString const& name)
{
    return change(ChangeS{eChangeDeleteValue, key, name, QString(), QStringList(), 0});
}

Registry::ResultE Registry::deleteKey(QString const& key)
{
    return change(ChangeS{eChangeDeleteKey, key, QString(), QString(), QStringList(), 0});
}

Registry::ResultE Registry::change(ChangeS const& change)
{
    if (change.msKey.isEmpty() || (change.meChange != eChangeDeleteKey && change.msName.isEmpty()))
        return eRegistryFailed;

    // The first write of a machine makes the registry's directory.
    QString directory = QFileInfo(msFilePath).absolutePath();
    if (!makeReadableDirectory(directory)) {
        QTRACE(eTraceConfig, TraceAlways, << "Failed to create registry directory" << directory);
        muiError = ENOENT;
        return eRegistryFailed;
    }

    FileLock lock(msFilePath);
    if (!lock.isLocked()) {
        muiError = lock.error();
        QTRACE(eTraceConfig, TraceAlways, << "Failed to lock registry file" << msFilePath << TraceErrorCode(muiError));
        return eRegistryFailed;
    }

    // The change applies to the file as it is now, not to this object's snapshot.
    XmlList current;
    unsigned error = 0;
    if (!load(current, error)) {
        muiError = error;
        return eRegistryFailed;
    }
    moList = current;
    mbValid = true;
    muiError = 0;

    XmlListIterator keyItem = findKeyItem(current, change.msKey);
    if (change.meChange == eChangeDeleteKey || change.meChange == eChangeDeleteValue) {
        if (keyItem.isNull())
            return eRegistryNoKey;
        XmlListIterator doomed = keyItem;
        if (change.meChange == eChangeDeleteValue) {
            doomed = findValueItem(keyItem, change.msName);
            if (doomed.isNull())
                return eRegistryNoValue;
        }
        doomed.remove();
    } else {
        if (keyItem.isNull()) {
            current.set(change.msKey, XmlList(), XmlList::eSetCreate);
            keyItem = findKeyItem(current, change.msKey);
        }
        XmlListIterator value = findValueItem(keyItem, change.msName);
        // A value keeps its place when it keeps its type; otherwise it is made anew.
        bool changed = false;
        QString name = change.msName;
        if (!value.isNull()) {
            name = value.name();
            switch (change.meChange) {
            case eChangeWriteString:
                changed = value.type() == XmlList::eTypeString && current.modify(value, change.msString);
                break;
            case eChangeWriteNumber:
                changed = value.type() == XmlList::eTypeUint64 && current.modify(value, change.muiNumber);
                break;
            default:
                changed = value.type() == XmlList::eTypeList && current.modify(value, multiStringList(change.mtStrings));
                break;
            }
            if (!changed)
                value.remove();
        }
        if (!changed) {
            bool created = false;
            switch (change.meChange) {
            case eChangeWriteString:
                created = current.create(keyItem, name, change.msString);
                break;
            case eChangeWriteNumber:
                created = current.create(keyItem, name, change.muiNumber);
                break;
            default:
                created = current.create(keyItem, name, multiStringList(change.mtStrings));
                break;
            }
            if (!created) {
                reload();
                return eRegistryFailed;
            }
        }
    }

    if (!replaceFile(msFilePath, current.toBinary(), REGISTRY_FILE_MODE, error)) {
        muiError = error;
        QTRACE(eTraceConfig, TraceAlways, << "Failed to write registry file" << msFilePath << TraceErrorCode(error));
        reload();
        return eRegistryFailed;
    }
    moList = current;
    return eRegistryOk;
}

} // namespace Quarn::Platform
