// How a file entry's rules match real folders, its corner cases included;
// and the splitting of collected command lines.

#include "cli/diagbundle/commandrun.h"
#include "cli/diagbundle/matchrules.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using Quarn::XmlList;
using Quarn::Diag::MatchRules;

namespace {

XmlList block(std::initializer_list<std::pair<char const*, QString>> strings, int depth = -2)
{
    XmlList list;
    for (auto const& item : strings)
        list.set(QString::fromLatin1(item.first), item.second, XmlList::eSetCreate);
    if (depth != -2)
        list.set(QStringLiteral("Depth"), depth, XmlList::eSetModify);
    return list;
}

bool makeFile(QString const& path, qsizetype size, int seconds = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'x')) != size)
        return false;
    file.close();
    if (seconds) {
        struct timeval times[2] = {{1577836800 + seconds, 0}, {1577836800 + seconds, 0}};
        ::utimes(QFile::encodeName(path).constData(), times);
    }
    return true;
}

// The (kind, name) pairs nextEntry hands out for one listing.
QStringList walk(MatchRules& rules, QString const& folder, MatchRules::ListKindE kind, bool tails = true)
{
    rules.listDirectory(folder, kind);
    QStringList out;
    QString name;
    int tail = -1;
    for (MatchRules::EntryKindE entry = rules.nextEntry(name, tails ? &tail : nullptr); entry != MatchRules::eNoEntry;
         entry = rules.nextEntry(name, tails ? &tail : nullptr)) {
        QString text = QString::number(int(entry)) + QLatin1Char(':') + name;
        if (entry == MatchRules::eFileTail) {
            text += QLatin1Char('@') + QString::number(::lseek(tail, 0, SEEK_CUR));
            ::close(tail);
        }
        out.append(text);
    }
    out.sort();
    return out;
}

} // namespace

TEST(MatchRulesTest, ActionWordsAreReadAsTheFileStatesThem)
{
    struct CaseS {
        char const* mpcWhat;
        XmlList moBlock;
        bool mbValid;
        MatchRules::MatchActionE meMatch;
        std::uint32_t muiTail;
        MatchRules::MatchActionE meNonMatch;
        char const* mpcDescribe;
    } const cases[] = {
        {"mask only", block({{"NameMask", QStringLiteral("*.log")}}), false, MatchRules::eCopyFile, 0,
         MatchRules::eIgnore, "Unknown"},
        {"last megabytes", block({{"MatchAction", QStringLiteral("Last 2MB")}}), true, MatchRules::eLast, 2097152,
         MatchRules::eIgnore, "Last 2097152 bytes"},
        {"lower-case last", block({{"MatchAction", QStringLiteral("last 512KB")}}), true, MatchRules::eLast, 524288,
         MatchRules::eIgnore, "Last 524288 bytes"},
        {"lower-case unit", block({{"MatchAction", QStringLiteral("Last 512kb")}}), false, MatchRules::eCopyFile, 0,
         MatchRules::eIgnore, "Unknown"},
        {"plain bytes", block({{"MatchAction", QStringLiteral("Last 100")}}), true, MatchRules::eLast, 100,
         MatchRules::eIgnore, "Last 100 bytes"},
        {"beyond 32 bits", block({{"MatchAction", QStringLiteral("Last 5000MB")}}), false, MatchRules::eCopyFile, 0,
         MatchRules::eIgnore, "Unknown"},
        {"latest", block({{"MatchAction", QStringLiteral("LATEST")}}), true, MatchRules::eLatest, 0,
         MatchRules::eIgnore, "Newest file"},
        {"ignore", block({{"MatchAction", QStringLiteral("Ignore")}, {"NonMatchAction", QStringLiteral("ignore")}}),
         true, MatchRules::eIgnore, 0, MatchRules::eIgnore, "Ignore file"},
        {"copy, odd non-match", block({{"MatchAction", QStringLiteral("copyfile")}, {"NonMatchAction", QStringLiteral("Keep")}}),
         true, MatchRules::eCopyFile, 0, MatchRules::eCopyFile, "Copy file"},
        {"unknown word", block({{"MatchAction", QStringLiteral("Compress")}}), false, MatchRules::eCopyFile, 0,
         MatchRules::eIgnore, "Unknown"},
    };
    for (CaseS const& c : cases) {
        MatchRules const rules(c.moBlock);
        EXPECT_EQ(rules.isValid(), c.mbValid) << c.mpcWhat;
        EXPECT_EQ(rules.matchAction(), c.meMatch) << c.mpcWhat;
        EXPECT_EQ(rules.tailBytes(), c.muiTail) << c.mpcWhat;
        EXPECT_EQ(rules.nonMatchAction(), c.meNonMatch) << c.mpcWhat;
        EXPECT_EQ(rules.describe(), QLatin1String(c.mpcDescribe)) << c.mpcWhat;
        EXPECT_EQ(rules.depth(), -1) << c.mpcWhat;
    }
    MatchRules const defaults;
    EXPECT_FALSE(defaults.isValid());
    EXPECT_EQ(defaults.nonMatchAction(), MatchRules::eCopyFile);
    EXPECT_FALSE(defaults.matches(QStringLiteral("x")));
    EXPECT_EQ(MatchRules(block({}, 3)).depth(), 3);
}

