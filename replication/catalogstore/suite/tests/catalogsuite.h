#ifndef REPLICATION_CATALOGSTORE_SUITE_TESTS_CATALOGSUITE_H
#define REPLICATION_CATALOGSTORE_SUITE_TESTS_CATALOGSUITE_H

// A one-node suite for the catalogue's end-to-end tests: the run script
// starts every service on a home of the test's own (its search servers on
// ports of their own, so that suites side by side do not meet), and a
// requestor attached to the suite's hub searches the catalogue through the
// catalogue proxy, as the console's search frame does. The store's own
// listing gives what the search must find.

#include "nodewarden/tests/runscript.h"

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/results.h"

#include "platform/filenames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <boost/make_shared.hpp>

#include <unistd.h>

namespace catalogsuite {


using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

int const CATALOGUE_WAIT_MS = 300000;

// One kept version as the store's listing gives it.
struct ListedS {
    QString objId;
    QString path;
    unsigned sourceModified = 0;
    unsigned versions = 0;
};

// One version record as the catalogue's search gives it.
struct FoundS {
    QString objId;
    QString path;
    unsigned modified = 0;
    QString family;
};

// Sends `query` to the catalogue proxy from the calling thread's context, as
// the console's search frame does, and hands each page of the answer to
// `page`; true once the search finished within the wait without a store's
// error.
inline bool proxySearch(Quarn::LuceneComm::Command const& query, std::function<void(Msg const&)> const& page)
{
    static int searches = 0;
    XmlList body;
    body.clear();
    body.set(QStringLiteral("command"), query.toXml(), XmlList::eSetModify);
    QString const cookie = QStringLiteral("suite%1").arg(++searches);
    Msg request(MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
                QStringLiteral("MetadataSearchReq"), body);
    request.setCookie(cookie);
    if (!request.send(true))
        return false;
    QDeadlineTimer const deadline(WAIT_MS);
    while (!deadline.hasExpired()) {
        Msg const reply =
            Msg::wait(QStringList{QStringLiteral("MetadataSearchReply"), QStringLiteral("RequestorSearchFinished")}, 1);
        if (!reply.isValid() || reply.getCookie() != cookie)
            continue;
        if (reply.name() == QLatin1String("RequestorSearchFinished"))
            return reply.get(QStringLiteral("searchErrors"), 1u) == 0;
        page(reply);
    }
    return false;
}

// The records of one page of a search's answer; none when it carries none.
inline Quarn::Results pageRecords(Msg const& reply)
{
    Quarn::Results results;
    if (!reply.rawData() || reply.rawData()->size() == 0 || !results.unpack(reply.rawData()))
        return Quarn::Results();
    return results;
}

// A search through the catalogue proxy, as a context attached to the suite's
// hub for as long as it lives.
class SuiteRequestor {
public:
    SuiteRequestor(QString const& home, QString const& registry, unsigned hubPort)
    {
        QMap<QByteArray, QString> const values{
            {"QUARN_HOME", home}, {"QUARN_REGISTRY", registry}, {"QUARN_HUB_PORT", QString::number(hubPort)}};
        for (auto it = values.begin(); it != values.end(); ++it) {
            mtSaved.append(qMakePair(it.key(), qgetenv(it.key().constData())));
            qputenv(it.key().constData(), it.value().toUtf8());
        }
        Quarn::FixedPath::reset();
        Quarn::MsgHandlerAttached::setHubPort(hubPort);
        if (Quarn::FixedPath::initialize())
            mpoContext = std::make_unique<Quarn::Context>(Quarn::Context::eContextAttached,
                                                          Quarn::Context::eDoNotWaitAtStartOfDay,
                                                          QStringLiteral("Catalogue Suite Test"),
                                                          QStringLiteral("CatalogueSuiteTest"), QString());
    }

    ~SuiteRequestor()
    {
        mpoContext.reset();
        Quarn::MsgHandlerAttached::setHubPort(Quarn::MsgHandlerAttached::DEFAULT_HUB_PORT);
        Quarn::FixedPath::reset();
        for (auto const& value : mtSaved) {
            if (value.second.isNull())
                qunsetenv(value.first.constData());
            else
                qputenv(value.first.constData(), value.second);
        }
    }

    bool isValid() const { return mpoContext && static_cast<bool>(*mpoContext); }

    // The version records (RecordType 1) the query finds in every store;
    // false when the search did not finish or a store reported an error.
    bool versions(QList<FoundS>& found, std::function<void(Quarn::LuceneComm::Command&)> const& terms)
    {
        return records(found, 1u, terms);
    }

