#include "logkeeper/notificationhandler.h"

#include "logkeeper/logkeepermessages.h"
#include "monitor/mailnotifier/tests/smtpsink.h"
#include "test/support/hubnode.h"

#include "baselibrary/authorization.h"
#include "baselibrary/buffer.h"
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using Quarn::Results;
using Quarn::XmlList;

namespace {

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// A handler program that appends its arguments, one a line, then "--" to the
// file named by NOTIFY_TEST_LOG, and prints nothing.
char const RECORDER[] = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$NOTIFY_TEST_LOG\"\n"
                        "echo -- >> \"$NOTIFY_TEST_LOG\"\n";
// Two lines ended by CR LF, the second one followed by blank lines.
char const COMPLAINER[] = "#!/bin/sh\nprintf 'first line\\r\\nsecond line\\n\\n  \\n'\n";
char const BLANKS[] = "#!/bin/sh\nprintf '  \\n\\t\\n'\n";
// Says something, then never ends.
char const HANGER[] = "#!/bin/sh\necho started\nexec sleep 120\n";
// Closes its output and goes on running.
char const SILENT_HANGER[] = "#!/bin/sh\nexec >/dev/null 2>&1\nexec sleep 120\n";

struct Definition {
    QList<std::tuple<QString, QString, unsigned int, unsigned int>> conditions;
    bool notify = true;
    bool ignoreFurther = false;
    QList<QPair<QString, QString>> handlers;
};

class NotificationHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        mSavedLog = qgetenv("NOTIFY_TEST_LOG");
        mHome = mDir.filePath(QStringLiteral("home"));
        for (char const* sub : {"bin", "db/config/notification", "db/saves/notification", "db/saves/ui", "runtime/tmp"})
            ASSERT_TRUE(QDir().mkpath(mHome + QLatin1Char('/') + QLatin1String(sub)));
        writeFile(mDir.filePath(QStringLiteral("registry.cfg")), QByteArray());
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        qputenv("NOTIFY_TEST_LOG", QFile::encodeName(logPath()));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        program(QStringLiteral("recorder"), RECORDER);
    }

    void TearDown() override
    {
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
        restore("NOTIFY_TEST_LOG", mSavedLog);
    }

    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    static void writeFile(QString const& path, QByteArray const& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    void program(QString const& name, char const* script)
    {
        QString const path = mHome + QStringLiteral("/bin/") + name;
        writeFile(path, QByteArray(script));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString logPath() const { return mDir.filePath(QStringLiteral("handler.log")); }

    // The argument lists of the handler runs so far.
    QList<QStringList> runs() const
    {
        QFile file(logPath());
        QList<QStringList> result;
        if (!file.open(QIODevice::ReadOnly))
            return result;
        QStringList current;
        for (QByteArray const& line : file.readAll().split('\n')) {
            if (line == "--") {
                result.append(current);
                current.clear();
            } else if (!line.isEmpty()) {
                current.append(QString::fromUtf8(line));
            }
        }
        return result;
    }

    // A handler file naming program with these arguments.
    void handlerFile(QString const& file, QString const& executable, QStringList const& arguments = {})
    {
        XmlList list = emptyList();
        XmlList executables = emptyList();
        executables.set(QStringLiteral("WinExecutable"), QStringLiteral("ignored.exe"), XmlList::eSetCreate);
        executables.set(QStringLiteral("UnixExecutable"), executable, XmlList::eSetCreate);
        list.set(QStringLiteral("HandlerExecutable"), executables, XmlList::eSetCreate);
        XmlList args = emptyList();
        for (QString const& argument : arguments)
            args.set(QStringLiteral("HandlerArg"), argument, XmlList::eSetCreate);
        args.set(QStringLiteral("Other"), QStringLiteral("not an argument"), XmlList::eSetCreate);
        list.set(QStringLiteral("UnixHandlerArgs"), args, XmlList::eSetCreate);
        XmlList windowsArgs = emptyList();
        windowsArgs.set(QStringLiteral("HandlerArg"), QStringLiteral("windows only"), XmlList::eSetCreate);
        list.set(QStringLiteral("WinHandlerArgs"), windowsArgs, XmlList::eSetCreate);
        writeFile(mHome + QStringLiteral("/db/config/notification/") + file, list.toBinary());
    }

    void definitions(QList<Definition> const& all)
    {
        XmlList file = emptyList();
        for (Definition const& definition : all) {
            XmlList item = emptyList();
            XmlList conditions = emptyList();
            for (auto const& c : definition.conditions) {
                XmlList condition = emptyList();
                condition.set(QStringLiteral("CriteriaName"), std::get<0>(c), XmlList::eSetCreate);
                condition.set(QStringLiteral("CriteriaValue"), std::get<1>(c), XmlList::eSetCreate);
                condition.set(QStringLiteral("CriteriaDataType"), std::get<2>(c), XmlList::eSetCreate);
                condition.set(QStringLiteral("CriteriaComparator"), std::get<3>(c), XmlList::eSetCreate);
                conditions.set(QStringLiteral("Criteria"), condition, XmlList::eSetCreate);
            }
            item.set(QStringLiteral("CriteriaList"), conditions, XmlList::eSetCreate);
            XmlList action = emptyList();
            action.set(QStringLiteral("Notigy"), definition.notify, XmlList::eSetCreate);
            action.set(QStringLiteral("IgnoreFurther"), definition.ignoreFurther, XmlList::eSetCreate);
            item.set(QStringLiteral("Action"), action, XmlList::eSetCreate);
            XmlList handlers = emptyList();
            for (auto const& h : definition.handlers) {
                XmlList handler = emptyList();
                handler.set(QStringLiteral("HandlerName"), h.first, XmlList::eSetCreate);
                handler.set(QStringLiteral("HandlerFileName"), h.second, XmlList::eSetCreate);
                handlers.set(QStringLiteral("Handler"), handler, XmlList::eSetCreate);
            }
            item.set(QStringLiteral("HandlerList"), handlers, XmlList::eSetCreate);
            file.set(QStringLiteral("Definition"), item, XmlList::eSetCreate);
        }
        writeFile(mHome + QStringLiteral("/db/saves/notification/notification.cfg"), file.toBinary());
    }

    static Results::Result record(QString const& sequence, QString const& category, QString const& level)
    {
        Results::Result r;
        r.add(QStringLiteral("SequenceNumber"), sequence);
        r.add(QStringLiteral("Category"), category);
        r.add(QStringLiteral("Source"), QStringLiteral("NODE1"));
        r.add(QStringLiteral("Level"), level);
        r.add(QStringLiteral("Log"), QStringLiteral("Disk full"));
        return r;
    }

    static Results results(std::initializer_list<Results::Result> records)
    {
        Results all;
        for (Results::Result const& r : records)
            all.add(r);
        return all;
    }

    // One definition without conditions whose handler "Mail" (mail.cfg) runs
    // the recorder.
    Definition recorderDefinition()
    {
        handlerFile(QStringLiteral("mail.cfg"), QStringLiteral("recorder"));
        Definition definition;
        definition.handlers = {{QStringLiteral("Mail"), QStringLiteral("mail.cfg")}};
        return definition;
    }

    // Reports kept, definitions read.
    bool load(NotificationHandler& handler)
    {
        attach(handler);
        return handler.loadCriteria();
    }

    // A handler whose failure records are kept as their composed texts.
    void attach(NotificationHandler& handler)
    {
        handler.report([this](QString const& format, QStringList const& values) {
            QString text = format;
            for (int i = 0; i < values.size(); ++i)
                text.replace(QStringLiteral("%%1s").arg(i + 1), values[i]);
            std::lock_guard<std::mutex> lock(mReportsMutex);
            mReports.append(text);
        });
    }

    QStringList reports()
    {
        std::lock_guard<std::mutex> lock(mReportsMutex);
        return mReports;
    }

    QTemporaryDir mDir;
    QString mHome;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    QByteArray mSavedLog;
    std::mutex mReportsMutex;
    QStringList mReports;
};

} // namespace

