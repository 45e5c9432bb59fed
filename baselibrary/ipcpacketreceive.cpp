/*
 * Assembles packets from a byte stream that arrives in arbitrary pieces, as a state machine that
 * can stop at any byte and go on in a later call. Each receive() wraps its input in a short-lived
 * Source and hands it to receiveFrom(), which fills the prefix, creates the packet it names and
 * fills that packet's own buffer. Progress lives in the receiver's members, not in the Source:
 * without a packet the prefix is being read, with one its body. Running out of input keeps this
 * progress, while other failures drop the packet and clear mbValid. A completed packet blocks
 * further receiving until get() takes it.
 */
#include "baselibrary/ipcpacketreceive.h"

#include "baselibrary/trace.h"

#include <algorithm>
#include <cstring>

namespace Quarn {

namespace {

// Reads a little-endian value on any host: 8D EC C4 DE gives 0xDEC4EC8D, MAGIC_MSG. The bytes go
// through unsigned char because a signed 0x8D would extend its sign over the higher bytes.
unsigned int getUint32(char const* at)
{
    unsigned char const* const bytes = reinterpret_cast<unsigned char const*>(at);
    return static_cast<unsigned int>(bytes[0]) | (static_cast<unsigned int>(bytes[1]) << 8) |
           (static_cast<unsigned int>(bytes[2]) << 16) | (static_cast<unsigned int>(bytes[3]) << 24);
}

// Used for tracing; the empty default is not reached from receiveFrom(), which asks after create()
// has accepted the magic, as long as both know the same kinds.
char const* kindText(unsigned int magic)
{
    switch (magic) {
    case IpcPacket::MAGIC_MSG:
        return "Message packet";
    case IpcPacket::MAGIC_MSG_COMPRESSED:
        return "Compressed Message packet";
    case IpcPacket::MAGIC_DATA_MSG:
        return "Message packet with raw data";
    case IpcPacket::MAGIC_DATA_MSG_COMPRESSED:
        return "Compressed Message packet with raw data";
    case IpcPacket::MAGIC_DATA:
        return "Data packet";
    case IpcPacket::MAGIC_DATA_COMPRESSED:
        return "Compressed Data packet";
    default:
        return "";
    }
}

// Waiting would help: nothing is lost.
bool transient(TCPError error)
{
    return error == eTCPErrorWouldBlock || error == eTCPErrorInterrupted || error == eTCPErrorResource ||
           error == eTCPErrorNoBuffers;
}

} // namespace

// Where the bytes come from: the socket, or bytes the caller read elsewhere.
class IpcPacketReceive::Source {
public:
    virtual ~Source() {}
    // Bytes copied to `to`; 0 with the reason in lastError().
    virtual unsigned int read(char* to, unsigned int n) = 0;
    virtual TCPError lastError() const = 0;
};

// Holds a plain reference to the socket, so it must not outlive the receive() call that creates
// it.
class IpcPacketReceive::SocketSource : public IpcPacketReceive::Source {
public:
    explicit SocketSource(TCPSocketData& socket) : moSocket(socket) {}
    unsigned int read(char* to, unsigned int n) override { return moSocket.recv(to, n); }
    TCPError lastError() const override { return moSocket.lastError(); }

private:
    TCPSocketData& moSocket;
};

// The socket through the read-ahead block of the receiver.
class IpcPacketReceive::AheadSource : public IpcPacketReceive::Source {
public:
    explicit AheadSource(IpcPacketReceive& receiver) : moReceiver(receiver), meError(eTCPErrorNone) {}

