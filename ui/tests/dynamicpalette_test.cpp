// The node-template palette: entries read from a palette folder (plain and
// ordered), entries added at run time, sorting, gray and hidden states, the
// selection signals and the drag payload.

#include "ui/dynamicpalette.h"

#include "ui/tests/graphtesthelpers.h"
#include "ui/uipaths.h"

#include "baselibrary/xmllist.h"

#include <QDataStream>
#include <QFile>
#include <QMimeData>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace GraphTest;

namespace {

// A palette folder of the test's own.
class Folder {
public:
    // The two images are made for real because entry() refers to icon.png and, by default,
    // glow.png. The palette can then load the pictures, and an entry is skipped only for the fault
    // a test gave it.
    Folder()
    {
        // The size of 48 by 40 differs from the 32 by 32 that the drag test expects, so that test
        // also shows that the dragged picture is not simply the file's image.
        QPixmap pixmap(48, 40);
        pixmap.fill(Qt::red);
        EXPECT_TRUE(pixmap.save(path("icon.png")));
        EXPECT_TRUE(pixmap.save(path("glow.png")));
    }

    QString path(char const* name) const { return mDir.filePath(QLatin1String(name)); }
    QString folder() const { return mDir.path(); }

    // Writes one entry description as a binary XmlList. A null name, glow set to false or an empty
    // state leaves its key out instead of storing an empty value. The template file is named but
    // not looked for, so a test can point to one that does not exist.
    void entry(char const* file, char const* name, char const* templateFile, bool glow = true, char const* state = "")
    {
        Quarn::XmlList list;
        if (name != nullptr)
            list.set(QStringLiteral("Name"), QLatin1String(name), Quarn::XmlList::eSetModify);
        list.set(QStringLiteral("Icon"), QStringLiteral("icon.png"), Quarn::XmlList::eSetModify);
        if (glow)
            list.set(QStringLiteral("GlowIcon"), QStringLiteral("glow.png"), Quarn::XmlList::eSetModify);
        list.set(QStringLiteral("Template"), QLatin1String(templateFile), Quarn::XmlList::eSetModify);
        // The state is dereferenced here, so an entry without one takes the empty default and not
        // a null pointer.
        if (*state != '\0')
            list.set(QStringLiteral("State"), QLatin1String(state), Quarn::XmlList::eSetModify);
        write(file, list.toBinary());
    }