TEST_F(NotificationHandlerTest, MatchingRecordWritesTheEventFileAndRunsTheProgram)
{
    handlerFile(QStringLiteral("mail.cfg"), QStringLiteral("recorder"),
                {QStringLiteral("a@example.com b@example.com"), QStringLiteral("second")});
    Definition definition;
    definition.conditions = {{QStringLiteral("Level"), QStringLiteral("4"), 7u, 3u}};
    definition.handlers = {{QStringLiteral("Mail"), QStringLiteral("mail.cfg")}};
    definitions({definition});

    NotificationHandler handler;
    ASSERT_TRUE(load(handler));
    ASSERT_EQ(handler.criteria().size(), 1);
    handler.handleRecords(results({record(QStringLiteral("1234"), QStringLiteral("Disk"), QStringLiteral("4")),
                                   record(QStringLiteral("1235"), QStringLiteral("Disk"), QStringLiteral("2"))}));

    QString const eventFile = mHome + QStringLiteral("/runtime/tmp/notifier/mail/event1234.cfg");
    ASSERT_EQ(runs().size(), 1);
    EXPECT_EQ(runs()[0],
              (QStringList{eventFile, QStringLiteral("a@example.com b@example.com"), QStringLiteral("second")}));
    EXPECT_TRUE(reports().isEmpty()) << reports().join(QLatin1Char('\n')).toStdString();
    QDir const work(mHome + QStringLiteral("/runtime/tmp/notifier/mail"));
    EXPECT_EQ(work.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("event1234.cfg")});

    Quarn::Config event;
    ASSERT_TRUE(event.load(eventFile, QString()));
    XmlList details;
    ASSERT_TRUE(event.get(details, QStringLiteral("NotificationDetailList")));
    QStringList pairs;
    for (Quarn::XmlListIterator it = details.first(); !it.isNull(); it.next()) {
        EXPECT_EQ(it.name(), QStringLiteral("NotificationDetail"));
        pairs.append(it.getString(QStringLiteral("NotificationDetailFieldName")) + QLatin1Char('=') +
                     it.getString(QStringLiteral("NotificationDetailFieldValue")));
    }
    EXPECT_EQ(pairs, (QStringList{QStringLiteral("SequenceNumber=1234"), QStringLiteral("Category=Disk"),
                                  QStringLiteral("Source=NODE1"), QStringLiteral("Level=4"),
                                  QStringLiteral("Log=Disk full")}));
}

