#ifndef REPLICATION_CATALOGSTORE_RESTORE_RESTOREMANAGER_H
#define REPLICATION_CATALOGSTORE_RESTORE_RESTOREMANAGER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/msg.h"
#include "baselibrary/returningpeer.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

// The catalogue restore program's one component: it takes the restore
// requests of one node's stores (from the master's catalogue proxy, or from
// a context of this machine), pins the request's items against retirement,
// and routes the request by location type: a repository store (type 0) to
// the local repository, whose restore agent then serves the receiver; a
// cloud location (type 1) to a cloud restore agent thread of its own. A
// request it cannot start (no requester, items not pinned, a type it does
// not serve, a sender it does not take) is answered to the receiver as a
// MetaDataRestoreReply that drops the store.
//
// "Master" tells the repository that the request comes through the master;
// it rests on the requester's machine, which for a request not relayed by
// the proxy is the request's true sender. Runs on the main thread alone.
class RestoreManager : public Quarn::ChildManager {
public:
    static QString const CONTEXT_NAME;
    static QString const GROUP;
    static QString const TITLE;

    // The local repository's reader as a peer: the manager serves nothing
    // while it is not ready. When it ends (the repository stopped, was killed
    // or is starting again) the requests wait until it is back; the manager
    // goes on.
    class Reader : public Quarn::ReturningPeer {
    public:
        explicit Reader(RestoreManager& manager);
        void state(Quarn::ChildManager::State state) override;

    private:
        RestoreManager& moManager;
    };

    RestoreManager();
    ~RestoreManager() override;

    void run();

private:
    Quarn::MsgResult handleRestoreRequest(Quarn::Msg const& msg);
    bool retainRestoreFiles(Quarn::XmlList const& body);
    // A cloud location's restore: an agent thread of its own serves it.
    void startCloudAgent(Quarn::Msg const& msg, Quarn::XmlList const& body, bool master);
    void masterState();
    void refuse(Quarn::Msg const& msg, QString const& text);
    // The reader is back: the requests that came while it was away are
    // handled in their order.
    void readerBack();

    Quarn::MasterReachable moMasterReachable;
    boost::shared_ptr<Reader> mpoReader;
    // The requests taken while the reader was away, oldest first.
    QList<Quarn::Msg> mtWaiting;
};

#endif
