#include "filterdriver/fuse/qfmirror.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfport.h"

namespace {

constexpr unsigned MAXIMUM_MIRROR_CLIENTS = 100;
// A mirror message carries a capture record with its data behind it.
constexpr std::size_t MAXIMUM_MIRROR_MESSAGE = 4 * 1024 * 1024;

} // namespace

QfStatus QfCreateMirrorPort()
{
    QfPortCallbacks callbacks;
    callbacks.moConnect = [](QfClientPort* client, void** cookie) { return QfMirrorPortConnect(client, cookie); };
    callbacks.moDisconnect = [](void* cookie) { QfMirrorPortDisconnect(cookie); };
    callbacks.moMessage = [](void* cookie, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output) {
        return QfMirrorMessage(cookie, input, output);
    };
    callbacks.mszCopyFailure = "Mirror: Failed to copy response";
    callbacks.muiMaximumMessage = MAXIMUM_MIRROR_MESSAGE;
    QfStatus const status = QfCreateUserCommsPort("\\QFilterMirror", MAXIMUM_MIRROR_CLIENTS, callbacks,
                                                  gQfDriverGlobals.mpoMirrorPort);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Failed to create mirror comms port");
    return status;
}

QfStatus QfMirrorPortConnect(QfClientPort* client, void** connectionCookie)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moMirrorConnectionsLock);
    auto& connections = gQfDriverGlobals.mpoMirrorConnections;
    if (connections == nullptr)
        return STATUS_DEVICE_BUSY;
    *connectionCookie = connections->append(client);
    return *connectionCookie != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void QfMirrorPortDisconnect(void* connectionCookie)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moMirrorConnectionsLock);
    auto& connections = gQfDriverGlobals.mpoMirrorConnections;
    if (connections == nullptr)
        return;
    for (auto* node = connections->first(); node != nullptr; node = node->mpoNext) {
        if (node == connectionCookie) {
            connections->remove(node);
            return;
        }
    }
}

QfStatus QfMirrorMessage(void* connectionCookie, std::vector<std::uint8_t> const& input,
                         std::vector<std::uint8_t>& output)
{
    (void)connectionCookie;
    std::uint64_t handle = 0;
    if (input.size() >= 8) {
        for (int i = 0; i < 8; ++i)
            handle |= std::uint64_t(input[input.size() - 8 + static_cast<std::size_t>(i)]) << (8 * i);
    }
    QF_TRACE(QF_INFORM, "Mirror operation of %zu bytes refused: not served", input.size());
    output.assign(QF_MIRROR_REPLY_SIZE, 0);
    std::uint32_t const status = STATUS_NOT_IMPLEMENTED;
    for (int i = 0; i < 4; ++i)
        output[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(status >> (8 * i));
    for (int i = 0; i < 8; ++i)
        output[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(handle >> (8 * i));
    return STATUS_SUCCESS;
}
