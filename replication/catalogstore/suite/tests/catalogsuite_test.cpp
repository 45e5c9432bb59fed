// The catalogue of a one-node suite, end to end: the run script starts the
// whole suite on a fresh home whose demo policy keeps versions; files written
// into the protected demo tree go through the capture daemon, the distributor
// and the repository into the store, the store's change events through the
// catalogue store into its version service, and the catalogue proxy's search
// (the one the console's search frame sends) finds them by name, by path and
// by time, exactly as the store's own listing holds them.

#include "nodewarden/tests/runscript.h"

#include "replication/catalogstore/mddbfields.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/results.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace {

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
        found.clear();
        Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eMultiDb));
        query.addField(QStringLiteral("RecordType"), 1u, QString());
        terms(query);
        query.maximumResults(100000);
        query.addReturn();
        XmlList body;
        body.clear();
        body.set(QStringLiteral("command"), query.toXml(), XmlList::eSetModify);
        QString const cookie = QStringLiteral("suite%1").arg(++miSearches);
        Msg request(MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
                    QStringLiteral("MetadataSearchReq"), body);
        request.setCookie(cookie);
        if (!request.send(true))
            return false;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Msg const reply = Msg::wait(QStringList{QStringLiteral("MetadataSearchReply"),
                                                    QStringLiteral("RequestorSearchFinished")},
                                        1);
            if (!reply.isValid() || reply.getCookie() != cookie)
                continue;
            if (reply.name() == QLatin1String("RequestorSearchFinished"))
                return reply.get(QStringLiteral("searchErrors"), 1u) == 0;
            if (reply.name() != QLatin1String("MetadataSearchReply"))
                continue;
            Quarn::Results results;
            if (!reply.rawData() || reply.rawData()->size() == 0 || !results.unpack(reply.rawData()))
                continue;
            for (Quarn::Results::Result const& result : results) {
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
        }
        return false;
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
        XmlList body;
        body.clear();
        body.set(QStringLiteral("command"), query.toXml(), XmlList::eSetModify);
        QString const cookie = QStringLiteral("suite%1").arg(++miSearches);
        Msg request(MsgAddress(QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore")),
                    QStringLiteral("MetadataSearchReq"), body);
        request.setCookie(cookie);
        if (!request.send(true))
            return -1;
        int hits = 0;
        QDeadlineTimer const deadline(WAIT_MS);
        while (!deadline.hasExpired()) {
            Msg const reply = Msg::wait(QStringList{QStringLiteral("MetadataSearchReply"),
                                                    QStringLiteral("RequestorSearchFinished")},
                                        1);
            if (!reply.isValid() || reply.getCookie() != cookie)
                continue;
            if (reply.name() == QLatin1String("RequestorSearchFinished"))
                return reply.get(QStringLiteral("searchErrors"), 1u) == 0 ? hits : -1;
            hits += static_cast<int>(reply.get(QStringLiteral("MetadataSearchHits"), 0u));
        }
        return -1;
    }

private:
    QList<QPair<QByteArray, QByteArray>> mtSaved;
    std::unique_ptr<Quarn::Context> mpoContext;
    int miSearches = 0;
};

class CatalogueSuiteTest : public RunScriptTest {
protected:
    QString home() const { return mDir.filePath(QStringLiteral("home")); }
    QString demo() const { return home() + QStringLiteral("/demo"); }
    QString tree() const { return demo() + QStringLiteral("/tree"); }
    QString saves() const { return home() + QStringLiteral("/db/saves/ui"); }
    QString registry() const { return mDir.filePath(QStringLiteral("registry.cfg")); }

