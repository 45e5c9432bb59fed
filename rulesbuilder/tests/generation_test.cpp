// The rules files the fixture home compiles into, read back the way the
// nodes read them: as XML documents, as configuration lists, through the
// replication processes' distribution rules and the capture driver's rules
// parser; and the stability of replay stream identifiers from one compile to
// the next.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/filtertags.h"

#include "rulesbuildertest.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfrules.h"
#include "replication/common/disrules.h"
#include "replication/common/disstream.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/sharedmemory.h"

#include <QDirIterator>
#include <QProcess>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

using namespace RulesBuilderTest;

namespace {

QStringList const XML_RULES_FILES = {QStringLiteral("policyrules.cfg"), QStringLiteral("dispatcherrules.cfg"),
                                     QStringLiteral("forwardrules.cfg"), QStringLiteral("replayrules.cfg"),
                                     QStringLiteral("contacts.cfg")};
QStringList const FILTER_FILES = {QStringLiteral("filterrules.cfg"), QStringLiteral("batchrules.cfg"),
                                  QStringLiteral("nas.cfg")};

// The node folders the fixture home compiles into, with their files.
std::map<QString, QStringList> const HOME_FOLDERS = {
    {QStringLiteral("archive@host-x"), {"contacts.cfg", "policyrules.cfg"}},
    {QStringLiteral("fin@host-f"),
     {"Nightly.sch", "contacts.cfg", "dispatcherrules.cfg", "filterrules.cfg", "holidays.cal", "nas.cfg",
      "policyrules.cfg"}},
    {QStringLiteral("master@quarn-m"),
     {"Nightly.sch", "contacts.cfg", "dispatcherrules.cfg", "filterrules.cfg", "holidays.cal", "policyrules.cfg",
      "replayrules.cfg"}},
    {QStringLiteral("mirror@host-m"), {"contacts.cfg", "policyrules.cfg", "replayrules.cfg"}},
    {QStringLiteral("sales1@host-s1"), {"contacts.cfg", "dispatcherrules.cfg", "filterrules.cfg", "policyrules.cfg"}},
    {QStringLiteral("sales2@host-s2"), {"contacts.cfg", "dispatcherrules.cfg", "filterrules.cfg", "policyrules.cfg"}},
    {QStringLiteral("sales3@host-s3"), {"contacts.cfg", "dispatcherrules.cfg", "filterrules.cfg", "policyrules.cfg"}},
};

// "ReplayId" and "ResyncRequired" of every stream of a replay rules file,
// "<store> from <source>: <id> <resync>".
QStringList replayIds(QString const& path)
{
    Quarn::Config rules;
    QStringList ids;
    if (!rules.load(path, QString()))
        return ids;
    for (Quarn::XmlListIterator it = rules.first(QStringLiteral("ReplayStream")); !it.isNull();) {
        Quarn::XmlList stream = it.getXmlList();
        Quarn::XmlList store;
        if (!stream.get(store, QStringLiteral("Mirror")))
            stream.get(store, QStringLiteral("Repository"));
        Quarn::XmlList source;
        stream.get(source, QStringLiteral("SourceMachine"));
        unsigned id = 0;
        bool resync = false;
        stream.get(id, QStringLiteral("ReplayId"));
        stream.get(resync, QStringLiteral("ResyncRequired"));
        ids.append(QStringLiteral("%1 from %2: %3 %4")
                       .arg(store.first(QStringLiteral("StoreName")).getString(),
                            source.first(QStringLiteral("Name")).getString())
                       .arg(id)
                       .arg(resync ? QStringLiteral("resync") : QStringLiteral("kept")));
        if (!it.next(QStringLiteral("ReplayStream")))
            break;
    }
    return ids;
}

// A rule set loaded as the node itself loads it: on a thread whose context is
// that node's (a replay stream must end at the machine that reads it).
std::unique_ptr<DisRules> loadAs(QString const& node, unsigned id)
{
    std::unique_ptr<DisRules> rules;
    std::thread reader([&] {
        Quarn::Context const context(Quarn::MsgAddress(Quarn::MachineName(node), 700u), Quarn::SharedMemoryId(),
                                     QStringLiteral("RulesCheck"));
        rules = std::make_unique<DisRules>(id);
    });
    reader.join();
    return rules;
}

class GenerationTest : public ::testing::Test {
protected:
    void SetUp() override { copyHome(mHome.home()); }

