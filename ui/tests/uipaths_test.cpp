// The console's shared helpers: names, file names, grid and anchors,
// templates and named menus.

#include "ui/uipaths.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

// Pins the exact results of the console's free helper functions, mostly with tables of input and
// expected output. Many helpers change their argument in place, so the tests make a fresh copy for
// each call and compare that copy afterwards. Where a helper also returns a bool, false goes with
// input it left alone. The literals are the contract: a changed offset, code or file name has to
// be changed here too.
TEST(UiPaths, SnapToGridTable)
{
    struct Case {
        QPoint in;
        QPoint out;
    };
    // The last row shows the order of the two limits: (990, 790) is pulled back to (948, 732),
    // which is 1000 - 52 and 800 - 68, so the height is passed before the width.
    for (Case const& c : {Case{{20, 20}, {52, 68}}, Case{{60, 70}, {52, 68}}, Case{{70, 100}, {84, 116}},
                          Case{{990, 790}, {948, 732}}}) {
        QPoint point = c.in;
        snapToGrid(point, 800, 1000);
        EXPECT_EQ(point, c.out) << c.in.x() << "," << c.in.y();
    }
}

TEST(UiPaths, OffsetForDirection)
{
    QPoint point(0, 0);
    EXPECT_TRUE(offsetForDirection(point, QStringLiteral("north")));
    EXPECT_EQ(point, QPoint(16, -3));
    // The first entry spells out std::pair to fix the element type; the braced entries after it
    // convert to that type. Opposite sides lie evenly around 16, at -3 and 35.
    for (auto const& [side, offset] : {std::pair{"south", QPoint(16, 35)}, {"west", QPoint(-3, 16)}, {"east", QPoint(35, 16)}}) {
        QPoint moved(0, 0);
        EXPECT_TRUE(offsetForDirection(moved, QString::fromLatin1(side)));
        EXPECT_EQ(moved, offset) << side;
    }
    QPoint still(0, 0);
    EXPECT_FALSE(offsetForDirection(still, QStringLiteral("up")));
    EXPECT_EQ(still, QPoint(0, 0));
}

TEST(UiPaths, NamesTable)
{
    struct Case {
        char const* name;
        char const* encoded;
        bool special;
    };
    // Encoding writes a space as 032 and the other replaced characters as three octal digits, so
    // '/' becomes 057 and '-' becomes 055. The flag is a separate, narrower test: '~', '-' and '('
    // are encoded without being special, while '/', ':' and '.' are both. The accented letter
    // passes through unchanged.
    for (Case const& c : {Case{"a b/d", "a032b057d", true}, Case{"a~b", "a176b", false},
                          Case{"Plain01", "Plain01", false}, Case{"a-b_c", "a055b137c", false}, Case{"Words (and more)", "Words032050and032more051", false},
                          Case{"x+=@y", "x053075100y", false}, Case{"dot.", "dot056", true}, Case{"c:", "c072", true},
                          Case{"e/", "e057", true}, Case{"caf\xc3\xa9", "caf\xc3\xa9", false}, Case{"a{|}b", "a173174175b", true}}) {
        QString name = QString::fromUtf8(c.name);
        // This check has to come before the encoding, which overwrites the name.
        EXPECT_EQ(containsSpecialCharacters(name), c.special) << c.name;
        encodeSpecialCharacters(name);
        EXPECT_EQ(name, QString::fromUtf8(c.encoded)) << c.name;
    }
}

TEST(UiPaths, SmallTextFunctions)
{
    QString two = QStringLiteral("a.b.c");
    removeExtension(two);
    EXPECT_EQ(two, QStringLiteral("a.b"));
    QString none = QStringLiteral("abc");
    removeExtension(none);
    EXPECT_EQ(none, QStringLiteral("abc"));
    // A dot in a folder's name is not an extension.
    QString inFolder = QStringLiteral("/home/user/.quarn/saves/Backup1");
    removeExtension(inFolder);
    EXPECT_EQ(inFolder, QStringLiteral("/home/user/.quarn/saves/Backup1"));
    QString withBoth = QStringLiteral("/home/user/.quarn/saves/Backup1.opr");
    removeExtension(withBoth);
    EXPECT_EQ(withBoth, QStringLiteral("/home/user/.quarn/saves/Backup1"));
    QString label = QStringLiteral("Start time: 1.5");
    removeSpacesDotsColons(label);
    EXPECT_EQ(label, QStringLiteral("Starttime15"));
    // This helper uses the decimal code, 045 for '-', where encodeSpecialCharacters writes 055;
    // the two are not interchangeable.
    QString coded = QStringLiteral("a-b");
    replaceWithDecimalCode(coded, QLatin1Char('-'));
    EXPECT_EQ(coded, QStringLiteral("a045b"));
    // The nines are markers: after the call with 0 seconds, h still holds 9, so a caller must look
    // at the result before using the parts.
    unsigned h = 9, m = 9, s = 9;
    EXPECT_FALSE(splitSeconds(0, h, m, s));
    EXPECT_EQ(h, 9u);
    // 3725 is 1 * 3600 + 2 * 60 + 5.
    EXPECT_TRUE(splitSeconds(3725, h, m, s));
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(s, 5u);
    // The width is the length at which a line may end, not its maximum: "one two" has 7
    // characters, so "three" still joins it and the line grows to 13. Runs of blanks shrink to
    // one, and those at both ends go.
    EXPECT_EQ(wrapAtSpaces(QStringLiteral("  one two   three four five six  "), 8), QStringLiteral("one two three\nfour five\nsix"));
    EXPECT_EQ(timestampText().size(), 15);
}

