// systemlogview: prints entries of the suite-wide system log. It opens a
// reader at the log keeper, sends the filter of its command line, prints
// every batch of entries the reader sends, one line per entry with the chosen
// columns, acknowledges each batch and ends when the reader says it has sent
// everything, or when the reader, the log keeper or the hub ends.

#include "cli/common/clitool.h"
#include "cli/common/nodenames.h"
#include "cli/common/servicerequest.h"
#include "cli/systemlogview/attachmentreader.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/logmessagetext.h"
#include "baselibrary/machinename.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/results.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::CliTool;
using Quarn::Cli::printLine;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// These names, and the field and reason names below, are the contract with the log keeper and the
// router: a spelling that differs from theirs matches no handler or field.
QString const KEEPER_NAME = QStringLiteral("LogKeeper");
QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const START_READER_REQUEST = QStringLiteral("LogKeeperStartReaderRequest");
QString const START_READER_REPLY = QStringLiteral("LogKeeperStartReaderReply");
QString const CHANGE_FILTER_POST = QStringLiteral("LogKeeperChangeFilterPost");
QString const LOG_POST = QStringLiteral("LogKeeperLogPost");
QString const ACKED = QStringLiteral("LogKeeperAcked");
QString const FINISHED = QStringLiteral("LogKeeperFinishedSendingMessages");
QString const EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const UNDELIVERABLE_POST = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const NOTIFY_EXIT_POST = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const ADDRESS = QStringLiteral("Address");
QString const REASON = QStringLiteral("Reason");
// finished() sorts the end by these three reasons; any other text, or none at all, counts as a
// normal end with exit code 0.
QString const REASON_ERROR_GETTING = QStringLiteral("LogKeeperErrorGettingLog");
QString const REASON_NO_MATCH = QStringLiteral("LogKeeperNoMatchFound");
QString const REASON_ERROR_SEARCHING = QStringLiteral("LogKeeperErrorSearchingDb");

char const* const NO_READER = "Unable to communicate with read handler";
// Bounds the wait in startReader() alone: a keeper that takes the request and gives no answer
// costs these ten seconds before NO_READER is printed.
int const HANDSHAKE_SECONDS = 10;

// The columns in the order they print, with the letter that keeps each.
enum ColumnE {
    // The value is at once the index into mtColumns, the index into COLUMN_LETTERS and the place
    // in the printed line, so a new column has to go in at the same position everywhere.
    eColumnSequence = 0,
    eColumnDate,
    eColumnTime,
    eColumnSource,
    eColumnCategory,
    eColumnLevel,
    eColumnMessage,
    eColumnAcknowledgement,
    eColumnAttachment,
    eColumnCount
};
// The search in view() compares exactly, so the capitals of "-C SM" select no column. The extra
// element holds the terminating zero.
char const COLUMN_LETTERS[eColumnCount + 1] = "sdtnclmea";

// What one run prints.
struct ViewS {
    // A column added to the enum needs its own true here, as an initializer left out gives false.
    bool mtColumns[eColumnCount] = {true, true, true, true, true, true, true, true, true};
    bool mbPrintAttachments = false;
};

// "MasterDate" as its 14 digits "yyyyMMddhhmmss". The index keeps the stamp
// as seconds since the epoch, which are shown in local time; a text of any
// other form stays as it is.
QString stamp(QString const& value)
{
    bool number = !value.isEmpty();
    for (QChar const c : value)
        number = number && c.isDigit();
    // Fourteen digits are taken for a finished stamp and not for seconds: 20260319140502 passes
    // through, while 1773929102 is converted.
    if (!number || value.size() == 14)
        return value;
    bool ok = false;
    qint64 const seconds = value.toLongLong(&ok);
    if (!ok)
        return value;
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyyMMddHHmmss"));
}

// The text with the mark put in at each position the text reaches.
QString punctuated(QString text, QChar mark, int first, int second)
{
    // The second position counts the first mark already put in: 20260319 with 4 and 7 becomes
    // 2026-0319 and then 2026-03-19. A short text gets the marks it reaches, so 202603 becomes
    // 2026-03-.
    if (first <= text.size())
        text.insert(first, mark);
    if (second <= text.size())
        text.insert(second, mark);
    return text;
}

