#ifndef QUARN_CLI_SERVICEREQUEST_H
#define QUARN_CLI_SERVICEREQUEST_H

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QString>
#include <QStringList>

namespace Quarn::Cli {

// One tool's exchange with one named service of the local machine. Every
// request carries the exchange's cookie, and the hub router is asked to say
// when the service ends, so that a wait ends, as a failure, when:
//  - the answer comes (from the service, with the cookie where asked);
//  - the time limit passes (-1: none);
//  - the router reports a request of this exchange undeliverable;
//  - the service is not attached, or ends;
//  - the hub goes.
// Messages of the awaited names from anyone else are traced and left alone.
//
// Used on the tool's main thread, inside its context; the handlers it
// registers live only for one wait.
class ServiceRequest : public MsgCondition {
public:
    enum FailureE {
        eFailureNone = 0,
        eFailureTimeout = 1,
        eFailureUndeliverable = 2,
        eFailureEnded = 3,
        eFailureHubGone = 4,
        eFailureSend = 5
    };

    ServiceRequest(QString const& name, QString const& group);
    // The service of that name on another machine, reached through the hubs.
    ServiceRequest(MachineName const& machine, QString const& name, QString const& group);
    ~ServiceRequest() override;
    ServiceRequest(ServiceRequest const&) = delete;
    ServiceRequest& operator=(ServiceRequest const&) = delete;

    MsgAddress const& address() const { return moService; }
    QString const& cookie() const { return msCookie; }
    // Replaces the exchange's own cookie, for a service that knows its
    // callers by a fixed one.
    void setCookie(QString const& cookie) { msCookie = cookie; }

    // Hands a request to the hub; false (eFailureSend) when it could not.
    bool send(QString const& name, XmlList const& body, bool flush = false);

    // Whether the service is attached and running now: asks the router and
    // waits for its answer (at most `seconds`).
    bool reachable(int seconds = 30);

    // The first message of one of `names` from the service (with this
    // exchange's cookie unless `anyCookie`); an invalid message when the
    // wait ended otherwise, failure() then says how.
    Msg wait(QStringList const& names, int seconds, bool anyCookie = false);
    Msg wait(QString const& name, int seconds, bool anyCookie = false)
    {
        return wait(QStringList{name}, seconds, anyCookie);
    }

    FailureE failure() const { return meFailure; }

    bool done() override;

    // Whether `source` is the context `service` names (by name and group
    // for a named service, else by address).
    static bool sameContext(MsgAddress const& service, MsgAddress const& source);

private:
    MsgResult handleAnswer(Msg const& msg);
    MsgResult handleUndeliverable(Msg const& msg);
    MsgResult handleExited(Msg const& msg);
    MsgResult handleReady(Msg const& msg);
    void watchExit();

    MsgAddress moService;
    QString msCookie;
    QStringList mtNames;
    bool mbAnyCookie = false;
    bool mbWatching = false;
    bool mbReadyAsked = false;
    int miReady = -1;
    Msg moAnswer;
    FailureE meFailure = eFailureNone;
};

} // namespace Quarn::Cli

#endif
