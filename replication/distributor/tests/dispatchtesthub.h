#ifndef REPLICATION_DISTRIBUTOR_TESTS_DISPATCHTESTHUB_H
#define REPLICATION_DISTRIBUTOR_TESTS_DISPATCHTESTHUB_H

// A real hub program for the routing and dispatch tests: a home of the test's
// own whose bin directory holds the stand-in repository, listed in the
// program table as "mirror" (started on demand only), and this process
// attached to the hub as the test's controller context. The environment is
// pointed at the hub while it runs and restored when it stops.

#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <QTemporaryDir>
#include <QThread>

#include <memory>

class DispatchTestHub {
public:
    static inline QString const MACHINE = QStringLiteral("hostc@0003");

    DispatchTestHub() : moNode(MACHINE, moDir.path(), QByteArray(64, 'd')) {}
    ~DispatchTestHub() { stop(); }

    bool start()
    {
        if (!moDir.isValid())
            return false;
        moNode.addService(QStringLiteral("mirror"), QStringLiteral(QUARN_REPOSITORY_HELPER), 0, true);
        if (!moNode.startHub(QStringLiteral(QUARN_HUB_PROGRAM)))
            return false;
        QProcessEnvironment const environment = moNode.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"}) {
            mtSaved.append(qMakePair(QByteArray(name), qgetenv(name)));
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        }
        Quarn::FixedPath::reset();
        if (!Quarn::FixedPath::initialize())
            return false;
        Quarn::MsgHandlerAttached::setHubPort(moNode.routerPort());
        mbStarted = true;
        // The hub takes attaches once its manager runs: retry for a while.
        for (int attempt = 0; attempt < 100; ++attempt) {
            mpoContext.reset(new Quarn::Context(Quarn::Context::eContextAttached, 0, QStringLiteral("Dispatch Test"),
                                                QStringLiteral("DispatchTest"), QStringLiteral("DispatchTest")));
            if (*mpoContext)
                return true;
            mpoContext.reset();
            QThread::msleep(100);
        }
        return false;
    }

    void stop()
    {
        mpoContext.reset();
        if (!mbStarted)
            return;
        mbStarted = false;
        moNode.stop();
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        Quarn::FixedPath::reset();
        for (auto const& saved : mtSaved) {
            if (saved.second.isNull())
                qunsetenv(saved.first.constData());
            else
                qputenv(saved.first.constData(), saved.second);
        }
        mtSaved.clear();
    }

    HubNode& node() { return moNode; }
    QString home() const { return moNode.home(); }
    QString path(QString const& name) const { return moDir.filePath(name); }
    bool contextValid() const { return mpoContext && static_cast<bool>(*mpoContext); }

private:
    QTemporaryDir moDir;
    HubNode moNode;
    std::unique_ptr<Quarn::Context> mpoContext;
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    bool mbStarted = false;
};

#endif