    // Compiles the home in this process; the lines on the error stream.
    QStringList compile(bool& result)
    {
        Compiler compiler(1);
        testing::internal::CaptureStdout();
        QStringList const err = reported([&] { result = compiler.compile(); });
        testing::internal::GetCapturedStdout();
        return err;
    }

    void compileHome()
    {
        bool result = false;
        QStringList const err = compile(result);
        ASSERT_TRUE(result) << qPrintable(lines(err));
    }

    QString newRules(QString const& name = QString()) const
    {
        return name.isEmpty() ? mHome.newRules() : mHome.newRules() + QLatin1Char('/') + name;
    }

    // The new rules become the latest, as the distribution leaves them.
    void promote() const
    {
        QString const latest = mHome.latestRules();
        QDir(latest).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(latest));
        QDirIterator it(newRules(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QString const file = it.next();
            QString const target = latest + file.mid(newRules().size());
            ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
            ASSERT_TRUE(QFile::copy(file, target)) << qPrintable(file);
        }
    }

    void change(QString const& file, QString const& from, QString const& to) const
    {
        QString const path = mHome.saves() + QLatin1Char('/') + file;
        QString text = readText(path);
        ASSERT_TRUE(text.contains(from)) << qPrintable(file) << ": " << qPrintable(from);
        text.replace(from, to);
        ASSERT_TRUE(writeText(path, text.toUtf8()));
    }

    // A node folder installed as rule set id, as the distribution leaves it
    // on the node: the files the compiler wrote, and a file holding no
    // stream for each of the four distribution files the node has nothing
    // in (the compiler leaves those out).
    void install(QString const& node, unsigned id) const
    {
        QString const folder = Quarn::FixedPath::rules(id);
        ASSERT_TRUE(QDir().mkpath(folder));
        for (QString const& name : QDir(newRules(node)).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(newRules(node) + QLatin1Char('/') + name, folder + QLatin1Char('/') + name));
        for (QString const& name : {DisRules::POLICY_RULES, DisRules::DISPATCHER_RULES, DisRules::FORWARD_RULES,
                                    DisRules::REPLAY_RULES}) {
            if (!QFile::exists(folder + QLatin1Char('/') + name))
                ASSERT_TRUE(writeText(folder + QLatin1Char('/') + name, "<quarnxmllist/>\n"));
        }
    }

    HomeEnvironment mHome;
};

} // namespace

// Each node gets the files it has work for; the others are absent, and no
// temporary file is left. Folders are for the owner alone, files too.
TEST_F(GenerationTest, EachNodeGetsTheFilesItHasWorkFor)
{
    compileHome();
    QStringList folders = QDir(newRules()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    QStringList expected;
    for (auto const& folder : HOME_FOLDERS)
        expected.append(folder.first);
    EXPECT_EQ(folders, expected);
    for (auto const& [node, files] : HOME_FOLDERS) {
        SCOPED_TRACE(qPrintable(node));
        EXPECT_EQ(QFileInfo(newRules(node)).permissions() & 0x7777,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                      QFileDevice::WriteUser | QFileDevice::ExeUser);
        QDir const folder(newRules(node));
        EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name),
                  files);
        for (QString const& file : files)
            EXPECT_EQ(QFileInfo(folder.filePath(file)).permissions() & 0x7777,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                          QFileDevice::WriteUser)
                << qPrintable(file);
    }
}