TEST(MatchRulesTest, MasksMatchNamesWholeAndCaseSensitively)
{
    MatchRules const semicolons(block({{"NameMask", QStringLiteral("*.log;a?c")}}));
    MatchRules const blanks(block({{"NameMask", QStringLiteral("*.log a?c")}}));
    for (MatchRules const* rules : {&semicolons, &blanks}) {
        EXPECT_TRUE(rules->matches(QStringLiteral("x.log")));
        EXPECT_TRUE(rules->matches(QStringLiteral("abc")));
        EXPECT_FALSE(rules->matches(QStringLiteral("x.LOG")));
        EXPECT_FALSE(rules->matches(QStringLiteral("x.logs")));
        EXPECT_FALSE(rules->matches(QStringLiteral("abcd")));
    }
}

TEST(MatchRulesTest, ListingsFilterTailsAndNewestAsTheEdgeCasesSay)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString const d = directory.path();
    ASSERT_TRUE(makeFile(d + QStringLiteral("/big.log"), 5 * 1048576));
    ASSERT_TRUE(makeFile(d + QStringLiteral("/small.log"), 1048576));
    ASSERT_TRUE(makeFile(d + QStringLiteral("/n1.dmp"), 1, 100));
    ASSERT_TRUE(makeFile(d + QStringLiteral("/n2.dmp"), 1, 300));
    ASSERT_TRUE(makeFile(d + QStringLiteral("/n3.dmp"), 1, 200));
    ASSERT_TRUE(makeFile(d + QStringLiteral("/other.txt"), 1));
    ASSERT_TRUE(QDir().mkpath(d + QStringLiteral("/logs.log")));
    ASSERT_TRUE(QDir().mkpath(d + QStringLiteral("/sub")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(d + QStringLiteral("/fifo.log")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(d + QStringLiteral("/big.log"), d + QStringLiteral("/link.log")));
    ASSERT_TRUE(QFile::link(d + QStringLiteral("/sub"), d + QStringLiteral("/linked")));

    // A mask alone: not valid, nothing filtered, every folder followed, only
    // .log files taken; no FIFO and no link is ever listed.
    MatchRules mask(block({{"NameMask", QStringLiteral("*.log")}}));
    EXPECT_EQ(walk(mask, d, MatchRules::eListFiles), (QStringList{QStringLiteral("1:big.log"), QStringLiteral("1:small.log")}));
    EXPECT_EQ(mask.listDirectory(d, MatchRules::eListDirectories).size(), 2);
    EXPECT_EQ(walk(mask, d, MatchRules::eListDirectories), QStringList{QStringLiteral("2:logs.log")});

    // The last 2 MB of a 5 MB file; a 1 MB file whole; without a place for the
    // open file the tail counts as a whole file.
    MatchRules tail(block({{"NameMask", QStringLiteral("*.log")}, {"MatchAction", QStringLiteral("Last 2MB")}}));
    EXPECT_EQ(walk(tail, d, MatchRules::eListFiles),
              (QStringList{QStringLiteral("1:small.log"), QStringLiteral("3:big.log@3145728")}));
    EXPECT_EQ(walk(tail, d, MatchRules::eListFiles, false),
              (QStringList{QStringLiteral("1:big.log"), QStringLiteral("1:small.log")}));
    // Valid rules that ignore other names follow only matching folders.
    EXPECT_EQ(tail.listDirectory(d, MatchRules::eListDirectories), QStringList{QStringLiteral("logs.log")});

    // Of three matching files only the newest stays, listed last.
    MatchRules latest(block({{"NameMask", QStringLiteral("n*.dmp")}, {"MatchAction", QStringLiteral("Latest")},
                             {"NonMatchAction", QStringLiteral("CopyFile")}}));
    QStringList const listed = latest.listDirectory(d, MatchRules::eListFiles);
    EXPECT_EQ(listed.last(), QStringLiteral("n2.dmp"));
    EXPECT_EQ(listed.size(), 4);  // big.log, small.log, other.txt, n2.dmp
    EXPECT_FALSE(listed.contains(QStringLiteral("n1.dmp")));
    EXPECT_FALSE(listed.contains(QStringLiteral("n3.dmp")));
}

TEST(CommandLineTest, WordsSplitAtBlanksWithQuotesGrouping)
{
    using Quarn::Diag::splitCommandLine;
    EXPECT_EQ(splitCommandLine(QStringLiteral("ps  -ef")), (QStringList{QStringLiteral("ps"), QStringLiteral("-ef")}));
    EXPECT_EQ(splitCommandLine(QStringLiteral("echo \"a  b\" c\"d e\"")),
              (QStringList{QStringLiteral("echo"), QStringLiteral("a  b"), QStringLiteral("cd e")}));
    EXPECT_EQ(splitCommandLine(QStringLiteral("x \"\" ;|>$(y)")),
              (QStringList{QStringLiteral("x"), QString(), QStringLiteral(";|>$(y)")}));
    EXPECT_TRUE(splitCommandLine(QStringLiteral("  ")).isEmpty());
    EXPECT_FALSE(Quarn::Diag::resolveProgram(QStringLiteral("echo")).isEmpty());
    EXPECT_TRUE(Quarn::Diag::resolveProgram(QStringLiteral("bin/echo")).isEmpty());
    EXPECT_TRUE(Quarn::Diag::resolveProgram(QStringLiteral("no-such-program-here")).isEmpty());
}
