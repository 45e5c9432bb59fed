/*
 * Feeds rule texts through the interpreter and checks which rules a given file, user, group set,
 * process and operation match. A probe holds those facts with defaults, so a case sets only what
 * it is about, and returns the matched rule numbers in order. Later tests go past matching: how
 * descriptors pack their bits, how actions merge, and how matches are cached in a stream context
 * and computed again for a new rule set. Some tests change driver globals or the installed set and
 * must put them back, because these outlive the test.
 */
#include "filterdriver/fuse/qfmatch.h"

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfnames.h"
#include "filterdriver/fuse/qfrules.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::vector<std::string> const MOUNTS = {"/vol"};

// A text that fails to parse is reported together with its content, but the list is still
// returned: a function with a return value cannot use the fatal assertions.
QfRuleList rulesOf(std::string const& text)
{
    QfRuleList list;
    std::uint32_t version = 0;
    EXPECT_TRUE(QfRuleInterpret(text, eQfCaseSensitive, MOUNTS, list, version)) << text;
    return list;
}

// What one file and originator match of a rules text.
struct Probe {
    std::string msPath = "/vol/data/report.txt";
    std::string msProcess = "editor";
    uid_t muiUid = 1000;
    std::vector<gid_t> mtGroups = {1000};
    unsigned muiFsType = 0;
    // Any operation lets rules match whatever operation they name. A specific one narrows the
    // match to rules of that operation.
    std::uint32_t muiOperation = eQfOpAny;
    QfFilePropertiesRecord* mpoProperties = nullptr;

    // Returns the numbers of the rules whose descriptors fitted. The optional count receives the
    // full number of matches, which may exceed the capacity, and blocks receives how many of the
    // matches block.
    std::vector<std::uint32_t> rules(QfRuleList const& list, std::uint32_t capacity = 16,
                                     std::uint32_t* count = nullptr, std::uint32_t* blocks = nullptr) const
    {
        QfParsedName name;
        EXPECT_EQ(QfParseName(msPath, true, name), STATUS_SUCCESS);
        QfSidBuffer groups;
        for (gid_t group : mtGroups) {
            QfSidBuffer const sid = QfGroupSid(group);
            // The group identities are laid end to end in one buffer, with no separator or count
            // between them.
            groups.insert(groups.end(), sid.begin(), sid.end());
        }
        std::vector<QfRuleDescriptor> descriptors(capacity);
        std::uint32_t blockCount = 0;
        std::uint32_t const found =
            FindMatchingRules(list, descriptors.data(), capacity, blockCount, muiOperation, name.directory(),
                              name.finalComponent(), muiFsType, QfUserSid(muiUid), groups, msProcess, mpoProperties);
        if (count != nullptr)
            *count = found;
        if (blocks != nullptr)
            *blocks = blockCount;
        std::vector<std::uint32_t> numbers;
        // The number found can be larger than the array, so the loop stops at the smaller of the
        // two and never reads past the descriptors.
        for (std::uint32_t i = 0; i < std::min(found, capacity); ++i)
            numbers.push_back(descriptors[i].muiRule);
        return numbers;
    }

    // Wraps the lines in a single rule with an action, so a non-empty result means exactly that
    // these lines hold. Each line must bring its own newline.
    bool matches(std::string const& ruleLines) const
    {
        return !rules(rulesOf("[1]\naction=log_changed\n" + ruleLines)).empty();
    }
};

using Numbers = std::vector<std::uint32_t>;

} // namespace