TEST_F(NotificationHandlerTest, NotificationCategoryNeverRunsAHandler)
{
    definitions({recorderDefinition()});
    NotificationHandler handler;
    ASSERT_TRUE(load(handler));

    Results::Result second = record(QStringLiteral("8"), QStringLiteral("Disk"), QStringLiteral("4"));
    second.add(QStringLiteral("Category"), QStringLiteral("Notification"));
    handler.handleRecords(results({record(QStringLiteral("7"), QStringLiteral("Notification"), QStringLiteral("4")),
                                   second,
                                   record(QStringLiteral("9"), QStringLiteral("notification"), QStringLiteral("4"))}));
    // Only the exact category is skipped, wherever the field stands.
    ASSERT_EQ(runs().size(), 1);
    EXPECT_TRUE(runs()[0][0].endsWith(QStringLiteral("/event9.cfg")));
}

TEST_F(NotificationHandlerTest, IgnoreFurtherAndActionsWithoutNotify)
{
    handlerFile(QStringLiteral("first.cfg"), QStringLiteral("recorder"), {QStringLiteral("first")});
    handlerFile(QStringLiteral("second.cfg"), QStringLiteral("recorder"), {QStringLiteral("second")});
    Definition silent;
    silent.notify = false;
    silent.handlers = {{QStringLiteral("Silent"), QStringLiteral("first.cfg")}};
    Definition first;
    first.conditions = {{QStringLiteral("Category"), QStringLiteral("DISK"), 1u, 1u}};
    first.ignoreFurther = true;
    first.handlers = {{QStringLiteral("First"), QStringLiteral("first.cfg")}};
    Definition second;
    second.handlers = {{QStringLiteral("Second"), QStringLiteral("second.cfg")}};
    definitions({silent, first, second});
    NotificationHandler handler;
    ASSERT_TRUE(load(handler));

    handler.handleRecords(results({record(QStringLiteral("1"), QStringLiteral("Disk"), QStringLiteral("4")),
                                   record(QStringLiteral("2"), QStringLiteral("Tape"), QStringLiteral("4"))}));
    QList<QStringList> const all = runs();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].mid(1), QStringList{QStringLiteral("first")});
    EXPECT_EQ(all[1].mid(1), QStringList{QStringLiteral("second")});
    EXPECT_TRUE(all[1][0].endsWith(QStringLiteral("/notifier/second/event2.cfg")));
}