    // The same, of the records of one type.
    bool records(QList<FoundS>& found, unsigned recordType,
                 std::function<void(Quarn::LuceneComm::Command&)> const& terms)
    {
        found.clear();
        Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
        query.addField(QStringLiteral("RecordType"), recordType, QString());
        terms(query);
        query.maximumResults(100000);
        query.addReturn();
        return proxySearch(query, [&](Msg const& reply) {
            for (Quarn::Results::Result const& result : pageRecords(reply)) {
                bool ok = true;
                FoundS one;
                one.objId = result.value(&ok, QStringLiteral("ObjId"));
                QString const location = result.value(&ok, QStringLiteral("FileLocation"));
                QString const name = result.value(&ok, QStringLiteral("FileName"));
                one.path = location.endsWith(QLatin1Char('/')) ? location + name : location + QLatin1Char('/') + name;
                one.modified = result.value(&ok, QStringLiteral("FileModTime")).toUInt();
                one.family = result.value(&ok, QStringLiteral("FamilyId"));
                found.append(one);
            }
        });
    }

    // The number of version records the query matches in all stores, -1
    // when the search failed.
    int count(std::function<void(Quarn::LuceneComm::Command&)> const& terms)
    {
        Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
        query.addField(QStringLiteral("RecordType"), 1u, QString());
        terms(query);
        query.maximumResults(1);
        query.addReturn();
        int hits = 0;
        bool const finished = proxySearch(query, [&](Msg const& reply) {
            hits += static_cast<int>(reply.get(QStringLiteral("MetadataSearchHits"), 0u));
        });
        return finished ? hits : -1;
    }

private:
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    std::unique_ptr<Quarn::Context> mpoContext;
};

// The name the run script gives a fresh home's node, "<host>@<machine id>".
inline QString suiteNodeName()
{
    QProcess hostname;
    hostname.start(QStringLiteral("hostname"), {QStringLiteral("-s")});
    QString host = hostname.waitForFinished(30000) ? QString::fromUtf8(hostname.readAllStandardOutput()).trimmed()
                                                   : QString();
    if (host.isEmpty())
        host = QStringLiteral("node");
    QByteArray id = readAll(QStringLiteral("/etc/machine-id")).left(8);
    if (id.isEmpty())
        id = "00000000";
    return host + QLatin1Char('@') + QString::fromLatin1(id);
}

class CatalogueSuiteTest : public RunScriptTest {
protected:
    // The shipped demo policy as the run script writes it for a fresh home:
    // besides every change, it keeps the last ten versions of each file in
    // the demo store, which the catalogue records. The script applies it at
    // the first start.
    void writeVersioningPolicy()
    {
        QString const node = suiteNodeName();
        ASSERT_TRUE(QDir().mkpath(saves()));
        for (QFileInfo const& file : QDir(QStringLiteral(QUARN_SOURCE_DIR "/config/saves")).entryInfoList(QDir::Files)) {
            QByteArray text = readAll(file.filePath());
            text.replace("@NODE@", node.toUtf8())
                .replace("@LABEL@", node.section(QLatin1Char('@'), 0, 0).toUtf8())
                .replace("@DEMO@", demo().toUtf8())
                .replace("@SAVES@", saves().toUtf8());
            if (file.fileName() == QLatin1String("demo.opr")) {
                ASSERT_TRUE(text.contains("defaultname=\"Version\""));
                ASSERT_TRUE(text.contains("<retSpinBox type=\"QSpinBox\" value=\"10\"/>"));
            }
            QFile out(saves() + QLatin1Char('/') + file.fileName());
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(out.write(text), text.size());
        }
    }

    // Starts the suite on the test's home and waits until it is up with the
    // services the catalogue needs.
    void startSuite()
    {
        if (!QFileInfo::exists(home() + QStringLiteral("/db/config/log.cfg")))
            ASSERT_NO_FATAL_FAILURE(writeSearchServerConfig());
        ASSERT_NO_FATAL_FAILURE(startScript());
        mtUp = waitForUp();
        ASSERT_TRUE(mtUp.startsWith(QStringLiteral("Quarn is up; running: "))) << mtOutput.join(u'\n').toStdString();
        // The script gives the optional services a minute; under load the
        // catalogue's take longer to come up. The catalogue store starts its
        // metadata services and its search program through the hub.
        for (char const* program : {"nodewarden", "repository", "distributor", "catalogstore", "catalogproxy",
                                    "catversionsvc", "catsnapshotsvc", "catsearch"}) {
            QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
            while (childOfHub(QString::fromLatin1(program)) == 0 && !deadline.hasExpired())
                QThread::msleep(250);
            ASSERT_NE(childOfHub(QString::fromLatin1(program)), 0) << program << " does not run: " << mtUp.toStdString();
        }
    }

