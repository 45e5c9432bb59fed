#include "replication/common/repbrowser.h"

#include "baselibrary/machinename.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#define BROWSER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const OP = QStringLiteral("Op");
QString const OPCODE = QStringLiteral("Opcode");
QString const REPLY_ERROR = QStringLiteral("ReplyError");
QString const ERROR_KEY = QStringLiteral("Error");
QString const FILE_HANDLE = QStringLiteral("FileHandle");
QString const SNAPSHOT = QStringLiteral("Snapshot");

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

MsgAddress readerAddress(QString const& machine)
{
    if (machine.isEmpty())
        return MsgAddress(RepBrowser::READER_NAME, RepBrowser::READER_GROUP);
    return MsgAddress(Quarn::MachineName(machine), RepBrowser::READER_NAME, RepBrowser::READER_GROUP);
}

} // namespace

RepBrowser::RepBrowser(QString const& machine)
    : moAddress(readerAddress(machine)),
      muiLastError(eOk),
      muiCount(0),
      mulCookie(0),
      mbWithMetadata(false),
      mbWithHandles(false)
{
}

// ---- Building

XmlList RepBrowser::op(std::uint32_t opcode)
{
    XmlList item = emptyList();
    item.set(OPCODE, static_cast<int>(opcode), XmlList::eSetModify);
    return item;
}

void RepBrowser::addOp(XmlList& body, XmlList const& item)
{
    body.set(OP, item, XmlList::eSetCreate);
}

Msg RepBrowser::opRequest(XmlList const& body) const
{
    return Msg(moAddress, OP_REQUEST, body);
}

XmlList RepBrowser::putFh(FileHandle const& handle)
{
    XmlList item = op(eOpPutFh);
    item.set(FILE_HANDLE, handle.toBytes(), XmlList::eSetModify);
    return item;
}

XmlList RepBrowser::putFh(FileHandle const& handle, FileHandle const& snapshot)
{
    XmlList item = putFh(handle);
    item.set(SNAPSHOT, snapshot.toBytes(), XmlList::eSetModify);
    return item;
}

XmlList RepBrowser::putRootFh(FileHandle const& snapshot)
{
    XmlList item = op(eOpPutRootFh);
    item.set(SNAPSHOT, snapshot.toBytes(), XmlList::eSetModify);
    return item;
}

void RepBrowser::lookups(XmlList& body, QStringList const& names)
{
    for (QString const& name : names) {
        XmlList item = op(eOpLookup);
        item.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        addOp(body, item);
    }
}

XmlList RepBrowser::metadataOp(std::uint32_t type, bool addSourceMachine)
{
    XmlList item = op(eOpMetadata);
    if (type != 1)
        item.set(QStringLiteral("Type"), type, XmlList::eSetModify);
    if (addSourceMachine)
        item.set(QStringLiteral("AddSourceMachine"), true, XmlList::eSetModify);
    return item;
}

XmlList RepBrowser::readDirOp() const
{
    XmlList item = op(eOpReadDir);
    item.set(QStringLiteral("ReadDirMetadata"), mbWithMetadata, XmlList::eSetModify);
    item.set(QStringLiteral("ReadDirFh"), mbWithHandles, XmlList::eSetModify);
    item.set(QStringLiteral("ReadDirCookie"), static_cast<unsigned long long>(mulCookie), XmlList::eSetModify);
    item.set(QStringLiteral("ReadDirCount"), muiCount, XmlList::eSetModify);
    return item;
}

Msg RepBrowser::readyNoticePost() const
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Address"), moAddress.toXml(), XmlList::eSetModify);
    return Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), body);
}

Msg RepBrowser::connectRequest() const
{
    return Msg(moAddress, CONNECT_REQUEST, emptyList());
}

Msg RepBrowser::disconnectPost() const
{
    return Msg(moAddress, DISCONNECT_POST, emptyList());
}