    QProcessEnvironment toolEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home());
        environment.insert(QStringLiteral("QUARN_REGISTRY"), registry());
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(muiHubPort));
        return environment;
    }

    // Runs a program to its end; its standard output, or an empty text with
    // the failure in `failure`.
    QByteArray run(QString const& program, QStringList const& arguments, QString& failure) const
    {
        QProcess process;
        process.setProcessEnvironment(toolEnvironment());
        process.start(program, arguments);
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            failure = program + QStringLiteral(" did not end");
            return QByteArray();
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            failure = program + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError());
            return QByteArray();
        }
        return process.readAllStandardOutput();
    }

    // The search servers of the log keeper and of the catalogue store on
    // ports of their own, so that suites side by side do not meet.
    void writeSearchServerConfig()
    {
        QString const java = QFileInfo(QStandardPaths::findExecutable(QStringLiteral("java"))).canonicalFilePath();
        QString classpath = QStringLiteral(QUARN_BINARY_DIR "/searchserver/searchserver.jar");
        for (char const* jar : {"lucene-core", "lucene-analyzers-common"}) {
            QStringList found = QDir(QStringLiteral("/usr/share/java"))
                                    .entryList({QLatin1String(jar) + QStringLiteral("-8*.jar")}, QDir::Files, QDir::Name);
            if (!found.isEmpty())
                classpath += QStringLiteral(":/usr/share/java/") + found.last();
        }
        auto const write = [&](char const* file, QStringList const& ports) {
            XmlList config = HubNode::emptyList();
            for (QString const& key : ports)
                config.set(key, HubNode::freePort(), XmlList::eSetModify);
            config.set(QStringLiteral("JavaExecutable"), java, XmlList::eSetModify);
            config.set(QStringLiteral("Classpath"), classpath, XmlList::eSetModify);
            writeConfig(QString::fromLatin1(file), config.toBinary());
        };
        write("log.cfg", {QStringLiteral("Port")});
        write("catalogstore.cfg", {QStringLiteral("MultiPort"), QStringLiteral("SnapshotPort"), QStringLiteral("VersionPort"),
                                   QStringLiteral("FastRetentionPort"), QStringLiteral("SlowRetentionPort")});
    }

    // The shipped demo policy as the run script writes it for a fresh home,
    // with a second operation that keeps the last ten versions of every
    // change, routed to the demo store: the script applies it at the first
    // start, as it applies the plain one.
    void writeVersioningPolicy()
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
        QString const node = host + QLatin1Char('@') + QString::fromLatin1(id);
        ASSERT_TRUE(QDir().mkpath(saves()));
        for (QFileInfo const& file : QDir(QStringLiteral(QUARN_SOURCE_DIR "/config/saves")).entryInfoList(QDir::Files)) {
            QByteArray text = readAll(file.filePath());
            text.replace("@NODE@", node.toUtf8()).replace("@DEMO@", demo().toUtf8()).replace("@SAVES@", saves().toUtf8());
            if (file.fileName() == QLatin1String("demo.opr")) {
                ASSERT_TRUE(text.contains("<Id value=\"1\"/>"));
                text.replace("<Id value=\"1\"/>",
                             "<Id value=\"1\"/>\n    <Connection direction=\"from\" type=\"AND\" id=\"2\"/>");
                text.insert(text.indexOf("</DataOperations>"),
                            "  <Node type=\"DataOperation\" defaultname=\"Version\" name=\"Versions\">\n"
                            "    <Id value=\"2\"/>\n"
                            "    <Connection direction=\"to\" type=\"AND\" id=\"1\"/>\n"
                            "    <DetailsScreen>\n      <UiValues>\n        <Attributes>\n"
                            "          <titleLineEdit type=\"QLineEdit\" value=\"Kept\"/>\n"
                            "          <journaledRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                            "          <retVersionsRadio type=\"QRadioButton\" value=\"Checked\"/>\n"
                            "          <retSpinBox type=\"QSpinBox\" value=\"10\"/>\n"
                            "        </Attributes>\n      </UiValues>\n    </DetailsScreen>\n  </Node>\n");
            } else if (file.fileName() == QLatin1String("dataflow.dfl")) {
                QByteArray const first = "operationnodeid=\"1\"/>";
                ASSERT_TRUE(text.contains(first));
                text.insert(text.indexOf(first) + first.size(),
                            "\n            <OperationCheckBox12 type=\"QCheckBox\" value=\"Checked\" "
                            "policyname=\"demo\" operationnodeid=\"2\"/>");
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

    void stopSuite()
    {
        ::kill(static_cast<pid_t>(mScript.processId()), SIGTERM);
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
            QThread::msleep(500);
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
            one.path = QString::fromUtf8(fields.at(8));
            if (!one.path.startsWith(QLatin1Char('/')))
                one.path.prepend(QLatin1Char('/'));
            listed.append(one);
        }
        return listed;
    }

    QString mtUp;
};

// "object id path" of each version, one a line, sorted: comparisons name
// what differs.
std::string text(QStringList lines)
{
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

std::string keys(QList<FoundS> const& found)
{
    QStringList out;
    for (FoundS const& one : found)
        out.append(one.objId + QLatin1Char(' ') + one.path);
    return text(out);
}

std::string keys(QList<ListedS> const& listed)
{
    QStringList out;
    for (ListedS const& one : listed)
        out.append(one.objId + QLatin1Char(' ') + one.path);
    return text(out);
}

} // namespace