TEST_F(NotificationHandlerTest, ProgramOutputIsTheFailureText)
{
    program(QStringLiteral("complainer"), COMPLAINER);
    program(QStringLiteral("blanks"), BLANKS);
    handlerFile(QStringLiteral("complain.cfg"), QStringLiteral("complainer"));
    handlerFile(QStringLiteral("blank.cfg"), QStringLiteral("blanks"));
    Definition definition;
    definition.handlers = {{QStringLiteral("Pager"), QStringLiteral("complain.cfg")},
                           {QStringLiteral("Quiet"), QStringLiteral("blank.cfg")}};
    definitions({definition});
    NotificationHandler handler;
    ASSERT_TRUE(load(handler));
    handler.handleRecords(results({record(QStringLiteral("3"), QStringLiteral("Disk"), QStringLiteral("4"))}));
    // The carriage return stays, line feeds become blanks, white space only is success.
    EXPECT_EQ(reports(), QStringList{QStringLiteral("Pager notifier failed. (first line\r second line)")});
}

// Without a stand-in, a failure is a level-4 record of category
// "Notification" in the context's system log, the program's output a value of
// its own so that it is never read as the record's format.
TEST_F(NotificationHandlerTest, FailureIsASystemLogRecord)
{
    program(QStringLiteral("complainer"), COMPLAINER);
    handlerFile(QStringLiteral("complain.cfg"), QStringLiteral("complainer"));
    Definition definition;
    definition.handlers = {{QStringLiteral("Pager %1s"), QStringLiteral("complain.cfg")}};
    definitions({definition});
    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Log Daemon"));
    ASSERT_TRUE(static_cast<bool>(context));
    NotificationHandler handler;
    ASSERT_TRUE(handler.loadCriteria());
    handler.handleRecords(results({record(QStringLiteral("3"), QStringLiteral("Disk"), QStringLiteral("4"))}));

    // A standalone context has no log keeper to send to: the record stays.
    XmlList const entry = Quarn::Context::logging()->entry();
    QString category, format, name, text;
    unsigned int level = 0;
    entry.get(category, QStringLiteral("Category"));
    entry.get(level, QStringLiteral("Level"));
    entry.get(format, QStringLiteral("Arg"));
    entry.get(name, QStringLiteral("%1s"));
    entry.get(text, QStringLiteral("%2s"));
    EXPECT_EQ(category, QStringLiteral("Notification"));
    EXPECT_EQ(level, 4u);
    EXPECT_EQ(format, QStringLiteral("%1s notifier failed. (%2s)"));
    EXPECT_EQ(name, QStringLiteral("Pager %1s"));
    EXPECT_EQ(text, QStringLiteral("first line\r second line"));
}