// The reader exchange of one run and its end. Messages count only from the
// reader (after the handshake) with this run's cookie, and router notices
// only about the reader or the log keeper.
//
// Used on the tool's main thread; the handlers live as long as the object.
class LogView : public Quarn::MsgCondition {
public:
    LogView(ViewS const& view, QString const& cookie)
        : moView(view), msCookie(cookie),
          msAttachmentFolder(Quarn::FixedPath::logKeeperSaves() + QStringLiteral("/blob")),
          moAttachments(msAttachmentFolder),
          moKeeper(KEEPER_NAME, QString())
    {
        for (QString const& name : {START_READER_REPLY, LOG_POST, FINISHED})
            moHandlers.add(name, handler(&LogView::handleReader));
        moHandlers.add(EXITED_POST, handler(&LogView::handleExited));
        moHandlers.add(UNDELIVERABLE_POST, handler(&LogView::handleUndeliverable));
    }

    // The reader's address, once it answered within the time limit.
    bool startReader()
    {
        // The watch goes out before the request, so that the end of the log keeper during the
        // handshake can finish the wait before its time limit.
        watch(moKeeper);
        Msg request(moKeeper, START_READER_REQUEST, XmlList(), Quarn::eMsgDoNotCompress);
        request.setCookie(msCookie);
        if (!request.send(true))
            return false;
        reset();
        Quarn::MsgResult const result = Msg::wait(*this, HANDSHAKE_SECONDS);
        // The end of the keeper also completes the wait with eMsgResultOk, so the result alone
        // does not show success; mbReaderKnown does. A reader that refuses at once counts as
        // known, and run() then returns the code of that end.
        if (result != Quarn::eMsgResultOk || !mbReaderKnown)
            return false;
        watch(moReader);
        return true;
    }

    // Needs a successful startReader(), which sets moReader. A run that already ended in the
    // handshake gives true without sending, so that view() goes on to run() and gets the stored
    // exit code.
    bool sendFilter(XmlList const& filter)
    {
        if (mbEnded)
            return true;
        Msg post(moReader, CHANGE_FILTER_POST, filter, Quarn::eMsgDoNotCompress);
        post.setCookie(msCookie);
        return post.send(true);
    }

    // Prints batches until the end; the tool's exit code.
    // Whether the log keeper found no entry for the filter.
    bool foundNothing() const { return mbNoMatch; }

    int run()
    {
        if (mbEnded)
            return miCode;
        // Has to be set before the wait: while it is false, done() holds as soon as the reader is
        // known, and the wait would return before the first batch.
        mbStarted = true;
        reset();
        Msg::wait(*this, -1);
        // The wait came back although no handler recorded an end, which is taken for a lost hub.
        if (!mbEnded) {
            printLine(std::cerr, "The connection to the hub was lost");
            return 1;
        }
        return miCode;
    }

    // One condition serves two waits: before run() it holds once the reader is known or the
    // exchange has ended, afterwards only on the end.
    bool done() override
    {
        if (!mbDone && (mbEnded || (mbReaderKnown && !mbStarted))) {
            mbDone = true;
            meResult = Quarn::eMsgResultOk;
        }
        return mbDone;
    }

private:
    using Member = Quarn::MsgResult (LogView::*)(Msg const&);

    // The lambda keeps a bare this, so a LogView has to stay where it was built.
    Quarn::MsgHandlerPointer handler(Member member)
    {
        return Quarn::MsgHandlerPointer(
            new Quarn::MsgHandlerFunction([this, member](Msg const& msg) { return (this->*member)(msg); }));
    }

    void watch(MsgAddress const& address)
    {
        XmlList body;
        body.set(ADDRESS, address.toXml(), XmlList::eSetModify);
        Msg(MsgAddress(MsgAddress::Router), NOTIFY_EXIT_POST, body, Quarn::eMsgDoNotCompress).send(false);
    }

    // Said once the caller knows whether the source asked for names a node.
    void noMatch()
    {
        // end() ignores a second ending, but the flag below would still be set; without this check
        // a late no-match would turn an error into "No match found" with code 0.
        if (mbEnded)
            return;
        end(0, nullptr, nullptr);
        mbNoMatch = true;
    }

    // The first end wins: once a finished post has set code 0, an exit notice that follows changes
    // neither code nor output. A null stream ends without a line, for a normal end and where
    // view() prints the line itself.
    void end(int code, std::ostream* stream, char const* line)
    {
        if (mbEnded)
            return;
        mbEnded = true;
        miCode = code;
        if (stream)
            printLine(*stream, line);
    }

