#ifndef QUARN_DATACHANNELDETAILS_H
#define QUARN_DATACHANNELDETAILS_H

#include "baselibrary/datachannel.h"
#include "baselibrary/sharedmemory.h"

#include <boost/shared_ptr.hpp>
#include <memory>

namespace Quarn {

class DatachannelCondition;
class DatachannelSemaphore;

// What the parsing of details and a transport's set-up learn, carried into
// the transport's constructor. The transport takes over the shared memory,
// semaphores and condition; a record that is dropped releases them.
struct DatachannelSetup {
    bool mbIsSend = false;
    MsgAddress moPeer;
    Datachannel::Transport meTransport = Datachannel::eTransportNone;
    unsigned muiReceiveId = 0;
    bool mbConnected = false;

    // Packets.
    unsigned muiIpcBufferSize = 0;
    unsigned muiIpcBufferCount = 0;
    unsigned muiAckId = 0;
    Datachannel::Synchronization meSynchronization = Datachannel::eSynchronizationWindowed;
    Datachannel::Compression meCompression = Datachannel::eCompressionNone;

    // Memory and files: the segment this side created (receiver) and its view.
    SharedMemoryProvider moProvider;
    std::shared_ptr<SharedMemory> mpoMemory;

    // Memory.
    unsigned muiShmBufferSize = 0;
    unsigned muiShmBufferCount = 0;
    boost::shared_ptr<DatachannelSemaphore> mpoSendSemaphore;
    boost::shared_ptr<DatachannelSemaphore> mpoReceiveSemaphore;

    // Files.
    boost::shared_ptr<DatachannelCondition> mpoCondition;
    QString msBasePath;
    unsigned muiFileBufferSize = 0;
    quint64 muiPageSize = 0;
};

// The common parsing of send and receive details: type, transport, peer
// address and, for receive details of Memory and IPC, the receive id.
bool DatachannelGetStandardData(XmlList const& details, DatachannelSetup& setup);

// Details texts of the transports, synchronizations and compressions.
QString datachannelTransportText(Datachannel::Transport transport);
Datachannel::Transport datachannelTransport(QString const& text);

// Maps a shared segment of this process or another one, locked into memory;
// null when it cannot be mapped.
std::shared_ptr<SharedMemory> datachannelAttach(SharedMemoryId const& id);

// Once per process before the first memory or file receive set-up: removes
// what processes that died left behind.
void datachannelPrepareReceive();

} // namespace Quarn

#endif
