#ifndef RESTORECLIENT_RESTOREACCEPTOR_RESTOREACCEPTOR_H
#define RESTORECLIENT_RESTOREACCEPTOR_RESTOREACCEPTOR_H

#include "restoreclient/restoreacceptor/receiver.h"

#include "baselibrary/log.h"

#include <cstdint>

// The restore acceptor process around the Receiver engine: the job's
// system-log entries (start, refusals, per-store and closing summaries with
// the issue report), the progress sent every 900 ms, the node statistics'
// restore-in-progress notice, and the disaster-recovery front end as an
// optional peer (never present on this system: its messages reach nobody).
// Runs on the process's main thread.
class RestoreAcceptor : public Receiver {
public:
    static QString const TITLE;
    static QString const CATEGORY;

    // The peer "disasterrecovery"; told of progress while it runs.
    class Disaster : public Child {
    public:
        explicit Disaster(RestoreAcceptor& acceptor);
        void state(State state) override;
        bool running() const { return mbRunning; }

    private:
        RestoreAcceptor& moAcceptor;
        bool mbRunning = false;
    };

    RestoreAcceptor(Quarn::MsgAddress const& director, boost::shared_ptr<FileIO> const& fileIO);
    ~RestoreAcceptor() override;

    void operator()();

protected:
    bool commitAll() override { return true; }
    Quarn::MsgResult processSettings(Quarn::Msg const& msg) override;
    Quarn::MsgResult processRestoreReply(Quarn::Msg const& msg) override;
    bool extractSettings(Quarn::XmlList const& settings) override;
    void logCompletedMessage(std::uint64_t bytes, bool success, int errors, int warnings,
                             QString const& store) override;
    void logError(QString const& text, Quarn::MachineName const& machine) override;
    void sendProgressUpdate() override;
    void nextBatch() override;
    void sendNodeStatus(QString const& name, QString const& item, bool value);
    void reportFailedAgent();

private:
    Quarn::MsgResult handleTimer(Quarn::Msg const& msg);
    Quarn::Log* beginLog(LogLevelE level);

    Quarn::MsgHandlerPointer mpoTimerHandler;
    bool mbSnapMode = true;
    std::uint64_t mulTotalSize = 0;
    Quarn::Log::Attributes mtLogProperties;
    Quarn::MsgAddress moStatisticsAddress;
    boost::shared_ptr<Disaster> mpoDisaster;
};

#endif
