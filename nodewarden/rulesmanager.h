#ifndef NODEWARDEN_RULESMANAGER_H
#define NODEWARDEN_RULESMANAGER_H

#include "nodewarden/wardenthread.h"

#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <memory>

class NodeList;

// The master's rules thread (context "RulesManager" of group "NodeWarden"):
// it stages each newly compiled rules set for distribution (the set's id is
// its compile time), runs one sender thread per node that needs files,
// retries the nodes it cannot reach, has the nodes activate the set when the
// distribution's restart type says so, keeps nodes that come back with old
// rules in step and reports the distribution to whoever asked for it.
//
// Everything runs on the rules manager's own thread; its handlers run inside
// its waits. The master's rules directories (new, distribution, latest,
// active) survive a restart, and a restarted manager resumes an interrupted
// distribution. The distribution lock (RulesSender::distributionLock) is held
// while a set is staged, during the sender checks and by each sender while it
// reads its node's files; where the node list's own lock is taken as well it
// comes second.
class RulesManager : public WardenThread {
public:
    static QString const THREAD_NAME;
    static QString const CONTEXT_NAME;
    static QString const CONTEXT_GROUP;

    // When the nodes are told to activate a new set: all together once every
    // node has its files, all together once every sender has ended, or each
    // node as soon as its own files are there.
    enum RestartTypeE { eAllNodes = 0, eAllAccessible = 1, eImmediate = 2 };

    RulesManager(QString const& name, NodeList& nodeList);
    ~RulesManager() override;

    static RestartTypeE restartTypeFromText(QString const& text);
    // The compile time of a tag file; false (id 0) when it has none.
    static bool readCompileTime(QString const& path, unsigned& id);
    // The address of the master's rules manager.
    static Quarn::MsgAddress address(Quarn::MachineName const& master);

    // One sender thread as the manager sees it; its end (CMStopped) is
    // reported to the manager.
    class SenderThread : public Quarn::ChildManager::Child {
    public:
        SenderThread(RulesManager& manager, boost::shared_ptr<boost::thread> const& thread, QString const& name,
                     Quarn::MachineName const& node, unsigned rulesId, bool active, unsigned fileCount);
        void state(State state) override;
        using Child::state;

        RulesManager& mrManager;
        Quarn::MachineName const moNode;
        unsigned const muiRulesId;
        bool const mbActive;
        unsigned muiScheduledId;
        unsigned const muiFileCount;
        bool mbSuccess;
    };

protected:
    bool setUp() override;
    void serve() override;
    void tearDown() override;

private:
    using SenderPointer = boost::shared_ptr<SenderThread>;

    // Staging a set.
    Quarn::MsgResult handleStartDistributor(Quarn::Msg const& message);
    Quarn::MsgResult handleLatestDistribution(Quarn::Msg const& message);
    Quarn::MsgResult handleSendersCheckPost(Quarn::Msg const& message);
    unsigned startDistribution(Quarn::MsgAddress const& origin);
    void updateContacts();
    bool prepareDirectories();
    bool openRulesLog(unsigned id);
    bool buildDistribution();
    void logError(QString const& text);
    void logWarning(QString const& text);
    void logInfo(QString const& text);
    void writeLogLine(QString const& line);
    void promoteLatestRules();
    QString readSummary() const;
    void closeRulesLog();

    // Senders and activation.
    void startRulesSenders(unsigned id, bool first);
    void startRulesSender(Quarn::MachineName const& node, unsigned id, unsigned count, bool active);
    void shutdownSenders();
    Quarn::MsgResult handleSenderSuccess(Quarn::Msg const& message);
    void senderExited(SenderThread& record);
    void checkSenders();
    void activateUpdatedNodes();
    bool sendActivateRules(QString const& node, unsigned id, unsigned count);
    Quarn::MsgResult handleActivateRulesReply(Quarn::Msg const& message);
    Quarn::MsgResult handleRulesCheck(Quarn::Msg const& message);
    void resendActiveRules(Quarn::MachineName const& node);
    void resendLatestRules(Quarn::MachineName const& node);
    void distributionComplete();
    // Sets a node's UpdateComplete in nodeupdate.cfg.
    void markUpdateComplete(QString const& node);
    void removeNodeDirectories(QString const& node);
    void dropSender(SenderThread const& record);
    bool hasNodeDirectories() const;
    Quarn::MsgHandlerPointer handler(Quarn::MsgResult (RulesManager::*member)(Quarn::Msg const&));

    NodeList& mrNodeList;
    QString const msNewDir;
    QString const msActiveDir;
    QString const msDistDir;
    QString const msLatestDir;
    QString msResult;
    unsigned muiErrorCount;
    unsigned muiWarningCount;
    std::unique_ptr<QFile> mpoLogFile;
    std::unique_ptr<QTextStream> mpoLogStream;
    Quarn::MsgAddress moOrigin;
    bool mbIdle;
    bool mbSendersDone;
    int miCountdown;
    RestartTypeE meRestartType;
    QStringList mtAwaitingActivation;
    unsigned muiInaccessibleReported;
    QHash<unsigned, SenderPointer> mtSenders;
    // A sender check was asked for and has not run yet.
    bool mbCheckPending;
    Quarn::ManageMsgHandlers moOwnHandlers;
};

#endif
