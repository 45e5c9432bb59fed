/*
 * Builds the lists of named values with which a sender offers a channel, and checks such lists
 * when they are handed back in. For IPC and memory an offer starts from built-in values, which
 * datachannel.cfg can replace and the caller's arguments replace in turn. Reading puts the part
 * common to all transports into a DatachannelSetup. A refused call traces its reason and gives an
 * empty list, false or an error result. Writer and reader share the key and transport names, so a
 * change to one affects both.
 */
#include "baselibrary/datachanneldetails.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/messaging.h"
#include "baselibrary/trace.h"
#include "platform/semaphoreapi.h"

#include <mutex>

namespace Quarn {

namespace {

QString const TYPE = QStringLiteral("Type");
QString const TRANSPORT = QStringLiteral("Transport");
QString const PEER_ADDRESS = QStringLiteral("PeerAddress");
QString const RECEIVE_ID = QStringLiteral("ReceiveId");

unsigned const SHM_DEFAULT_SIZE = 66560;
unsigned const SHM_DEFAULT_COUNT = 10;
unsigned const IPC_DEFAULT_SIZE = 17408;
unsigned const IPC_DEFAULT_COUNT = 160;

// The sizing rule: configured size and count, then the caller's request.
void sizing(XmlList const& defaults, QString const& sizeKey, QString const& countKey, unsigned defaultSize,
            unsigned defaultCount, unsigned requestedSize, unsigned requestedCount, unsigned& size,
            unsigned& count)
{
    // The total is the memory budget from which a missing size or count is derived. For shared
    // memory it is 66560 * 10 = 665600, so a configured size of 133120 alone gives a count of 5.
    // Only when both are configured does their product become the new total.
    unsigned total = defaultSize * defaultCount;
    unsigned configuredSize = 0;
    unsigned configuredCount = 0;
    // A configured 0 counts as not set, which also keeps it out of the divisions below.
    bool const haveSize = defaults.get(configuredSize, sizeKey) && configuredSize != 0;
    bool const haveCount = defaults.get(configuredCount, countKey) && configuredCount != 0;
    if (haveSize) {
        size = configuredSize;
        if (haveCount) {
            count = configuredCount;
            total = size * count;
        } else {
            count = total / size;
        }
    } else if (haveCount) {
        count = configuredCount;
        size = total / count;
    } else {
        size = defaultSize;
        count = defaultCount;
    }
    // The caller's request overrides the configuration, but one value alone still shares out the
    // total: 20 buffers out of 665600 bytes get 33280 each. Division drops the remainder, so a
    // requested size of 100000 gives 6 buffers and 600000 bytes in all.
    if (requestedSize == 0 && requestedCount != 0) {
        size = total / requestedCount;
        count = requestedCount;
    } else if (requestedSize != 0 && requestedCount == 0) {
        size = requestedSize;
        count = total / requestedSize;
    } else if (requestedSize != 0 && requestedCount != 0) {
        size = requestedSize;
        count = requestedCount;
    }
}

} // namespace

QString datachannelTransportText(Datachannel::Transport transport)
{
    switch (transport) {
    case Datachannel::eTransportBest:
        return QStringLiteral("Best");
    case Datachannel::eTransportIPC:
        return QStringLiteral("IPC");
    case Datachannel::eTransportMemory:
        return QStringLiteral("Memory");
    case Datachannel::eTransportFile:
        return QStringLiteral("File");
    default:
        return QString();
    }
}

// Compares against datachannelTransportText(), so each name is written down once. A new transport
// needs a case there and a place in this list; without the latter its name reads back as
// eTransportNone, as an unknown text does.
Datachannel::Transport datachannelTransport(QString const& text)
{
    for (Datachannel::Transport transport : {Datachannel::eTransportBest, Datachannel::eTransportIPC,
                                             Datachannel::eTransportMemory, Datachannel::eTransportFile}) {
        if (text == datachannelTransportText(transport))
            return transport;
    }
    return Datachannel::eTransportNone;
}

// The file transport is refused here because it has its own overload with a base path. Callers
// recognise a refusal by the empty list.
XmlList Datachannel::sendDetails(Transport transport, MsgAddress const& destination, Synchronization synchronization,
                                 unsigned bufferSize, unsigned bufferCount, Compression compression)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "IN:sendDetails" << static_cast<unsigned>(transport));
    XmlList details;
    if (transport != eTransportBest && transport != eTransportIPC && transport != eTransportMemory) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid transport type" << static_cast<unsigned>(transport));
        return details;
    }
    // Memory is the one transport here that a context which is not attached may offer; "best" is
    // held back too because it may become IPC.
    if (transport != eTransportMemory && Context::type() != Context::eContextAttached) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Can only setup IPC datachannels on attached contexts");
        return details;
    }
    details.set(TRANSPORT, datachannelTransportText(transport), XmlList::eSetCreate);

    ConfigLocal const config(QStringLiteral("datachannel.cfg"));
    XmlList defaults;
    config.get(defaults, QStringLiteral("Default"));

    details.set(TYPE, "Send", XmlList::eSetCreate);
    MsgAddress const physical = physicalAddress();
    // Without a valid destination the peer is this context's own address. Datachannel::setUp()
    // compares the peer with its own address to tell a sender's own memory or file details from
    // those of another context.
    MsgAddress const peer = destination.isValid() ? destination.returnAddress(physical, 0) : physical;
    details.set(PEER_ADDRESS, peer.toXml(), XmlList::eSetCreate);

    // An offer of "best" carries both the memory and the IPC values, as the choice is made on the
    // receiving side. The same request is applied to each budget: 20 buffers with nothing
    // configured give 33280 bytes each for memory and 2785280 / 20 = 139264 for IPC.
    if (transport == eTransportBest || transport == eTransportMemory) {
        unsigned size = 0;
        unsigned count = 0;
        sizing(defaults, QStringLiteral("ShmBufferSize"), QStringLiteral("ShmBufferCount"), SHM_DEFAULT_SIZE,
               SHM_DEFAULT_COUNT, bufferSize, bufferCount, size, count);
        details.set(QStringLiteral("ShmBufferSize"), size, XmlList::eSetCreate);
        details.set(QStringLiteral("ShmBufferCount"), count, XmlList::eSetCreate);
    }
    if (transport == eTransportBest || transport == eTransportIPC) {
        QString text;
        // Windowed is the default: a missing setting, or one with a text other than "None", turns
        // it on. An explicit argument from the caller overrides the setting either way.
        bool windowed = !defaults.get(text, QStringLiteral("IpcSynchronization")) || text != QLatin1String("None");
        if (synchronization != eSynchronizationDefault)
            windowed = synchronization == eSynchronizationWindowed;
        // The opposite default applies to compression, which stays off unless a setting is present
        // and differs from "None".
        bool onSend = defaults.get(text, QStringLiteral("IpcCompression")) && text != QLatin1String("None");
        if (compression != eCompressionDefault)
            onSend = compression == eCompressionOnSend;
        details.set(QStringLiteral("IpcSynchronization"), windowed ? "Windowed" : "None", XmlList::eSetCreate);
        // The acknowledgement id goes in only with windowed synchronization, so its absence is
        // normal in other details.
        if (windowed)
            details.set(QStringLiteral("IpcAckId"), Context::uniqueId(), XmlList::eSetCreate);
        details.set(QStringLiteral("IpcCompression"), onSend ? "OnSend" : "None", XmlList::eSetCreate);
        unsigned size = 0;
        unsigned count = 0;
        sizing(defaults, QStringLiteral("IpcBufferSize"), QStringLiteral("IpcBufferCount"), IPC_DEFAULT_SIZE,
               IPC_DEFAULT_COUNT, bufferSize, bufferCount, size, count);
        details.set(QStringLiteral("IpcBufferSize"), size, XmlList::eSetCreate);
        details.set(QStringLiteral("IpcBufferCount"), count, XmlList::eSetCreate);
    }
    return details;
}

