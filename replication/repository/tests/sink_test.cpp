/*
 * Puts a repository sink over a store on disk and checks what applied journal records, rule loads,
 * resynchronisation requests and restarts leave behind. The fixture writes rule files and a stream
 * stanza, builds the stream from them, and makes a store and a sink that share it. Records are
 * packed into log entries and handed straight to the sink, so a test decides the order of opens,
 * writes, closes and policy events. Restart tests drop both the sink and the store before they
 * open the same store id again, because either may hold the last reference. Results are read from
 * the store's contents and snapshots, the sink's flags and partial paths, and the trace text.
 */
#include "storepathstest.h"

#include "replication/repository/sink.h"
#include "replication/repository/fileiorepository.h"
#include "replication/repository/versioningrules.h"

#include "replication/common/disrules.h"
#include "replication/common/loglist.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"

#include <QDir>
#include <QFile>

namespace {

// The set SetUp writes to disk, the stream is built under and built records carry. Tests that need
// another set write it under another number.
unsigned const RULE_SET = 1;
unsigned const REPLAY_ID = 7;
// Ends in REPLAY_ID, 7, padded to ten digits; a change to one calls for a change to the other.
QString const SINK_NAME = QStringLiteral("repository-hosta-0000000007");

// Rules builders: a policy with its data operations, and one repository
// stream that takes the named policies' operations.
struct OperationS {
    // Becomes the name of the list item that holds the operation, so it has to be a kind the rules
    // know, such as "Version", "Backup" or "Cdp".
    char const* kind;
    // Unique over the policies written by writeRules, since a stream picks its operations by this
    // number.
    unsigned id;
};

// The value goes in unescaped, so a caller with text that may hold markup characters escapes it
// first, as writeSuppressions does. The three-argument arg() replaces the places in one pass, so a
// percent sign in a value is not taken for another place.
QString item(QString const& name, QString const& type, QString const& value)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"single\"><value type=\"%2\">%3</value></item>")
        .arg(name, type, value);
}

// The content is finished XML, made by item() or by a nested listItem(), and must not be escaped
// again.
QString listItem(QString const& name, QString const& content)
{
    return QStringLiteral("<item name=\"%1\" argtype=\"list\">%2</item>").arg(name, content);
}

// The policy covers rules first to first + count - 1: 10 and 3 give rules 10, 11 and 12.
// Operations differ in kind and id alone; retention and recovery objectives are the same fixed
// text for each.
QString policy(QString const& name, unsigned first, unsigned count, QList<OperationS> const& operations)
{
    QString content = item(QStringLiteral("Policy"), QStringLiteral("string"), name) +
                      item(QStringLiteral("FirstRule"), QStringLiteral("uint32"), QString::number(first)) +
                      item(QStringLiteral("RuleCount"), QStringLiteral("uint32"), QString::number(count)) +
                      item(QStringLiteral("Mode"), QStringLiteral("string"), QStringLiteral("journaled")) +
                      item(QStringLiteral("FilterType"), QStringLiteral("string"), QStringLiteral("FileSystem"));
    // Two operations of the same kind would give two list items of the same name, one after the
    // other.
    for (OperationS const& operation : operations)
        content += listItem(QString::fromLatin1(operation.kind),
                            item(QStringLiteral("OperationId"), QStringLiteral("uint32"), QString::number(operation.id)) +
                                item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("op")) +
                                item(QStringLiteral("Retention"), QStringLiteral("string"), QStringLiteral("30 days")) +
                                item(QStringLiteral("RecoveryPointObjective"), QStringLiteral("string"),
                                     QStringLiteral("1 hour")) +
                                item(QStringLiteral("RecoveryTimeObjective"), QStringLiteral("string"),
                                     QStringLiteral("4 hours")));
    return listItem(QStringLiteral("Policy"), content);
}

// Each pair is a policy name and the operation ids taken from it: {"Docs", {1, 2}} becomes a list
// named Docs with two DataOp items. A policy that is not named here stays out of the stream even
// if the rules files define it.
QString repositoryStream(QList<QPair<QString, QList<unsigned>>> const& policies, QStringList const& excludes)
{
    QString selected;
    for (auto const& entry : policies) {
        QString operations;
        for (unsigned id : entry.second)
            operations += item(QStringLiteral("DataOp"), QStringLiteral("uint32"), QString::number(id));
        selected += listItem(entry.first, operations);
    }
    // With no excludes the DedupExcludeList is still written, as an empty list.
    QString excluded;
    for (QString const& exclude : excludes)
        excluded += item(QStringLiteral("DedupExcludeFile"), QStringLiteral("string"), exclude);
    QString const machine = listItem(QStringLiteral("SourceMachine"),
                                     item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("hosta@0001")) +
                                         item(QStringLiteral("OsType"), QStringLiteral("uint32"), QStringLiteral("3")));
    return listItem(
        QStringLiteral("ReplayStream"),
        item(QStringLiteral("ReplayId"), QStringLiteral("uint32"), QString::number(REPLAY_ID)) +
            item(QStringLiteral("NodeId"), QStringLiteral("uint32"), QStringLiteral("2")) + machine +
            listItem(QStringLiteral("Route"),
                     item(QStringLiteral("Name"), QStringLiteral("string"), QStringLiteral("hostc@0003"))) +
            listItem(QStringLiteral("Policies"), selected) +
            listItem(QStringLiteral("Repository"),
                     item(QStringLiteral("StoreName"), QStringLiteral("string"), QStringLiteral("Store 7")) +
                         item(QStringLiteral("Target"), QStringLiteral("string"), QStringLiteral("/repo/7")) +
                         listItem(QStringLiteral("DedupExcludeList"), excluded)));
}

// Empty content counts as a failure, because write() then returns 0; callers wrap theirs in
// xmlList, which gives even an empty list some bytes. The flush brings out an error that buffering
// would otherwise hide until the file closes.
bool writeFile(QString const& path, QString const& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content.toUtf8()) > 0 && file.flush();
}

// Adds the root element. An empty content gives a well-formed file with no items.
QString xmlList(QString const& content) { return QStringLiteral("<quarnxmllist>") + content + QStringLiteral("</quarnxmllist>"); }

// A record of the given kind for the test sink's applier.
struct RecordS {
    std::uint32_t kind = 0;
    // The id of the open that a create, write or close belongs to, not the record's place in the
    // journal, which build() sets to 1 for each record.
    std::uint32_t sequence = 0;
    QByteArray path;
    std::uint64_t offset = 0;
    QByteArray data;
    // The rule a policy event is about. It is apart from the rules list below, which any kind of
    // record may carry in its header.
    std::uint32_t rule = 0;
    std::uint32_t operation = 0;
    QByteArray policy;
    QList<std::uint32_t> rules;
};

