/*
 * Exercises two static readers of RulesManager: one takes the compile time out of a tag file, the
 * other turns text into a restart type. Each tag text is written to a temporary directory and read
 * back by path, so the reader works on real files.
 */
#include "nodewarden/rulesmanager.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The file closes when this returns, so the whole text is on disk before the caller reads the
// path.
QString writeTags(QTemporaryDir const& dir, QString const& name, QByteArray const& text)
{
    QString const path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text);
    return path;
}

} // namespace

TEST(RulesManagerTest, CompileTimeOfATagFile)
{
    QTemporaryDir dir;
    QFile golden(QStringLiteral(QUARN_SOURCE_DIR "/rulesbuilder/tests/golden/home-filtertags.frt"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    QByteArray compiled = golden.readAll();
    // Fills the golden file's time placeholder; the number has to equal the id expected by the
    // "compiler" case.
    compiled.replace("@TIME@", "1765900800");
    struct Case {
        char const* name;
        QByteArray text;
        bool found;
        unsigned id;
    } const cases[] = {
        {"compiler", compiled, true, 1765900800u},
        {"first", "<qftag><compiled time=\"7\"/><compiled time=\"8\"/></qftag>", true, 7u},
        {"nested", "<a><b><compiled time=\"4294967295\"/></b></a>", true, 4294967295u},
        {"word", "<qftag><compiled time=\"soon\"/></qftag>", true, 0u},
        {"missing attribute", "<qftag><compiled/></qftag>", true, 0u},
        {"no element", "<qftag><replay maxid=\"6\"/></qftag>", false, 0u},
        {"not xml", "compiled time=5", false, 0u},
    };
    for (Case const& one : cases) {
        // No case expects 99, so the check below proves that id is overwritten even when the call
        // returns false.
        unsigned id = 99;
        EXPECT_EQ(RulesManager::readCompileTime(writeTags(dir, QString::fromUtf8(one.name), one.text), id), one.found)
            << one.name;
        EXPECT_EQ(id, one.id) << one.name;
    }
    unsigned id = 99;
    EXPECT_FALSE(RulesManager::readCompileTime(dir.filePath(QStringLiteral("absent.frt")), id));
    EXPECT_EQ(id, 0u);
}

TEST(RulesManagerTest, RestartTypeFromText)
{
    EXPECT_EQ(RulesManager::restartTypeFromText(QStringLiteral("AllNodes")), RulesManager::eAllNodes);
    EXPECT_EQ(RulesManager::restartTypeFromText(QStringLiteral("Immediate")), RulesManager::eImmediate);
    EXPECT_EQ(RulesManager::restartTypeFromText(QStringLiteral("AllAccessible")), RulesManager::eAllAccessible);
    // Matching is case-sensitive, and text that matches no name falls back to eAllAccessible.
    EXPECT_EQ(RulesManager::restartTypeFromText(QStringLiteral("immediate")), RulesManager::eAllAccessible);
    EXPECT_EQ(RulesManager::restartTypeFromText(QString()), RulesManager::eAllAccessible);
}