// Needs no attached context and reads no configuration. Page and buffer size go into the list as
// given, zero included; only an empty base path is refused.
XmlList Datachannel::sendDetails(QString const& basePath, quint64 pageSize, unsigned bufferSize)
{
    XmlList details;
    if (basePath.isEmpty()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No base path supplied");
        return details;
    }
    details.set(TRANSPORT, "File", XmlList::eSetCreate);
    details.set(TYPE, "Send", XmlList::eSetCreate);
    details.set(PEER_ADDRESS, physicalAddress().toXml(), XmlList::eSetCreate);
    details.set(QStringLiteral("FileBasePath"), basePath, XmlList::eSetCreate);
    details.set(QStringLiteral("FilePageSize"), static_cast<unsigned long long>(pageSize), XmlList::eSetCreate);
    details.set(QStringLiteral("FileBufferSize"), bufferSize, XmlList::eSetCreate);
    // Records the operating system's id of the offering process, next to the messaging address
    // above.
    details.set(QStringLiteral("ProcessId"), static_cast<unsigned long long>(Context::OSPid()), XmlList::eSetCreate);
    return details;
}

// The setup is filled while the checks run, so after a false result it may be partly written and
// must not be used. For example, mbIsSend is already set when the peer address turns out to be
// missing.
bool DatachannelGetStandardData(XmlList const& details, DatachannelSetup& setup)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "IN:DatachannelGetStandardData");
    QString type;
    details.get(type, TYPE);
    if (type != QLatin1String("Send") && type != QLatin1String("Receive")) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No valid details type supplied," << type);
        return false;
    }
    // The role is turned round on purpose: whoever is given "Receive" details holds the receiver's
    // description and is therefore the sender.
    setup.mbIsSend = type == QLatin1String("Receive");
    QString text;
    bool const haveTransport = details.get(text, TRANSPORT);
    Datachannel::Transport const transport = datachannelTransport(text);
    // "Best" is acceptable only in an offer. By the time receive details exist the transport must
    // be settled, since the sender has to build that very one.
    if (!haveTransport || transport == Datachannel::eTransportNone ||
        (transport == Datachannel::eTransportBest && setup.mbIsSend)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No valid transport type supplied," << text);
        return false;
    }
    XmlList peer;
    if (!details.get(peer, PEER_ADDRESS)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No peer address supplied");
        return false;
    }
    setup.moPeer = MsgAddress(peer);
    if (!setup.moPeer.isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid peer address supplied");
        return false;
    }
    setup.meTransport = transport;
    setup.muiReceiveId = 0;
    // A sender over IPC or memory has to know the receiver's id, and 0 counts as missing. File
    // details need none, so the id stays 0 there, as it does for a receiving side.
    if (setup.mbIsSend && transport != Datachannel::eTransportFile) {
        if (!details.get(setup.muiReceiveId, RECEIVE_ID) || setup.muiReceiveId == 0) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Invalid receive channel id supplied");
            return false;
        }
    }
    QTRACE(eTraceDatachannel, TraceDebug, << "OUT:DatachannelGetStandardData ," << true);
    return true;
}

