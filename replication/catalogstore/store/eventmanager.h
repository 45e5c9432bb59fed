#ifndef REPLICATION_CATALOGSTORE_STORE_EVENTMANAGER_H
#define REPLICATION_CATALOGSTORE_STORE_EVENTMANAGER_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"
#include "replication/catalogstore/store/servicemanager.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/threadcomms.h"

#include <QString>

#include <cstdint>
#include <functional>

// The receiving end of one repository's event channel, run on a thread of
// its own as a child of the catalogue store. It starts its metadata
// services, answers the repository's channel request with the channel's
// receive details, then takes the events off the channel one at a time, in
// arrival order: each is decoded, the rules it names are loaded, and it is
// handed to the service manager. Every event's buffer is released whatever
// became of it; a failed event is logged and dropped.
//
// The thread's context is attached, named after the thread and in the group
// "CatalogStore", so that the repository knows its reply as the store's. Everything here runs on that
// thread; a stop takes effect after the current event.
class EventManager : public Quarn::ChildManager {
public:
    static inline QString const NAME = QStringLiteral("Metadata Store Event Manager");
    static inline QString const GROUP = QStringLiteral("CatalogStore");
    static inline QString const REPLY = QStringLiteral("CatalogStoreChannelReply");

    EventManager(QString const& name, Quarn::Msg const& request);
    ~EventManager() override;

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    // The thread body: builds the context and runs the manager in it.
    void thread();
    void run();
    bool setUpEventChannel();
    // True when the event was handed to the services.
    bool processEvent(MdEventPtr const& event);
    // True for the context of an event manager of this process that runs.
    static bool isEventManager(Quarn::MsgAddress const& address);
    // The extra event data of a version event of a store that the rules
    // send to a cloud: the object's family id as 8 little-endian bytes
    // (the event's own sequence for a new object, else the family of the
    // previous object's newest version record); empty for other events.
    QByteArray cloudExtraData(MdEvent const& event);
    // The same for any rules and family search: `search` gives the family
    // of the event's previous object (false on a miss), `commit` makes the
    // versions written just before searchable; one commit, one retry.
    using FamilySearch = std::function<bool(std::uint64_t& family, VersionEvent const& event)>;
    static QByteArray cloudExtraData(MdEvent const& event, MdRules const& rules, FamilySearch const& search,
                                     std::function<void()> const& commit);

private:
    void log(QString const& text, QString const& value = QString());

    Quarn::ThreadComms moComms;
    MdRules moRules;
    Quarn::Msg moRequest;
    Quarn::Datachannel moChannel;
    ServiceManager moServices;
    // The version indexes of the family search, connected at the first
    // version event bound for a cloud; used by this thread only.
    boost::shared_ptr<Quarn::ChildManager::ConditionDone> mpoFamilyCondition;
    MdDb moFamilyFastDb;
    MdDb moFamilySearchDb;
    bool mbFamilyConnected = false;
};

#endif