    // The cookie is checked first, since before the handshake the sender is still unknown. The
    // first answer fixes moReader, and from then on the sender has to match as well.
    Quarn::MsgResult handleReader(Msg const& msg)
    {
        if (msg.getCookie() != msCookie) {
            QTRACE(Quarn::eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
            return Quarn::eMsgResultNotHandled;
        }
        if (!mbReaderKnown) {
            // The handshake: the reader answers, or says at once that it
            // cannot read.
            if (msg.name() == LOG_POST)
                return Quarn::eMsgResultNotHandled;
            moReader = msg.source();
            mbReaderKnown = true;
            // A finished post in place of the reply both fixes the reader and ends the run, so
            // startReader() still succeeds and the line for the reason is printed instead of
            // NO_READER.
            if (msg.name() == FINISHED)
                finished(msg);
            return Quarn::eMsgResultHandled;
        }
        if (!(msg.source() == moReader)) {
            QTRACE(Quarn::eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
            return Quarn::eMsgResultNotHandled;
        }
        if (msg.name() == LOG_POST)
            printBatch(msg);
        else if (msg.name() == FINISHED)
            finished(msg);
        return Quarn::eMsgResultHandled;
    }

    void finished(Msg const& msg)
    {
        QString const reason = msg.get(REASON, QString());
        if (reason == REASON_ERROR_GETTING)
            end(1, &std::cerr, "Error getting log messages");
        else if (reason == REASON_ERROR_SEARCHING)
            end(1, &std::cerr, "Error querying log messages with given parameters");
        else if (reason == REASON_NO_MATCH)
            noMatch();
        else
            end(0, nullptr, nullptr);
    }

    Quarn::MsgResult handleExited(Msg const& msg)
    {
        if (msg.source().id() != MsgAddress::Router)
            return Quarn::eMsgResultNotHandled;
        MsgAddress const gone(msg.get(ADDRESS, XmlList()));
        // The log keeper runs on the master: it is known by its name alone.
        bool const keeper = gone.name() == moKeeper.name() && gone.group() == moKeeper.group();
        // The reader is compared by its whole address. It is tested before the keeper below, so an
        // address that fits both is reported as the reader.
        bool const reader = mbReaderKnown && gone == moReader;
        if (!keeper && !reader)
            return Quarn::eMsgResultNotHandled;
        // No line here: startReader() returns false after this end, and view() prints NO_READER.
        if (!mbReaderKnown)
            end(1, nullptr, nullptr);
        else if (reader)
            end(1, &std::cerr, "The log reader has ended");
        else
            end(1, &std::cerr, "The log keeper has ended");
        return Quarn::eMsgResultHandled;
    }

    Quarn::MsgResult handleUndeliverable(Msg const& msg)
    {
        // The run's cookie is looked for in the body's field and not in the notice's own cookie,
        // unlike in handleReader().
        if (msg.source().id() != MsgAddress::Router || msg.get(QStringLiteral("Cookie"), QString()) != msCookie)
            return Quarn::eMsgResultNotHandled;
        if (mbReaderKnown)
            end(1, &std::cerr, "The log reader has ended");
        else
            end(1, nullptr, nullptr);
        return Quarn::eMsgResultHandled;
    }

    void printBatch(Msg const& msg)
    {
        Quarn::Results entries;
        if (msg.rawData() && entries.unpack(msg.rawData())) {
            // The batch is gathered, written in one go and flushed before the acknowledgement, so
            // an acknowledged batch has left the tool.
            std::string out;
            for (Quarn::Results::Result const& entry : entries)
                out += line(entry);
            std::cout << out;
            std::cout.flush();
        }
        // Sent for a batch that does not unpack too: a reader that waits for it before the next
        // batch would otherwise stall the run.
        Msg ack(moReader, ACKED, XmlList(), Quarn::eMsgDoNotCompress);
        ack.setCookie(msCookie);
        ack.send(true);
    }

    // A blank follows each chosen column, the last and the empty ones included, so an entry
    // without acknowledgement and attachments ends in several blanks. With no column chosen the
    // line is empty.
    std::string line(Quarn::Results::Result const& entry) const
    {
        auto value = [&entry](char const* name) { return entry.value(nullptr, QString::fromLatin1(name)); };
        bool const* const on = moView.mtColumns;
        QString text;
        auto column = [&text](QString const& field) {
            text += field;
            text += QLatin1Char(' ');
        };
        if (on[eColumnSequence])
            column(QString::number(value("SequenceNumber").toULongLong()));
        // Date and time are cut from one stamp: the date is all but the last six characters, the
        // time what follows the eighth. 20260319140502 gives 2026-03-19 and 14:05:02, while
        // 2026031914xx gives "2026-03-" and "14:xx:".
        QString const date = stamp(value("MasterDate"));
        if (on[eColumnDate])
            column(punctuated(date.left(date.size() - 6), QLatin1Char('-'), 4, 7));
        if (on[eColumnTime])
            column(punctuated(date.mid(8), QLatin1Char(':'), 2, 5));
        if (on[eColumnSource])
            column(Quarn::MachineName(value("Source")).nodeName());
        if (on[eColumnCategory])
            column(value("Category"));
        if (on[eColumnLevel])
            column(QString::number(value("Level").toUInt()));
        // The attachments are the column of their own.
        if (on[eColumnMessage])
            column(Quarn::LogMessageText::shown(value("Log")));
        if (on[eColumnAcknowledgement])
            column(value("ErrorClear"));
        if (on[eColumnAttachment]) {
            QString const files = value("ContextFileList");
            column(files);
            if (moView.mbPrintAttachments) {
                QStringList sections = files.split(QLatin1Char(';'));
                // Each name ends with a semicolon, so the split leaves an empty piece at the end:
                // "1.txt;2.txt;" gives three pieces and two names. An empty list gives one empty
                // piece, so there is something to remove in that case too.
                sections.removeLast();
                // The log keeper names its files within the folder of the
                // entry's source machine.
                QString const machineFolder = msAttachmentFolder + QLatin1Char('/') + value("Source");
                for (QString const& name : sections) {
                    // The name is taken as the entry gives it, even absolute or with ".."; whether
                    // it may be read is decided in moAttachments.read().
                    QString const path =
                        QDir::isAbsolutePath(name) ? name : machineFolder + QLatin1Char('/') + name;
                    QByteArray contents;
                    AttachmentReader::ResultE const read = moAttachments.read(path, contents);
                    if (read == AttachmentReader::eResultRead)
                        column(QString::fromUtf8(contents));
                    else if (read == AttachmentReader::eResultOutside)
                        printLine(std::cerr, QStringLiteral("Skipped attachment outside the log keeper's "
                                                            "attachment folder: ") + name);
                }
            }
        }
        return text.toStdString() + "\n";
    }

    ViewS moView;
    QString msCookie;
    // Has to stand before moAttachments, which is built from it: members are initialized in the
    // order of their declaration.
    QString msAttachmentFolder;
    AttachmentReader moAttachments;
    MsgAddress moKeeper;
    MsgAddress moReader;
    // Declared after the addresses and the attachment reader, and so destroyed before the objects
    // its handlers use.
    Quarn::ManageMsgHandlers moHandlers;
    bool mbReaderKnown = false;
    bool mbStarted = false;
    bool mbEnded = false;
    bool mbNoMatch = false;
    int miCode = 0;
};

// Presence is tested first, because as<>() throws on an option that was not given.
QString text(po::variables_map const& values, char const* name)
{
    return values.count(name) ? QString::fromStdString(values[name].as<std::string>()) : QString();
}

// The order is fixed: startReader(), sendFilter(), run(), and then foundNothing(), which tells
// something only after the end.
int view(po::variables_map const& values)
{
    ViewS view;
    if (values.count("Columns")) {
        std::string const letters = values["Columns"].as<std::string>();
        // The letters select but do not order: "-C ms" and "-C sm" both print the sequence number
        // before the message. An empty text turns each column off.
        for (int column = 0; column < eColumnCount; ++column)
            view.mtColumns[column] = letters.find(COLUMN_LETTERS[column]) != std::string::npos;
    }
    view.mbPrintAttachments = values.count("Print") > 0;

    QString const cookie = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(Quarn::Context::uniqueId());
    LogView exchange(view, cookie);
    if (!exchange.startReader()) {
        printLine(std::cerr, NO_READER);
        return 1;
    }
    XmlList filter;
    filter.set(QStringLiteral("FromNumber"), text(values, "from-number"), XmlList::eSetCreate);
    filter.set(QStringLiteral("ToNumber"), text(values, "to-number"), XmlList::eSetCreate);
    filter.set(QStringLiteral("FromDate"), text(values, "from-date"), XmlList::eSetCreate);
    filter.set(QStringLiteral("ToDate"), text(values, "to-date"), XmlList::eSetCreate);
    filter.set(QStringLiteral("Source"), text(values, "source"), XmlList::eSetCreate);
    filter.set(QStringLiteral("Category"), text(values, "category"), XmlList::eSetCreate);
    // Without -l the bound is 2, which keeps the entries of level 1 out.
    filter.set(QStringLiteral("Level"), values.count("level") ? text(values, "level") : QStringLiteral("2"),
               XmlList::eSetCreate);
    filter.set(QStringLiteral("UnackLogsOnly"), values.count("unacknowledged") > 0, XmlList::eSetCreate);
    if (!exchange.sendFilter(filter)) {
        printLine(std::cerr, NO_READER);
        return 1;
    }
    int const code = exchange.run();
    if (!exchange.foundNothing())
        return code;
    // No entry of a source the node manager does not list either: the name
    // is most likely mistyped.
    QString const source = text(values, "source");
    if (!source.isEmpty()) {
        Quarn::Cli::ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
        Quarn::Cli::NodeNames names;
        // Both have to hold before the name is called unknown: when the node list cannot be
        // loaded, the answer stays "No match found" with code 0.
        if (names.load(request) && names.matching(source).isEmpty()) {
            printLine(std::cerr, QStringLiteral("Unknown node %1: no entry comes from it, and no node of that name is "
                                                "listed (adminnode -l lists the nodes)")
                                     .arg(source));
            return 1;
        }
    }
    printLine(std::cout, "No match found");
    return 0;
}

// A date bound as the log keeper's reader takes it: a whole local day
// "yyyy-MM-dd", or a time "yyyy-MM-ddThh:mm:ss" (or with a blank for the
// "T") or "yyyyMMddhhmmss", each one that exists.
bool validDate(QString const& text)
{
    QString const value = text.trimmed();
    // The form alone is not enough: 2026-02-30 has ten characters in the right places but is no
    // valid date.
    if (value.size() == 10 && QDate::fromString(value, QStringLiteral("yyyy-MM-dd")).isValid())
        return true;
    for (QString const& format : {QStringLiteral("yyyy-MM-ddTHH:mm:ss"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                                  QStringLiteral("yyyyMMddHHmmss")}) {
        if (QDateTime::fromString(value, format).isValid())
            return true;
    }
    return false;
}

bool validNumber(QString const& text)
{
    bool ok = false;
    text.toULongLong(&ok);
    // The conversion fails on a number beyond 64 bits; the digit check also turns away signs and
    // blanks, which the conversion may accept.
    return ok && !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// The bound or level that the log keeper could not read, named; empty when
// every value reads.
std::string badValue(po::variables_map const& values)
{
    for (char const* name : {"from-date", "to-date"}) {
        QString const value = text(values, name);
        if (values.count(name) && !validDate(value))
            return "Invalid date '" + value.toStdString() + "' for --" + name +
                   ": give yyyy-MM-dd, yyyy-MM-ddThh:mm:ss or yyyyMMddhhmmss";
    }
    for (char const* name : {"from-number", "to-number"}) {
        QString const value = text(values, name);
        if (values.count(name) && !validNumber(value))
            return "Invalid sequence number '" + value.toStdString() + "' for --" + name + ": give a whole number";
    }
    QString const level = text(values, "level");
    // With the length fixed at one, comparing the texts equals comparing the digits; without it
    // "10" would pass, as it sorts between "1" and "4".
    if (values.count("level") && (level.size() != 1 || level < QLatin1String("1") || level > QLatin1String("4")))
        return "Invalid level '" + level.toStdString() + "' for --level: give 1, 2, 3 or 4";
    return std::string();
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Log Reader", 80);
    // The values are taken as plain text, so that badValue() can quote a wrong one as it was typed
    // and name its option.
    options.add_options()("from-date,d", po::value<std::string>(), "Lower bound date")(
        "to-date,D", po::value<std::string>(), "Upper bound date")(
        "from-number,n", po::value<std::string>(), "Lower bound sequence number")(
        "to-number,N", po::value<std::string>(), "Upper bound sequence number")(
        "category,c", po::value<std::string>(), "Category")("level,l", po::value<std::string>(), "Level")(
        "source,s", po::value<std::string>(), "Source machine")("unacknowledged,u", "Unacknowledged logs only")(
        "Columns,C", po::value<std::string>(),
        "Select columns to display: s = sequence number; d = date; t = time; n = source; p = Pid; c = category; "
        "l = level; m = message; e = acknowledgement; a = attachment")("Print,p", "Print text attachments")(
        "help,h", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "systemlogview";
    tool.msFailureLine = NO_READER;
    tool.msPrefix = "Error ";
    tool.mtActions = {"from-date", "to-date",        "from-number", "to-number", "category",
                      "level",     "source",         "unacknowledged", "Columns", "Print"};
    // An empty text from badValue() means that the values read well; any other text is the line
    // naming the wrong one.
    tool.mfCheck = badValue;
    CliTool const frame(tool, options);
    return frame.run(argc, argv, view);
}
