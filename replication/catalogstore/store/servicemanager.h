#ifndef REPLICATION_CATALOGSTORE_STORE_SERVICEMANAGER_H
#define REPLICATION_CATALOGSTORE_STORE_SERVICEMANAGER_H

#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <functional>

// The metadata services of one event-manager thread. It reads the service
// list ("mdservices.cfg" in the configuration directory, each item the name
// of a service configuration file) or one service file, starts the
// persistent services through the hub as children of the event manager,
// answers their start-up handshake, opens a file channel to each, and puts
// every event on the channels of the services that want it. A store delete
// goes to every service and to the retirement thread.
//
// A persistent service that ends is started again, no sooner than a minute
// after its last start. Its channel's files stay, and events meant for it go
// on being queued there meanwhile, so the restarted service reads them.
//
// Everything runs on the event manager's thread; the handshake handlers take
// messages only from the service being started.
class ServiceManager {
public:
    static inline QString const LIST_FILE = QStringLiteral("mdservices.cfg");
    // A queue entry is the event framed as a byte block: the largest event
    // the repository sends (a buffer of its event channel) with its frame.
    static constexpr unsigned EVENT_LIMIT = 32768;
    static constexpr unsigned BUFFER_SIZE = EVENT_LIMIT + 64;
    static constexpr unsigned long long CHANNEL_SIZE = 10485760;
    static constexpr int SNAPSHOT_DATA_OP = 123;
    static constexpr unsigned DEFAULT_RESTART_SECONDS = 60;

    using LogFunction = std::function<void(unsigned level, QString const& text, QString const& value)>;

    // One service: its configuration, its child record and the sending end
    // of its queue.
    class ServiceRecord : public Quarn::ChildManager::Child {
    public:
        explicit ServiceRecord(QString const& file);
        ~ServiceRecord() override;
        void state(Quarn::ChildManager::State state) override;
        Quarn::ChildManager::State state() const { return Child::state(); }

        QString msConfigFile;
        unsigned muiServiceType;
        QString msProgram;
        QList<int> mtDataOps;
        Quarn::Datachannel moEventChannel;
        Quarn::XmlList moSendDetails;
        bool mbValid;
        // When the service was last started, and whether it ended since.
        std::chrono::steady_clock::time_point moStarted;
        bool mbEnded;
        // Called when a started service ends.
        std::function<void()> moOnEnded;
    };
    using ServicePointer = boost::shared_ptr<ServiceRecord>;

    ServiceManager(QString const& name, bool single, LogFunction const& log);
    ~ServiceManager();
    ServiceManager(ServiceManager const&) = delete;
    ServiceManager& operator=(ServiceManager const&) = delete;

    bool start(Quarn::ChildManager* owner);
    // True when the event was handed to every service that wants it.
    bool addEvent(MdEvent const& event, MdRules& rules, QByteArray const& extra);
    // Stops the handlers; the services end with their parent.
    void stop();

    QList<ServicePointer> const& services() const { return mtServices; }

    Quarn::MsgResult handleArgsRequest(Quarn::Msg const& msg);
    Quarn::MsgResult handleServiceReadyPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleServiceChannelReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestartTimer(Quarn::Msg const& msg);

    bool addToServiceQueue(MdEvent const& event, ServiceRecord& service, QByteArray const& extra);
    bool deleteStore(MdEvent const& event);
    bool startService(ServicePointer const& service);
    bool loadServices();
    bool startPersistentServices();

private:
    ServicePointer makeRecord(QString const& file);
    ServicePointer starting(Quarn::Msg const& msg) const;
    void scheduleRestart();
    bool ownerStopping() const;

    QString msSingleFile;
    QString msListFile;
    QList<ServicePointer> mtServices;
    Quarn::ChildManager* mpoOwner;
    LogFunction moLog;
    int miSnapshotDataOp;
    unsigned muiRestartSeconds;
    bool mbStarted;
};

#endif