// A tree with nested directories, names with spaces and non-ASCII letters,
// two names that differ only in letter case and a file with three versions
// is protected and catalogued: searches by name, by path and by time through
// the proxy find exactly the versions that the store lists for them.
TEST_F(CatalogueSuiteTest, ABackedUpTreeIsFoundByNamePathAndTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeVersioningPolicy());
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(waitForFirstSynchronisation());
    SuiteRequestor requestor(home(), registry(), muiHubPort);
    ASSERT_TRUE(requestor.isValid());

    // The capture daemon takes its rules on its own time: a first file that
    // is catalogued says the policy is in force.
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    QList<FoundS> const probe = waitForVersions(requestor, 1, [](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileName"), QStringLiteral("probe"), QString());
    });
    ASSERT_EQ(probe.size(), 1) << "the first file was not catalogued";

    QString const deep = tree() + QStringLiteral("/Année 2024/sub dir/deeper");
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_TRUE(QDir().mkpath(tree() + QStringLiteral("/other")));
    ASSERT_NO_FATAL_FAILURE(writeFile(deep + QStringLiteral("/Report.txt"), "upper\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(deep + QStringLiteral("/report.txt"), "lower\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/Année 2024/résumé final.txt"), "cv\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/other/report.txt"), "elsewhere\n"));
    // The repository keeps a change to a name as a version of its own once
    // nothing changed that name for a few seconds; the versions' times are
    // seconds apart.
    unsigned secondWritten = 0;
    for (int i = 0; i < 3; ++i) {
        if (i == 1)
            secondWritten = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
        ASSERT_NO_FATAL_FAILURE(
            writeFile(tree() + QStringLiteral("/journal.log"), QByteArray("entry ") + QByteArray::number(i) + '\n'));
        if (i < 2)
            QThread::sleep(8);
    }
    ASSERT_NO_FATAL_FAILURE(writeFile(tree() + QStringLiteral("/last"), "written last\n"));
    auto const anyTree = [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree(), QString());
    };
    // Three versions of the journal and five other files.
    QList<FoundS> const all = waitForVersions(requestor, 8, anyTree);
    ASSERT_EQ(all.size(), 8) << keys(all);

    auto const byName = [&](QString const& name) {
        QList<FoundS> found;
        EXPECT_TRUE(requestor.versions(found, [&](Quarn::LuceneComm::Command& query) {
            query.addField(QStringLiteral("FileName"), name, QString());
        }));
        return found;
    };
    QList<FoundS> const reports = byName(QStringLiteral("report.txt"));
    QList<FoundS> const journal = byName(QStringLiteral("journal.log"));
    QList<FoundS> const resume = byName(QStringLiteral("résumé final.txt"));
    QList<FoundS> under;
    EXPECT_TRUE(requestor.versions(under, [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree() + QStringLiteral("/Année 2024"), QString());
    }));
    QList<FoundS> wrongCase;
    EXPECT_TRUE(requestor.versions(wrongCase, [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree() + QStringLiteral("/année 2024"), QString());
    }));
    // From the journal's second version on: its last two versions and the
    // file written last.
    unsigned const now = static_cast<unsigned>(QDateTime::currentSecsSinceEpoch());
    QList<FoundS> inTime;
    EXPECT_TRUE(requestor.versions(inTime, [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), tree(), QString());
        query.addRange(QStringLiteral("FileModTime"), secondWritten, now, QString());
    }));

    QString const store = waitForStore(1);
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    QList<ListedS> const listed = listing(store);
    ASSERT_FALSE(listed.isEmpty());
    auto const select = [&](std::function<bool(ListedS const&)> const& keep) {
        QList<ListedS> out;
        for (ListedS const& one : listed)
            if (keep(one))
                out.append(one);
        return out;
    };
    auto const named = [](ListedS const& one, QString const& name) {
        return one.path.section(QLatin1Char('/'), -1).compare(name, Qt::CaseInsensitive) == 0;
    };

    // Both names that differ only in case, and the one in another folder.
    QList<ListedS> const listedReports =
        select([&](ListedS const& one) { return named(one, QStringLiteral("report.txt")); });
    EXPECT_EQ(listedReports.size(), 3);
    EXPECT_EQ(keys(reports), keys(listedReports));
    EXPECT_EQ(keys(resume),
              keys(select([&](ListedS const& one) { return named(one, QStringLiteral("résumé final.txt")); })));
    // Everything under a directory, case kept.
    QList<ListedS> const listedUnder =
        select([&](ListedS const& one) { return one.path.startsWith(tree() + QStringLiteral("/Année 2024/")); });
    EXPECT_EQ(listedUnder.size(), 3);
    EXPECT_EQ(keys(under), keys(listedUnder));
    EXPECT_TRUE(wrongCase.isEmpty()) << keys(wrongCase);
    // The times the search found are the source's, as the store keeps them.
    for (FoundS const& one : all)
        for (ListedS const& kept : listed)
            if (kept.objId == one.objId)
                EXPECT_EQ(one.modified, kept.sourceModified) << one.path.toStdString();

    // The journal: three versions of one family, each with its own time; the
    // store lists the live one.
    ASSERT_EQ(journal.size(), 3) << keys(journal);
    QSet<QString> objects;
    QSet<unsigned> modified;
    for (FoundS const& one : journal) {
        objects.insert(one.objId);
        modified.insert(one.modified);
        EXPECT_EQ(one.family, journal.first().family);
        EXPECT_EQ(one.path, tree() + QStringLiteral("/journal.log"));
    }
    EXPECT_EQ(objects.size(), 3);
    EXPECT_EQ(modified.size(), 3);
    QList<ListedS> const liveJournal =
        select([&](ListedS const& one) { return named(one, QStringLiteral("journal.log")); });
    ASSERT_EQ(liveJournal.size(), 1);
    EXPECT_TRUE(objects.contains(liveJournal.first().objId));

    // By time: of the versions the store lists, those of the range, and the
    // journal's older versions of the range, which the store no longer lists.
    QStringList expectedInTime;
    for (ListedS const& one : listed)
        if (one.path.startsWith(tree() + QLatin1Char('/')) && one.sourceModified >= secondWritten &&
            one.sourceModified <= now)
            expectedInTime.append(one.objId + QLatin1Char(' ') + one.path);
    for (FoundS const& one : journal)
        if (one.objId != liveJournal.first().objId && one.modified >= secondWritten)
            expectedInTime.append(one.objId + QLatin1Char(' ') + one.path);
    EXPECT_EQ(expectedInTime.size(), 3);
    EXPECT_EQ(keys(inTime), text(expectedInTime));
}

