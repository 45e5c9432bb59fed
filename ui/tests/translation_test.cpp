// The choice of the translation files at start-up.

#include "ui/keldramgui.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Checks how the console gets from a configured language and a system locale to the name of a
// translation file. Both tests walk a table, and the text streamed after each comparison tells
// which row failed.
TEST(Translations, LanguageFromSettingsOrSystem)
{
    struct Case {
        char const* configured;
        char const* system;
        char const* language;
    };
    // A system locale can be mapped while a configured value is taken as it stands: zh_HK from the
    // system gives zh_tw, but configured it stays zh_HK.
    for (Case const& c : {Case{"", "zh_HK", "zh_tw"}, Case{"", "zh_MO", "zh_tw"}, Case{"", "zh_SG", "zh_cn"},
                          Case{"", "de_AT", "de_AT"}, Case{"zh_HK", "en_GB", "zh_HK"}, Case{"fr", "zh_HK", "fr"}}) {
        EXPECT_EQ(consoleLanguage(QString::fromLatin1(c.configured), QString::fromLatin1(c.system)),
                  QString::fromLatin1(c.language))
            << c.configured << " " << c.system;
    }
}

TEST(Translations, FileChoiceTable)
{
    struct Case {
        char const* what;
        QStringList files;
        char const* language;
        char const* chosen;
    };
    // The name is looked up in lower case, first with the full language, then with the part before
    // the underscore, then en.
    Case const cases[] = {
        {"exact file", {"keldram_zh_tw.qm", "keldram_zh.qm", "keldram_en.qm"}, "zh_tw", "keldram_zh_tw.qm"},
        {"configured zh_HK is not aliased, falls back to zh", {"keldram_zh_tw.qm", "keldram_zh.qm"}, "zh_HK", "keldram_zh.qm"},
        {"then to en", {"keldram_zh_tw.qm"}, "zh_HK", "keldram_en.qm"},
        {"de_AT with only de", {"keldram_de.qm"}, "de_AT", "keldram_de.qm"},
        {"de_AT with neither", {"keldram_fr.qm"}, "de_AT", "keldram_en.qm"},
        {"upper-case language", {"keldram_de_at.qm"}, "DE_AT", "keldram_de_at.qm"},
        {"other prefix", {"keldram_de.qm"}, "de", "keldram_de.qm"},
    };
    for (Case const& c : cases) {
        // A new folder for each row keeps one row's files from satisfying the next.
        QTemporaryDir folder;
        for (QString const& name : c.files) {
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(translationFileName(folder.path(), QStringLiteral("keldram_"), QString::fromLatin1(c.language)),
                  QString::fromLatin1(c.chosen))
            << c.what;
    }
    // The en name comes back even from an empty folder, so a result does not prove that the file
    // exists.
    QTemporaryDir empty;
    EXPECT_EQ(translationFileName(empty.path(), QStringLiteral("qt_"), QStringLiteral("de_DE")), QStringLiteral("qt_en.qm"));
}
