#ifndef REPLICATION_DISTRIBUTOR_CHANNELREADER_H
#define REPLICATION_DISTRIBUTOR_CHANNELREADER_H

#include "replication/common/filterport.h"
#include "replication/distributor/sharedlist.h"

#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

// One buffer of capture-record bytes taken from a logging port.
struct FilterData {
    std::uint32_t muiLength = 0;
    QByteArray mqData;
    std::uint32_t muiPosition = 0;  // bytes the collector has consumed
};

using FilterDataQueue = Quarn::SharedList<std::shared_ptr<FilterData>>;

// The thread that drains one of the capture daemon's logging ports (sync or
// async) into the queue it shares with its collector, one record per
// buffer, and wakes the collector ("ReaderGotData") whenever the queue goes
// from empty to not empty. It also acknowledges sync records for the
// controller, from another thread, on the same port.
//
// The reader thread alone reads the port and owns mqBuffer; sendAck only
// sends a header on the port, which FilterPort lets go beside a read that
// waits for its reply. The queue is the only data shared with the
// collector.
class ChannelReader {
public:
    static constexpr std::uint32_t INITIAL_BUFFER_SIZE = 10240;
    // How long a read may wait in the daemon, so that a stop is seen soon.
    static constexpr std::uint32_t READ_WAIT_MILLISECONDS = 1000;

    ChannelReader(bool async, std::shared_ptr<FilterDataQueue> queue);
    virtual ~ChannelReader() = default;
    ChannelReader(ChannelReader const&) = delete;
    ChannelReader& operator=(ChannelReader const&) = delete;

    // The ports' directory (the daemon's by default).
    void setPortDirectory(QString const& directory) { msPortDirectory = directory; }

    bool openPort();
    bool startNotifications();
    bool stopNotifications();
    bool readNextBuffer();
    bool sendAck(std::uint64_t sequence);
    void readLoop();
    // The body of the reader's thread, with its own context.
    void threadMain();

    std::uint32_t bufferSize() const { return muiBufferSize; }
    Quarn::ThreadComms const& comms() const { return moComms; }

protected:
    // A message for the system log (and the trace).
    virtual void report(QString const& text);

private:
    bool sendHeaderOnly(std::uint32_t command, std::uint64_t sequence, std::uint32_t& result);

    Quarn::ThreadComms moComms;
    bool mbAsync;
    std::shared_ptr<FilterDataQueue> mpoQueue;
    Quarn::Msg moNotify;
    FilterPort moPort;
    std::uint32_t muiBufferSize;
    QByteArray mqBuffer;
    QString msPortDirectory;
};

#endif
