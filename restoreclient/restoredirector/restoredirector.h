#ifndef RESTORECLIENT_RESTOREDIRECTOR_RESTOREDIRECTOR_H
#define RESTORECLIENT_RESTOREDIRECTOR_RESTOREDIRECTOR_H

#include "restoreclient/restoredirector/controller.h"

#include "baselibrary/log.h"

// The console-facing restore director: it starts the restore acceptor on
// the target machine, forwards progress to the console (its parent) with the
// job cookie, writes the job's system-log entries and sends the console one
// final rrStatusUpdate once settings have come, whatever ended the job.
// The acceptor is told whom the restore runs for ("rrUserId"): the identity
// the console's hub stamped on the settings, or the one an administrator
// names; settings of any other user that name another are refused.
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
