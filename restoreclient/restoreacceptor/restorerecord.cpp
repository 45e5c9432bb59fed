/*
 * Reads one length-prefixed record from a data channel and decodes it into the fields of its type.
 * read checks the length, fetches that many bytes and hands them to decode, which takes the fields
 * in wire order through a Taker and reports the first reason for refusal as text.
 */
#include "restoreclient/restoreacceptor/restorerecord.h"

namespace {

// Every take must succeed: a failed one leaves ok false for good.
class Taker {
public:
    explicit Taker(Quarn::UnpackBuffer& in) : moIn(in) {}
    std::uint32_t u32() { return step(moIn.takeUint32(&mbLast)); }
    std::uint64_t u64() { return step(moIn.takeUint64(&mbLast)); }
    bool flag() { return step(moIn.takeBool(&mbLast)); }
    QString text() { return step(moIn.takeQString(&mbLast)); }
    bool ok() const { return mbOk; }
    void fail() { mbOk = false; }

private:
    // The argument, and with it the take that sets mbLast, is evaluated before this body runs, so
    // mbLast belongs to the value passed in.
    template <typename T> T step(T value)
    {
        mbOk = mbOk && mbLast;
        return value;
    }
    Quarn::UnpackBuffer& moIn;
    bool mbLast = true;
    bool mbOk = true;
};

} // namespace

bool RestoreRecord::decode(Quarn::UnpackBuffer& in, QString& error)
{
    Taker take(in);
    muiType = take.u32();
    mulObjectId = take.u64();
    muiJobId = take.u32();
    muiRestoreId = take.u32();
    // The type is checked before the switch, so a truncated head is not reported as an unknown
    // type.
    if (!take.ok()) {
        error = QStringLiteral("Record too short");
        return false;
    }
    switch (muiType) {
    case eError:
        muiCode = take.u32();
        msText = take.text();
        msIdentifier = take.text();
        break;
    case eHeader:
        msStreamName = take.text();
        muiStreamId = take.u32();
        muiStreamAttributes = take.u32();
        mulStreamSize = take.u64();
        mulReserved = take.u64();
        break;
    case eData:
        mulOffset = take.u64();
        muiSize = take.u32();
        muiSparseMap = take.u32();
        // ok() is asked first so that a truncated record is reported below as one that does not
        // decode, not judged by a field that was never read.
        if (take.ok() && muiSparseMap != 0) {
            error = QStringLiteral("Data record with a sparse map");
            return false;
        }
        // Subtracting from 2^63 cannot wrap, as muiSize has 32 bits, whereas offset plus size
        // could. For a size of 4096 the largest offset accepted is 2^63 - 4096.
        if (take.ok() && mulOffset > (1ull << 63) - muiSize) {
            error = QStringLiteral("Data record beyond the largest stream");
            return false;
        }
        break;
    case eMetadata:
    case eMetadataPath:
        // The metadata reads from the buffer directly, past the Taker, so its failure has to be
        // carried over by hand.
        if (!moMetadata.deserialize(in))
            take.fail();
        mbLinked = take.flag();
        if (muiType == eMetadataPath)
            msPath = take.text();
        msIdentifier = take.text();
        break;
    case eFinish:
        muiStatus = take.u32();
        muiCount = take.u32();
        break;
    case eLink:
    case eLinkPath:
        mulLinkedId = take.u64();
        if (muiType == eLinkPath)
            msPath = take.text();
        break;
    default:
        error = QStringLiteral("Unknown record type %1").arg(muiType);
        return false;
    }
    if (!take.ok()) {
        error = QStringLiteral("Record of type %1 does not decode").arg(muiType);
        return false;
    }
    if (in.available() != 0) {
        error = QStringLiteral("Record of type %1 has %2 byte(s) left over").arg(muiType).arg(in.available());
        return false;
    }
    return true;
}

RestoreRecord::ReadE RestoreRecord::read(Quarn::Datachannel& channel, QString& error)
{
    *this = RestoreRecord();
    unsigned char word[4];
    if (!channel.isValid() || channel.receivePolled(word, 4) != Quarn::Datachannel::eOk) {
        error = QStringLiteral("Error reading datachannel");
        return eReadChannelFault;
    }
    // The length is little-endian whatever the host's byte order: bytes 10 01 00 00 (hex) give
    // 272. Each byte is widened before its shift, so the top one cannot run into a sign bit.
    std::uint32_t const length = static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
                                 static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24;
    // A length of 4 passes here but holds the type alone, so decode then refuses it as too short.
    if (length < MIN_LENGTH || length > MAX_LENGTH) {
        error = QStringLiteral("Received invalid record length %1").arg(length);
        return eReadBadLength;
    }
    QByteArray bytes(static_cast<qsizetype>(length), '\0');
    if (channel.receivePolled(bytes.data(), length) != Quarn::Datachannel::eOk) {
        error = QStringLiteral("Error reading datachannel");
        return eReadChannelFault;
    }
    Quarn::UnpackBuffer in;
    in.fromRawData(bytes);
    // The L bytes are off the channel by now, even when decode refuses them.
    return decode(in, error) ? eReadOk : eReadMalformed;
}