// A sink whose applier knows a few kinds: a Windows create (the path opened
// or made), a write and a close through the open-handle table, a write by
// path, and policy events.
class TestSink : public Sink {
public:
    // There is no manager and the address is a default one, so tests call handlers directly
    // instead of sending messages. The separator is the one split() cuts at.
    TestSink(ReplayStreamPtr const& stream, Store::Pointer const& store, Qt::CaseSensitivity sensitivity)
        : Sink(boost::shared_ptr<Manager>(), Quarn::MsgAddress(), SINK_NAME, stream,
               boost::make_shared<LogList>(), store, sensitivity, QLatin1Char('/'))
    {
    }

    // False means there is no record, the kind is unknown, or the store refused the change. A
    // change lost to a missing open or path is still reported as applied; the sink remembers it as
    // a resynchronisation to ask for.
    bool processLog(LogEntry& entry) override
    {
        LogRecord const* const record = entry.record();
        if (record == nullptr)
            return false;
        switch (record->packetType) {
        case ePacketPolicyEvent:
            return policyEvent(entry);
        case 300: {
            QStringList const path = split(record->item.createWin.path.path);
            // Set before the store is touched, so that a change lost on the way can be asked for
            // by its path.
            setCurrentPath(QString::fromUtf8(record->item.createWin.path.path));
            Store::VersioningS versioning;
            for (unsigned rule : entry.rules())
                versioning.mtRules.append(rule);
            // Cuts the list down to the rules that give this path versions: {11, 20} becomes {11},
            // as 20 belongs to a policy without a version operation. The result is not needed,
            // since an empty list just means no versions.
            versionedRules(versioning.mtRules, path);
            // Opening comes first so that a file already in the store keeps its contents; a new
            // stream is made just when there is none to open.
            Store::SinkHandlePointer handle =
                store()->openSinkHandle(0, path, NodeInfo::DATA, versioning, Store::Dedup);
            if (!handle)
                handle = store()->createStream(0, path, NodeInfo::DATA,
                                               NodeInfo(store()->caseSensitivity(), NodeInfo::eNodeInfoNode), 1,
                                               Quarn::Extent(), versioning, Store::Dedup);
            if (!handle)
                return false;
            // Files the handle under the record's file id, where later writes and the close look
            // for it. The local pointer may go after this.
            insert(record->item.createWin.fileId, handle);
            return true;
        }
        case 102: {
            // An id that was never opened gives a marker instead of null. The write through it
            // stores nothing and still succeeds, and making the marker has already asked for a
            // resynchronisation.
            SinkHandle::Pointer const handle = this->handle(record->item.write.fileId);
            return store()->write(handle.get(), record->item.write.offset, record->item.write.data.data,
                                  static_cast<unsigned>(record->item.write.length), false);
        }
        case 100:
            removeHandle(record->item.fileId.fileId);
            return true;
        case 317:
            // writePath gets the path in parts, and if it is not in the store the sink asks for a
            // partial resynchronisation of the current path. Without this line it would name the
            // path of an earlier record, or mark the whole store.
            setCurrentPath(QString::fromUtf8(record->item.writePathWin.path.path));
            return writePath(0, split(record->item.writePathWin.path.path), NodeInfo::DATA,
                             record->item.writePathWin.offset, record->item.writePathWin.data.data,
                             static_cast<unsigned>(record->item.writePathWin.length), false, Store::VersioningS(),
                             Store::Dedup);
        default:
            return false;
        }
    }

