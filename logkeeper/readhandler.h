#ifndef QUARN_LOGKEEPER_READHANDLER_H
#define QUARN_LOGKEEPER_READHANDLER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/results.h"
#include "baselibrary/threadcomms.h"
#include "logkeeper/reader.h"
#include "ui/lucenequerywriter.h"

#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <memory>

// One viewer's reader in the log keeper, on a thread of its own: it runs the
// viewer's searches and sends the results a page at a time, each only after
// the viewer acknowledged the one before, and while the viewer's filter is
// live forwards new records that pass it, one post outstanding at a time
// (records that come meanwhile are sent together). It ends with the viewer.
//
// Everything here belongs to the handler's thread; the Reader's fields are
// shared with the log keeper's thread under the reader's lock.
class ReadHandler : public Quarn::ChildManager {
public:
    static unsigned int const PAGE_SIZE = 100;

    ReadHandler(Quarn::ThreadComms const& comms, boost::shared_ptr<Reader> const& reader, unsigned int port,
                Quarn::MsgAddress const& keeper, QString const& savesDirectory);
    ~ReadHandler() override;

    // The thread's body.
    void run();

    // Whether the value v lets the record's field value pass a live term of
    // that data type and comparator.
    static bool passes(QString const& field, QString const& value, unsigned int dataType, unsigned int comparator);

private:
    // Met once the viewer acknowledged or cancelled the page sent, or the
    // handler is stopping.
    class ConditionAck : public Quarn::MsgCondition {
    public:
        explicit ConditionAck(ReadHandler& handler) : moHandler(handler) {}
        bool done() override;
        void reset() override;

    private:
        ReadHandler& moHandler;
    };

    // The query writer with its list of terms that must all hold in sight.
    class LiveQueryWriter : public LuceneQueryWriter {
    public:
        int termCount() const { return static_cast<int>(mtAndTerms.size()); }
    };

    Quarn::MsgResult handleChangeFilter(Quarn::Msg const& msg);
    Quarn::MsgResult handleReturnFields(Quarn::Msg const& msg);
    Quarn::MsgResult handleLiveLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleAck(Quarn::Msg const& msg);
    void sendLiveBuffer();
    bool matches(Quarn::Results::Result const& record) const;

    Quarn::ThreadComms moComms;
    boost::shared_ptr<Reader> mpoReader;
    QString msIndexPath;
    Quarn::MsgAddress moKeeper;
    bool mbReadyForLive;
    bool mbChangingFilter;
    bool mbAwaitingAck;
    Quarn::Msg moAck;
    Quarn::Results moLiveBuffer;
    boost::shared_ptr<Quarn::LuceneComm> mpoIndex;
    unsigned int muiPort;
    QStringList mtRequiredFields;
    QStringList mtReturnFields;
    Quarn::LuceneComm::FieldOptions moOptions;
    Quarn::LuceneComm::Command moSelect;
    LiveQueryWriter moQueryWriter;
    std::unique_ptr<Quarn::ChildManager::ConditionDone> mpoDone;
};

#endif
