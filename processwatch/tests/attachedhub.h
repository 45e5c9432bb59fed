#ifndef QUARN_PROCESSWATCH_TESTS_ATTACHEDHUB_H
#define QUARN_PROCESSWATCH_TESTS_ATTACHEDHUB_H

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <memory>
#include <string>

// A hub program of the test's own ("alpha@0001" in `directory`) with this
// test process attached to it as a window's context, its messages handed
// out in the Qt event loop. Going, it detaches and stops the hub.
class AttachedHub {
public:
    ~AttachedHub()
    {
        mpoContext.reset();
        mpoNode.reset();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qunsetenv(name);
        Quarn::FixedPath::reset();
    }

    // False with the reason when the hub did not start or the attach failed.
    bool attach(QString const& directory, std::string& failure)
    {
        mpoNode.reset(new HubNode(QStringLiteral("alpha@0001"), directory, QByteArray(64, 'a')));
        if (!mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM))) {
            failure = "the hub did not start";
            return false;
        }
        QProcessEnvironment const environment = mpoNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(mpoNode->routerPort());
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
        mpoContext.reset(new Quarn::Context(Quarn::Context::eContextAttached,
                                            Quarn::Context::eAttachOnce | Quarn::Context::eDoNotWaitAtStartOfDay,
                                            QStringLiteral("processwatch test")));
        if (!*mpoContext) {
            failure = "no context: cause " + std::to_string(static_cast<int>(Quarn::ContextFailure::cause())) + " " +
                      Quarn::ContextFailure::detail().toStdString();
            return false;
        }
        Quarn::Msg::setUI();
        return true;
    }

    HubNode& node() { return *mpoNode; }

private:
    std::unique_ptr<HubNode> mpoNode;
    std::unique_ptr<Quarn::Context> mpoContext;
};

#endif