TEST(QfMatch, PathPatterns)
{
    struct {
        char const* pattern;
        char const* path;
        bool match;
    } const cases[] = {
        {"/vol/data/", "/vol/data", true},
        {"/vol/data/", "/vol/data/x", true},
        {"/vol/data/", "/vol/data/a/b/c", true},
        {"/vol/data/", "/vol/database", false},
        {"/vol/data/", "/vol/other/data", false},
        {"/vol/users/*/documents/", "/vol/users/bob/documents/cv.txt", true},
        {"/vol/users/*/documents/", "/vol/users/bob/documents/a/b", true},
        {"/vol/users/*/documents/", "/vol/users/bob/music/x", false},
        {"/vol/users/*/documents/", "/vol/users/a/b/documents/x", false},
        {"/vol/*/", "/vol/a/x", true},
        {"/vol/*/", "/vol/a/b/x", true},
        {"/vol/*/", "/vol/x", false},
        {"/vol/data/*/x.txt", "/vol/data/x.txt", true},
        {"/vol/data/*/x.txt", "/vol/data/a/b/x.txt", true},
        {"/vol/data/*/x.txt", "/vol/data/a/y.txt", false},
        {"/vol/*x/b/", "/vol/boxx/b/f", true},
        {"/vol/*x/b/", "/vol/boxy/b/f", false},
        {"report.txt", "/vol/anywhere/report.txt", true},
        {"report.txt", "/vol/anywhere/report.txt.bak", false},
        {"/vol/data/report.txt", "/vol/data/report.txt", true},
        {"/vol/data/report.txt", "/vol/data/sub/report.txt", false},
        {"*/data/", "/vol/data/y", true},
        {"/Vol/data/", "/vol/data/y", false},
    };
    for (auto const& c : cases) {
        // The probe is new for each case, so only the path differs from the defaults and a
        // mismatch can come from nothing else.
        Probe probe;
        probe.msPath = c.path;
        EXPECT_EQ(probe.matches(std::string("path=") + c.pattern + "\n"), c.match) << c.pattern << " " << c.path;
    }
    // An empty path entry holds for every file.
    EXPECT_TRUE(Probe().matches("path=\n"));
}

TEST(QfMatch, NamePatternsAndLists)
{
    // Stars match at either end of a name, but the trailing one in *.doc* takes "x" or nothing and
    // not ".bak". Names compare with case here, unlike the process names below.
    struct {
        char const* lines;
        char const* name;
        bool match;
    } const cases[] = {
        {"filename=*.doc*\n", "report.docx", true},
        {"filename=*.doc*\n", "report.doc", true},
        {"filename=*.doc*\n", "a.doc.bak", false},
        {"filename=abc*\n", "abcdef", true},
        {"filename=abc*\n", "xabc", false},
        {"filename=*.txt\n", "a.txt", true},
        {"filename=*.txt\n", "a.txt.gz", false},
        {"filename=a.txt\n", "a.txt", true},
        {"filename=a.txt\n", "A.txt", false},
        // An exclude alone holds for every other name.
        {"-filename=*.tmp\n", "x.tmp", false},
        {"-filename=*.tmp\n", "x.txt", true},
        // An exclude is ignored while nothing matched.
        {"filename=a.txt\n-filename=b.txt\n", "a.txt", true},
        {"filename=a.txt\n-filename=b.txt\n", "b.txt", false},
        {"filename=a.txt\n-filename=b.txt\n", "c.txt", false},
        // An empty name never compares equal.
        {"filename=\n", "a", false},
    };
    for (auto const& c : cases) {
        Probe probe;
        probe.msPath = std::string("/vol/data/") + c.name;
        EXPECT_EQ(probe.matches(c.lines), c.match) << c.lines << " " << c.name;
    }
    Probe probe;
    EXPECT_TRUE(probe.matches("process=editor\n"));
    EXPECT_FALSE(probe.matches("process=\n"));
    // Process names are compared in lower case: rules store them so.
    EXPECT_TRUE(probe.matches("process=EDITOR\n"));
    // The exclude pattern covers the default process "editor", and with no including entry beside
    // it the rule fails.
    EXPECT_FALSE(probe.matches("-process=edit*\n"));
}

