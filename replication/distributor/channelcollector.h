#ifndef REPLICATION_DISTRIBUTOR_CHANNELCOLLECTOR_H
#define REPLICATION_DISTRIBUTOR_CHANNELCOLLECTOR_H

#include "replication/distributor/channelreader.h"
#include "replication/common/filterport.h"
#include "replication/distributor/memoryloglist.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/threadcomms.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// One of the distributor's two port collectors ("Distributor Collector
// Sync", "Distributor Collector Async"): its thread starts a ChannelReader on
// the matching logging port, turns the record bytes the reader queues into
// log entries, appends them to its MemoryLogList and wakes the controller
// ("CollectorGotLogs") whenever that list turns from no unread entry to one.
// The synchronous collector also owns the capture daemon's command port and
// offers the controller the driver commands and the acknowledgement of
// synchronous records; a command that finds the daemon gone connects the port
// again, once, and is sent to the daemon started in its place.
//
// moCurrent, the queue's consumer side and the log-entry reading belong to
// the collector's thread. The reader object is made on that thread before
// the collector links to the controller, and read-only afterwards. Commands
// run under moCommandLock, so that the one reply buffer is never shared; a
// request never holds more than MAXIMUM_COMMAND_DATA data bytes. The thread's
// first connect of the command port takes that lock too: the controller may
// send its first command as soon as the thread is linked, and the daemon
// serves its command port to one client only.
class ChannelCollector {
public:
    static constexpr unsigned REQUEST_SIZE = 256;
    static constexpr unsigned MAXIMUM_COMMAND_DATA = REQUEST_SIZE - 24;
    // The longest a command waits for its reply (a new journal file waits
    // until the daemon has switched).
    static constexpr long long COMMAND_REPLY_MILLISECONDS = 60000;

    ChannelCollector(QString const& threadName, bool async, std::shared_ptr<MemoryLogList> list);
    virtual ~ChannelCollector();
    ChannelCollector(ChannelCollector const&) = delete;
    ChannelCollector& operator=(ChannelCollector const&) = delete;

    // The ports' directory (the daemon's by default), for the command port
    // and the reader.
    void setPortDirectory(QString const& directory) { msPortDirectory = directory; }

    // The body of the collector's thread, with its own context.
    void threadMain();
    bool connectCommandPort();

    bool sendReloadRules();
    // What the capture daemon holds: whether a rule set is installed and its
    // version; false when the daemon did not answer.
    bool rulesInForce(bool& loaded, std::uint32_t& version);
    QString currentLogPath();
    QString rulesPath();
    bool sendStartNewLogFile();
    bool sendRelogOpenFiles();
    bool sendStartSnapshot(std::uint32_t policyId, QString const& cookie);
    bool sendEndSnapshot(std::uint32_t policyId, QString const& cookie);
    bool logShipEntry(QString const& text);
    bool sendReloadConfig();
    bool sendInjectPolicyEvent(QString const& policy, QString const& operation, std::uint32_t ruleId,
                               std::uint32_t operationId, QString const& captureMode, QString const& manualTrigger,
                               QString const& userTag);
    // Acknowledges a synchronous record on the reader's port.
    bool sendAck(std::uint64_t sequence);

    // One command and its reply. With replyData and replyLength given, a
    // successful reply's data: valid until the next command.
    bool sendCommand(int command, char const* data, int length, char const** replyData = nullptr,
                     int* replyLength = nullptr);

    // The read function of the log-entry reader over the reader's queue.
    static int LogIoReadCharDev(void* collector, void* destination, unsigned int count);

    // Data of the snapshot markers: u32 policy id, u32 cookie length, the
    // cookie (UTF-8), four zero bytes.
    static QByteArray snapshotEvent(std::uint32_t policyId, QString const& cookie);
    // Data of a policy event: a 40-byte head of ids, mode, lengths and
    // offsets, then the four texts back to back.
    static QByteArray policyEvent(QString const& policy, QString const& operation, std::uint32_t ruleId,
                                  std::uint32_t operationId, std::uint32_t captureMode, QString const& manualTrigger,
                                  QString const& userTag);
    // 0 journaled, 1 sync, 2 async; known false (and 0) for any other text.
    static std::uint32_t captureMode(QString const& text, bool& known);

    Quarn::ThreadComms const& comms() const { return moComms; }
    bool isAsync() const { return mbAsync; }
    bool commandPortOpen() const { return moCommandPort.isOpen(); }

protected:
    // A message for the system log (and the trace).
    virtual void report(QString const& text);

private:
    void run();
    void entryLoop();
    bool processEntry(DisLogEntryPtr const& entry);
    int readFromQueue(void* destination, unsigned int count);
    bool sendCommandLocked(int command, char const* data, int length, char const** replyData, int* replyLength);
    QString pathQuery(int command, char const* success, char const* failure);

    Quarn::ThreadComms moComms;
    std::shared_ptr<MemoryLogList> mpoList;
    Quarn::Msg moNotify;
    FilterPort moCommandPort;
    Quarn::MachineName moMachineName;
    bool mbAsync;
    QByteArray mqReply;
    std::thread moReaderThread;
    std::shared_ptr<FilterDataQueue> mpoQueue;
    Quarn::MsgAddress moReaderAddress;
    std::shared_ptr<FilterData> mpoCurrent;
    std::unique_ptr<ChannelReader> mpoReader;
    QString msPortDirectory;
    std::mutex moCommandLock;
};

#endif