    // Empty parts are skipped, so the leading separator adds no nameless first part: "/d/a.txt"
    // gives d and a.txt, and "/" gives an empty list, which stands for the root directory.
    static QStringList split(char const* path)
    {
        return QString::fromUtf8(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    }

    // What the data sink's thread would do.
    bool loadRules(unsigned ruleSet) { return makeRulesCurrent(ruleSet); }
    void moveTo(StateE state) { changeState(state); }
    void markRestored()
    {
        // The flag is set and the state file closed while this sink still exists, so that the next
        // sink on the same store is the one to find it.
        moStateFile.flag(StateFile::RESTORED, true);
        moStateFile.close();
    }
    // Tells whether the store is marked as needing a resynchronisation. Paths that wait for a
    // partial run do not set this flag; partialPaths() shows those.
    bool flagged() const { return (stateFile().flags() & StateFile::RESYNC_REQUIRED) != 0; }
    // What a gap in the journal does with the open handles.
    void closeForAGap() { closeIntoGrace(0, "Gap"); }
    QStringList partialPaths() const { return mpoPartialPaths->paths(); }
    // A partial run, as far as the sink's part goes: the paths it asks for
    // are handed to the receiver at the snapshot; the run then ends.
    void partialRunReachesItsSnapshot(QStringList const& paths)
    {
        // The paths have to be queued before the snapshot call below, which hands the waiting ones
        // to the run and leaves the list empty. Paths left from a failed run go along with them.
        for (QString const& path : paths)
            addResyncPath(path, false);
        // Set directly, because requestResync may turn a partial request into a full one when the
        // store is marked.
        msResyncType = RESYNC_PARTIAL;
        changeState(eResyncNeedStartLog);
        sendResyncAtSnapshot();
    }
    void runFails()
    {
        // Called before the state goes back to running, while the sink still counts as
        // resynchronising. It is what puts the handed-over paths back on the waiting list.
        resyncFailed();
        changeState(eRunning);
        resume();
    }
    void runSucceeds()
    {
        // Passes through the state between the snapshot and normal running. resyncFailed is not
        // called, so the handed-over paths do not come back.
        changeState(eRunningDuringSnapshot);
        changeState(eRunning);
        resume();
    }
    // Builds and applies one record in the caller's thread. A false result may come from the
    // packing or from the applier.
    bool apply(RecordS const& record)
    {
        LogEntry entry;
        if (!build(entry, record))
            return false;
        return processLog(entry);
    }
    Quarn::MsgResult userSnapshot(Quarn::Msg const& msg) { return handleUserSnapshotRequest(msg); }
    Quarn::MsgResult resyncRuleSet(Quarn::Msg const& msg) { return handleResyncRuleSet(msg); }
    using Sink::acknowledgement;

    // Packs a plain description into a log entry, as a record from the journal would arrive.
    // Static, so a test can make an entry and pass it to another method than processLog.
    static bool build(LogEntry& entry, RecordS const& source)
    {
        LogRecord record;
        // Fields that a kind does not set below are zero instead of whatever was on the stack.
        std::memset(&record, 0, sizeof record);
        // The same sequence number, time and rule set for each record; the sink under test tells
        // opens apart by file id.
        record.sequence = 1;
        record.packetType = source.kind;
        record.time = 1000;
        record.ruleSet = RULE_SET;
        QByteArray rules;
        // The rule numbers are laid out as raw four-byte values, and the length counts bytes: two
        // rules give 8.
        for (std::uint32_t rule : source.rules)
            rules.append(reinterpret_cast<char const*>(&rule), 4);
        record.rules.length = static_cast<std::uint32_t>(rules.size());
        // No rules means a null pointer along with length 0, not a pointer to an empty buffer.
        record.rules.data = rules.isEmpty() ? nullptr : rules.data();
        // Local copies, so that data() gives writable pointers without touching the source. The
        // record points into them, so they have to live until repack() has run. Even an empty
        // array gives a valid terminated string.
        QByteArray path = source.path;
        QByteArray data = source.data;
        QByteArray policy = source.policy;
        // Gives the event strings no test cares about an empty string, where the memset would have
        // left null.
        char empty[1] = {0};
        switch (source.kind) {
        case ePacketPolicyEvent:
            record.item.policyEvent.rule = source.rule;
            record.item.policyEvent.operationId = source.operation;
            record.item.policyEvent.policy = policy.data();
            record.item.policyEvent.operation = empty;
            record.item.policyEvent.trigger = empty;
            record.item.policyEvent.tag = empty;
            break;
        case 300:
            record.item.createWin.fileId = source.sequence;
            record.item.createWin.path.path = path.data();
            record.item.createWin.path.altPath = path.data();
            break;
        case 102:
            record.item.write.fileId = source.sequence;
            record.item.write.offset = source.offset;
            // The length of the write and the length of the attached data are separate fields and
            // have to agree here: both are 5 for "hello".
            record.item.write.length = static_cast<std::uint64_t>(data.size());
            record.item.write.data.length = static_cast<std::uint32_t>(data.size());
            record.item.write.data.data = data.data();
            break;
        case 100:
            record.item.fileId.fileId = source.sequence;
            break;
        case 317:
            record.item.writePathWin.path.path = path.data();
            record.item.writePathWin.path.altPath = path.data();
            record.item.writePathWin.offset = source.offset;
            record.item.writePathWin.length = static_cast<std::uint64_t>(data.size());
            record.item.writePathWin.data.length = static_cast<std::uint32_t>(data.size());
            record.item.writePathWin.data.data = data.data();
            break;
        // An unknown kind is packed with its header alone, so it still reaches the applier, which
        // answers false.
        default:
            break;
        }
        return entry.repack(record);
    }
};

// Gives each test rules, a stream and a temporary place on disk. SetUp makes no sink, so a test
// may change the rules, the stream or the store before it calls makeSink.
class SinkTest : public StorePathsTest {
protected:
    void SetUp() override
    {
        StorePathsTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::runtime()));
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
        // The rules files come first: makeStream loads RULE_SET to fill its policy table.
        writeRules(RULE_SET, 3);
        // Logs is defined in the rules but left out here, so tests can show that a policy the
        // stream does not take has no effect.
        makeStream({{QStringLiteral("Docs"), {1, 2}}, {QStringLiteral("Mail"), {3}}}, {QStringLiteral("*.iso")});
    }

    void TearDown() override
    {
        // The sink goes first because it shares the store; the reset of mpoStore then drops the
        // last reference the fixture holds, before the base class tears down.
        mpoSink.reset();
        mpoStore.reset();
        StorePathsTest::TearDown();
    }

    // Docs: rules 10 on (docsRules of them), version 1, backup 2; Mail:
    // rules 20 to 24, CDP 3; Logs: rules 30 to 31, version 4.
    void writeRules(unsigned ruleSet, unsigned docsRules)
    {
        // A second call for the same set overwrites the files. A sink that has loaded them keeps
        // its old tables until loadRules is called again.
        QString const directory = Quarn::FixedPath::rules(ruleSet);
        ASSERT_TRUE(QDir().mkpath(directory));
        QString const policies =
            policy(QStringLiteral("Docs"), 10, docsRules, {{"Version", 1}, {"Backup", 2}}) +
            policy(QStringLiteral("Mail"), 20, 5, {{"Cdp", 3}}) + policy(QStringLiteral("Logs"), 30, 2, {{"Version", 4}});
        ASSERT_TRUE(writeFile(directory + QStringLiteral("/policyrules.cfg"), xmlList(policies)));
        // These files hold an empty list. Their names are fixed, while the policies are the one
        // part a test varies.
        for (char const* name : {"dispatcherrules.cfg", "forwardrules.cfg", "replayrules.cfg"})
            ASSERT_TRUE(writeFile(directory + QLatin1Char('/') + QLatin1String(name), xmlList(QString())));
    }

    // The repository stream of the sink under the rules of RULE_SET, made
    // from its stanza (the rules files hold no stream: a stream's route must
    // end at a machine of a running hub).
    void makeStream(QList<QPair<QString, QList<unsigned>>> const& taken, QStringList const& excludes)
    {
        // A second call in a test replaces the stanza and mpoStream. It has to come before
        // makeSink, as a sink keeps the stream it was built with.
        QString const path = moDirectory.path() + QStringLiteral("/stream.cfg");
        ASSERT_TRUE(writeFile(path, xmlList(repositoryStream(taken, excludes))));
        Quarn::Config config;
        ASSERT_TRUE(config.load(path, QString()));
        Quarn::XmlList stanza;
        ASSERT_TRUE(config.get(stanza, QStringLiteral("ReplayStream")));
        DisRules const rules(RULE_SET);
        ASSERT_TRUE(rules.isValid());
        // Holds all three policies whatever the stream takes; the stanza decides which are used,
        // and the size check below confirms that each one taken was found.
        DisPolicyTable table;
        for (QString const& name : {QStringLiteral("Docs"), QStringLiteral("Mail"), QStringLiteral("Logs")})
            table.insert(name, rules.policy(name));
        mpoStream = boost::make_shared<RepositoryStream>(RULE_SET, table, stanza);
        ASSERT_EQ(mpoStream->policies().size(), taken.size());
    }

    // Call this before the rules load that is to see the patterns, thus before makeSink when that
    // loads.
    void writeSuppressions(QStringList const& patterns)
    {
        QString files;
        // Patterns are regular expressions and may hold characters such as < or &, which would
        // break the XML if they were not escaped.
        for (QString const& pattern : patterns)
            files += item(QStringLiteral("File"), QStringLiteral("string"), pattern.toHtmlEscaped());
        ASSERT_TRUE(writeFile(Quarn::FixedPath::config() + QLatin1Char('/') + VersioningRules::SUPPRESSION_FILE,
                              xmlList(listItem(QStringLiteral("SuppressedFiles"), files))));
    }

    // Pass false for load when a test has to restore handles, or look at the sink, before its
    // first rules load. The assertions need a void function, so success shows in mpoSink.
    void makeSink(bool caseSensitive, bool load = true)
    {
        // A store a test has already put in place, a reopened one for instance, is kept, and
        // caseSensitive then sets the sink's case alone. The restart tests open the new store
        // again by its id, 0x70.
        if (!mpoStore)
            mpoStore = makeStore(caseSensitive, 0x70);
        ASSERT_TRUE(mpoStore);
        // The assignment lets go of an earlier sink after the new one is built, so tests that
        // replace a sink reset it first to keep two from sharing a store.
        mpoSink = boost::make_shared<TestSink>(mpoStream, mpoStore,
                                               caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
        ASSERT_TRUE(mpoSink->isValid());
        if (load)
            ASSERT_TRUE(mpoSink->loadRules(RULE_SET));
    }

    // The sequence is the file id that later write() and close() records must repeat.
    static RecordS create(std::uint32_t sequence, QByteArray const& path, QList<std::uint32_t> rules = {})
    {
        RecordS record;
        record.kind = 300;
        record.sequence = sequence;
        record.path = path;
        record.rules = rules;
        return record;
    }

    // The offset defaults to the start of the file, so a second write without one overwrites the
    // first.
    static RecordS write(std::uint32_t sequence, QByteArray const& data, std::uint64_t offset = 0)
    {
        RecordS record;
        record.kind = 102;
        record.sequence = sequence;
        record.data = data;
        record.offset = offset;
        return record;
    }

    static RecordS close(std::uint32_t sequence)
    {
        RecordS record;
        record.kind = 100;
        record.sequence = sequence;
        return record;
    }

    // The rule goes both into the event itself and into the record's rule list.
    static RecordS policyEvent(std::uint32_t rule, std::uint32_t operation, QByteArray const& name)
    {
        RecordS record;
        record.kind = ePacketPolicyEvent;
        record.rule = rule;
        record.operation = operation;
        record.policy = name;
        record.rules = {rule};
        return record;
    }

    // Set by makeStream and shared with the sink, so tests can compare the sink's answers with the
    // stream's.
    ReplayStreamPtr mpoStream;
    // Null until makeSink or the test itself fills it; the sink holds a second reference.
    Store::Pointer mpoStore;
    boost::shared_ptr<TestSink> mpoSink;
};

