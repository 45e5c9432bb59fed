#ifndef QUARN_LOGKEEPER_WRITER_H
#define QUARN_LOGKEEPER_WRITER_H

#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"

#include <QString>

// What the log keeper hands its index writer: a new record (its add command,
// level and source) or a viewer's change of records (the whole message).
class Writer {
public:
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

    private:
        KindE meKind;
        unsigned int muiLevel;
        QString msSource;
        Quarn::LuceneComm::Command moCommand;
        Quarn::Msg moMessage;
    };
};

#endif