Msg RepBrowser::openRequest(FileHandle const& handle) const
{
    XmlList body = emptyList();
    addOp(body, putFh(handle));
    addOp(body, op(eOpOpen));
    addOp(body, op(eOpGetFh));
    return opRequest(body);
}

Msg RepBrowser::openRequest(FileHandle const& handle, FileHandle const& snapshot) const
{
    XmlList body = emptyList();
    addOp(body, putFh(handle, snapshot));
    addOp(body, op(eOpOpen));
    addOp(body, op(eOpGetFh));
    return opRequest(body);
}

Msg RepBrowser::openRequest(QStringList const& names, FileHandle const& snapshot) const
{
    XmlList body = emptyList();
    addOp(body, putRootFh(snapshot));
    lookups(body, names);
    addOp(body, op(eOpOpen));
    addOp(body, op(eOpGetFh));
    return opRequest(body);
}

Msg RepBrowser::openWithMetadataRequest(FileHandle const& handle, FileHandle const& snapshot) const
{
    XmlList body = emptyList();
    addOp(body, putFh(handle, snapshot));
    addOp(body, metadataOp(2, false));
    addOp(body, op(eOpOpen));
    addOp(body, op(eOpGetFh));
    return opRequest(body);
}

Msg RepBrowser::openWithMetadataRequest(FileHandle const& handle) const
{
    XmlList body = emptyList();
    addOp(body, putFh(handle));
    addOp(body, metadataOp(2, true));
    addOp(body, op(eOpOpen));
    addOp(body, op(eOpGetFh));
    return opRequest(body);
}

Msg RepBrowser::openWithMetadataRequest(QStringList const& names, FileHandle const& snapshot) const
{
    XmlList body = emptyList();
    addOp(body, putRootFh(snapshot));
    lookups(body, names);
    addOp(body, metadataOp(2, false));
    addOp(body, op(eOpOpen));
    addOp(body, op(eOpGetFh));
    return opRequest(body);
}

Msg RepBrowser::metadataRequest(FileHandle const& handle, bool addSourceMachine) const
{
    XmlList body = emptyList();
    addOp(body, putFh(handle));
    addOp(body, metadataOp(1, addSourceMachine));
    return opRequest(body);
}

Msg RepBrowser::metadataRequest(FileHandle const& handle, FileHandle const& snapshot) const
{
    XmlList body = emptyList();
    addOp(body, putFh(handle, snapshot));
    addOp(body, metadataOp(1, false));
    return opRequest(body);
}

Msg RepBrowser::metadataRequest(QStringList const& names, FileHandle const& snapshot, bool addSourceMachine) const
{
    XmlList body = emptyList();
    addOp(body, putRootFh(snapshot));
    lookups(body, names);
    addOp(body, metadataOp(1, addSourceMachine));
    return opRequest(body);
}

Msg RepBrowser::lookupRequest(FileHandle const& directory, QString const& name) const
{
    XmlList body = emptyList();
    addOp(body, putFh(directory));
    lookups(body, {name});
    return opRequest(body);
}

Msg RepBrowser::lookupRequest(QStringList const& names, FileHandle const& snapshot) const
{
    XmlList body = emptyList();
    addOp(body, putRootFh(snapshot));
    lookups(body, names);
    return opRequest(body);
}

Msg RepBrowser::openStreamRequest(QString const& stream) const
{
    XmlList body = emptyList();
    XmlList item = op(eOpOpenAttr);
    item.set(QStringLiteral("ReadStream"), stream, XmlList::eSetModify);
    addOp(body, item);
    return opRequest(body);
}

Msg RepBrowser::openStreamRequest(QString const& stream, std::uint64_t offset, std::uint32_t size) const
{
    XmlList body = emptyList();
    XmlList item = op(eOpOpenAttr);
    item.set(QStringLiteral("ReadStream"), stream, XmlList::eSetModify);
    addOp(body, item);
    XmlList read = op(eOpRead);
    read.set(QStringLiteral("ReadOffset"), static_cast<unsigned long long>(offset), XmlList::eSetModify);
    read.set(QStringLiteral("ReadSize"), size, XmlList::eSetModify);
    addOp(body, read);
    return opRequest(body);
}

