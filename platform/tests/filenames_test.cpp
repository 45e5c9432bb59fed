#include "platform/filenames.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

using namespace Quarn::Platform;

namespace {

struct NameCase {
    char const* what;
    QByteArray bytes;
    char const* people;  // the people's form, UTF-8
    bool escaped;
};

} // namespace

// Every byte string comes back as the same bytes; valid UTF-8 keeps the form
// QString::fromUtf8 gives it, and each byte that is not part of valid UTF-8
// is one escape, shown as \xNN.
TEST(FileNames, EveryNameComesBackAsTheSameBytes)
{
    NameCase const cases[] = {
        {"plain", QByteArray("plain name.txt"), "plain name.txt", false},
        {"UTF-8", QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         false},
        {"Latin-1 at the start", QByteArray("\xe9t\xe9"), "\\xe9t\\xe9", true},
        {"Latin-1 in the middle", QByteArray("caf\xe9-au-lait"), "caf\\xe9-au-lait", true},
        {"Latin-1 at the end", QByteArray("caf\xe9"), "caf\\xe9", true},
        {"a sequence cut short", QByteArray("a\xe2\x82"), "a\\xe2\\x82", true},
        {"an overlong slash", QByteArray("\xc0\xaf"), "\\xc0\\xaf", true},
        {"an encoded surrogate", QByteArray("\xed\xa0\x80x"), "\\xed\\xa0\\x80x", true},
        {"an encoded escape", QByteArray("\xed\xb2\x80"), "\\xed\\xb2\\x80", true},
        {"past U+10FFFF", QByteArray("\xf4\x90\x80\x80"), "\\xf4\\x90\\x80\\x80", true},
        {"a lone continuation and 0xFF", QByteArray("\x80\xff"), "\\x80\\xff", true},
        {"valid beside invalid", QByteArray("\xc3\xa9\xe9\xf0\x9f\x98\x80"), "\xc3\xa9\\xe9\xf0\x9f\x98\x80", true},
        {"a path", QByteArray("/srv/demo/d\xe9/f\xe9"), "/srv/demo/d\\xe9/f\\xe9", true},
    };
    for (NameCase const& c : cases) {
        QString const name = fileNameFromBytes(c.bytes);
        EXPECT_EQ(fileNameToBytes(name), c.bytes) << c.what;
        EXPECT_EQ(fileNameHasBytes(name), c.escaped) << c.what;
        EXPECT_EQ(fileNameForPeople(name).toUtf8(), QByteArray(c.people)) << c.what;
        EXPECT_EQ(fileNameFromCString(c.bytes.constData()), name) << c.what;
        if (!c.escaped)
            EXPECT_EQ(name, QString::fromUtf8(c.bytes)) << c.what;
    }
    EXPECT_EQ(fileNameFromCString(nullptr), QString());
    // One escape per byte, each in U+DC80..U+DCFF.
    QString const latin = fileNameFromBytes(QByteArray("\xe9"));
    ASSERT_EQ(latin.size(), 1);
    EXPECT_EQ(latin.at(0).unicode(), 0xDCE9);
    // A surrogate pair and a lone surrogate outside the escapes are text.
    QString const other = QString(QChar(0xD800)) + QStringLiteral("x");
    EXPECT_FALSE(fileNameHasBytes(other));
    EXPECT_EQ(fileNameToBytes(other), other.toUtf8());
}

// The text form for XML and the search server: each escaped byte as U+FDD0
// and U+0080 + byte, a U+FDD0 of the text twice, back as it was; a text
// with neither is unchanged.
TEST(FileNames, TheTextFormHoldsNoLoneSurrogateAndComesBack)
{
    QChar const mark(0xFDD0);
    QString const name = fileNameFromBytes(QByteArray("d\xe9j\xe0/") ) + mark + QStringLiteral("x");
    QString const form = fileNamesToTextForm(name);
    EXPECT_FALSE(fileNameHasBytes(form));
    EXPECT_EQ(form, QStringLiteral("d") + mark + QChar(0xE9) + QStringLiteral("j") + mark + QChar(0xE0) +
                        QStringLiteral("/") + mark + mark + QStringLiteral("x"));
    EXPECT_EQ(textFormToFileNames(form), name);
    QString const plain = QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(fileNamesToTextForm(plain), plain);
    EXPECT_EQ(textFormToFileNames(plain), plain);
    // A mark before anything else is kept as it stands.
    EXPECT_EQ(textFormToFileNames(QString(mark) + QStringLiteral("a")), QString(mark) + QStringLiteral("a"));
    // A mark before a control character's picture is that character; a
    // doubled mark before a picture is the mark and the picture.
    EXPECT_EQ(textFormToFileNames(QStringLiteral("p-") + mark + QChar(0x2401) + mark + QChar(0x241F)),
              QStringLiteral("p-") + QChar(0x01) + QChar(0x1F));
    EXPECT_EQ(textFormToFileNames(QString(mark) + mark + QChar(0x2401)), QString(mark) + QChar(0x2401));
}

// Whether a text form holds a byte or a doubled mark is whether turning it
// back changes it; a string that does not change comes back shared.
TEST(FileNames, TheTextFormHoldsBytesExactlyWhenItChanges)
{
    QChar const mark(0xFDD0);
    struct Case {
        QString text;
        bool holds;
    };
    Case const cases[] = {
        {QString(), false},
        {QStringLiteral("plain/ascii"), false},
        {QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"), false},
        {QString(mark), false},
        {QStringLiteral("a") + mark + QStringLiteral("a"), false},
        {QStringLiteral("a") + mark + QChar(0x7F) + mark + QChar(0x100), false},
        {QStringLiteral("a") + mark + QChar(0x80), true},
        {QString(mark) + QChar(0xFF) + QStringLiteral("z"), true},
        {QStringLiteral("x") + mark + mark, true},
        {QString(mark) + QStringLiteral("a") + mark + mark + mark, true},
        {QStringLiteral("a") + mark + QChar(0x2400) + mark + QChar(0x2420), false},
        {QStringLiteral("a") + mark + QChar(0x2401), true},
        {QString(mark) + QChar(0x241F), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(textFormHoldsBytes(c.text), c.holds);
        QString const back = textFormToFileNames(c.text);
        EXPECT_EQ(back != c.text, c.holds);
        EXPECT_EQ(back, textFormToFileNames(QStringView(c.text)));
        if (!c.holds)
            EXPECT_EQ(back.constData(), c.text.constData());
    }
}
