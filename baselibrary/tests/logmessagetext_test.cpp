// A system-log message as the viewers show it: without the marks the log
// keeper puts in for attachments.

#include "baselibrary/logmessagetext.h"

#include <gtest/gtest.h>

TEST(LogMessageTextTest, TheAttachmentMarksAreLeftOut)
{
    struct CaseS {
        char const* mpcStored;
        char const* mpcShown;
    } const cases[] = {
        {"Search request received from main ui (Attachment 1) *** Attachment count: 1 ***",
         "Search request received from main ui"},
        // The comma before the value goes with the mark at the end.
        {"Restore request received from main ui, (Attachment 1) *** Attachment count: 1 ***",
         "Restore request received from main ui"},
        {"Rules distribution complete. (Attachment 1) *** Attachment count: 1 ***", "Rules distribution complete."},
        {"Report (Attachment 1) and (Attachment 2) *** Attachment count: 2 ***", "Report and"},
        {"(Attachment 1) *** Attachment count: 1 ***", ""},
        // A value that holds a mark's text itself keeps it: the mark is the
        // last of its kind.
        {"Copied '(Attachment 1)' (Attachment 1) *** Attachment count: 1 ***", "Copied '(Attachment 1)'"},
        // No count at the end, no marks: the text as stored.
        {"Copied 'a' to 'b'", "Copied 'a' to 'b'"},
        {"Note (Attachment 1) of the old kind", "Note (Attachment 1) of the old kind"},
        {"", ""},
    };
    for (CaseS const& c : cases)
        EXPECT_EQ(Quarn::LogMessageText::shown(QString::fromUtf8(c.mpcStored)).toStdString(), c.mpcShown)
            << c.mpcStored;
}