    // Waits until the first synchronisation of the protected tree, which
    // the policy's first distribution starts, has ended. A file written
    // while it runs reaches the store twice: through the scan, and again as
    // the change the capture daemon journaled meanwhile, which is applied
    // over the scan's copy as a version of its own.
    void waitForFirstSynchronisation()
    {
        QDir const traces(home() + QStringLiteral("/runtime/trace"));
        QRegularExpression const ended(
            QStringLiteral("'(Completed|Files/directories in flux performing|Unable to perform|Error performing) %1s "));
        QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
        do {
            for (QString const& name : traces.entryList({QStringLiteral("resyncacceptor-*.tra")}, QDir::Files)) {
                if (ended.match(QString::fromUtf8(readAll(traces.filePath(name)))).hasMatch())
                    return;
            }
            QThread::msleep(250);
        } while (!deadline.hasExpired());
        FAIL() << "the first synchronisation of the protected tree did not end";
    }

    // Starts the suite and waits until its policy is in force: applied, its
    // first synchronisation over, and a first file written into the demo
    // tree catalogued (the capture daemon takes its rules on its own time).
    // The requestor it leaves in mpoRequestor searches the catalogue.
    void startCatalogued()
    {
        ASSERT_NO_FATAL_FAILURE(startSuite());
        QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
        ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(waitForFirstSynchronisation());
        mpoRequestor = std::make_unique<SuiteRequestor>(home(), registry(), muiHubPort);
        ASSERT_TRUE(mpoRequestor->isValid());
        ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
        QList<FoundS> const probe = waitForVersions(*mpoRequestor, 1, [](Quarn::LuceneComm::Command& query) {
            query.addField(QStringLiteral("FileName"), QStringLiteral("probe"), QString());
        });
        ASSERT_EQ(probe.size(), 1) << "the first file was not catalogued";
    }

    void stopSuite()
    {
        // A script that has ended has no process id: a signal to 0 would go
        // to the test program's own process group.
        qint64 const script = mScript.processId();
        ASSERT_GT(script, 0) << "the script ended before it was stopped: " << mtOutput.join(u'\n').toStdString();
        ::kill(static_cast<pid_t>(script), SIGTERM);
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(mScript.exitCode(), 0) << mtOutput.join(u'\n').toStdString();
        mtPids.clear();
    }

    // The pid of the running program of the home's bin folder that is a child
    // of the suite's hub, or 0.
    qint64 childOfHub(QString const& program) const
    {
        QRegularExpressionMatch const hub = QRegularExpression(QStringLiteral("the hub \\(pid (\\d+)\\)")).match(mtUp);
        if (!hub.hasMatch())
            return 0;
        QString const target = QFileInfo(home() + QStringLiteral("/bin/") + program).canonicalFilePath();
        for (QString const& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            qint64 const pid = entry.toLongLong(&number);
            if (!number)
                continue;
            QByteArray const status = readAll(QStringLiteral("/proc/%1/status").arg(pid));
            if (!status.contains("\nPPid:\t" + hub.captured(1).toUtf8() + '\n'))
                continue;
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == target)
                return pid;
        }
        return 0;
    }

