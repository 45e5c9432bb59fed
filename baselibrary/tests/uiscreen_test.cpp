/*
 * Checks how a UiScreen is built from a definition file and an attribute element, and what its
 * document looks like afterwards. The tests write their input into a QTemporaryDir, construct the
 * screen from a path plus an element made by attributeElement, and read the result back as
 * indented text or through definition() and attributes(). Those two return the wrapper elements,
 * so the stored content is their first child element. The attribute element belongs to a
 * QDomDocument local to the test, which lets a test change it later and see whether the screen
 * follows.
 */
#include "baselibrary/uiscreen.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::UiScreen;

namespace {

// ASSERT_TRUE needs a void function and its failure returns from this helper alone, so the calling
// test would run on without the file. The data is flushed when the QFile is destroyed here, before
// a UiScreen reads the path.
void writeRaw(QString const& path, QByteArray const& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// The returned handle refers to the node inside owner, not to a copy, so a change made through
// owner.documentElement() hits the very element that was passed to the screen.
QDomElement attributeElement(QDomDocument& owner)
{
    QDomElement values = owner.createElement("Values");
    values.setAttribute("Colour", "blue");
    QDomElement child = owner.createElement("Column");
    child.appendChild(owner.createTextNode("Time"));
    values.appendChild(child);
    owner.appendChild(values);
    return values;
}

} // namespace

TEST(UiScreen, HoldsTheDefinitionThenTheAttributes)
{
    QTemporaryDir dir;
    QString file = dir.filePath("screen.xml");
    writeRaw(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Screen Title=\"Log\"><Field Name=\"Time\"/></Screen>\n");
    QDomDocument owner;
    UiScreen screen(file, attributeElement(owner));
    EXPECT_FALSE(screen.isNull());

    // Comparing the whole text fixes the order of the two wrappers as well as their names. The XML
    // declaration of the file does not show up under the new root.
    EXPECT_EQ(screen.toString(4), QStringLiteral("<root>\n"
                                                 "    <LogKeeperUiScreenDefinition>\n"
                                                 "        <Screen Title=\"Log\">\n"
                                                 "            <Field Name=\"Time\"/>\n"
                                                 "        </Screen>\n"
                                                 "    </LogKeeperUiScreenDefinition>\n"
                                                 "    <LogKeeperUiScreenAttributes>\n"
                                                 "        <Values Colour=\"blue\">\n"
                                                 "            <Column>Time</Column>\n"
                                                 "        </Values>\n"
                                                 "    </LogKeeperUiScreenAttributes>\n"
                                                 "</root>\n"));
    EXPECT_EQ(screen.definition().firstChildElement().attribute("Title"), QStringLiteral("Log"));
    EXPECT_EQ(screen.attributes().firstChildElement().tagName(), QStringLiteral("Values"));

    // The attributes are a copy: changing the original changes nothing.
    owner.documentElement().setAttribute("Colour", "red");
    EXPECT_EQ(screen.attributes().firstChildElement().attribute("Colour"), QStringLiteral("blue"));

    // Copies share the document.
    UiScreen copy = screen;
    // definition() hands out a handle into the document, so this write is visible through screen
    // as well.
    copy.definition().firstChildElement().setAttribute("Title", "Changed");
    EXPECT_EQ(screen.definition().firstChildElement().attribute("Title"), QStringLiteral("Changed"));
}

TEST(UiScreen, BrokenOrMissingDefinitionLeavesAnEmptyRoot)
{
    QTemporaryDir dir;
    QString file = dir.filePath("broken.xml");
    writeRaw(file, "<Screen><Field></Screen>");
    QDomDocument owner;
    // The first path holds text that is not well formed, the second was never written. Both must
    // end in a bare root, and the valid attribute element passed along is dropped too.
    for (QString const& path : {file, dir.filePath("missing.xml")}) {
        UiScreen screen(path, attributeElement(owner));
        EXPECT_FALSE(screen.isNull());
        EXPECT_EQ(screen.documentElement().tagName(), QStringLiteral("root"));
        EXPECT_FALSE(screen.documentElement().hasChildNodes());
        EXPECT_TRUE(screen.definition().isNull());
        EXPECT_TRUE(screen.attributes().isNull());
        EXPECT_EQ(screen.toString(4), QStringLiteral("<root/>\n"));
    }
}

TEST(UiScreen, SetAttributeValuesReplacesTheValues)
{
    QTemporaryDir dir;
    QString file = dir.filePath("screen.xml");
    writeRaw(file, "<Screen/>");
    QDomDocument owner;
    UiScreen screen(file, attributeElement(owner));

    QDomDocument other;
    QDomElement values = other.createElement("Other");
    other.appendChild(values);
    // The new element comes from a different document than the first one. One child afterwards
    // means Values was replaced, not joined by Other.
    screen.setAttributeValues(values);
    QDomElement attributes = screen.attributes();
    ASSERT_FALSE(attributes.isNull());
    EXPECT_EQ(attributes.childNodes().size(), 1);
    EXPECT_EQ(attributes.firstChildElement().tagName(), QStringLiteral("Other"));
    EXPECT_EQ(attributes.previousSiblingElement().tagName(), QStringLiteral("LogKeeperUiScreenDefinition"));

    // A screen without attributes gains them.
    UiScreen broken(dir.filePath("missing.xml"), values);
    broken.setAttributeValues(values);
    EXPECT_EQ(broken.attributes().firstChildElement().tagName(), QStringLiteral("Other"));
}
