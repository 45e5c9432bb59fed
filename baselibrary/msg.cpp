#include "baselibrary/msg.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/messaging.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"

#include "platform/accounts.h"

namespace Quarn {

namespace {

void noDelete(Msg::Data*) {}

QString const& ownIdentity()
{
    static QString const identity =
        Platform::sidToText(Platform::sidForUser(Platform::effectiveUserId()));
    return identity;
}

} // namespace

char const* msgResultText(MsgResult result)
{
    switch (result) {
    case eMsgResultUnknown:
        return "eMsgResultUnknown";
    case eMsgResultOk:
        return "eMsgResultOk";
    case eMsgResultHandled:
        return "eMsgResultHandled";
    case eMsgResultNotHandled:
        return "eMsgResultNotHandled";
    case eMsgResultTimeout:
        return "eMsgResultTimeout";
    case eMsgResultIpcError:
        return "eMsgResultIpcError";
    case eMsgResultInvalidArgs:
        return "eMsgResultInvalidArgs";
    case eMsgResultExit:
        return "eMsgResultExit";
    case eMsgResultFailed:
        return "eMsgResultFailed";
    }
    return "";
}

char const* msgCompressionText(MsgCompression compression)
{
    switch (compression) {
    case eMsgDoNotCompress:
        return "eMsgDoNotCompress";
    case eMsgCompressOnSend:
        return "eMsgCompressOnSend";
    }
    return "";
}

Trace& operator<<(Trace& trace, MsgResult result)
{
    return trace << msgResultText(result);
}

Trace& operator<<(Trace& trace, MsgCompression compression)
{
    return trace << msgCompressionText(compression);
}

boost::once_flag Msg::moOnce = BOOST_ONCE_INIT;
Msg::Data* Msg::mpoInvalid = nullptr;
QByteArray const Msg::mqNullAuthorization;

void Msg::initialize()
{
    mpoInvalid = new Data{MsgAddress(), MsgAddress(), QString(), XmlList(), eMsgDoNotCompress, QByteArray(),
                          QString(), boost::shared_ptr<Buffer>(), false, false, QByteArray()};
}

Msg::DataPointer Msg::invalid()
{
    boost::call_once(moOnce, &Msg::initialize);
    return DataPointer(mpoInvalid, &noDelete);
}

MsgAddress Msg::sourceFor(MsgAddress const& destination)
{
    if (destination.type() == eAddressHubLink)
        return MsgAddress();
    // The calling context's address, as its endpoint knows it; the invalid
    // address on a thread without one.
    if (ThreadEndpoint::contextId() == 0)
        return destination.returnAddress(MsgAddress(), 0);
    return destination.returnAddress(messaging()->address(), 0);
}

Msg::Msg() : meLastError(eMsgResultOk), mpoData(invalid()) {}

Msg::Msg(MsgAddress const& source, MsgAddress const& destination, QString const& name, XmlList const& body,
         MsgCompression compression, QByteArray const& authorization)
    : meLastError(eMsgResultOk),
      mpoData(new Data{source, destination, name, body, compression, authorization, QString(),
                       boost::shared_ptr<Buffer>(), false, false, QByteArray()})
{
}

Msg::Msg(MsgAddress const& destination, QString const& name, XmlList const& body, MsgCompression compression)
    : Msg(sourceFor(destination), destination, name, body, compression, mqNullAuthorization)
{
}

Msg::Msg(Authorization const& authorization, MsgAddress const& destination, QString const& name,
         XmlList const& body, MsgCompression compression)
    : Msg(sourceFor(destination), destination, name, body, compression, authorization.binary(destination.machine()))
{
}

Msg::Msg(Authorization const& authorization, MsgAddress const& source, MsgAddress const& destination,
         QString const& name, XmlList const& body, MsgCompression compression)
    : Msg(source, destination, name, body, compression, authorization.binary(destination.machine()))
{
}

Msg::Msg(boost::shared_ptr<IpcPacket> const& packet) : meLastError(eMsgResultIpcError), mpoData(invalid())
{
    if (!packet) {
        QTRACE(eTraceMsg, TraceAlways, << "No packet");
        return;
    }
    if (!*packet) {
        QTRACE(eTraceMsg, TraceAlways, << "Invalid packet");
        return;
    }
    switch (packet->type()) {
    case IpcPacket::eIpcTypeMsg: {
        QTRACE(eTraceMsg, TraceDebug, << "Reconstruct a Message packet");
        MsgPacket& message = static_cast<MsgPacket&>(*packet);
        mpoData.reset(new Data{MsgAddress(message.source()), MsgAddress(message.destination()), message.name(),
                               message.xml(), message.compression(), message.authorization(), message.cookie(),
                               boost::shared_ptr<Buffer>(), true, message.stamped(), message.stamp()});
        break;
    }
    case IpcPacket::eIpcTypeDataMsg: {
        DataMsgPacket& message = static_cast<DataMsgPacket&>(*packet);
        // A compressed payload that does not inflate leaves the packet empty.
        if (!message.prepareReceive()) {
            QTRACE(eTraceMsg, TraceAlways, << "Invalid packet");
            return;
        }
        QTRACE(eTraceMsg, TraceDebug, << "Reconstruct a DataMessage packet");
        mpoData.reset(new Data{MsgAddress(message.source()), MsgAddress(message.destination()), message.name(),
                               message.xml(), message.compression(), message.authorization(), message.cookie(),
                               boost::shared_ptr<Buffer>(new Buffer(Extent(message.data()))), true,
                               message.stamped(), message.stamp()});
        break;
    }
    default:
        QTRACE(eTraceMsg, TraceAlways, << "Invalid packet type");
        return;
    }
    meLastError = eMsgResultOk;
}

MsgAddress const& Msg::source() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:source ," << mpoData->moSource);
    return mpoData->moSource;
}