namespace {

// The catalogue's process killed in the middle of a backup.
class KilledCatalogueTest : public CatalogueSuiteTest, public ::testing::WithParamInterface<char const*> {
};

} // namespace

// A process of the catalogue killed with SIGKILL while 2,000 files are
// written into the protected tree loses no version: the hub or the catalogue
// store starts it again, the events it had not taken reach it, and once the
// backup is over every file is found once, as the store lists it.
TEST_P(KilledCatalogueTest, EveryVersionIsCataloguedOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the capture daemon mounts the demo tree, which needs root";
    QString const program = QString::fromLatin1(GetParam());
    ASSERT_NO_FATAL_FAILURE(writeLinkPort(HubNode::freePort()));
    ASSERT_NO_FATAL_FAILURE(writeVersioningPolicy());
    ASSERT_NO_FATAL_FAILURE(startSuite());
    QString const applied = waitForLine(QRegularExpression(QStringLiteral("^(Policy applied|The policy of )")));
    ASSERT_TRUE(applied.startsWith(QStringLiteral("Policy applied: "))) << mtOutput.join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(waitForFirstSynchronisation());
    SuiteRequestor requestor(home(), registry(), muiHubPort);
    ASSERT_TRUE(requestor.isValid());
    ASSERT_NO_FATAL_FAILURE(writeFile(demo() + QStringLiteral("/probe"), "first\n"));
    QList<FoundS> const probe = waitForVersions(requestor, 1, [](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileName"), QStringLiteral("probe"), QString());
    });
    ASSERT_EQ(probe.size(), 1) << "the first file was not catalogued";
    qint64 const pid = childOfHub(program);
    ASSERT_NE(pid, 0) << program.toStdString() << " does not run under the hub";

    int const FILES = 2000;
    QString const bulk = tree() + QStringLiteral("/bulk");
    ASSERT_TRUE(QDir().mkpath(bulk));
    for (int i = 0; i < FILES; ++i) {
        ASSERT_NO_FATAL_FAILURE(writeFile(bulk + QStringLiteral("/copy%1.txt").arg(i),
                                          QByteArray("copied ") + QByteArray::number(i) + '\n'));
        if (i == FILES / 2)
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }
    auto const underBulk = [&](Quarn::LuceneComm::Command& query) {
        query.addField(QStringLiteral("FileLocationElements"), bulk, QString());
    };
    QDeadlineTimer const deadline(3 * CATALOGUE_WAIT_MS);
    int counted = -1;
    while (!deadline.hasExpired()) {
        counted = requestor.count(underBulk);
        if (counted >= FILES)
            break;
        QThread::msleep(2000);
    }
    ASSERT_EQ(counted, FILES);
    QList<FoundS> found;
    ASSERT_TRUE(requestor.versions(found, underBulk));
    EXPECT_NE(childOfHub(program), pid);

    QString const store = waitForStore(FILES);
    ASSERT_FALSE(store.isEmpty());
    ASSERT_NO_FATAL_FAILURE(stopSuite());
    QList<ListedS> listedBulk;
    for (ListedS const& one : listing(store))
        if (one.path.startsWith(bulk + QLatin1Char('/')))
            listedBulk.append(one);
    ASSERT_EQ(listedBulk.size(), FILES);
    // Each file once: no version lost, none catalogued twice.
    EXPECT_EQ(keys(found), keys(listedBulk));
}

INSTANTIATE_TEST_SUITE_P(Processes, KilledCatalogueTest, ::testing::Values("catversionsvc", "catalogstore"));
