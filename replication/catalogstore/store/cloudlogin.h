#ifndef REPLICATION_CATALOGSTORE_STORE_CLOUDLOGIN_H
#define REPLICATION_CATALOGSTORE_STORE_CLOUDLOGIN_H

#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <memory>

// The store's cloud log-in for the node manager: on "MdsCloudAuthMsg" it
// builds the cloud from the configuration the message carries, logs in to
// the application once, and on success records the cloud and application
// in the cloud location map, which gives the location its index. Only this
// machine's node manager may ask: the message makes the store connect to an
// address of the sender's choosing with credentials of its choosing. The
// reply carries the node's details without the account; no value of the
// account is traced. Runs on the store's main thread, which the log-in
// blocks for its time.
class CloudLogin {
public:
    explicit CloudLogin(std::shared_ptr<Quarn::MsgCondition> done);

    Quarn::MsgResult handleCloudAuth(Quarn::Msg const& msg);

    // Whether the message comes from this machine's node manager.
    static bool fromNodeWarden(Quarn::Msg const& msg);

private:
    std::shared_ptr<Quarn::MsgCondition> mpoDone;
};

#endif
