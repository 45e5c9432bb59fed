/*
 * Builds the palette's items from entry files and their XML templates, then serves them as drag
 * sources. Items come either from a whole folder during construction or one at a time through
 * readPaletteEntry; both ways store the template and its texts in data roles that the later
 * methods read. Sorting and item states are separate steps, and states belong after sorting
 * because grayed rows are remembered by number. A change of current item emits the details screen
 * to show, and a press on an item starts a drag that carries the template.
 */
#include "ui/dynamicpalette.h"

#include "ui/uipaths.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QBrush>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QDomDocument>
#include <QDrag>
#include <QFile>
#include <QFocusEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>

#include <map>

namespace {

QString const MIME_TYPE = QStringLiteral("image/item");
int const ICON_SIZE = 32;

// Gives an empty icon when the image cannot be loaded, so a missing picture does not reject the
// entry. Other images are stretched to a square, whatever their proportions.
QIcon scaledIcon(QString const& path)
{
    QPixmap const pixmap(path);
    if (pixmap.isNull())
        return QIcon();
    return QIcon(pixmap.scaled(ICON_SIZE, ICON_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

// The parts of a template the palette reads: the details screen's path
// under the image folder and the help text.
void templateScreens(QDomElement const& node, QString& detailsPath, QString& helpText)
{
    // The first 8 characters of the filename are dropped: "12345678abc.ui" becomes the image
    // folder's path followed by "abc.ui". A missing element or a shorter name leaves just the
    // image folder's path.
    detailsPath = imagesPath() +
                  node.firstChildElement(QStringLiteral("DetailsScreen")).attribute(QStringLiteral("filename")).mid(8);
    helpText = node.firstChildElement(QStringLiteral("HelpText")).text();
}

bool parseTemplate(QString const& path, QDomDocument& document, QString& message, int& line, int& column)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return document.setContent(file.readAll(), true, &message, &line, &column);
}

} // namespace

DynamicPalette::DynamicPalette(QString const& paletteFolder, QWidget* parent, bool ordered)
    : GlowList(parent, Qt::AlignLeft | Qt::AlignVCenter), msPaletteFolder(paletteFolder), mbOrdered(ordered)
{
    setUpView();
    readPaletteFolder();
    setSpacing(0);
    // Connected last, so filling the list does not trigger changedItem.
    connectItemChanged();
}

// The folder given here is the default for readPaletteEntry, which can override it per entry.
DynamicPalette::DynamicPalette(QString const& entryFolder, QString const& entryFile, QWidget* parent, bool ordered)
    : GlowList(parent, Qt::AlignLeft), msEntryFolder(entryFolder), msEntryFile(entryFile), mbOrdered(ordered)
{
    setUpView();
    setSpacing(0);
    connectItemChanged();
}

DynamicPalette::~DynamicPalette() = default;

void DynamicPalette::setUpView()
{
    setIconSize(QSize(ICON_SIZE, ICON_SIZE));
    setViewMode(QListView::ListMode);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionRectVisible(false);
    setDragEnabled(true);
    setWordWrap(true);
    setTextElideMode(Qt::ElideRight);
}

// An entry that cannot be used is traced and skipped, so the others still load. Files are visited
// by name, which sets the row order of an unordered palette.
void DynamicPalette::readPaletteFolder()
{
    QStringList const files = QDir(msPaletteFolder).entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
    // Counts the files found, including those skipped later, and is the upper limit for a
    // ListOrder value.
    int const places = int(files.size());
    // Keyed by zero-based place, so walking the map gives the rows in ascending order.
    std::map<int, QListWidgetItem*> placed;
    for (QString const& file : files) {
        Quarn::Config entry;
        QString name;
        QString icon;
        QString glowIcon;
        QString templateFile;
        QString state;
        if (!entry.load(msPaletteFolder + QLatin1Char('/') + file, QString()) ||
            !entry.get(name, QStringLiteral("Name")) || !entry.get(icon, QStringLiteral("Icon")) ||
            !entry.get(glowIcon, QStringLiteral("GlowIcon")) || !entry.get(templateFile, QStringLiteral("Template"))) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Dynamic palette - invalid xml file" << file);
            continue;
        }
        // State is optional: when it is absent the string stays empty and the role is not set.
        entry.get(state, QStringLiteral("State"));
        QString const templatePath = msPaletteFolder + QLatin1Char('/') + templateFile;
        if (!QFile::exists(templatePath)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Template file for" << name << "called" << templateFile << "does not exist");
            continue;
        }
        QDomDocument document;
        QString message;
        int line = 0;
        int column = 0;
        if (!parseTemplate(templatePath, document, message, line, column)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "Error parsing XML at line" << line << "column" << column << "file" << templateFile);
            continue;
        }
        QDomElement const node = document.documentElement();
        // A QDomElement refers to the node inside the document, so the translated label ends up in
        // the template bytes stored below.
        QDomElement label = node.firstChildElement(QStringLiteral("Label"));
        if (!label.isNull())
            label.setAttribute(QStringLiteral("value"),
                               QCoreApplication::translate(
                                   "DynamicPalette", label.attribute(QStringLiteral("value")).toUtf8().constData()));
        QString detailsPath;
        QString helpText;
        templateScreens(node, detailsPath, helpText);
        QString const text = QCoreApplication::translate("DynamicPalette", name.toUtf8().constData());
        QIcon const normal = scaledIcon(msPaletteFolder + QLatin1Char('/') + icon);
        QIcon const glow = scaledIcon(msPaletteFolder + QLatin1Char('/') + glowIcon);
        QListWidgetItem* item = nullptr;
        if (mbOrdered) {
            // ListOrder counts from 1. With 5 files, 1 to 5 become places 0 to 4. A missing or
            // non-numeric value reads as 0, gives place -1 and is rejected.
            int const place =
                node.firstChildElement(QStringLiteral("ListOrder")).attribute(QStringLiteral("value")).toInt() - 1;
            if (place < 0 || place >= places) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "Item index not valid" << place);
                continue;
            }
            item = createGlowItem(text, normal, glow, QString());
            auto const earlier = placed.find(place);
            // When two entries claim one place, the later file name wins. The earlier item is not
            // in the list yet, so it has to be deleted here.
            if (earlier != placed.end())
                delete earlier->second;
            placed[place] = item;
        } else {
            item = addGlowItem(text, normal, glow, QString());
        }
        // The untranslated name is stored as the key, while the item's text is the translated one.
        item->setData(uiNameRole, name);
        item->setData(uiIconFileRole, icon);
        item->setData(uiTemplateRole, document.toByteArray(1));
        item->setData(uiDetailsScreenRole, detailsPath);
        item->setData(uiInfoScreenRole, helpText);
        if (!state.isEmpty())
            item->setData(uiStateRole, state);
    }
    // Places without an entry leave no empty row: items at places 0 and 3 become rows 0 and 1.
    for (auto const& [place, item] : placed)
        addItem(item);
}

