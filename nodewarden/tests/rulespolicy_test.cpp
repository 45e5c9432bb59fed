/*
 * Runs filter rules through the steps that turn them into concrete paths and accounts: macros are
 * expanded, an application's path entries are merged into sets, and whole policy bodies are
 * rewritten. The first fixture supplies a hub environment and a temporary directory.
 * FilterPolicyTest adds an application list and a macro list loaded from files, and its rewrite()
 * feeds text through FilterPolicy::rewriteBody with both. The merging rules checked on single
 * applications therefore also decide how many rules the rewriting tests expect.
 */
#include "nodewarden/applicationlist.h"
#include "nodewarden/filterpolicy.h"
#include "nodewarden/macrolist.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/userids.h"
#include "baselibrary/xmllist.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// A failed assertion here leaves only this helper, not the calling test. The file closes on
// return, so a reader built afterwards sees all the text.
void writeText(QString const& path, QByteArray const& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// gtest builds a new fixture for each test, so files written by one test are not seen by the next.
class RulesPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body.
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    }
    QString home() const { return Quarn::FixedPath::home(); }
    QString file(QString const& name) const { return mDir.filePath(name); }

    QuarnTest::HubEnvironment mEnvironment;
    QTemporaryDir mDir;
};

// Builds one path entry in the nested form that the application file holds: a directory, a recurse
// flag that is set here in every case, and a file pattern.
Quarn::XmlList spec(QString const& path, QString const& filespec)
{
    Quarn::XmlList list;
    list.clear();
    list.set(QStringLiteral("path"), path, Quarn::XmlList::eSetModify);
    list.set(QStringLiteral("recurse"), true, Quarn::XmlList::eSetModify);
    list.set(QStringLiteral("filespec"), filespec, Quarn::XmlList::eSetModify);
    return list;
}

struct SpecS {
    char const* path;
    char const* filespec;
};

// The sets one application ends with after its path entries, as "paths|files" texts.
QStringList setsAfter(std::initializer_list<SpecS> specs)
{
    // Entries are added in the order given. The application starts without sets, so the result
    // depends on these specs alone.
    Application application(QStringLiteral("app"));
    for (SpecS const& each : specs)
        application.addPathSpec(QString::fromUtf8(each.path), true, QString::fromUtf8(each.filespec));
    QStringList result;
    for (ApplicationSet const& set : application.mtSets)
        result.append(set.mtPaths.join(QLatin1Char(',')) + QLatin1Char('|') + set.mtFiles.join(QLatin1Char(',')));
    return result;
}

} // namespace

