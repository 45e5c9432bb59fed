/*
 * Turns a details list or a peer address into a channel over one of three transports. Each
 * constructor first installs a plain DatachannelImpl and replaces it only after its checks and any
 * transport setup have succeeded, so a failure leaves that plain object in place. A
 * DatachannelSetup carries the values from the checks through the transport's setup to its
 * constructor. Apart from this, leftover files of a file channel can be removed from its details
 * alone, without building a channel.
 */
#include "baselibrary/datachannel.h"

#include "baselibrary/context.h"
#include "baselibrary/datachanneldetails.h"
#include "baselibrary/datachannelfile.h"
#include "baselibrary/datachannelipc.h"
#include "baselibrary/datachannelshm.h"
#include "baselibrary/messaging.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"

namespace Quarn {

namespace {

bool attached()
{
    if (Context::type() == Context::eContextAttached)
        return true;
    QTRACE(eTraceDatachannel, TraceAlways, << "Can only setup IPC datachannels on attached contexts");
    return false;
}

// Lets the chosen transport complete the setup from the details, so on the send paths it runs
// before makeTransport(). eTransportBest has no case of its own and is refused with the unknown
// values.
bool sendSetup(XmlList const& details, DatachannelSetup& setup)
{
    switch (setup.meTransport) {
    case Datachannel::eTransportIPC:
        return DatachannelImplIPC::ipcSetupSend(details, setup);
    case Datachannel::eTransportMemory:
        return DatachannelImplShm::shmSetupSend(details, setup);
    case Datachannel::eTransportFile:
        return DatachannelImplFile::fileSetupSend(details, setup);
    default:
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid transport type" << static_cast<unsigned>(setup.meTransport));
        return false;
    }
}

// The result is never null: an unknown transport gives the same plain DatachannelImpl that the
// constructors start with.
boost::shared_ptr<DatachannelImpl> makeTransport(boost::shared_ptr<MsgCondition> const& condition,
                                                 DatachannelSetup& setup, Authorization const& authorization)
{
    switch (setup.meTransport) {
    case Datachannel::eTransportIPC:
        return boost::shared_ptr<DatachannelImpl>(new DatachannelImplIPC(condition, setup, authorization));
    case Datachannel::eTransportMemory:
        return boost::shared_ptr<DatachannelImpl>(new DatachannelImplShm(condition, setup, authorization));
    case Datachannel::eTransportFile:
        return boost::shared_ptr<DatachannelImpl>(new DatachannelImplFile(condition, setup, authorization));
    default:
        return boost::shared_ptr<DatachannelImpl>(new DatachannelImpl);
    }
}

} // namespace

Datachannel::Datachannel(boost::shared_ptr<MsgCondition> const& condition, XmlList const& details,
                         Authorization const& authorization)
    : mpoImpl(new DatachannelImpl)
{
    setUp(condition, details, authorization);
    QTRACE(eTraceDatachannel, TraceDebug, << "OUT:Datachannel ," << mpoImpl->mbValid);
}

void Datachannel::setUp(boost::shared_ptr<MsgCondition> const& condition, XmlList const& details,
                        Authorization const& authorization)
{
    DatachannelSetup setup;
    if (!DatachannelGetStandardData(details, setup)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid details");
        return;
    }
    // eTransportBest needs an attached context as well, since the choice further down may turn out
    // to be IPC.
    if ((setup.meTransport == eTransportBest || setup.meTransport == eTransportIPC) && !attached())
        return;
    MsgAddress const self = physicalAddress();
    // An eAddressLocal address on either side counts as this machine, so a peer is remote only if
    // both addresses are of another type and their machines differ.
    bool const remote = self.type() != eAddressLocal && setup.moPeer.type() != eAddressLocal &&
                        !(setup.moPeer.machine() == self.machine());
    if (remote && (setup.meTransport == eTransportMemory || setup.meTransport == eTransportFile)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Can only setup Memory of File datachannels on local machine");
        return;
    }
    // The flag tells the role of this side, not the type of the details: details of type "Receive"
    // describe the receiver and so make this side the sender.
    if (setup.mbIsSend) {
        if (!sendSetup(details, setup))
            return;
        mpoImpl = makeTransport(condition, setup, authorization);
        return;
    }
    // The caller's own memory or file send details make its unconnected
    // send channel. A packet channel can never be completed that way; its
    // own details give a channel to this context itself instead.
    if (setup.moPeer == self && setup.meTransport != eTransportIPC) {
        QTRACE(eTraceDatachannel, TraceNormal, << "This is an attempt to create an unconnected send channel");
        // sendSetup() has no case for eTransportBest, and no receiver has settled the choice yet,
        // so the caller must name memory or file.
        if (setup.meTransport == eTransportBest) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Must know the transport type");
            return;
        }
        if (!sendSetup(details, setup))
            return;
        mpoImpl = makeTransport(condition, setup, authorization);
        return;
    }
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging || !messaging->valid())
        return;
    // Memory and file were refused above for a remote peer, so "best" can only mean IPC there. The
    // messaging object has the last word: what it returns replaces the transport asked for.
    unsigned transport = setup.meTransport;
    if (transport == eTransportBest && remote)
        transport = eTransportIPC;
    transport = dataTransportType(*messaging, transport);
    if (transport == eTransportNone) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Cannot use different datachannel typesin the same thread");
        return;
    }
    // The switch below treats whatever is neither IPC nor memory as file, so these values have to
    // be stopped before the cast.
    if (transport == eTransportBest || transport > eTransportFile) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Should not get this back from the messaging subsystem");
        return;
    }
    setup.meTransport = static_cast<Transport>(transport);
    // Replaces the 0 that DatachannelGetStandardData() left for a receiving side. It has to be set
    // before the transport's receive setup, which is handed this setup.
    setup.muiReceiveId = Context::uniqueId();
    bool ready = false;
    switch (setup.meTransport) {
    case eTransportIPC:
        ready = DatachannelImplIPC::ipcSetupReceive(details, setup);
        break;
    case eTransportMemory:
        ready = DatachannelImplShm::shmSetupReceive(details, setup);
        if (!ready)
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to setup a shared memory datachannel");
        break;
    default:
        ready = DatachannelImplFile::fileSetupReceive(details, setup);
        break;
    }
    if (ready)
        mpoImpl = makeTransport(condition, setup, authorization);
}