TEST(QfMatch, IdentitiesAndClasses)
{
    Probe probe;
    probe.muiUid = 1000;
    // One group out of several is enough. Two guid lines are alternatives, so group 5 missing does
    // no harm when 100 is present, while an exclude of 100 rejects the caller despite the other
    // two groups.
    probe.mtGroups = {1000, 27, 100};
    EXPECT_TRUE(probe.matches("uid=S-1-22-1-1000\n"));
    EXPECT_FALSE(probe.matches("uid=S-1-22-1-1001\n"));
    EXPECT_TRUE(probe.matches("guid=S-1-22-2-27\n"));
    EXPECT_TRUE(probe.matches("guid=S-1-22-2-5\nguid=S-1-22-2-100\n"));
    EXPECT_FALSE(probe.matches("guid=S-1-22-2-5\n"));
    EXPECT_FALSE(probe.matches("-guid=S-1-22-2-100\n"));
    EXPECT_TRUE(probe.matches("fstype=fixedrw\n"));
    EXPECT_FALSE(probe.matches("fstype=temprw\n"));
    // The class is a plain number: the default 0 answers to fixedrw and 2 to temprw, so excluding
    // fixedrw now holds.
    probe.muiFsType = 2;
    EXPECT_TRUE(probe.matches("fstype=temprw\n"));
    EXPECT_TRUE(probe.matches("-fstype=fixedrw\n"));
}

TEST(QfMatch, OperationsGateAndCapacity)
{
    QfRuleList const list = rulesOf("[1]\naction=log_changed\noperation=write\n"
                                    "[2]\naction=block_operation\noperation=write\n"
                                    "[3]\naction=log_access\n"
                                    "[4]\naction=log_changed\noperation=rename\npath=/elsewhere/\n");
    Probe probe;
    probe.muiOperation = eQfOpWrite;
    std::uint32_t blocks = 0;
    // Rule 3 names no operation and rule 4 is for renames, which leaves 1 and 2. Only rule 2
    // blocks, hence one block below.
    EXPECT_EQ(probe.rules(list, 16, nullptr, &blocks), (Numbers{1, 2}));
    EXPECT_EQ(blocks, 1u);
    // A rule without an operation is one of opens.
    probe.muiOperation = eQfOpOpen;
    EXPECT_EQ(probe.rules(list), (Numbers{3}));
    probe.muiOperation = eQfOpAny;
    // More matches than room: the count tells them all.
    TraceCapture trace(QF_NORMAL);
    // With any operation, rules 1, 2 and 3 match and 4 fails on its path. Room for two gives the
    // first two numbers, a count of 3 and a trace line.
    std::uint32_t count = 0;
    EXPECT_EQ(probe.rules(list, 2, &count), (Numbers{1, 2}));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(trace.saw("Hit max number of matched rules"));
}

// The names rule 0 leaves alone are the suite's, in every list of the set
// and wherever rule 0 stands; names elsewhere in the set are not.
TEST(QfMatch, TheNamesRuleZeroLeavesAloneAreKnownOnceTheSetIsInstalled)
{
    auto set = std::make_shared<QfRuleSet>();
    set->mtCaseSensitive = rulesOf("[1]\naction=log_changed\nprocess=editor\n"
                                   "[0]\n-process=restoreacceptor\n-process=resync*\n");
    set->mtCaseInsensitive = rulesOf("[0]\n-process=mirrorhelper\n");
    // The names are gathered from both lists of the set by the install, so the lookups below have
    // to come after it.
    QfRulesSetInstall(set);
    // The entry resync* covers resyncacceptor, but restoreacceptor has no star and so does not
    // cover restoreacceptor2. The editor is named by rule 1 only and does not count.
    struct {
        char const* name;
        bool named;
    } const cases[] = {{"restoreacceptor", true}, {"resyncacceptor", true}, {"mirrorhelper", true},
                       {"editor", false},         {"restoreacceptor2", false}, {"", false}};
    for (auto const& c : cases)
        EXPECT_EQ(QfRuleZeroNamesProcess(*set, c.name), c.named) << c.name;
    // Takes the set out again so that later tests do not run with it installed.
    QfRulesSetInstall(nullptr);
}

