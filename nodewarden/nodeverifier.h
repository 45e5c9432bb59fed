#ifndef NODEWARDEN_NODEVERIFIER_H
#define NODEWARDEN_NODEVERIFIER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

// A short-lived worker of a proxy node's node manager that checks the details
// of an agentless node (a file server reached through file sharing) for the
// master: that the server name is valid, that the account logs on, and that
// every share named in the node's path list exists. It answers the requester
// with one "NodeMgrVerifyNodeReply" and ends.
//
// The answer echoes the details without their "Authorization" list, so the
// account's password never travels back. The password is never traced.
// Only a worker that cannot link to its creator leaves the requester without
// an answer.
//
// The object owns copies of everything it works on; after start it belongs
// to its thread.
class NodeVerifier : public Quarn::ChildManager {
public:
    static QString const THREAD_PREFIX;

    NodeVerifier(QString const& threadName, Quarn::MsgAddress const& requester, Quarn::XmlList const& details);

    // Runs the worker on a new thread; null when no thread could be made.
    static boost::shared_ptr<boost::thread> start(boost::shared_ptr<NodeVerifier> const& worker);

    // The checks of the details (everything but the link and the answer);
    // the reason of a failure is in result().
    bool verify();
    // The network checks: server name, logon, shares.
    bool authenticate();
    QString const& result() const { return msResult; }

    // The answer's body for that outcome.
    Quarn::XmlList answer(bool verified) const;

    // Checks the path list's items against the server's shares: an item
    // "//server/share[/...]" must name a listed share (compared without
    // regard to case); other items pass. False, with the reason in result,
    // at the first unknown share.
    static bool checkPaths(QStringList const& paths, QStringList const& shares, QString& result);

    QString const& threadName() const { return msThreadName; }

private:
    void body();

    QString const msThreadName;
    Quarn::ThreadComms moComms;
    Quarn::MsgAddress const moRequester;
    Quarn::XmlList const moDetails;
    Quarn::XmlList moConfiguration;
    QString msName;
    Quarn::XmlList moAddress;
    Quarn::XmlList moAuthorization;
    QString msResult;
    Quarn::Context::Type const meType;
};

#endif