Msg RepBrowser::readRequest(std::uint64_t offset, std::uint32_t size) const
{
    XmlList body = emptyList();
    XmlList read = op(eOpRead);
    read.set(QStringLiteral("ReadOffset"), static_cast<unsigned long long>(offset), XmlList::eSetModify);
    read.set(QStringLiteral("ReadSize"), size, XmlList::eSetModify);
    addOp(body, read);
    return opRequest(body);
}

Msg RepBrowser::closeRequest() const
{
    XmlList body = emptyList();
    addOp(body, op(eOpClose));
    return opRequest(body);
}

void RepBrowser::startListing(FileHandle const& directory, bool withMetadata, bool withHandles, std::uint32_t count)
{
    mbWithMetadata = withMetadata;
    mbWithHandles = withHandles;
    muiCount = count;
    mulCookie = 0;
    moDirectory = directory;
}

Msg RepBrowser::readDirRequest(FileHandle const& directory, bool withMetadata, bool withHandles, std::uint32_t count)
{
    startListing(directory, withMetadata, withHandles, count);
    XmlList body = emptyList();
    addOp(body, putFh(directory));
    addOp(body, readDirOp());
    return opRequest(body);
}

Msg RepBrowser::readDirRequest(FileHandle const& directory, FileHandle const& snapshot, bool withMetadata,
                               bool withHandles, std::uint32_t count)
{
    startListing(FileHandle::invalid(), withMetadata, withHandles, count);
    XmlList body = emptyList();
    addOp(body, putFh(directory, snapshot));
    addOp(body, op(eOpGetFh));
    addOp(body, readDirOp());
    return opRequest(body);
}

Msg RepBrowser::readDirRequest(QStringList const& names, FileHandle const& snapshot, bool withMetadata,
                               bool withHandles, std::uint32_t count)
{
    startListing(FileHandle::invalid(), withMetadata, withHandles, count);
    XmlList body = emptyList();
    addOp(body, putRootFh(snapshot));
    lookups(body, names);
    addOp(body, op(eOpGetFh));
    addOp(body, readDirOp());
    return opRequest(body);
}

Msg RepBrowser::readDirNextRequest() const
{
    XmlList body = emptyList();
    addOp(body, putFh(moDirectory));
    addOp(body, readDirOp());
    return opRequest(body);
}

Msg RepBrowser::directoryPathRequest(FileHandle const& snapshot, FileHandle const& handle) const
{
    XmlList body = emptyList();
    XmlList item = op(eOpDirectoryPath);
    item.set(SNAPSHOT, snapshot.toBytes(), XmlList::eSetModify);
    item.set(FILE_HANDLE, handle.toBytes(), XmlList::eSetModify);
    addOp(body, item);
    return opRequest(body);
}

Msg RepBrowser::objectNameRequest(FileHandle const& snapshot, FileHandle const& directory,
                                  FileHandle const& handle) const
{
    XmlList body = emptyList();
    XmlList item = op(eOpObjectName);
    item.set(SNAPSHOT, snapshot.toBytes(), XmlList::eSetModify);
    item.set(QStringLiteral("DirectoryHandle"), directory.toBytes(), XmlList::eSetModify);
    item.set(FILE_HANDLE, handle.toBytes(), XmlList::eSetModify);
    addOp(body, item);
    return opRequest(body);
}