QString const& Msg::name() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:name ," << mpoData->msName);
    return mpoData->msName;
}

XmlList const& Msg::body() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:body (const) ," << mpoData->moBody.size());
    if (!valid()) {
        // Copies of a list share its items, so the shared invalid data never
        // hands out its own list: a fresh empty one per call and thread.
        thread_local XmlList none;
        none = XmlList();
        return none;
    }
    return mpoData->moBody;
}

MsgCompression Msg::compression() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:compression ," << mpoData->meCompression);
    return mpoData->meCompression;
}

QString const& Msg::getCookie() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:getCookie ," << mpoData->msCookie);
    return mpoData->msCookie;
}

void Msg::setCookie(QString const& cookie)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:setCookie ," << cookie);
    QTRACE(eTraceMsg, TraceDebug, << "DEBUG");
    if (valid())
        mpoData->msCookie = cookie;
}

boost::shared_ptr<Buffer> const& Msg::rawData() const
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:rawData (Get)," << static_cast<bool>(mpoData->mpoRawData));
    return mpoData->mpoRawData;
}

void Msg::rawData(boost::shared_ptr<Buffer> const& data)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:rawData (Set)" << static_cast<bool>(data));
    if (valid())
        mpoData->mpoRawData = data;
}

Msg Msg::clone() const
{
    Msg copy;
    if (valid()) {
        Data const& data = *mpoData;
        boost::shared_ptr<Buffer> raw;
        if (data.mpoRawData)
            raw.reset(new Buffer(Extent(data.mpoRawData->data(), data.mpoRawData->size())));
        copy.mpoData.reset(new Data{data.moSource, data.moDestination, data.msName, data.moBody.clone(),
                                    data.meCompression, data.mqAuthorization, QString(), raw, data.mbReceived,
                                    data.mbStamped, data.mqStamp});
    }
    copy.meLastError = eMsgResultOk;
    return copy;
}

QString Msg::senderIdentity() const
{
    if (!valid())
        return QString();
    if (!mpoData->mbReceived)
        return ownIdentity();
    return mpoData->mbStamped ? QString::fromUtf8(mpoData->mqStamp) : QString();
}

// ---- Body values --------------------------------------------------------

bool Msg::set(QString const& key, bool value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, QString const& value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, char const* value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, QString::fromUtf8(value), mode);
}

bool Msg::set(QString const& key, unsigned int value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, int value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, unsigned long long value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, long long value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, XmlList const& value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value, mode);
}

bool Msg::set(QString const& key, MachineName const& value, XmlList::SetTypeE mode)
{
    return valid() && mpoData->moBody.set(key, value.fullName(), mode);
}

namespace {

template <typename T>
T bodyValue(XmlList const& body, QString const& key, T const& defaultValue)
{
    T value{};
    return body.get(value, key) ? value : defaultValue;
}

template <typename T>
T bodyValue(XmlList const& body, QString const& key, bool* found)
{
    T value{};
    if (body.get(value, key))
        return value;
    if (found != nullptr)
        *found = false;
    return T{};
}

} // namespace

bool Msg::get(QString const& key, bool defaultValue) const
{
    return bodyValue(mpoData->moBody, key, defaultValue);
}

QString Msg::get(QString const& key, QString const& defaultValue) const
{
    return bodyValue(mpoData->moBody, key, defaultValue);
}

QString Msg::get(QString const& key, char const* defaultValue) const
{
    return bodyValue(mpoData->moBody, key, QString::fromLatin1(defaultValue));
}

