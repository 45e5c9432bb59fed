#ifndef HUB_HUBMANAGERPROCESS_H
#define HUB_HUBMANAGERPROCESS_H

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/sharedmemory.h"

#include <QDateTime>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <mutex>

// One row of the hub's process table: a hub thread, or a context attached to
// (or monitored by) the hub. Rows are shared through reference-counted
// pointers and stay usable after they left the manager context's tables.
//
// The identity fields are written only by the constructor, before the row is
// shared, and are read without a lock. moLock guards state, title, monitor,
// the held create request and the flags; it is never held while another lock
// is taken, except the router queue's own lock in connectionEnabled.
class HubManagerProcess {
public:
    enum TypeE : unsigned { eTypeHubThread = 2, eTypeAttached = 3, eTypeMonitored = 4 };

    enum StateE : unsigned {
        eStateNew = 1,
        eStateConnecting = 2,
        eStateConnected = 3,
        eStateStarting = 4,
        eStateRunning = 5,
        eStateZombie = 6
    };

    enum FlagE : unsigned {
        eFlagDoNotWaitAtStartOfDay = 0x01,
        eFlagNotifyReady = 0x02,
        eFlagWaitForDisconnect = 0x04,
        eFlagWaitForEndOfDay = 0x20,
        eFlagPersistent = 0x40
    };

    // The text monitor posts give a state; empty for states without one.
    static QString stateText(unsigned state);
    static QString const START_TIME_FORMAT;

    HubManagerProcess(unsigned type, unsigned flags, Quarn::MsgAddress const& address, unsigned processId,
                      unsigned osPid, unsigned contextId, Quarn::SharedMemoryId const& traceId,
                      unsigned connectionId);

    unsigned type() const { return muiType; }
    unsigned processId() const { return muiProcessId; }
    unsigned osPid() const { return muiOsPid; }
    unsigned contextId() const { return muiContextId; }
    unsigned connectionId() const { return muiConnectionId; }
    Quarn::MsgAddress const& address() const { return moAddress; }
    Quarn::MsgAddress const& idAddress() const { return moIdAddress; }
    Quarn::SharedMemoryId const& traceId() const { return moTraceId; }
    QDateTime const& startTime() const { return moStartTime; }
    QString startTimeText() const { return moStartTime.toString(START_TIME_FORMAT); }

    unsigned state() const;
    void setState(unsigned state);
    QString title() const;
    void setTitle(QString const& title);
    void setMonitor(bool monitor);
    bool isMonitor() const;
    unsigned flags() const;
    // Clears the persistent bit (under the manager context's lock).
    void clearPersistent();

    void setCreateRequest(Quarn::Msg const& request);
    // The reply to the held create request, once; empty when none is held.
    boost::shared_ptr<Quarn::IpcPacket> takeCreateReply();

    // The router enabled the context's link: Starting for a context that will
    // notify ready itself, else Running with the ready post to the router.
    void connectionEnabled();

private:
    HubManagerProcess(HubManagerProcess const&) = delete;
    HubManagerProcess& operator=(HubManagerProcess const&) = delete;

    unsigned const muiType;
    unsigned const muiProcessId;
    unsigned const muiOsPid;
    unsigned const muiContextId;
    unsigned const muiConnectionId;
    Quarn::MsgAddress const moAddress;
    Quarn::MsgAddress const moIdAddress;
    Quarn::SharedMemoryId const moTraceId;
    QDateTime const moStartTime;

    mutable std::mutex moLock;
    unsigned muiState;
    QString msTitle;
    bool mbMonitor;
    Quarn::Msg moCreateRequest;
    unsigned muiFlags;
};

#endif