    // ASSERT_TRUE returns from this function and not from the test that called it: after a failed
    // open the test is marked as failed but runs on. The file is closed when out goes out of
    // scope, so the palette built afterwards reads it whole.
    void write(char const* file, QByteArray const& bytes)
    {
        QFile out(path(file));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    // Writes a node template whose label, details screen, help text and Details filename are
    // looked up later through the palette's roles. A null order leaves the ListOrder element out,
    // so an ordered palette can meet a template without a place.
    void nodeTemplate(char const* file, char const* order = nullptr, char const* label = "Mover")
    {
        // The first literal has to be a QByteArray, because + cannot join two plain character
        // pointers.
        QByteArray text = QByteArray("<Node type=\"DataMover\" name=\"t\"><Label value=\"") + label +
                          "\"/><DetailsScreen filename=\"./images/datamover-palette/mover.ui\"/>"
                          "<HelpText>Moves data along the flow.</HelpText><Details filename=\"old\"/>";
        if (order != nullptr)
            text += QByteArray("<ListOrder value=\"") + order + "\"/>";
        write(file, text + "</Node>");
    }

private:
    // The directory is deleted with this object. The tests declare the Folder before the palette,
    // so the files are still there for as long as the palette lives.
    QTemporaryDir mDir;
};

// Keeps the row order, since that is what the tests compare. Hidden rows are listed too, because
// count() includes them.
QStringList texts(DynamicPalette const& palette)
{
    QStringList result;
    for (int row = 0; row < palette.count(); ++row)
        result.append(palette.item(row)->text());
    return result;
}

} // namespace

// Six entries go in and two rows come out. The four that are skipped each lack one thing: the glow
// icon, the template file, a template that parses, or the name.
TEST(DynamicPaletteFolder, EntriesAndSkippedOnes)
{
    Folder empty;
    empty.write("readme.txt", "no entries");
    DynamicPalette none(empty.folder(), nullptr, false);
    EXPECT_EQ(none.count(), 0);

    Folder folder;
    folder.nodeTemplate("mover.node");
    // The x element is never closed, so the template does not parse. The entry d-bad.xml itself is
    // complete, which leaves the template as the reason for skipping it.
    folder.write("bad.node", "<Node><x></Node>");
    folder.entry("a-batch.xml", "Batch", "mover.node");
    folder.entry("b-noglow.xml", "NoGlow", "mover.node", false);
    folder.entry("c-missing.xml", "Missing", "nosuch.node");
    folder.entry("d-bad.xml", "Bad", "bad.node");
    folder.entry("e-noname.xml", nullptr, "mover.node");
    // Gray is a state and no ground for skipping: this entry gets its row and carries the state in
    // uiStateRole.
    folder.entry("f-continuous.xml", "Continuous", "mover.node", true, "gray");
    DynamicPalette palette(folder.folder(), nullptr, false);
    EXPECT_EQ(texts(palette), (QStringList{"Batch", "Continuous"}));
    QListWidgetItem const* const item = palette.item(0);
    EXPECT_EQ(item->data(DynamicPalette::uiNameRole).toString(), QStringLiteral("Batch"));
    EXPECT_EQ(item->data(DynamicPalette::uiIconFileRole).toString(), QStringLiteral("icon.png"));
    // The template says ./images/datamover-palette/mover.ui; the role holds the same path with the
    // leading ./images replaced by imagesPath().
    EXPECT_EQ(item->data(DynamicPalette::uiDetailsScreenRole).toString(),
              imagesPath() + QStringLiteral("/datamover-palette/mover.ui"));
    EXPECT_EQ(item->data(DynamicPalette::uiInfoScreenRole).toString(), QStringLiteral("Moves data along the flow."));
    // Without a State key the role is not set at all, which is an invalid QVariant and not an
    // empty string.
    EXPECT_FALSE(item->data(DynamicPalette::uiStateRole).isValid());
    EXPECT_EQ(palette.item(1)->data(DynamicPalette::uiStateRole).toString(), QStringLiteral("gray"));
    // An entry read from the folder keeps its template as the file has it. Entries added at run
    // time get a new name in theirs, as the test of those entries shows.
    EXPECT_EQ(tree(item->data(DynamicPalette::uiTemplateRole).toByteArray()),
              tree(fileBytes(folder.path("mover.node"))));
    EXPECT_EQ(palette.sizeHint(), QSize(140, 200));
    EXPECT_EQ(palette.minimumSizeHint(), QSize(45, 120));
}

// The places are 3, 1, 0, none and 9. Only 1 and 3 give rows, and the gap at 2 closes up: First is
// row 0 and Third is row 1.
TEST(DynamicPaletteFolder, OrderedPlaces)
{
    Folder folder;
    folder.nodeTemplate("third.node", "3");
    folder.nodeTemplate("first.node", "1");
    folder.nodeTemplate("zero.node", "0");
    folder.nodeTemplate("none.node");
    folder.nodeTemplate("far.node", "9");
    // The file names run against the places: a.xml holds Third and b.xml holds First. Reading by
    // file name alone would put Third on top.
    folder.entry("a.xml", "Third", "third.node");
    folder.entry("b.xml", "First", "first.node");
    folder.entry("c.xml", "Zero", "zero.node");
    folder.entry("d.xml", "None", "none.node");
    folder.entry("e.xml", "Far", "far.node");
    DynamicPalette palette(folder.folder(), nullptr, true);
    EXPECT_EQ(texts(palette), (QStringList{"First", "Third"}));
}

// The steps build on each other. Row numbers follow the order of adding until sortEntries() and
// the sorted order after it, so a check moved across that call would look at another entry.
TEST(DynamicPaletteEntries, RunTimeEntriesSortingAndStates)
{
    Folder folder;
    // The two labels behave differently at run time: Dynamic gives way to the text of the entry,
    // here z, while Repository stays as it is in the template.
    folder.nodeTemplate("dynamic.node", nullptr, "Dynamic");
    folder.nodeTemplate("fixed.node", nullptr, "Repository");
    folder.entry("source.cfg", nullptr, "dynamic.node");
    folder.entry("grayed.cfg", nullptr, "fixed.node", true, "gray");
    folder.entry("hidden.cfg", nullptr, "fixed.node", true, "hidden");
    folder.entry("noglow.cfg", nullptr, "fixed.node", false);
    DynamicPalette palette(folder.folder(), QStringLiteral("source.cfg"), nullptr, false);
    EXPECT_EQ(palette.count(), 0);
    // Both calls are refused, one for the missing glow icon and one for the missing file, and
    // neither leaves a row behind: z becomes row 0 further down.
    EXPECT_FALSE(
        palette.readPaletteEntry(QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("noglow.cfg"), {}, {}, 0));
    EXPECT_FALSE(
        palette.readPaletteEntry(QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("nosuch.cfg"), {}, {}, 0));

    ASSERT_TRUE(palette.readPaletteEntry(
        QStringLiteral("z"), QStringLiteral("fin@host-f"), QStringLiteral("source.cfg"),
        QStringLiteral("The finance server of the head office in town"), QStringLiteral("/saves/fin.for"), 2));
    ASSERT_TRUE(
        palette.readPaletteEntry(QStringLiteral("b"), QStringLiteral("b"), QStringLiteral("grayed.cfg"), {}, {}, 0));
    // A hidden entry is still added and reported as a success. It disappears from view only when
    // applyItemStates() runs.
    ASSERT_TRUE(
        palette.readPaletteEntry(QStringLiteral("B"), QStringLiteral("B"), QStringLiteral("hidden.cfg"), {}, {}, 0));
    // This call names the folder itself, while the others rely on the one given to the
    // constructor.
    ASSERT_TRUE(palette.readPaletteEntry(QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("source.cfg"), {}, {},
                                         0, folder.folder()));
    QListWidgetItem const* const first = palette.item(0);
    QDomDocument const dynamic = parse(first->data(DynamicPalette::uiTemplateRole).toByteArray());
    EXPECT_EQ(dynamic.documentElement().attribute(QStringLiteral("name")), QStringLiteral("fin@host-f"));
    EXPECT_EQ(dynamic.documentElement().firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("z"));
    EXPECT_EQ(
        dynamic.documentElement().firstChildElement(QStringLiteral("Details")).attribute(QStringLiteral("filename")),
        QStringLiteral("/saves/fin.for"));
    // The text has 45 characters, more than the 30 at which it is wrapped, so an unwrapped tooltip
    // would fail here.
    EXPECT_EQ(first->toolTip(), wrapAtSpaces(QStringLiteral("The finance server of the head office in town"), 30));
    EXPECT_EQ(first->data(DynamicPalette::uiEntryFileRole).toString(), QStringLiteral("source.cfg"));
    EXPECT_EQ(first->data(DynamicPalette::uiOrderRole).toInt(), 2);
    QDomDocument const fixed = parse(palette.item(1)->data(DynamicPalette::uiTemplateRole).toByteArray());
    EXPECT_EQ(fixed.documentElement().firstChildElement(QStringLiteral("Label")).attribute(QStringLiteral("value")),
              QStringLiteral("Repository"));

    // An empty file name matches an entry from any file; a given one must be the file the entry
    // came from.
    EXPECT_TRUE(palette.hasEntry(QStringLiteral("fin@host-f"), QString()));
    EXPECT_TRUE(palette.hasEntry(QStringLiteral("fin@host-f"), QStringLiteral("source.cfg")));
    EXPECT_FALSE(palette.hasEntry(QStringLiteral("fin@host-f"), QStringLiteral("grayed.cfg")));
    EXPECT_FALSE(palette.hasEntry(QStringLiteral("nobody"), QString()));

    palette.sortEntries();
    // The entries were added as z, b, B, a. Comparing character codes would put B before a, so
    // letters sort without regard to case first, and B then comes before b.
    EXPECT_EQ(texts(palette), (QStringList{"a", "B", "b", "z"}));
    // The states are applied after the sort because the checks go by row: b is now row 2 and gray,
    // B is row 1 and hidden.
    palette.applyItemStates();
    EXPECT_EQ(palette.grayedRows(), QList<int>{2});
    EXPECT_EQ(palette.item(2)->foreground().color(), QColor(Qt::gray));
    EXPECT_TRUE(palette.isRowHidden(1));
    EXPECT_FALSE(palette.isRowHidden(0));

    // A press on the gray entry selects it and starts no drag.
    palette.resize(200, 300);
    palette.show();
    // The press is aimed at the rectangle of an item, so the view has to be on screen and laid out
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&palette));
    QSignalSpy changes(&palette, &DynamicPalette::paletteChangedItem);
    QSignalSpy screens(&palette, &DynamicPalette::getDetailsScreen);
    QTest::mousePress(palette.viewport(), Qt::LeftButton, {}, palette.visualItemRect(palette.item(2)).center());
    EXPECT_EQ(palette.currentRow(), 2);
    ASSERT_EQ(changes.count(), 1);
    // The signal carries false for the gray entry, yet its details screen is still sent: such an
    // entry can be looked at but not dragged.
    EXPECT_EQ(changes.first().first().toBool(), false);
    ASSERT_EQ(screens.count(), 1);
    EXPECT_EQ(screens.first().at(0).toString(), imagesPath() + QStringLiteral("/datamover-palette/mover.ui"));
    EXPECT_EQ(screens.first().at(1).toString(), QStringLiteral("Moves data along the flow."));
    // Pressing empty space clears the selection, which signals nothing.
    QTest::mousePress(palette.viewport(), Qt::LeftButton, {}, QPoint(190, 290));
    EXPECT_EQ(palette.currentItem(), nullptr);
    EXPECT_EQ(screens.count(), 1);
    palette.disconnectItemChanged();
    palette.setCurrentRow(0);
    EXPECT_EQ(screens.count(), 1);
    palette.reload();
    // The count rises again, so reload() restores the connection that disconnectItemChanged() cut.
    // Row 3 must still exist for that, so the four entries have survived the reload.
    palette.setCurrentRow(3);
    EXPECT_EQ(screens.count(), 2);
}