// Every XML file is well formed for xmllint and reads back as a
// configuration list.
TEST_F(GenerationTest, EveryXmlFileReadsBackAndPassesXmllint)
{
    compileHome();
    QStringList xmlFiles;
    for (auto const& [node, files] : HOME_FOLDERS) {
        for (QString const& file : files) {
            if (!FILTER_FILES.contains(file))
                xmlFiles.append(newRules(node) + QLatin1Char('/') + file);
        }
    }
    ASSERT_EQ(xmlFiles.size(), 25);
    for (QString const& path : xmlFiles) {
        SCOPED_TRACE(qPrintable(path));
        QProcess lint;
        lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), path});
        ASSERT_TRUE(lint.waitForFinished(30000));
        EXPECT_EQ(lint.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(lint.exitCode(), 0) << lint.readAllStandardError().toStdString();
        Quarn::Config config;
        EXPECT_TRUE(config.load(path, QString()));
        EXPECT_TRUE(config.isValid());
        if (!path.endsWith(QStringLiteral("archive@host-x/policyrules.cfg")) &&
            !path.endsWith(QStringLiteral("archive@host-x/contacts.cfg")))
            EXPECT_FALSE(config.isEmpty());
    }
}

// Each node's set loads valid through the distribution rules of the
// replication processes and answers what the data flow drew.
TEST_F(GenerationTest, EachNodeSetLoadsThroughTheDistributionRules)
{
    compileHome();
    unsigned id = 10;
    std::map<QString, std::unique_ptr<DisRules>> sets;
    for (auto const& folder : HOME_FOLDERS) {
        install(folder.first, ++id);
        std::unique_ptr<DisRules> rules = loadAs(folder.first, id);
        EXPECT_TRUE(rules->isValid()) << qPrintable(folder.first);
        sets.emplace(folder.first, std::move(rules));
    }
    Quarn::MachineName const master(QStringLiteral("master@quarn-m"));
    Quarn::MachineName const mirror(QStringLiteral("mirror@host-m"));
    Quarn::MachineName const fin(QStringLiteral("fin@host-f"));

    // The finance node: its policies, a continuous stream to the mirror and
    // the batch streams of the share it reads for.
    DisRules const& finRules = *sets.at(fin.fullName());
    ASSERT_TRUE(finRules.policy(QStringLiteral("finance")));
    EXPECT_EQ(finRules.policy(QStringLiteral("finance"))->firstRule(), 109u);
    EXPECT_EQ(finRules.lookupPolicy(120), 109u);
    EXPECT_EQ(finRules.lookupPolicy(90), 82u);
    EXPECT_EQ(finRules.policyCommsMode(109), eCommsSync);
    QList<DisStreamPtr> const toMirror = finRules.streamList(mirror);
    ASSERT_EQ(toMirror.size(), 1);
    EXPECT_EQ(toMirror.first()->type(), DisStream::eReplication);
    EXPECT_EQ(toMirror.first()->nodeId(), 2u);
    EXPECT_EQ(finRules.streamList(master).size(), 1);
    EXPECT_TRUE(finRules.hasLoggingStreams());
    EXPECT_TRUE(finRules.hasFilesystemStreams());

    // The mirror: one mirror stream of the finance node's data.
    DisRules const& mirrorRules = *sets.at(mirror.fullName());
    QList<DisStreamPtr> const mirrored = mirrorRules.streamList(fin);
    ASSERT_EQ(mirrored.size(), 1);
    EXPECT_EQ(mirrored.first()->type(), DisStream::eMirror);
    EXPECT_EQ(mirrored.first()->target(), QStringLiteral("/mirror/finance/"));
    EXPECT_EQ(mirrored.first()->storeName(), QStringLiteral("Finance copy"));

    // The master: a repository stream per source.
    DisRules const& masterRules = *sets.at(master.fullName());
    for (QString const& source :
         {QStringLiteral("fin@host-f"), QStringLiteral("sales1@host-s1"), QStringLiteral("sales2@host-s2"),
          QStringLiteral("sales3@host-s3"), QStringLiteral("nas")}) {
        QList<DisStreamPtr> const streams = masterRules.streamList(Quarn::MachineName(source));
        ASSERT_EQ(streams.size(), 1) << qPrintable(source);
        EXPECT_EQ(streams.first()->type(), DisStream::eRepository) << qPrintable(source);
    }
    ReplayStreamPtr const daily = masterRules.replayStream(1);
    ASSERT_TRUE(daily);
    EXPECT_EQ(daily->storeName(), QStringLiteral("Daily"));
    EXPECT_EQ(daily->target(), QStringLiteral("dailystore"));
    EXPECT_TRUE(daily->batchMode());
    ASSERT_EQ(daily->clouds().size(), 1);
    EXPECT_EQ(daily->clouds().first().msCloudStore, QStringLiteral("Offsite"));
    EXPECT_EQ(daily->clouds().first().msProvider, QStringLiteral("S3"));
    EXPECT_TRUE(mirrorRules.replayStream(6));
}

