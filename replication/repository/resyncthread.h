#ifndef REPLICATION_REPOSITORY_RESYNCTHREAD_H
#define REPLICATION_REPOSITORY_RESYNCTHREAD_H

#include "replication/repository/managerthread.h"

#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <boost/shared_ptr.hpp>

class FileIO;

// The thread of one resynchronisation of a store: an attached context of its
// own that runs the resynchronisation receiver for the request that started
// it, over the store's file I/O. Its sink starts it and is its parent.
class ResyncThread : public Manager::Thread {
public:
    static constexpr unsigned CONTEXT_FLAGS = 4;
    static inline QString const REQUEST = QStringLiteral("ResyncRequest");
    static inline QString const EXCHANGE_SENDER = QStringLiteral("exchangeresyncemitter");

    // The receiver thread's name: the stream's name with its leading
    // "repository" made "resyncacceptor" ("resyncacceptorexchange" for an
    // Exchange store); repository-42 gives resyncacceptor-42.
    static QString threadName(QString const& streamName, bool exchange);
    // The request the receiver starts from, addressed to the calling
    // context: the data sink's body, with "Sender" set to the Exchange
    // sender for an Exchange store.
    static Quarn::Msg request(Quarn::XmlList const& body, bool exchange);
    // Whether this program has the resynchronisation receiver built in;
    // without it a store's sink refuses to start a resynchronisation.
    static bool hasReceiver();

    ResyncThread(boost::shared_ptr<Manager> const& manager, QString const& name, Quarn::Msg const& message,
                 boost::shared_ptr<FileIO> const& fileIO);

protected:
    void threadMain() override;

private:
    Quarn::Msg moMessage;
    boost::shared_ptr<FileIO> mpoFileIO;
};

#endif
