#ifndef HUB_HUBLOGGER_H
#define HUB_HUBLOGGER_H

#include "hub/hubthread.h"

#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <chrono>
#include <cstdint>

// The logger thread (slot 8). Every context writes its log records to its own
// hub; the logger forwards each one to the log keeper of the master node while
// that log keeper is known to be ready, and otherwise keeps it in a
// file-backed queue under the run-time directory, which is replayed to the
// log keeper in one message, framed by two marker records, once it reports
// ready. It follows the local node manager's view of the master and the
// router's ready and exit notices for the log keeper. Each message counts
// only from its owner: records from this machine, notices from this hub's
// router, master states from the local node manager, the exit from the
// manager.
//
// Records to buffer are gathered for a moment (or up to a number) and
// written as one batch record with one sync, so the logger keeps up with a
// flood and reaches the manager's exit request soon. The Logger queue holds
// a bounded backlog (hubmain.cpp), and the buffer on disk a bounded number
// of bytes: records either drops are counted in a record of their own.
//
// Buffered records are never thrown away: a queue that fails is reopened over
// its own files, and one that cannot be reopened, or that fails while it is
// read, is renamed aside in the same directory and a new one started. Queues
// set aside are replayed, oldest first, ahead of the current one, and removed
// only once every record in them has been read.
//
// All fields belong to the logger thread; other threads reach it only through
// the Logger queue.
class HubLogger : public HubThread {
public:
    HubLogger(boost::shared_ptr<HubManagerProcess> const& process, QString const& name);
    ~HubLogger() override;

    // The base path of the record queue: the run-time directory +
    // "/hublogger/logbuffer".
    static QString bufferPath();

    // How long the logger waits before it asks again to be told when the log
    // keeper is ready, after the router answered that it will not be.
    void setReadyRetryDelay(std::chrono::milliseconds delay) { mtReadyRetryDelay = delay; }
    // How many bytes the buffer on disk may hold before records are dropped.
    void setBufferLimit(std::uint64_t bytes) { muiBufferLimit = bytes; }

protected:
    void loop() override;

private:
    void registerHandlers();

    HubResultE exitPost(Quarn::Msg const& message, unsigned connectionId);
    HubResultE localWriteLog(Quarn::Msg const& message, unsigned connectionId);
    HubResultE handleProcessReady(Quarn::Msg const& message, unsigned connectionId);
    HubResultE handleProcessExited(Quarn::Msg const& message, unsigned connectionId);
    HubResultE masterState(Quarn::Msg const& message, unsigned connectionId);

    // Opens the queue over bufferPath; when its files cannot be opened they
    // are set aside and a new queue is started. False when even that failed.
    bool openBuffer();
    // Closes the queue, sets its files aside and starts a new one.
    bool replaceBuffer();
    // Sends a record to the log keeper when it is ready, else adds it to the
    // batch to buffer.
    void keepRecord(Quarn::XmlList& body);
    // Writes the gathered batch to the queue.
    void flushBatch();
    // At exit: keeps the records still waiting in the Logger queue as far as
    // a time limit allows, and counts the rest.
    void drainAtExit();
    // Writes a record saying how many records the Logger queue dropped, and
    // once the buffer has room again, how many it dropped.
    void reportDropped();
    // The bytes of the buffer's files and of those set aside.
    std::uint64_t bufferedBytes() const;
    // Stores one record; a failure reopens (or replaces) the queue and tries
    // once more.
    bool appendRecord(QByteArray const& record);
    // Sends the whole backlog, queues set aside first, to the log keeper.
    void replay();
    // Reads every record of one queue into items "buffer" of `items`;
    // the count of records taken and the last receive result are returned.
    static Quarn::PagedQueue::Result drain(Quarn::PagedQueue& queue, Quarn::XmlList& items, unsigned& taken);

    void sendToLogKeeper(QString const& name, Quarn::XmlList const& body) const;
    void sendMarker(QString const& text) const;
    void registerWithRouter(QString const& name, Quarn::MsgAddress const& watched) const;

    HubHandlerTable mtHandlers;
    QString const msBufferPath;
    Quarn::PagedQueue moBuffer;
    Quarn::XmlList moBatch;  // records gathered to buffer, as "buffer" items
    unsigned muiBatched;
    std::chrono::steady_clock::time_point mtFlushAt;  // when a batch begun is written
    std::uint64_t muiBufferLimit;
    std::uint64_t muiBuffered;       // bytes on disk, as far as the logger knows
    std::uint64_t muiBufferDropped;  // records dropped while the buffer was full
    bool mbMasterReachable;
    Quarn::MachineName moMasterName;
    QString msMasterState;
    Quarn::MsgAddress moLogKeeper;
    bool mbLogKeeperReady;
    // Set while a new ready registration for the log keeper is due.
    bool mbReadyRetryDue;
    std::chrono::steady_clock::time_point mtReadyRetryAt;
    std::chrono::milliseconds mtReadyRetryDelay;
};

#endif