// ---- Versioning rules ---------------------------------------------------------------

TEST_F(SinkTest, LoadBuildsTheVersioningTablesOfTheStreamsPolicies)
{
    makeSink(false);
    VersioningRules::Pointer const rules = mpoSink->versioning();
    EXPECT_EQ(rules->versioned(), (QSet<std::uint32_t>{10, 11, 12})) << "Logs is not taken by the stream";
    // Version rules are listed one by one, while backup and CDP operations stand under the first
    // rule of their policy: Docs covers 10 to 12, yet its backup operation 2 is found under 10
    // alone.
    EXPECT_EQ(rules->backupPolicies(), (VersioningRules::PolicyMap{{10, {2}}}));
    EXPECT_EQ(rules->cdpPolicies(), (VersioningRules::PolicyMap{{20, {3}}}));
    // The star of *.iso is dropped and the rest is compared with the end of the file name.
    EXPECT_EQ(rules->dedupExclusions(), QStringList{QStringLiteral(".iso")});

    // versionedRules filters the list in place: 20 belongs to Mail, which has no version
    // operation, so 11 is left.
    QList<std::uint32_t> ids{11, 20};
    EXPECT_TRUE(mpoSink->versionedRules(ids, {QStringLiteral("a"), QStringLiteral("b.txt")}));
    EXPECT_EQ(ids, QList<std::uint32_t>{11});
    ids = {20, 21};
    EXPECT_FALSE(mpoSink->versionedRules(ids, {QStringLiteral("b.txt")}));
    ids = {10};
    EXPECT_FALSE(mpoSink->versionedRules(ids, {})) << "the root directory gets no versions";
    EXPECT_TRUE(ids.isEmpty());

    // The sink ignores case here, so image.ISO ends in .iso. In the next line .iso stands in the
    // middle of the name and does not count.
    EXPECT_FALSE(mpoSink->dedupAllowed({QStringLiteral("d"), QStringLiteral("image.ISO")}));
    EXPECT_TRUE(mpoSink->dedupAllowed({QStringLiteral("d"), QStringLiteral("image.iso.txt")}));
    EXPECT_TRUE(mpoSink->dedupAllowed({}));
}

TEST_F(SinkTest, TheResynchronisationReceiversRuleSetIsTakenByTheSink)
{
    // The sets give Docs different rule counts, and they must exist on disk before the sink is
    // told to change to them.
    writeRules(2, 1);
    writeRules(3, 2);
    makeSink(false);
    ASSERT_TRUE(mpoSink->rules());
    EXPECT_EQ(mpoSink->rules()->ruleSetId(), RULE_SET);
    // The sink is not running: the change is made at once.
    FileIORepository fileIO(mpoSink.get());
    fileIO.setRuleSet(2);
    EXPECT_EQ(mpoSink->rules()->ruleSetId(), 2u);
    // The message the receiver posts to a running sink, served on its thread.
    Quarn::XmlList body;
    body.set(QStringLiteral("RuleSet"), 3u, Quarn::XmlList::eSetCreate);
    // The handler is called directly, so the new set can be checked as soon as it returns.
    EXPECT_EQ(mpoSink->resyncRuleSet(Quarn::Msg(Quarn::MsgAddress(1u), Sink::RESYNC_RULE_SET, body)),
              Quarn::eMsgResultHandled);
    EXPECT_EQ(mpoSink->rules()->ruleSetId(), 3u);
}