// Accepts only receive details of the transport the caller already has. The setup is written even
// when a later check fails, so its content counts only with eOk.
Datachannel::Result datachannelCheckReceiveDetails(XmlList const& receiveDetails, Datachannel::Transport transport,
                                                   DatachannelSetup& setup)
{
    if (!DatachannelGetStandardData(receiveDetails, setup)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid details");
        return Datachannel::eInvalidArgument;
    }
    if (!setup.mbIsSend) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Send details, not receive details");
        return Datachannel::eInvalidArgument;
    }
    if (setup.meTransport != transport) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Mismatching transport type");
        return Datachannel::eInvalidArgument;
    }
    return Datachannel::eOk;
}

std::shared_ptr<SharedMemory> datachannelAttach(SharedMemoryId const& id)
{
    std::shared_ptr<SharedMemory> memory = SharedMemory::attach(id, true);
    // A mapping smaller than the id states is refused, because code relying on that size would run
    // past its end; a larger one is accepted. On refusal the local pointer gives up its reference
    // on return.
    if (!memory || !memory->isMapped() || memory->size() < id.size())
        return std::shared_ptr<SharedMemory>();
    return memory;
}

void datachannelPrepareReceive()
{
    static std::once_flag once;
    // The sweep runs once in the life of the process, however many receiving channels are set up.
    // Threads that arrive during the first call wait until it has finished, so none goes on before
    // the leftovers are dealt with.
    std::call_once(once, [] {
        unsigned const swept = Platform::sweepSemaphores() + Platform::sweepSegmentsOfEndedProcesses();
        if (swept != 0)
            QTRACE(eTraceDatachannel, TraceNormal, << "Removed" << swept << "semaphores and segments of ended processes");
    });
}

} // namespace Quarn