// Adds one item under the caller's display name. The checks all come before the item is created,
// so a false result leaves the list unchanged.
bool DynamicPalette::readPaletteEntry(QString const& displayName, QString const& name, QString const& entryFile,
                                      QString const& helpText, QString const& detailsFile, int order,
                                      QString const& folder)
{
    QString const entryFolder = folder.isEmpty() ? msEntryFolder : folder;
    Quarn::Config entry;
    QString icon;
    QString glowIcon;
    QString templateFile;
    QString state;
    if (!entry.load(entryFolder + QLatin1Char('/') + entryFile, QString()) ||
        !entry.get(icon, QStringLiteral("Icon")) || !entry.get(glowIcon, QStringLiteral("GlowIcon")) ||
        !entry.get(templateFile, QStringLiteral("Template"))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "DynamicPalette: invalid config file" << entryFile);
        return false;
    }
    entry.get(state, QStringLiteral("State"));
    QString const templatePath = entryFolder + QLatin1Char('/') + templateFile;
    if (!QFile::exists(templatePath)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Failed to get template file for" << name << "with name" << templateFile);
        return false;
    }
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!parseTemplate(templatePath, document, message, line, column)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error parsing template file" << templateFile << "at line"
                                                      << line << "and column" << column << message);
        return false;
    }
    QDomElement node = document.documentElement();
    // The edits from here on change the document itself and must come before it is serialised into
    // the template role.
    node.setAttribute(QStringLiteral("name"), name);
    QDomElement label = node.firstChildElement(QStringLiteral("Label"));
    // Only a label whose value is "Dynamic" takes the display name; another fixed label is kept. A
    // missing label reads as an empty value and is skipped.
    if (label.attribute(QStringLiteral("value")) == QStringLiteral("Dynamic"))
        label.setAttribute(QStringLiteral("value"), displayName);
    QDomElement details = node.firstChildElement(QStringLiteral("Details"));
    if (!details.isNull())
        details.setAttribute(QStringLiteral("filename"), detailsFile);
    QString detailsPath;
    // Two help texts are in play: the template's own goes into the info role, and the caller's
    // becomes the tooltip.
    QString templateHelp;
    templateScreens(node, detailsPath, templateHelp);
    QListWidgetItem* const item = addGlowItem(displayName, scaledIcon(entryFolder + QLatin1Char('/') + icon),
                                              scaledIcon(entryFolder + QLatin1Char('/') + glowIcon), QString());
    item->setData(uiNameRole, name);
    item->setData(uiIconFileRole, icon);
    item->setData(uiTemplateRole, document.toByteArray(1));
    item->setData(uiDetailsScreenRole, detailsPath);
    item->setData(uiInfoScreenRole, templateHelp);
    item->setData(uiEntryFileRole, entryFile);
    if (!state.isEmpty())
        item->setData(uiStateRole, state);
    // Read by sortEntries as the primary sort key.
    item->setData(uiOrderRole, order);
    item->setToolTip(wrapAtSpaces(helpText, 30));
    return true;
}

