#include "replication/distributor/loggingops.h"

#include "replication/common/disrules.h"
#include "replication/common/securitywindows.h"
#include "replication/distributor/dislogentry.h"
#include "replication/distributor/tests/dispatchtesthub.h"

#include "filtertools/tests/logrecordsamples.h"

#include "platform/accounts.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"

#include <QDir>
#include <QFile>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Quarn::Msg;
using Quarn::XmlList;

namespace {

unsigned const RULE_SET = 4;
unsigned const LOGGED_RULE = 31;
unsigned const OTHER_RULE = 5;
std::uint32_t const START = 1700000000;

// One audit entry as the thread sent it.
struct Sent {
    QString category;
    QHash<QString, QString> tags;
    QStringList tagNames;
    QString text;
    QStringList arguments;
};

// The fields of one capture record; built into a distributor entry.
struct Op {
    std::uint32_t kind = ePacketWrite;
    std::uint32_t fileId = 7;
    std::string path;
    std::string target;
    std::string process = "winword";
    std::uint32_t exists = 0;
    std::uint32_t access = 0x12019F;
    std::uint32_t word = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = START;
    std::uint32_t ruleSet = RULE_SET;
    std::vector<std::uint32_t> rules{LOGGED_RULE};
    QByteArray sid;
};

LogBuffer bufferOver(QByteArray const& bytes)
{
    return LogBuffer{static_cast<std::uint32_t>(bytes.size()), 0,
                     bytes.isEmpty() ? nullptr : const_cast<char*>(bytes.constData())};
}

void setPath(LogPath& path, std::string const& text)
{
    path.path = const_cast<char*>(text.c_str());
    path.parentNameOffset = 0;
    path.fileNameOffset = 0;
}

DisLogEntryPtr entryOf(Op const& op, std::uint64_t sequence = 1)
{
    LogRecordSamples::Sample sample(op.kind, sequence, 3);
    LogRecord* const view = sample.record();
    view->flags = LOG_FLAG_ALLOCATED | op.flags;
    view->time = op.time;
    view->ruleSet = op.ruleSet;
    view->rules.length = static_cast<std::uint32_t>(4 * op.rules.size());
    view->rules.data = op.rules.empty() ? nullptr : reinterpret_cast<char*>(const_cast<std::uint32_t*>(op.rules.data()));
    view->processName = op.process.empty() ? nullptr : const_cast<char*>(op.process.c_str());
    switch (op.kind) {
    case ePacketCreateWin:
        view->item.createWin.fileId = op.fileId;
        setPath(view->item.createWin.path, op.path);
        view->item.createWin.exists = op.exists;
        view->item.createWin.desiredAccess = op.access;
        view->item.createWin.userSid = bufferOver(op.sid);
        break;
    case ePacketRenameWin:
        view->item.renameWin.fileId = op.fileId;
        setPath(view->item.renameWin.path, op.target);
        break;
    case ePacketWritePathWin:
        setPath(view->item.writePathWin.path, op.path);
        break;
    case ePacketGetVolumeInfoWin:
        view->item.wordWin.fileId = op.fileId;
        view->item.wordWin.word = op.word;
        break;
    case ePacketCreatePosix:
    case ePacketOpenPosix:
    case ePacketClose:
    case ePacketRead:
    case ePacketWrite:
    case ePacketUnlinkWin:
    default:
        view->item.fileId.fileId = op.fileId;
        break;
    }
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
    DisLogEntryPtr entry = boost::make_shared<DisLogEntry>(Quarn::MachineName(QStringLiteral("node1@m1")));
    Quarn::Extent cursor(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    if (bytes.empty() || !entry->logEntry().receive(cursor))
        return DisLogEntryPtr();
    return entry;
}

QByteArray userSid(unsigned uid)
{
    return sidToBinary(Quarn::Platform::sidForUser(uid));
}

XmlList emptyList()
{
    XmlList made;
    made.clear();
    return made;
}

// A logging stream of rule set RULE_SET over rules 30 to 32 auditing the
// given switches ("LogWrite", ...).
DisStreamPtr loggingStream(QStringList const& switches)
{
    XmlList policyStanza = emptyList();
    policyStanza.set(QStringLiteral("Policy"), QStringLiteral("Logs"), XmlList::eSetCreate);
    policyStanza.set(QStringLiteral("FirstRule"), 30u, XmlList::eSetCreate);
    policyStanza.set(QStringLiteral("RuleCount"), 3u, XmlList::eSetCreate);
    policyStanza.set(QStringLiteral("Mode"), QStringLiteral("journaled"), XmlList::eSetCreate);
    DisPolicyTable policies;
    policies.insert(QStringLiteral("Logs"), boost::make_shared<DisPolicyInfo>(DisPolicy(policyStanza)));
    XmlList stanza = emptyList();
    for (QString const& name : switches)
        stanza.set(name, true, XmlList::eSetCreate);
    XmlList names = emptyList();
    names.set(QStringLiteral("Policy"), QStringLiteral("Logs"), XmlList::eSetCreate);
    stanza.set(QStringLiteral("Policies"), names, XmlList::eSetCreate);
    return boost::make_shared<LoggingStream>(RULE_SET, policies, stanza);
}

QStringList const ALL_SWITCHES{QStringLiteral("LogBlocked"), QStringLiteral("LogCreate"), QStringLiteral("LogWrite"),
                               QStringLiteral("LogRead"),    QStringLiteral("LogDelete"), QStringLiteral("LogMove")};

XmlList suppressions(QStringList const& files, QStringList const& processes, QStringList const& users,
                     QList<QPair<QString, QString>> const& pairs)
{
    XmlList config = emptyList();
    auto strings = [&config](QString const& listName, QString const& itemName, QStringList const& values) {
        XmlList list = emptyList();
        for (QString const& value : values)
            list.set(itemName, value, XmlList::eSetCreate);
        config.set(listName, list, XmlList::eSetCreate);
    };
    strings(QStringLiteral("SuppressFiles"), QStringLiteral("File"), files);
    strings(QStringLiteral("SuppressProcesses"), QStringLiteral("Process"), processes);
    strings(QStringLiteral("SuppressUsers"), QStringLiteral("User"), users);
    XmlList renames = emptyList();
    for (auto const& pair : pairs) {
        XmlList item = emptyList();
        if (!pair.first.isNull())
            item.set(QStringLiteral("From"), pair.first, XmlList::eSetCreate);
        if (!pair.second.isNull())
            item.set(QStringLiteral("To"), pair.second, XmlList::eSetCreate);
        renames.set(QStringLiteral("FromToPair"), item, XmlList::eSetCreate);
    }
    config.set(QStringLiteral("RenameAsModified"), renames, XmlList::eSetCreate);
    return config;
}

class LoggingOpsTest : public ::testing::Test {
protected:
    LoggingOps::Hooks hooks()
    {
        LoggingOps::Hooks made;
        made.now = [this] { return mNow; };
        made.armTimer = [this](unsigned period) { mTimers.push_back(period); };
        made.systemLog = [this](QString const& category, LogLevelE level, Quarn::Log::Attributes const& tags,
                                QString const& text, QStringList const& arguments) {
            Sent sent;
            sent.category = category;
            for (auto const& tag : tags) {
                sent.tags.insert(tag.first, tag.second);
                sent.tagNames.append(tag.first);
            }
            sent.text = text;
            sent.arguments = arguments;
            mLevels.push_back(level);
            mSent.push_back(sent);
        };
        made.accountName = [this](QByteArray const& sid) {
            ++mLookups;
            Quarn::Platform::SecurityId id;
            int used = 0;
            if (!sidFromBinary(sid.constData(), sid.size(), id, used))
                return QString();
            return QStringLiteral("\\\\host\\user%1").arg(id.mtSubAuthorities.value(1));
        };
        made.ruleSetStreams = [this](unsigned ruleSet, QList<DisStreamPtr>& streams) {
            mLoads.push_back(ruleSet);
            if (!mRuleSets.contains(ruleSet))
                return false;
            streams = mRuleSets.value(ruleSet);
            return true;
        };
        return made;
    }

    void make(QStringList const& switches = ALL_SWITCHES, XmlList const& config = XmlList())
    {
        mRuleSets[RULE_SET] = {loggingStream(switches)};
        mOps = std::make_unique<LoggingOps>(QStringLiteral("Distributor Logops"), mList, hooks());
        if (config.isValid())
            mOps->loadSuppressions(config);
    }

    void feed(Op const& op)
    {
        DisLogEntryPtr const entry = entryOf(op);
        ASSERT_TRUE(entry);
        mList->add(LogListEntry{entry, 0});
        mOps->handleGotLogs(Msg());
    }

    // Opens a file by a WIN CREATE of an existing file (accessed by the
    // given process).
    void open(std::uint32_t fileId, std::string const& path, std::string const& process = "winword",
              unsigned uid = 1000, std::vector<std::uint32_t> rules = {OTHER_RULE})
    {
        Op op;
        op.kind = ePacketCreateWin;
        op.fileId = fileId;
        op.path = path;
        op.process = process;
        op.exists = 1;
        op.sid = userSid(uid);
        op.rules = std::move(rules);
        feed(op);
    }

    std::vector<Sent> flushAt(std::uint32_t now)
    {
        mNow = now;
        mSent.clear();
        mOps->handleLogItems(Msg());
        return mSent;
    }

    std::uint32_t mNow = START;
    std::vector<unsigned> mTimers;
    std::vector<LogLevelE> mLevels;
    std::vector<Sent> mSent;
    int mLookups = 0;
    std::vector<unsigned> mLoads;
    QHash<unsigned, QList<DisStreamPtr>> mRuleSets;
    boost::shared_ptr<MemoryLogList> mList = boost::make_shared<MemoryLogList>();
    std::unique_ptr<LoggingOps> mOps;
};

} // namespace

TEST(LoggingOpsNames, EveryKindHasItsName)
{
    struct Case {
        unsigned kind;
        char const* name;
    };
    Case const cases[] = {
        {100, "close"},          {101, "read"},
        {102, "write"},          {214, "write"},
        {317, "write"},          {200, "create"},
        {300, "create"},         {201, "open"},
        {202, "make dir"},       {203, "make node"},
        {204, "rename"},         {301, "rename"},
        {205, "symbolic link"},  {302, "symbolic link"},
        {206, "remove dir"},     {207, "set extended attributes"},
        {303, "set extended attributes"}, {208, "get extended attributes"},
        {304, "get extended attributes"}, {209, "remove extended attributes"},
        {210, "set attributes"}, {305, "set attributes"},
        {211, "get attributes"}, {306, "get attributes"},
        {212, "link"},           {307, "link"},
        {213, "delete"},         {308, "delete"},
        {215, "truncate"},       {318, "truncate"},
        {309, "set quota"},      {310, "get quota"},
        {311, "set security"},   {312, "get security"},
        {313, "set volume information"}, {314, "get volume information"},
        {315, "set fsctl"},      {316, "get fsctl"},
        {216, "Unknown"},        {320, "Unknown"},
        {999, "Unknown"},        {0, "Unknown"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(LoggingOps::operationName(c.kind), QString::fromLatin1(c.name)) << c.kind;
}

TEST_F(LoggingOpsTest, OpenFileTableFollowsOpensAndCloses)
{
    make();
    open(7, "C:\\docs\\a.txt");
    ASSERT_TRUE(mOps->openFiles().contains(7));
    LoggingOps::OpenFileInfo const& info = *mOps->openFiles().value(7);
    EXPECT_EQ(info.path, QStringLiteral("C:\\docs\\a.txt"));
    EXPECT_EQ(info.process, QStringLiteral("winword"));
    EXPECT_EQ(info.user, QStringLiteral("\\\\host\\user1000"));
    EXPECT_TRUE(info.dataAccess);

    // A named data stream is not recorded; a file id of 0 neither.
    open(8, "C:\\docs\\a.txt:s:$DATA");
    EXPECT_FALSE(mOps->openFiles().contains(8));
    open(0, "C:\\docs\\b.txt");
    EXPECT_FALSE(mOps->openFiles().contains(0));

    // Attribute-only opens are recorded without data access.
    for (std::uint32_t access : {0x80u, 0x8u, 0x100080u}) {
        Op op;
        op.kind = ePacketCreateWin;
        op.fileId = 9;
        op.path = "C:\\docs\\c.txt";
        op.access = access;
        op.sid = userSid(1000);
        op.rules = {OTHER_RULE};
        feed(op);
        ASSERT_TRUE(mOps->openFiles().contains(9));
        EXPECT_FALSE(mOps->openFiles().value(9)->dataAccess) << access;
    }

    // A POSIX open carries no path.
    Op posix;
    posix.kind = ePacketOpenPosix;
    posix.fileId = 10;
    feed(posix);
    EXPECT_FALSE(mOps->openFiles().contains(10));

    Op close;
    close.kind = ePacketClose;
    close.fileId = 7;
    feed(close);
    EXPECT_FALSE(mOps->openFiles().contains(7));
    EXPECT_TRUE(mOps->openFiles().contains(9));
    // The account of a SID is looked up once.
    EXPECT_EQ(mLookups, 1);
}

TEST_F(LoggingOpsTest, WritesCollapseAndLeaveAfterMoreThanASecond)
{
    make();
    open(7, "C:\\docs\\report.doc");
    open(8, "C:\\docs\\report.doc", "excel");
    for (std::uint32_t i = 0; i < 3; ++i) {
        Op write;
        write.time = START - 10 + i;
        feed(write);
    }
    Op other;
    other.fileId = 8;
    feed(other);
    EXPECT_EQ(mOps->pendingCount(), 2);

    // Added at START: kept at START + 1, sent at START + 2.
    EXPECT_TRUE(flushAt(START + 1).empty());
    EXPECT_EQ(mTimers, std::vector<unsigned>{LoggingOps::FLUSH_PERIOD});
    std::vector<Sent> const sent = flushAt(START + 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(mOps->pendingCount(), 0);
    Sent const& word = sent[0].arguments.value(3) == QStringLiteral("winword") ? sent[0] : sent[1];
    Sent const& excel = &word == &sent[0] ? sent[1] : sent[0];
    EXPECT_EQ(word.category, QStringLiteral("Audit"));
    EXPECT_EQ(word.text, QStringLiteral("File '%1s' was %2s by user '%3s' using process '%4s'"));
    EXPECT_EQ(word.arguments, (QStringList{QStringLiteral("C:\\docs\\report.doc"), QStringLiteral("modified"),
                                           QStringLiteral("\\\\host\\user1000"), QStringLiteral("winword")}));
    EXPECT_EQ(word.tagNames,
              (QStringList{QStringLiteral("AuditUserName"), QStringLiteral("AuditOpTime"),
                           QStringLiteral("AuditUserAction"), QStringLiteral("AuditFileLocation"),
                           QStringLiteral("AuditFileLocationElements"), QStringLiteral("AuditProcess")}));
    EXPECT_EQ(word.tags.value(QStringLiteral("AuditOpTime")), QString::number(START - 8));
    EXPECT_EQ(word.tags.value(QStringLiteral("AuditUserAction")), QStringLiteral("modified"));
    EXPECT_EQ(word.tags.value(QStringLiteral("AuditFileLocationElements")), QStringLiteral("C:/docs/report.doc"));
    EXPECT_EQ(excel.arguments.value(3), QStringLiteral("excel"));
    EXPECT_EQ(mLevels.front(), eLogLevelNotice);
    EXPECT_TRUE(flushAt(START + 20).empty());
}

TEST_F(LoggingOpsTest, CreatesReadsAndVolumeQueries)
{
    make();
    struct Case {
        char const* name;
        std::uint32_t exists;
        std::string process;
        char const* action;
    };
    Case const cases[] = {
        {"made by explorer", 0, "explorer", "created"},
        {"opened by explorer", 1, "explorer", nullptr},
        {"opened over the network", 1, "network", nullptr},
        {"opened without process", 1, "", nullptr},
        {"opened by an editor", 1, "notepad", "accessed"},
    };
    std::uint32_t fileId = 20;
    for (Case const& c : cases) {
        Op create;
        create.kind = ePacketCreateWin;
        create.fileId = ++fileId;
        create.path = "C:\\docs\\f" + std::to_string(fileId);
        create.exists = c.exists;
        create.process = c.process;
        feed(create);
        std::vector<Sent> const sent = flushAt(mNow + 2);
        if (c.action == nullptr) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].arguments.value(1), QString::fromLatin1(c.action)) << c.name;
    }

    // Attributes only: no create entry, but a write on the handle counts.
    Op attributes;
    attributes.kind = ePacketCreateWin;
    attributes.fileId = 40;
    attributes.path = "C:\\docs\\attr.txt";
    attributes.access = 0x80;
    feed(attributes);
    EXPECT_TRUE(flushAt(mNow + 2).empty());
    Op write;
    write.fileId = 40;
    feed(write);
    std::vector<Sent> sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arguments.value(1), QStringLiteral("modified"));

    open(41, "C:\\docs\\read.txt", "explorer");
    flushAt(mNow + 2);
    Op read;
    read.kind = ePacketRead;
    read.fileId = 41;
    read.process = "explorer";
    feed(read);
    EXPECT_TRUE(flushAt(mNow + 2).empty());
    read.process = "backup";
    feed(read);
    EXPECT_EQ(flushAt(mNow + 2).size(), 1u);

    Op volume;
    volume.kind = ePacketGetVolumeInfoWin;
    volume.fileId = 41;
    volume.word = 1;
    feed(volume);
    EXPECT_TRUE(flushAt(mNow + 2).empty());
    volume.word = 5;
    feed(volume);
    sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tags.value(QStringLiteral("AuditUserAction")), QStringLiteral("accessed"));
}