TEST_F(NotificationHandlerTest, HungProgramIsKilledAfterTheBound)
{
    program(QStringLiteral("hanger"), HANGER);
    program(QStringLiteral("silenthanger"), SILENT_HANGER);
    handlerFile(QStringLiteral("hang.cfg"), QStringLiteral("hanger"));
    handlerFile(QStringLiteral("silent.cfg"), QStringLiteral("silenthanger"));
    handlerFile(QStringLiteral("after.cfg"), QStringLiteral("recorder"));
    Definition definition;
    definition.handlers = {{QStringLiteral("Hang"), QStringLiteral("hang.cfg")},
                           {QStringLiteral("Silent"), QStringLiteral("silent.cfg")},
                           {QStringLiteral("After"), QStringLiteral("after.cfg")}};
    definitions({definition});
    // The bound comes from log.cfg.
    XmlList settings = emptyList();
    settings.set(QStringLiteral("NotifierTimeout"), 1u, XmlList::eSetCreate);
    writeFile(mHome + QStringLiteral("/db/config/log.cfg"), settings.toBinary());

    NotificationHandler handler;
    EXPECT_EQ(handler.timeoutMilliseconds(), 1000u);
    ASSERT_TRUE(load(handler));
    QElapsedTimer timer;
    timer.start();
    handler.handleRecords(results({record(QStringLiteral("5"), QStringLiteral("Disk"), QStringLiteral("4"))}));
    EXPECT_LT(timer.elapsed(), 60000);
    // What the program said before the bound comes first (a slow start
    // under load may leave it nothing to say).
    QStringList const failed = reports();
    ASSERT_EQ(failed.size(), 2);
    EXPECT_TRUE(failed[0] == QStringLiteral("Hang notifier failed. (started; no end within 1 seconds, stopped)") ||
                failed[0] == QStringLiteral("Hang notifier failed. (no end within 1 seconds, stopped)"))
        << failed[0].toStdString();
    EXPECT_EQ(failed[1], QStringLiteral("Silent notifier failed. (no end within 1 seconds, stopped)"));
    // The handler behind them still ran.
    EXPECT_EQ(runs().size(), 1);
}

TEST_F(NotificationHandlerTest, DefaultBoundIsSixtySeconds)
{
    NotificationHandler handler;
    EXPECT_EQ(handler.timeoutMilliseconds(), 60000u);
}

