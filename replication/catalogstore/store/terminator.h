#ifndef REPLICATION_CATALOGSTORE_STORE_TERMINATOR_H
#define REPLICATION_CATALOGSTORE_STORE_TERMINATOR_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/retirement/retirement.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/config.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/pagedqueue.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>

// The catalogue store's retirement thread, front end: the context "Metadata
// Store Retirement" of the group "CatalogStore". It takes store and snapshot
// delete requests into a persistent queue in the catalogue-store directory
// (which keeps them across restarts and freezes), forwards retain requests of
// restores to its worker, and starts the worker, which does the retiring.
//
// Requests are heard only from contexts of this machine; a store delete only
// from an event manager of this process. Every writer of the queue holds the
// queue lock for the whole write; only the worker receives from it.
class Terminator : public Quarn::ChildManager {
public:
    static QString const NAME;
    static QString const GROUP;
    static QString const WORKER;
    static QString const QUEUE_FILE;
    static QString const RETAINED_FILE;
    enum DeleteTypeE : int { eDeleteStore = 1, eDeleteSnapshot = 2 };

    class TerminatorThread;

    explicit Terminator(QString const& name);
    ~Terminator() override;

    // The thread body: builds the context and runs the front end in it.
    void thread();
    void run();
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;

    Quarn::MsgResult handleDeleteStore(Quarn::Msg const& msg);
    Quarn::MsgResult handleDeleteSnapshot(Quarn::Msg const& msg);
    Quarn::MsgResult handleRetainFiles(Quarn::Msg const& msg);

    static bool queueDeleteEvent(int type, unsigned replay, QString const& handle,
                                 boost::shared_ptr<Quarn::PagedQueue>& queue, boost::shared_ptr<boost::mutex>& lock);
    // One queue record: type, replay id and handle, aligned packing.
    static QByteArray packDelete(int type, unsigned replay, QString const& handle);
    static bool unpackDelete(QByteArray const& record, int& type, unsigned& replay, QString& handle);

private:
    Quarn::MsgResult handleDelete(Quarn::Msg const& msg, int type);

    Quarn::ThreadComms moComms;
    boost::shared_ptr<Quarn::PagedQueue> mpoQueue;
    boost::shared_ptr<boost::mutex> mpoLock;
};

// The worker of the retirement thread: holds five index connections, runs the
// timed retirement pass every RetirementInterval seconds and then works
// through the delete queue, keeps the table of objects that running restores
// retain (also in a file of the catalogue-store directory, so that a restart
// of the store keeps them retained), and commits its indexes before it
// reports frozen. A freeze that comes while the busy flag is set (the
// connections being made, a pass or one delete under way) or while a
// search-server exchange is in progress is completed at the next safe point:
// it never commits in the middle of another exchange on its connections.
//
// Everything here runs on the worker's thread; the queue and its lock are the
// front end's, which outlives its worker.
class Terminator::TerminatorThread : public Quarn::LuceneChildManager {
public:
    // A restore receiver whose exit the worker watches.
    class ReceiverPeer : public Quarn::ChildManager::Child {
    public:
        ReceiverPeer(int number, Quarn::MsgAddress const& address);
        int number() const { return miNumber; }

    private:
        int miNumber;
    };
    using ReceiverPointer = boost::shared_ptr<ReceiverPeer>;

    TerminatorThread(QString const& name, boost::shared_ptr<Quarn::PagedQueue>& queue,
                     boost::shared_ptr<boost::mutex>& lock);
    ~TerminatorThread() override;

    void thread();
    void run();
    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;
    bool commitAll() override;
    void checkFreeze();

    Quarn::MsgResult handleTimer(Quarn::Msg const& msg);
    Quarn::MsgResult handleRetainFiles(Quarn::Msg const& msg);
    bool processDeletes();
    bool deleteSnapshot(unsigned replay, QString const& handle, bool& requeue);

private:
    void setTimer();
    void releaseReceiver(int number);
    void receiverExited(Quarn::Msg const& msg);
    void retainedChanged();
    bool saveRetained() const;
    void loadRetained();

    Retirement moRetirement;
    Quarn::ThreadComms moComms;
    MdDbIndexConfig moIndexConfig;
    MdDb moVersion;
    MdDb moSnapshot;
    MdDb moMainSnapshot;
    MdDb moFastRetention;
    MdDb moSlowRetention;
    Quarn::ConfigLocal moConfig;
    boost::shared_ptr<Quarn::PagedQueue>& mpoQueue;
    boost::shared_ptr<boost::mutex>& mpoLock;
    std::multimap<QString, int> mtRetained;
    int miReceiverCounter;
    QList<ReceiverPointer> mtReceivers;
    bool mbBusy;
};

#endif