Msg RepBrowser::metadataListRequest(QList<FileHandle> const& handles, FileHandle const& snapshot)
{
    moPacker.reset();
    QByteArray bytes = snapshot.toBytes();
    moPacker.append(bytes.constData(), FileHandle::SIZE);
    for (FileHandle const& handle : handles) {
        bytes = handle.toBytes();
        moPacker.append(bytes.constData(), FileHandle::SIZE);
    }
    Quarn::Extent const packed = moPacker.extent();
    boost::shared_ptr<Quarn::Buffer> raw = boost::make_shared<Quarn::Buffer>();
    raw->fromRawData(packed.data(), packed.size());
    XmlList body = emptyList();
    addOp(body, op(eOpHandleListMetadata));
    Msg request = opRequest(body);
    request.rawData(raw);
    return request;
}

// ---- Decoding

bool RepBrowser::replyOk(Msg const& reply)
{
    // The getter only ever clears found.
    bool found = reply.isValid() && reply.name() == OP_REPLY;
    int const error = found ? reply.getInt32(&found, REPLY_ERROR) : 0;
    if (!found) {
        muiLastError = eInvalid;
        return false;
    }
    muiLastError = static_cast<std::uint32_t>(error);
    return error == 0;
}

bool RepBrowser::findOp(XmlList& found, Msg const& reply, std::uint32_t opcode, bool quiet)
{
    XmlList const& body = reply.body();
    for (Quarn::XmlListIterator it = body.first(OP); !it.isNull(); it.next(OP)) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const item = it.getXmlList();
        int code = 0;
        if (item.get(code, OPCODE) && static_cast<std::uint32_t>(code) == opcode) {
            found = item;
            return true;
        }
    }
    if (quiet)
        return false;
    BROWSER_TRACE(TraceAlways, << "Failed to find op" << opcode << "in message");
    muiLastError = eBadXdr;
    return false;
}

bool RepBrowser::decodeMetadata(RepMetadata& metadata, Msg const& reply)
{
    boost::shared_ptr<Quarn::Buffer> const& raw = reply.rawData();
    if (!raw || raw->size() == 0)
        return false;
    moUnpacker.fromRawData(Quarn::Extent(raw->data(), raw->size()));
    RepMetadata decoded;
    if (!decoded.deserialize(moUnpacker))
        return false;
    metadata = decoded;
    return true;
}

bool RepBrowser::connected(Msg const& reply)
{
    bool found = reply.isValid() && reply.name() == CONNECT_REPLY;
    int const error = found ? reply.getInt32(&found, ERROR_KEY) : 0;
    if (!found) {
        muiLastError = eInvalid;
        return false;
    }
    muiLastError = static_cast<std::uint32_t>(error);
    if (error != 0)
        return false;
    BROWSER_TRACE(TraceDebug, << "Connect successful");
    return true;
}

bool RepBrowser::open(Msg const& reply)
{
    return replyOk(reply);
}

bool RepBrowser::closed(Msg const& reply)
{
    return replyOk(reply);
}

bool RepBrowser::openWithMetadata(RepMetadata& metadata, Msg const& reply)
{
    if (!replyOk(reply))
        return false;
    if (!decodeMetadata(metadata, reply)) {
        muiLastError = eBadXdr;
        return false;
    }
    return true;
}

bool RepBrowser::metadata(RepMetadata& metadata, Msg const& reply)
{
    // A success without a record the caller could use is a failure.
    if (!replyOk(reply))
        return false;
    if (!decodeMetadata(metadata, reply)) {
        BROWSER_TRACE(TraceAlways, << "Failed to decode metadata");
        muiLastError = eBadXdr;
        return false;
    }
    return true;
}

bool RepBrowser::objectName(QString& name, Msg const& reply)
{
    if (!replyOk(reply))
        return false;
    XmlList item;
    if (!findOp(item, reply, eOpObjectName))
        return false;
    if (!item.get(name, QStringLiteral("ObjectName"))) {
        muiLastError = eBadXdr;
        return false;
    }
    return true;
}

bool RepBrowser::directoryPath(QString& path, Msg const& reply)
{
    if (!replyOk(reply))
        return false;
    XmlList item;
    if (!findOp(item, reply, eOpDirectoryPath))
        return false;
    if (!item.get(path, QStringLiteral("DirectoryPath"))) {
        muiLastError = eBadXdr;
        return false;
    }
    return true;
}

