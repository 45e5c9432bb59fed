/*
 * Compares the texts made from records with exact expected strings, from the plain body up to the
 * whole MIME message. Records are built in memory through addProperty(), and EmailLogOutput is
 * asked only for its texts and arguments, so no event file is read and no mail client is started.
 * The tests share example(), whose values come back in the expected strings.
 */
#include "monitor/mailnotifier/emaillogoutput.h"
#include "monitor/mailnotifier/logmessage.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The sequence number comes before the text and the level on purpose: the body must still begin
// with "Message:" and "Level:", followed by the other fields in the order they were added.
LogMessage example()
{
    LogMessage message;
    message.addProperty(QStringLiteral("SequenceNumber"), QStringLiteral("1234"));
    message.addProperty(QStringLiteral("Log"), QStringLiteral("Disk full"));
    message.addProperty(QStringLiteral("Level"), QStringLiteral("4"));
    message.addProperty(QStringLiteral("Source"), QStringLiteral("NODE1"));
    return message;
}

} // namespace

// Covers the three ways property() answers: from the text, from the named level (4 gives "Error"),
// and with an empty string for a name that was not added.
TEST(LogMessage, BodyAndSubjectOfARecord)
{
    LogMessage const message = example();
    EXPECT_EQ(message.subject(), QStringLiteral("Keldram Notification 1234"));
    EXPECT_EQ(message.toString(),
              QStringLiteral("Message: Disk full\nLevel: Error\nSequenceNumber: 1234\nSource: NODE1\n"));
    EXPECT_EQ(message.property(QStringLiteral("Log")), QStringLiteral("Disk full"));
    EXPECT_EQ(message.property(QStringLiteral("Level")), QStringLiteral("Error"));
    EXPECT_EQ(message.property(QStringLiteral("Missing")), QString());
}

TEST(LogMessage, SpecialFields)
{
    // A fixed zone makes the expected local time the same on every machine; tzset() makes the C
    // library take up the new value. The zone is 5 h 30 min ahead of UTC, so second 0 reads
    // 05:30:00. The setting outlasts this test, but the others here use no dates.
    qputenv("TZ", "Asia/Kolkata");
    tzset();
    LogMessage message;
    message.addProperty(QStringLiteral("Acked"), QStringLiteral("0"));
    message.addProperty(QStringLiteral("Immutable"), QStringLiteral("1"));
    // Not "1", so it reads "false"; being a second "Acked", it also shows that repeated names are
    // all kept.
    message.addProperty(QStringLiteral("Acked"), QStringLiteral("true"));
    message.addProperty(QStringLiteral("MasterDate"), QStringLiteral("0"));
    message.addProperty(QStringLiteral("LocalDate"), QStringLiteral("yesterday"));
    message.addProperty(QStringLiteral("Attachments"), QStringLiteral("a.png"));
    message.addProperty(QStringLiteral("TokenInfo"), QStringLiteral("%1m:0:1"));
    // Not a number, so the level stays 0 and shows as "?".
    message.addProperty(QStringLiteral("Level"), QStringLiteral("high"));
    message.addProperty(QStringLiteral("Source"), QStringLiteral("A"));
    message.addProperty(QStringLiteral("Source"), QStringLiteral("B"));
    EXPECT_EQ(message.toString(), QStringLiteral("Message: \nLevel: ?\nAcked: false\nImmutable: true\nAcked: false\n"
                                                 "MasterDate: 1970-01-01 05:30:00.000\nLocalDate: yesterday\n"
                                                 "Source: A\nSource: B\n"));
    EXPECT_EQ(message.property(QStringLiteral("Source")), QStringLiteral("A"));
    // No sequence number: nothing after the subject's words.
    EXPECT_EQ(message.subject(), QStringLiteral("Keldram Notification "));
    // The levels 0 to 5 are their own index into the list of seven names; -1 cannot be one and is
    // sent to the last entry, 6.
    for (int level : {0, 1, 2, 3, 4, 5, -1})
        EXPECT_EQ(LogMessage::levelName(level), (QStringList{QStringLiteral("?"), QStringLiteral("Detail"),
                                                             QStringLiteral("Information"), QStringLiteral("Warning"),
                                                             QStringLiteral("Error"), QStringLiteral("?"),
                                                             QStringLiteral("?")}[level < 0 ? 6 : level]));
}

TEST(LogMessage, ExpandTokens)
{
    // "$log$" and "$SOURCE$" differ in letter case from the field names and are still replaced;
    // "$Other$" names no field and must survive unchanged.
    LogMessage const message = example();
    EXPECT_EQ(message.expand(QStringLiteral("$log$ on $SOURCE$ ($Level$, #$SequenceNumber$) $Other$")),
              QStringLiteral("Disk full on NODE1 (Error, #1234) $Other$"));
}

TEST(EmailLogOutput, MailTextAndArguments)
{
    QStringList const fixed{QStringLiteral("-C"), QStringLiteral("/home/q/db/config/notification/msmtp.cfg")};
    // The two blanks between the addresses matter: the "To:" line keeps both, while the argument
    // list must not gain an empty recipient from them.
    EmailLogOutput const output(QStringLiteral("/home/q/bin/msmtp"), fixed,
                                QStringLiteral("a@example.com  -b@example.com"));
    EXPECT_EQ(output.clientCommand(),
              QStringLiteral("\"/home/q/bin/msmtp\" -C \"/home/q/db/config/notification/msmtp.cfg\""));
    EXPECT_EQ(output.recipientArguments(),
              (QStringList{QStringLiteral("--"), QStringLiteral("a@example.com"), QStringLiteral("-b@example.com")}));
    // The boundary is passed in, so the whole text can be compared. "--{b}" opens the part, and
    // "--{b}--" without a line break after it closes the message.
    EXPECT_EQ(output.mailText(example(), QStringLiteral("{b}")),
              QStringLiteral("MIME-Version: 1.0\n"
                             "To: a@example.com  -b@example.com\n"
                             "Subject: Keldram Notification 1234\n"
                             "Content-Type: multipart/mixed; boundary=\"{b}\"\n"
                             "\n"
                             "--{b}\n"
                             "Content-Type: text/plain\n"
                             "\n"
                             "Message: Disk full\nLevel: Error\nSequenceNumber: 1234\nSource: NODE1\n"
                             "--{b}--"));
}

// A header ends at its line break, so a break inside a value would begin a header of its own. Each
// break character becomes one blank: "\r\n" gives two, "\n" gives one.
TEST(EmailLogOutput, LineBreaksNeverStartAHeader)
{
    EmailLogOutput const output(QStringLiteral("/bin/msmtp"), QStringList(),
                                QStringLiteral("a@example.com\r\nBcc: c@example.com"));
    LogMessage message;
    message.addProperty(QStringLiteral("SequenceNumber"), QStringLiteral("1\nX-Injected: yes"));
    QString const text = output.mailText(message, QStringLiteral("{b}"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("MIME-Version: 1.0\nTo: a@example.com  Bcc: c@example.com\n"
                                               "Subject: Keldram Notification 1 X-Injected: yes\n")));
    // Split at the line break as at a blank, "Bcc:" is just one more argument after "--".
    EXPECT_EQ(output.recipientArguments(),
              (QStringList{QStringLiteral("--"), QStringLiteral("a@example.com"), QStringLiteral("Bcc:"),
                           QStringLiteral("c@example.com")}));
}
