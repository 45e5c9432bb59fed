#ifndef QUARN_DATACHANNELFILE_H
#define QUARN_DATACHANNELFILE_H

#include "baselibrary/datachannel.h"
#include "baselibrary/datachanneldetails.h"
#include "baselibrary/rawfile.h"

#include <QByteArray>

#include <boost/shared_ptr.hpp>
#include <memory>

namespace Quarn {

class DatachannelCondition;
class Messaging;

// How far one side of a file channel has come: 24 bytes in the state file
// (the write state at 0, the read state at 24) and in the shared block.
struct FileChannelState {
    quint64 muiFile;
    quint64 muiPosition;
    quint64 muiCount;
};
static_assert(sizeof(FileChannelState) == 24, "the state layout has 24 bytes");

// The 64-byte block the receiver shares while both sides run.
struct FileChannelShared {
    quint32 muiGone;
    quint32 muiBlocked;
    quint32 muiWaiting;
    quint8 mucConnected;
    quint8 mauiReserved[3];
    FileChannelState moWrite;
    FileChannelState moRead;
};
static_assert(sizeof(FileChannelShared) == 64, "the shared block has 64 bytes");

// The file transport: the sender appends records to numbered data files and
// the receiver reads them in order; the state file keeps how far each side
// has come, so either side may end and start again and a sender may write
// before any receiver runs. While both run, the shared block holds the live
// states and the condition through which the writer wakes the reader; the
// live states and the connected byte are touched only with the condition
// locked. The writer alone writes the first half of the state file and the
// reader alone the second half. A receiver killed while it held the lock
// leaves the writer writing on unconnected, as before any receiver ran, so
// that the receiver's next start reads what came meanwhile.
class DatachannelImplFile : public DatachannelImpl {
public:
    static bool fileSetupReceive(XmlList const& sendDetails, DatachannelSetup& setup);
    static bool fileSetupSend(XmlList const& receiveDetails, DatachannelSetup& setup);
    static QString fileName(QString const& basePath, quint64 number);

    DatachannelImplFile(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup& setup,
                        Authorization const& authorization);
    ~DatachannelImplFile() override;

    Datachannel::Result send(Extent const& extent, bool flush) override;
    using DatachannelImpl::send;
    Datachannel::Result receive(Extent& extent) override;
    using DatachannelImpl::receive;
    Datachannel::Result available(Extent& extent) override;
    unsigned availableSize() override;
    void waitPeriod(unsigned milliseconds) override;
    Datachannel::Result flush() override;
    Datachannel::Result getReceiveBuffer(Extent& extent) override;
    Datachannel::Result releaseBuffer() override;
    Datachannel::Result getSendBuffer(Extent& extent) override;
    Datachannel::Result sendBuffer(unsigned length) override;
    Datachannel::Result used(unsigned count) override;
    XmlList receiveDetails() override;
    Datachannel::Result connect(XmlList const& receiveDetails) override;
    Datachannel::Result availableBufferCount(quint64& count) override;

private:
    bool openSender();
    bool openReceiver();
    void prepareBuffer();
    void sealBuffer();
    Datachannel::Result putData();
    bool updateWriteState();
    Datachannel::Result getData();
    // A read that could not go on under the lock: the channel is of no
    // further use; a sender that ended holding the lock is said so.
    Datachannel::Result lockLost();
    bool updateReadState();
    bool writeState(FileChannelState const& state, quint64 offset);
    bool readState(FileChannelState& state, quint64 offset);
    void publishConnected();
    FileChannelShared* shared() const;

    SharedMemoryProvider moProvider;
    std::shared_ptr<SharedMemory> mpoMemory;
    QByteArray mqBuffer;
    Extent moCurrent;
    bool mbHeld;
    boost::shared_ptr<Messaging> mpoMessaging;
    unsigned muiWaitPeriod;
    boost::shared_ptr<DatachannelCondition> mpoFileCondition;
    QString msBasePath;
    quint64 muiPageSize;
    FileChannelState moState;
    RawFile moStateFile;
    RawFile moWriteFile;
    RawFile moReadFile;
    FileChannelState moLocalWrite;
    FileChannelState moLocalRead;
};

} // namespace Quarn

#endif