TEST_F(SinkTest, SuppressionPatternsFollowTheStoresCaseAndABadOneIsSkipped)
{
    // The middle pattern has an open group and does not compile. The other two must still take
    // effect, so one bad pattern does not cost the rest.
    writeSuppressions({QStringLiteral("\\.tmp$"), QStringLiteral("(unclosed"), QStringLiteral("^~")});
    for (bool caseSensitive : {false, true}) {
        SCOPED_TRACE(caseSensitive);
        // Both references go before the next store is made. makeSink then finds mpoStore set and
        // does not make its own.
        mpoStore.reset();
        mpoSink.reset();
        mpoStore = makeStore(caseSensitive, caseSensitive ? 0x71 : 0x72);
        makeSink(caseSensitive);
        EXPECT_EQ(mpoSink->versioning()->suppressions().size(), 2) << "the pattern that does not compile is left out";
        // Filled again before each call, because versionedRules strips the list it is given.
        QList<std::uint32_t> ids{10, 11};
        EXPECT_FALSE(mpoSink->versionedRules(ids, {QStringLiteral("d"), QStringLiteral("a.tmp")}));
        ids = {10};
        // A.TMP matches \.tmp$ just when case is ignored, so versions are kept exactly when the
        // store is case sensitive.
        EXPECT_EQ(mpoSink->versionedRules(ids, {QStringLiteral("A.TMP")}), caseSensitive);
        ids = {10};
        EXPECT_FALSE(mpoSink->versionedRules(ids, {QStringLiteral("~lock")}));
        ids = {10};
        // The pattern is anchored at the end, so .tmp inside a longer name does not suppress
        // versions.
        EXPECT_TRUE(mpoSink->versionedRules(ids, {QStringLiteral("a.tmp.doc")}));
    }
    EXPECT_NE(traceText().indexOf(QStringLiteral("Invalid version suppression pattern")), -1);
}

TEST_F(SinkTest, DeduplicationExclusionsFollowTheSinksCase)
{
    makeStream({{QStringLiteral("Docs"), {1, 2}}}, {QStringLiteral("txt"), QStringLiteral("*"), QStringLiteral("**.bin")});
    for (bool caseSensitive : {false, true}) {
        SCOPED_TRACE(caseSensitive);
        mpoStore.reset();
        mpoSink.reset();
        makeSink(caseSensitive);
        // Leading stars are removed, however many there are: **.bin becomes .bin, and txt stays as
        // it is. A lone star would leave an empty ending, which matches any name and would switch
        // deduplication off for the whole store.
        EXPECT_EQ(mpoSink->versioning()->dedupExclusions(), (QStringList{QStringLiteral("txt"), QStringLiteral(".bin")}))
            << "a lone star is dropped";
        EXPECT_EQ(mpoSink->dedupAllowed({QStringLiteral("NOTES.TXT")}), caseSensitive);
        EXPECT_FALSE(mpoSink->dedupAllowed({QStringLiteral("notes.txt")}));
        EXPECT_FALSE(mpoSink->dedupAllowed({QStringLiteral("a.bin")}));
    }
}

TEST_F(SinkTest, ALoadSwapsInAWholeNewSetAndAFailedOneKeepsTheOld)
{
    makeSink(false);
    // Keeps the old set alive over the reload, as a reader in the middle of its work would.
    VersioningRules::Pointer const before = mpoSink->versioning();
    writeRules(RULE_SET, 5);
    ASSERT_TRUE(mpoSink->loadRules(RULE_SET));
    VersioningRules::Pointer const after = mpoSink->versioning();
    EXPECT_EQ(after->versioned(), (QSet<std::uint32_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(before->versioned(), (QSet<std::uint32_t>{10, 11, 12})) << "a reader's set never changes under it";
    EXPECT_FALSE(mpoSink->loadRules(99)) << "no such rule set";
    // Compares pointers: after the failed load the sink still has the very same set, not an equal
    // copy.
    EXPECT_EQ(mpoSink->versioning(), after);
}

// ---- Policy events ---------------------------------------------------------------------

TEST_F(SinkTest, BackupAndCdpEventsTakeSnapshotsOthersNone)
{
    makeSink(false);
    ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt", {10})));
    ASSERT_TRUE(mpoSink->apply(write(5, "hello")));
    ASSERT_TRUE(mpoSink->apply(close(5)));
    // Counted after the file is written, so the checks below measure just what the policy events
    // add.
    QList<std::uint32_t> const start = mpoStore->snapshotInstances();

    // Rule 10 with operation 2 is the backup of Docs and adds one snapshot; rule 20 with operation
    // 3 is the CDP of Mail and adds the second.
    ASSERT_TRUE(mpoSink->apply(policyEvent(10, 2, "Docs")));
    ASSERT_EQ(mpoStore->snapshotInstances().size(), start.size() + 1);
    ASSERT_TRUE(mpoSink->apply(policyEvent(20, 3, "Mail")));
    EXPECT_EQ(mpoStore->snapshotInstances().size(), start.size() + 2);
    EXPECT_TRUE(mpoSink->apply(policyEvent(10, 1, "Docs"))) << "a version operation is no policy snapshot";
    // Logs is not taken by the stream, so its event is accepted without any effect.
    EXPECT_TRUE(mpoSink->apply(policyEvent(30, 4, "Logs")));
    EXPECT_EQ(mpoStore->snapshotInstances().size(), start.size() + 2);

    bool isBackup = false;
    LogEntry entry;
    ASSERT_TRUE(TestSink::build(entry, policyEvent(10, 2, "Docs")));
    // The return value says whether the event calls for a policy snapshot, and isBackup then tells
    // a backup from CDP. An entry that is no policy event gives false.
    EXPECT_TRUE(mpoSink->backup(isBackup, entry));
    EXPECT_TRUE(isBackup);
    ASSERT_TRUE(TestSink::build(entry, policyEvent(20, 3, "Mail")));
    EXPECT_TRUE(mpoSink->backup(isBackup, entry));
    EXPECT_FALSE(isBackup);
    ASSERT_TRUE(TestSink::build(entry, create(1, "/x")));
    EXPECT_FALSE(mpoSink->backup(isBackup, entry));
}

TEST_F(SinkTest, AResyncSnapshotNeedsABackupOrCdpPolicy)
{
    // Operation 4 of Logs is a version operation, so this stream has neither a backup nor a CDP
    // policy.
    makeStream({{QStringLiteral("Logs"), {4}}}, {});
    makeSink(false);
    QList<std::uint32_t> const start = mpoStore->snapshotInstances();
    mpoSink->resyncSnapshot(QStringLiteral("Resynchronization"));
    EXPECT_EQ(mpoStore->snapshotInstances(), start);
}

// ---- The open-handle table and lost changes ------------------------------------------

TEST_F(SinkTest, WritesGoThroughTheHandleTheOpenInstalled)
{
    makeSink(false);
    ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt")));
    EXPECT_TRUE(mpoSink->hasActiveHandle(5));
    ASSERT_TRUE(mpoSink->apply(write(5, "hello")));
    // Overwrites one byte at offset 0 and leaves the rest, so hello becomes Jello. The file is not
    // cut short by a second write through the same handle.
    ASSERT_TRUE(mpoSink->apply(write(5, "J", 0)));
    ASSERT_TRUE(mpoSink->apply(close(5)));
    EXPECT_FALSE(mpoSink->hasActiveHandle(5));
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("d/a.txt")), QByteArray("Jello"));
    EXPECT_FALSE(mpoSink->flagged());
    EXPECT_FALSE(mpoSink->targetIsEmpty());
}

