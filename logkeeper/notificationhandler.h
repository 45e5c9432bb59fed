#ifndef QUARN_LOGKEEPER_NOTIFICATIONHANDLER_H
#define QUARN_LOGKEEPER_NOTIFICATIONHANDLER_H

#include "logkeeper/notificationcriteria.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/results.h"
#include "baselibrary/threadcomms.h"

#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <functional>

// The log keeper's notification thread. It holds the notification definitions
// of "notification.cfg" and the node groups of the console's "*.res" files,
// and matches every record the log keeper hands it ("InternalLiveLog", the
// records packed as a Results set) against them. For a matching definition
// that notifies, each of its handlers gets an event file with the record's
// fields and its program runs with that file's path as first argument; what
// the program prints is its failure text. Failures go to the system log as
// level-4 records of category "Notification", and records of that category
// never notify, so a failing handler cannot feed itself.
//
// Handler programs are plain file names in <home>/bin, handler files plain
// file names in the notification configuration directory; anything else is
// refused. Each program runs under a time bound ("NotifierTimeout" of log.cfg,
// seconds, default 60) and is killed when it passes it.
//
// Built on the log keeper's thread; from start() on everything belongs to the
// handler's own thread, which handles one message at a time, so nothing is
// locked. The internal messages are taken only from the thread that started
// it (the log keeper).
class NotificationHandler : public Quarn::ChildManager {
public:
    static inline QString const THREAD_NAME = QStringLiteral("Log Daemon Notification Handler");
    static inline QString const CATEGORY = QStringLiteral("Notification");
    static inline QString const TIMEOUT_KEY = QStringLiteral("NotifierTimeout");
    static constexpr unsigned int DEFAULT_TIMEOUT_SECONDS = 60;
    // Context flags of the handler's thread: no wait for the start of day,
    // wait for disconnect and for the end of day.
    static constexpr unsigned int CONTEXT_FLAGS = Quarn::Context::eDoNotWaitAtStartOfDay |
                                                  Quarn::Context::eWaitForDisconnect |
                                                  Quarn::Context::eWaitForEndOfDay;

    // How a failure reaches the system log: a format with "%1s", "%2s" and
    // the values that fill them.
    using ReportF = std::function<void(QString const& format, QStringList const& values)>;

    // Reads the bound from log.cfg; the paths come from FixedPath.
    explicit NotificationHandler(QString const& name = THREAD_NAME);
    ~NotificationHandler() override;

    // Starts handler on a thread of its own as a child of owner (not frozen;
    // its end stops owner) and waits until it is ready. The child record, or
    // null when the thread could not start or never became ready. The
    // records then go to the child's address as "InternalLiveLog" with the
    // packed Results as raw data, a reload as
    // "InternalChangeNotificationCriteria".
    static Quarn::ChildManager::ChildPointer start(Quarn::ChildManager& owner,
                                                   boost::shared_ptr<NotificationHandler> const& handler);

    // The thread body; `type` is the kind of context the thread gets
    // (attached under a hub; standalone in tests without one).
    void operator()();
    void contextType(Quarn::Context::Type type) { meContextType = type; }

    // The work of the thread, also driven directly by tests.
    bool loadCriteria();
    void loadGroups();
    void handleRecords(Quarn::Results const& records);
    void notify(NotificationCriteria const& criteria, Quarn::Results::Result const& record);

    Quarn::MsgResult handleLiveLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleChangeCriteria(Quarn::Msg const& msg);

    NotificationCriteriaList const& criteria() const { return mtCriteria; }
    NodeGroups const& groups() const { return mtGroups; }
    QString const& name() const { return msName; }
    unsigned int timeoutMilliseconds() const { return muiTimeoutMilliseconds; }
    void timeoutMilliseconds(unsigned int milliseconds) { muiTimeoutMilliseconds = milliseconds; }
    // Replaces the system log as the place failures go (tests).
    void report(ReportF report) { mtReport = std::move(report); }

    // The files read and written.
    static QString criteriaFile();
    static QString groupDirectory();
    static QString handlerDirectory();
    // The work directory of a handler file ("mail.cfg" gives tmp/notifier/mail).
    static QString workDirectory(QString const& handlerFile);
    // One path component: not empty, no "/", neither "." nor "..".
    static bool plainName(QString const& name);

private:
    void body();
    void reportFailure(QString const& format, QStringList const& values) const;
    bool sentByLogKeeper(Quarn::Msg const& msg) const;
    void runHandler(QString const& handlerName, QString const& handlerFile, Quarn::XmlList const& details,
                    QString const& sequence);

    Quarn::ThreadComms moComms;
    NotificationCriteriaList mtCriteria;
    QString const msConfigDirectory;
    NodeGroups mtGroups;
    QString const msName;
    Quarn::Context::Type meContextType;
    unsigned int muiTimeoutMilliseconds;
    ReportF mtReport;
};

#endif
