#include "baselibrary/buffer.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <gtest/gtest.h>

#include <climits>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QByteArray const kExample = "<quarnxmllist>\n"
                            " <item name=\"Name\" argtype=\"single\">\n"
                            "  <value type=\"string\">abc</value>\n"
                            " </item>\n"
                            " <item name=\"Id\" argtype=\"single\">\n"
                            "  <value type=\"uint32\">7</value>\n"
                            " </item>\n"
                            " <item name=\"Details\" argtype=\"list\">\n"
                            "  <item name=\"Persistent\" argtype=\"single\">\n"
                            "   <value type=\"bool\">True</value>\n"
                            "  </item>\n"
                            " </item>\n"
                            "</quarnxmllist>\n";

XmlList exampleList()
{
    XmlList details;
    EXPECT_TRUE(details.set(QStringLiteral("Persistent"), true, XmlList::eSetModify));
    XmlList list;
    EXPECT_TRUE(list.set(QStringLiteral("Name"), QStringLiteral("abc"), XmlList::eSetModify));
    EXPECT_TRUE(list.set(QStringLiteral("Id"), 7u, XmlList::eSetModify));
    EXPECT_TRUE(list.set(QStringLiteral("Details"), details, XmlList::eSetModify));
    return list;
}

XmlList parsed(QByteArray const& text)
{
    XmlList list;
    EXPECT_TRUE(list.fromBinary(text)) << text.constData();
    return list;
}

} // namespace

TEST(XmlList, NewListIsValidAndEmptyWithEmptyBinaryForm)
{
    XmlList list;
    EXPECT_TRUE(list.isValid());
    EXPECT_TRUE(static_cast<bool>(list));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_TRUE(list.toBinary().isEmpty());
    EXPECT_TRUE(list.first().isNull());

    XmlList other = exampleList();
    EXPECT_TRUE(other.fromBinary(QByteArray()));
    EXPECT_TRUE(other.isValid());
    EXPECT_TRUE(other.isEmpty());
}

TEST(XmlList, ExampleIsWrittenExactlyAndReadBack)
{
    XmlList list = exampleList();
    EXPECT_EQ(list.toBinary(), kExample);

    XmlList back = parsed(kExample);
    EXPECT_EQ(back.size(), 3u);
    QString name;
    unsigned int id = 0;
    XmlList details;
    bool persistent = false;
    EXPECT_TRUE(back.get(name, QStringLiteral("Name")));
    EXPECT_EQ(name, QStringLiteral("abc"));
    EXPECT_TRUE(back.get(id, QStringLiteral("Id")));
    EXPECT_EQ(id, 7u);
    EXPECT_TRUE(back.get(details, QStringLiteral("Details")));
    EXPECT_TRUE(details.get(persistent, QStringLiteral("Persistent")));
    EXPECT_TRUE(persistent);
    EXPECT_EQ(back.toBinary(), kExample);
}