// Sends over IPC to a known peer without any exchange of details, so the setup is filled by hand
// and sendSetup() is not called. It counts as connected from the start and uses receive id 0, the
// same id the receiving constructor below registers.
Datachannel::Datachannel(boost::shared_ptr<MsgCondition> const& condition, MsgAddress const& peer,
                         unsigned bufferSize, Compression compression, Authorization const& authorization)
    : mpoImpl(new DatachannelImpl)
{
    if (!attached())
        return;
    DatachannelSetup setup;
    setup.mbIsSend = true;
    setup.moPeer = peer;
    setup.meTransport = eTransportIPC;
    setup.muiReceiveId = 0;
    setup.mbConnected = true;
    setup.muiIpcBufferSize = bufferSize;
    setup.muiIpcBufferCount = 0;
    setup.meSynchronization = eSynchronizationNone;
    // eCompressionDefault ends as no compression here; the configured default is read in
    // sendDetails() and has no say in this channel.
    setup.meCompression = compression == eCompressionOnSend ? eCompressionOnSend : eCompressionNone;
    mpoImpl = makeTransport(condition, setup, authorization);
}

Datachannel::Datachannel(boost::shared_ptr<MsgCondition> const& condition, MsgAddress const& peer,
                         Authorization const& authorization)
    : mpoImpl(new DatachannelImpl)
{
    if (!attached())
        return;
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging || !messaging->valid())
        return;
    // Only IPC will do as an answer, because this constructor has no other transport to fall back
    // on, whereas setUp() follows whatever valid transport comes back.
    unsigned const transport = dataTransportType(*messaging, eTransportIPC);
    if (transport != eTransportIPC) {
        if (transport == eTransportNone)
            QTRACE(eTraceDatachannel, TraceAlways, << "Cannot use different datachannel types in the same thread");
        else
            QTRACE(eTraceDatachannel, TraceAlways, << "Should not have this transport type" << transport);
        return;
    }
    QTRACE(eTraceDatachannel, TraceDebug, << "Add a default IPC datachannel");
    // Registered only after IPC has been agreed, and before the transport is built; the 0 is the
    // id that also goes into the setup below.
    addDatachannel(*messaging, 0, eTransportIPC);
    QTRACE(eTraceDatachannel, TraceDebug, << "Added a default IPC datachannel");
    DatachannelSetup setup;
    setup.mbIsSend = false;
    setup.moPeer = peer;
    setup.meTransport = eTransportIPC;
    setup.muiReceiveId = 0;
    setup.mbConnected = true;
    setup.meSynchronization = eSynchronizationNone;
    setup.meCompression = eCompressionNone;
    mpoImpl = makeTransport(condition, setup, authorization);
}

// Works from the base path alone: the state file gives the range of data files, which are then
// removed one after the other. Details of other transports are left alone.
void Datachannel::discard(XmlList const& details)
{
    QString transport;
    details.get(transport, QStringLiteral("Transport"));
    if (transport != QLatin1String("File"))
        return;
    QString basePath;
    if (!details.get(basePath, QStringLiteral("FileBasePath")) || basePath.isEmpty())
        return;
    RawFile state;
    if (!state.open(basePath + QStringLiteral(".state"), RawFile::eReadWrite))
        return;
    // Marked before the reads, so the early returns below do not skip it. In those cases the data
    // files stay, as their numbers are not known.
    state.deleteOnClose();
    unsigned char bytes[48];
    Extent first(bytes, 24);
    // Room still available in the extent after the read means that the file ended too early.
    if (!state.read(first) || first.available() != 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to write state");
        return;
    }
    Extent second(bytes + 24, 24);
    if (!state.read(second) || second.available() != 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read state");
        return;
    }
    // Builds a 64-bit number stored lowest byte first, whatever the byte order of the machine: the
    // bytes 1 and 2 followed by six zeros give 2 * 256 + 1 = 513.
    auto const number = [&bytes](unsigned offset) {
        quint64 value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | bytes[offset + static_cast<unsigned>(i)];
        return value;
    };
    // Each 24-byte half begins with a file number, the writer's at offset 0 and the reader's at
    // offset 24.
    quint64 const writeFile = number(0);
    quint64 const readFile = number(24);
    // A state file that names an absurd range is not followed.
    if (readFile == 0 || writeFile < readFile || writeFile - readFile > 1000000)
        return;
    // Both ends belong to the range: a reader at 3 and a writer at 5 give files 3, 4 and 5. A
    // number that does not open is passed over, so a gap does not end the loop.
    for (quint64 file = readFile; file <= writeFile; ++file) {
        RawFile data;
        if (data.open(DatachannelImplFile::fileName(basePath, file), RawFile::eReadOnly)) {
            data.deleteOnClose();
            data.close();
        }
    }
}

} // namespace Quarn