TEST_F(LoggingOpsTest, OnlyAuditedKindsOfLoggedRulesOnOpenFilesCount)
{
    make({QStringLiteral("LogWrite")});
    open(7, "C:\\docs\\a.txt");
    EXPECT_TRUE(flushAt(mNow + 2).empty());  // creates are not audited here

    Op write;
    write.rules = {OTHER_RULE};
    feed(write);
    Op unopened;
    unopened.fileId = 99;
    feed(unopened);
    Op unlink;
    unlink.kind = ePacketUnlinkWin;
    feed(unlink);
    EXPECT_EQ(mOps->pendingCount(), 0);

    // A write-by-path waits under the one placeholder key: the latest wins.
    Op byPath;
    byPath.kind = ePacketWritePathWin;
    byPath.path = "C:\\docs\\first.txt";
    feed(byPath);
    byPath.path = "C:\\docs\\second.txt";
    feed(byPath);
    EXPECT_EQ(mOps->pendingCount(), 1);
    std::vector<Sent> const sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arguments.value(0), QStringLiteral("C:\\docs\\second.txt"));
    EXPECT_EQ(sent[0].arguments.value(1), QStringLiteral("modified"));
}

TEST_F(LoggingOpsTest, RenamesAsModificationsAndPlainRenames)
{
    make(ALL_SWITCHES, suppressions({QStringLiteral("^~.*\\.tmp$")}, {}, {},
                                    {{QStringLiteral("~[^\\\\]*\\.tmp$"), QStringLiteral("\\.doc$")}}));
    ASSERT_EQ(mOps->renamePairs(), 1);
    open(7, "C:\\docs\\~x.tmp");
    flushAt(mNow + 2);
    Op write;
    feed(write);
    Op rename;
    rename.kind = ePacketRenameWin;
    rename.target = "C:\\docs\\report.doc";
    feed(rename);
    std::vector<Sent> sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, QStringLiteral("File '%1s' was modified by user '%2s' using process '%3s'"));
    EXPECT_EQ(sent[0].arguments, (QStringList{QStringLiteral("C:\\docs\\report.doc"),
                                              QStringLiteral("\\\\host\\user1000"), QStringLiteral("winword")}));
    EXPECT_EQ(sent[0].tags.value(QStringLiteral("AuditUserAction")), QStringLiteral("modified"));
    EXPECT_EQ(sent[0].tags.value(QStringLiteral("AuditFileLocation")), QStringLiteral("C:\\docs\\report.doc"));

    // No pair matches: a plain rename, sent only when neither name is
    // suppressed.
    open(8, "C:\\docs\\draft.txt");
    flushAt(mNow + 2);
    rename.fileId = 8;
    rename.target = "C:\\docs\\final.txt";
    feed(rename);
    sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, QStringLiteral("File '%1s' was %2s to '%3s' by user '%4s' using process '%5s'"));
    EXPECT_EQ(sent[0].arguments.value(2), QStringLiteral("C:\\docs\\final.txt"));
    EXPECT_EQ(sent[0].tags.value(QStringLiteral("AuditNewFileLocationElements")), QStringLiteral("C:/docs/final.txt"));
    EXPECT_EQ(sent[0].tagNames.size(), 8);

    rename.target = "C:\\docs\\~y.tmp";
    feed(rename);
    EXPECT_TRUE(flushAt(mNow + 2).empty());
    // A stream rename.
    rename.target = ":s2:$DATA";
    feed(rename);
    EXPECT_TRUE(flushAt(mNow + 2).empty());
}

