/*
 * Measures how fast a data channel carries bytes to a partner process that it starts itself, on
 * the given machine. run() creates the partner, sends it the sending side's channel details in
 * PingConnect, waits for PongConnect with the receiving side's details, opens the channel from
 * those and sends the buffers against a clock. Message handlers record the partner's answer, its
 * end and an undeliverable PingConnect in members, which done() and run() then read. The exit
 * handler stays registered until the destructor runs, while the two others serve only the wait for
 * the answer.
 */
#include "test/datachannels/channelping/channelping.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/trace.h"

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

namespace Quarn {

namespace {

QString const EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const UNDELIVERABLE_POST = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const PING_CONNECT = QStringLiteral("PingConnect");
QString const PONG_CONNECT = QStringLiteral("PongConnect");
QString const CATEGORY = QStringLiteral("Replication");

char const* onOff(bool value)
{
    return value ? "On" : "Off";
}

// Hub notices count only when their source is the router, so an equally named message from another
// process is not taken for one.
bool fromRouter(Msg const& msg)
{
    return msg.source().id() == MsgAddress::Router;
}

char const* createErrorText(ProcessCreate::Result result)
{
    switch (result) {
    case ProcessCreate::eResultSuccess:
        return "success";
    case ProcessCreate::eResultInvalidArgs:
        return "invalid arguments";
    case ProcessCreate::eResultSendFailed:
        return "the request could not be sent";
    case ProcessCreate::eResultUnreachable:
        return "the machine cannot be reached";
    case ProcessCreate::eResultInvalid:
        return "the request was refused as invalid";
    case ProcessCreate::eResultDoesNotExist:
        return "the hub knows no such program";
    case ProcessCreate::eResultSpawnFailed:
        return "the program could not be started";
    case ProcessCreate::eResultExecuteFailed:
        return "the program could not be run";
    case ProcessCreate::eResultUnknownStatus:
        return "the hub gave an unknown answer";
    case ProcessCreate::eResultNameConflict:
        return "the name is taken";
    case ProcessCreate::eResultWaitFailed:
        return "the wait for the hub failed";
    case ProcessCreate::eResultTimeout:
        return "the hub did not answer in time";
    }
    // Reached by a value that has no case above.
    return "unknown error";
}

} // namespace

ChannelPing::ChannelPing(MachineName const& machine, unsigned megabytes, QString const& transport,
                         unsigned bufferSize, unsigned bufferCount, bool flowControl, bool compression)
    : moMachine(machine),
      muiTotal(static_cast<std::uint64_t>(megabytes) << 20),
      msTransport(transport),
      muiBufferSize(bufferSize),
      muiBufferCount(bufferCount),
      mbFlowControl(flowControl),
      mbCompression(compression),
      mpoPartnerEnded(new PartnerEnded())
{
}

// The handler's function holds this object's pointer, so it must be unregistered before the object
// goes. The pointer is null when run() was never called.
ChannelPing::~ChannelPing()
{
    if (mpoExitHandler)
        Msg::removeHandler(EXITED_POST, mpoExitHandler);
}

// Translates the options into channel details for one transport. Names are compared with case, and
// an unknown one gives an empty list. "File" returns early and uses only the two buffer figures:
// partner, flow control and compression play no part in it.
XmlList ChannelPing::sendDetails(QString const& transport, MsgAddress const& partner, bool flowControl,
                                 bool compression, unsigned bufferSize, unsigned bufferCount)
{
    Datachannel::Synchronization const synchronization =
        flowControl ? Datachannel::eSynchronizationWindowed : Datachannel::eSynchronizationNone;
    Datachannel::Compression const compressionMode =
        compression ? Datachannel::eCompressionOnSend : Datachannel::eCompressionNone;
    Datachannel::Transport kind = Datachannel::eTransportNone;
    if (transport == QStringLiteral("Best"))
        kind = Datachannel::eTransportBest;
    else if (transport == QStringLiteral("IPC"))
        kind = Datachannel::eTransportIPC;
    else if (transport == QStringLiteral("Memory"))
        kind = Datachannel::eTransportMemory;
    else if (transport == QStringLiteral("File"))
        return Datachannel::sendDetails(Context::temporaryFileName(),
                                        static_cast<quint64>(bufferSize) * bufferCount, bufferSize);
    if (kind == Datachannel::eTransportNone) {
        XmlList empty;
        empty.clear();
        return empty;
    }
    return Datachannel::sendDetails(kind, partner, synchronization, bufferSize, bufferCount, compressionMode);
}

// Bytes per millisecond equal kilobytes of 1,000 bytes per second: 10,485,760 bytes in 50 ms give
// 209,715. A time of 0 ms counts as 1, which avoids a division by zero.
std::uint64_t ChannelPing::rate(std::uint64_t bytes, std::uint64_t milliseconds)
{
    return bytes / std::max<std::uint64_t>(milliseconds, 1);
}

// Identifier and machine must both match, since the identifier alone does not tell processes on
// different machines apart. An address that is not valid, such as one from a message without the
// field, is refused first.
bool ChannelPing::fromPartner(MsgAddress const& address) const
{
    return address.isValid() && address.id() == moPartner.id() && address.machine() == moPartner.machine();
}

// The condition that waitForPong() hands to Msg::wait(). Besides the answer, the partner's end and
// an undeliverable PingConnect also finish the wait, as no answer can be expected after them. The
// result is Ok in all three cases, so the caller has to look at the message itself.
bool ChannelPing::done()
{
    if (!mbDone && mbWaitingForPong && (moPong.isValid() || mbPartnerEnded || mbUndeliverable)) {
        mbDone = true;
        meResult = eMsgResultOk;
    }
    return mbDone;
}

MsgResult ChannelPing::handleProcessExitedPost(Msg const& msg)
{
    // The sender is the router, so the process that ended is read from the "Address" field and not
    // from the source.
    if (!fromRouter(msg) || !fromPartner(MsgAddress(msg.get(QStringLiteral("Address"), XmlList())))) {
        QTRACE(eTraceApplication, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return eMsgResultNotHandled;
    }
    QTRACE(eTraceApplication, TraceAlways, << "The pong process" << moPartner << "has ended");
    mbPartnerEnded = true;
    // run() hands this same object to the data channel, which ties the channel to the partner's
    // end.
    mpoPartnerEnded->set();
    // Only the final wait in run() has no condition object and needs the Exit result to end.
    // During waitForPong() the flag set above is enough, through done().
    return mbFinalWait ? eMsgResultExit : eMsgResultHandled;
}

MsgResult ChannelPing::handlePongConnect(Msg const& msg)
{
    if (!fromPartner(msg.source())) {
        QTRACE(eTraceApplication, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return eMsgResultNotHandled;
    }
    // The first answer is kept; a repeated one is handled but does not replace it.
    if (!moPong.isValid())
        moPong = msg;
    return eMsgResultHandled;
}

MsgResult ChannelPing::handleUndeliverable(Msg const& msg)
{
    // The notice names the message that was not delivered, and one about a message other than
    // PingConnect is left to other handlers.
    if (!fromRouter(msg) || msg.get(QStringLiteral("Name"), QString()) != PING_CONNECT) {
        QTRACE(eTraceApplication, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return eMsgResultNotHandled;
    }
    QTRACE(eTraceApplication, TraceAlways, << "PingConnect to" << moPartner << "was undeliverable");
    mbUndeliverable = true;
    return eMsgResultHandled;
}

// Returns an invalid message when the partner ended or could not be reached before it answered.
Msg ChannelPing::waitForPong()
{
    reset();
    // done() stays false until this is set, so it has to come before the wait.
    mbWaitingForPong = true;
    {
        ManageMsgHandlers handlers;
        handlers.add(PONG_CONNECT,
                     MsgHandlerPointer(new MsgHandlerFunction([this](Msg const& msg) { return handlePongConnect(msg); })));
        handlers.add(UNDELIVERABLE_POST, MsgHandlerPointer(new MsgHandlerFunction(
                                             [this](Msg const& msg) { return handleUndeliverable(msg); })));
        Msg::wait(*this, -1);
    }
    mbWaitingForPong = false;
    return moPong;
}

int ChannelPing::run(std::ostream& out, std::ostream& error)
{
    QTRACE(eTraceApplication, TraceVerbose, << "Start the pong process");
    mpoExitHandler.reset(new MsgHandlerFunction([this](Msg const& msg) { return handleProcessExitedPost(msg); }));
    // Registered before the hub is asked for the exit notice below, so that a partner that ends at
    // once does not go unnoticed. The member keeps the handler for the destructor to remove.
    Msg::addHandler(EXITED_POST, mpoExitHandler);

    ProcessCreate const partner(moMachine, QStringLiteral("channelpong"));
    if (!partner) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to create pong process" << static_cast<int>(partner.error()));
        error << "Failed to create pong process on " << moMachine.fullName().toStdString() << ": "
              << createErrorText(partner.error()) << std::endl;
        return 1;
    }
    // fromPartner() compares with this address, so no message passes as the partner's before this
    // line.
    moPartner = partner.address();
    QTRACE(eTraceApplication, TraceAlways, << "Created pong process " << moPartner);
    XmlList watch;
    watch.set(QStringLiteral("Address"), moPartner.toXml(), XmlList::eSetModify);
    // Asks the router to report the end of this address; handleProcessExitedPost() takes the
    // report.
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), watch).send(true);

    if (Log* log = Context::logging()) {
        log->initialiseMessage(CATEGORY, eLogLevelInformation, Log::Attributes())
            << "buffer size: %1l buffer count: %2l transport: %3s compress: %4s flow control: %5s"
            << static_cast<unsigned long long>(muiBufferSize) << static_cast<unsigned long long>(muiBufferCount)
            << msTransport << onOff(mbCompression) << onOff(mbFlowControl);
        log->sendMessage();
    }

    XmlList const details =
        sendDetails(msTransport, moPartner, mbFlowControl, mbCompression, muiBufferSize, muiBufferCount);
    Msg connect(moPartner, PING_CONNECT, XmlList(), eMsgDoNotCompress);
    connect.set(QStringLiteral("TxDetails"), details, XmlList::eSetModify);
    if (!connect.send(true)) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to send PingConnect");
        error << "Failed to send PingConnect to the pong process" << std::endl;
        return 1;
    }

