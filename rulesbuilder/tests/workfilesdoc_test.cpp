// The page of the work files (docs/workfiles.md) as an administrator follows
// it: a new home's shipped work, then each step of its worked example, every
// file written whole as the page gives it with its values in place, compiles
// without a word; and the messages the page lists come with the fix beneath.

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/compilerhints.h"

#include "rulesbuildertest.h"

#include <QRegularExpression>

#include <utility>
#include <vector>

using namespace RulesBuilderTest;

namespace {

QString const MASTER = QStringLiteral("vm@3d1219c7");
QString const NODEB = QStringLiteral("nodeb@3d1219c7");

// A step of the example: its title and its files, path and text, in order.
struct StepS {
    QString msTitle;
    std::vector<std::pair<QString, QString>> mtFiles;
};

// The steps of the page: each "### " section, its files the "#### `<path>`"
// headings and the fenced block below each.
std::vector<StepS> stepsOf(QString const& page)
{
    std::vector<StepS> steps;
    QStringList const lines = page.split(QLatin1Char('\n'));
    static QRegularExpression const FILE(QStringLiteral("^#### `([^`]+)`$"));
    QString path;
    QStringList block;
    bool inBlock = false;
    for (QString const& line : lines) {
        if (line.startsWith(QLatin1String("### "))) {
            steps.push_back({line.mid(4), {}});
            continue;
        }
        if (line.startsWith(QLatin1String("## ")) && !steps.empty() && !inBlock) {
            // The example ends with its section.
            if (!line.startsWith(QLatin1String("## A worked example")))
                break;
        }
        QRegularExpressionMatch const heading = FILE.match(line);
        if (heading.hasMatch() && !inBlock) {
            path = heading.captured(1);
            continue;
        }
        if (line.startsWith(QLatin1String("```"))) {
            if (inBlock && !path.isEmpty() && !steps.empty())
                steps.back().mtFiles.emplace_back(path, block.join(QLatin1Char('\n')) + QLatin1Char('\n'));
            if (inBlock)
                path.clear();
            inBlock = !inBlock;
            block.clear();
            continue;
        }
        if (inBlock)
            block.append(line);
    }
    return steps;
}

class WorkFilesPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        msNodeB = mHome.home() + QStringLiteral("/../nodeb");
        ASSERT_TRUE(QDir().mkpath(msNodeB));
        QString const saves = mHome.saves();
        ASSERT_TRUE(QDir().mkpath(saves));
        // The shipped work as scripts/run writes it for a new home.
        QDir const shipped(QStringLiteral(QUARN_SOURCE_DIR "/config/saves"));
        for (QString const& name : shipped.entryList(QDir::Files)) {
            QString text = readText(shipped.filePath(name));
            text.replace(QStringLiteral("@NODE@"), MASTER)
                .replace(QStringLiteral("@LABEL@"), MASTER.section(QLatin1Char('@'), 0, 0))
                .replace(QStringLiteral("@DEMO@"), mHome.home() + QStringLiteral("/demo"))
                .replace(QStringLiteral("@SAVES@"), saves);
            ASSERT_TRUE(writeText(saves + QLatin1Char('/') + name, text.toUtf8())) << name.toStdString();
        }
        // The master may capture and keep a repository; the second node,
        // once admitted and given its capabilities, a mirror and a repository.
        ASSERT_TRUE(QDir().mkpath(configOf(mHome.home())));
        ASSERT_TRUE(QDir().mkpath(profilesOf(mHome.home())));
        ASSERT_TRUE(writeText(configOf(mHome.home()) + QStringLiteral("/profile.cfg"),
                              nodeProfile(MASTER, 3, true, {QStringLiteral("Filter"), QStringLiteral("Repository")})
                                  .toBinary()));
        ASSERT_TRUE(writeText(profilesOf(mHome.home()) + QLatin1Char('/') + NODEB + QStringLiteral(".cfg"),
                              nodeProfile(NODEB, 3, true, {QStringLiteral("Mirror"), QStringLiteral("Repository")})
                                  .toBinary()));
    }

    // The page's values in place, as an administrator types them.
    QString typed(QString text) const
    {
        return text.replace(QStringLiteral("@HOME@"), mHome.home())
            .replace(QStringLiteral("@MASTER_LABEL@"), MASTER.section(QLatin1Char('@'), 0, 0))
            .replace(QStringLiteral("@MASTER@"), MASTER)
            .replace(QStringLiteral("@NODEB_LABEL@"), NODEB.section(QLatin1Char('@'), 0, 0))
            .replace(QStringLiteral("@NODEB_HOME@"), msNodeB)
            .replace(QStringLiteral("@NODEB@"), NODEB);
    }

    // Compiles in this process; the lines of the standard streams.
    bool compile(QStringList& out, QStringList& err)
    {
        Compiler compiler(1);
        bool result = false;
        testing::internal::CaptureStdout();
        err = reported([&] { result = compiler.compile(); });
        out = QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n', Qt::SkipEmptyParts);
        return result;
    }

    HomeEnvironment mHome;
    QString msNodeB;
};

} // namespace