    static void writeFile(QString const& path, QByteArray const& content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    // The store's id once it holds `names` names, as the repository's
    // statistics give it; empty when that did not come in time.
    QString waitForStore(int names)
    {
        QRegularExpression const storeLine(QStringLiteral("^\\s*Store repository-\\S+-([0-9A-Fa-f]+)$"),
                                           QRegularExpression::MultilineOption);
        QRegularExpression const countLine(QStringLiteral("^\\s*File Count\\s+(\\d+)$"),
                                           QRegularExpression::MultilineOption);
        QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
        QString last;
        do {
            QString failure;
            last = QString::fromUtf8(run(QStringLiteral(QUARN_REPOSITORYMETRICS), {QStringLiteral("-d")}, failure));
            QRegularExpressionMatch const store = storeLine.match(last);
            QRegularExpressionMatch const count = countLine.match(last);
            if (store.hasMatch() && count.hasMatch() && count.captured(1).toInt() >= names)
                return store.captured(1);
            QThread::msleep(TOOL_POLL_MS);
        } while (!deadline.hasExpired());
        ADD_FAILURE() << "the store did not reach " << names << " names; last statistics:\n" << last.toStdString();
        return QString();
    }

    // Searches until the search finds `count` versions (or the wait ends);
    // what it found last.
    QList<FoundS> waitForVersions(SuiteRequestor& requestor, int count,
                                  std::function<void(Quarn::LuceneComm::Command&)> const& terms)
    {
        QList<FoundS> found;
        QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
        while (!deadline.hasExpired()) {
            if (requestor.versions(found, terms) && found.size() >= count)
                break;
            QThread::msleep(1000);
        }
        return found;
    }

    // Every version the stopped store keeps, by the store's own listing.
    QList<ListedS> listing(QString const& store)
    {
        QString failure;
        QByteArray const text = run(QStringLiteral(QUARN_STORELISTING), {store}, failure);
        EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
        QList<ListedS> listed;
        for (QByteArray const& line : text.split('\n')) {
            QList<QByteArray> const fields = line.split('\t');
            if (fields.size() < 9)
                continue;
            ListedS one;
            one.objId = QString::fromUtf8(fields.at(0));
            one.sourceModified = fields.at(3).toUInt();
            one.versions = fields.at(7).toUInt();
            one.path = Quarn::Platform::fileNameFromBytes(fields.at(8));
            if (!one.path.startsWith(QLatin1Char('/')))
                one.path.prepend(QLatin1Char('/'));
            listed.append(one);
        }
        return listed;
    }

    QString mtUp;
    std::unique_ptr<SuiteRequestor> mpoRequestor;
};

// "object id path" of each version, one a line, sorted: comparisons name
// what differs.
inline std::string text(QStringList lines)
{
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

inline std::string keys(QList<FoundS> const& found)
{
    QStringList out;
    for (FoundS const& one : found)
        out.append(one.objId + QLatin1Char(' ') + one.path);
    return text(out);
}

inline std::string keys(QList<ListedS> const& listed)
{
    QStringList out;
    for (ListedS const& one : listed)
        out.append(one.objId + QLatin1Char(' ') + one.path);
    return text(out);
}

// One record as a search gives it: each field's name and value.
using RecordS = QMap<QString, QString>;

// Every record that `query` finds through the catalogue proxy, searched from
// the context of a live SuiteRequestor, whatever the records' type; false
// when the search did not finish or a store reported an error.
inline bool proxyRecords(QList<RecordS>& found, Quarn::LuceneComm::Command query)
{
    found.clear();
    query.maximumResults(100000);
    query.addReturn();
    return proxySearch(query, [&](Msg const& reply) {
        for (Quarn::Results::Result const& result : pageRecords(reply)) {
            RecordS one;
            for (Quarn::Results::Field const& field : result)
                one.insert(field.name(), field.value());
            found.append(one);
        }
    });
}

// The records of one of the catalogue's indexes (an index kind that opens
// and closes the index for each search, so that the store's own
// connections are not disturbed) that `terms` select, with the fields
// named; searched on the suite's own servers while a SuiteRequestor lives.
// False when the search failed.
inline bool indexRecords(QList<RecordS>& found, unsigned kind, QStringList const& fields,
                         std::function<void(Quarn::LuceneComm::Command&)> const& terms)
{
    found.clear();
    MdDb index;
    if (!index.indexAndPort(boost::make_shared<Quarn::MsgCondition>(), MdDbIndexConfig(), kind))
        return false;
    Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(kind));
    terms(query);
    query.resultsPerPage(500);
    query.maximumResults(100000);
    query.addReturn();
    Quarn::LuceneComm::Reply reply;
    QList<Quarn::LuceneComm::Reply> results;
    bool const searched = index.searchCommand(reply, query, true);
    if (searched && reply.matches() != 0)
        while (index.searchResultsLeft(reply) > 0 && index.searchResultList(results, reply, true))
            continue;
    index.closeIndex();
    index.disconnect();
    for (Quarn::LuceneComm::Reply const& result : results) {
        RecordS one;
        for (QString const& name : fields) {
            bool ok = true;
            QString const value = result.field(&ok, name);
            if (ok)
                one.insert(name, value);
        }
        found.append(one);
    }
    return searched;
}

// Pulls the manual trigger `name` of the suite's scheduler (of `machine`
// when given: the scheduler of the node whose policy holds the schedule),
// from the context of a live SuiteRequestor, until a schedule fires (the
// scheduler knows the trigger only once it has loaded the rule set); false
// when none fired in time.
inline bool fireManualTrigger(QString const& name, QString const& machine = QString())
{
    MsgAddress const scheduler = machine.isEmpty()
                                     ? MsgAddress(QStringLiteral("Scheduler"), QStringLiteral("Scheduler"))
                                     : MsgAddress(Quarn::MachineName(machine), QStringLiteral("Scheduler"),
                                                  QStringLiteral("Scheduler"));
    QDeadlineTimer const deadline(CATALOGUE_WAIT_MS);
    while (!deadline.hasExpired()) {
        XmlList body;
        body.clear();
        body.set(QStringLiteral("ActivationName"), name, XmlList::eSetModify);
        body.set(QStringLiteral("UserTag"), QStringLiteral("suite"), XmlList::eSetModify);
        if (!Msg(scheduler, QStringLiteral("SchedulerManualTriggerRequest"), body).send(true))
            return false;
        Msg const reply = Msg::wait(QStringLiteral("SchedulerManualTriggerReply"), 30);
        if (reply.isValid() && reply.get(QStringLiteral("ActivationCount"), 0u) > 0)
            return true;
        QThread::msleep(500);
    }
    return false;
}

} // namespace catalogsuite

#endif
