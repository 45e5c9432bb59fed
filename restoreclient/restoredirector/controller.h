#ifndef RESTORECLIENT_RESTOREDIRECTOR_CONTROLLER_H
#define RESTORECLIENT_RESTOREDIRECTOR_CONTROLLER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QString>

// The job logic of one restore: it finds the master, has the receiver
// started and hands it the settings, then turns each of the receiver's
// rrReady into a catalogue request to the master's catalogue proxy (closing
// the previous one first), watches the receiver's progress with a time-out
// and keeps the job status (1 running; 2, 12, 20, 68, 128 or 256 at the end,
// set once). Settings and cancel are taken only from the parent context,
// rrReady, rrProgress and rrStopped only from the receiver it started, an
// undeliverable notice only from the hub's router.
// Single-threaded: the job runs inside the rrSettings handler, every other
// handler inside that handler's waits.
class Controller : public Quarn::ChildManager {
public:
    static constexpr int STATUS_RUNNING = 1;
    static constexpr int STATUS_CANCELLED = 2;
    static constexpr int STATUS_RECEIVER_FAILED = 12;
    static constexpr int STATUS_NO_RECEIVER = 20;
    static constexpr int STATUS_NO_STORE = 68;
    static constexpr int STATUS_FINISHED = 128;
    static constexpr int STATUS_FINISHED_ERRORS = 256;

    // Keeps the next rrReady, rrStopped or rrProgress of the receiver; done
    // then, or once the controller is stopping.
    class ConditionReceive : public Quarn::MsgCondition {
    public:
        explicit ConditionReceive(Controller& controller);
        ~ConditionReceive() override;
        bool done() override;
        Quarn::Msg const& message() const { return moMessage; }

    private:
        Controller& moController;
        Quarn::Msg moMessage;
        Quarn::MsgHandlerPointer mpoHandler;
    };

    Controller();
    ~Controller() override;

    virtual void operator()();

    int status() const { return miStatus; }

protected:
    virtual Quarn::MsgResult processSettings(Quarn::Msg const& msg) = 0;
    virtual Quarn::MsgResult processCancel(Quarn::Msg const& msg);
    virtual void processReceiverExit();
    virtual Quarn::MsgResult processUndeliverable(Quarn::Msg const& msg);
    virtual void addHandlers();
    virtual void removeHandlers();
    virtual bool createReceiver() = 0;
    virtual void doRestore();
    virtual void restoreProgress(Quarn::Msg const& msg);
    virtual void restoreStopped(Quarn::Msg const& msg);
    virtual bool obtainProxyAddress();
    virtual void stopProxyRestore();
    virtual int restoreTimeout();
    virtual bool requestNewAgent(Quarn::XmlList const& body);
    virtual bool checkMessage(Quarn::Msg const& msg);

    bool sendReceiverSettings();
    void feedReceiver();
    // The settings' handler for subclasses: keeps the settings and cookie.
    void takeSettings(Quarn::Msg const& msg);
    // The context allowed to send settings and cancel.
    virtual Quarn::MsgAddress requestor() const;

    int miStatus = STATUS_RUNNING;
    int miTimeout = -1;
    Quarn::XmlList moSettings;
    QString msJobCookie;
    Quarn::MsgAddress moRestoreRequestAddress;
    Quarn::MsgAddress moReceiverAddress;
    bool mbErrorsSeen = false;
    QString msStoreName;
    QString msStoreCookie;
    bool mbSettingsTaken = false;

private:
    Quarn::MsgResult handleSettings(Quarn::Msg const& msg);
    Quarn::MsgResult handleCancel(Quarn::Msg const& msg);

    Quarn::MsgHandlerPointer mpoCancelHandler;
    Quarn::MsgHandlerPointer mpoUndeliverableHandler;
    Quarn::MsgHandlerPointer mpoSettingsHandler;
};

#endif