TEST(QfMatch, RuleZeroExcludesWhatItDoesNotHold)
{
    // As the rules compiler writes it: exclusions only, no action.
    std::string const gate = "[0]\n-path=/vol/private/\n-process=restorer\n";
    // Neither rule would refuse the probes by itself, so an empty result below can only come from
    // rule 0.
    std::string const rules = "[1]\naction=log_changed\npath=/vol/\n[2]\naction=log_stats\n";
    Probe probe;
    EXPECT_EQ(probe.rules(rulesOf(gate + rules)), (Numbers{1, 2}));
    probe.msPath = "/vol/private/x";
    EXPECT_TRUE(probe.rules(rulesOf(gate + rules)).empty());
    probe.msPath = "/vol/data/x";
    probe.msProcess = "restorer";
    EXPECT_TRUE(probe.rules(rulesOf(gate + rules)).empty());
    // Placed after rules that matched, it still takes them all back.
    EXPECT_TRUE(probe.rules(rulesOf(rules + gate)).empty());
    probe.msProcess = "editor";
    EXPECT_EQ(probe.rules(rulesOf(rules + gate)), (Numbers{1, 2}));
    // With the bypass bit set nothing matches.
    gQfBypassMask = 0x04;
    QfRuleSet set;
    set.mtCaseSensitive = rulesOf(rules);
    std::uint32_t blocks = 0;
    QfParsedName name;
    QfParseName("/vol/x", true, name);
    // No array and a capacity of 0 are allowed: the call then just counts. Only the case-sensitive
    // list is filled, and passing true selects it.
    EXPECT_EQ(QfMatchRules(&set, true, nullptr, 0, blocks, eQfOpAny, name.directory(), name.finalComponent(), 0,
                           QfUserSid(0), QfGroupSid(0), "x", nullptr),
              0u);
    gQfBypassMask = 0;
    EXPECT_EQ(QfMatchRules(&set, true, nullptr, 0, blocks, eQfOpAny, name.directory(), name.finalComponent(), 0,
                           QfUserSid(0), QfGroupSid(0), "x", nullptr),
              2u);
}

TEST(QfMatch, DescriptorBits)
{
    QfRuleList const list = rulesOf("[7]\naction=log_changed_and_data\nmode=sync\noperation=write\n"
                                    "[8]\naction=block_operation\noperation=truncate\n"
                                    "[9]\npath=/vol/\n");
    QfParsedName name;
    QfParseName("/vol/f", true, name);
    QfRuleDescriptor descriptors[3];
    std::uint32_t blocks = 0;
    ASSERT_EQ(FindMatchingRules(list, descriptors, 3, blocks, eQfOpAny, name.directory(), name.finalComponent(), 0,
                                QfUserSid(0), QfGroupSid(0), "p", nullptr),
              3u);
    // The mode sits in the lowest two bits, the action in the next three and the operation from
    // bit 5 up: 1 + (4 << 2) + (3 << 5) = 1 + 16 + 96 = 113.
    EXPECT_EQ(descriptors[0].muiBits, 1u | 4u << 2 | 3u << 5);
    EXPECT_EQ(descriptors[1].mode(), 2u);  // no mode: async
    EXPECT_EQ(descriptors[1].action(), 6u);
    EXPECT_EQ(descriptors[1].operation(), 13u);
    // A rule without an action is log_nothing.
    EXPECT_EQ(descriptors[2].action(), 0u);
    EXPECT_EQ(descriptors[2].operation(), 0u);
}

