#ifndef REPLICATION_CATALOGSTORE_SERVICE_WRITER_H
#define REPLICATION_CATALOGSTORE_SERVICE_WRITER_H

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <cstdint>

// The base of a queued service's writer threads. A writer runs on a thread
// of its own with its own context and messaging endpoint, linked to the pool
// that started it; it is given one item at a time ("ThreadDataPost", the
// item's bytes as raw data) and answers each with "ThreadFinishedPost"
// ("seq", "result" and the key items the pool reads). Everything of a
// writer runs on its thread; mbProcessing is set while it works on an item,
// and a writer busy with an item does not report itself frozen.
class Writer : public Quarn::LuceneChildManager {
public:
    static inline QString const DATA_POST = QStringLiteral("ThreadDataPost");
    static inline QString const FINISHED_POST = QStringLiteral("ThreadFinishedPost");

    explicit Writer(QString const& name) : moComms(name), mbProcessing(false) {}
    ~Writer() override {}

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override
    {
        Quarn::ChildManager::checkState(changed, result, msg);
        if (state() == CMFreezing && !mbProcessing)
            simpleFreezeCheckState(changed, result, msg);
    }

    // The thread's entry: a context of its own (its crash guard is the
    // context's), then the writer's body inside it.
    void thread()
    {
        bool const ran = Quarn::Context::run([this] { body(); }, Quarn::Context::eContextAttached,
                                             Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady |
                                                 Quarn::Context::eWaitForDisconnect,
                                             moComms.name(), QString(), QString());
        if (!ran)
            moComms.failed();
    }

    Quarn::ThreadComms const& comms() const { return moComms; }

protected:
    // Works on one item; answers with finished().
    virtual Quarn::MsgResult handleDataPost(Quarn::Msg const& msg) = 0;

    // Reports the item done (result true) or failed to the pool; extra
    // carries the key items the pool reads.
    void finished(std::uint64_t seq, bool result, Quarn::XmlList extra) const
    {
        extra.set(QStringLiteral("seq"), static_cast<unsigned long long>(seq), Quarn::XmlList::eSetModify);
        extra.set(QStringLiteral("result"), result, Quarn::XmlList::eSetModify);
        moComms.send(FINISHED_POST, extra);
    }

    // The writer's body: linked to the pool, it takes items until it stops.
    virtual void body()
    {
        if (!moComms.connect(Quarn::Log::eProxyThroughParent))
            return;
        initialize(CMStarting, eDoNotHonorHubShutdown);
        addMsgHandler(DATA_POST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                     [this](Quarn::Msg const& msg) { return handleDataPost(msg); })));
        contextReady();
        ConditionDone done(*this);
        Quarn::Msg::wait(done, -1);
        commitAll();
        release();
        moComms.disconnect();
    }

    Quarn::ThreadComms moComms;
    bool mbProcessing;
};

#endif
