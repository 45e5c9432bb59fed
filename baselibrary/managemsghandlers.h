#ifndef QUARN_MANAGEMSGHANDLERS_H
#define QUARN_MANAGEMSGHANDLERS_H

#include "baselibrary/msg.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>

namespace Quarn {

// Remembers every handler a component registered through it on the calling
// thread's endpoint, so that the component can take them all back at once
// (or all but those of a few names); the destructor takes back the rest.
// The record is ordered by name, newest entry first within a name.
//
// Not copyable: a copy would list registrations it did not make, and its
// destruction would silence the live component that made them. Used on the
// thread whose endpoint holds the handlers.
class ManageMsgHandlers {
public:
    ManageMsgHandlers();
    ManageMsgHandlers(ManageMsgHandlers const&) = delete;
    ManageMsgHandlers& operator=(ManageMsgHandlers const&) = delete;
    ~ManageMsgHandlers();

    void add(QString const& name, MsgHandlerPointer const& handler);
    void add(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler);
    void remove(QString const& name);
    void remove(QString const& name, MsgHandlerPointer const& handler);
    void removeAll();
    void removeAllExcept(QStringList const& names);

    unsigned int size() const { return static_cast<unsigned int>(mtRecord.size()); }

private:
    // Within one name, a new entry goes before the older ones.
    void record(QString const& name, MsgHandlerPointer const& handler);

    std::multimap<QString, MsgHandlerPointer> mtRecord;
};

} // namespace Quarn

#endif