TEST(QfMatch, OwnerTimeAndSize)
{
    QTemporaryDir directory;
    std::string const file = directory.filePath("f").toStdString();
    {
        std::ofstream stream(file, std::ios::binary);
        // That is 11385760 bytes, which holds 10 whole MiB. Sizes compare in whole MiB, so size=10
        // holds and size=9 does not.
        stream << std::string((10 << 20) + 900000, 'x');  // 10.9 MiB
    }
    // Giving a file to another user takes privilege on Linux, so without it the test stops here.
    ASSERT_EQ(chown(file.c_str(), 1234, 1234), 0);
    // Modified in the future, changed now.
    struct timespec const times[2] = {{4000000000, 0}, {4000000000, 0}};
    // Sets access and modification time far ahead. The change time cannot be set this way; the
    // kernel stamps it with the present, which gives the two differing times the tests below rely
    // on.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // O_PATH gives a descriptor that only locates the directory. The records refer to it by number
    // and look up their entry beneath it, so it must stay open until the last call of holds.
    int const fd = open(directory.path().toUtf8().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto const properties = [fd](char const* entry) {
        QfFilePropertiesRecord record;
        record.muiFlags = eQfPropertiesMayOpen;
        record.miDirectoryFd = fd;
        record.msEntry = entry;
        return record;
    };
    // Each call builds its own record, since a filled one keeps what it learned and would answer
    // the next question with old values.
    auto const holds = [&](std::string const& lines, char const* entry, std::uint32_t operation = eQfOpAny) {
        QfFilePropertiesRecord record = properties(entry);
        Probe probe;
        probe.msPath = std::string("/vol/") + entry;
        probe.mpoProperties = &record;
        probe.muiOperation = operation;
        // A rule without an operation would not match a create, so the operation line is added for
        // that case. The "new" entry does not exist in the directory.
        std::string const text = "[1]\naction=log_changed\n" +
                                 std::string(operation == eQfOpCreate ? "operation=create\n" : "") + lines;
        return !probe.rules(rulesOf(text)).empty();
    };
    EXPECT_TRUE(holds("size=10\n", "f"));
    EXPECT_FALSE(holds("size=9\n", "f"));
    EXPECT_TRUE(holds("owner=S-1-22-1-1234\n", "f"));
    EXPECT_FALSE(holds("owner=S-1-22-1-1000\n", "f"));
    // A new file belongs to its creator; a create tests the creator.
    EXPECT_TRUE(holds("owner=S-1-22-1-1000\n", "new"));
    EXPECT_TRUE(holds("owner=S-1-22-1-1000\n", "f", eQfOpCreate));
    // The time is the earlier of modification and change unless told.
    EXPECT_TRUE(holds("older=3000000000\n", "f"));
    // The earlier time is the change time, the present, which lies between 1500000000 and
    // 3000000000. Both the older and the newer test therefore hold.
    EXPECT_TRUE(holds("newer=1500000000\n", "f"));
    gQfDriverGlobals.mbFileTimeFromModifyOnly = true;
    // Now only the modification time of 4000000000 counts, and that is not older than 3000000000.
    EXPECT_FALSE(holds("older=3000000000\n", "f"));
    gQfDriverGlobals.mbFileTimeFromModifyOnly = false;
    // With both, newer alone decides.
    EXPECT_FALSE(holds("older=3000000000\nnewer=3000000000\n", "f"));
    // The older bound alone would fail here, as the present is past 1400000000, yet the rule holds
    // because newer does.
    EXPECT_TRUE(holds("older=1400000000\nnewer=1400000000\n", "f"));
    // The file was changed moments ago, so its age lies well inside 3600 seconds.
    EXPECT_TRUE(holds("inside=3600\n", "f"));
    EXPECT_FALSE(holds("outside=3600\n", "f"));
    EXPECT_TRUE(holds("-outside=3600\n", "f"));
    // A new file's age is 0.
    EXPECT_TRUE(holds("inside=3600\n", "new"));
    close(fd);

    // Without leave to look, nothing is known and every such test holds.
    QfFilePropertiesRecord unknown;
    Probe probe;
    probe.mpoProperties = &unknown;
    EXPECT_FALSE(probe.rules(rulesOf("[1]\nsize=0\nowner=S-1-22-1-1\ninside=60\n")).empty());
    EXPECT_EQ(unknown.muiFlags, eQfPropertiesFilled | eQfPropertiesTimeUnknown | eQfPropertiesOwnerUnknown |
                                    eQfPropertiesSizeUnknown);
    // A 11 MiB file is beyond size=10.
    QfFilePropertiesRecord eleven;
    // Marked as filled beforehand, the record is taken as it stands and no file is looked up.
    eleven.muiFlags = eQfPropertiesFilled;
    eleven.muiSize = 11u << 20;
    probe.mpoProperties = &eleven;
    EXPECT_TRUE(probe.rules(rulesOf("[1]\nsize=10\n")).empty());
}

TEST(QfMatch, MergeAndCollect)
{
    // Mostly the stronger action wins in either order: stats over access, changed over stats,
    // block over the logging ones. Order matters for log_nothing: coming second it wipes out what
    // was there, coming first it gives way. The unknown value 9 gives way too.
    struct {
        std::uint32_t current;
        std::uint32_t next;
        std::uint32_t result;
    } const merges[] = {
        {eQfLogAccess, eQfLogStats, eQfLogStats},
        {eQfLogChanged, eQfLogStats, eQfLogChanged},
        {eQfLogChanged, eQfLogChangedAndData, eQfLogChangedAndData},
        {eQfLogChangedAndLocation, eQfLogChanged, eQfLogChangedAndLocation},
        {eQfLogChangedAndData, eQfLogChangedAndLocation, eQfLogChangedAndData},
        {eQfLogChangedAndData, eQfBlockOperation, eQfBlockOperation},
        {eQfLogStats, eQfLogAccess, eQfLogStats},
        {eQfLogStats, eQfLogChanged, eQfLogChanged},
        {eQfBlockOperation, eQfLogAccess, eQfBlockOperation},
        {eQfLogChangedAndData, eQfLogNothing, eQfLogNothing},
        {eQfLogNothing, eQfLogChanged, eQfLogChanged},
        {9, eQfLogAccess, eQfLogAccess},
    };
    for (auto const& m : merges)
        EXPECT_EQ(QfMergeAction(m.current, m.next), m.result) << m.current << " " << m.next;

    std::vector<QfRuleDescriptor> descriptors;
    // Twelve candidates, more than the ten slots below, with rule 3 the only one that blocks.
    for (std::uint32_t rule = 1; rule <= 12; ++rule)
        descriptors.push_back({rule, (rule == 3 ? eQfBlockOperation : eQfLogChanged) << 2});
    QfRuleDescriptor collected[10] = {};
    collected[0] = {5, eQfLogChanged << 2};
    // Rule 5 is already in the array and is not added twice, and rule 3 is passed over because
    // blocking rules were not asked for. That adds 1, 2, 4 and 6 to 11, which fills ten slots and
    // leaves 12 out. The function is not told the array's size, so callers must provide room for
    // ten.
    std::uint32_t const count = QfCollectRules(collected, 1, descriptors.data(), 12, false);
    EXPECT_EQ(count, 10u);
    Numbers numbers;
    for (std::uint32_t i = 0; i < count; ++i)
        numbers.push_back(collected[i].muiRule);
    EXPECT_EQ(numbers, (Numbers{5, 1, 2, 4, 6, 7, 8, 9, 10, 11}));
    // Asking for blocking rules with a count of 0 starts over at the first slot and finds only
    // rule 3.
    EXPECT_EQ(QfCollectRules(collected, 0, descriptors.data(), 12, true), 1u);
    EXPECT_EQ(collected[0].muiRule, 3u);
}

TEST(QfMatch, ContextRulesAreGroupedByOperation)
{
    QfRuleSet set;
    set.muiVersion = 17;
    set.mtCaseSensitive = rulesOf("[1]\naction=log_changed\noperation=write\n"
                                  "[2]\naction=block_operation\noperation=truncate\n"
                                  "[3]\naction=log_access\noperation=read\n"
                                  "[4]\naction=log_changed\noperation=write\npath=/elsewhere/\n"
                                  "[5]\naction=log_changed_and_data\noperation=close\n"
                                  "[6]\naction=log_stats\noperation=write\n");
    QfStreamHandleContext context;
    context.muiKind = eQfContextFull;
    QfParsedName name;
    ASSERT_EQ(QfParseName("/vol/f", true, name), STATUS_SUCCESS);
    // The later check receives just the context and a set, so the path to match again has to be
    // kept in the context.
    context.mpoGuardedName = std::make_shared<QfParsedName>(name);
    ASSERT_EQ(QfGetRulesForPath(context, &set, name, 0, QfUserSid(0), QfGroupSid(0), "p"), STATUS_SUCCESS);
    std::shared_ptr<QfCachedRules const> const rules = context.rules();
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->muiVersion, 17u);
    // One bit per operation that has a matching rule: close 1, read 2, write 3, truncate 13. Rule
    // 4 failed on its path and adds nothing.
    EXPECT_EQ(rules->muiOperationMask, 1u << 1 | 1u << 2 | 1u << 3 | 1u << 13);
    EXPECT_EQ(rules->muiBlockMask, 1u << 13);
    // Found in file order 1 (write), 2 (truncate), 3 (read), 5 (close), 6
    // (write), then swapped into their groups.
    Numbers order;
    for (QfRuleDescriptor const& descriptor : rules->mtDescriptors)
        order.push_back(descriptor.muiRule);
    EXPECT_EQ(order, (Numbers{5, 3, 1, 6, 2}));
    // Entry k is the end of group k, and the entry before it is the group's start. Write is group
    // 3 and runs from ends[2] = 2 to ends[3] = 4, which are rules 1 and 6. Groups without rules
    // repeat the previous end and so are empty.
    std::array<std::uint16_t, 32> ends{};
    ends.fill(5);
    ends[0] = 0;
    ends[1] = 1;
    ends[2] = 2;
    for (int k = 3; k < 13; ++k)
        ends[static_cast<std::size_t>(k)] = 4;
    EXPECT_EQ(rules->mtGroupEnds, ends);

    QfOperationRules found;
    // The result tells whether a blocking rule is among those found, not whether any were found:
    // write has two rules and yields false, truncate has one and yields true.
    EXPECT_FALSE(QfRulesForOperation(found, context, eQfOpWrite));
    ASSERT_EQ(found.muiCount, 2u);
    EXPECT_EQ(found.mpoFirst[0].muiRule, 1u);
    EXPECT_EQ(found.mpoFirst[1].muiRule, 6u);
    EXPECT_TRUE(QfRulesForOperation(found, context, eQfOpTruncate));
    EXPECT_EQ(found.muiCount, 1u);
    // Rename is operation 5, whose group starts and ends at 4, so the reused result must drop to a
    // count of 0.
    EXPECT_FALSE(QfRulesForOperation(found, context, eQfOpRename));
    EXPECT_EQ(found.muiCount, 0u);

    // A new set: the rules are computed again, once.
    QfRuleSet next;
    next.muiVersion = 18;
    next.mtCaseSensitive = rulesOf("[9]\naction=log_changed\noperation=rename\n");
    context.setFlags(eQfContextOpenLogged);
    // True means the rules were computed anew. The set they came from changes nothing, the next
    // one does so once, and asking again with it finds the context up to date.
    EXPECT_FALSE(QfCheckRulesInStreamContext(context, &set));
    EXPECT_TRUE(QfCheckRulesInStreamContext(context, &next));
    EXPECT_FALSE(QfCheckRulesInStreamContext(context, &next));
    EXPECT_TRUE(context.hasFlag(eQfContextRulesChanged));
    // Only the rename rule of the new set is left, so none of the earlier operation bits may
    // survive.
    EXPECT_EQ(context.rules()->muiOperationMask, 1u << 5);
}
