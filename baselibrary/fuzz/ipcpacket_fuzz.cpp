// Feeds arbitrary bytes to the packet receiver as a stream of packets, and
// rebuilds each received packet the way the messaging layer does: addresses,
// message fields, body, raw data, data-channel payload and hop moves.
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/ipcpackettestpeer.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using Quarn::IpcPacket;
using Quarn::IpcPacketTestPeer;

namespace {

// Packets stay small so that one input costs little.
constexpr unsigned int FUZZ_SIZE_CAP = 1024 * 1024;

void walkDataPacket(Quarn::DataPacket& packet)
{
    if (!IpcPacketTestPeer::prepareReceive(packet))
        return;
    char chunk[512];
    for (;;) {
        Quarn::Extent window(chunk, sizeof chunk);
        if (IpcPacketTestPeer::take(packet, window) == 0)
            break;
    }
}

void use(boost::shared_ptr<IpcPacket> const& packet)
{
    if (!packet || !*packet)
        return;
    switch (packet->type()) {
    case IpcPacket::eIpcTypeData:
        walkDataPacket(static_cast<Quarn::DataPacket&>(*packet));
        break;
    default: {
        Quarn::Msg const msg(packet);
        if (msg) {
            (void)msg.source().binary().hash();
            (void)msg.destination().route().length();
            (void)msg.body().toBinary();
            (void)msg.get(QStringLiteral("Name"), 0u);
        }
        break;
    }
    }
    // The hub's view: hop fields read and moved in place.
    (void)packet->hopMachine();
    while (packet->increaseHop())
        ;
    while (packet->decreaseHop())
        ;
    (void)(packet->destination() == packet->source());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    IpcPacket::setSizeCap(FUZZ_SIZE_CAP);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > FUZZ_SIZE_CAP)
        return 0;
    Quarn::IpcPacketReceive receiver;
    receiver.useBytes();
    receiver.setMaximumSize(FUZZ_SIZE_CAP);
    Quarn::Extent const stream(data, static_cast<unsigned int>(size));
    for (;;) {
        Quarn::IpcResult const result = receiver.receive(stream);
        if (result != Quarn::eIpcResultOk)
            break;
        use(receiver.get(0));
    }
    return 0;
}
