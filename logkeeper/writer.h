#ifndef QUARN_LOGKEEPER_WRITER_H
#define QUARN_LOGKEEPER_WRITER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

// The log keeper's record of its index writer thread, and the queue of what
// the log keeper hands that thread: new records and viewers' changes of
// records, carried out strictly in the order they were added.
//
// The log keeper's thread adds requests and the writer's thread takes them;
// moMutex guards the queue. The writer is told of new work by one notice
// ("InternalRequestPost"), sent when the queue goes from empty to holding
// requests and when the writer becomes ready, so one notice drains any
// number of requests.
class Writer : public Quarn::ChildManager::Child {
public:
    // What the log keeper hands its index writer: a new record (its add
    // command, level and source) or a viewer's change of records (the whole
    // message).
    class Request {
    public:
        enum KindE : unsigned int { eKindRecord = 1, eKindMessage = 2 };

        // A new record with an empty add command given the log's field options.
        Request();
        // A viewer's update or purge.
        explicit Request(Quarn::Msg const& message);

        KindE kind() const { return meKind; }
        // The record's level; 0 when it has none.
        unsigned int level() const { return muiLevel; }
        void level(unsigned int level) { muiLevel = level; }
        // The record's source; empty when it has none.
        QString const& source() const { return msSource; }
        void source(QString const& source) { msSource = source; }
        Quarn::LuceneComm::Command& command() { return moCommand; }
        Quarn::LuceneComm::Command const& command() const { return moCommand; }
        Quarn::Msg const& message() const { return moMessage; }
        // The record's number; 0 when it has none.
        unsigned long long sequence() const { return mulSequence; }
        void sequence(unsigned long long sequence) { mulSequence = sequence; }
        // Whether the record waits in the durable record queue, which then
        // holds what is written.
        bool durable() const { return mbDurable; }
        void durable(bool durable) { mbDurable = durable; }

    private:
        KindE meKind;
        unsigned int muiLevel;
        unsigned long long mulSequence = 0;
        bool mbDurable = false;
        QString msSource;
        Quarn::LuceneComm::Command moCommand;
        Quarn::Msg moMessage;
    };

    using RequestPointer = boost::shared_ptr<Request>;

    // A writer child without a thread yet (for tests), or with the thread
    // that runs the write handler.
    Writer();
    Writer(boost::shared_ptr<boost::thread> const& thread, QString const& name);
    ~Writer() override;

    // Becoming running sends the first notice, so that requests queued
    // before the writer was ready are carried out.
    void state(Quarn::ChildManager::State state) override;
    using Quarn::ChildManager::Child::state;

    void addRequest(RequestPointer const& request);
    // Several requests at once, so that the writer finds them together.
    void addRequests(QList<RequestPointer> const& requests);
    // The first request, or null when the queue is empty.
    RequestPointer takeRequest();
    unsigned int queued() const;

private:
    void notify() const;

    mutable boost::mutex moMutex;
    QList<RequestPointer> mtQueue;
};

#endif
