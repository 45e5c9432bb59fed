#ifndef QUARN_MSGHANDLER_H
#define QUARN_MSGHANDLER_H

#include "baselibrary/ipcresult.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/tcpsocketselect.h"

#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {

class IpcPacket;
class Msg;
class MsgQueue;

// The transport below a messaging endpoint. This base class is the null
// transport, which carries nothing: every operation fails, and status() is -1.
// Subclasses carry traffic over the hub link (attached) or only between the
// process's threads (standalone). A transport belongs to the thread of its
// context; only that context may release it.
class MsgHandler {
public:
    explicit MsgHandler(unsigned int contextId = 0);
    virtual ~MsgHandler();

    // Milliseconds: negative no limit, 0 poll, positive a limit.
    virtual bool wait(IpcResult& result, long long ms);
    virtual bool nap(IpcResult& result, unsigned int ms);
    virtual bool send(Msg const& msg);
    virtual bool enqueue(boost::shared_ptr<IpcPacket> const& packet);
    virtual bool flush(IpcResult& result);
    virtual bool flushData(IpcResult& result, QString const& machine, unsigned int channel);
    virtual boost::shared_ptr<MsgQueue> messageQueue();
    virtual bool setMaximumSize(unsigned int bytes);
    virtual unsigned int socket() const;
    virtual bool select(TCPSocketSelect& set);
    virtual bool pending(TCPSocketSelect const& ready);
    virtual bool enableStandaloneQueue();
    virtual void notifyIpcClosed();
    virtual void release();
    virtual MsgAddress const& address() const;
    virtual MsgAddress const& physicalAddress() const;
    virtual MsgAddress const& parentAddress() const;
    // 0 while the transport can carry traffic, -1 otherwise.
    virtual int status() const;

    unsigned int contextId() const { return muiContextId; }
    bool isReleased() const { return mbReleased; }

protected:
    unsigned int muiContextId;
    bool mbReleased;

private:
    MsgHandler(MsgHandler const&);
    MsgHandler& operator=(MsgHandler const&);

    MsgAddress moEmpty;
};

} // namespace Quarn

#endif
