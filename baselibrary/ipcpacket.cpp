#include "baselibrary/ipcpacket.h"

#include "baselibrary/ipcpacketblock.h"
#include "baselibrary/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>

namespace Quarn {

namespace {

// The authorization field of a message's packet: its authorization bytes,
// and the stamp it was received with, so that a message passed on keeps it.
QByteArray authorizationField(Msg const& msg)
{
    if (!msg.stamped())
        return msg.authorization();
    return msg.authorization() + IpcPacket::STAMP_MARK + msg.stamp();
}

std::atomic<unsigned int> gSizeCap{IpcPacket::DEFAULT_SIZE_CAP};

void putUint32(char* at, unsigned int value)
{
    at[0] = static_cast<char>(value & 0xFF);
    at[1] = static_cast<char>((value >> 8) & 0xFF);
    at[2] = static_cast<char>((value >> 16) & 0xFF);
    at[3] = static_cast<char>((value >> 24) & 0xFF);
}

unsigned int getUint32(char const* at)
{
    unsigned char const* const bytes = reinterpret_cast<unsigned char const*>(at);
    return static_cast<unsigned int>(bytes[0]) | (static_cast<unsigned int>(bytes[1]) << 8) |
           (static_cast<unsigned int>(bytes[2]) << 16) | (static_cast<unsigned int>(bytes[3]) << 24);
}

unsigned int magicOf(Buffer const& bytes)
{
    return bytes.size() >= 4 ? getUint32(bytes.data()) : 0;
}

bool holdsZero(Extent const& field)
{
    return field.size() != 0 && std::memchr(field.data(), 0, field.size()) != nullptr;
}

// The zero-terminated field that starts at `position`; `position` then stands
// after its terminator. False when no terminator follows within the bytes.
bool nextField(Buffer const& bytes, unsigned int& position, Extent& field)
{
    if (position >= bytes.size())
        return false;
    char const* const start = bytes.data() + position;
    unsigned int const remaining = bytes.size() - position;
    void const* const zero = std::memchr(start, 0, remaining);
    if (zero == nullptr)
        return false;
    unsigned int const length = static_cast<unsigned int>(static_cast<char const*>(zero) - start);
    field = Extent(start, length);
    position += length + 1;
    return true;
}

// Lays a packet out in `bytes`: magic, length, the fixed words, the
// zero-terminated fields, the payload parts, then `reserve` zero bytes. False,
// with `bytes` left empty, when a field holds a zero byte (it would shift every
// field after it at the receiver) or when the packet would pass the cap.
bool layOut(Buffer& bytes, unsigned int magic, std::initializer_list<unsigned int> words,
            std::initializer_list<Extent> fields, std::initializer_list<Extent> payload, unsigned int reserve,
            unsigned int module)
{
    bytes.reset();
    unsigned long long total = IpcPacket::PREFIX_SIZE + 4ull * words.size() + reserve;
    for (Extent const& field : fields) {
        if (holdsZero(field)) {
            QTRACE(module, TraceAlways, << "A packet field holds a zero byte; packet not built");
            return false;
        }
        total += field.size() + 1ull;
    }
    for (Extent const& part : payload)
        total += part.size();
    if (total > IpcPacket::sizeCap()) {
        QTRACE(module, TraceAlways,
               << "Packet of" << total << "bytes is over the cap of" << IpcPacket::sizeCap() << "; packet not built");
        return false;
    }
    Buffer laidOut(static_cast<unsigned int>(total));
    char* at = laidOut.data();
    putUint32(at, magic);
    putUint32(at + 4, static_cast<unsigned int>(total));
    at += IpcPacket::PREFIX_SIZE;
    for (unsigned int word : words) {
        putUint32(at, word);
        at += 4;
    }
    for (Extent const& field : fields) {
        if (field.size() != 0)
            std::memcpy(at, field.data(), field.size());
        at += field.size();
        *at++ = 0;
    }
    for (Extent const& part : payload) {
        if (part.size() != 0)
            std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    if (reserve != 0)
        std::memset(at, 0, reserve);
    bytes.swap(laidOut);
    return true;
}

XmlList parseBody(Buffer const& body)
{
    XmlList list;
    if (body.size() != 0)
        list.fromBinary(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));
    return list;
}

char const* const MESSAGE_FIELD_ERRORS[5] = {
    "Message deserialize error: failed to get destination address",
    "Message deserialize error: failed to get source address",
    "Message deserialize error: failed to get authorization data",
    "Message deserialize error: failed to get message name",
    "Message deserialize error: failed to get message cookie",
};

char const* const DATA_FIELD_ERRORS[3] = {
    "Data deserialize error: failed to get destination address",
    "Data deserialize error: failed to get source address",
    "Data deserialize error: failed to get authorization data",
};

// Finds `count` terminated fields from `position`; traces the first missing
// one with its text from `errors`.
bool locateFields(Buffer const& bytes, unsigned int& position, Extent* fields, unsigned int count,
                  char const* const* errors, unsigned int module)
{
    for (unsigned int i = 0; i < count; ++i) {
        if (!nextField(bytes, position, fields[i])) {
            QTRACE(module, TraceAlways, << errors[i]);
            return false;
        }
    }
    return true;
}

} // namespace

// ---- IpcPacket ----------------------------------------------------------

unsigned int IpcPacket::sizeCap()
{
    return gSizeCap.load(std::memory_order_relaxed);
}

void IpcPacket::setSizeCap(unsigned int cap)
{
    gSizeCap.store(std::clamp(cap, MINIMUM_SIZE_CAP, MAXIMUM_SIZE_CAP), std::memory_order_relaxed);
}

boost::shared_ptr<IpcPacket> IpcPacket::create(unsigned int magic)
{
    switch (magic) {
    case MAGIC_MSG:
    case MAGIC_MSG_COMPRESSED:
        return boost::shared_ptr<IpcPacket>(new MsgPacket());
    case MAGIC_DATA_MSG:
    case MAGIC_DATA_MSG_COMPRESSED:
        return boost::shared_ptr<IpcPacket>(new DataMsgPacket());
    case MAGIC_DATA:
    case MAGIC_DATA_COMPRESSED:
        return boost::shared_ptr<IpcPacket>(new DataPacket());
    default:
        return boost::shared_ptr<IpcPacket>();
    }
}

boost::shared_ptr<IpcPacket> IpcPacket::withStamp(boost::shared_ptr<IpcPacket> const& packet,
                                                  QByteArray const& identity)
{
    if (!packet || !*packet)
        return boost::shared_ptr<IpcPacket>();
    unsigned int fixed = 0;
    switch (packet->type()) {
    case eIpcTypeMsg:
        fixed = PREFIX_SIZE;
        break;
    case eIpcTypeDataMsg:
        // Magic, length and the count of raw data bytes.
        fixed = PREFIX_SIZE + 4;
        break;
    default:
        return packet;
    }
    if (identity.size() > STAMP_LIMIT || identity.contains('\0') || identity.contains(STAMP_MARK))
        return boost::shared_ptr<IpcPacket>();
    Extent const whole = packet->buffer();
    char const* const bytes = whole.data();
    unsigned int const size = whole.size();
    // Destination, source, then the authorization field.
    unsigned int position = fixed;
    for (int field = 0; field < 2; ++field) {
        char const* const end =
            position < size ? static_cast<char const*>(std::memchr(bytes + position, 0, size - position)) : nullptr;
        if (end == nullptr)
            return boost::shared_ptr<IpcPacket>();
        position = static_cast<unsigned int>(end - bytes) + 1;
    }
    char const* const fieldEnd =
        position < size ? static_cast<char const*>(std::memchr(bytes + position, 0, size - position)) : nullptr;
    if (fieldEnd == nullptr)
        return boost::shared_ptr<IpcPacket>();
    unsigned int const start = position;
    unsigned int const end = static_cast<unsigned int>(fieldEnd - bytes);
    char const* const mark = static_cast<char const*>(std::memchr(bytes + start, STAMP_MARK, end - start));
    unsigned int const kept = mark == nullptr ? end - start : static_cast<unsigned int>(mark - (bytes + start));
    QByteArray field(bytes + start, static_cast<qsizetype>(kept));
    field.append(STAMP_MARK);
    field.append(identity);
    if (static_cast<unsigned int>(field.size()) == end - start &&
        std::memcmp(field.constData(), bytes + start, end - start) == 0)
        return packet;
    unsigned long long const length =
        static_cast<unsigned long long>(size) - (end - start) + static_cast<unsigned long long>(field.size());
    if (length > sizeCap())
        return boost::shared_ptr<IpcPacket>();
    boost::shared_ptr<IpcPacket> const stamped = create(getUint32(bytes));
    if (!stamped)
        return boost::shared_ptr<IpcPacket>();
    char prefix[PREFIX_SIZE];
    std::memcpy(prefix, bytes, 4);
    putUint32(prefix + 4, static_cast<unsigned int>(length));
    Extent window = stamped->buffer(Extent(prefix, PREFIX_SIZE), static_cast<unsigned int>(length));
    if (window.size() != length - PREFIX_SIZE)
        return boost::shared_ptr<IpcPacket>();
    char* out = window.data();
    std::memcpy(out, bytes + PREFIX_SIZE, start - PREFIX_SIZE);
    out += start - PREFIX_SIZE;
    std::memcpy(out, field.constData(), static_cast<std::size_t>(field.size()));
    out += field.size();
    std::memcpy(out, bytes + end, size - end);
    stamped->id(packet->id());
    stamped->received();
    if (!*stamped)
        return boost::shared_ptr<IpcPacket>();
    return stamped;
}

IpcPacket::IpcPacket(unsigned int id) : muiId(id), mbTransmitted(false), mbReceived(false) {}

IpcPacket::~IpcPacket() {}

IpcPacket::IpcPacket(IpcPacket const& other)
    : moDestination(other.moDestination), moSource(other.moSource),
      mqAuthorization(other.mqAuthorization), mqStamp(other.mqStamp), mbStamped(other.mbStamped), muiId(other.muiId),
      mbTransmitted(other.mbTransmitted), mbReceived(other.mbReceived)
{
}

IpcPacket& IpcPacket::operator=(IpcPacket const& other)
{
    if (this != &other) {
        moDestination = other.moDestination;
        moSource = other.moSource;
        mqAuthorization = other.mqAuthorization;
        mqStamp = other.mqStamp;
        mbStamped = other.mbStamped;
        muiId = other.muiId;
        mbTransmitted = other.mbTransmitted;
        mbReceived = other.mbReceived;
    }
    return *this;
}

Extent IpcPacket::receiveBuffer(Buffer& bytes, Extent const& header, unsigned int length)
{
    if (length <= PREFIX_SIZE || length > sizeCap() || header.size() < PREFIX_SIZE)
        return Extent();
    Buffer allocated(length);
    std::memcpy(allocated.data(), header.data(), PREFIX_SIZE);
    bytes.swap(allocated);
    return Extent(bytes.data() + PREFIX_SIZE, length - PREFIX_SIZE);
}

void IpcPacket::setHeaderFields(Extent const& destination, Extent const& source, Extent const& authorization)
{
    moDestination.fromRawData(destination.data(), destination.size());
    moSource.fromRawData(source.data(), source.size());
    // Copied rather than viewed: copies of a raw-data QByteArray keep pointing
    // into this packet and would outlive it.
    mqAuthorization = QByteArray();
    mqStamp = QByteArray();
    mbStamped = false;
    if (authorization.size() == 0)
        return;
    char const* const bytes = authorization.data();
    auto const size = static_cast<qsizetype>(authorization.size());
    char const* const mark = static_cast<char const*>(std::memchr(bytes, STAMP_MARK, static_cast<std::size_t>(size)));
    if (mark == nullptr) {
        mqAuthorization = QByteArray(bytes, size);
        return;
    }
    qsizetype const before = mark - bytes;
    if (before != 0)
        mqAuthorization = QByteArray(bytes, before);
    mqStamp = QByteArray(mark + 1, size - before - 1);
    mbStamped = true;
}

void IpcPacket::clearHeaderFields()
{
    moDestination = BinaryAddress();
    moSource = BinaryAddress();
    mqAuthorization = QByteArray();
    mqStamp = QByteArray();
    mbStamped = false;
}

// ---- MsgPacket ----------------------------------------------------------

MsgPacket::MsgPacket() : IpcPacket(0), mbDecoded(false) {}

MsgPacket::MsgPacket(MsgAddress const& destination, MsgAddress const& source, QByteArray const& authorization,
                     QString const& name, QString const& cookie, XmlList const& body, unsigned int id, bool compress)
    : IpcPacket(id), mbDecoded(false)
{
    toBinary(destination.binary(), source.binary(), authorization, name, cookie, body, compress);
}

MsgPacket::MsgPacket(Msg const& msg, unsigned int id) : IpcPacket(id), mbDecoded(false)
{
    toBinary(msg.destination().binary(), msg.source().binary(), authorizationField(msg), msg.name(), msg.getCookie(),
             msg.body(), msg.compression() == eMsgCompressOnSend);
}

MsgPacket::~MsgPacket() {}

void MsgPacket::toBinary(BinaryAddress const& destination, BinaryAddress const& source,
                         QByteArray const& authorization, QString const& name, QString const& cookie,
                         XmlList const& body, bool compress)
{
    QByteArray const plain = body.toBinary();
    if (static_cast<unsigned long long>(plain.size()) > sizeCap()) {
        // Compressed or not, no receiver would take this body.
        QTRACE(eTraceMsgPacket, TraceAlways,
               << "Message body of" << plain.size() << "bytes is over the cap of" << sizeCap() << "; packet not built");
        return;
    }
    QByteArray block;
    bool compressed = false;
    if (compress && !plain.isEmpty()) {
        compressed = IpcPacketBlock::compress(Extent(plain), block) && block.size() < plain.size();
        if (!compressed)
            QTRACE(eTraceMsgPacket, TraceDebug, << "Uncompressable data, send it uncompressed");
    }
    QByteArray const nameBytes = name.toUtf8();
    QByteArray const cookieBytes = cookie.toUtf8();
    if (!layOut(moBytes, compressed ? MAGIC_MSG_COMPRESSED : MAGIC_MSG, {},
                {destination.binary(), source.binary(), Extent(authorization), Extent(nameBytes),
                 Extent(cookieBytes)},
                {compressed ? Extent(block) : Extent(plain)}, 0, eTraceMsgPacket))
        return;
    locate();
}

Extent MsgPacket::buffer(Extent const& header, unsigned int length)
{
    return receiveBuffer(moBytes, header, length);
}

bool MsgPacket::locate()
{
    unsigned int position = PREFIX_SIZE;
    Extent fields[5];
    if (!locateFields(moBytes, position, fields, 5, MESSAGE_FIELD_ERRORS, eTraceMsgPacket)) {
        moBytes.reset();
        clearHeaderFields();
        moName = moCookie = Extent();
        moBody.reset();
        return false;
    }
    setHeaderFields(fields[0], fields[1], fields[2]);
    moName = fields[3];
    moCookie = fields[4];
    moBody.fromRawData(moBytes.data() + position, moBytes.size() - position);
    mbDecoded = false;
    return true;
}

void MsgPacket::received()
{
    if (mbReceived)
        return;
    mbReceived = true;
    locate();
}

bool MsgPacket::compressedSize(unsigned int& declared) const
{
    declared = 0;
    if (compression() != eMsgCompressOnSend || mbDecoded)
        return false;
    IpcPacketBlock::declaredSize(moBody, declared);
    return true;
}

MsgCompression MsgPacket::compression() const
{
    return magicOf(moBytes) == MAGIC_MSG_COMPRESSED ? eMsgCompressOnSend : eMsgDoNotCompress;
}

XmlList MsgPacket::xml()
{
    if (!mbDecoded && compression() == eMsgCompressOnSend) {
        mbDecoded = true;
        Buffer inflated;
        if (IpcPacketBlock::uncompress(moBody, sizeCap(), inflated)) {
            QTRACE(eTraceMsgPacket, TraceDebug, << "Compressed message," << moBody.size() << inflated.size());
            moBody.swap(inflated);
        } else {
            QTRACE(eTraceMsgPacket, TraceAlways, << "Message body does not uncompress; taken as empty");
            moBody.reset();
        }
    }
    return parseBody(moBody);
}

// ---- DataMsgPacket ------------------------------------------------------

DataMsgPacket::DataMsgPacket() : IpcPacket(0), mbPrepared(false), muiRawLength(0) {}

DataMsgPacket::DataMsgPacket(MsgAddress const& destination, MsgAddress const& source,
                             QByteArray const& authorization, QString const& name, QString const& cookie,
                             XmlList const& body, boost::shared_ptr<Buffer> const& rawData, unsigned int id,
                             bool compress)
    : IpcPacket(id), mbPrepared(false), muiRawLength(0)
{
    Extent const raw = rawData ? Extent(rawData->data(), rawData->size()) : Extent();
    toBinary(destination.binary(), source.binary(), authorization, name, cookie, body, raw, compress);
}

DataMsgPacket::DataMsgPacket(Msg const& msg, unsigned int id) : IpcPacket(id), mbPrepared(false), muiRawLength(0)
{
    boost::shared_ptr<Buffer> const& rawData = msg.rawData();
    Extent const raw = rawData ? Extent(rawData->data(), rawData->size()) : Extent();
    toBinary(msg.destination().binary(), msg.source().binary(), authorizationField(msg), msg.name(),
             msg.getCookie(), msg.body(), raw, msg.compression() == eMsgCompressOnSend);
}

DataMsgPacket::~DataMsgPacket() {}

void DataMsgPacket::toBinary(BinaryAddress const& destination, BinaryAddress const& source,
                             QByteArray const& authorization, QString const& name, QString const& cookie,
                             XmlList const& body, Extent const& rawData, bool compress)
{
    QByteArray const plain = body.toBinary();
    unsigned long long const plainSize = static_cast<unsigned long long>(rawData.size()) + plain.size();
    QByteArray block;
    bool compressed = false;
    if (compress && plainSize != 0) {
        compressed = IpcPacketBlock::compress(rawData, Extent(plain), block) &&
                     static_cast<unsigned long long>(block.size()) < plainSize;
        if (!compressed)
            QTRACE(eTraceMsgPacket, TraceDebug, << "Uncompressable data, send it uncompressed");
    }
    QByteArray const nameBytes = name.toUtf8();
    QByteArray const cookieBytes = cookie.toUtf8();
    std::initializer_list<Extent> const fields = {destination.binary(), source.binary(), Extent(authorization),
                                                  Extent(nameBytes), Extent(cookieBytes)};
    bool const laidOut =
        compressed ? layOut(moBytes, MAGIC_DATA_MSG_COMPRESSED, {rawData.size()}, fields, {Extent(block)}, 0,
                            eTraceMsgPacket)
                   : layOut(moBytes, MAGIC_DATA_MSG, {rawData.size()}, fields, {rawData, Extent(plain)}, 0,
                            eTraceMsgPacket);
    if (laidOut)
        locate();
}

Extent DataMsgPacket::buffer(Extent const& header, unsigned int length)
{
    return receiveBuffer(moBytes, header, length);
}

void DataMsgPacket::makeEmpty()
{
    moBytes.reset();
    clearHeaderFields();
    moName = moCookie = Extent();
    moRawData.reset();
    moBody.reset();
    muiRawLength = 0;
    mbPrepared = false;
}

bool DataMsgPacket::locate()
{
    unsigned int position = FIXED_SIZE;
    Extent fields[5];
    if (moBytes.size() < FIXED_SIZE ||
        !locateFields(moBytes, position, fields, 5, MESSAGE_FIELD_ERRORS, eTraceMsgPacket)) {
        if (moBytes.size() < FIXED_SIZE)
            QTRACE(eTraceMsgPacket, TraceAlways, << MESSAGE_FIELD_ERRORS[0]);
        makeEmpty();
        return false;
    }
    unsigned int const rawLength = getUint32(moBytes.data() + 8);
    unsigned int const payloadSize = moBytes.size() - position;
    char* const payload = moBytes.data() + position;
    if (compression() == eMsgCompressOnSend) {
        // Checked before anything is inflated: the block must be able to hold
        // R bytes and may not claim more than the cap.
        unsigned int declared = 0;
        if (!IpcPacketBlock::declaredSize(Extent(payload, payloadSize), declared) || declared < rawLength ||
            declared > sizeCap()) {
            QTRACE(eTraceMsgPacket, TraceAlways,
                   << "Message deserialize error: compressed block of" << declared << "bytes for" << rawLength
                   << "bytes of raw data");
            makeEmpty();
            return false;
        }
        moRawData.reset();
        moBody.fromRawData(payload, payloadSize);
        mbPrepared = false;
    } else {
        if (rawLength > payloadSize) {
            QTRACE(eTraceMsgPacket, TraceAlways,
                   << "Message deserialize error:" << rawLength << "bytes of raw data in a payload of" << payloadSize);
            makeEmpty();
            return false;
        }
        moRawData.fromRawData(payload, rawLength);
        moBody.fromRawData(payload + rawLength, payloadSize - rawLength);
        mbPrepared = true;
    }
    setHeaderFields(fields[0], fields[1], fields[2]);
    moName = fields[3];
    moCookie = fields[4];
    muiRawLength = rawLength;
    return true;
}

void DataMsgPacket::received()
{
    if (mbReceived)
        return;
    mbReceived = true;
    locate();
}

bool DataMsgPacket::compressedSize(unsigned int& declared) const
{
    declared = 0;
    if (compression() != eMsgCompressOnSend || mbPrepared)
        return false;
    IpcPacketBlock::declaredSize(moBody, declared);
    return true;
}

MsgCompression DataMsgPacket::compression() const
{
    return magicOf(moBytes) == MAGIC_DATA_MSG_COMPRESSED ? eMsgCompressOnSend : eMsgDoNotCompress;
}

bool DataMsgPacket::prepareReceive()
{
    if (moBytes.size() == 0)
        return false;
    if (mbPrepared)
        return true;
    Buffer inflated;
    if (!IpcPacketBlock::uncompress(moBody, sizeCap(), inflated) || inflated.size() < muiRawLength) {
        QTRACE(eTraceMsgPacket, TraceAlways, << "Message deserialize error: compressed block does not uncompress");
        makeEmpty();
        return false;
    }
    QTRACE(eTraceMsgPacket, TraceDebug, << "Compressed message," << moBody.size() << inflated.size());
    moBody = Buffer(inflated.data() + muiRawLength, inflated.size() - muiRawLength);
    moRawData.swap(inflated);
    moRawData.size(muiRawLength);
    mbPrepared = true;
    return true;
}

XmlList DataMsgPacket::xml()
{
    prepareReceive();
    return parseBody(moBody);
}

Buffer const& DataMsgPacket::data()
{
    prepareReceive();
    return moRawData;
}

// ---- DataPacket ---------------------------------------------------------

DataPacket::DataPacket()
    : IpcPacket(0), muiHeaderLength(0), muiChannelId(0), muiControl(0), mbPrepared(false)
{
}

DataPacket::DataPacket(BinaryAddress const& destination, BinaryAddress const& source,
                       QByteArray const& authorization, unsigned int capacity, unsigned int channelId,
                       unsigned int control)
    : IpcPacket(0), muiHeaderLength(0), muiChannelId(channelId), muiControl(control), mbPrepared(false)
{
    if (!layOut(moBytes, MAGIC_DATA, {channelId, control},
                {destination.binary(), source.binary(), Extent(authorization)}, {}, capacity, eTraceDataPacket))
        return;
    unsigned int position = FIXED_SIZE;
    Extent fields[3];
    locateFields(moBytes, position, fields, 3, DATA_FIELD_ERRORS, eTraceDataPacket);
    setHeaderFields(fields[0], fields[1], fields[2]);
    muiHeaderLength = position;
    resetDataArea();
    display();
}

DataPacket::~DataPacket() {}

void DataPacket::makeEmpty()
{
    moBytes.reset();
    clearHeaderFields();
    moWire = Extent();
    moData.reset();
    muiHeaderLength = 0;
    mbPrepared = false;
}

void DataPacket::resetDataArea()
{
    moData.fromRawData(moBytes.data() + muiHeaderLength, moBytes.size() - muiHeaderLength);
    moWire = Extent(moBytes.data(), moBytes.size());
}

Extent DataPacket::buffer(Extent const& header, unsigned int length)
{
    Extent const window = receiveBuffer(moBytes, header, length);
    moWire = Extent(moBytes.data(), moBytes.size());
    return window;
}

void DataPacket::received()
{
    if (mbReceived)
        return;
    mbReceived = true;
    unsigned int position = FIXED_SIZE;
    Extent fields[3];
    if (moBytes.size() < FIXED_SIZE) {
        QTRACE(eTraceDataPacket, TraceAlways, << DATA_FIELD_ERRORS[0]);
        makeEmpty();
        return;
    }
    if (!locateFields(moBytes, position, fields, 3, DATA_FIELD_ERRORS, eTraceDataPacket)) {
        makeEmpty();
        return;
    }
    muiChannelId = getUint32(moBytes.data() + 8);
    muiControl = getUint32(moBytes.data() + 12);
    setHeaderFields(fields[0], fields[1], fields[2]);
    muiHeaderLength = position;
    resetDataArea();
    mbPrepared = false;
}

bool DataPacket::prepareReceive()
{
    if (moBytes.size() == 0)
        return false;
    if (mbPrepared)
        return true;
    moData.offset(0);
    if (isCompressed()) {
        Buffer inflated;
        if (!IpcPacketBlock::uncompress(data(), sizeCap(), inflated)) {
            QTRACE(eTraceDataPacket, TraceAlways, << "Data deserialize error: data does not uncompress");
            makeEmpty();
            return false;
        }
        moData.swap(inflated);
    }
    mbPrepared = true;
    return true;
}

bool DataPacket::prepareSend(unsigned int used, bool compress)
{
    if (mbPrepared)
        return true;
    unsigned int const capacity = moBytes.size() - muiHeaderLength;
    if (moBytes.size() == 0 || used > capacity || (used == 0 && muiControl == 0))
        return false;
    char* const area = moBytes.data() + muiHeaderLength;
    unsigned int length = used;
    unsigned int magic = MAGIC_DATA;
    if (compress && used != 0) {
        QByteArray block;
        if (IpcPacketBlock::compress(Extent(area, used), block) && static_cast<unsigned int>(block.size()) < used) {
            length = static_cast<unsigned int>(block.size());
            std::memcpy(area, block.constData(), length);
            magic = MAGIC_DATA_COMPRESSED;
        }
    }
    moData.fromRawData(area, length);
    putUint32(moBytes.data(), magic);
    putUint32(moBytes.data() + 4, muiHeaderLength + length);
    moWire = Extent(moBytes.data(), muiHeaderLength + length);
    mbTransmitted = false;
    mbPrepared = true;
    return true;
}

void DataPacket::transmitted()
{
    mbTransmitted = true;
    mbPrepared = false;
    if (moBytes.size() != 0)
        resetDataArea();
}

unsigned int DataPacket::append(Extent const& from)
{
    unsigned int const n = std::min(from.available(), moData.available());
    if (n != 0) {
        from.get(moData.at(), n);
        moData.used(n);
    }
    return moData.available();
}

unsigned int DataPacket::take(Extent& to)
{
    unsigned int const n = std::min(to.available(), moData.available());
    if (n != 0) {
        to.put(moData.at(), n);
        moData.used(n);
    }
    return moData.available();
}

unsigned int DataPacket::used(unsigned int n)
{
    return moData.used(std::min(n, moData.available()));
}

bool DataPacket::compressedSize(unsigned int& declared) const
{
    declared = 0;
    if (!isCompressed() || mbPrepared)
        return false;
    IpcPacketBlock::declaredSize(data(), declared);
    return true;
}

bool DataPacket::isCompressed() const
{
    return magicOf(moBytes) == MAGIC_DATA_COMPRESSED;
}

void DataPacket::display() const
{
    QTRACE(eTraceDataPacket, TraceDebug,
           << "Data packet: magic" << hex << magicOf(moBytes) << "length" << moWire.size() << "header"
           << muiHeaderLength << "channel" << muiChannelId << "control" << muiControl << "destination"
           << moDestination << "source" << moSource << "authorization bytes" << mqAuthorization.size()
           << "data" << moData.size() << "free" << moData.available());
}

} // namespace Quarn