TEST_F(RulesPolicyTest, MacroExpansionTable)
{
    // Two macros come out of six lines. The comment, the line without an equals sign and the
    // nameless line define nothing. "DA TA" loses its inner blank and is found as DATA, and its
    // values win over those of the later DATA line. "/one " keeps its trailing blank, while
    // "/two/" loses its trailing separator.
    writeText(file(QStringLiteral("macros.cfg")),
              "# comment\nno definition here\nDA TA = /one ;/two/\n = /nameless\nEMPTY = ;  ;\nDATA = /second\n");
    // The empty part between the two semicolons is skipped and the last separator is cut off, so
    // this variable expands to "a" and "b".
    qputenv("QUARN_TEST_PATHS", "a;;b/");
    qunsetenv("QUARN_TEST_UNSET");
    MacroList const macros(file(QStringLiteral("macros.cfg")));
    ASSERT_EQ(macros.macros().size(), 2);

    // Macro names match in any case, and a separator is inserted where the text has none after the
    // macro: "$[QUARNDIR]bin" becomes home plus "/bin". A macro that occurs twice is replaced in
    // both places, while a different one later in the text stays as written. An unset environment
    // variable counts as one empty value, so "/x" remains of its text.
    struct CaseS {
        QString text;
        // One text per macro value. The list is empty for an unknown, valueless or unclosed macro,
        // but also for a plain path, so a caller cannot tell these apart by the result.
        QStringList expected;
    } const cases[] = {
        {QStringLiteral("$[QUARNDIR]/bin"), {home() + QStringLiteral("/bin")}},
        {QStringLiteral("$[QUARNDIR]bin"), {home() + QStringLiteral("/bin")}},
        {QStringLiteral("$[quarndir]"), {home()}},
        {QStringLiteral("$[QUARNTRACE]/"), {Quarn::FixedPath::trace() + QStringLiteral("/")}},
        {QStringLiteral("$[QUARNFILTERLOGS]/"), {home() + QStringLiteral("/filter/log/")}},
        {QStringLiteral("$[data]/x"), {QStringLiteral("/one /x"), QStringLiteral("/two/x")}},
        {QStringLiteral("$[ENV_QUARN_TEST_PATHS]"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("$[env_QUARN_TEST_UNSET]/x"), {QStringLiteral("/x")}},
        {QStringLiteral("$[QUARNDIR]/a/$[QUARNDIR]/$[OTHER]"),
         {home() + QStringLiteral("/a/") + home() + QStringLiteral("/$[OTHER]")}},
        {QStringLiteral("/plain/path"), {}},
        {QStringLiteral("$[FIXED_DISKS]"), {}},
        {QStringLiteral("$[WINSYSTEMDIR]/x"), {}},
        {QStringLiteral("$[WINDOWSDIR]"), {}},
        {QStringLiteral("$[NOSUCH]/x"), {}},
        {QStringLiteral("$[EMPTY]/x"), {}},
        {QStringLiteral("$[QUARNDIR"), {}},
    };
    for (CaseS const& each : cases)
        EXPECT_EQ(macros.resolve(each.text), each.expected) << each.text.toStdString();
    // The environment belongs to the process, so the variable would otherwise be visible to tests
    // that run later.
    qunsetenv("QUARN_TEST_PATHS");
}

TEST_F(RulesPolicyTest, MissingMacroFileKeepsBuiltIns)
{
    MacroList const macros(file(QStringLiteral("absent.cfg")));
    EXPECT_TRUE(macros.macros().isEmpty());
    // The built-in macros do not come from the file, so they resolve without it.
    EXPECT_EQ(macros.resolve(QStringLiteral("$[QUARNDIR]/x")), QStringList{home() + QStringLiteral("/x")});
    Macro macro(QStringLiteral("M"));
    // A refused empty value leaves no entry behind: only "/v" is listed afterwards.
    EXPECT_FALSE(macro.addValue(QString()));
    EXPECT_TRUE(macro.addValue(QStringLiteral("/v/")));
    EXPECT_EQ(macro.values(), QStringList{QStringLiteral("/v")});
}

TEST_F(RulesPolicyTest, ApplicationSetTable)
{
    // A name between percent signs is replaced by the environment variable's value; one that is
    // not set stays in the path as written.
    qputenv("QUARN_TEST_ROOT", "/opt/app");
    // A set pairs all its paths with all its files, so entries merge only where that adds no
    // match. "/a" and "/b" with the same file share a set, as do two files under "/a". "/a" with
    // x.db and "/c" with y.db stay apart, because one set would also match "/a" with y.db.
    struct CaseS {
        std::initializer_list<SpecS> specs;
        // An empty part means no limit: "*", "*.*" and "" leave no file, and "/" leaves no path. A
        // wider entry swallows a narrower one in either order, so "/data/sub" with x.db vanishes
        // once "/data" is added for every file. An entry without any limit adds no set.
        QStringList expected;
    } const cases[] = {
        {{{"/data", "*.*"}}, {QStringLiteral("/data/|")}},
        {{{"/data", "*"}, {"/data", "x.db"}}, {QStringLiteral("/data/|")}},
        {{{"/data/sub", "x.db"}, {"/data", ""}}, {QStringLiteral("/data/|")}},
        {{{"/data/sub", ""}, {"/logs", ""}}, {QStringLiteral("/data/sub/,/logs/|")}},
        {{{"/a", "x.db"}, {"/b", "x.db"}}, {QStringLiteral("/a/,/b/|x.db")}},
        {{{"/a", "x.db"}, {"/a", "y.db"}}, {QStringLiteral("/a/|x.db,y.db")}},
        {{{"", "x.db"}, {"", "y.db"}}, {QStringLiteral("|x.db,y.db")}},
        {{{"/", "x.db"}}, {QStringLiteral("|x.db")}},
        {{{"%QUARN_TEST_ROOT%/bin", "*"}}, {QStringLiteral("/opt/app/bin/|")}},
        {{{"%QUARN_TEST_NOTSET%/bin", "*"}}, {QStringLiteral("%QUARN_TEST_NOTSET%/bin/|")}},
        {{{"", ""}}, {}},
        {{{"/a", "x.db"}, {"", ""}}, {QStringLiteral("/a/|x.db")}},
        {{{"/a", "x.db"}, {"/c", "y.db"}}, {QStringLiteral("/a/|x.db"), QStringLiteral("/c/|y.db")}},
    };
    for (CaseS const& each : cases)
        EXPECT_EQ(setsAfter(each.specs), each.expected) << each.expected.join(QLatin1Char(' ')).toStdString();
    qunsetenv("QUARN_TEST_ROOT");

    // An entry that limits neither path nor file leaves the application invalid.
    Application refused(QStringLiteral("app"));
    refused.addPathSpec(QString(), false, QStringLiteral("*.*"));
    EXPECT_FALSE(refused.mbValid);
}

TEST_F(RulesPolicyTest, ApplicationPathFromTheRegistry)
{
    Quarn::Platform::Registry registry;
    // The key is written without its root name. In the path below, the text between the percent
    // signs starts with the root and ends with the value name, here DataDir, and the stored
    // "/srv/db" replaces it.
    ASSERT_EQ(registry.writeString(QStringLiteral("SOFTWARE\\Vendor\\Db"), QStringLiteral("DataDir"), QStringLiteral("/srv/db")),
              Quarn::Platform::Registry::eRegistryOk);
    QStringList const sets = setsAfter({{"%HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Db\\DataDir%/files", "*.dat"}});
    EXPECT_EQ(sets, QStringList{QStringLiteral("/srv/db/files/|*.dat")});
}

TEST_F(RulesPolicyTest, ApplicationListFromStaticFile)
{
    Quarn::XmlList db;
    db.clear();
    db.set(QStringLiteral("Path"), spec(QStringLiteral("/srv/db"), QStringLiteral("*.db")), Quarn::XmlList::eSetCreate);
    db.set(QStringLiteral("Log"), spec(QStringLiteral("/var/log/db"), QStringLiteral("*")), Quarn::XmlList::eSetCreate);
    // Only the Path and Log entries become sets; this name is passed over, which the count of two
    // further down proves.
    db.set(QStringLiteral("Other"), spec(QStringLiteral("/ignored"), QStringLiteral("*")), Quarn::XmlList::eSetCreate);
    Quarn::XmlList top;
    top.clear();
    top.set(QStringLiteral("Database"), db, Quarn::XmlList::eSetCreate);
    // An application has to be a nested list. A plain text under the same top level is not found
    // as one.
    top.set(QStringLiteral("NotAnApp"), QStringLiteral("text"), Quarn::XmlList::eSetCreate);
    // ApplicationList is built from a file, so the list is stored in its binary form first.
    writeText(file(QStringLiteral("applications.cfg")), top.toBinary());

    ApplicationList const list(file(QStringLiteral("applications.cfg")));
    Application const app = list.lookup(QStringLiteral("Database"));
    ASSERT_TRUE(app.mbValid);
    ASSERT_EQ(app.mtSets.size(), 2);
    QStringList paths;
    QStringList files;
    app.getSet(0, paths, files);
    EXPECT_EQ(paths, QStringList{QStringLiteral("/srv/db/")});
    EXPECT_EQ(files, QStringList{QStringLiteral("*.db")});
    // An index beyond the two sets does no harm: paths still reads as it did for set 0.
    app.getSet(5, paths, files);
    EXPECT_EQ(paths, QStringList{QStringLiteral("/srv/db/")});
    EXPECT_FALSE(list.lookup(QStringLiteral("NotAnApp")).mbValid);
    // Application names are case-sensitive, unlike macro names.
    EXPECT_FALSE(list.lookup(QStringLiteral("database")).mbValid);
    EXPECT_TRUE(list.lookup(QStringLiteral("Database")).mtSets.size() == 2);

    // Without its file the list is simply empty, and each lookup gives an invalid application.
    ApplicationList const none(file(QStringLiteral("absent.cfg")));
    EXPECT_FALSE(none.lookup(QStringLiteral("Database")).mbValid);
}

namespace {

// Prepares one application that splits into three sets, one with a single set, and a macro with
// two values, for tests that rewrite whole policies.
class FilterPolicyTest : public RulesPolicyTest {
protected:
    void SetUp() override
    {
        // This override replaces the base version, so the environment check and the config
        // directory have to be asked for here.
        RulesPolicyTest::SetUp();
        Quarn::XmlList top;
        top.clear();
        Quarn::XmlList three;
        three.clear();
        // Setting the same key again with eSetCreate adds another entry instead of replacing the
        // first. The three entries share neither path nor file pattern, so they remain three sets.
        three.set(QStringLiteral("Path"), spec(QStringLiteral("/a"), QStringLiteral("*.x")), Quarn::XmlList::eSetCreate);
        three.set(QStringLiteral("Path"), spec(QStringLiteral("/b"), QStringLiteral("*.y")), Quarn::XmlList::eSetCreate);
        // Without a path this set matches the file name anywhere, so it is written with a
        // +filename line and no +path of its own.
        three.set(QStringLiteral("Path"), spec(QString(), QStringLiteral("core")), Quarn::XmlList::eSetCreate);
        top.set(QStringLiteral("Three"), three, Quarn::XmlList::eSetCreate);
        Quarn::XmlList one;
        one.clear();
        one.set(QStringLiteral("Path"), spec(QStringLiteral("/srv/one"), QStringLiteral("*")), Quarn::XmlList::eSetCreate);
        top.set(QStringLiteral("One"), one, Quarn::XmlList::eSetCreate);
        writeText(file(QStringLiteral("applications.cfg")), top.toBinary());
        writeText(file(QStringLiteral("macros.cfg")), "TWO = /m1;/m2\n");
        // Built only now, since both are constructed from the files written above.
        mApplications.reset(new ApplicationList(file(QStringLiteral("applications.cfg"))));
        mMacros.reset(new MacroList(file(QStringLiteral("macros.cfg"))));
    }

    // Gives back the rewritten body without the id line.
    QString rewrite(QString const& body)
    {
        QString input = QStringLiteral("$0000000000\n") + body;
        QTextStream in(&input);
        // rewriteBody expects a stream that already stands behind the id line, so that line is
        // read off first.
        in.readLine();
        QString output;
        QTextStream out(&output);
        FilterPolicy::rewriteBody(in, out, *mMacros, mUserIds, *mApplications);
        // The stream is destroyed only after the return value has been taken, so buffered text
        // must reach the string now.
        out.flush();
        return output;
    }

    // Held by pointer because the files they load do not exist until SetUp has run.
    std::unique_ptr<ApplicationList> mApplications;
    std::unique_ptr<MacroList> mMacros;
    Quarn::UserIds mUserIds;
};

} // namespace

TEST_F(FilterPolicyTest, RewriteTable)
{
    // S-1-22-1 and S-1-22-2 are the usual prefixes for Unix users and groups, followed by the
    // numeric id. The same name "root" therefore resolves to a different text under guid than
    // under uid or owner.
    QString const root = QStringLiteral("S-1-22-1-0");
    QString const rootGroup = QStringLiteral("S-1-22-2-0");
    // A rule that includes an application becomes one rule per set, each with the rule's other
    // lines. In the policy 40 - 60, rule 40 with "Three" keeps 40 for the first set and takes 46
    // and 47 for the others. Id 45 is skipped although its rule comes later in the text, so the
    // ids of the whole policy have to be known before the first rule is written.
    struct CaseS {
        char const* name;
        QString input;
        // Includes come before excludes, and shallow paths before deep ones. Rule 0 differs:
        // included macros are dropped, and "runtime/" disappears because the excluded home
        // directory already covers it. A policy heading is written only once a rule follows, so an
        // empty policy leaves no trace.
        QString expected;
    } const cases[] = {
        {"line before any rule is dropped", QStringLiteral("stray=1\n[0]\n-process=x\n"),
         QStringLiteral("#\n# Special Rule 0\n#\n[0]\n-process=x\n\n")},
        {"accounts resolve and keep their prefix",
         QStringLiteral("# Policy 'p' (1 - 9)\n[1]\nguid=root\n+uid=root\n-owner=root\n-owner=S-1-22-1-0\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[1]\nguid=%1\n+uid=%2\n-owner=%2\n-owner=%2\n\n").arg(rootGroup, root)},
        {"unknown account is written as the null identifier",
         QStringLiteral("# Policy 'p' (1 - 9)\n[1]\n+uid=no-such-user-here\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[1]\n+uid=S-0\n\n")},
        {"paths first, by depth, then the other lines in order",
         QStringLiteral("# Policy 'p' (1 - 9)\n[2]\noperation=open\n-path=/x/y/\n+path=/a/b/c/\naction=log\n+path=/a/\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[2]\n+path=/a/\n+path=/a/b/c/\n-path=/x/y/\noperation=open\naction=log\n\n")},
        {"macros in a rule expand with a trailing separator",
         QStringLiteral("# Policy 'p' (1 - 9)\n[3]\n+path=$[TWO]\n-path=$[QUARNDIR]/tmp\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[3]\n+path=/m1/\n+path=/m2/\n-path=%1/tmp/\n\n").arg(home())},
        {"unknown macro: include kept unexpanded, exclude dropped",
         QStringLiteral("# Policy 'p' (1 - 9)\n[3]\n+path=$[NOPE]/a\n-path=$[NOPE]/b\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[3]\n+path=$[NOPE]/a\n\n")},
        {"rule 0 drops included macros and covered exclusions",
         QStringLiteral("[0]\n-path=$[QUARNDIR]/\n-path=$[QUARNDIR]/runtime/\n+path=$[QUARNDIR]/x\n"),
         QStringLiteral("#\n# Special Rule 0\n#\n[0]\n-path=%1/\n\n").arg(home())},
        {"application sets take further ids of the policy's range",
         QStringLiteral("# Policy 'p' (40 - 60)\n[40]\n+app=Three\n+path=/extra/\nmode=async\n[45]\nx=1\n"),
         QStringLiteral("#\n# Policy 'p' (40 - 60)\n#\n"
                        "[40]\n+path=/a/\n+path=/extra/\n+filename=*.x\nmode=async\n\n"
                        "[46]\n+path=/b/\n+path=/extra/\n+filename=*.y\nmode=async\n\n"
                        "[47]\n+path=/extra/\n+filename=core\nmode=async\n\n"
                        "[45]\nx=1\n\n")},
        {"two applications both start with the rule's id",
         QStringLiteral("# Policy 'p' (1 - 9)\n[1]\n+app=One\n+app=One\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[1]\n+path=/srv/one/\n\n[1]\n+path=/srv/one/\n\n")},
        {"an unknown application writes nothing",
         QStringLiteral("# Policy 'p' (1 - 9)\n[1]\n+app=Nobody\n"), QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n")},
        {"an excluded application is excluded",
         QStringLiteral("# Policy 'p' (1 - 9)\n[1]\n+path=/\n-app=One\n-app=Three\n"),
         QStringLiteral("#\n# Policy 'p' (1 - 9)\n#\n[1]\n+path=/\n-path=/a/*.x\n-path=/b/*.y\n-path=/srv/one/\n"
                        "-filename=core\n\n")},
        {"a range without limits still writes its rules",
         QStringLiteral("# Policy 'q'\n[5]\n+app=Three\n"),
         QStringLiteral("#\n# Policy 'q'\n#\n[5]\n+path=/a/\n+filename=*.x\n\n[5]\n+path=/b/\n+filename=*.y\n\n"
                        "[5]\n+filename=core\n\n")},
        {"an empty policy writes nothing", QStringLiteral("# Policy 'empty' (1 - 2)\n# Policy 'p' (3 - 4)\n[3]\na=b\n"),
         QStringLiteral("#\n# Policy 'p' (3 - 4)\n#\n[3]\na=b\n\n")},
    };
    // Compared as std::string so that gtest prints a mismatch as readable text.
    for (CaseS const& each : cases)
        EXPECT_EQ(rewrite(each.input).toStdString(), each.expected.toStdString()) << each.name;
}

TEST_F(FilterPolicyTest, RangesAndReportsPerPolicy)
{
    // Name and limits are taken from the heading. The name runs to the last quote, so the doubled
    // quote inside it is kept as it stands.
    FilterPolicy policy(QStringLiteral("# Policy 'it''s' (40 - 42)"), *mMacros, mUserIds, *mApplications);
    EXPECT_EQ(policy.msName, QStringLiteral("it''s"));
    EXPECT_EQ(policy.muiLowerLimit, 40u);
    EXPECT_EQ(policy.muiUpperLimit, 42u);
    // The steps from here on share one policy and depend on their order. 41 lies inside 40 - 42,
    // so there is no conflict and the next free id is 42.
    policy.startRule(41);
    EXPECT_FALSE(policy.mbIdConflictReported);
    EXPECT_EQ(policy.allocateRuleId(), 42u);
    // 42 is the upper limit, so the same id is given out again and the policy is marked as full.
    EXPECT_EQ(policy.allocateRuleId(), 42u);
    EXPECT_TRUE(policy.mbFullReported);
    // 99 lies outside the range, which sets the conflict mark.
    policy.startRule(99);
    EXPECT_TRUE(policy.mbIdConflictReported);
    policy.reportUnknownUser(QStringLiteral("u"));
    // A repeated name is remembered once, so each unknown user is listed a single time per policy.
    policy.reportUnknownUser(QStringLiteral("u"));
    EXPECT_EQ(policy.mtUnknownUsers, QStringList{QStringLiteral("u")});
    policy.clear();
    EXPECT_TRUE(policy.msName.isEmpty());
    EXPECT_FALSE(policy.mbFullReported);
    // After clear() no policy is current, and an unknown macro is not recorded.
    policy.reportUnknownMacro(QStringLiteral("$[X]"));
    EXPECT_TRUE(policy.mtUnknownMacros.isEmpty());

    // Without a range the upper limit is 0, so even rule 3 counts as outside. Allocation then
    // repeats the current rule's id, which is why the table above expects [5] three times for
    // "Policy 'q'".
    FilterPolicy bare(QStringLiteral("# Policy 'bare'"), *mMacros, mUserIds, *mApplications);
    EXPECT_EQ(bare.muiUpperLimit, 0u);
    bare.startRule(3);
    EXPECT_TRUE(bare.mbIdConflictReported);
    EXPECT_EQ(bare.allocateRuleId(), 3u);
    EXPECT_TRUE(bare.mbFullReported);
}