// Each filter file parses without a fault for the capture driver, rule 0 and
// each policy's rules among its rules.
TEST_F(GenerationTest, EachFilterFileParsesForTheDriver)
{
    compileHome();
    // The first rule of each policy's range, and the size of the range.
    std::map<std::uint32_t, std::uint32_t> const ranges = {{1, 27}, {28, 54}, {82, 27}, {109, 27}, {136, 27}};
    std::map<QString, std::vector<std::uint32_t>> const expected = {
        {QStringLiteral("fin@host-f/filterrules.cfg"), {0, 82, 109, 136}},
        {QStringLiteral("fin@host-f/nas.cfg"), {0, 136}},
        {QStringLiteral("master@quarn-m/filterrules.cfg"), {0, 82}},
        {QStringLiteral("sales1@host-s1/filterrules.cfg"), {0, 1, 28, 82}},
        {QStringLiteral("sales2@host-s2/filterrules.cfg"), {0, 1, 28}},
    };
    unsigned const threshold = gQfTraceThreshold.exchange(QF_NONE);
    for (auto const& [file, policies] : expected) {
        SCOPED_TRACE(qPrintable(file));
        QByteArray const text = readText(newRules(file)).toUtf8();
        ASSERT_FALSE(text.isEmpty());
        QfRuleList list;
        std::uint32_t version = 99;
        ASSERT_TRUE(QfRuleInterpret(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                    eQfCaseSensitive, {"/data"}, list, version));
        EXPECT_EQ(version, 0u);
        std::vector<std::uint32_t> found;
        for (QfRuleListEntry const& entry : list) {
            if (entry.muiKind != eQfKindRule)
                continue;
            std::uint32_t const number = std::get<std::unique_ptr<QfRule>>(entry.moPayload)->muiNumber;
            std::uint32_t first = 0;
            for (auto const& [start, count] : ranges) {
                if (number >= start && number < start + count)
                    first = start;
            }
            EXPECT_TRUE(number == 0 || first != 0) << number;
            if (std::find(found.begin(), found.end(), first) == found.end())
                found.push_back(first);
        }
        EXPECT_EQ(found, policies);
    }
    gQfTraceThreshold = threshold;
}

// A recompile with the set promoted to the latest rules keeps every replay
// identifier and needs no resynchronisation.
TEST_F(GenerationTest, ARecompileKeepsEveryReplayIdentifier)
{
    compileHome();
    QStringList const masterIds = replayIds(newRules(QStringLiteral("master@quarn-m/replayrules.cfg")));
    EXPECT_EQ(masterIds, QStringList({"Daily from fin@host-f: 1 resync", "History from sales1@host-s1: 2 resync",
                                      "History from sales2@host-s2: 3 resync", "History from sales3@host-s3: 4 resync",
                                      "Daily from nas: 5 resync"}));
    EXPECT_EQ(replayIds(newRules(QStringLiteral("mirror@host-m/replayrules.cfg"))),
              QStringList({"Finance copy from fin@host-f: 6 resync"}));
    promote();

    compileHome();
    EXPECT_EQ(replayIds(newRules(QStringLiteral("master@quarn-m/replayrules.cfg"))),
              QStringList({"Daily from fin@host-f: 1 kept", "History from sales1@host-s1: 2 kept",
                           "History from sales2@host-s2: 3 kept", "History from sales3@host-s3: 4 kept",
                           "Daily from nas: 5 kept"}));
    EXPECT_EQ(replayIds(newRules(QStringLiteral("mirror@host-m/replayrules.cfg"))),
              QStringList({"Finance copy from fin@host-f: 6 kept"}));
    EXPECT_TRUE(readText(newRules(QStringLiteral("filtertags.frt"))).contains(QStringLiteral("<replay maxid=\"6\"/>")));
}