bool DynamicPalette::hasEntry(QString const& name, QString const& entryFile) const
{
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem const* const entry = item(row);
        if (entry->data(uiNameRole).toString() == name &&
            (entryFile.isEmpty() || entry->data(uiEntryFileRole).toString() == entryFile))
            return true;
    }
    return false;
}

// Sorts by order number, then by text ignoring case, then by exact text. The list can only sort by
// item text, so the key is written into the text for a while and stripped again afterwards.
void DynamicPalette::sortEntries()
{
    // Keeps the temporary keys from being painted.
    setUpdatesEnabled(false);
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* const entry = item(row);
        // The offset keeps orders down to -32767 non-negative, so the zero-padded digits sort as
        // numbers: -1 gives 000032766 and 0 gives 000032767.
        QString const prefix =
            QStringLiteral("%1").arg(entry->data(uiOrderRole).toInt() + 32767, uiPrefixSize, 10, QLatin1Char('0'));
        if (prefix.size() != uiPrefixSize)
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed check (uint32)sPrefix.length() == uiPrefixSize");
        // Order 5 with text "Node" becomes "000032772nodeNode".
        entry->setText(prefix + entry->text().toLower() + entry->text());
    }
    sortItems(Qt::AscendingOrder);
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* const entry = item(row);
        QString const text = entry->text();
        // Undoes the key: "000032772nodeNode" has 17 characters, (17 - 9) / 2 is 4, and the last 4
        // are "Node". This needs the lower-case copy to be as long as the text.
        entry->setText(text.right((text.size() - uiPrefixSize) / 2));
    }
    setUpdatesEnabled(true);
}

// Turns the stored state into what the user sees. Run it once the rows have their final order,
// since startDrag compares the recorded numbers with the current row. States other than "gray" and
// "hidden" have no effect.
void DynamicPalette::applyItemStates()
{
    for (int row = 0; row < count(); ++row) {
        QString const state = item(row)->data(uiStateRole).toString();
        if (state == QStringLiteral("gray")) {
            // Keeps a repeated call from listing the row twice.
            if (!mtGrayedRows.contains(row))
                mtGrayedRows.append(row);
            item(row)->setForeground(QBrush(Qt::gray));
        } else if (state == QStringLiteral("hidden")) {
            // A hidden row stays in the list, so hasEntry still finds it.
            setRowHidden(row, true);
        }
    }
}