TEST_F(SinkTest, AnOpenTheSinkNeverSawAsksForAResynchronisationOnce)
{
    makeSink(false);
    ASSERT_FALSE(mpoSink->flagged());
    // Left on purpose by an applier, unlike the marker that handle() makes by itself for an
    // unknown id further down.
    mpoSink->insertMarker(8, SinkHandle::eNeedsResync);
    EXPECT_EQ(mpoSink->handle(8)->kind(), unsigned(SinkHandle::eNeedsResync));
    EXPECT_FALSE(mpoSink->flagged()) << "a marker the applier left asked for its own resynchronisation";
    (void)mpoSink->handle(Sink::NO_HANDLE);
    // Looking up the id that means no handle is not a lost open, so it asks for nothing.
    EXPECT_FALSE(mpoSink->flagged());

    EXPECT_TRUE(mpoSink->apply(write(9, "lost"))) << "still reported applied";
    EXPECT_TRUE(mpoSink->flagged()) << "the store is due a resynchronisation";
    SinkHandle::Pointer const marker = mpoSink->handle(9);
    EXPECT_EQ(marker->kind(), unsigned(SinkHandle::eNeedsResync));
    // A second lookup finds the marker of the first, so neither the request nor the trace line is
    // repeated.
    EXPECT_EQ(mpoSink->handle(9), marker);
    EXPECT_EQ(traceText().count(QStringLiteral("that was never opened")), 1);
    EXPECT_TRUE(mpoStore->isEmpty()) << "nothing was written";
}

TEST_F(SinkTest, AnUnknownOpenOfAKnownPathAsksForThatPathAlone)
{
    makeSink(false);
    // With a path at hand the sink can ask for that file alone, so the whole store need not be
    // marked.
    SinkHandle::Pointer const marker = mpoSink->handle(12, QStringLiteral("/d/renamed.txt"));
    EXPECT_EQ(marker->kind(), unsigned(SinkHandle::eNeedsResync));
    EXPECT_EQ(mpoSink->partialPaths(), QStringList{QStringLiteral("/d/renamed.txt")});
    EXPECT_FALSE(mpoSink->flagged());
    EXPECT_EQ(mpoSink->handle(12, QStringLiteral("/d/other.txt")), marker);
    EXPECT_EQ(mpoSink->partialPaths().size(), 1) << "asked once, when the marker was made";
}

// Paths that lost changes ask for a partial run; once the store is marked as
// needing a resynchronisation (a change lost without its path), the sink's
// own requests are whole ones, a partial one asked for included.
TEST_F(SinkTest, AMarkedStoreAsksForAWholeResynchronisationWhateverPathsWait)
{
    makeSink(false);
    EXPECT_TRUE(mpoSink->ownResyncType().isEmpty());
    (void)mpoSink->handle(12, QStringLiteral("/d/renamed.txt"));
    EXPECT_EQ(mpoSink->ownResyncType(), DataSink::RESYNC_PARTIAL);
    // The store is not marked yet, so the partial request is taken as it is.
    mpoSink->requestResync(DataSink::RESYNC_PARTIAL, Quarn::MsgAddress());
    EXPECT_EQ(mpoSink->resyncType(), DataSink::RESYNC_PARTIAL);

    // A write to an id that was never opened has no path, so just a whole run can bring the change
    // back.
    EXPECT_TRUE(mpoSink->apply(write(9, "lost")));
    ASSERT_TRUE(mpoSink->flagged());
    EXPECT_TRUE(mpoSink->startsOwnFullResync());
    EXPECT_EQ(mpoSink->ownResyncType(), DataSink::RESYNC_FULL);
    mpoSink->requestResync(DataSink::RESYNC_PARTIAL, Quarn::MsgAddress());
    EXPECT_EQ(mpoSink->resyncType(), DataSink::RESYNC_FULL) << "a partial run would leave the lost change";
}

TEST_F(SinkTest, AFailedPartialResynchronisationKeepsItsPathsForTheNextRun)
{
    makeSink(false);
    QStringList const paths{QStringLiteral("/d/a.txt"), QStringLiteral("/d/b.txt")};
    mpoSink->partialRunReachesItsSnapshot(paths);
    EXPECT_TRUE(mpoSink->partialPaths().isEmpty()) << "handed to the run";
    // The failed run hands its paths back, in the order in which they were added.
    mpoSink->runFails();
    EXPECT_EQ(mpoSink->partialPaths(), paths);

    // The retry takes them all; once it succeeds, none is left.
    mpoSink->partialRunReachesItsSnapshot({});
    EXPECT_TRUE(mpoSink->partialPaths().isEmpty());
    mpoSink->runSucceeds();
    EXPECT_TRUE(mpoSink->partialPaths().isEmpty());
}

TEST_F(SinkTest, AWriteToAMissingPathAsksForAPartialResynchronisation)
{
    makeSink(false);
    ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt")));
    ASSERT_TRUE(mpoSink->apply(close(5)));
    // Filled by hand, as this kind names its file by path and needs no open.
    RecordS byPath;
    byPath.kind = 317;
    byPath.path = "/d/a.txt";
    byPath.data = "xy";
    ASSERT_TRUE(mpoSink->apply(byPath));
    EXPECT_TRUE(mpoSink->partialPaths().isEmpty());
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("d/a.txt")), QByteArray("xy"));

    byPath.path = "/d/missing.txt";
    EXPECT_TRUE(mpoSink->apply(byPath)) << "still reported applied";
    EXPECT_EQ(mpoSink->partialPaths(), QStringList{QStringLiteral("/d/missing.txt")});
    EXPECT_FALSE(mpoSink->flagged()) << "a partial resynchronisation is enough";

    // Called outside a record, so the sink goes by the current path the last record left,
    // /d/missing.txt, and not by the parts passed here.
    EXPECT_TRUE(mpoSink->truncatePath(0, 1000, {QStringLiteral("e"), QStringLiteral("gone")}, NodeInfo::DATA, 0, 0,
                                      false, Store::VersioningS(), Store::Dedup));
    // With no current path the sink has no name to ask for, and the same lost change now marks the
    // whole store.
    mpoSink->setCurrentPath(QString());
    EXPECT_TRUE(mpoSink->truncatePath(0, 1000, {QStringLiteral("e"), QStringLiteral("gone")}, NodeInfo::DATA, 0, 0,
                                      false, Store::VersioningS(), Store::Dedup));
    EXPECT_TRUE(mpoSink->flagged()) << "without a path the whole store";
}

