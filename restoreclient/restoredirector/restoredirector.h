#ifndef RESTORECLIENT_RESTOREDIRECTOR_RESTOREDIRECTOR_H
#define RESTORECLIENT_RESTOREDIRECTOR_RESTOREDIRECTOR_H

#include "restoreclient/restoredirector/controller.h"

#include "baselibrary/log.h"

// The console-facing restore director: it starts the restore acceptor on
// the target machine, forwards progress to the console (its parent) with the
// job cookie, writes the job's system-log entries and sends the console one
// final rrStatusUpdate once settings have come, whatever ended the job.
class RestoreDirector : public Controller {
public:
    static QString const TITLE;

    RestoreDirector();
    ~RestoreDirector() override;

    void operator()() override;

protected:
    Quarn::MsgResult processSettings(Quarn::Msg const& msg) override;
    Quarn::MsgResult processUndeliverable(Quarn::Msg const& msg) override;
    bool createReceiver() override;
    void doRestore() override;
    void restoreProgress(Quarn::Msg const& msg) override;
    bool checkMessage(Quarn::Msg const& msg) override;
    void sendStatusUpdate();

private:
    void log(LogLevelE level, char const* text);

    Quarn::Log::Attributes mtLogProperties;
    Quarn::MsgAddress moListenerAddress;
    bool mbStatusSent = false;
};

#endif
