#ifndef QUARN_LOGMESSAGETEXT_H
#define QUARN_LOGMESSAGETEXT_H

#include <QString>

namespace Quarn {

// What the viewers of the system log show of an entry's message. The log
// keeper stores a message whose values were saved as attachments with a
// mark in each value's place ("(Attachment 1)") and the count at its end
// (" *** Attachment count: 1 ***"); the viewers show the attachments beside
// the message, so its text is shown without those marks, and without the
// blank or comma a mark at the end leaves behind. A message without the
// count at its end has no marks and is shown as it is.
class LogMessageText {
public:
    static QString shown(QString const& stored);
};

} // namespace Quarn

#endif