unsigned int Msg::get(QString const& key, unsigned int defaultValue) const
{
    return bodyValue(mpoData->moBody, key, defaultValue);
}

int Msg::get(QString const& key, int defaultValue) const
{
    return bodyValue(mpoData->moBody, key, defaultValue);
}

unsigned long long Msg::get(QString const& key, unsigned long long defaultValue) const
{
    return bodyValue(mpoData->moBody, key, defaultValue);
}

long long Msg::get(QString const& key, long long defaultValue) const
{
    return bodyValue(mpoData->moBody, key, defaultValue);
}

XmlList Msg::get(QString const& key, XmlList const& defaultValue) const
{
    XmlList value;
    return mpoData->moBody.get(value, key) ? value : defaultValue;
}

bool Msg::getBool(bool* found, QString const& key) const
{
    return bodyValue<bool>(mpoData->moBody, key, found);
}

QString Msg::getString(bool* found, QString const& key) const
{
    return bodyValue<QString>(mpoData->moBody, key, found);
}

unsigned int Msg::getUint32(bool* found, QString const& key) const
{
    return bodyValue<unsigned int>(mpoData->moBody, key, found);
}

int Msg::getInt32(bool* found, QString const& key) const
{
    return bodyValue<int>(mpoData->moBody, key, found);
}

unsigned long long Msg::getUint64(bool* found, QString const& key) const
{
    return bodyValue<unsigned long long>(mpoData->moBody, key, found);
}

long long Msg::getInt64(bool* found, QString const& key) const
{
    return bodyValue<long long>(mpoData->moBody, key, found);
}

XmlList Msg::getXmlList(bool* found, QString const& key) const
{
    XmlList value;
    if (!mpoData->moBody.get(value, key) && found != nullptr)
        *found = false;
    return value;
}

// ---- The endpoint of the calling thread ---------------------------------

boost::shared_ptr<Messaging> Msg::messaging()
{
    return ThreadEndpoint::endpoint();
}

bool Msg::send(bool flush) const
{
    if (!valid())
        return false;
    return messaging()->send(*this, flush);
}

bool Msg::sendOnce() const
{
    if (!valid())
        return false;
    return messaging()->sendOnce(*this);
}

bool Msg::sendReply(Msg& reply, boost::shared_ptr<Buffer> const* rawData, bool flush) const
{
    reply.setCookie(getCookie());
    if (rawData != nullptr)
        reply.rawData(*rawData);
    return reply.send(flush);
}

bool Msg::reply(QString const& name, XmlList const& body, MsgCompression compression, bool flush) const
{
    Msg answer(source(), name, body, compression);
    return sendReply(answer, nullptr, flush);
}

bool Msg::reply(Authorization const& authorization, QString const& name, XmlList const& body,
                MsgCompression compression, bool flush) const
{
    Msg answer(authorization, source(), name, body, compression);
    return sendReply(answer, nullptr, flush);
}

bool Msg::reply(QString const& name, boost::shared_ptr<Buffer> const& rawData, XmlList const& body,
                MsgCompression compression, bool flush) const
{
    Msg answer(source(), name, body, compression);
    return sendReply(answer, &rawData, flush);
}

bool Msg::reply(Authorization const& authorization, QString const& name, boost::shared_ptr<Buffer> const& rawData,
                XmlList const& body, MsgCompression compression, bool flush) const
{
    Msg answer(authorization, source(), name, body, compression);
    return sendReply(answer, &rawData, flush);
}

Msg Msg::receive(int seconds)
{
    IpcResult result = eIpcResultOk;
    return messaging()->receive(result, static_cast<long long>(seconds) * 1000);
}

bool Msg::requeue(QList<Msg> const& messages)
{
    if (ThreadEndpoint::contextId() == 0)
        return false;
    return messaging()->requeue(messages);
}

void Msg::flush()
{
    IpcResult result = eIpcResultOk;
    messaging()->flush(result);
}

unsigned int Msg::socket()
{
    return messaging()->socket();
}

void Msg::setUI()
{
    messaging()->setUI();
}

void Msg::addHandler(QString const& name, MsgHandlerPointer const& handler)
{
    messaging()->addWaitHandler(name, QByteArray(), handler);
}

void Msg::addHandler(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler)
{
    messaging()->addWaitHandler(name, authorization, handler);
}

void Msg::removeHandler(QString const& name, MsgHandlerPointer const& handler)
{
    messaging()->removeWaitHandler(name, handler);
}

void Msg::addAuthorization(QString const& name, Authorization const& authorization)
{
    messaging()->addAuthorization(name, authorization);
}

void Msg::removeAuthorization(QString const& name, Authorization const& authorization)
{
    messaging()->removeAuthorization(name, authorization);
}

} // namespace Quarn
