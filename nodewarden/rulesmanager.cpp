#include "nodewarden/rulesmanager.h"

#include "nodewarden/nodelist.h"

#include "baselibrary/trace.h"

using Quarn::Msg;
using Quarn::MsgResult;

QString const RulesManager::THREAD_NAME = QStringLiteral("Node Manager Rules Manager");

RulesManager::RulesManager(QString const& name, NodeList& nodeList) : WardenThread(name), mrNodeList(nodeList) {}

bool RulesManager::setUp()
{
    moOwnHandlers.add(QStringLiteral("NodeMgrRulesCheckPost"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Msg const& message) { return handleRulesCheckPost(message); })));
    return true;
}

void RulesManager::tearDown()
{
    moOwnHandlers.removeAll();
}

MsgResult RulesManager::handleRulesCheckPost(Msg const& message)
{
    QString const name = message.get(QStringLiteral("Name"), QString());
    unsigned const active = message.get(QStringLiteral("ActiveRulesId"), 0u);
    unsigned const latest = message.get(QStringLiteral("LatestRulesId"), 0u);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules check for" << name << "active" << active << "latest"
                                                    << latest << "network" << mrNodeList.networkRules());
    return Quarn::eMsgResultHandled;
}