TEST_F(LoggingOpsTest, SuppressionsByFileProcessAndUser)
{
    make(ALL_SWITCHES, suppressions({QStringLiteral("\\.log$"), QStringLiteral("([")},
                                    {QStringLiteral("indexer")}, {QStringLiteral("\\\\host\\user1001")},
                                    {{QStringLiteral("a"), QString()}, {QStringLiteral("("), QStringLiteral("b")}}));
    // The pattern that does not compile is reported and left out, and so is
    // a pair with one.
    EXPECT_EQ(mOps->suppressedFilePatterns(), 1);
    EXPECT_EQ(mOps->renamePairs(), 0);
    ASSERT_EQ(mSent.size(), 2u);
    EXPECT_EQ(mSent[0].category, QStringLiteral("Replication"));
    EXPECT_EQ(mSent[0].arguments.value(0), QStringLiteral("(["));

    EXPECT_TRUE(mOps->isSuppressed(QStringLiteral("C:\\x\\a.log"), QString(), QString()));
    EXPECT_TRUE(mOps->isSuppressed(QStringLiteral("/x/a.log"), QString(), QString()));
    EXPECT_FALSE(mOps->isSuppressed(QStringLiteral("a.log"), QString(), QString()));
    EXPECT_FALSE(mOps->isSuppressed(QStringLiteral("C:\\x.log\\a.txt"), QString(), QString()));
    EXPECT_TRUE(mOps->isSuppressed(QString(), QStringLiteral("indexer"), QString()));
    EXPECT_FALSE(mOps->isSuppressed(QString(), QStringLiteral("Indexer"), QString()));
    EXPECT_TRUE(mOps->isSuppressed(QString(), QString(), QStringLiteral("\\\\host\\user1001")));

    open(7, "C:\\docs\\a.txt", "winword", 1001);
    open(8, "C:\\docs\\b.txt", "indexer");
    open(9, "C:\\docs\\c.log");
    open(10, "C:\\docs\\d.txt");
    for (std::uint32_t id : {7u, 8u, 9u, 10u}) {
        Op write;
        write.fileId = id;
        feed(write);
    }
    std::vector<Sent> const sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arguments.value(0), QStringLiteral("C:\\docs\\d.txt"));
}

