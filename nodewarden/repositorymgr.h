#ifndef NODEWARDEN_REPOSITORYMGR_H
#define NODEWARDEN_REPOSITORYMGR_H

#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

// The node manager's part in freezing the repository and the catalogue
// store for backups taken outside the suite (the suite's writer, through the
// hub, and the replication control tool ask for it). It freezes the node
// manager's two freezable children, the processes "Repository" and
// "CatalogStore", through the child managers' freeze protocol, counts the
// requesters that hold the freeze and thaws when the last of them asks.
// While a freeze is granted the marker "restore" lies in the repository
// directory, so that a repository restored from such a copy is recognised at
// the next start: the stores' state files are then flagged as restored.
//
// Everything runs on the node manager's main thread: the two request
// handlers and checkState, which the node manager calls after every message
// its child manager handles. Invariants: holders counts the freezes granted
// and not yet matched by a thaw request, within one freeze; the requesters
// waiting are peers of the node manager until they are answered, so that
// one that ends is dropped unanswered. On a node without a repository every
// request is answered at once without "Success".
class RepositoryMgr {
public:
    // One request waiting for its answer, watched as a peer of the node
    // manager.
    class Requestor : public Quarn::ChildManager::Child {
    public:
        explicit Requestor(Quarn::Msg const& request);
        ~Requestor() override;
        // Answers the request, uncompressed.
        void reply(QString const& name, Quarn::XmlList const& body) const;

    private:
        Quarn::Msg moRequest;
    };
    using RequestorPointer = boost::shared_ptr<Requestor>;

    static QString const MARKER; // "restore"
    // The state files of the repository's stores in the run-time directory.
    static QString const STATE_FILES; // "repository-*"

    RepositoryMgr();

    bool hasRepository() const { return mbHasRepository; }
    unsigned holders() const { return muiHolders; }
    // The marker's path; empty without a repository.
    QString markerPath() const;

    void setup(Quarn::ChildManager& manager);
    void stop();
    // The node manager's state check, after every message its child manager
    // handled.
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& message);

    Quarn::MsgResult handleRepositoryFreezeRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleRepositoryThawRequest(Quarn::Msg const& message);

private:
    void replyFreezeRequestors(bool success);
    void replyThawRequestors(bool success);
    void sendToSelf(QString const& name) const;
    // Starts the thaw of a freeze nobody holds.
    void thawNow();
    // The freeze is over (the node manager runs again): answers whoever
    // still waits.
    void finishFreeze();
    void markRestoredStores() const;

    bool const mbHasRepository;
    Quarn::ChildManager* mpoManager;
    QList<RequestorPointer> mtFreezeRequestors;
    QList<RequestorPointer> mtThawRequestors;
    Quarn::MsgHandlerPointer mpoFreezeHandler;
    Quarn::MsgHandlerPointer mpoThawHandler;
    unsigned muiHolders;
    // A freeze was asked of the child manager and has not begun yet.
    bool mbFreezeAsked;
    // The node manager's state as the last check left it.
    Quarn::ChildManager::State meLastState;
};

#endif