    unsigned int read(char* to, unsigned int n) override
    {
        IpcPacketReceive& r = moReceiver;
        // Held bytes are served before mbDrained is looked at, so a drained socket does not hide
        // input already read.
        unsigned int held = r.muiAheadEnd - r.muiAheadStart;
        if (held == 0) {
            if (r.mbDrained) {
                meError = eTCPErrorWouldBlock;
                return 0;
            }
            // A large remainder goes straight into the packet.
            if (n >= READ_AHEAD_SIZE)
                return fromSocket(to, n);
            if (r.mtAhead.size() != READ_AHEAD_SIZE)
                r.mtAhead.resize(READ_AHEAD_SIZE);
            r.muiAheadStart = 0;
            // When nothing arrives, start and end are both 0, so inputHeld() stays false.
            r.muiAheadEnd = fromSocket(r.mtAhead.data(), READ_AHEAD_SIZE);
            held = r.muiAheadEnd;
            if (held == 0)
                return 0;
        }
        // Hands out no more than is held, and the caller loops for the rest. If one read brings 50
        // bytes and the first packet is 20 long, this gives 8 for the prefix, then 12, and 30 stay
        // for the next packet.
        unsigned int const count = std::min(n, held);
        std::memcpy(to, r.mtAhead.data() + r.muiAheadStart, count);
        r.muiAheadStart += count;
        return count;
    }
    TCPError lastError() const override { return meError; }

private:
    unsigned int fromSocket(char* to, unsigned int n)
    {
        // The pointer is set here, since receive() checks it before it builds this source.
        TCPSocketData& socket = *moReceiver.mpoSocket;
        unsigned int const got = socket.recv(to, n);
        if (got == 0) {
            meError = socket.lastError();
            // Just a would-block marks the socket drained; after an interruption, for example, the
            // next call tries the socket again.
            moReceiver.mbDrained = meError == eTCPErrorWouldBlock;
            return 0;
        }
        // Short of what was asked: the system had no more at that moment.
        moReceiver.mbDrained = got < n && !socket.bufferedInput();
        return got;
    }