    QTRACE(eTraceApplication, TraceAlways, << "Wait for pong to send rx details");
    Msg const pong = waitForPong();
    QTRACE(eTraceApplication, TraceAlways, << "Got PongConnect message");
    if (!pong.isValid()) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to get data channel details from pong");
        error << "Failed to get data channel details from pong" << std::endl;
        return 1;
    }

    XmlList const receiveDetails = pong.get(QStringLiteral("RxDetails"), XmlList());
    // Built from the details the partner returned, not from those sent to it.
    moChannel = Datachannel(mpoPartnerEnded, receiveDetails, Authorization());
    if (!moChannel.isValid()) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to create data channel");
        error << "Failed to create data channel" << std::endl;
        return 1;
    }

    std::vector<unsigned char> buffer(SEND_BUFFER_SIZE, 0);
    if (Log* log = Context::logging()) {
        log->initialiseMessage(CATEGORY, eLogLevelInformation, Log::Attributes())
            << "Ping: Send %1l bytes" << static_cast<unsigned long long>(muiTotal);
        log->sendMessage();
    }

    int code = 0;
    QElapsedTimer timer;
    timer.start();
    std::uint64_t sent = 0;
    // Sends whole buffers only, so a total that is not a multiple of SEND_BUFFER_SIZE is rounded
    // up. A total of 0 skips the loop and leaves just the last buffer.
    while (sent < muiTotal) {
        Datachannel::Result const result = moChannel.sendPolled(buffer.data(), SEND_BUFFER_SIZE);
        if (result != Datachannel::eOk) {
            QTRACE(eTraceApplication, TraceAlways, << "Ping: Send failed after" << sent << "bytes:" << result);
            error << "Failed to send a buffer after " << sent << " bytes: error " << static_cast<int>(result)
                  << std::endl;
            code = 1;
            // Ends the loop but not the run: the last buffer is still tried, and the rate is
            // reported for the bytes counted so far.
            break;
        }
        QTRACE(eTraceApplication, TraceVerbose, << "Ping: Sent" << sent << "bytes");
        sent += SEND_BUFFER_SIZE;
    }
    QTRACE(eTraceApplication, TraceVerbose, << "Sent all but last buffer");
    // The last buffer holds ones where the earlier ones held zeros. It comes on top of the total
    // and is not added to sent.
    std::fill(buffer.begin(), buffer.end(), 1);
    Datachannel::Result last = moChannel.sendPolled(buffer.data(), SEND_BUFFER_SIZE);
    // Flushed only after a good send, so that the error of a failed one is kept in last.
    if (last == Datachannel::eOk)
        last = moChannel.flushPolled();
    // The partner ends once it has the last buffer; its end may be read
    // before its last acknowledgement, which is then looked at once more.
    if (last != Datachannel::eOk && mbPartnerEnded)
        last = moChannel.flush();
    // Read after the flush, so the time covers delivery of the queued data and not just handing it
    // over.
    std::uint64_t const elapsed = static_cast<std::uint64_t>(timer.elapsed());
    QTRACE(eTraceApplication, TraceVerbose, << "Sent last buffer" << sent << elapsed);
    if (last != Datachannel::eOk) {
        QTRACE(eTraceApplication, TraceAlways, << "Ping: Sending the last buffer failed:" << last);
        error << "Failed to send the last buffer: error " << static_cast<int>(last) << std::endl;
        code = 1;
    }

    std::uint64_t const perMillisecond = rate(sent, elapsed);
    if (Log* log = Context::logging()) {
        log->initialiseMessage(CATEGORY, eLogLevelInformation, Log::Attributes())
            << "Ping: Sent at %1l KB/Sec" << static_cast<unsigned long long>(perMillisecond);
        log->sendMessage();
    }
    out << "Ping: Sent at " << perMillisecond << " KB/Sec (" << sent << " bytes in " << elapsed << " ms)"
        << std::endl;

    // The partner ends once it has the last buffer; without it, it ends when
    // this process does.
    if (last == Datachannel::eOk && !mbPartnerEnded) {
        // Must be set before the wait, because the exit handler answers Exit only while it is
        // true.
        mbFinalWait = true;
        MsgResult const ended = Msg::wait(-1);
        // The flag and not the wait's result decides: a wait that ended for another reason leaves
        // it false and makes the exit code 1.
        if (!mbPartnerEnded) {
            QTRACE(eTraceApplication, TraceAlways, << "The wait for the pong process ended with" << ended);
            error << "Lost the hub while waiting for the pong process to end" << std::endl;
            code = 1;
        }
    }
    // Also reached after failed sends, which set the code and do not return.
    Datachannel::discard(receiveDetails);
    return code;
}

} // namespace Quarn