TEST(UiPaths, TemplatesTable)
{
    struct Case {
        char const* type;
        char const* role;
        char const* chassis;
        char const* file;
    };
    // Virtual selects a vm file for both roles, but Laptop matters for a Workstation alone: a
    // Server with a Laptop chassis gets the plain server file. A type without a template, such as
    // DataMover, gives an empty name.
    for (Case const& c : {Case{"RepositoryDestination", "", "", "repository.xml"},
                          Case{"MirrorDestination", "Server", "Virtual", "mirror-server-vm.xml"},
                          Case{"MirrorDestination", "Server", "Laptop", "mirror-server.xml"},
                          Case{"MirrorDestination", "Workstation", "Virtual", "mirror-desktop-vm.xml"},
                          Case{"MirrorDestination", "Workstation", "Laptop", "mirror-laptop.xml"},
                          Case{"MirrorDestination", "Workstation", "", "mirror-desktop.xml"},
                          Case{"ResourceNode", "Server", "Virtual", "server-vm-node.xml"},
                          Case{"ResourceNode", "Server", "", "server-node.xml"},
                          Case{"ResourceNode", "Workstation", "Virtual", "desktop-vm-node.xml"},
                          Case{"ResourceNode", "Workstation", "Laptop", "laptop-node.xml"},
                          Case{"ResourceNode", "Workstation", "", "desktop-node.xml"},
                          Case{"DataMover", "", "", ""}}) {
        EXPECT_EQ(nodeTemplateFile(QString::fromLatin1(c.type), QString::fromLatin1(c.role), QString::fromLatin1(c.chassis)),
                  QString::fromLatin1(c.file))
            << c.type << " " << c.role << " " << c.chassis;
    }
    EXPECT_EQ(groupTemplateFile(QStringLiteral("Laptop")), QStringLiteral("laptop-group.xml"));
    EXPECT_EQ(groupTemplateFile(QStringLiteral("WorkstationVirtual")), QStringLiteral("desktop-group.xml"));
    EXPECT_EQ(groupTemplateFile(QStringLiteral("ServerVirtual")), QStringLiteral("server-group.xml"));
    // The match is case-sensitive, so "server" falls through to the mixed group.
    EXPECT_EQ(groupTemplateFile(QStringLiteral("server")), QStringLiteral("mixed-group.xml"));
    EXPECT_TRUE(isSourceNodeType(QStringLiteral("ForeignSource")));
    EXPECT_FALSE(isSourceNodeType(QStringLiteral("MirrorDestination")));
    EXPECT_EQ(readTemplateIcon(QStringLiteral("/nonexistent/template.xml")), QString());
}

TEST(UiPaths, NamedMenus)
{
    // Both actions share one text on purpose, to show what happens to duplicates in the hash
    // below. They have no parent and are declared before the menu, so they outlive it.
    QAction first(QStringLiteral("Same"), nullptr);
    QAction second(QStringLiteral("Same"), nullptr);
    auto unnamed = boost::shared_ptr<MenuActions>(new MenuActions{QString(), {&first}});
    auto named = boost::shared_ptr<MenuActions>(new MenuActions{QStringLiteral("node_menu"), {&first, &second}});
    MenuActionsList const menus{unnamed, named};
    // An empty name finds nothing, even though the list holds an entry whose name is empty.
    EXPECT_EQ(findMenuActions(QString(), menus), nullptr);
    EXPECT_EQ(findMenuActions(QStringLiteral("node_menu"), MenuActionsList()), nullptr);
    EXPECT_EQ(findMenuActions(QStringLiteral("other"), menus), nullptr);
    QList<QAction*>* const found = findMenuActions(QStringLiteral("node_menu"), menus);
    ASSERT_NE(found, nullptr);
    QMenu menu;
    QHash<QString, QAction*> const byText = addMenuActions(&menu, found);
    EXPECT_EQ(menu.actions().size(), 2);
    // The menu shows both actions, but the hash keeps one per text and the later one wins, so the
    // first cannot be reached through it.
    EXPECT_EQ(byText.value(QStringLiteral("Same")), &second);
    EXPECT_TRUE(addMenuActions(nullptr, found).isEmpty());
    EXPECT_TRUE(addMenuActions(&menu, nullptr).isEmpty());
}

TEST(UiPaths, Colours)
{
    // The fourth number is the alpha value, from 0 for transparent to 255 for opaque, and QColor's
    // comparison includes it.
    EXPECT_EQ(faintGreyColor(), QColor(220, 220, 220, 40));
    EXPECT_EQ(translucentBlueColor(), QColor(46, 149, 252, 180));
    EXPECT_EQ(steelBlueColor(), QColor(70, 135, 200, 255));
}