TEST_F(NotificationHandlerTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    // A program outside <home>/bin that would otherwise run.
    QString const outside = mDir.filePath(QStringLiteral("outside"));
    writeFile(outside, QByteArray(RECORDER));
    QFile::setPermissions(outside, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QDir().mkpath(mHome + QStringLiteral("/bin/sub")));
    program(QStringLiteral("sub/recorder"), RECORDER);

    struct Case {
        QString file;
        QString executable;
    };
    QList<Case> const cases = {
        {QStringLiteral("up.cfg"), QStringLiteral("../../outside")},
        {QStringLiteral("absolute.cfg"), outside},
        {QStringLiteral("sub.cfg"), QStringLiteral("sub/recorder")},
        {QStringLiteral("dots.cfg"), QStringLiteral("..")},
        {QStringLiteral("empty.cfg"), QString()},
        {QStringLiteral("missing.cfg"), QStringLiteral("no-such-program")},
    };
    Definition definition;
    for (Case const& c : cases) {
        handlerFile(c.file, c.executable);
        definition.handlers.append(qMakePair(c.file, c.file));
    }
    // Handler files that are not one path component, or whose work directory
    // would not be one.
    handlerFile(QStringLiteral("fine.cfg"), QStringLiteral("recorder"));
    for (QString const& file : {QStringLiteral("../notification/fine.cfg"), QStringLiteral("/etc/fine.cfg"),
                                QStringLiteral(".."), QStringLiteral("......"), QStringLiteral("absent.cfg")})
        definition.handlers.append(qMakePair(file, file));
    definitions({definition});

    NotificationHandler handler;
    ASSERT_TRUE(load(handler));
    handler.handleRecords(results({record(QStringLiteral("6"), QStringLiteral("Disk"), QStringLiteral("4"))}));
    EXPECT_TRUE(runs().isEmpty());
    QStringList expected;
    for (auto const& h : definition.handlers)
        expected.append(QStringLiteral("Error spawning ") + h.first + QStringLiteral(" notifier"));
    EXPECT_EQ(reports(), expected);
    // Nothing was written beside the notifier directory.
    EXPECT_EQ(QDir(mHome + QStringLiteral("/runtime/tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("notifier")});
}

TEST_F(NotificationHandlerTest, MissingFileThenReload)
{
    NotificationHandler handler;
    attach(handler);
    EXPECT_FALSE(handler.loadCriteria());
    EXPECT_TRUE(handler.criteria().isEmpty());
    handler.handleRecords(results({record(QStringLiteral("1"), QStringLiteral("Disk"), QStringLiteral("4"))}));
    EXPECT_TRUE(runs().isEmpty());

    Definition definition = recorderDefinition();
    definitions({definition, definition});
    EXPECT_TRUE(handler.loadCriteria());
    EXPECT_EQ(handler.criteria().size(), 2);
    // A record without a sequence number notifies into "event.cfg", once per matching definition.
    Results::Result bare;
    bare.add(QStringLiteral("Category"), QStringLiteral("Disk"));
    handler.handleRecords(results({bare}));
    ASSERT_EQ(runs().size(), 2);
    EXPECT_EQ(runs()[0][0], mHome + QStringLiteral("/runtime/tmp/notifier/mail/event.cfg"));
}

TEST_F(NotificationHandlerTest, NodeGroupsFromTheConsolesFiles)
{
    QString const ui = mHome + QStringLiteral("/db/saves/ui/");
    writeFile(ui + QStringLiteral("servers.res"),
              "<root><Group name=\"Servers\"><Node name=\"NODE1\"/><Folder><Node name=\"NODE2\"/></Folder>"
              "<Node name=\"\"/><Node name=\"NODE1\"/></Group><Group name=\"Later\"><Node name=\"X\"/></Group></root>");
    writeFile(ui + QStringLiteral("unnamed.res"), "<root><Group><Node name=\"NODE3\"/></Group></root>");
    writeFile(ui + QStringLiteral("broken.res"), "<root><Group name=\"Broken\"><Node name=\"NODE4\"/>");
    writeFile(ui + QStringLiteral("other.txt"), "<root><Group name=\"Other\"><Node name=\"NODE5\"/></Group></root>");
    NotificationHandler handler;
    handler.loadGroups();
    NodeGroups const& groups = handler.groups();
    EXPECT_EQ(groups.size(), 3);
    EXPECT_EQ(groups.count(QStringLiteral("Servers"), QStringLiteral("NODE1")), 2);
    EXPECT_TRUE(groups.contains(QStringLiteral("Servers"), QStringLiteral("NODE2")));
}

TEST_F(NotificationHandlerTest, InternalMessagesOnlyFromTheLogKeeper)
{
    definitions({recorderDefinition()});
    NotificationHandler handler;
    ASSERT_TRUE(load(handler));
    Quarn::Msg message(Quarn::Authorization(), Quarn::MsgAddress(Quarn::MsgAddress::Router),
                       Quarn::MsgAddress(Quarn::MsgAddress::Manager), LogKeeperMessages::INTERNAL_LIVE_LOG, XmlList());
    message.rawData(results({record(QStringLiteral("1"), QStringLiteral("Disk"), QStringLiteral("4"))}).pack());
    EXPECT_EQ(handler.handleLiveLog(message), Quarn::eMsgResultHandled);
    EXPECT_TRUE(runs().isEmpty());
}

// The thread as the log keeper runs it: started as a child, fed records as
// "InternalLiveLog", told to reload, and stopped with its owner.
TEST_F(NotificationHandlerTest, ThreadHandlesLiveRecordsUntilStopped)
{
    Definition definition = recorderDefinition();
    definition.conditions = {{QStringLiteral("Level"), QStringLiteral("4"), 7u, 1u}};
    definitions({definition});

    Quarn::Context context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Log Daemon"));
    ASSERT_TRUE(static_cast<bool>(context));
    Quarn::ChildManager owner;
    owner.initialize(Quarn::ChildManager::CMRunning, Quarn::ChildManager::eDoNotHonorHubShutdown);
    boost::shared_ptr<NotificationHandler> const handler = boost::make_shared<NotificationHandler>();
    handler->contextType(Quarn::Context::eContextStandalone);
    attach(*handler);
    Quarn::ChildManager::ChildPointer const child = NotificationHandler::start(owner, handler);
    ASSERT_TRUE(child);

    auto send = [&](QString const& name, Results const* records) {
        Quarn::Msg message(child->address(), name, emptyList());
        if (records != nullptr) {
            Results copy = *records;
            message.rawData(copy.pack());
        }
        EXPECT_TRUE(message.send());
    };
    auto waitForRuns = [&](int count) {
        QDeadlineTimer const deadline(30000);
        while (runs().size() < count && !deadline.hasExpired())
            Quarn::Msg::wait(1);
        return runs().size() == count;
    };

    Results const first = results({record(QStringLiteral("10"), QStringLiteral("Disk"), QStringLiteral("4")),
                                   record(QStringLiteral("11"), QStringLiteral("Disk"), QStringLiteral("3"))});
    send(LogKeeperMessages::INTERNAL_LIVE_LOG, &first);
    ASSERT_TRUE(waitForRuns(1));
    EXPECT_TRUE(runs()[0][0].endsWith(QStringLiteral("/event10.cfg")));

    // After a reload every level notifies.
    definition.conditions.clear();
    definitions({definition});
    send(LogKeeperMessages::INTERNAL_CHANGE_NOTIFICATION_CRITERIA, nullptr);
    Results const second = results({record(QStringLiteral("12"), QStringLiteral("Disk"), QStringLiteral("3"))});
    send(LogKeeperMessages::INTERNAL_LIVE_LOG, &second);
    ASSERT_TRUE(waitForRuns(2));
    EXPECT_TRUE(runs()[1][0].endsWith(QStringLiteral("/event12.cfg")));

    // Raw data that does not unpack is dropped; the thread goes on.
    Quarn::Msg bad(child->address(), LogKeeperMessages::INTERNAL_LIVE_LOG, emptyList());
    boost::shared_ptr<Quarn::Buffer> const junk(new Quarn::Buffer(QByteArray("\xff\xff\xff\xff", 4)));
    bad.rawData(junk);
    EXPECT_TRUE(bad.send());
    send(LogKeeperMessages::INTERNAL_LIVE_LOG, &second);
    ASSERT_TRUE(waitForRuns(3));

    owner.release();
    EXPECT_EQ(owner.childCount(), 0u);
    EXPECT_TRUE(reports().isEmpty());
}

// The e-mail notifier as a handler program: a level-4 record reaches the SMTP
// sink through msmtp; with the sink gone, msmtp's complaint comes back as the
// handler's failure record, which itself notifies nobody.
TEST_F(NotificationHandlerTest, MailNotifierDeliversThroughMsmtp)
{
    ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_MAILNOTIFIER), mHome + QStringLiteral("/bin/mailnotifier")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/msmtp"), mHome + QStringLiteral("/bin/msmtp")));
    SmtpSink sink;
    ASSERT_TRUE(sink.start());
    QString const clientConfig = mHome + QStringLiteral("/db/config/notification/msmtp.cfg");
    writeFile(clientConfig, QStringLiteral("account default\nhost 127.0.0.1\nport %1\nfrom keldram@localhost\n"
                                           "auth off\ntls off\n")
                                .arg(sink.port())
                                .toUtf8());
    QFile::setPermissions(clientConfig, QFile::ReadOwner | QFile::WriteOwner);
    handlerFile(QStringLiteral("mail.cfg"), QStringLiteral("mailnotifier"), {QStringLiteral("ops@example.com")});
    Definition definition;
    definition.conditions = {{QStringLiteral("Level"), QStringLiteral("4"), 7u, 3u}};
    definition.handlers = {{QStringLiteral("Mail"), QStringLiteral("mail.cfg")}};
    definitions({definition});
    NotificationHandler handler;
    ASSERT_TRUE(load(handler));

    handler.handleRecords(results({record(QStringLiteral("1234"), QStringLiteral("Disk"), QStringLiteral("4"))}));
    EXPECT_TRUE(reports().isEmpty()) << reports().join(QLatin1Char('\n')).toStdString();
    QJsonObject const mail = sink.nextMail();
    EXPECT_EQ(mail.value(QStringLiteral("subject")).toString(), QStringLiteral("Keldram Notification 1234"));
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("rcpt"))), QStringList{QStringLiteral("ops@example.com")});
    EXPECT_EQ(SmtpSink::strings(mail.value(QStringLiteral("lines"))),
              (QStringList{QStringLiteral("Message: Disk full"), QStringLiteral("Level: Error"),
                           QStringLiteral("SequenceNumber: 1234"), QStringLiteral("Category: Disk"),
                           QStringLiteral("Source: NODE1")}));
    // The notifier removes the event file it sent; nothing is left behind.
    EXPECT_TRUE(QDir(mHome + QStringLiteral("/runtime/tmp/notifier/mail")).isEmpty());

    sink.stop();
    handler.handleRecords(results({record(QStringLiteral("1235"), QStringLiteral("Disk"), QStringLiteral("4"))}));
    QStringList const failed = reports();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("Mail notifier failed. (msmtp: "))) << failed[0].toStdString();
    EXPECT_TRUE(failed[0].endsWith(QStringLiteral(" ended with exit code 75.)"))) << failed[0].toStdString();

    // The failure comes back as a level-4 record of its category and runs nothing.
    Results::Result back = record(QStringLiteral("1236"), QStringLiteral("Notification"), QStringLiteral("4"));
    handler.handleRecords(results({back}));
    EXPECT_EQ(reports().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(mHome + QStringLiteral("/runtime/tmp/notifier/mail/event1236.cfg")));
}

