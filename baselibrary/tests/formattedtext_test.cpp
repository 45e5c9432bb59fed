#include "baselibrary/formattedtext.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::Html;
using Quarn::PlainText;

namespace {

void writeRaw(QString const& path, QByteArray const& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

} // namespace

TEST(PlainText, BuildsLineByLine)
{
    PlainText text;
    EXPECT_TRUE(text.isEmpty());
    text.appendLine(QStringLiteral("a"));
    text.appendLine(QStringLiteral("b"));
    EXPECT_EQ(text.contents(), QStringLiteral("a\nb\n"));

    text.clear();
    text.append(QStringList{"x", "y"});
    text.append(QStringLiteral("z"));
    EXPECT_EQ(text.toString(), QStringLiteral("xyz"));
    text.appendLine(QStringList{"1", "2"});
    EXPECT_EQ(text.toString(), QStringLiteral("xyz1\n2\n"));

    text.setContents(QStringLiteral("s"));
    EXPECT_EQ(text.contents(), QStringLiteral("s"));
    text.fromString(QStringLiteral("f"));
    EXPECT_EQ(PlainText(text).contents(), QStringLiteral("f"));
    EXPECT_FALSE(text.isEmpty());
}

TEST(PlainText, BinaryIsUtf8UpToTheFirstZero)
{
    QString const accented = QString::fromUtf8("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac");
    PlainText text(accented);
    EXPECT_EQ(text.toBinary(), QByteArray("Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac"));
    PlainText back;
    back.fromBinary(text.toBinary());
    EXPECT_EQ(back.contents(), accented);

    back.fromBinary(QByteArray("before\0after", 12));
    EXPECT_EQ(back.contents(), QStringLiteral("before"));
    back.fromBinary(QByteArray());
    EXPECT_TRUE(back.isEmpty());

    Html html;
    html.fromBinary(QByteArray("<b>x</b>\0rest", 13));
    EXPECT_EQ(html.contents(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(Html(accented).toBinary(), text.toBinary());
}

TEST(PlainText, ReadsAFileUpToTheFirstZero)
{
    QTemporaryDir dir;
    writeRaw(dir.filePath("report.txt"), QByteArray("line one\nline \xc3\xa9\n\0junk", 21));
    EXPECT_EQ(PlainText(dir.path(), "report.txt").contents(), QString::fromUtf8("line one\nline \xc3\xa9\n"));
    EXPECT_TRUE(PlainText(dir.path(), "missing.txt").isEmpty());

    writeRaw(dir.filePath("page.html"), "<html><body>hi</body></html>");
    Html html(dir.path(), "page.html");
    EXPECT_EQ(html.toString(), QStringLiteral("<html><body>hi</body></html>"));
    EXPECT_TRUE(Html(dir.path(), "missing.html").isEmpty());
    html.setContents(QStringLiteral("<p/>"));
    EXPECT_EQ(Html(html).contents(), QStringLiteral("<p/>"));
}