TEST_F(SinkTest, HandlesSurviveACleanStopAndAnUncleanOneAsksForAResynchronisation)
{
    makeSink(false);
    ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt")));
    ASSERT_TRUE(mpoSink->apply(create(6, "/d/b.txt")));
    // A marker has to survive the restart as well, with its kind; two real handles and one marker
    // are saved.
    mpoSink->insertMarker(7, SinkHandle::eExcluded);
    mpoSink->saveHandles();
    // Both references go, so that the open below reads the store from disk instead of sharing the
    // one in memory.
    mpoSink.reset();
    mpoStore.reset();
    mpoStore = Store::open(0x70, Store::NotForDeletion);
    ASSERT_TRUE(mpoStore);
    EXPECT_FALSE(mpoStore->stoppedUncleanly());
    // Rules are not loaded yet, because the saved handles have to be back before the first load.
    makeSink(false, false);
    mpoSink->loadHandles();
    ASSERT_TRUE(mpoSink->loadRules(RULE_SET));
    EXPECT_FALSE(mpoSink->flagged());
    EXPECT_TRUE(mpoSink->hasActiveHandle(5));
    EXPECT_EQ(mpoSink->handle(7)->kind(), unsigned(SinkHandle::eExcluded));
    ASSERT_TRUE(mpoSink->apply(write(5, "after restart")));
    ASSERT_TRUE(mpoSink->apply(close(5)));
    ASSERT_TRUE(mpoSink->apply(close(6)));
    EXPECT_EQ(contents(*mpoStore, QStringLiteral("d/a.txt")), QByteArray("after restart"));
    EXPECT_FALSE(mpoSink->flagged());
}

// The sink may hold the last reference to its store: the handles it still
// keeps, open or closed by a gap, end their versions in the store as the
// sink goes, before the store does.
TEST_F(SinkTest, TheHandlesASinkKeepsAtItsEndGoBeforeItsStore)
{
    // The second pass works on the store reopened by the first, so its create opens the existing
    // file instead of making one.
    for (bool const closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed by a gap" : "open");
        makeSink(false);
        ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt")));
        ASSERT_TRUE(mpoSink->apply(write(5, "kept")));
        if (closed)
            mpoSink->closeForAGap();
        // The reverse of the usual order: the test's reference goes first, which leaves the sink
        // with the last one, the case this test is about.
        mpoStore.reset();
        mpoSink.reset();
        mpoStore = Store::open(0x70, Store::NotForDeletion);
        ASSERT_TRUE(mpoStore);
        EXPECT_EQ(contents(*mpoStore, QStringLiteral("d/a.txt")), QByteArray("kept"));
    }
}

TEST_F(SinkTest, ARestoredStoreStartsWithoutHandlesAndWantsAResynchronisation)
{
    makeSink(false);
    ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt")));
    mpoSink->saveHandles();
    // Comes after saveHandles, so a saved open for id 5 does exist and the new sink has to leave
    // it out.
    mpoSink->markRestored();
    mpoSink.reset();
    mpoStore.reset();
    mpoStore = Store::open(0x70, Store::NotForDeletion);
    ASSERT_TRUE(mpoStore);
    makeSink(false, false);
    mpoSink->reopenStore();
    EXPECT_FALSE(mpoSink->hasActiveHandle(5));
    EXPECT_TRUE(mpoSink->flagged());
    // The mark is used up once it has turned into a resynchronisation request, so a later start
    // does not drop its handles again.
    EXPECT_EQ(mpoSink->stateFile().flags() & StateFile::RESTORED, 0u);
    EXPECT_NE(traceText().indexOf(QStringLiteral("Restored store")), -1);
}

TEST_F(SinkTest, AStoreNotStoppedCleanlyMakesTheFirstLoadAskForAResynchronisation)
{
    mpoStore = makeStore(false, 0x70);
    ASSERT_TRUE(mpoStore);
    // Qualified because the fixture's own create(), which makes a record, hides the one of the
    // base class.
    ASSERT_TRUE(StorePathsTest::create(*mpoStore, QStringLiteral("kept")));
    // The files as a killed process leaves them (in-use flag set).
    QString const directory = Store::directory(0x70);
    QString const aside = moDirectory.path() + QStringLiteral("/aside");
    // Copied while the store is open, so the copies carry the in-use flag. The top directory and
    // its snapshot directory are taken one at a time, because entryList does not go into
    // subdirectories.
    for (QString const& sub : {QString(), QStringLiteral("/snapshot")}) {
        ASSERT_TRUE(QDir().mkpath(aside + sub));
        for (QString const& name : QDir(directory + sub).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(directory + sub + QLatin1Char('/') + name, aside + sub + QLatin1Char('/') + name));
    }
    // A clean close would clear the flag in the originals, so they are removed and the copies take
    // their place. The rename needs the old directory to be gone.
    mpoStore.reset();
    ASSERT_TRUE(QDir(directory).removeRecursively());
    ASSERT_TRUE(QDir().rename(aside, directory));
    mpoStore = Store::open(0x70, Store::NotForDeletion);
    ASSERT_TRUE(mpoStore);
    ASSERT_TRUE(mpoStore->stoppedUncleanly());
    makeSink(false, false);
    // Building the sink does not look at the unclean stop; the first rules load does.
    EXPECT_FALSE(mpoSink->flagged());
    ASSERT_TRUE(mpoSink->loadRules(RULE_SET));
    EXPECT_TRUE(mpoSink->flagged());
}