bool RepBrowser::read(bool& end, boost::shared_ptr<Quarn::Buffer>& data, Msg const& reply)
{
    if (!replyOk(reply))
        return false;
    XmlList item;
    if (!findOp(item, reply, eOpRead))
        return false;
    if (!item.get(end, QStringLiteral("EOF"))) {
        muiLastError = eBadXdr;
        return false;
    }
    data = reply.rawData() ? reply.rawData() : boost::make_shared<Quarn::Buffer>();
    return true;
}

bool RepBrowser::readdir(bool& more, QList<EntryS>& entries, Msg const& reply)
{
    more = false;
    if (!replyOk(reply))
        return false;
    XmlList item;
    if (findOp(item, reply, eOpGetFh, true)) {
        QByteArray handle;
        if (!item.get(handle, FILE_HANDLE) || handle.size() != static_cast<int>(FileHandle::SIZE)) {
            BROWSER_TRACE(TraceAlways, << "Failed to decode getFh op");
            muiLastError = eBadHandle;
            return false;
        }
        BROWSER_TRACE(TraceDebug, << "Got handle do directory");
        moDirectory = FileHandle::fromBytes(handle);
    }
    if (!findOp(item, reply, eOpReadDir)) {
        muiLastError = eOk;
        return false;
    }
    bool end = true;
    more = item.get(end, QStringLiteral("DirEOF")) && !end;

    boost::shared_ptr<Quarn::Buffer> const& raw = reply.rawData();
    if (!raw || raw->size() == 0)
        return true;
    BROWSER_TRACE(TraceDebug, << "RecvBuffer" << raw->size());
    moUnpacker.fromRawData(Quarn::Extent(raw->data(), raw->size()));
    while (moUnpacker.available() > 0) {
        EntryS entry;
        bool ok = false;
        std::uint64_t const cookie = moUnpacker.takeUint64(&ok);
        if (ok)
            entry.muiType = moUnpacker.takeUint32(&ok);
        if (ok)
            ok = moUnpacker.take(entry.msName);
        if (ok && mbWithHandles) {
            // The store writes the handle as a counted blob of 32 bytes.
            QByteArray const handle = moUnpacker.takeQByteArray(&ok);
            ok = ok && handle.size() == static_cast<int>(FileHandle::SIZE);
            if (ok)
                entry.moHandle = FileHandle::fromBytes(handle);
        }
        if (ok && mbWithMetadata)
            ok = entry.moMetadata.deserialize(moUnpacker);
        if (ok)
            ok = moUnpacker.align8();
        if (!ok) {
            BROWSER_TRACE(TraceAlways, << "RecvBuffer" << moUnpacker.available() << "Failed to complete entry");
            break;
        }
        mulCookie = cookie;
        BROWSER_TRACE(TraceDebug, << "Type" << entry.muiType << "Name" << entry.msName.size() << "Metadata"
                                  << entry.moMetadata.type());
        entries.append(entry);
    }
    return true;
}

bool RepBrowser::metadataList(QList<DescribedS>& described, Msg const& reply)
{
    if (!replyOk(reply))
        return false;
    boost::shared_ptr<Quarn::Buffer> const& raw = reply.rawData();
    if (!raw || raw->size() == 0)
        return true;
    moUnpacker.fromRawData(Quarn::Extent(raw->data(), raw->size()));
    for (;;) {
        DescribedS entry;
        void const* handle = moUnpacker.takeData(FileHandle::SIZE);
        if (handle == nullptr)
            break;
        entry.moHandle = FileHandle::fromBytes(QByteArray(static_cast<char const*>(handle), FileHandle::SIZE));
        entry.moMetadata.deserialize(moUnpacker);
        described.append(entry);
    }
    return true;
}
