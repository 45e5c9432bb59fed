// channelpong: the partner of channelping. The hub of the target machine
// starts it by the name "channelpong"; it takes the sending details in
// "PingConnect", answers "PongConnect" with the details of its receiving end,
// reads the stream (zero bytes, then one buffer of 4096 bytes of ones, the
// last one), traces what it received and ends.
//
// It ends on its own when the ping does not come within a minute, and when
// the ping process ends or the hub goes while it waits. Exit code 0 when the
// whole stream came as it should, else 1.

#include "baselibrary/authorization.h"
#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstring>
#include <cstdio>

using Quarn::Context;
using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

int const PING_WAIT_SECONDS = 60;
unsigned const LAST_BUFFER_SIZE = 4096;

// Met once the router says that the pinging context has ended: the polled
// data-channel operations then stop waiting.
class PingWatch : public Quarn::MsgCondition {
public:
    explicit PingWatch(MsgAddress const& ping) : moPing(ping) {}

    MsgResult handleExited(Msg const& msg)
    {
        MsgAddress const ended(msg.get(QStringLiteral("Address"), XmlList()));
        if (msg.source().id() != MsgAddress::Router || ended.id() != moPing.id() ||
            ended.machine() != moPing.machine())
            return Quarn::eMsgResultNotHandled;
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "The ping process" << moPing << "has ended");
        mbDone = true;
        meResult = Quarn::eMsgResultExit;
        return Quarn::eMsgResultExit;
    }

private:
    MsgAddress moPing;
};

// What came over the channel: zeros, then ones; anything else is wrong.
struct StreamS {
    std::uint64_t muiZeros = 0;
    std::uint64_t muiOnes = 0;
    bool mbWrong = false;

    bool complete() const { return muiOnes >= LAST_BUFFER_SIZE || mbWrong; }

    void take(unsigned char const* data, unsigned size)
    {
        for (unsigned i = 0; i < size && !complete(); ++i) {
            if (data[i] == 0 && muiOnes == 0)
                ++muiZeros;
            else if (data[i] == 1)
                ++muiOnes;
            else
                mbWrong = true;
        }
    }
};

// A text value of the details; "-" when they have none.
QString detail(XmlList const& details, char const* key)
{
    QString value;
    return details.get(value, QString::fromLatin1(key)) ? value : QStringLiteral("-");
}

void usage(std::FILE* stream)
{
    std::fputs("usage: channelpong\n"
               "The partner of channelping: the hub starts it; it takes no arguments.\n",
               stream);
}

void pong(int& result, int, char**)
{
    result = 1;
    Msg const ping = Msg::wait(QStringLiteral("PingConnect"), PING_WAIT_SECONDS);
    if (!ping.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No PingConnect came");
        return;
    }
    MsgAddress const pinger = ping.source();
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Got PingConnect from" << pinger);
    boost::shared_ptr<PingWatch> const watch = boost::make_shared<PingWatch>(pinger);
    Quarn::ManageMsgHandlers handlers;
    handlers.add(QStringLiteral("HubRtrProcessExitedPost"),
                 Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                     [watch](Msg const& msg) { return watch->handleExited(msg); })));
    XmlList address;
    address.set(QStringLiteral("Address"), pinger.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), address).send(true);

    XmlList const sendDetails = ping.get(QStringLiteral("TxDetails"), XmlList());
    QTRACE(Quarn::eTraceApplication, TraceAlways,
           << "Sending end: transport" << detail(sendDetails, "Transport") << "synchronization"
           << detail(sendDetails, "IpcSynchronization") << "compression" << detail(sendDetails, "IpcCompression"));
    Datachannel channel(watch, sendDetails, Quarn::Authorization());
    XmlList reply;
    XmlList receiveDetails;
    receiveDetails.clear();
    if (channel.isValid())
        receiveDetails = channel.receiveDetails();
    reply.set(QStringLiteral("RxDetails"), receiveDetails, XmlList::eSetModify);
    ping.reply(QStringLiteral("PongConnect"), reply, Quarn::eMsgDoNotCompress, true);
    if (!channel.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create the receiving data channel");
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Answered with PongConnect; receiving");

    StreamS stream;
    while (!stream.complete()) {
        void const* data = nullptr;
        unsigned size = 0;
        Datachannel::Result const got = channel.getReceiveBufferPolled(data, size);
        if (got != Datachannel::eOk) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Receive failed after" << stream.muiZeros + stream.muiOnes << "bytes:" << got);
            return;
        }
        stream.take(static_cast<unsigned char const*>(data), size);
        if (channel.releaseBufferPolled() != Datachannel::eOk) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Releasing a receive buffer failed");
            return;
        }
    }
    if (stream.mbWrong) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Unexpected data after" << stream.muiZeros << "zero bytes and" << stream.muiOnes << "bytes of ones");
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways,
           << "Received" << stream.muiZeros << "zero bytes and a last buffer of" << stream.muiOnes << "bytes");
    result = 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        bool const help = argc == 2 && Quarn::CommandLine::isHelp(argv[1]);
        if (!help)
            std::fprintf(stderr, "error: %s\n", Quarn::CommandLine::refusal(argv[argc > 2 ? 2 : 1]).c_str());
        usage(help ? stdout : stderr);
        return help ? 0 : Quarn::CommandLine::EXIT_USAGE;
    }
    int result = 0;
    if (!Context::run(&pong, result, argc, argv, Context::eContextAttached, Context::eAttachOnce,
                      QStringLiteral("test-channelpong")))
        return 1;
    return result;
}