TEST_F(SinkTest, AnUncleanStopOutlivesOpensWithoutASinkUntilASinkTakesIt)
{
    mpoStore = makeStore(false, 0x70);
    ASSERT_TRUE(mpoStore);
    // The files as a killed process leaves them (in-use flag set).
    QString const directory = Store::directory(0x70);
    QString const aside = moDirectory.path() + QStringLiteral("/aside");
    for (QString const& sub : {QString(), QStringLiteral("/snapshot")}) {
        ASSERT_TRUE(QDir().mkpath(aside + sub));
        for (QString const& name : QDir(directory + sub).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(directory + sub + QLatin1Char('/') + name, aside + sub + QLatin1Char('/') + name));
    }
    mpoStore.reset();
    ASSERT_TRUE(QDir(directory).removeRecursively());
    ASSERT_TRUE(QDir().rename(aside, directory));
    // Opened and closed again before any sink runs, as the repository's
    // start-up scan does.
    mpoStore = Store::open(0x70, Store::NotForDeletion);
    ASSERT_TRUE(mpoStore);
    ASSERT_TRUE(mpoStore->stoppedUncleanly());
    // An open and close without a sink must not clear the mark, or the resynchronisation it calls
    // for would be lost.
    mpoStore.reset();
    mpoStore = Store::open(0x70, Store::NotForDeletion);
    ASSERT_TRUE(mpoStore);
    ASSERT_TRUE(mpoStore->stoppedUncleanly()) << "the scan's close kept the mark";
    makeSink(false, false);
    ASSERT_TRUE(mpoSink->loadRules(RULE_SET));
    EXPECT_TRUE(mpoSink->flagged());
    // The load moves the mark from the store to the sink's own flag, so one unclean stop is taken
    // once.
    EXPECT_FALSE(mpoStore->stoppedUncleanly()) << "the sink took it";
    // This stop is a clean one with the mark already taken, so the next open finds nothing.
    mpoSink.reset();
    mpoStore.reset();
    mpoStore = Store::open(0x70, Store::NotForDeletion);
    ASSERT_TRUE(mpoStore);
    EXPECT_FALSE(mpoStore->stoppedUncleanly());
}

// ---- The data sink's operations ----------------------------------------------------------

TEST_F(SinkTest, AnInitialSynchronisationOfAStoreThatHoldsFilesIsAFullOne)
{
    makeSink(false);
    EXPECT_TRUE(mpoSink->targetIsEmpty());
    mpoSink->requestResync(DataSink::RESYNC_INITIAL, Quarn::MsgAddress());
    EXPECT_EQ(mpoSink->resyncType(), DataSink::RESYNC_INITIAL);
    // Asking for an initial run also marks the store, so the need for it does not rest on the
    // request alone.
    EXPECT_TRUE(mpoSink->flagged());

    // One file is enough to make the store count as not empty, and the same request then becomes a
    // full run.
    ASSERT_TRUE(mpoSink->apply(create(5, "/d/a.txt")));
    ASSERT_TRUE(mpoSink->apply(close(5)));
    mpoSink->requestResync(DataSink::RESYNC_INITIAL, Quarn::MsgAddress());
    EXPECT_EQ(mpoSink->resyncType(), DataSink::RESYNC_FULL);
}

TEST_F(SinkTest, TheSourcesClockCountsOnlyWhileAResynchronisationWaitsForItsEnd)
{
    makeSink(false);
    std::uint32_t const start = mpoStore->timeStamp();
    mpoSink->snapshotStartTime(start + 50);
    EXPECT_EQ(mpoStore->timeStamp(), start) << "ignored while running";
    // The state change also puts the store into resynchronisation, and going back to running takes
    // it out again.
    mpoSink->moveTo(DataSink::eResyncNeedCompletedMsg);
    EXPECT_TRUE(mpoStore->resync());
    mpoSink->snapshotStartTime(start + 50);
    // The store's clock moves to the source's time, 50 past the start; the same call while running
    // left it where it was.
    EXPECT_EQ(mpoStore->timeStamp(), start + 50);
    EXPECT_FALSE(mpoSink->wantsPing()) << "no ping while resynchronising";
    mpoSink->moveTo(DataSink::eRunning);
    EXPECT_FALSE(mpoStore->resync());
}

TEST_F(SinkTest, AcknowledgementsCarryThePoliciesTheSourceAndTheSequenceNumber)
{
    makeSink(false);
    for (char const* name : {"AckLog", "NakLog"}) {
        // The number is 2 to the power 32 plus 2, so a value cut to 32 bits anywhere on the way
        // would come back as 2.
        Quarn::Msg const message = mpoSink->acknowledgement(QString::fromLatin1(name), 0x100000002ull);
        EXPECT_EQ(message.name(), QString::fromLatin1(name));
        Quarn::XmlList const body = message.body();
        QList<unsigned> policies;
        // The body has one Policy item for each policy, so they are read by stepping through the
        // items of that name.
        for (Quarn::XmlListIterator it = body.first(QStringLiteral("Policy")); !it.isNull();
             it.next(QStringLiteral("Policy")))
            policies.append(it.getUint32());
        EXPECT_EQ(policies, mpoStream->policyIds());
        EXPECT_EQ(policies.size(), 2);
        Quarn::MachineName source;
        EXPECT_TRUE(body.get(source, QStringLiteral("OrigSource")));
        EXPECT_EQ(source, mpoStream->sourceMachine());
        unsigned long long sequence = 0;
        EXPECT_TRUE(body.get(sequence, QStringLiteral("SequenceNumber")));
        EXPECT_EQ(sequence, 0x100000002ull);
    }
}

TEST_F(SinkTest, RetiringClearsTheStoresActiveFlag)
{
    makeSink(false);
    ASSERT_TRUE(mpoStore->isActive());
    mpoSink->setRetiring(true);
    EXPECT_FALSE(mpoStore->isActive());
    EXPECT_TRUE(mpoSink->isRetiring());
}

TEST_F(SinkTest, AUserSnapshotRequestFromAnyoneButTheCollectorIsIgnored)
{
    makeSink(false);
    QList<std::uint32_t> const start = mpoStore->snapshotInstances();
    Quarn::XmlList body;
    body.set(QStringLiteral("Label"), QStringLiteral("mine"), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("PrivateInstanceNumber"), 3u, Quarn::XmlList::eSetModify);
    // The default address is not the collector's. The message still counts as handled, so the
    // refusal shows just in the unchanged snapshots and the trace.
    Quarn::Msg const request(Quarn::MsgAddress(), Sink::USER_SNAPSHOT_REQUEST, body);
    EXPECT_EQ(mpoSink->userSnapshot(request), Quarn::eMsgResultHandled);
    EXPECT_EQ(mpoStore->snapshotInstances(), start);
    EXPECT_NE(traceText().indexOf(QStringLiteral("Ignore a user snapshot request not from the collector")), -1);
}

} // namespace