    IpcPacketReceive& moReceiver;
    TCPError meError;
};

// Keeps a reference to the caller's extent rather than a copy, so that the caller's own cursor
// shows how much was used.
class IpcPacketReceive::BytesSource : public IpcPacketReceive::Source {
public:
    explicit BytesSource(Extent const& bytes) : moBytes(bytes) {}
    unsigned int read(char* to, unsigned int n) override
    {
        unsigned int const count = std::min(n, moBytes.available());
        if (count != 0)
            moBytes.get(to, count);
        return count;
    }
    // Used-up bytes are reported like a socket with nothing to give, so readFailure() answers
    // eIpcResultAgain and a half-read packet waits for the next bytes.
    TCPError lastError() const override { return eTCPErrorWouldBlock; }

private:
    Extent const& moBytes;
};

// The prefix window is built over matPrefix, so that array must stay declared before it. The
// receiver refuses to receive until setSocket() or useBytes() makes it valid.
IpcPacketReceive::IpcPacketReceive()
    : mbValid(false), matPrefix{}, moPrefix(matPrefix, sizeof matPrefix), muiMaximumSize(DEFAULT_MAXIMUM_SIZE),
      mbAvailable(false), mbReadAhead(false), muiAheadStart(0), muiAheadEnd(0), mbDrained(false)
{
}

IpcPacketReceive::IpcPacketReceive(boost::shared_ptr<TCPSocketData> const& socket) : IpcPacketReceive()
{
    setSocket(socket);
}

IpcPacketReceive::IpcPacketReceive(IpcPacketReceive const& other) : IpcPacketReceive()
{
    *this = other;
}

IpcPacketReceive& IpcPacketReceive::operator=(IpcPacketReceive const& other)
{
    if (this != &other) {
        mbValid = other.mbValid;
        mpoSocket = other.mpoSocket;
        std::memcpy(matPrefix, other.matPrefix, sizeof matPrefix);
        // The window is rebuilt over this object's own prefix bytes; a plain copy would go on
        // writing into those of the other receiver. The offset then restores how many prefix bytes
        // are already in.
        moPrefix = Extent(matPrefix, sizeof matPrefix);
        moPrefix.offset(other.moPrefix.offset());
        mpoPacket = other.mpoPacket;
        moPacketExtent = other.moPacketExtent;
        moPacketExtent.offset(other.moPacketExtent.offset());
        muiMaximumSize = other.muiMaximumSize;
        mbAvailable = other.mbAvailable;
        mbReadAhead = other.mbReadAhead;
        mtAhead = other.mtAhead;
        muiAheadStart = other.muiAheadStart;
        muiAheadEnd = other.muiAheadEnd;
        mbDrained = other.mbDrained;
    }
    return *this;
}

IpcPacketReceive::~IpcPacketReceive() {}

// Leaves mbValid and the read-ahead setting alone; the callers decide validity afterwards. The
// held bytes are forgotten by resetting their positions, because they belong to the previous
// stream.
void IpcPacketReceive::restart()
{
    dropPacket();
    moPrefix.offset(0);
    muiMaximumSize = DEFAULT_MAXIMUM_SIZE;
    muiAheadStart = 0;
    muiAheadEnd = 0;
    mbDrained = false;
}

// Does not touch the prefix position: restart() resets it for a new stream, and receiveFrom() once
// a packet has its buffer.
void IpcPacketReceive::dropPacket()
{
    mpoPacket.reset();
    moPacketExtent = Extent();
    mbAvailable = false;
}

bool IpcPacketReceive::setSocket(boost::shared_ptr<TCPSocketData> const& socket)
{
    QTRACE_IN(eTraceMsg, << "setSocket");
    mpoSocket = socket;
    restart();
    mbValid = socket && socket->isValid();
    QTRACE_OUT(eTraceMsg, << "setSocket" << mbValid);
    return mbValid;
}

void IpcPacketReceive::useBytes()
{
    mpoSocket.reset();
    restart();
    mbValid = true;
}

// The limit counts the whole packet, prefix included. As a length must also exceed 8, a maximum of
// 8 or less refuses every packet.
void IpcPacketReceive::setMaximumSize(unsigned int size)
{
    unsigned int const cap = IpcPacket::sizeCap();
    if (size > cap)
        QTRACE(eTraceMsg, TraceNormal, << "Maximum packet size" << size << "held to the cap of" << cap);
    muiMaximumSize = std::min(size, cap);
}

void IpcPacketReceive::setReadAhead(bool on)
{
    mbReadAhead = on;
    // Bytes still held are discarded, not passed on, so switching off in mid-stream requires
    // inputHeld() to be false. The shrink follows because clear() alone keeps the capacity.
    if (!on) {
        mtAhead.clear();
        mtAhead.shrink_to_fit();
        muiAheadStart = 0;
        muiAheadEnd = 0;
        mbDrained = false;
    }
}

IpcResult IpcPacketReceive::receive()
{
    // Both are tested because useBytes() leaves a receiver that is valid but has no socket.
    if (!mbValid || !mpoSocket) {
        QTRACE(eTraceMsg, TraceAlways, << "Attempt to receive on a failed connection");
        return eIpcResultClosed;
    }
    if (mbReadAhead) {
        AheadSource source(*this);
        return receiveFrom(source);
    }
    SocketSource source(*mpoSocket);
    return receiveFrom(source);
}

IpcResult IpcPacketReceive::receive(Extent const& bytes)
{
    BytesSource source(bytes);
    return receiveFrom(source);
}

IpcResult IpcPacketReceive::readFailure(TCPError error, bool inPacket)
{
    // Returns before anything is dropped, so the prefix or body read so far is continued by the
    // next receive().
    if (transient(error))
        return eIpcResultAgain;
    if (error == eTCPErrorClosed) {
        // The flag affects the trace level alone: a close while a body is being read cuts a packet
        // off, while one at the prefix stage is usually the normal end of a link.
        if (inPacket)
            QTRACE(eTraceMsg, TraceAlways, << "Socket has closed");
        else
            QTRACE(eTraceMsg, TraceNormal, << "Socket has closed");
    } else {
        QTRACE(eTraceMsg, TraceAlways, << "Error reading socket" << error);
    }
    dropPacket();
    mbValid = false;
    return eIpcResultClosed;
}

IpcResult IpcPacketReceive::receiveFrom(Source& source)
{
    QTRACE_IN(eTraceMsg, << "receive");
    if (!mbValid) {
        QTRACE(eTraceMsg, TraceAlways, << "Attempt to receive on a failed connection");
        return eIpcResultClosed;
    }
    // Reading on would need the place of the finished packet, so it has to be taken with get()
    // first.
    if (mbAvailable) {
        QTRACE(eTraceMsg, TraceAlways, << "Attempt to receive a message when one is pending");
        return eIpcResultPending;
    }
    IpcResult result = eIpcResultAgain;
    while (mbValid && !mbAvailable) {
        if (!mpoPacket) {
            // The prefix may come in parts, say 3 bytes and then 5. The window's position survives
            // between calls, and magic and length are not looked at before all 8 bytes are in.
            unsigned int const got = source.read(moPrefix.at(), moPrefix.available());
            if (got == 0) {
                result = readFailure(source.lastError(), false);
                break;
            }
            moPrefix.used(got);
            if (moPrefix.available() != 0)
                continue;

            unsigned int const magic = getUint32(matPrefix);
            unsigned int const length = getUint32(matPrefix + 4);
            mpoPacket = IpcPacket::create(magic);
            if (!mpoPacket) {
                QTRACE(eTraceMsg, TraceDebug, << "Bad magic" << hex << magic << Extent(matPrefix, sizeof matPrefix).hexDump());
                moPrefix.offset(0);
                mbValid = false;
                result = eIpcResultCorrupt;
                break;
            }
            QTRACE(eTraceMsg, TraceDebug, << kindText(magic));
            // The length includes the prefix, so 9 is the least that leaves a body byte. A length
            // of 8 would give an empty window, whose read of 0 bytes would be taken for a failure.
            if (length <= IpcPacket::PREFIX_SIZE) {
                QTRACE(eTraceMsg, TraceAlways, << "Size" << length << "to small, min 9");
                dropPacket();
                mbValid = false;
                result = eIpcResultTooSmall;
                break;
            }
            // Checked before the packet's bytes are allocated.
            if (length > muiMaximumSize) {
                QTRACE(eTraceMsg, TraceAlways, << "Size" << length << "to big, max" << muiMaximumSize);
                dropPacket();
                mbValid = false;
                result = eIpcResultTooBig;
                break;
            }
            // The window covers what follows the prefix: a length of 20 leaves 12 bytes to read.
            // From here on mpoPacket is set, which sends later rounds and calls straight to the
            // body.
            moPacketExtent = mpoPacket->buffer(moPrefix, length);
            // Rewound after buffer() has copied the prefix, ready for the next packet.
            moPrefix.offset(0);
            if (moPacketExtent.size() != length - IpcPacket::PREFIX_SIZE) {
                // The cap was lowered below this receiver's maximum meanwhile.
                QTRACE(eTraceMsg, TraceAlways, << "Size" << length << "to big, max" << IpcPacket::sizeCap());
                dropPacket();
                mbValid = false;
                result = eIpcResultTooBig;
                break;
            }
        }

        unsigned int const got = source.read(moPacketExtent.at(), moPacketExtent.available());
        if (got == 0) {
            result = readFailure(source.lastError(), true);
            break;
        }
        moPacketExtent.used(got);
        if (moPacketExtent.available() == 0) {
            // Must come before compressedSize(), which answers for a received packet. Whether the
            // header decoded is not tested here; the packet's conversion to bool tells its taker.
            mpoPacket->received();
            // A compressed block may not inflate past what this link takes
            // in one packet: checked before anything is inflated.
            unsigned int declared = 0;
            // The length check above saw only the bytes on the wire: a packet of 300 bytes passes
            // it, yet is refused here if its block declares 100000 against a maximum of 65536.
            if (mpoPacket->compressedSize(declared) && declared > muiMaximumSize) {
                QTRACE(eTraceMsg, TraceAlways, << "Compressed block of" << declared << "bytes, max" << muiMaximumSize);
                dropPacket();
                mbValid = false;
                result = eIpcResultTooBig;
                break;
            }
            mbAvailable = true;
            result = eIpcResultOk;
        }
    }
    QTRACE_OUT(eTraceMsg, << "receive" << result);
    return result;
}

boost::shared_ptr<IpcPacket> IpcPacketReceive::get(unsigned int id)
{
    boost::shared_ptr<IpcPacket> packet;
    if (mbAvailable) {
        // The swap hands over the receiver's reference, so it keeps none of its own; dropPacket()
        // then clears the window and the available flag, which lets receive() start the next
        // packet.
        packet.swap(mpoPacket);
        packet->id(id);
        dropPacket();
    }
    return packet;
}

} // namespace Quarn