TEST_F(WorkFilesPageTest, EachStepOfTheWorkedExampleCompilesWithoutAWord)
{
    QString const page = readText(QStringLiteral(QUARN_SOURCE_DIR "/docs/workfiles.md"));
    ASSERT_FALSE(page.isEmpty());
    std::vector<StepS> const steps = stepsOf(page);
    ASSERT_EQ(steps.size(), 3u);
    QStringList out, err;
    ASSERT_TRUE(compile(out, err)) << lines(err).toStdString();
    ASSERT_TRUE(err.isEmpty()) << lines(err).toStdString();
    for (StepS const& step : steps) {
        SCOPED_TRACE(step.msTitle.toStdString());
        ASSERT_FALSE(step.mtFiles.empty());
        for (auto const& file : step.mtFiles) {
            QString const path = typed(file.first);
            ASSERT_TRUE(path.startsWith(QLatin1Char('/'))) << path.toStdString();
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            // Written whole: the file as the page gives it, nothing kept of
            // the one before.
            ASSERT_TRUE(writeText(path, typed(file.second).toUtf8())) << path.toStdString();
        }
        EXPECT_TRUE(compile(out, err)) << lines(err).toStdString();
        EXPECT_TRUE(err.isEmpty()) << lines(err).toStdString();
        EXPECT_EQ(out.last(), QStringLiteral("Compilation completed successfully"));
    }
    // The second folder is captured, the second node receives the policy for
    // its repository store and its mirror.
    EXPECT_TRUE(out.contains(QStringLiteral("'nodeb' receives:"))) << lines(out).toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("    'demo' from 'vm' for a mirror destination and for repository stores")))
        << lines(out).toStdString();
    QString const filter =
        readText(mHome.newRules() + QLatin1Char('/') + MASTER + QStringLiteral("/filterrules.cfg"));
    EXPECT_TRUE(filter.contains(QStringLiteral("+path=/srv/projects/"))) << filter.left(2000).toStdString();
    EXPECT_TRUE(filter.contains(QStringLiteral("+path=") + mHome.home() + QStringLiteral("/demo/")));
}

// The page's trap: a line break typed inside pathIncludeTextEdit makes one
// folder of two, which exists nowhere; written &#10;, both are protected.
TEST_F(WorkFilesPageTest, FoldersOfAClassificationAreSeparatedByAnEscapedLineFeed)
{
    QString const file = mHome.saves() + QStringLiteral("/demo.cls");
    QString const shipped = readText(file);
    QString const demo = mHome.home() + QStringLiteral("/demo");
    QString const folders = QStringLiteral("value=\"") + demo + QStringLiteral("\"");
    ASSERT_TRUE(shipped.contains(folders));
    QString const filterFile = mHome.newRules() + QLatin1Char('/') + MASTER + QStringLiteral("/filterrules.cfg");
    QStringList out, err;
    for (auto const& [separator, both] : {std::pair<char const*, bool>{"\n", false}, {"&#10;", true}}) {
        QString text = shipped;
        text.replace(folders, QStringLiteral("value=\"") + demo + QLatin1String(separator) +
                                  QStringLiteral("/srv/projects\""));
        ASSERT_TRUE(writeText(file, text.toUtf8()));
        ASSERT_TRUE(compile(out, err)) << lines(err).toStdString();
        QString const filter = readText(filterFile);
        EXPECT_EQ(filter.contains(QStringLiteral("+path=/srv/projects/")), both) << separator;
        EXPECT_EQ(filter.contains(QStringLiteral("+path=") + demo + QStringLiteral("/\n")), both) << separator;
    }
}

// Every message the page lists comes with its fix, which names what to
// change.
TEST(WorkFilesPage, TheListedMessagesComeWithTheirFix)
{
    QString const page = readText(QStringLiteral(QUARN_SOURCE_DIR "/docs/workfiles.md"));
    static QRegularExpression const LISTED(QStringLiteral("^\\| (Error|Warning) ([0-9, ]+):"),
                                           QRegularExpression::MultilineOption);
    int listed = 0;
    for (QRegularExpressionMatchIterator it = LISTED.globalMatch(page); it.hasNext();) {
        QRegularExpressionMatch const row = it.next();
        for (QString const& number : row.captured(2).split(QStringLiteral(", "))) {
            QString const message = row.captured(1) + QLatin1Char(' ') + number.trimmed() + QStringLiteral(": x");
            QString const hint = CompilerHints::forMessage(message);
            EXPECT_TRUE(hint.startsWith(QStringLiteral("  "))) << message.toStdString();
            EXPECT_GT(hint.size(), 40) << message.toStdString();
            ++listed;
        }
    }
    EXPECT_GE(listed, 20);
    EXPECT_TRUE(CompilerHints::forMessage(QStringLiteral("Error 10000: Compilation failed")).isEmpty());
    EXPECT_TRUE(CompilerHints::forMessage(QStringLiteral("Compilation completed successfully")).isEmpty());
}