TEST_F(LoggingOpsTest, BlockedOperationsNeedTheBlockedSwitch)
{
    make({QStringLiteral("LogBlocked")});
    open(7, "C:\\docs\\secret.txt", "");
    Op blocked;
    blocked.kind = ePacketUnlinkWin;
    blocked.flags = LOG_FLAG_BLOCKED;
    blocked.process = "";
    feed(blocked);
    std::vector<Sent> sent = flushAt(mNow + 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, QStringLiteral("Operation '%1s' was blocked on file '%2s' for user %3s, via the network"));
    EXPECT_EQ(sent[0].arguments, (QStringList{QStringLiteral("delete"), QStringLiteral("C:\\docs\\secret.txt"),
                                              QStringLiteral("\\\\host\\user1000")}));
    EXPECT_EQ(sent[0].tags.value(QStringLiteral("AuditUserAction")), QStringLiteral("delete (Blocked)"));
    EXPECT_EQ(sent[0].tags.value(QStringLiteral("AuditProcess")), QStringLiteral("Network"));

    // Without the switch a blocked write is neither blocked nor modified.
    make({QStringLiteral("LogWrite")});
    open(7, "C:\\docs\\secret.txt");
    Op write;
    write.flags = LOG_FLAG_BLOCKED;
    feed(write);
    EXPECT_TRUE(flushAt(mNow + 2).empty());
}