// Renews the signal connection only; items are not read again.
void DynamicPalette::reload()
{
    disconnectItemChanged();
    connectItemChanged();
}

void DynamicPalette::disconnectItemChanged()
{
    disconnect(this, &QListWidget::currentItemChanged, this, &DynamicPalette::changedItem);
}

void DynamicPalette::connectItemChanged()
{
    // The unique connection makes repeated calls harmless: changedItem still runs once per change.
    connect(this, &QListWidget::currentItemChanged, this, &DynamicPalette::changedItem, Qt::UniqueConnection);
}

void DynamicPalette::changedItem(QListWidgetItem* poCurrent, QListWidgetItem*)
{
    // The focus and mouse handlers clear the current item often; a cleared item emits nothing, so
    // no new details screen is requested.
    if (poCurrent == nullptr)
        return;
    Q_EMIT paletteChangedItem(false);
    Q_EMIT getDetailsScreen(poCurrent->data(uiDetailsScreenRole).toString(),
                            poCurrent->data(uiInfoScreenRole).toString());
}

QSize DynamicPalette::sizeHint() const
{
    return QSize(140, 200);
}

QSize DynamicPalette::minimumSizeHint() const
{
    return QSize(45, 120);
}

void DynamicPalette::mousePressEvent(QMouseEvent* event)
{
    // A press beside the items clears the current item and goes no further, so no drag can start
    // from it.
    if (itemAt(event->position().toPoint()) == nullptr) {
        setCurrentItem(nullptr);
        return;
    }
    // The base class must run first, because it makes the pressed item current and startDrag works
    // on the current item. The drag begins with the press, without waiting for the mouse to move.
    QListWidget::mousePressEvent(event);
    startDrag(Qt::CopyAction);
}

// The base class is not called, so its own drag start on movement cannot add a second drag.
void DynamicPalette::mouseMoveEvent(QMouseEvent* event)
{
    if (itemAt(event->position().toPoint()) == nullptr)
        setCurrentItem(nullptr);
}

void DynamicPalette::focusInEvent(QFocusEvent*)
{
    setCurrentItem(nullptr);
}

void DynamicPalette::focusOutEvent(QFocusEvent*)
{
    setCurrentItem(nullptr);
}

void DynamicPalette::dragEnterEvent(QDragEnterEvent* event)
{
    // Refused without calling the base class, which keeps the item view's own drop handling out;
    // the move and drop handlers do the same.
    event->ignore();
}

void DynamicPalette::dragMoveEvent(QDragMoveEvent* event)
{
    event->ignore();
}

void DynamicPalette::dropEvent(QDropEvent* event)
{
    event->ignore();
}

// Returns a new object that the caller owns, or null for a null entry.
QMimeData* DynamicPalette::dragPayload(QListWidgetItem* entry) const
{
    if (entry == nullptr)
        return nullptr;
    QPixmap const pixmap = entry->data(Qt::UserRole).value<QIcon>().pixmap(ICON_SIZE, ICON_SIZE);
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The receiver must read in this order: pixmap, text, template bytes.
    stream << pixmap << entry->text() << entry->data(uiTemplateRole).toByteArray();
    auto* const data = new QMimeData;
    data->setData(MIME_TYPE, bytes);
    return data;
}

// The offered actions are ignored and the drag is always a copy, so the palette keeps its item.
void DynamicPalette::startDrag(Qt::DropActions)
{
    // A grayed row stops here, although a press can still make it current and show its details.
    if (mtGrayedRows.contains(currentRow()) || currentItem() == nullptr)
        return;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Start drag");
    QListWidgetItem* const entry = currentItem();
    QPixmap const pixmap = entry->data(Qt::UserRole).value<QIcon>().pixmap(ICON_SIZE, ICON_SIZE);
    auto* const drag = new QDrag(this);
    // The drag takes ownership of the payload.
    drag->setMimeData(dragPayload(entry));
    drag->setPixmap(pixmap);
    // Centres the picture under the pointer: a 32 by 32 pixmap gives 16, 16.
    drag->setHotSpot(QPoint(pixmap.width() / 2, pixmap.height() / 2));
    drag->exec(Qt::CopyAction);
}