TEST(DynamicPaletteEntries, DragPayloadDecodes)
{
    Folder folder;
    folder.nodeTemplate("mover.node");
    folder.entry("a.xml", "Batch", "mover.node");
    DynamicPalette palette(folder.folder(), nullptr, false);
    ASSERT_EQ(palette.count(), 1);
    // The caller owns the payload; the unique_ptr deletes it, as no drag takes it over here.
    std::unique_ptr<QMimeData> const payload(palette.dragPayload(palette.item(0)));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->formats(), QStringList{QStringLiteral("image/item")});
    QByteArray const bytes = payload->data(QStringLiteral("image/item"));
    QDataStream stream(bytes);
    QPixmap pixmap;
    QString text;
    QByteArray templateBytes;
    // A QDataStream holds no field names, so the values must be read in the order and with the
    // types used for writing. The atEnd() check then shows that nothing follows the template.
    stream >> pixmap >> text >> templateBytes;
    EXPECT_EQ(stream.status(), QDataStream::Ok);
    EXPECT_TRUE(stream.atEnd());
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_EQ(text, QStringLiteral("Batch"));
    EXPECT_EQ(templateBytes, palette.item(0)->data(DynamicPalette::uiTemplateRole).toByteArray());
    QDomElement const node = parse(templateBytes).firstChildElement(QStringLiteral("Node"));
    EXPECT_EQ(node.attribute(QStringLiteral("type")), QStringLiteral("DataMover"));
    EXPECT_EQ(palette.dragPayload(nullptr), nullptr);
}