// Under a real hub, as the log keeper runs it: the handler's thread attaches
// as a context of its own, becomes ready, and takes records only from the
// thread that started it; another context of the machine is refused.
TEST_F(NotificationHandlerTest, AttachedThreadTakesRecordsOnlyFromItsStarter)
{
    definitions({recorderDefinition()});
    HubNode node(QStringLiteral("notify@1"), mDir.path(), QByteArray(32, 'k'));
    ASSERT_TRUE(node.startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
    unsigned int const savedPort = Quarn::MsgHandlerAttached::hubPort();
    Quarn::MsgHandlerAttached::setHubPort(node.routerPort());
    Quarn::FixedPath::reset();
    ASSERT_TRUE(Quarn::FixedPath::initialize());
    {
        Quarn::Context context(Quarn::Context::eContextAttached,
                               Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                               QStringLiteral("Log Daemon"));
        ASSERT_TRUE(static_cast<bool>(context))
            << static_cast<int>(Quarn::ContextFailure::cause()) << Quarn::ContextFailure::detail().toStdString();
        Quarn::ChildManager owner;
        owner.initialize(Quarn::ChildManager::CMRunning, Quarn::ChildManager::eDoNotHonorHubShutdown);
        boost::shared_ptr<NotificationHandler> const handler = boost::make_shared<NotificationHandler>();
        attach(*handler);
        Quarn::ChildManager::ChildPointer const child = NotificationHandler::start(owner, handler);
        ASSERT_TRUE(child);
        auto packed = [&](char const* sequence) {
            Results records =
                results({record(QString::fromLatin1(sequence), QStringLiteral("Disk"), QStringLiteral("4"))});
            return records.pack();
        };
        auto waitForRuns = [&](int count) {
            QDeadlineTimer const deadline(30000);
            while (runs().size() < count && !deadline.hasExpired())
                Quarn::Msg::wait(1);
            return runs().size() == count;
        };

        // Another context of this machine sends a record and a reload.
        Quarn::MsgAddress const target = child->address();
        std::thread foreign([target, &packed] {
            Quarn::Context other(Quarn::Context::eContextAttached,
                                 Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eAttachOnce,
                                 QStringLiteral("Intruder"));
            ASSERT_TRUE(static_cast<bool>(other));
            Quarn::Msg message(target, LogKeeperMessages::INTERNAL_LIVE_LOG, emptyList());
            message.rawData(packed("66"));
            EXPECT_TRUE(message.send(true));
        });
        foreign.join();

        Quarn::Msg message(target, LogKeeperMessages::INTERNAL_LIVE_LOG, emptyList());
        message.rawData(packed("67"));
        ASSERT_TRUE(message.send());
        ASSERT_TRUE(waitForRuns(1));
        EXPECT_TRUE(runs()[0][0].endsWith(QStringLiteral("/event67.cfg")));
        // The intruder's record had long arrived; it ran nothing.
        Quarn::Msg::wait(1);
        EXPECT_EQ(runs().size(), 1);
        EXPECT_FALSE(QFileInfo::exists(mHome + QStringLiteral("/runtime/tmp/notifier/mail/event66.cfg")));

        owner.release();
        EXPECT_EQ(owner.childCount(), 0u);
    }
    Quarn::MsgHandlerAttached::setHubPort(savedPort);
    EXPECT_TRUE(node.stop());
}
