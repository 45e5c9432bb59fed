#ifndef NODEWARDEN_RULESMANAGER_H
#define NODEWARDEN_RULESMANAGER_H

#include "nodewarden/wardenthread.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"

class NodeList;

// The master's rules thread: it checks that each node runs the rules set the
// master holds for it. It is given the node list, which it shares with the
// node manager's main thread under the list's own lock.
class RulesManager : public WardenThread {
public:
    static QString const THREAD_NAME;

    RulesManager(QString const& name, NodeList& nodeList);

protected:
    bool setUp() override;
    void tearDown() override;

private:
    Quarn::MsgResult handleRulesCheckPost(Quarn::Msg const& message);

    NodeList& mrNodeList;
    Quarn::ManageMsgHandlers moOwnHandlers;
};

#endif