// A mirror setting that keeps the stream keeps its identifier and asks for a
// resynchronisation; a new target path is a new stream.
TEST_F(GenerationTest, AChangedMirrorKeepsOrRenewsItsIdentifier)
{
    compileHome();
    promote();
    change(QStringLiteral("finance-copy.des"), QStringLiteral("<KeepDestFilesCheckBox type=\"QCheckBox\" value=\"Unchecked\"/>"),
           QStringLiteral("<KeepDestFilesCheckBox type=\"QCheckBox\" value=\"Checked\"/>"));
    compileHome();
    EXPECT_EQ(replayIds(newRules(QStringLiteral("mirror@host-m/replayrules.cfg"))),
              QStringList({"Finance copy from fin@host-f: 6 resync"}));
    EXPECT_EQ(replayIds(newRules(QStringLiteral("master@quarn-m/replayrules.cfg"))).first(),
              QStringLiteral("Daily from fin@host-f: 1 kept"));

    promote();
    change(QStringLiteral("finance-copy.des"), QStringLiteral("value=\"/mirror/finance\""),
           QStringLiteral("value=\"/mirror/finance2\""));
    compileHome();
    EXPECT_EQ(replayIds(newRules(QStringLiteral("mirror@host-m/replayrules.cfg"))),
              QStringList({"Finance copy from fin@host-f: 7 resync"}));
    EXPECT_TRUE(readText(newRules(QStringLiteral("filtertags.frt"))).contains(QStringLiteral("<replay maxid=\"7\"/>")));
}

// A node that passes data on over a continuous mover forwards it: its
// forwarding rules name the source, the next node, the mover's settings and
// schedule, and load as a forward stream of that source.
TEST_F(GenerationTest, ARelayingNodeForwardsContinuousSends)
{
    change(QStringLiteral("dataflow.dfl"),
           QStringLiteral("<Node type=\"DataMover\" name=\"Batch\">\n      <Id value=\"4\"/>"),
           QStringLiteral("<Node type=\"DataMover\" name=\"Continuous\">\n      <Id value=\"4\"/>"));
    compileHome();
    QString const mirror = QStringLiteral("mirror@host-m");
    EXPECT_EQ(QDir(newRules(mirror)).entryList(QDir::Files, QDir::Name),
              QStringList({"Nightly.sch", "bandwidth.cfg", "contacts.cfg", "forwardrules.cfg", "holidays.cal",
                           "policyrules.cfg", "replayrules.cfg"}));
    EXPECT_EQ(readText(newRules(mirror + QStringLiteral("/bandwidth.cfg"))),
              readText(mHome.saves() + QStringLiteral("/bandwidth.sch")));
    install(mirror, 40);
    std::unique_ptr<DisRules> const rules = loadAs(mirror, 40);
    ASSERT_TRUE(rules->isValid());
    QList<DisStreamPtr> const streams = rules->streamList(Quarn::MachineName(QStringLiteral("fin@host-f")));
    ASSERT_EQ(streams.size(), 2);
    EXPECT_EQ(streams.at(0)->type(), DisStream::eForward);
    EXPECT_EQ(streams.at(1)->type(), DisStream::eMirror);
    ForwardStream const* forward = dynamic_cast<ForwardStream const*>(streams.at(0).get());
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(forward->targetNode(), Quarn::MachineName(QStringLiteral("master@quarn-m")));
    EXPECT_EQ(forward->scheduleFile(), QStringLiteral("bandwidth.cfg"));
}
