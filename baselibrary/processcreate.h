#ifndef QUARN_PROCESSCREATE_H
#define QUARN_PROCESSCREATE_H

#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msgroute.h"

#include <QString>

namespace Quarn {

// Asks the hub of a machine (named, or at the end of a route) to start a
// program as a new context, and waits, running the calling thread's message
// loop, until that hub answers, the request comes back undeliverable, the
// machine is lost or the time limit passes. The whole exchange runs in the
// constructor; afterwards the object tests true exactly when the new
// context's address is known, and error() is eResultSuccess only then.
//
// Used once, on the thread that built it (which must have messaging); the
// handlers it registers are bound to this object for the exchange only.
class ProcessCreate : public MsgCondition {
public:
    enum Result {
        eResultSuccess = 0,
        eResultInvalidArgs = 1,
        eResultSendFailed = 2,
        eResultUnreachable = 3,
        eResultInvalid = 4,
        eResultDoesNotExist = 5,
        eResultSpawnFailed = 6,
        eResultExecuteFailed = 7,
        eResultUnknownStatus = 8,
        eResultNameConflict = 9,
        eResultWaitFailed = 10,
        eResultTimeout = 11
    };

    // How long the exchange waits for the hub's answer unless told otherwise.
    static int const DEFAULT_WAIT_SECONDS = 120;

    ProcessCreate(MachineName const& machine, QString const& program, QString const& title = QString(),
                  QString const& name = QString(), QString const& group = QString(),
                  int seconds = DEFAULT_WAIT_SECONDS);
    ProcessCreate(MsgRoute const& route, QString const& program, QString const& title = QString(),
                  QString const& name = QString(), QString const& group = QString(),
                  int seconds = DEFAULT_WAIT_SECONDS);
    ProcessCreate(ProcessCreate const& other) = default;
    ProcessCreate& operator=(ProcessCreate const& other) = default;
    ~ProcessCreate() override;

    Result error() const { return meError; }
    MsgAddress const& address() const { return moAddress; }
    explicit operator bool() const { return moAddress.isValid(); }

private:
    void exchange(QString const& title, QString const& name, QString const& group, int seconds);
    MsgResult handlerProcessCreateReply(Msg const& msg);
    MsgResult handlerUndeliverable(Msg const& msg);
    MsgResult handlerProcessExited(Msg const& msg);

    QString msProgram;
    unsigned int muiInstance;
    MsgAddress moManager;
    MsgAddress moRouter;
    MsgAddress moAddress;
    Result meError;
};

} // namespace Quarn

#endif