TEST_F(LoggingOpsTest, StreamsFollowTheRecordsRuleSet)
{
    make({QStringLiteral("LogWrite")});
    open(7, "C:\\docs\\a.txt");
    EXPECT_EQ(mOps->ruleSet(), static_cast<int>(RULE_SET));
    EXPECT_EQ(mOps->loggingStreamCount(), 1);

    // A rule set that does not load: nothing audited, the open files kept.
    Op write;
    write.ruleSet = 6;
    feed(write);
    EXPECT_EQ(mOps->ruleSet(), 6);
    EXPECT_EQ(mOps->loggingStreamCount(), 0);
    EXPECT_EQ(mOps->pendingCount(), 0);
    feed(write);
    EXPECT_EQ(mLoads, (std::vector<unsigned>{RULE_SET, 6}));

    write.ruleSet = RULE_SET;
    feed(write);
    EXPECT_EQ(mOps->pendingCount(), 1);
    EXPECT_EQ(mLoads.size(), 3u);
}

// The thread itself, as the controller runs it: a context of its own linked
// to its creator, on a real hub.
TEST(LoggingOpsThread, RunsAsAChildContextAndSendsAuditEntries)
{
    DispatchTestHub hub;
    ASSERT_TRUE(hub.start());
    // The fixture rule set has a logging stream of writes for this machine.
    unsigned const ruleSet = 3;
    QString const rules = Quarn::FixedPath::rules(ruleSet);
    ASSERT_TRUE(QDir().mkpath(rules));
    QString const fixtures = QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/");
    for (QString const& name :
         {DisRules::POLICY_RULES, DisRules::DISPATCHER_RULES, DisRules::FORWARD_RULES, DisRules::REPLAY_RULES})
        ASSERT_TRUE(QFile::copy(fixtures + name, rules + QLatin1Char('/') + name));
    {
        DisRules const loaded(ruleSet);
        ASSERT_TRUE(loaded.isValid());
        ASSERT_EQ(loaded.streamList(Quarn::Context::machineName()).size(), 1);
    }
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    XmlList const config = suppressions({QStringLiteral("\\.tmp$")}, {}, {},
                                        {{QStringLiteral("~[^/]*\\.tmp$"), QStringLiteral("\\.doc$")}});
    QFile file(Quarn::FixedPath::config() + QStringLiteral("/track-suppression.cfg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_GT(file.write(config.toBinary()), 0);
    file.close();

    // The clock moves 2 seconds each time the thread arms its flush: the
    // entries are taken after the first arming, the first flush finds them
    // too young and the second sends them.
    std::atomic<std::uint32_t> arms{0};
    std::mutex mutex;
    std::vector<Sent> sent;
    std::atomic<bool> logged{false};
    LoggingOps::Hooks hooks;
    hooks.now = [&arms] { return START + 2 * arms.load(); };
    hooks.armTimer = [&arms](unsigned) { ++arms; };
    hooks.systemLog = [&](QString const& category, LogLevelE level, Quarn::Log::Attributes const& tags,
                          QString const& text, QStringList const& arguments) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            Sent entry;
            entry.category = category;
            for (auto const& tag : tags)
                entry.tags.insert(tag.first, tag.second);
            entry.text = text;
            entry.arguments = arguments;
            sent.push_back(entry);
        }
        // The context's own system log takes it as well.
        Quarn::Log* const log = Quarn::Context::logging();
        if (log == nullptr)
            return;
        log->initialiseMessage(category, level, tags) << text;
        for (QString const& argument : arguments)
            *log << argument;
        log->sendMessage();
        // The entry is let go only once it has left for the hub's logger.
        QString left;
        logged = !log->entry().get(left, QStringLiteral("Arg"));
    };
    boost::shared_ptr<MemoryLogList> const list = boost::make_shared<MemoryLogList>();
    LoggingOps ops(QStringLiteral("Distributor Logops"), list, hooks);
    std::thread thread([&ops] { ops(); });
    Msg const connected = Msg::wait(QStringLiteral("MsgConnectedPost"), 60);
    ASSERT_TRUE(connected.isValid());
    Quarn::MsgAddress const address = connected.source();

    Op create;
    create.kind = ePacketCreateWin;
    create.fileId = 7;
    create.path = "/srv/docs/report.doc";
    create.ruleSet = ruleSet;
    create.rules = {31};
    create.sid = userSid(0);
    Op tmp = create;
    tmp.fileId = 8;
    tmp.path = "/srv/docs/~x.tmp";
    Op write;
    write.ruleSet = ruleSet;
    write.rules = {31};
    Op tmpWrite = write;
    tmpWrite.fileId = 8;
    for (Op const& op : {create, tmp, write, write, write, tmpWrite}) {
        DisLogEntryPtr const entry = entryOf(op);
        ASSERT_TRUE(entry);
        if (list->add(LogListEntry{entry, 0}))
            Msg(address, LoggingOps::GOT_LOGS, XmlList()).send();
    }
    Msg(address, LoggingOps::LOG_ITEMS, XmlList()).send();
    Msg(address, LoggingOps::LOG_ITEMS, XmlList()).send();
    Msg(address, LoggingOps::SHUTDOWN, XmlList()).send();
    EXPECT_TRUE(Msg::wait(QStringLiteral("MsgDisconnectedPost"), 60).isValid());
    thread.join();

    EXPECT_EQ(arms, 3u);
    EXPECT_EQ(ops.suppressedFilePatterns(), 1);
    EXPECT_EQ(ops.renamePairs(), 1);
    EXPECT_EQ(ops.openFiles().size(), 2);
    EXPECT_EQ(ops.ruleSet(), static_cast<int>(ruleSet));
    EXPECT_EQ(ops.loggingStreamCount(), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].category, QStringLiteral("Audit"));
    EXPECT_EQ(sent[0].arguments.value(0), QStringLiteral("/srv/docs/report.doc"));
    EXPECT_EQ(sent[0].arguments.value(1), QStringLiteral("modified"));
    EXPECT_FALSE(sent[0].arguments.value(2).isEmpty());
    EXPECT_TRUE(logged);
    EXPECT_EQ(list->count(), 0);
}
