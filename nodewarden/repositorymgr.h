#ifndef NODEWARDEN_REPOSITORYMGR_H
#define NODEWARDEN_REPOSITORYMGR_H

#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"

// The node manager's part in freezing the repository and the catalogue
// store for backups taken outside the suite. It knows whether this node has
// a repository (both its directory and the catalogue store's are
// configured); without one it registers nothing and the node manager leaves
// freeze and thaw requests unhandled.
class RepositoryMgr {
public:
    RepositoryMgr();

    bool hasRepository() const { return mbHasRepository; }

    void setup(Quarn::ChildManager& manager);
    void stop();
    // The node manager's state check.
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& message);

private:
    bool const mbHasRepository;
    Quarn::ChildManager* mpoManager;
};

#endif
